#include "util/hash.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <array>
#include <cstring>
#include <cstdint>
#include <random>
#include <stdexcept>

#include "util/encoding.hpp"

namespace harlix::util {
namespace {

struct DigestCtx {
    EVP_MD_CTX* ctx = nullptr;
    explicit DigestCtx(const EVP_MD* md) : ctx(EVP_MD_CTX_new()) {
        if (!ctx || EVP_DigestInit_ex(ctx, md, nullptr) != 1) throw std::runtime_error("digest init failed");
    }
    ~DigestCtx() { EVP_MD_CTX_free(ctx); }
    DigestCtx(const DigestCtx&) = delete;
    DigestCtx& operator=(const DigestCtx&) = delete;
    void update(const void* data, std::size_t size) {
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
    Impl() : DigestCtx(EVP_md5()) {}
};
Md5::Md5() : impl_(std::make_unique<Impl>()) {}
Md5::~Md5() = default;
Md5::Md5(const Md5& other) : impl_(std::make_unique<Impl>()) { *this = other; }
Md5& Md5::operator=(const Md5& other) {
    if (this == &other) return *this;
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
    Impl() : DigestCtx(EVP_sha256()) {}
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

std::string sha256_binary(std::string_view data) {
    Sha256 h;
    h.update(data);
    return h.binary_digest();
}

std::string sha256_hex(std::string_view data) { return to_hex(sha256_binary(data)); }

std::string hmac_sha256(std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len))
        throw std::runtime_error("HMAC failed");
    return std::string(reinterpret_cast<char*>(out), len);
}

bool constant_time_equals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string random_bytes(std::size_t count) {
    std::string out(count, '\0');
    if (count && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
        throw std::runtime_error("secure random source failed");
    return out;
}

std::string random_hex(std::size_t count) { return to_hex(random_bytes(count)); }

std::string uuid4_hex() {
    std::string b = random_bytes(16);
    b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
    return to_hex(b);
}

std::string quick_uuid4_hex() {
    thread_local std::mt19937_64 generator = [] {
        std::array<std::uint32_t, 8> seed{};
        std::string bytes = random_bytes(sizeof(seed));
        std::memcpy(seed.data(), bytes.data(), sizeof(seed));
        std::seed_seq sequence(seed.begin(), seed.end());
        return std::mt19937_64(sequence);
    }();
    std::string b(16, '\0');
    const std::uint64_t high = generator(), low = generator();
    std::memcpy(b.data(), &high, 8);
    std::memcpy(b.data() + 8, &low, 8);
    b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
    return to_hex(b);
}

std::string uuid4() {
    std::string h = uuid4_hex();
    return h.substr(0, 8) + '-' + h.substr(8, 4) + '-' + h.substr(12, 4) + '-' + h.substr(16, 4) + '-' + h.substr(20);
}

}  // namespace harlix::util
