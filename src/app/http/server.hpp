#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/http/request.hpp"
#include "app/http/response.hpp"

namespace harlix::http {

struct ServerOptions {
    std::string host = "0.0.0.0";
    std::uint16_t port = 5000;
    std::size_t io_threads = 2;       // socket work: accepting, reading request heads
    std::size_t worker_threads = 64;  // handlers; a request holds one while it runs
    std::chrono::seconds header_timeout{30};  // to receive a whole request head
    std::chrono::seconds idle_timeout{75};    // between requests on a kept-alive connection
    std::chrono::seconds io_timeout{60};      // for each block of a body read or a response write
    // A body must arrive at this average rate (bytes per second) once io_timeout has passed.
    std::uint64_t min_body_rate = 240;
    std::size_t max_header_bytes = 32 * 1024;
    std::string server_name = "Harlix";
    bool stop_on_signals = true;  // SIGINT and SIGTERM stop run()
    // Requests without a body whose handler is quick and never waits (small object reads): they
    // run on the I/O thread, which saves the two hand-offs between threads that cost a small
    // request more than its work. A large answer still goes out from a worker. The check may
    // leave what it found in the request's context for the handler.
    std::function<bool(Request&)> answer_inline;
};

using Handler = std::function<Response(Request&)>;

// HTTP/1.1 server: keep-alive connections are read asynchronously on a few I/O threads, and each
// request's handler runs on a bounded pool of worker threads, streaming its body in and its
// answer out in bounded blocks.
class HttpServer {
public:
    HttpServer(ServerOptions options, Handler handler);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and listens; throws std::system_error when the address cannot be used.
    void listen();
    // Serves until stop() or a stop signal. Calls listen() first if needed.
    void run();
    void stop();
    std::uint16_t port() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace harlix::http
