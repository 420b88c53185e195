#pragma once
// Digests, HMAC and the secure random source (OpenSSL underneath).
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace harlix::util {

// Incremental MD5, for hashing data in the same pass that writes it. A copy carries the state so
// far, so that a hash of a longer stream can go on from the hash of its start.
class Md5 {
public:
    Md5();
    ~Md5();
    Md5(const Md5& other);
    Md5& operator=(const Md5& other);
    Md5(Md5&&) noexcept;
    Md5& operator=(Md5&&) noexcept;
    void update(std::string_view data);
    void update(const void* data, std::size_t size);
    std::string hex_digest();     // finishes the digest; lowercase hex
    std::string binary_digest();  // finishes the digest; 16 raw bytes

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Incremental SHA-256.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    void update(std::string_view data);
    void update(const void* data, std::size_t size);
    std::string hex_digest();
    std::string binary_digest();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

std::string md5_hex(std::string_view data);
std::string sha256_hex(std::string_view data);
std::string sha256_binary(std::string_view data);
// HMAC-SHA256 as 32 raw bytes.
std::string hmac_sha256(std::string_view key, std::string_view data);

// Comparison whose time does not depend on where the inputs differ.
bool constant_time_equals(std::string_view a, std::string_view b);

// Cryptographically secure random bytes.
std::string random_bytes(std::size_t count);
// `count` random bytes as 2*count lowercase hexadecimal characters.
std::string random_hex(std::size_t count);
// A random UUID version 4: "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string uuid4();
// The same without hyphens: 32 lowercase hexadecimal characters.
std::string uuid4_hex();
// The same shape from a per-thread generator seeded by the secure source: unique and cheap, but
// not for secrets (request ids, temporary file names). The secure source looks up the process id
// on every call, which showed in the cost of small requests.
std::string quick_uuid4_hex();

}  // namespace harlix::util
