#include <fcntl.h>
#include <map>
#include <random>
#include <sys/stat.h>

#include "storage_fixture.hpp"

using namespace harlix;
using namespace harlix::storage;
using namespace harlix::storage::testing;

namespace {

std::vector<std::string> keys_of(const std::vector<ObjectMeta>& objects) {
    std::vector<std::string> keys;
    for (const auto& o : objects) keys.push_back(o.key);
    return keys;
}

void set_mtime(const fs::path& path, std::time_t seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

}  // namespace

class ListingTest : public StorageTest {
protected:
    void SetUp() override {
        StorageTest::SetUp();
        storage().create_bucket("bkt");
    }
    // Also waits for the ETag index it may write in the background.
    ListObjectsResult list(int max_keys, std::optional<std::string> token = {}, std::optional<std::string> prefix = {}) {
        auto page = storage().list_objects("bkt", {.max_keys = max_keys, .continuation_token = token, .prefix = prefix});
        storage().wait_for_background_work();
        return page;
    }
};

TEST_F(ListingTest, PagesFollowTheContinuationToken) {
    for (auto key : {"d", "b/c", "a"}) put("bkt", key, "x");

    auto first = list(2);
    EXPECT_EQ(keys_of(first.objects), (std::vector<std::string>{"a", "b/c"}));
    EXPECT_TRUE(first.is_truncated);
    EXPECT_EQ(first.next_continuation_token, "b/c");
    EXPECT_EQ(first.total_count, 3u);

    auto second = list(2, first.next_continuation_token);
    EXPECT_EQ(keys_of(second.objects), (std::vector<std::string>{"d"}));
    EXPECT_FALSE(second.is_truncated);
    EXPECT_FALSE(second.next_continuation_token);
    EXPECT_EQ(second.total_count, 3u);
}

TEST_F(ListingTest, EdgeCasesOfTokensPrefixesAndPageSizes) {
    for (auto key : {"a", "b", "p/1", "p/2", "p/3", "q"}) put("bkt", key, "x");
    struct Case {
        int max_keys;
        std::optional<std::string> token, prefix;
        std::vector<std::string> keys;
        bool truncated;
        std::optional<std::string> next;
        std::uint64_t total;
    };
    const Case cases[] = {
        {10, "zzz", {}, {}, false, {}, 6},                      // token after every key
        {1, "a0", {}, {"b"}, true, "b", 6},                     // token that is not a key
        {10, {}, "nothing", {}, false, {}, 0},                  // prefix without matches
        {0, {}, {}, {}, true, {}, 6},                           // empty page, truncated, no token
        {-5, {}, {}, {}, true, {}, 6},                          // negative counts as 0
        {0, {}, "nothing", {}, false, {}, 0},
        {1, "p/1", "p/", {"p/2"}, true, "p/2", 3},              // prefix and token together
        {5, "a", "p/", {"p/1", "p/2", "p/3"}, false, {}, 3},    // token before the prefix range
        {5, "p/3", "p/", {}, false, {}, 3},
        {10, "", "", {"a", "b", "p/1", "p/2", "p/3", "q"}, false, {}, 6},  // empty texts count as absent
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("max_keys " + std::to_string(c.max_keys) + " token " + c.token.value_or("-") + " prefix " +
                     c.prefix.value_or("-"));
        auto page = list(c.max_keys, c.token, c.prefix);
        EXPECT_EQ(keys_of(page.objects), c.keys);
        EXPECT_EQ(page.is_truncated, c.truncated);
        EXPECT_EQ(page.next_continuation_token, c.next);
        EXPECT_EQ(page.total_count, c.total);
    }
}

TEST_F(ListingTest, KeysSortInCodePointOrder) {
    for (auto key : {"\xc3\xa9", "Z", "a0", "a/b", "a-b"}) put("bkt", key, "x");
    EXPECT_EQ(keys_of(list(10).objects), (std::vector<std::string>{"Z", "a-b", "a/b", "a0", "\xc3\xa9"}));
}

TEST_F(ListingTest, WritesThroughThisProcessShowAtOnce) {
    put("bkt", "k", "one");
    ASSERT_EQ(list(10).objects.size(), 1u);  // the index is now warm
    put("bkt", "k", "three");
    put("bkt", "n", "x");
    auto page = list(10);
    ASSERT_EQ(page.objects.size(), 2u);
    EXPECT_EQ(page.objects[0].size, 5u);
    EXPECT_EQ(page.objects[0].etag, util::md5_hex("three"));
    EXPECT_FALSE(page.objects[0].metadata);
    storage().delete_object("bkt", "n");
    EXPECT_EQ(keys_of(list(10).objects), (std::vector<std::string>{"k"}));
}

TEST_F(ListingTest, WritesKeptOnTopOfTheIndexListLikeAFreshWalk) {
    // Random puts and deletes over more keys than the index keeps as changes before merging them
    // in; after each, a page is checked against a model, and now and then every page against what
    // a new process finds on the disk.
    std::mt19937 random(20261215);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    std::vector<std::string> pool;
    for (int i = 0; i < 400; ++i) pool.push_back("d" + std::to_string(i % 8) + "/k" + std::to_string(i));
    std::map<std::string, std::string> model;
    const std::optional<std::string> prefixes[] = {std::nullopt, "d3/", "d1/k1", "zz"};
    const int page_sizes[] = {0, 1, 7, 1000};

    for (std::size_t i = 0; i < pool.size(); i += 2) {
        put("bkt", pool[i], "first " + pool[i]);
        model[pool[i]] = "first " + pool[i];
    }
    list(10);  // the index is warm from here on
    for (int op = 0; op < 1500; ++op) {
        const std::string& key = pool[pick(pool.size())];
        if (pick(4) == 0) {
            storage().delete_object("bkt", key);
            model.erase(key);
        } else {
            std::string body = "op " + std::to_string(op) + std::string(pick(50), 'x');
            put("bkt", key, body);
            model[key] = body;
        }

        const auto& prefix = prefixes[pick(std::size(prefixes))];
        const int max_keys = page_sizes[pick(std::size(page_sizes))];
        std::optional<std::string> token;
        if (pick(2)) token = pool[pick(pool.size())];
        SCOPED_TRACE("op " + std::to_string(op) + " prefix " + prefix.value_or("-") + " token " + token.value_or("-") +
                     " max_keys " + std::to_string(max_keys));
        std::vector<std::string> expected_keys;
        std::uint64_t total = 0;
        for (const auto& [k, body] : model) {
            if (prefix && !k.starts_with(*prefix)) continue;
            ++total;
            if (!token || k > *token) expected_keys.push_back(k);
        }
        const bool truncated = expected_keys.size() > static_cast<std::size_t>(max_keys);
        if (truncated) expected_keys.resize(static_cast<std::size_t>(max_keys));
        auto page = storage().list_objects("bkt", {.max_keys = max_keys, .continuation_token = token, .prefix = prefix});
        ASSERT_EQ(keys_of(page.objects), expected_keys);
        for (const auto& object : page.objects) {
            EXPECT_EQ(object.etag, util::md5_hex(model[object.key])) << object.key;
            EXPECT_EQ(object.size, model[object.key].size()) << object.key;
        }
        EXPECT_EQ(page.total_count, total);
        EXPECT_EQ(page.is_truncated, truncated);
        if (truncated && max_keys > 0) {
            EXPECT_EQ(page.next_continuation_token, expected_keys.back());
        }

        if (op % 250 == 249) {
            storage().wait_for_background_work();
            ObjectStorage fresh(root_, {.durable = false});
            auto on_disk = fresh.list_objects_all("bkt");
            auto kept = storage().list_objects_all("bkt");
            ASSERT_EQ(kept.size(), on_disk.size());
            for (std::size_t i = 0; i < kept.size(); ++i) {
                EXPECT_EQ(kept[i].key, on_disk[i].key);
                EXPECT_EQ(kept[i].etag, on_disk[i].etag) << kept[i].key;
                EXPECT_EQ(kept[i].size, on_disk[i].size) << kept[i].key;
                EXPECT_EQ(kept[i].last_modified, on_disk[i].last_modified) << kept[i].key;
            }
        }
    }
}

TEST_F(ListingTest, MissingBucketIsAnError) {
    EXPECT_EQ(storage_error_of([&] { storage().list_objects("nobucket"); }), "Bucket does not exist");
    EXPECT_EQ(storage_error_of([&] { storage().list_objects_all("nobucket"); }), "Bucket does not exist");
    EXPECT_EQ(storage_error_of([&] { storage().bucket_stats("nobucket"); }), "Bucket does not exist");
}

TEST_F(ListingTest, HandPlacedFileGetsTheFallbackEtagAndInternalFoldersAreSkipped) {
    write(root_ / "bkt/dropped.txt", "twelve bytes");
    set_mtime(root_ / "bkt/dropped.txt", 1700000000);
    write(root_ / "bkt/.meta/x.meta.json", "{}");
    write(root_ / "bkt/.versions/x/v.bin", "old");
    write(root_ / "bkt/.multipart/u/part-00001.part", "p");
    write(root_ / "bkt/sub/.meta", "an ordinary object deeper down");

    auto objects = storage().list_objects_all("bkt");
    ASSERT_EQ(keys_of(objects), (std::vector<std::string>{"dropped.txt", "sub/.meta"}));
    EXPECT_EQ(objects[0].etag, "12-1700000000");
    EXPECT_EQ(objects[0].size, 12u);
    EXPECT_EQ(objects[0].last_modified, std::chrono::system_clock::from_time_t(1700000000));
}

TEST_F(ListingTest, EtagIndexIsPersistedUsedAndRebuiltWhenASidecarIsNewer) {
    put("bkt", "b", "bee");
    put("bkt", "a", "ay");
    const fs::path index = root_ / ".harlix.sys/buckets/bkt/etag_index.json";
    EXPECT_FALSE(fs::exists(index));  // every write drops it
    list(10);
    EXPECT_EQ(read(index), R"({"a": ")" + util::md5_hex("ay") + R"(", "b": ")" + util::md5_hex("bee") + R"("})");

    // A fresh process trusts the index while no sidecar changed after it...
    const fs::path meta = root_ / ".harlix.sys/buckets/bkt/meta";
    write(index, R"({"a": "from-index", "b": "from-index"})");
    set_mtime(index, 1500000000);
    set_mtime(meta, 1499999990);
    {
        ObjectStorage other(root_, {.durable = false});
        auto objects = other.list_objects_all("bkt");
        EXPECT_EQ(objects[0].etag, "from-index");
        EXPECT_EQ(objects[1].etag, "from-index");
    }
    // ...and rebuilds it from the sidecars as soon as one is replaced (as every writer does it).
    const fs::path sidecar = meta / "a.meta.json";
    util::atomic_write_file(sidecar, R"({"metadata": {"__etag__": "edited", "x": "y"}})");
    {
        ObjectStorage other(root_, {.durable = false});
        auto objects = other.list_objects_all("bkt");
        EXPECT_EQ(objects[0].etag, "edited");
        EXPECT_EQ(objects[1].etag, util::md5_hex("bee"));
    }
    EXPECT_EQ(read(index), R"({"a": "edited", "b": ")" + util::md5_hex("bee") + R"("})");

    // A malformed index reads as empty and is rebuilt; a sidecar without an ETag gives the fallback.
    write(index, "{not json");
    write(sidecar, R"({"metadata": {"x": "y"}})");
    ObjectStorage third(root_, {.durable = false});
    auto objects = third.list_objects_all("bkt");
    EXPECT_EQ(objects[0].etag.find('-') != std::string::npos, true) << objects[0].etag;
    EXPECT_EQ(objects[1].etag, util::md5_hex("bee"));
}

TEST_F(ListingTest, EtagIndexTextIsDecodedLikeAnyJson) {
    put("bkt", "caf\xc3\xa9", "1");
    put("bkt", "emoji\xf0\x9f\x98\x80", "2");
    put("bkt", "q\"uote", "3");
    const fs::path index = root_ / ".harlix.sys/buckets/bkt/etag_index.json";
    struct Case {
        std::string text;
        std::vector<std::string> etags;  // in key order: caf\xc3\xa9, emoji..., q"uote
    };
    const std::vector<Case> cases = {
        // escapes as the index writer produces them
        {R"({"caf\u00e9": "e1", "emoji\ud83d\ude00": "e\"2", "q\"uote": "e\\3"})", {"e1", "e\"2", "e\\3"}},
        // white space and escapes the writer never produces, and a member that is no string
        {"{ \"caf\xc3\xa9\" :\"e\\/1\",\n\"other\": {\"n\": [1]}, \"emoji\xf0\x9f\x98\x80\": \"\\t\", \"q\\\"uote\": \"x\" }",
         {"e/1", "\t", "x"}},
    };
    for (const auto& c : cases) {
        write(index, c.text);
        set_mtime(index, std::time(nullptr) + 3600);  // newer than every sidecar: trusted as it is
        ObjectStorage fresh(root_, {.durable = false});
        std::vector<std::string> etags;
        for (const auto& object : fresh.list_objects_all("bkt")) etags.push_back(object.etag);
        EXPECT_EQ(etags, c.etags) << c.text;
    }
}

TEST_F(ListingTest, StatisticsAreCachedUntilAWriteInvalidatesThem) {
    put("bkt", "a", "12345");
    put("bkt", "d/b", "123");
    write(root_ / ".harlix.sys/buckets/bkt/versions/a/v1.bin", "1234567");
    write(root_ / ".harlix.sys/buckets/bkt/versions/a/v1.json", "{}");
    write(root_ / "bkt/.versions/a/legacy.bin", "not counted");

    BucketStats expected{.objects = 2, .bytes = 8, .version_count = 1, .version_bytes = 7,
                         .total_objects = 3, .total_bytes = 15};
    EXPECT_EQ(storage().bucket_stats("bkt"), expected);
    const fs::path stats = root_ / ".harlix.sys/buckets/bkt/stats.json";
    EXPECT_EQ(read(stats), R"({"objects": 2, "bytes": 8, "version_count": 1, "version_bytes": 7, )"
                           R"("total_objects": 3, "total_bytes": 15})");

    write(root_ / "bkt/by-hand", "1");
    EXPECT_EQ(storage().bucket_stats("bkt"), expected);          // still the cached figures
    EXPECT_EQ(storage().bucket_stats("bkt", 0).objects, 3u);     // a zero time to live recounts

    write(stats, R"({"objects": 99})");                          // incomplete cache: recount
    EXPECT_EQ(storage().bucket_stats("bkt").objects, 3u);

    put("bkt", "c", "1");
    EXPECT_FALSE(fs::exists(stats));
    EXPECT_EQ(storage().bucket_stats("bkt").objects, 4u);
    storage().delete_object("bkt", "c");
    EXPECT_FALSE(fs::exists(stats));
    EXPECT_EQ(storage().bucket_stats("bkt").objects, 3u);
}

TEST_F(ListingTest, RebuildAfterAWriteRereadsOnlyTheSidecarDirectoriesThatChanged) {
    reopen({.durable = false, .index_ttl = std::chrono::seconds(0)});  // every listing walks the bucket
    put("bkt", "x/a", "ay");
    put("bkt", "y/b", "bee");
    const fs::path meta = root_ / ".harlix.sys/buckets/bkt/meta";
    for (auto dir : {meta, meta / "x", meta / "y"}) set_mtime(dir, 1600000000);  // settled long ago
    list(10);  // reads every sidecar and remembers them per directory

    // Edited in place, the stamp of y/ is left alone: this process keeps what it read there.
    // A replaced sidecar moves the stamp of x/, so x/ is read again.
    write(meta / "y/b.meta.json", R"({"metadata": {"__etag__": "edited-in-place"}})");
    set_mtime(meta / "y", 1600000000);
    util::atomic_write_file(meta / "x/a.meta.json", R"({"metadata": {"__etag__": "replaced"}})");
    put("bkt", "z", "zed");  // a write: sets the ETag index aside

    auto objects = storage().list_objects_all("bkt");
    ASSERT_EQ(keys_of(objects), (std::vector<std::string>{"x/a", "y/b", "z"}));
    EXPECT_EQ(objects[0].etag, "replaced");
    EXPECT_EQ(objects[1].etag, util::md5_hex("bee"));
    EXPECT_EQ(objects[2].etag, util::md5_hex("zed"));

    // Keys that disappeared take their ETags with them, and a key written anew is read anew.
    storage().delete_object("bkt", "z");
    storage().delete_object("bkt", "x/a");
    list(10);
    EXPECT_EQ(read(root_ / ".harlix.sys/buckets/bkt/etag_index.json"), R"({"y/b": ")" + util::md5_hex("bee") + R"("})");
    put("bkt", "x/a", "new");
    EXPECT_EQ(storage().list_objects_all("bkt")[0].etag, util::md5_hex("new"));
}

TEST_F(ListingTest, AWriteSetsTheIndexAsideAndANewProcessRereadsOnlyWhatChangedSince) {
    put("bkt", "x/a", "ay");
    put("bkt", "x/b", "bee");
    put("bkt", "y/c", "sea");
    list(10);
    const fs::path sys = root_ / ".harlix.sys/buckets/bkt";
    const fs::path meta = sys / "meta";
    put("bkt", "x/d", "dee");
    EXPECT_FALSE(fs::exists(sys / "etag_index.json"));  // no longer to be trusted...
    ASSERT_TRUE(fs::exists(sys / "etag_index.base.json"));  // ...but kept as the next rebuild's base

    // Sidecars edited in place would show if they were read.
    write(meta / "x/b.meta.json", R"({"metadata": {"__etag__": "edited-b"}})");
    write(meta / "y/c.meta.json", R"({"metadata": {"__etag__": "edited-c"}})");
    const std::time_t now = std::time(nullptr);
    auto etags_in_new_process = [&] {
        ObjectStorage fresh(root_, {.durable = false});
        std::vector<std::string> etags;
        for (const auto& object : fresh.list_objects_all("bkt")) etags.push_back(object.etag);
        fs::remove(sys / "etag_index.json");  // the next process starts from the base again
        return etags;
    };

    // Base dated after every edit: y/ has not changed since, so its sidecars come from the base;
    // x/ has (stamped later still), so its sidecars are looked at one by one: those in the base
    // and not replaced since are taken from it, the one missing from it (x/d) is read.
    set_mtime(sys / "etag_index.base.json", now + 600);
    set_mtime(meta / "y", now + 300);
    set_mtime(meta / "x", now + 900);
    EXPECT_EQ(etags_in_new_process(), (std::vector<std::string>{util::md5_hex("ay"), util::md5_hex("bee"),
                                                                util::md5_hex("dee"), util::md5_hex("sea")}));

    // Base dated before the edits: everything is read again.
    set_mtime(sys / "etag_index.base.json", now - 600);
    EXPECT_EQ(etags_in_new_process(),
              (std::vector<std::string>{util::md5_hex("ay"), "edited-b", util::md5_hex("dee"), "edited-c"}));

    // A malformed base is no base at all.
    write(sys / "etag_index.base.json", "{not json");
    set_mtime(sys / "etag_index.base.json", now + 600);
    EXPECT_EQ(etags_in_new_process()[1], "edited-b");
}

TEST_F(ListingTest, ABucketNeverListedAnswersPagesBeforeAllItsEtagsAreRead) {
    // More sidecars than a listing reads before it answers: the rest are read in the background.
    constexpr int kObjects = 2500;
    auto key = [](int i) { return "k" + std::to_string(10 + i / 100) + "/" + std::to_string(100000 + i); };
    for (int i = 0; i < kObjects; ++i) put("bkt", key(i), "body " + std::to_string(i));
    write(root_ / "bkt/zz-by-hand", "xyz");  // no sidecar: the fallback ETag
    const fs::path sys = root_ / ".harlix.sys/buckets/bkt";
    ASSERT_FALSE(fs::exists(sys / "etag_index.json"));
    ASSERT_FALSE(fs::exists(sys / "etag_index.base.json"));
    auto expect_etags = [&](const std::vector<ObjectMeta>& objects) {
        for (const auto& object : objects) {
            if (object.key == "zz-by-hand") {
                EXPECT_EQ(object.etag.substr(0, 2), "3-");
                continue;
            }
            int i = std::stoi(object.key.substr(object.key.find('/') + 1)) - 100000;
            EXPECT_EQ(object.etag, util::md5_hex("body " + std::to_string(i))) << object.key;
        }
    };
    {
        ObjectStorage fresh(root_, {.durable = false});
        auto first = fresh.list_objects("bkt", {.max_keys = 100});
        ASSERT_EQ(first.objects.size(), 100u);
        EXPECT_EQ(first.total_count, kObjects + 1u);
        expect_etags(first.objects);
        // A walk right behind the background reading: its pages take the ETags read so far and
        // read the rest themselves.
        for (auto page = first; page.is_truncated;) {
            page = fresh.list_objects("bkt", {.max_keys = 100, .continuation_token = *page.next_continuation_token});
            expect_etags(page.objects);
        }
        auto later = fresh.list_objects("bkt", {.max_keys = 300, .continuation_token = key(1999)});
        ASSERT_EQ(later.objects.front().key, key(2000));
        expect_etags(later.objects);
        auto all = fresh.list_objects_all("bkt");
        ASSERT_EQ(all.size(), kObjects + 1u);
        expect_etags(all);

        // A write while the reading may still run is seen by the next listing.
        util::StringInputStream in("new");
        fresh.put_object("bkt", "k10/new", in);
        auto again = fresh.list_objects("bkt", {.max_keys = 1, .prefix = "k10/new"});
        ASSERT_EQ(again.objects.size(), 1u);
        EXPECT_EQ(again.objects[0].etag, util::md5_hex("new"));
    }  // waits for the background reading

    // What the background read was persisted: dated before the write (so the next rebuild rereads
    // the folder the write touched) if the write came first, else set aside by the write.
    const fs::path persisted = fs::exists(sys / "etag_index.json") ? sys / "etag_index.json" : sys / "etag_index.base.json";
    const std::string index = read(persisted);
    EXPECT_NE(index.find("\"" + key(2499) + "\": \"" + util::md5_hex("body 2499") + "\""), std::string::npos) << index.substr(0, 200);
    ObjectStorage next(root_, {.durable = false});
    auto all = next.list_objects_all("bkt");
    ASSERT_EQ(all.size(), kObjects + 2u);
    expect_etags({all.begin(), all.begin() + 100});
    EXPECT_EQ(next.list_objects("bkt", {.max_keys = 1, .prefix = "k10/new"}).objects.at(0).etag, util::md5_hex("new"));
}

TEST_F(ListingTest, AKeyTheEtagIndexMissesIsReadFromItsSidecar) {
    // A folder read while a sidecar in it was replaced can miss that sidecar; the index built
    // from such a reading lacks the key. Its sidecar is read rather than the fallback shown.
    put("bkt", "a", "ay");
    put("bkt", "b", "bee");
    const fs::path index = root_ / ".harlix.sys/buckets/bkt/etag_index.json";
    write(index, R"({"a": "from-index"})");
    set_mtime(index, 1500000000);
    set_mtime(root_ / ".harlix.sys/buckets/bkt/meta", 1499999990);  // the index is trusted
    ObjectStorage other(root_, {.durable = false});
    auto objects = other.list_objects_all("bkt");
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[0].etag, "from-index");
    EXPECT_EQ(objects[1].etag, util::md5_hex("bee"));
}
