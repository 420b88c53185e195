/*
 * Wraps OpenSSL's EVP interfaces. Digest algorithms are fetched once into function-local statics,
 * and DigestCtx owns one EVP digest context for the incremental Md5 and Sha256 classes. A
 * thread-local HMAC context serves hmac_sha256, and RAND_bytes feeds the hex and UUID helpers.
 * Finishing a digest ends its context's computation; a copy of an Md5 taken before finishing can
 * go on with more data.
 */
#include "util/hash.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <array>
#include <cstring>
#include <cstdint>
#include <random>
#include <stdexcept>

#include "util/encoding.hpp"

namespace harlix::util {
namespace {

// OpenSSL 3 looks an algorithm up by name, under a lock, every time one of its built-in handles
// (EVP_sha256() and the like) starts a digest, and the one-shot HMAC() also sets up a whole MAC
// each time: a few microseconds of every signed request. Fetched once, the algorithms are
// reused; each thread keeps its HMAC context and only gives it the new key.
const EVP_MD* fetched(const char* name, const EVP_MD* builtin) {
    const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);  // kept for the process's life
    return md ? md : builtin;
}

const EVP_MD* md5_algorithm() {
    // A function-local static is initialised once even with concurrent first calls, so the fetch
    // happens a single time per process.
    static const EVP_MD* md = fetched("MD5", EVP_md5());
    return md;
}

const EVP_MD* sha256_algorithm() {
    static const EVP_MD* md = fetched("SHA256", EVP_sha256());
    return md;
}

struct DigestCtx {
    EVP_MD_CTX* ctx = nullptr;
    explicit DigestCtx(const EVP_MD* md) : ctx(EVP_MD_CTX_new()) {
        // Failures in init, update and final all surface as std::runtime_error, never through a
        // return value.
        if (!ctx || EVP_DigestInit_ex2(ctx, md, nullptr) != 1) throw std::runtime_error("digest init failed");
    }
    ~DigestCtx() { EVP_MD_CTX_free(ctx); }
    DigestCtx(const DigestCtx&) = delete;
    DigestCtx& operator=(const DigestCtx&) = delete;
    void update(const void* data, std::size_t size) {
        // Zero-length updates skip the OpenSSL call, so an empty string_view with a null data
        // pointer never reaches it.
        if (size && EVP_DigestUpdate(ctx, data, size) != 1) throw std::runtime_error("digest update failed");
    }
    std::string finish() {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (EVP_DigestFinal_ex(ctx, out, &len) != 1) throw std::runtime_error("digest final failed");
        return std::string(reinterpret_cast<char*>(out), len);
    }
};

}  // namespace

struct Md5::Impl : DigestCtx {
    Impl() : DigestCtx(md5_algorithm()) {}
};
Md5::Md5() : impl_(std::make_unique<Impl>()) {}
Md5::~Md5() = default;
// Builds its own context first and then copies the state into it, so the copy and the original
// continue independently.
Md5::Md5(const Md5& other) : impl_(std::make_unique<Impl>()) { *this = other; }
Md5& Md5::operator=(const Md5& other) {
    if (this == &other) return *this;
    // A moved-from Md5 has no Impl, so assigning to it first gives it a fresh context and then
    // copies the state into that.
    if (!impl_) impl_ = std::make_unique<Impl>();
    if (EVP_MD_CTX_copy_ex(impl_->ctx, other.impl_->ctx) != 1) throw std::runtime_error("digest copy failed");
    return *this;
}
Md5::Md5(Md5&&) noexcept = default;
Md5& Md5::operator=(Md5&&) noexcept = default;
void Md5::update(std::string_view data) { impl_->update(data.data(), data.size()); }
void Md5::update(const void* data, std::size_t size) { impl_->update(data, size); }
std::string Md5::binary_digest() { return impl_->finish(); }
std::string Md5::hex_digest() { return to_hex(impl_->finish()); }

struct Sha256::Impl : DigestCtx {
    Impl() : DigestCtx(sha256_algorithm()) {}
};
Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
void Sha256::update(std::string_view data) { impl_->update(data.data(), data.size()); }
void Sha256::update(const void* data, std::size_t size) { impl_->update(data, size); }
std::string Sha256::binary_digest() { return impl_->finish(); }
std::string Sha256::hex_digest() { return to_hex(impl_->finish()); }

std::string md5_hex(std::string_view data) {
    Md5 h;
    h.update(data);
    return h.hex_digest();
}

// A single EVP_Digest call with no kept context, for data held whole in memory.
std::string sha256_binary(std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out, &len, sha256_algorithm(), nullptr) != 1)
        throw std::runtime_error("digest failed");
    return std::string(reinterpret_cast<char*>(out), len);
}

std::string sha256_hex(std::string_view data) { return to_hex(sha256_binary(data)); }

namespace {

struct HmacSha256 {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    HmacSha256() {
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                     OSSL_PARAM_construct_end()};
        if (ctx && EVP_MAC_CTX_set_params(ctx, params) != 1) {
            EVP_MAC_CTX_free(ctx);
            ctx = nullptr;
        }
    }
    ~HmacSha256() {
        EVP_MAC_CTX_free(ctx);
        EVP_MAC_free(mac);
    }
    HmacSha256(const HmacSha256&) = delete;
    HmacSha256& operator=(const HmacSha256&) = delete;
};

}  // namespace

std::string hmac_sha256(std::string_view key, std::string_view data) {
    // Each thread creates its context on first use and keeps it until the thread exits.
    // EVP_MAC_init with the given key resets it on every call, so successive calls with different
    // keys do not mix.
    thread_local HmacSha256 hmac;
    // The constructor leaves ctx null when HMAC could not be fetched or its digest could not be
    // set, so that failure surfaces here on every call.
    if (!hmac.ctx) throw std::runtime_error("HMAC unavailable");
    unsigned char out[EVP_MAX_MD_SIZE];
    std::size_t len = 0;
    // A null key would mean "the previous key" to EVP_MAC_init.
    static const unsigned char no_key[1] = {0};
    const auto* key_bytes = key.empty() ? no_key : reinterpret_cast<const unsigned char*>(key.data());
    if (EVP_MAC_init(hmac.ctx, key_bytes, key.size(), nullptr) != 1 ||
        EVP_MAC_update(hmac.ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
        EVP_MAC_final(hmac.ctx, out, &len, sizeof out) != 1)
        throw std::runtime_error("HMAC failed");
    return std::string(reinterpret_cast<char*>(out), len);
}

bool constant_time_equals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Two empty inputs compare equal without calling CRYPTO_memcmp.
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string random_bytes(std::size_t count) {
    std::string out(count, '\0');
    // A count of zero skips the call and returns an empty string.
    if (count && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
        throw std::runtime_error("secure random source failed");
    return out;
}

std::string random_hex(std::size_t count) { return to_hex(random_bytes(count)); }

std::string uuid4_hex() {
    std::string b = random_bytes(16);
    // Sets the version nibble of byte 6 to 4 and the top two bits of byte 8 to 10. After to_hex,
    // byte 6 becomes characters 12 and 13, which is why the formatted id starts its third group
    // with a 4.
    b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
    return to_hex(b);
}

std::string quick_uuid4_hex() {
    thread_local std::mt19937_64 generator = [] {
        std::array<std::uint32_t, 8> seed{};
        // 32 secure bytes fill eight 32-bit seed words, so each thread's sequence starts from its
        // own random state.
        std::string bytes = random_bytes(sizeof(seed));
        std::memcpy(seed.data(), bytes.data(), sizeof(seed));
        std::seed_seq sequence(seed.begin(), seed.end());
        return std::mt19937_64(sequence);
    }();
    std::string b(16, '\0');
    // Two 64-bit draws supply the 16 bytes, copied in host byte order before the same version and
    // variant bits are set.
    const std::uint64_t high = generator(), low = generator();
    std::memcpy(b.data(), &high, 8);
    std::memcpy(b.data() + 8, &low, 8);
    b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
    return to_hex(b);
}

std::string uuid4() {
    std::string h = uuid4_hex();
    // Hyphens split the 32 hex characters into groups of 8, 4, 4, 4 and 12.
    return h.substr(0, 8) + '-' + h.substr(8, 4) + '-' + h.substr(12, 4) + '-' + h.substr(16, 4) + '-' + h.substr(20);
}

}  // namespace harlix::util
