#pragma once
// A map of bounded size that drops its least recently used entry to make room. Not synchronised:
// the owner locks around it.
#include <cstddef>
#include <functional>
#include <list>
#include <unordered_map>
#include <utility>

namespace harlix::util {

template <class Key, class Value, class Hash = std::hash<Key>>
class LruCache {
public:
    explicit LruCache(std::size_t capacity) : capacity_(capacity) {}

    // The entry for `key`, now the most recently used; nullptr when there is none.
    Value* find(const Key& key) {
        auto it = entries_.find(key);
        if (it == entries_.end()) return nullptr;
        recency_.splice(recency_.begin(), recency_, it->second.age);
        return &it->second.value;
    }

    // Sets the entry for `key`, dropping the least recently used ones beyond the capacity.
    void put(const Key& key, Value value) {
        if (capacity_ == 0) return;
        erase(key);
        while (entries_.size() >= capacity_) {
            entries_.erase(recency_.back());
            recency_.pop_back();
        }
        recency_.push_front(key);
        entries_.emplace(key, Slot{std::move(value), recency_.begin()});
    }

    void erase(const Key& key) {
        auto it = entries_.find(key);
        if (it == entries_.end()) return;
        recency_.erase(it->second.age);
        entries_.erase(it);
    }

    std::size_t size() const { return entries_.size(); }
    void clear() {
        entries_.clear();
        recency_.clear();
    }

private:
    struct Slot {
        Value value;
        typename std::list<Key>::iterator age;  // position in the recency list
    };
    std::size_t capacity_;
    std::list<Key> recency_;  // most recently used first
    std::unordered_map<Key, Slot, Hash> entries_;
};

}  // namespace harlix::util
