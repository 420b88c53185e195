#include "app/http/server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <array>
#include <future>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <vector>

#include "app/http/worker_pool.hpp"
#include "util/encoding.hpp"
#include "util/time.hpp"

namespace harlix::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// A connection whose request asked to read more than this of an unread body is closed rather
// than drained, so an ignored upload cannot tie up a worker.
constexpr std::uint64_t kDrainLimit = 1 << 20;
constexpr std::size_t kWriteBlock = 256 * 1024;
// Most that one sendfile call is asked for; the socket takes what fits anyway.
constexpr std::size_t kSendfileBlock = 16 << 20;
constexpr std::size_t kReadBlock = 64 * 1024;
constexpr std::uint64_t kSmallFile = 64 * 1024;

struct BadRequest : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace

// Each I/O thread runs an event loop of its own and keeps the connections it was given: threads
// that shared one loop handed readiness to each other through the kernel, a wake-up and two
// epoll_ctl calls for each small request.
struct IoContexts {
    explicit IoContexts(std::size_t count) {
        for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
            loops.push_back(std::make_unique<net::io_context>(1));
            // A loop without connections must not return from run() until the server stops.
            idle_guards.emplace_back(loops.back()->get_executor());
        }
    }
    net::io_context& next() { return *loops[turn++ % loops.size()]; }

    std::vector<std::unique_ptr<net::io_context>> loops;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> idle_guards;
    std::size_t turn = 0;  // used by the accepting loop only
};

struct HttpServer::Impl {
    ServerOptions options;
    Handler handler;
    IoContexts io;
    net::io_context& ioc;  // the first loop: it also accepts and takes the signals
    WorkerPool workers;
    tcp::acceptor acceptor;
    net::signal_set signals;
    net::steady_timer accept_pause;
    bool listening = false;

    Impl(ServerOptions o, Handler h)
        : options(std::move(o)),
          handler(std::move(h)),
          io(options.io_threads),
          ioc(*io.loops.front()),
          workers(options.worker_threads),
          acceptor(ioc),
          signals(ioc),
          accept_pause(ioc) {}

    void accept();
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(HttpServer::Impl& server, tcp::socket socket) : server_(server), stream_(std::move(socket)) {
        beast::error_code ec;
        auto ep = stream_.socket().remote_endpoint(ec);
        if (!ec) remote_ = ep.address().to_string();
        stream_.socket().set_option(tcp::no_delay(true), ec);
    }

    void start() {
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_header(); });
    }

    // Called from a worker thread by the request's body stream.
    std::size_t read_body(char* buffer, std::size_t size) {
        if (broken_) throw std::runtime_error("connection failed while reading the request body");
        if (parser_->is_done() || size == 0) return 0;
        if (!continue_sent_) {
            continue_sent_ = true;
            auto expect = parser_->get()[bhttp::field::expect];
            if (parser_->get().version() >= 11 && util::iequals(util::trim(expect), "100-continue")) {
                static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                auto [ec, n] = run([&](auto done) { net::async_write(stream_, net::buffer(kContinue), std::move(done)); });
                if (ec) fail(ec);
            }
        }
        std::size_t got = read_body_now(buffer, size);
        if (got > 0 || parser_->is_done()) return got;
        auto [ec, n] = run([&](auto done) { read_body_on_strand(buffer, size, got, std::move(done)); });
        if (ec) fail(ec);
        return got;
    }

private:
    class BodyStream final : public util::InputStream {
    public:
        explicit BodyStream(Connection& c) : conn_(c) {}
        std::size_t read(char* buffer, std::size_t size) override { return conn_.read_body(buffer, size); }

    private:
        Connection& conn_;
    };

    // Takes body bytes that are already here: those that came in with the head, then what the
    // socket holds, without waiting. A small body usually arrives with its head, and reading it
    // this way spares the two hand-offs to the I/O thread and back. Like send_now, this relies on
    // no operation of the connection pending while a worker serves it.
    std::size_t read_body_now(char* buffer, std::size_t size) {
        auto& body = parser_->get().body();
        body.data = buffer;
        body.size = size;
        const int fd = stream_.socket().native_handle();
        bool socket_empty = false;
        while (!parser_->is_done() && body.size > 0) {
            if (buffer_.size() > 0) {
                beast::error_code ec;
                std::size_t used = parser_->put(buffer_.data(), ec);
                buffer_.consume(used);
                if (ec && ec != bhttp::error::need_more && ec != bhttp::error::need_buffer) fail(ec);
                if (used > 0) continue;
            }
            if (socket_empty) break;
            auto room = buffer_.prepare(kReadBlock);
            ssize_t n = ::recv(fd, room.data(), room.size(), MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // nothing waiting, closed or failed: the I/O thread's read sees it
            buffer_.commit(static_cast<std::size_t>(n));
            if (static_cast<std::size_t>(n) < room.size()) socket_empty = true;
        }
        const std::size_t got = size - body.size;
        body_bytes_ += got;
        return got;
    }

    // Reads body bytes into `buffer` on the I/O thread until something arrived and nothing more is
    // waiting (or the buffer is full, or the body ended), then calls `done`. One hand-off per
    // caller's block rather than per socket read: waking a worker for every socket read made
    // large uploads crawl on a busy machine.
    template <class Done>
    void read_body_on_strand(char* buffer, std::size_t size, std::size_t& got, Done&& done) {
        // Each socket read takes at most the buffer's free room (and at least 512 bytes); after
        // the head that room is small, so a body would arrive 512 bytes per system call.
        if (buffer_.capacity() < kReadBlock) buffer_.reserve(kReadBlock);
        auto& body = parser_->get().body();
        body.data = buffer + got;
        body.size = size - got;
        arm_body_timer();
        bhttp::async_read_some(stream_, buffer_, *parser_,
                               [this, buffer, size, &got, done = std::forward<Done>(done)](beast::error_code ec,
                                                                                            std::size_t) mutable {
                                   std::size_t before = got;
                                   got = size - parser_->get().body().size;
                                   body_bytes_ += got - before;
                                   if (ec == bhttp::error::need_buffer) ec = {};
                                   beast::error_code ignored;
                                   bool more_waiting = buffer_.size() > 0 || stream_.socket().available(ignored) > 0;
                                   if (ec || parser_->is_done() || got == size || (got > 0 && !more_waiting))
                                       return done(ec, got);
                                   read_body_on_strand(buffer, size, got, std::move(done));
                               });
    }

    // The deadline of the next body read: the I/O time-out, but no later than the body's average
    // rate allows. Otherwise a client that trickles a byte now and then holds a worker as long as
    // it likes, and a few dozen such clients hold them all.
    void arm_body_timer() {
        const auto now = std::chrono::steady_clock::now();
        const auto& o = server_.options;
        // Bytes that have arrived but wait to be read count too: a sound upload that waited for
        // a worker has its data queued on the socket.
        beast::error_code ignored;
        std::uint64_t arrived = body_bytes_ + buffer_.size() + stream_.socket().available(ignored);
        auto earned = std::chrono::milliseconds(o.min_body_rate ? arrived * 1000 / o.min_body_rate : 0);
        auto deadline = now + o.io_timeout;
        if (o.min_body_rate) deadline = std::min(deadline, body_start_ + o.io_timeout + earned);
        stream_.expires_at(deadline);
    }

    [[noreturn]] void fail(beast::error_code ec) {
        broken_ = true;
        throw std::system_error(ec);
    }

    // Starts an asynchronous operation on the connection's strand and waits for it. Workers use
    // this so that a blocked client is bounded by the stream's timeout, never by a thread.
    template <class Initiate>
    std::pair<beast::error_code, std::size_t> run(Initiate&& initiate) {
        std::promise<std::pair<beast::error_code, std::size_t>> promise;
        auto future = promise.get_future();
        net::dispatch(stream_.get_executor(), [this, &initiate, p = std::move(promise)]() mutable {
            stream_.expires_after(server_.options.io_timeout);
            initiate([p = std::move(p)](beast::error_code ec, std::size_t n) mutable { p.set_value({ec, n}); });
        });
        return future.get();
    }

    void read_header() {
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(server_.options.max_header_bytes));
        parser_->body_limit(boost::none);
        continue_sent_ = false;
        body_bytes_ = 0;
        stream_.expires_after(first_ ? server_.options.header_timeout : server_.options.idle_timeout);
        bhttp::async_read_header(stream_, buffer_, *parser_,
                                 [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
    }

    void on_header(beast::error_code ec) {
        if (ec == bhttp::error::header_limit) return reply_and_close(bhttp::status::request_header_fields_too_large);
        if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout || ec == net::error::eof ||
            ec == net::error::connection_reset || ec == net::error::operation_aborted) {
            return close();
        }
        if (ec) {
            // A request that does not parse gets a 400 if anything of it arrived.
            if (buffer_.size() > 0 || parser_->got_some()) return reply_and_close(bhttp::status::bad_request);
            return close();
        }
        stream_.expires_never();
        body_start_ = std::chrono::steady_clock::now();
        if (server_.options.answer_inline && parser_->is_done()) {
            // Without a body, nothing of the handler waits for this thread.
            std::optional<Request> req;
            try {
                req.emplace(build_request());
            } catch (const BadRequest&) {
                // a worker builds it again and answers 400
            }
            bool here = false;
            try {
                here = req && server_.options.answer_inline(*req);
            } catch (const std::exception&) {
            }
            if (here) return serve(std::move(req), true);
            if (req) {
                return server_.workers.post([self = shared_from_this(), r = std::move(*req)]() mutable {
                    self->serve(std::move(r));
                });
            }
        }
        server_.workers.post([self = shared_from_this()] { self->serve(); });
    }

    void reply_and_close(bhttp::status status) {
        auto res = std::make_shared<bhttp::response<bhttp::string_body>>(status, 11);
        res->set(bhttp::field::server, server_.options.server_name);
        res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
        res->body() = std::string(status_reason(static_cast<int>(status))) + "\n";
        res->keep_alive(false);
        res->prepare_payload();
        stream_.expires_after(std::chrono::seconds(5));
        bhttp::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code, std::size_t) { self->close(); });
    }

    void close() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.socket().close(ec);
    }

    Request build_request() {
        auto& head = parser_->get();
        Request req;
        req.method = std::string(head.method_string());
        req.target = std::string(head.target());
        auto q = req.target.find('?');
        req.raw_path = req.target.substr(0, q);
        if (q != std::string::npos) req.raw_query = req.target.substr(q + 1);
        // An absolute-form target ("http://host/path") addresses the same path.
        if (req.raw_path.rfind("http://", 0) == 0 || req.raw_path.rfind("https://", 0) == 0) {
            auto slash = req.raw_path.find('/', req.raw_path.find("//") + 2);
            req.raw_path = slash == std::string::npos ? "/" : req.raw_path.substr(slash);
        }
        if (req.raw_path.empty() || req.raw_path[0] != '/') throw BadRequest("request target must be a path");
        auto decoded = util::percent_decode(req.raw_path);
        if (!decoded) throw BadRequest("malformed percent-encoding in the path");
        req.path = std::move(*decoded);
        req.query = parse_query(req.raw_query);
        for (const auto& field : head) req.headers.add(std::string(field.name_string()), std::string(field.value()));
        req.http_version = static_cast<int>(head.version());
        req.remote_addr = remote_;
        req.host = std::string(head[bhttp::field::host]);
        if (auto len = parser_->content_length()) req.content_length = *len;
        req.set_body(std::make_unique<BodyStream>(*this));
        return req;
    }

    // Runs the handler and answers. On the I/O thread (`on_io_thread`) only for a request
    // without a body; an answer that is not small then goes out from a worker.
    void serve(std::optional<Request> built = std::nullopt, bool on_io_thread = false) {
        bool head_request = false;
        Response res;
        try {
            Request req = built ? std::move(*built) : build_request();
            head_request = req.method == "HEAD";
            try {
                res = server_.handler(req);
            } catch (const std::exception&) {
                if (broken_) return close_from_worker();
                res = Response::text(500, "Internal Server Error\n");
            }
        } catch (const BadRequest& e) {
            res = Response::text(400, std::string("Bad Request: ") + e.what() + "\n");
            res.close_connection = true;
        }
        if (broken_) return close_from_worker();
        bool keep = parser_->get().keep_alive() && !res.close_connection;
        if (keep && !parser_->is_done()) keep = drain();
        if (on_io_thread && !sent_whole(res, head_request)) {
            return server_.workers.post([self = shared_from_this(), res = std::move(res), head_request, keep]() mutable {
                self->answer(res, head_request, keep);
            });
        }
        answer(res, head_request, keep);
    }

    // Whether write_response sends the answer in one piece (without waiting for the socket).
    static bool sent_whole(const Response& res, bool head_request) {
        if (head_request) return true;
        if (const auto* file = std::get_if<FileBody>(&res.body)) return file->length <= kSmallFile;
        return !std::holds_alternative<StreamBody>(res.body);
    }

    void answer(Response& res, bool head_request, bool keep) {
        try {
            // Small answers go out whole (send_last), and the connection goes on from there.
            if (write_response(res, head_request, keep)) return;
        } catch (const std::exception&) {
            return close_from_worker();
        }
        if (!keep) return close_from_worker();
        first_ = false;
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_header(); });
    }

    template <class Message>
    void send_last(std::shared_ptr<Message> msg, bool keep) {
        // Most small answers fit the socket's send buffer: written from here they need no hand-off
        // to the I/O thread, which then only waits for the next request.
        auto sr = std::make_shared<bhttp::serializer<false, typename Message::body_type>>(*msg);
        if (send_now(*sr)) {
            if (!keep) return close_from_worker();
            first_ = false;
            net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_header(); });
            return;
        }
        net::dispatch(stream_.get_executor(), [self = shared_from_this(), msg, sr, keep] {
            self->stream_.expires_after(self->server_.options.io_timeout);
            bhttp::async_write(self->stream_, *sr, [self, msg, sr, keep](beast::error_code ec, std::size_t) {
                if (ec || !keep) return self->close();
                self->first_ = false;
                self->read_header();
            });
        });
    }

    // Writes what the socket takes without waiting. True when the whole message went out.
    // No operation of the connection is pending while a worker serves it, so the worker may
    // use the socket itself.
    template <class Serializer>
    bool send_now(Serializer& sr) {
        const int fd = stream_.socket().native_handle();
        while (!sr.is_done()) {
            beast::error_code ec;
            std::array<iovec, 16> parts{};
            std::size_t count = 0;
            sr.next(ec, [&](beast::error_code&, const auto& buffers) {
                for (auto it = net::buffer_sequence_begin(buffers);
                     it != net::buffer_sequence_end(buffers) && count < parts.size(); ++it) {
                    net::const_buffer b = *it;
                    parts[count++] = iovec{const_cast<void*>(b.data()), b.size()};
                }
            });
            if (ec || count == 0) return false;
            msghdr message{};
            message.msg_iov = parts.data();
            message.msg_iovlen = count;
            ssize_t n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;  // full, or failed: the I/O thread goes on and sees
            sr.consume(static_cast<std::size_t>(n));
        }
        return true;
    }

    // The bytes of a file body after its head, sent by the kernel straight from the file (no copy
    // through this process, no hand-off per block). When the socket is full this thread waits for
    // room, as long as the I/O time-out allows for each wait.
    void send_file(const FileBody& file) {
        const int socket = stream_.socket().native_handle();
        beast::error_code ec;
        stream_.socket().native_non_blocking(true, ec);  // a full socket must not hold this thread
        if (ec) fail(ec);
        const auto wait_ms = static_cast<int>(std::chrono::milliseconds(server_.options.io_timeout).count());
        std::uint64_t sent = 0;
        while (sent < file.length) {
            off_t offset = static_cast<off_t>(file.offset + sent);
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(file.length - sent, kSendfileBlock));
            ssize_t n = ::sendfile(socket, file.fd.get(), &offset, want);
            if (n > 0) {
                sent += static_cast<std::uint64_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) {
                pollfd room{socket, POLLOUT, 0};
                int ready = ::poll(&room, 1, wait_ms);
                if (ready < 0 && errno == EINTR) continue;
                if (ready == 0) fail(beast::error_code(beast::error::timeout));
                if (ready < 0 || (room.revents & (POLLERR | POLLHUP | POLLNVAL)))
                    fail(beast::error_code(ready < 0 ? errno : EPIPE, beast::system_category()));
                continue;
            }
            // The file shrank under us: the promised length cannot be kept, so drop the connection.
            fail(beast::error_code(n < 0 ? errno : EIO, beast::system_category()));
        }
    }

    // Reads and discards what is left of a small unread body so the connection can be reused.
    bool drain() {
        auto len = parser_->content_length_remaining();
        if (len && *len > kDrainLimit) return false;
        std::vector<char> scratch(64 * 1024);
        std::uint64_t total = 0;
        try {
            while (!parser_->is_done()) {
                total += read_body(scratch.data(), scratch.size());
                if (total > kDrainLimit) return false;
            }
        } catch (const std::exception&) {
            return false;
        }
        return true;
    }

    void close_from_worker() {
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
    }

    // Writes the answer. Returns true when the write was handed off whole to the I/O thread,
    // which then also continues the connection.
    bool write_response(Response& res, bool head_request, bool keep) {
        bhttp::response_header<> header;
        header.version(parser_->get().version());
        header.result(static_cast<unsigned>(res.status));
        header.reason(status_reason(res.status));
        for (const auto& [name, value] : res.headers) header.insert(name, value);
        if (header.find(bhttp::field::server) == header.end()) header.set(bhttp::field::server, server_.options.server_name);
        if (header.find(bhttp::field::date) == header.end())
            header.set(bhttp::field::date, util::http_date(std::chrono::system_clock::now()));
        if (!keep && header.version() >= 11) header.set(bhttp::field::connection, "close");
        else if (keep && header.version() < 11) header.set(bhttp::field::connection, "keep-alive");

        auto length = res.body_length();
        bool no_body = res.status == 204 || res.status == 304 || (res.status >= 100 && res.status < 200);
        if (!no_body) {
            if (length) header.set(bhttp::field::content_length, std::to_string(*length));
            else if (!head_request) header.set(bhttp::field::transfer_encoding, "chunked");
        }

        if (head_request || no_body || std::holds_alternative<std::monostate>(res.body)) {
            // An empty body with a Content-Length header: only the head goes out.
            send_last(std::make_shared<bhttp::response<bhttp::empty_body>>(std::move(header)), keep);
            return true;
        }
        if (auto* text = std::get_if<std::string>(&res.body)) {
            send_last(std::make_shared<bhttp::response<bhttp::string_body>>(std::move(header), std::move(*text)), keep);
            return true;
        }

        // A small file goes out like a text answer: read here, then written by the I/O thread in
        // one go. Streaming it took three hand-offs between threads, most of a 4 KiB GET's cost.
        if (auto* file = std::get_if<FileBody>(&res.body); file && file->length <= kSmallFile) {
            std::string bytes(static_cast<std::size_t>(file->length), '\0');
            std::size_t got = 0;
            while (got < bytes.size()) {
                ssize_t n = ::pread(file->fd.get(), bytes.data() + got, bytes.size() - got,
                                    static_cast<off_t>(file->offset + got));
                if (n < 0 && errno == EINTR) continue;
                // The file shrank under us: the promised length cannot be kept, so drop the connection.
                if (n <= 0) fail(beast::error_code(n < 0 ? errno : EIO, beast::system_category()));
                got += static_cast<std::size_t>(n);
            }
            send_last(std::make_shared<bhttp::response<bhttp::string_body>>(std::move(header), std::move(bytes)), keep);
            return true;
        }

        bhttp::response<bhttp::buffer_body> msg{std::move(header)};
        bhttp::response_serializer<bhttp::buffer_body> sr{msg};

        msg.body().data = nullptr;
        msg.body().more = true;
        {
            auto [ec, n] = run([&](auto done) { bhttp::async_write_header(stream_, sr, std::move(done)); });
            if (ec) fail(ec);
        }
        if (auto* file = std::get_if<FileBody>(&res.body)) {
            send_file(*file);
            return false;
        }
        std::vector<char> block(kWriteBlock);
        auto send = [&](std::size_t n, bool more) {
            msg.body().data = n ? block.data() : nullptr;
            msg.body().size = n;
            msg.body().more = more;
            auto [ec, written] = run([&](auto done) { bhttp::async_write(stream_, sr, std::move(done)); });
            if (ec == bhttp::error::need_buffer) ec = {};
            if (ec) fail(ec);
        };
        std::uint64_t sent = 0;
        auto& stream = std::get<StreamBody>(res.body);
        while (std::size_t n = stream.source->read(block.data(), block.size())) {
            send(n, true);
            sent += n;
        }
        if (stream.length && sent != *stream.length) fail(beast::error_code(EIO, beast::system_category()));
        send(0, false);
        return false;
    }

    HttpServer::Impl& server_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
    std::string remote_;
    bool first_ = true;
    bool continue_sent_ = false;
    bool broken_ = false;
    // The body's clock runs from the end of the head, so time spent queued for a worker counts:
    // trickling requests queued behind each other are cut at their first read.
    std::chrono::steady_clock::time_point body_start_{};
    std::uint64_t body_bytes_ = 0;
};

}  // namespace

void HttpServer::Impl::accept() {
    acceptor.async_accept(io.next(), [this](beast::error_code ec, tcp::socket socket) {
        if (!ec) std::make_shared<Connection>(*this, std::move(socket))->start();
        if (!acceptor.is_open()) return;
        // Out of descriptors or memory: the pending connection stays queued and every retry
        // fails at once, so pause instead of spinning until some connection closes.
        if (ec == net::error::no_descriptors || ec.value() == ENFILE || ec == net::error::no_buffer_space ||
            ec == net::error::no_memory) {
            accept_pause.expires_after(std::chrono::milliseconds(50));
            accept_pause.async_wait([this](beast::error_code) {
                if (acceptor.is_open()) accept();
            });
            return;
        }
        accept();
    });
}

HttpServer::HttpServer(ServerOptions options, Handler handler)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handler))) {}

HttpServer::~HttpServer() {
    stop();
    impl_->workers.join();
}

void HttpServer::listen() {
    if (impl_->listening) return;
    auto address = net::ip::make_address(impl_->options.host);
    tcp::endpoint endpoint(address, impl_->options.port);
    auto& acceptor = impl_->acceptor;
    acceptor.open(endpoint.protocol());
    acceptor.set_option(net::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(net::socket_base::max_listen_connections);
    impl_->listening = true;
}

void HttpServer::run() {
    listen();
    if (impl_->options.stop_on_signals) {
        impl_->signals.add(SIGINT);
        impl_->signals.add(SIGTERM);
        impl_->signals.async_wait([this](beast::error_code ec, int) {
            if (!ec) stop();
        });
    }
    impl_->accept();
    auto& loops = impl_->io.loops;
    std::vector<std::thread> threads;
    for (std::size_t i = 1; i < loops.size(); ++i) threads.emplace_back([loop = loops[i].get()] { loop->run(); });
    loops.front()->run();
    for (auto& t : threads) t.join();
}

void HttpServer::stop() {
    net::post(impl_->ioc, [this] {
        beast::error_code ec;
        impl_->acceptor.close(ec);
        impl_->signals.cancel(ec);
        impl_->accept_pause.cancel();
    });
    for (auto& loop : impl_->io.loops) loop->stop();
}

std::uint16_t HttpServer::port() const {
    beast::error_code ec;
    auto ep = impl_->acceptor.local_endpoint(ec);
    return ec ? impl_->options.port : ep.port();
}

}  // namespace harlix::http
