/*
 * Checks LruCache's eviction and replacement rules through put, find and size. A find counts as a
 * use that protects an entry. Putting an existing key replaces its value and makes it most recent
 * without adding an entry. A capacity of zero keeps nothing.
 */
#include <gtest/gtest.h>
#include <string>

#include "util/lru_cache.hpp"

using harlix::util::LruCache;

TEST(LruCacheTest, DropsTheLeastRecentlyUsedEntryToMakeRoom) {
    LruCache<std::string, int> cache(2);
    cache.put("a", 1);
    cache.put("b", 2);
    ASSERT_NE(cache.find("a"), nullptr);  // "b" is now the least recently used
    // The cache is full, so this insert evicts "b" rather than "a", because the find above touched
    // "a".
    cache.put("c", 3);
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.find("b"), nullptr);
    ASSERT_NE(cache.find("a"), nullptr);
    EXPECT_EQ(*cache.find("a"), 1);
    EXPECT_EQ(*cache.find("c"), 3);
}

TEST(LruCacheTest, PutReplacesAnEntryWithoutGrowing) {
    LruCache<std::string, int> cache(2);
    cache.put("a", 1);
    cache.put("b", 2);
    cache.put("a", 10);  // replaced, and now the most recent
    cache.put("c", 3);   // so "b" goes
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(*cache.find("a"), 10);
    EXPECT_EQ(cache.find("b"), nullptr);
}

TEST(LruCacheTest, ACacheOfNoCapacityHoldsNothing) {
    LruCache<std::string, int> cache(0);
    cache.put("a", 1);
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.find("a"), nullptr);
}
