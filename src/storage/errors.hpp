#pragma once
// The storage engine's failures. Each carries the exact message text that front ends show and,
// for some, branch on (a message naming "Bucket" means a missing bucket to the object handlers).
#include <stdexcept>
#include <string>

#include "storage/records.hpp"

namespace harlix::storage {

class StorageError : public std::runtime_error {
public:
    explicit StorageError(const std::string& message) : std::runtime_error(message) {}
};

// A write that a bucket's quota refuses; carries the limits and the usage that refused it.
class QuotaExceededError : public StorageError {
public:
    QuotaExceededError(const std::string& message, BucketQuota quota, BucketUsage usage)
        : StorageError(message), quota(std::move(quota)), usage(usage) {}

    BucketQuota quota;
    BucketUsage usage;
};

// Bucket creation over an existing entry. Deliberately not a StorageError, so that callers can
// tell "already there" apart from every other refusal.
class BucketExistsError : public std::runtime_error {
public:
    explicit BucketExistsError(const std::string& message = "Bucket already exists")
        : std::runtime_error(message) {}
};

}  // namespace harlix::storage
