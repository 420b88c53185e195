#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

// Sleeping on a 32-bit word with the kernel's futex. std::atomic::wait spins and yields before it
// sleeps: with dozens of threads on two cores those yields cost more context switches than the
// waits they were meant to spare.
namespace harlix::util {

// Returns once `word` no longer holds `value`; the wakers change it before they wake.
inline void futex_wait_while(std::atomic<std::uint32_t>& word, std::uint32_t value) {
    while (word.load(std::memory_order_acquire) == value)
        ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

inline void futex_wake(std::atomic<std::uint32_t>& word, int waiters = INT_MAX) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, waiters, nullptr, nullptr, 0);
}

}  // namespace harlix::util
