/*
 * Tests the store that swaps a JSON payload for a random token and hands that payload back on a
 * later pop. Each store comes from the fixture's make, which ties the store's clock to a
 * ManualClock the test moves by hand, so lifetimes are checked to the microsecond without
 * sleeping. The cases cover single use, expiry limits, purging, the smallest default lifetime and
 * pops racing from several threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "secret_store/ephemeral_secret_store.hpp"
#include "test_support.hpp"

using namespace harlix;
using namespace harlix::secret_store;
using namespace std::chrono_literals;
using harlix::testing_support::ManualClock;
using util::Json;

namespace {

// Every test stores this payload and compares what pop returns against it.
const Json kPayload = {{"access_key", "ak"}, {"secret_key", "sk"}, {"operation", "create"}};

class SecretStoreTest : public ::testing::Test {
protected:
    // ttl is in seconds and is a signed long long, so tests can pass zero and negative values. The
    // lambda reads clock.now on each call, so the store sees every later move of the test's clock.
    EphemeralSecretStore make(long long ttl = 300) {
        return EphemeralSecretStore(ttl, [this] { return clock.now; });
    }
    ManualClock clock;
};

TEST_F(SecretStoreTest, APayloadIsGivenOutOnce) {
    auto store = make();
    std::string token = store.remember(kPayload);
    // 22 characters of the URL-safe base64 alphabet carry 132 bits.
    EXPECT_TRUE(std::regex_match(token, std::regex("[A-Za-z0-9_-]{22}"))) << token;
    EXPECT_EQ(store.pop(token), kPayload);
    // A token is used up by its first pop.
    EXPECT_EQ(store.pop(token), std::nullopt);
    // Empty and unknown tokens give nullopt rather than throwing.
    EXPECT_EQ(store.pop(""), std::nullopt);
    EXPECT_EQ(store.pop("made-up-token"), std::nullopt);
    // Storing the same payload twice yields two different tokens.
    EXPECT_NE(store.remember(kPayload), store.remember(kPayload));
}

// With a 300 s default, short_lived expires at t=10 and at_expiry and zero_means_default at t=300.
// One microsecond later after_expiry is past its expiry.
TEST_F(SecretStoreTest, LifetimeBoundaries) {
    auto store = make(300);
    std::string at_expiry = store.remember(kPayload);
    std::string after_expiry = store.remember(kPayload);
    std::string short_lived = store.remember(kPayload, 10s);
    std::string zero_means_default = store.remember(kPayload, 0s);

    clock.now += 10s;  // expiry equal to now still counts as alive
    EXPECT_EQ(store.pop(short_lived), kPayload);
    clock.now += 290s;
    EXPECT_EQ(store.pop(at_expiry), kPayload);
    EXPECT_EQ(store.pop(zero_means_default), kPayload);
    // One microsecond past expiry is enough, so the comparison is exact to the clock's resolution.
    clock.now += 1us;
    EXPECT_EQ(store.pop(after_expiry), std::nullopt);
}

TEST_F(SecretStoreTest, AnExpiredEntryIsRemovedWhenLookedAt) {
    auto store = make(5);
    std::string token = store.remember(kPayload);
    clock.now += 6s;
    // This pop also erases the entry, as the next pop shows.
    EXPECT_EQ(store.pop(token), std::nullopt);
    clock.now -= 6s;  // even if the clock went back, the entry is gone
    EXPECT_EQ(store.pop(token), std::nullopt);
}

TEST_F(SecretStoreTest, PurgeRemovesOnlyExpiredEntries) {
    // The old entry expires at t=60 and the new one at t=90, so a purge at t=61 must remove only
    // the old one.
    auto store = make(60);
    std::string old_token = store.remember(kPayload);
    clock.now += 30s;
    std::string new_token = store.remember(kPayload);
    clock.now += 31s;
    store.purge_expired();
    clock.now -= 61s;  // had purge kept the old entry, it would be valid again now
    EXPECT_EQ(store.pop(old_token), std::nullopt);
    EXPECT_EQ(store.pop(new_token), kPayload);
}

TEST_F(SecretStoreTest, ADefaultLifetimeBelowOneSecondBecomesOne) {
    // Zero and negative defaults are both raised to 1 s, and the entry is still alive exactly 1 s
    // later.
    for (long long configured : {0LL, -5LL}) {
        auto store = make(configured);
        EXPECT_EQ(store.default_ttl(), 1s);
        std::string token = store.remember(kPayload);
        clock.now += 1s;
        EXPECT_EQ(store.pop(token), kPayload);
    }
}

// 50 rounds of 4 racing threads make a race likely to show. Exactly one thread may get the
// payload, so lookup and removal must act as one step.
TEST_F(SecretStoreTest, ConcurrentPopsOfOneTokenGiveThePayloadOnce) {
    auto store = make();
    for (int round = 0; round < 50; ++round) {
        std::string token = store.remember(kPayload);
        std::atomic<int> received{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                if (store.pop(token)) ++received;
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(received, 1);
    }
}

}  // namespace
