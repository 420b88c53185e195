#pragma once
// A fresh storage root per test, removed afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <fstream>
#include <memory>
#include <string>

#include "storage/errors.hpp"
#include "storage/object_storage.hpp"
#include "util/fs.hpp"
#include "util/hash.hpp"
#include "util/stream.hpp"

namespace harlix::storage::testing {

namespace fs = std::filesystem;

// A body that delivers its first bytes and then fails, like a client that hangs up mid-upload.
class FailingStream final : public util::InputStream {
public:
    explicit FailingStream(std::string first) : first_(std::move(first)) {}
    std::size_t read(char* buffer, std::size_t size) override {
        if (sent_) throw std::runtime_error("connection reset");
        sent_ = true;
        std::size_t n = std::min(size, first_.size());
        std::memcpy(buffer, first_.data(), n);
        return n;
    }

private:
    std::string first_;
    bool sent_ = false;
};

class StorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = fs::temp_directory_path() / ("harlix-storage-" + util::random_hex(6));
        root_ = base_ / "root";
        // Flushes cost time and prove nothing in a unit test; one test turns them on.
        storage_ = std::make_unique<ObjectStorage>(root_, ObjectStorageOptions{.durable = false});
    }
    void TearDown() override {
        storage_.reset();  // waits for its background work, which would otherwise write after the removal
        std::error_code ec;
        fs::remove_all(base_, ec);
    }

    ObjectStorage& storage() { return *storage_; }
    void reopen(ObjectStorageOptions options) { storage_ = std::make_unique<ObjectStorage>(root_, options); }

    ObjectMeta put(const std::string& bucket, const std::string& key, const std::string& body,
                   std::optional<Metadata> metadata = std::nullopt) {
        util::StringInputStream in(body);
        return storage_->put_object(bucket, key, in, {.metadata = std::move(metadata)});
    }

    std::string read(const fs::path& path) { return util::read_file(path).value_or("<missing>"); }

    void write(const fs::path& path, const std::string& data) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << data;
    }

    fs::path base_;
    fs::path root_;
    std::unique_ptr<ObjectStorage> storage_;
};

// The message of the StorageError that `f` throws, or "" when it throws none.
template <class F>
std::string storage_error_of(F&& f) {
    try {
        f();
    } catch (const StorageError& e) {
        return e.what();
    }
    return "";
}

}  // namespace harlix::storage::testing
