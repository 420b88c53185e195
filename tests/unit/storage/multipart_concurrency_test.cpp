// Multipart uploads under concurrency: parallel parts of one upload and completions of one key,
// from threads and from a second process; the key lock that survives removal of its file.
#include <barrier>
#include <map>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "storage/key_lock.hpp"
#include "storage_fixture.hpp"
#include "util/json.hpp"

using namespace harlix;
using namespace harlix::storage;
using namespace harlix::storage::testing;

namespace {

// Runs `body` in a forked process (the other server process) once the returned starter is
// called; `finish` waits for it and tells whether it succeeded.
class OtherProcess {
public:
    // The child blocks on one byte from the pipe before running `body`. It exits with 0 if `body`
    // returns true, 1 if it returns false or the pipe closes without a byte, and 2 if `body`
    // throws. Each test constructs this before starting any threads of its own, so the fork copies
    // a process in which none of the test's threads are running yet.
    template <class F>
    explicit OtherProcess(F body) {
        if (::pipe(go_) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            int status = 1;
            char c;
            // A read of 0 bytes means the parent closed the write end without calling `start`, so
            // the child skips `body` and reports failure.
            if (::read(go_[0], &c, 1) == 1) {
                try {
                    status = body() ? 0 : 1;
                } catch (...) {
                    status = 2;
                }
            }
            ::_exit(status);
        }
        ::close(go_[0]);
    }
    // The `(void)!` discards the result without a warning. One byte is enough to release the
    // child, which reads exactly one.
    void start() { (void)!::write(go_[1], "g", 1); }
    // Closing the write end first gives a child still blocked in `read` an end-of-file, so
    // `waitpid` cannot hang when `start` was never called. The result is true only for a normal
    // exit with status 0.
    bool finish() {
        ::close(go_[1]);
        int status = 0;
        return ::waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    int go_[2]{-1, -1};
    pid_t pid_ = -1;
};

// Each number gets a distinct body and length, so a record paired with another number's file shows
// up as an ETag mismatch. For example, part 3 is "part 3 " followed by 200 + 39 = 239 'p'
// characters.
std::string part_body(int number) {
    return "part " + std::to_string(number) + " " + std::string(static_cast<std::size_t>(200 + number * 13), 'p');
}

// Every uploader writes part 1000 with a body that differs only in its prefix. Exactly one of them
// must end up as both the file and the record.
std::string contested_body(int uploader) { return "uploader " + std::to_string(uploader) + std::string(300, 'c'); }

// Uploads the parts of `numbers` (each twice) and its own version of the contested part 1000.
bool upload_share(ObjectStore& storage, const std::string& id, int uploader, const std::vector<int>& numbers) {
    // Each share is uploaded twice, so replacements of a number race with uploads of other
    // numbers. The returned ETag of part 1000 is not checked because another uploader may replace
    // it at any moment; only the final state is compared.
    for (int round = 0; round < 2; ++round) {
        for (int n : numbers) {
            util::StringInputStream in(part_body(n));
            if (storage.upload_multipart_part("bkt", id, n, in) != util::md5_hex(part_body(n))) return false;
        }
        util::StringInputStream in(contested_body(uploader));
        storage.upload_multipart_part("bkt", id, 1000, in);
    }
    return true;
}

}  // namespace

class MultipartConcurrencyTest : public StorageTest {
protected:
    void SetUp() override {
        StorageTest::SetUp();
        storage().create_bucket("bkt");
    }
};

TEST_F(MultipartConcurrencyTest, PartsFromManyThreadsAndASecondProcessAreAllRecorded) {
    constexpr int parent_uploaders = 16, child_uploaders = 8, uploaders = parent_uploaders + child_uploaders;
    constexpr int parts = 96;
    const std::string id = storage().initiate_multipart_upload("bkt", "assembled");
    // With 24 uploaders and 96 parts, uploader u gets the numbers n where (n - 1) % 24 == u. That
    // is four each; uploader 0 gets 1, 25, 49 and 73. No number belongs to two uploaders.
    auto share_of = [&](int uploader) {
        std::vector<int> numbers;
        for (int n = 1; n <= parts; ++n)
            if ((n - 1) % uploaders == uploader) numbers.push_back(n);
        return numbers;
    };

    // The child opens its own ObjectStorage on the same root, so only state on disk is shared with
    // the parent. It runs uploaders 16 to 23.
    OtherProcess other([&] {
        ObjectStorage storage(root_, {.durable = false});
        std::atomic<bool> ok{true};
        std::vector<std::thread> threads;
        for (int u = parent_uploaders; u < uploaders; ++u)
            threads.emplace_back([&, u] {
                try {
                    if (!upload_share(storage, id, u, share_of(u))) ok = false;
                } catch (...) {
                    ok = false;
                }
            });
        for (auto& t : threads) t.join();
        return ok.load();
    });

    // The barrier counts the main thread as well, so all 16 parent uploaders start together once
    // the main thread arrives, after the child has been released.
    std::barrier start(parent_uploaders + 1);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int u = 0; u < parent_uploaders; ++u)
        threads.emplace_back([&, u] {
            start.arrive_and_wait();
            try {
                if (!upload_share(storage(), id, u, share_of(u))) ++failures;
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
                ++failures;
            }
        });
    other.start();
    start.arrive_and_wait();
    for (auto& t : threads) t.join();
    EXPECT_TRUE(other.finish());
    EXPECT_EQ(failures, 0);

    // Every record is there, and the contested number's file and record came from one upload.
    auto listed = storage().list_multipart_parts("bkt", id);
    // The 96 numbered parts plus contested part 1000 give 97 records. The loop below relies on the
    // listing being in ascending number order, with 1000 last.
    ASSERT_EQ(listed.size(), static_cast<std::size_t>(parts + 1));
    for (int n = 1; n <= parts; ++n) {
        EXPECT_EQ(listed[n - 1].part_number, n);
        EXPECT_EQ(listed[n - 1].etag, util::md5_hex(part_body(n)));
    }
    const fs::path dir = root_ / ".harlix.sys/multipart/bkt" / id;
    // The part file is read directly so that the file on disk, and not just the record, can be
    // checked against the record's ETag.
    const std::string contested = read(dir / "part-01000.part");
    EXPECT_EQ(listed.back().etag, util::md5_hex(contested));
    bool from_an_uploader = false;
    for (int u = 0; u < uploaders; ++u) from_an_uploader |= contested == contested_body(u);
    EXPECT_TRUE(from_an_uploader);

    std::vector<CompletedPart> list;
    std::string expected;
    // The list is given in descending order while the expected body is ascending, so completion
    // must sort by number. Part 1000 is not listed and must not appear in the object.
    for (int n = parts; n >= 1; --n) list.push_back({n, ""});
    for (int n = 1; n <= parts; ++n) expected += part_body(n);
    ObjectMeta meta = storage().complete_multipart_upload("bkt", id, list);
    EXPECT_EQ(read(root_ / "bkt/assembled"), expected);
    EXPECT_EQ(meta.etag, util::md5_hex(expected));
}

TEST_F(MultipartConcurrencyTest, CompletionsOfOneKeyTakeTurnsAcrossThreadsAndProcesses) {
    // With versioning on, each completion archives what the one before it placed. Only if they
    // take turns does every content end up exactly once: in the archive or as the object.
    constexpr int parent_writers = 6, child_writers = 3, rounds = 4;
    // With 9 writers and 4 rounds there are 36 completions. Each archives the previous content,
    // which is "initial" for the first, giving 36 versions plus the final object: 37 contents in
    // all.
    storage().set_bucket_versioning("bkt", true);
    put("bkt", "shared/key", "initial");
    // A body's first 1000 bytes become part 1 and the rest part 2. Lengths range from 40000 to
    // 48000 filler bytes plus the header, so bodies differ by writer and round.
    auto body_of = [](int writer, int round) {
        return "writer " + std::to_string(writer) + " round " + std::to_string(round) + " " +
               std::string(static_cast<std::size_t>(40000 + writer * 1000), static_cast<char>('a' + writer));
    };
    // Each writer's uploads are ready before the completions race.
    auto prepare = [&](ObjectStore& storage, int writer) {
        std::vector<std::string> ids;
        for (int r = 0; r < rounds; ++r) {
            std::string id =
                storage.initiate_multipart_upload("bkt", "shared/key", Metadata{{"writer", std::to_string(writer)}});
            std::string body = body_of(writer, r);
            util::StringInputStream first(body.substr(0, 1000)), second(body.substr(1000));
            storage.upload_multipart_part("bkt", id, 1, first);
            storage.upload_multipart_part("bkt", id, 2, second);
            ids.push_back(id);
        }
        return ids;
    };

    // `to_child` carries one "go" byte per round and `from_child` one "done" byte per round, which
    // keeps the child's completions in the same round as the parent's.
    int to_child[2], from_child[2];
    ASSERT_EQ(::pipe(to_child), 0);
    ASSERT_EQ(::pipe(from_child), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int status = 0;
        try {
            ObjectStorage other(root_, {.durable = false});
            std::vector<std::vector<std::string>> ids;
            for (int w = 0; w < child_writers; ++w) ids.push_back(prepare(other, parent_writers + w));
            char c;
            // A failed `read` ends the loop early, for example when the parent's assertions fail
            // and it stops writing.
            for (int r = 0; r < rounds && ::read(to_child[0], &c, 1) == 1; ++r) {
                std::vector<std::thread> threads;
                for (int w = 0; w < child_writers; ++w)
                    threads.emplace_back([&, w, r] {
                        try {
                            other.complete_multipart_upload("bkt", ids[w][r], {{1, ""}, {2, ""}});
                        } catch (...) {
                            status = 1;
                        }
                    });
                for (auto& t : threads) t.join();
                // This signals that all of the child's completions for this round have returned.
                if (::write(from_child[1], "d", 1) != 1) status = 1;
            }
        } catch (...) {
            status = 1;
        }
        ::_exit(status);
    }

    std::vector<std::vector<std::string>> ids;
    // The parent prepares its uploads while the child prepares its own; no completion starts until
    // the first round below.
    for (int w = 0; w < parent_writers; ++w) ids.push_back(prepare(storage(), w));
    // `start` releases the six writers for one round together with the main thread. `finish` holds
    // them until all have completed, so rounds do not overlap.
    std::barrier start(parent_writers + 1), finish(parent_writers + 1);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < parent_writers; ++w)
        threads.emplace_back([&, w] {
            for (int r = 0; r < rounds; ++r) {
                start.arrive_and_wait();
                try {
                    storage().complete_multipart_upload("bkt", ids[w][r], {{1, ""}, {2, ""}});
                } catch (const std::exception& e) {
                    ADD_FAILURE() << e.what();
                    ++failures;
                }
                finish.arrive_and_wait();
            }
        });
    // Each round: release the child, release the parent writers, wait for them, then wait for the
    // child's "done". This lets nine completions race per round.
    for (int r = 0; r < rounds; ++r) {
        ASSERT_EQ(::write(to_child[1], "g", 1), 1);
        start.arrive_and_wait();
        finish.arrive_and_wait();
        char c;
        ASSERT_EQ(::read(from_child[0], &c, 1), 1);
    }
    for (auto& t : threads) t.join();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(failures, 0);
    for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);

    // A multiset keeps duplicates, so content archived twice makes `seen` differ from `expected`
    // even when nothing is lost.
    std::multiset<std::string> seen;
    const std::string final_body = read(root_ / "bkt/shared/key");
    seen.insert(final_body);
    auto versions = storage().list_object_versions("bkt", "shared/key");
    for (const auto& v : versions) {
        std::string body = read(root_ / ".harlix.sys/buckets/bkt/versions/shared/key" / (v.version_id + ".bin"));
        EXPECT_EQ(v.etag, util::md5_hex(body));
        seen.insert(body);
    }
    std::multiset<std::string> expected{"initial"};
    for (int w = 0; w < parent_writers + child_writers; ++w)
        for (int r = 0; r < rounds; ++r) expected.insert(body_of(w, r));
    EXPECT_EQ(versions.size(), static_cast<std::size_t>((parent_writers + child_writers) * rounds));
    EXPECT_TRUE(seen == expected) << "some content was archived twice or lost";
    // The object's sidecar belongs to the completion that placed it.
    Metadata meta = storage().get_object_metadata("bkt", "shared/key");
    ASSERT_NE(meta.find("writer"), nullptr);
    // Every body starts with "writer " (7 characters), so the text from index 7 to the next space
    // is the writer number. For example, "writer 4 round 2 ..." gives "4". This must equal the
    // "writer" metadata of the completion whose body is the object.
    EXPECT_EQ(*meta.find("writer"), final_body.substr(7, final_body.find(' ', 7) - 7));
    // Each completion removed its lock file.
    EXPECT_FALSE(fs::exists(root_ / ".harlix.sys/buckets/bkt/locks/shared_key.lock"));
}

TEST_F(MultipartConcurrencyTest, KeyLockExcludesThreadsAndProcessesAlthoughHoldersRemoveTheFile) {
    // A read-increment-write of a counter under the lock; every holder removes the lock file on
    // release, so waiters keep finding that the file they locked is no longer the one at the path.
    constexpr int parent_threads = 6, child_threads = 4, increments = 150;
    const fs::path lock_path = key_lock_path(root_ / "locks", "a/b");
    const fs::path counter = root_ / "counter";
    write(counter, "0");
    auto work = [&] {
        for (int i = 0; i < increments; ++i) {
            // The lock is held for the rest of this iteration and released when `lock` goes out of
            // scope.
            KeyLock lock(lock_path);
            // A missing counter file reads as -1000000 instead of throwing, so a lost file shows
            // up as a wildly wrong final count.
            int value = std::stoi(util::read_file(counter).value_or("-1000000"));
            util::atomic_write_file(counter, std::to_string(value + 1), {.durable = false});
        }
    };
    OtherProcess other([&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < child_threads; ++t) threads.emplace_back(work);
        for (auto& t : threads) t.join();
        return true;
    });
    std::vector<std::thread> threads;
    other.start();
    for (int t = 0; t < parent_threads; ++t) threads.emplace_back(work);
    for (auto& t : threads) t.join();
    EXPECT_TRUE(other.finish());
    // Ten threads of 150 increments each: exactly 1500 if no increment was lost to an overlapping
    // read-modify-write.
    EXPECT_EQ(read(counter), std::to_string((parent_threads + child_threads) * increments));
    EXPECT_EQ(lock_path.filename(), "a_b.lock");
}

TEST_F(MultipartConcurrencyTest, KeyStripesExcludeThreadsAndProcesses) {
    // A read-increment-write of a counter under the stripe of one key, from threads of two
    // processes, each process with stripes of its own (as two servers have).
    constexpr int parent_threads = 6, child_threads = 4, increments = 150;
    const fs::path counter = root_ / "counter";
    write(counter, "0");
    auto work = [&](KeyStripes& stripes) {
        for (int i = 0; i < increments; ++i) {
            // The hold lasts until the end of the iteration, covering both the read and the write.
            KeyStripes::Hold hold = stripes.lock("bkt", "a/b");
            int value = std::stoi(util::read_file(counter).value_or("-1000000"));
            util::atomic_write_file(counter, std::to_string(value + 1), {.durable = false});
        }
    };
    // Each process builds its own KeyStripes on the same directory. Threads in one process share
    // an instance, so exclusion between the two processes can only come from what the stripes keep
    // under `root_ / "stripes"`.
    auto run_threads = [&](int count) {
        KeyStripes stripes(root_ / "stripes");
        std::vector<std::thread> threads;
        for (int t = 0; t < count; ++t) threads.emplace_back([&] { work(stripes); });
        for (auto& t : threads) t.join();
    };
    OtherProcess other([&] {
        run_threads(child_threads);
        return true;
    });
    other.start();
    run_threads(parent_threads);
    EXPECT_TRUE(other.finish());
    EXPECT_EQ(read(counter), std::to_string((parent_threads + child_threads) * increments));
}
