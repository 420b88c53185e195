#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace harlix::storage {

// Group commit of small writes. A writer's content must be on the disk before a name points at it,
// and the name must be on the disk before the writer answers. One thread does it for everyone:
// it flushes, puts in place (runs the sections of) the writers that the flush covered, and lets
// the previous ones go, whose renames that same flush covered.
//
// Each writer sleeps once, instead of once per flush, and the renames follow one another on one
// thread instead of queueing for the file system's rename lock (renames between directories take
// turns on it anyway): a small durable write costs fewer context switches.
class CommitQueue {
public:
    // `flush` makes everything written before its call durable, or throws.
    explicit CommitQueue(std::function<void()> flush);
    CommitQueue(const CommitQueue&) = delete;
    CommitQueue& operator=(const CommitQueue&) = delete;
    ~CommitQueue();

    // Runs `section` on the commit thread once a flush begun after this call has ended, and
    // returns once a flush begun after the section has ended. Throws what the section threw, or
    // the failure of either flush (after a failed first flush the section does not run). A
    // section must not commit: it would wait for its own thread.
    template <class Section>
    void commit(Section&& section) {
        using Target = std::remove_reference_t<Section>;
        Item item;
        item.target = const_cast<void*>(static_cast<const void*>(std::addressof(section)));
        item.call = [](void* target) { (*static_cast<Target*>(target))(); };
        submit(item);
    }

private:
    struct Item {
        void* target = nullptr;
        void (*call)(void*) = nullptr;
        std::exception_ptr error;
        std::atomic<std::uint32_t> done{0};
    };

    void submit(Item& item);
    void run();
    static void finish(Item& item, std::exception_ptr error);

    std::function<void()> flush_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Item*> queue_;
    bool idle_ = false;  // the thread waits for work
    bool stopping_ = false;
    std::thread thread_;  // started by the first commit
};

}  // namespace harlix::storage
