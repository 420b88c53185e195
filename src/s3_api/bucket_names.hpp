#pragma once
// Bucket names and object keys that break the storage naming rules (a way out of the root such as
// "..", the system directory, a NUL) are the client's mistake: they are answered with an S3 error,
// never with the generic 500 page that a storage failure gets.
#include <string_view>

#include "s3_api/errors.hpp"
#include "storage/errors.hpp"
#include "storage/names.hpp"
#include "storage/object_store.hpp"

namespace harlix::s3_api {

// True when the bucket exists. A name that breaks the naming rules names no bucket.
inline bool bucket_found(storage::ObjectStore& store, std::string_view bucket) {
    try {
        return store.bucket_exists(bucket);
    } catch (const storage::StorageError&) {
        return false;
    }
}

// Refuses a bucket name or object key that breaks the naming rules before the storage engine
// is asked to act on it: a bad bucket name is NoSuchBucket (404), a bad key InvalidArgument
// (400), each with the rule's message.
inline void check_object_names(std::string_view bucket, std::string_view key) {
    try {
        storage::normalize_bucket_name(bucket);
        storage::parse_object_key(key);
    } catch (const storage::StorageError& e) {
        throw write_error(e);
    }
}

}  // namespace harlix::s3_api
