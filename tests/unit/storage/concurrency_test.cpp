// Concurrent writers of one key, in threads and in two processes, and listings during writes.
#include <atomic>
#include <barrier>
#include <future>
#include <random>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "storage_fixture.hpp"
#include "util/json.hpp"

using namespace harlix;
using namespace harlix::storage;
using namespace harlix::storage::testing;

namespace {

// Body of write `round` by `writer`: its length differs per writer, so sizes tell them apart too.
std::string body_of(int writer, int round) {
    return "writer=" + std::to_string(writer) + " round=" + std::to_string(round) + " " +
           std::string(static_cast<std::size_t>(100 + writer * 37), static_cast<char>('a' + writer));
}

int writer_of(const std::string& body) { return std::stoi(body.substr(7)); }

void put_as(ObjectStorage& storage, int writer, int round) {
    util::StringInputStream in(body_of(writer, round));
    storage.put_object("bkt", "shared/key", in,
                       {.metadata = Metadata{{"writer", std::to_string(writer)}, {"round", std::to_string(round)}}});
}

}  // namespace

class ConcurrencyTest : public StorageTest {
protected:
    void SetUp() override {
        StorageTest::SetUp();
        storage().create_bucket("bkt");
    }

    // The object on disk and its sidecar describe the same write.
    bool consistent() {
        std::string body = read(root_ / "bkt/shared/key");
        util::Json doc = util::read_storage_json(root_ / ".harlix.sys/buckets/bkt/meta/shared/key.meta.json");
        if (!doc.contains("metadata")) return false;
        const auto& meta = doc["metadata"];
        return meta.value("__etag__", "") == util::md5_hex(body) &&
               meta.value("writer", "") == std::to_string(writer_of(body)) &&
               body == body_of(writer_of(body), std::stoi(meta.value("round", "-1")));
    }

    void expect_consistent() {
        std::string body = read(root_ / "bkt/shared/key");
        util::Json doc = util::read_storage_json(root_ / ".harlix.sys/buckets/bkt/meta/shared/key.meta.json");
        ASSERT_TRUE(doc.contains("metadata")) << doc.dump();
        const auto& meta = doc["metadata"];
        EXPECT_EQ(meta["__etag__"], util::md5_hex(body));
        EXPECT_EQ(meta["__size__"], std::to_string(body.size()));
        EXPECT_EQ(meta["writer"], std::to_string(writer_of(body)));
        EXPECT_EQ(body, body_of(writer_of(body), std::stoi(meta["round"].get<std::string>())));
    }
};

TEST_F(ConcurrencyTest, ThreadsWritingOneKeyLeaveOneCompleteObjectWithItsOwnSidecar) {
    constexpr int writers = 6, rounds = 25;
    // With flushes on, the gap between a sidecar write and its rename is wide, as on a busy disk.
    ObjectStorage durable(root_, {.durable = true});
    put_as(durable, 0, 0);
    std::atomic<bool> done{false};
    std::atomic<int> bad_reads{0}, bad_listings{0};

    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([&, w] {
            for (int r = 0; r < rounds; ++r) put_as(durable, w, r);
        });
    // Readers see complete bodies only; listings never fail and never show an impossible size.
    std::thread reader([&] {
        while (!done) {
            util::FileInputStream in(durable.open_object("bkt", "shared/key"));
            std::string body = in.read_all();
            int w = writer_of(body);
            bool complete = false;
            for (int r = 0; r < rounds && !complete; ++r) complete = body == body_of(w, r);
            if (!complete) ++bad_reads;
        }
    });
    std::thread lister([&] {
        while (!done) {
            auto objects = durable.list_objects_all("bkt");
            if (objects.size() != 1 || objects[0].key != "shared/key" ||
                (objects[0].size - 117) % 37 > 1)  // body sizes are 117 + 37*w (or 118 + 37*w)
                ++bad_listings;
        }
    });
    for (auto& t : threads) t.join();
    done = true;
    reader.join();
    lister.join();

    EXPECT_EQ(bad_reads, 0);
    EXPECT_EQ(bad_listings, 0);
    expect_consistent();
    durable.wait_for_background_work();  // a listing's ETag index may still be being written
    EXPECT_TRUE(fs::is_empty(root_ / ".harlix.sys/tmp"));
}

TEST_F(ConcurrencyTest, DurableWritersOfManyKeysShareFlushesAndAllFinish) {
    // Writers of distinct keys wait on each other's flushes, of the file system or of folders; a
    // waiter that is never woken would hang here, so the writers run against a deadline.
    constexpr int writers = 16, rounds = 20;
    auto key = [](int w, int r) { return "w" + std::to_string(w) + "/k" + std::to_string(r); };
    for (bool shared : {true, false}) {
        SCOPED_TRACE(shared ? "shared flushes" : "flushes of each file and folder");
        ObjectStorage durable(root_, {.durable = true, .shared_flushes = shared});
        auto all = std::async(std::launch::async, [&] {
            std::vector<std::thread> threads;
            for (int w = 0; w < writers; ++w)
                threads.emplace_back([&, w] {
                    for (int r = 0; r < rounds; ++r) {
                        util::StringInputStream in(body_of(w, r) + (shared ? "s" : "f"));
                        durable.put_object("bkt", key(w, r), in, {.metadata = Metadata{{"round", std::to_string(r)}}});
                    }
                });
            for (auto& t : threads) t.join();
        });
        if (all.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
            // The stuck threads cannot be joined: end the run here, as a failure.
            std::fprintf(stderr, "a durable writer never returned\n");
            std::_Exit(1);
        }
        all.get();
        for (int w = 0; w < writers; ++w)
            for (int r = 0; r < rounds; ++r) {
                EXPECT_EQ(read(root_ / "bkt" / key(w, r)), body_of(w, r) + (shared ? "s" : "f"));
                const Metadata meta = durable.get_object_metadata("bkt", key(w, r));
                ASSERT_NE(meta.find("round"), nullptr);
                EXPECT_EQ(*meta.find("round"), std::to_string(r));
            }
    }
}

TEST_F(ConcurrencyTest, WritersReleasedTogetherAgainAndAgainNeverMixContentAndSidecar) {
    // Each episode lets all writers reach the same key at the same moment, then checks the result.
    constexpr int writers = 4, episodes = 250;
    std::barrier start(writers + 1), finish(writers + 1);
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([&, w] {
            for (int e = 0; e < episodes; ++e) {
                start.arrive_and_wait();
                put_as(storage(), w, e);
                finish.arrive_and_wait();
            }
        });
    int mixed = 0;
    for (int e = 0; e < episodes; ++e) {
        start.arrive_and_wait();
        finish.arrive_and_wait();
        if (!consistent()) ++mixed;
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(mixed, 0);
}

TEST_F(ConcurrencyTest, TwoProcessesWritingOneKeyNeverMixContentAndSidecar) {
    // The other server process writes the same key at the same moments (paced through pipes).
    constexpr int episodes = 300;
    int go[2], done[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(done), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int status = 0;
        try {
            ObjectStorage other(root_, {.durable = false});
            char c;
            for (int e = 0; e < episodes && ::read(go[0], &c, 1) == 1; ++e) {
                put_as(other, 2, e);
                if (::write(done[1], "d", 1) != 1) break;
            }
        } catch (...) {
            status = 1;
        }
        ::_exit(status);
    }
    int mixed = 0;
    for (int e = 0; e < episodes; ++e) {
        ASSERT_EQ(::write(go[1], "g", 1), 1);
        put_as(storage(), 1, e);
        char c;
        ASSERT_EQ(::read(done[0], &c, 1), 1);
        if (!consistent()) ++mixed;
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(mixed, 0);
    for (int fd : {go[0], go[1], done[0], done[1]}) ::close(fd);
}

TEST_F(ConcurrencyTest, WritesAndDeletesOfNeighbouringKeysDoNotTripOverPrunedDirectories) {
    // Deleting the last key of a directory removes the directory, possibly just as another thread
    // is about to place its object there.
    constexpr int threads_count = 4, rounds = 150;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < threads_count; ++t)
        threads.emplace_back([&, t] {
            for (int r = 0; r < rounds; ++r) {
                std::string key = "dir/sub/k" + std::to_string(t);
                try {
                    util::StringInputStream in("x");
                    storage().put_object("bkt", key, in);
                    storage().delete_object("bkt", key);
                } catch (const std::exception& e) {
                    ADD_FAILURE() << e.what();
                    ++failures;
                }
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_FALSE(fs::exists(root_ / "bkt/dir"));
    EXPECT_TRUE(storage().list_objects_all("bkt").empty());
}

TEST_F(ConcurrencyTest, ListingsThatArriveTogetherShareOneIndexBuildAndAllSeeTheLatestWrite) {
    for (int i = 0; i < 300; ++i) {
        util::StringInputStream in("x");
        storage().put_object("bkt", "k/" + std::to_string(i), in);
    }
    for (int round = 0; round < 20; ++round) {
        util::StringInputStream in("y");
        storage().put_object("bkt", "round/" + std::to_string(round), in);  // drops the index
        std::barrier start(8);
        std::atomic<int> wrong{0};
        std::vector<std::thread> listers;
        for (int t = 0; t < 8; ++t)
            listers.emplace_back([&] {
                start.arrive_and_wait();
                auto page = storage().list_objects("bkt", {.max_keys = 5, .prefix = "round/"});
                if (page.total_count != static_cast<std::uint64_t>(round + 1)) ++wrong;
            });
        for (auto& t : listers) t.join();
        EXPECT_EQ(wrong, 0) << "round " << round;
    }
}

TEST_F(ConcurrencyTest, EachWriterSeesItsOwnWritesInListingsWhileOthersWriteAndList) {
    // Listings that walk the bucket every time, so that writes land while a walk is running, and
    // listings that keep the index and the writes since on top of it.
    for (auto ttl : {std::chrono::seconds(0), std::chrono::seconds(30)}) {
        SCOPED_TRACE("index kept for " + std::to_string(ttl.count()) + " s");
        reopen({.durable = false, .index_ttl = ttl});
        const std::string bucket = "race" + std::to_string(ttl.count());
        storage().create_bucket(bucket);
        std::atomic<bool> writing{true};
        std::thread lister([&] {
            while (writing) storage().list_objects(bucket, {.max_keys = 50});
        });
        std::vector<std::thread> writers;
        for (int w = 0; w < 4; ++w)
            writers.emplace_back([&, w] {
                std::mt19937 random(static_cast<unsigned>(w));
                for (int op = 0; op < 300; ++op) {
                    const std::string key = "w" + std::to_string(w) + "/k" + std::to_string(random() % 40);
                    const bool remove = random() % 3 == 0;
                    const std::string body = "writer " + std::to_string(w) + " op " + std::to_string(op);
                    if (remove) {
                        storage().delete_object(bucket, key);
                    } else {
                        util::StringInputStream in(body);
                        storage().put_object(bucket, key, in);
                    }
                    auto exact = storage().list_objects(bucket, {.max_keys = 1, .prefix = key});
                    const bool shown = !exact.objects.empty() && exact.objects[0].key == key;
                    if (shown == remove || (!remove && exact.objects[0].etag != util::md5_hex(body)))
                        ADD_FAILURE() << key << (remove ? " deleted" : " written") << " at op " << op << ", listed "
                                      << (shown ? exact.objects[0].etag : "absent");
                }
            });
        for (auto& t : writers) t.join();
        writing = false;
        lister.join();
    }
}
