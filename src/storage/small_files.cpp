#include "storage/small_files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <liburing.h>
#include <unistd.h>
#include <vector>

#include "storage/internal.hpp"

namespace harlix::storage {

namespace {

// One read per file fetches a sidecar whole; a file that fills the block is read again in full.
constexpr unsigned BLOCK = 4096;
constexpr int OPEN_FLAGS = O_RDONLY | O_NOFOLLOW | O_NONBLOCK;

enum Op : std::uint64_t { open_op = 0, read_op = 1, close_op = 2 };
std::uint64_t tag(unsigned slot, Op op) { return (static_cast<std::uint64_t>(slot) << 2) | op; }

}  // namespace

struct SmallFileReader::Ring {
    io_uring ring{};
    bool ready = false;
    bool stuck = false;  // requests may still be in flight: the buffers must outlive us
    std::vector<char> buffers = std::vector<char>(batch * BLOCK);
    ~Ring() {
        if (ready) io_uring_queue_exit(&ring);
    }
    // Submits what was prepared and waits for all of it to complete, handing each completion to
    // `take`. Returns false unless all `prepared` requests were submitted and completed (the ring
    // is then not to be used again).
    template <class Take>
    bool run(unsigned prepared, Take take) {
        int submitted;
        do submitted = io_uring_submit(&ring);
        while (submitted == -EINTR);
        if (submitted < 0) return false;
        // Every submitted request completes once, cancelled ones too; the buffers are ours
        // again only when all have. Waiting for only those never waits for what was not sent.
        for (unsigned completed = 0; completed < static_cast<unsigned>(submitted);) {
            io_uring_cqe* cqe = nullptr;
            if (int r = io_uring_wait_cqe_nr(&ring, &cqe, static_cast<unsigned>(submitted) - completed); r < 0) {
                if (r == -EINTR || r == -EAGAIN) continue;
                stuck = true;  // not seen with requests in flight; never reuse what they may write
                return false;
            }
            unsigned head, seen = 0;
            io_uring_for_each_cqe(&ring, head, cqe) {
                take(*cqe);
                ++seen;
            }
            io_uring_cq_advance(&ring, seen);
            completed += seen;
        }
        return static_cast<unsigned>(submitted) == prepared;
    }
};

SmallFileReader::SmallFileReader(Method method) {
    if (method != Method::automatic) return;
    auto ring = std::make_unique<Ring>();
    if (io_uring_queue_init(3 * batch, &ring->ring, 0) != 0) return;
    ring->ready = true;
    // Each file of a batch is opened into a slot of the ring's own table, so that its read and
    // close can be linked to the open without knowing a descriptor.
    if (io_uring_register_files_sparse(&ring->ring, batch) != 0) return;
    // A kernel that predates such opens takes them for plain ones and answers a descriptor.
    io_uring_prep_openat_direct(io_uring_get_sqe(&ring->ring), AT_FDCWD, "/", O_RDONLY | O_DIRECTORY, 0, 0);
    ring_ = std::move(ring);
    int opened = -1;
    bool usable = ring_->run(1, [&](const io_uring_cqe& cqe) { opened = cqe.res; });
    if (opened > 0) ::close(opened);
    if (usable && opened == 0) {
        io_uring_prep_close_direct(io_uring_get_sqe(&ring_->ring), 0);
        usable = ring_->run(1, [](const io_uring_cqe&) {});
    }
    if (!usable || opened != 0) drop_ring();
}

SmallFileReader::~SmallFileReader() { drop_ring(); }

void SmallFileReader::drop_ring() {
    if (ring_ && ring_->stuck) (void)ring_.release();  // leaked on purpose: the kernel may still write into it
    ring_.reset();
}

void SmallFileReader::read(int dir_fd, std::span<const std::string> paths, std::span<std::optional<std::string>> out) {
    for (std::size_t start = 0; start < paths.size(); start += batch) {
        const std::size_t n = std::min(batch, paths.size() - start);
        if (ring_) {
            read_batch(dir_fd, paths.subspan(start, n), out.subspan(start, n));
        } else {
            for (std::size_t i = start; i < start + n; ++i) out[i] = detail::read_small_at(dir_fd, paths[i]);
        }
    }
}

void SmallFileReader::read_batch(int dir_fd, std::span<const std::string> paths,
                                 std::span<std::optional<std::string>> out) {
    io_uring& ring = ring_->ring;
    const auto n = static_cast<unsigned>(paths.size());
    for (unsigned slot = 0; slot < n; ++slot) {
        // open -> read -> close: a failed open cancels the read; the close follows the read
        // whatever its outcome, so that no slot stays taken.
        io_uring_sqe* open = io_uring_get_sqe(&ring);
        io_uring_prep_openat_direct(open, dir_fd, paths[slot].c_str(), OPEN_FLAGS, 0, slot);
        open->flags |= IOSQE_IO_LINK;
        open->user_data = tag(slot, open_op);
        io_uring_sqe* read = io_uring_get_sqe(&ring);
        io_uring_prep_read(read, static_cast<int>(slot), ring_->buffers.data() + std::size_t{slot} * BLOCK, BLOCK, 0);
        read->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
        read->user_data = tag(slot, read_op);
        io_uring_sqe* close = io_uring_get_sqe(&ring);
        io_uring_prep_close_direct(close, slot);
        close->user_data = tag(slot, close_op);
    }
    std::vector<int> got(n, -ECANCELED);
    const bool all = ring_->run(3 * n, [&](const io_uring_cqe& cqe) {
        if ((cqe.user_data & 3) == read_op) got[cqe.user_data >> 2] = cqe.res;
    });
    for (unsigned slot = 0; slot < n; ++slot) {
        const int bytes = got[slot];
        if (!all || bytes >= static_cast<int>(BLOCK)) out[slot] = detail::read_small_at(dir_fd, paths[slot]);  // the rest too
        else if (bytes < 0) out[slot] = std::nullopt;
        else out[slot].emplace(ring_->buffers.data() + std::size_t{slot} * BLOCK, static_cast<std::size_t>(bytes));
    }
    if (!all) drop_ring();
}

}  // namespace harlix::storage
