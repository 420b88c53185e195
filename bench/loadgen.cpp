// harlix_loadgen: the load generator of the benchmarks and the load test.
//
// The small-request modes (get, put) run their keep-alive connections on a few event loops, as
// wrk does; the others give each connection a thread of its own (Boost.Beast, synchronous).
// Requests are signed with the server's own SigV4 code (Authorization header), or sent unsigned
// for a static file server. Every run is bounded by a duration and a request count. The result is
// one JSON object on stdout; the exit status is 1 when a request failed (a transport error or an
// unexpected status) or, in the load mode, when a consistency check failed.
//
//   harlix_loadgen MODE --port P [options]     (harlix_loadgen --help lists the modes and options)
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <pugixml.hpp>
#include <sys/socket.h>
#include <sys/time.h>

#include "s3_api/sigv4.hpp"
#include "util/encoding.hpp"
#include "util/hash.hpp"
#include "util/json.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using harlix::util::Json;

namespace {

// ---------------------------------------------------------------- options

struct Options {
    // The first command-line argument, taken as is; parse_options does not check it, and main ends
    // in usage() when no mode matches it.
    std::string mode;
    std::string host = "127.0.0.1";
    // Required: parse_options rejects a port of zero or below, and Signer puts it into the Host
    // value it sends and signs as host:port.
    int port = 0;
    std::string access_key;
    std::string secret_key;
    std::string region = "us-east-1";
    // Cleared by --unsigned; then Signer::sign adds no headers at all, and the access and secret
    // keys are no longer required.
    bool sign = true;
    std::string bucket = "bench";
    std::string key = "obj";
    std::string prefix = "k/";
    std::string path;  // unsigned GET of this exact target (static server)
    int connections = 1;
    double duration = 10;
    // Read through parse_size, so --requests 10k means 10240; Budget compares the number of slots
    // it has issued against this cap.
    std::uint64_t requests = 0;  // 0: no cap besides the duration
    std::uint64_t size = 4096;
    // Number of parts of a multipart upload; each part gets size / parts bytes, and the last one
    // also takes the remainder.
    int parts = 16;
    int max_keys = 1000;
    std::uint64_t count = 0;
    // Number of keys the mixed mode writes during setup and then reads and overwrites at random.
    int objects = 64;
    std::uint64_t min_size = 4096;
    // 1 MiB; mixed and load draw sizes between min_size and max_size on a log scale, and mixed
    // allocates one block of max_size bytes.
    std::uint64_t max_size = 1 << 20;
    // Keys the load mode shares between all clients; each is named PREFIX + "shared-" + its index.
    int shared_keys = 32;
    bool payload_hash = false;  // sign the body's SHA-256 instead of UNSIGNED-PAYLOAD
    bool list_v1 = false;       // page with ListObjects (marker) instead of ListObjectsV2 (token)
};

// Prints the error, when one is given, then the help text, and ends the process with status 2, so
// option errors never reach main's JSON output.
[[noreturn]] void usage(const std::string& error = {}) {
    if (!error.empty()) std::cerr << "harlix_loadgen: " << error << "\n";
    std::cerr << R"(usage: harlix_loadgen MODE --port P [options]
modes:
  mkbucket    creates --bucket
  get         GET one object (--key, or --path unsigned) over --connections for --duration / --requests
  put         PUT objects of --size under fresh keys (--prefix)
  put-large   each connection PUTs one object of --size (KEY-0, KEY-1, ...)
  get-large   each connection GETs KEY-i (written by put-large) to the end
  multipart   one upload of --size in --parts parts, --connections at a time, then completion
  list        walks the bucket page by page (--max-keys; --list-v1 pages by marker): first page,
              later pages, whole walk
  fill        PUTs --count objects of --size under --prefix with --connections
  mixed       70 % GET, 20 % PUT, 10 % LIST over --objects keys of --min-size..--max-size
  load        concurrent overwrites of --shared-keys keys, reads and listings, then verifies
              that every key holds its last acknowledged write
options: --host H --access-key K --secret-key S --region R --unsigned --payload-hash --list-v1 --bucket B
         --key K --prefix P --path T --connections N --duration S --requests N --size BYTES
         --parts N --max-keys N --count N --objects N --min-size B --max-size B --shared-keys N
)";
    std::exit(2);
}

// Reads a byte count with an optional binary suffix: "4K" gives 4 * 1024 = 4096 and "2m" gives
// 2097152. Anything that is not all digits after the suffix, such as "1.5M", "K" or "4KB", ends in
// usage().
std::uint64_t parse_size(std::string_view text) {
    std::uint64_t mult = 1;
    if (!text.empty()) {
        char last = text.back();
        if (last == 'K' || last == 'k') mult = 1024;
        if (last == 'M' || last == 'm') mult = 1024 * 1024;
        if (last == 'G' || last == 'g') mult = 1024ull * 1024 * 1024;
        // The suffix is stripped only when it was recognised, so from_chars sees the digits alone.
        if (mult != 1) text.remove_suffix(1);
    }
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Requiring ptr to reach the end rejects trailing text, where from_chars alone would stop
    // without error.
    if (ec != std::errc() || ptr != text.data() + text.size()) usage("not a size: " + std::string(text));
    return value * mult;
}

// Reads MODE, then options; flags such as --unsigned take no value, and every other option
// consumes the argument after it.
Options parse_options(int argc, char** argv) {
    if (argc < 2) usage();
    Options o;
    o.mode = argv[1];
    if (o.mode == "--help" || o.mode == "-h") usage();
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        // Advances i past the value it returns, so the loop goes on at the next option; a last
        // option with no value ends in usage().
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage("missing value of " + arg);
            return argv[++i];
        };
        if (arg == "--host") o.host = value();
        else if (arg == "--port") o.port = std::stoi(value());
        else if (arg == "--access-key") o.access_key = value();
        else if (arg == "--secret-key") o.secret_key = value();
        else if (arg == "--region") o.region = value();
        else if (arg == "--unsigned") o.sign = false;
        else if (arg == "--payload-hash") o.payload_hash = true;
        else if (arg == "--list-v1") o.list_v1 = true;
        else if (arg == "--bucket") o.bucket = value();
        else if (arg == "--key") o.key = value();
        else if (arg == "--prefix") o.prefix = value();
        else if (arg == "--path") o.path = value();
        else if (arg == "--connections") o.connections = std::stoi(value());
        else if (arg == "--duration") o.duration = std::stod(value());
        else if (arg == "--requests") o.requests = parse_size(value());
        else if (arg == "--size") o.size = parse_size(value());
        else if (arg == "--parts") o.parts = std::stoi(value());
        else if (arg == "--max-keys") o.max_keys = std::stoi(value());
        else if (arg == "--count") o.count = parse_size(value());
        else if (arg == "--objects") o.objects = std::stoi(value());
        else if (arg == "--min-size") o.min_size = parse_size(value());
        else if (arg == "--max-size") o.max_size = parse_size(value());
        else if (arg == "--shared-keys") o.shared_keys = std::stoi(value());
        else usage("unknown option " + arg);
    }
    // These checks run after all options are read, so the order of options on the command line
    // does not matter.
    if (o.port <= 0) usage("--port is required");
    if (o.sign && (o.access_key.empty() || o.secret_key.empty())) usage("--access-key and --secret-key are required");
    if (o.connections < 1 || o.parts < 1 || o.shared_keys < 1 || o.objects < 1) usage("counts must be positive");
    if (o.min_size > o.max_size) usage("--min-size is above --max-size");
    return o;
}

// ---------------------------------------------------------------- signing

// Query parameters in the order given; the signature uses their sorted, encoded form.
using Query = std::vector<std::pair<std::string, std::string>>;

// Sorts by name, and by value for repeated names, then joins the encoded name=value pairs with
// '&'. Example: {uploadId=X, partNumber=3} becomes "partNumber=3&uploadId=X". Connection sends and
// signs this same string, so the target and the signature match.
std::string encode_query(Query query) {
    std::sort(query.begin(), query.end());
    std::string out;
    for (const auto& [name, value] : query) {
        if (!out.empty()) out += '&';
        out += harlix::util::uri_encode(name) + '=' + harlix::util::uri_encode(value);
    }
    return out;
}

// Signs requests of one connection; the signing key is derived again only when the day changes.
class Signer {
public:
    // The Host value includes the port; head() sends this exact string and sign() signs it.
    explicit Signer(const Options& o) : o_(o), host_(o.host + ":" + std::to_string(o.port)) {}

    // Fills in a keep-alive request's head, signed: `path` is encoded already, and `query` is the
    // sorted, encoded form that is also sent.
    template <class Request>
    void head(Request& req, std::string_view method, const std::string& path, const std::string& query,
              std::uint64_t body_size, const std::string& payload_hash) {
        req.method_string(method);
        // The query is appended only when there is one, so a plain object GET has no trailing '?'.
        req.target(query.empty() ? path : path + "?" + query);
        req.version(11);
        req.set(http::field::host, host_);
        req.set(http::field::connection, "keep-alive");
        // A PUT or POST always states its length, even zero; a GET or HEAD without a body sends no
        // Content-Length.
        if (body_size > 0 || method == "PUT" || method == "POST")
            req.set(http::field::content_length, std::to_string(body_size));
        // Signing comes last because it covers the Host value set above.
        sign(req, method, path, query, payload_hash);
    }

    // Adds x-amz-date, x-amz-content-sha256 and Authorization for a request of `path` (already
    // encoded) and `query` (the sorted, encoded form that is also sent).
    template <class Fields>
    void sign(Fields& fields, std::string_view method, std::string_view path, std::string_view query,
              const std::string& payload_hash) {
        // Unsigned runs send neither the x-amz headers nor Authorization.
        if (!o_.sign) return;
        auto now = std::chrono::system_clock::now();
        std::string amz_date = harlix::s3_api::format_amz_date(now);
        std::string date_stamp = harlix::s3_api::format_date_stamp(now);
        // The signing key depends on the date stamp, the region and the secret; only the date can
        // change during a run, so the key is derived again only when the stamp differs from the
        // cached one.
        if (date_stamp != key_date_) {
            signing_key_ = harlix::s3_api::_get_signature_key(o_.secret_key, date_stamp, o_.region, "s3");
            key_date_ = date_stamp;
        }
        // Canonical headers are lower-case, sorted by name and one per line, and must list exactly
        // the names in signed_headers in the same order.
        std::string headers = "host:" + host_ + "\nx-amz-content-sha256:" + payload_hash + "\nx-amz-date:" + amz_date + "\n";
        const std::string signed_headers = "host;x-amz-content-sha256;x-amz-date";
        std::string scope = harlix::s3_api::credential_scope(date_stamp, o_.region, "s3");
        std::string creq = harlix::s3_api::canonical_request(method, path, query, headers, signed_headers, payload_hash);
        std::string sts = harlix::s3_api::string_to_sign(amz_date, scope, creq);
        std::string signature = harlix::s3_api::compute_signature(signing_key_, sts);
        fields.set("x-amz-date", amz_date);
        fields.set("x-amz-content-sha256", payload_hash);
        // The Credential part carries the access key and the scope, from which the server derives
        // the same key for the same day and region.
        fields.set(http::field::authorization, std::string(harlix::s3_api::SIGV4_ALGORITHM) + " Credential=" +
                                                   o_.access_key + "/" + scope + ", SignedHeaders=" + signed_headers +
                                                   ", Signature=" + signature);
    }

private:
    // A reference: the Options must outlive every Signer; main's Options lives for the whole run.
    const Options& o_;
    std::string host_;
    // Date stamp the cached signing_key_ belongs to; it is empty until the first signed request,
    // so that request always derives a key.
    std::string key_date_;
    std::string signing_key_;
};

// ---------------------------------------------------------------- connection

// A body to send: the bytes of `data`, repeated until `size` bytes went out.
struct Body {
    // attempt() sends these bytes again and again, up to data.size() bytes per write, until size
    // bytes have gone out; a size of 3 MiB with a 1 MiB block takes three writes.
    std::string_view data;
    std::uint64_t size = 0;
};

struct Response {
    // Stays zero until a status line has been read.
    unsigned status = 0;
    std::string body;  // kept only when asked
    std::string etag;
    // Body bytes received, counted even when the body is not kept.
    std::uint64_t bytes = 0;
    std::string md5;  // of the body, when asked
};

// What the reader does with a response body.
struct Sink {
    // Copies the body into Response::body; set wherever the body is parsed afterwards (listings,
    // upload initiation and completion, load checks).
    bool keep = false;
    // Feeds each received chunk to an MD5 as it arrives, without keeping the body.
    bool md5 = false;
};

// A blocking HTTP/1.1 client for one thread: it opens its socket on first use and keeps it alive
// across requests.
class Connection {
public:
    // io_ is declared before socket_, so it already exists when socket_ is built from it.
    explicit Connection(const Options& o) : o_(o), signer_(o), socket_(io_) {
        // Beast reads at most the buffer's free space (512 bytes for an empty one) per call: with
        // room for a whole small answer, one receive takes it, not one per 512 bytes.
        buffer_.reserve(64 * 1024);
    }

    // Sends one request and reads the answer. Transport failures throw; the connection is then
    // opened again by the next request. A server may close an idle keep-alive connection just as
    // a request goes out on it; such a request is sent once more on a new connection (as HTTP
    // clients do) and counted in `stale_retries`.
    Response request(std::string_view method, const std::string& path, const Query& query = {}, Body body = {},
                     Sink sink = {}, const std::string& payload_hash = std::string(harlix::s3_api::UNSIGNED_PAYLOAD)) {
        // Only a socket that has already carried an answer can be a stale keep-alive connection; a
        // fresh connection that fails is a real error.
        bool reused = socket_.is_open() && answered_ > 0;
        try {
            return attempt(method, path, query, body, sink, payload_hash);
        } catch (const beast::system_error& e) {
            // Retries only when the peer closed the socket before any response header came back:
            // once a header was read, the server had taken the request, and sending it again could
            // apply it twice.
            if (!reused || header_read_ || !closed_by_peer(e.code())) throw;
        }
        stale_retries.fetch_add(1, std::memory_order_relaxed);
        // One retry only: if this attempt also fails, its exception reaches the caller.
        return attempt(method, path, query, body, sink, payload_hash);
    }

    // Shared by every Connection of every thread; main adds it to the result.
    static inline std::atomic<std::uint64_t> stale_retries{0};

private:
    static bool closed_by_peer(const beast::error_code& ec) {
        return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
               ec == asio::error::broken_pipe;
    }

    Response attempt(std::string_view method, const std::string& path, const Query& query, Body body, Sink sink,
                     const std::string& payload_hash) {
        // Reset on each attempt, so request() judges only the attempt that just failed.
        header_read_ = false;
        try {
            ensure_open();
            std::string encoded_query = encode_query(query);
            http::request<http::empty_body> req;
            signer_.head(req, method, path, encoded_query, body.size, payload_hash);
            // The head and the first block of the body go out in one call, as an efficient client
            // sends them: a head sent alone is a segment of its own, and the server may wake for it
            // before the body arrives.
            http::request_serializer<http::empty_body> serializer{req};
            // split(true) makes next() yield only the head, so its buffers can be gathered and
            // sent together with the first block of the body.
            serializer.split(true);
            std::vector<asio::const_buffer> parts;
            beast::error_code ec;
            // The head's buffers point into the serializer, which stays alive until the write
            // below has used them.
            serializer.next(ec, [&](beast::error_code&, const auto& buffers) {
                for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it)
                    parts.emplace_back(*it);
            });
            if (ec) throw beast::system_error(ec);
            std::uint64_t left = body.size;
            // Runs at least once, so a request without a body still sends its head. Example: 2.5
            // MiB from a 1 MiB block writes head plus 1 MiB, then 1 MiB, then 0.5 MiB.
            do {
                std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, body.data.size()));
                if (n > 0) parts.emplace_back(body.data.data(), n);
                asio::write(socket_, parts);
                parts.clear();
                left -= n;
            } while (left > 0);
            // HEAD is passed on so the parser does not wait for the body its Content-Length
            // announces.
            Response r = read_response(method == "HEAD", sink);
            ++answered_;
            return r;
        } catch (...) {
            // Any failure closes the socket; the next request then opens a new connection in
            // ensure_open.
            close();
            throw;
        }
    }

    // asio::connect tries the resolved addresses in turn until one accepts; the buffer and the
    // answer count then start afresh for the new socket.
    void ensure_open() {
        if (socket_.is_open()) return;
        tcp::resolver resolver(io_);
        asio::connect(socket_, resolver.resolve(o_.host, std::to_string(o_.port)));
        // Without Nagle's algorithm a small request goes out at once instead of waiting for the
        // acknowledgement of the previous segment.
        socket_.set_option(tcp::no_delay(true));
        // A stuck server must not hang the run: every blocking call gives up after a minute.
        timeval tv{60, 0};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        // Bytes left over from the old socket must not be parsed as the start of the new
        // connection's answer.
        buffer_.clear();
        answered_ = 0;
    }

    void close() {
        beast::error_code ignored;
        socket_.close(ignored);
    }

    // Streams the body through chunk_, so even a multi-GiB GET holds 256 KiB at a time unless the
    // sink keeps the body.
    Response read_response(bool head, Sink sink) {
        http::response_parser<http::buffer_body> parser;
        // Lifts Beast's default body limit, which large GETs would exceed.
        parser.body_limit(boost::none);
        parser.skip(head);
        http::read_header(socket_, buffer_, parser);
        header_read_ = true;
        Response out;
        out.status = parser.get().result_int();
        if (auto it = parser.get().find(http::field::etag); it != parser.get().end()) out.etag = std::string(it->value());
        std::optional<harlix::util::Md5> md5;
        if (sink.md5) md5.emplace();
        // Each round points the body at the whole of chunk_; http::read fills it and stops with
        // need_buffer when it is full. The bytes received are chunk_.size() minus the space left,
        // e.g. 262144 - 100000 = 162144.
        while (!parser.is_done()) {
            parser.get().body().data = chunk_.data();
            parser.get().body().size = chunk_.size();
            beast::error_code ec;
            http::read(socket_, buffer_, parser, ec);
            if (ec && ec != http::error::need_buffer) throw beast::system_error(ec);
            std::size_t n = chunk_.size() - parser.get().body().size;
            out.bytes += n;
            if (sink.keep) out.body.append(chunk_.data(), n);
            if (md5) md5->update(chunk_.data(), n);
        }
        if (md5) out.md5 = md5->hex_digest();
        // A response that ends the connection closes the socket here, so the next request
        // reconnects instead of writing into a closed stream.
        if (!parser.keep_alive()) close();
        return out;
    }

    const Options& o_;
    Signer signer_;
    asio::io_context io_;
    tcp::socket socket_;
    beast::flat_buffer buffer_;
    std::uint64_t answered_ = 0;  // requests answered on the open socket
    // Set once a response header arrived on the current attempt; request() never retries after
    // that.
    bool header_read_ = false;
    std::vector<char> chunk_ = std::vector<char>(256 * 1024);
};

// Builds the path-style target /BUCKET/KEY; the key is encoded once here and is sent and signed in
// that form.
std::string object_path(const Options& o, std::string_view key) {
    return "/" + o.bucket + "/" + harlix::util::uri_encode(key, true);
}

// ---------------------------------------------------------------- statistics

// Latencies and outcomes of one thread; merged at the end.
struct Stats {
    // One sample per answered request, expected or not; transport errors add no sample, so
    // summary's request count leaves them out.
    std::vector<double> latency_ms;
    std::uint64_t ok = 0;
    std::uint64_t status_4xx = 0;
    std::uint64_t status_5xx = 0;
    std::uint64_t transport_errors = 0;
    std::uint64_t bytes = 0;
    std::map<unsigned, std::uint64_t> statuses;  // every status that was not the expected one
    std::string first_error;

    // Concatenates samples and adds the counters; the first_error kept is the first non-empty one
    // in merge order, not the earliest in time.
    void merge(const Stats& other) {
        latency_ms.insert(latency_ms.end(), other.latency_ms.begin(), other.latency_ms.end());
        ok += other.ok;
        status_4xx += other.status_4xx;
        status_5xx += other.status_5xx;
        transport_errors += other.transport_errors;
        bytes += other.bytes;
        for (auto [s, n] : other.statuses) statuses[s] += n;
        if (first_error.empty()) first_error = other.first_error;
    }

    // Failures are the unexpected statuses plus transport errors; status_4xx and status_5xx are
    // subsets of statuses, so they are not added again. Checks that file a request under status 0
    // (a short body, an error document) count here too.
    std::uint64_t failed() const {
        std::uint64_t n = transport_errors;
        for (auto [s, c] : statuses) n += c;
        return n;
    }

    // Counts one outcome; true when the status was the expected one.
    bool record(Clock::time_point start, unsigned status, std::uint64_t bytes_moved, unsigned expected = 200) {
        // The latency sample is taken for every answer, so unexpected statuses appear in the
        // percentiles as well; bytes are added only for expected answers.
        latency_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (status == expected) {
            ++ok;
            bytes += bytes_moved;
            return true;
        }
        // An unexpected status below 400, such as 204 or 304, lands only in statuses.
        if (status >= 500) ++status_5xx;
        else if (status >= 400) ++status_4xx;
        ++statuses[status];
        if (first_error.empty()) first_error = "status " + std::to_string(status);
        return false;
    }

    // Called for exceptions: connection failures, timeouts and parse errors; no latency sample is
    // recorded.
    void transport(const std::exception& e) {
        ++transport_errors;
        if (first_error.empty()) first_error = e.what();
    }
};

// Takes a copy: callers go on to read their samples in the order taken.
double percentile(std::vector<double> v, double p) {
    // Nearest rank with rounding: index = p * (n - 1) + 0.5, truncated. Example: n = 1000 and p =
    // 0.99 give 989.51, the 990th smallest value; n = 4 and p = 0.5 give index 2. nth_element
    // places only that element, without a full sort.
    if (v.empty()) return 0;
    std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
    return v[i];
}

Json summary(Stats stats, double seconds) {
    Json j;
    // requests counts answered requests, while rps and mib_per_s use only the expected ones, so a
    // run full of errors shows a low rate.
    std::uint64_t total = stats.latency_ms.size();
    j["requests"] = total;
    j["ok"] = stats.ok;
    j["failed"] = stats.failed();
    j["status_4xx"] = stats.status_4xx;
    j["status_5xx"] = stats.status_5xx;
    j["transport_errors"] = stats.transport_errors;
    j["seconds"] = seconds;
    // Guards a zero duration against division by zero.
    j["rps"] = seconds > 0 ? static_cast<double>(stats.ok) / seconds : 0.0;
    j["bytes"] = stats.bytes;
    j["mib_per_s"] = seconds > 0 ? static_cast<double>(stats.bytes) / seconds / 1048576.0 : 0.0;
    j["p50_ms"] = percentile(stats.latency_ms, 0.50);
    j["p99_ms"] = percentile(stats.latency_ms, 0.99);
    j["max_ms"] = stats.latency_ms.empty() ? 0.0 : *std::max_element(stats.latency_ms.begin(), stats.latency_ms.end());
    Json statuses = Json::object();
    for (auto [s, n] : stats.statuses) statuses[std::to_string(s)] = n;
    j["unexpected_statuses"] = statuses;
    if (!stats.first_error.empty()) j["first_error"] = stats.first_error;
    return j;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs `work(thread_index, stats)` on `n` threads and merges their statistics.
std::pair<Stats, double> run_threads(int n, const std::function<void(int, Stats&)>& work) {
    // Sized before any thread starts, so each thread's reference to its own Stats stays valid and
    // needs no lock.
    std::vector<Stats> stats(static_cast<std::size_t>(n));
    std::vector<std::thread> threads;
    auto start = Clock::now();
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            // An exception that escapes work ends that thread's work and counts as one transport
            // error of that thread.
            try {
                work(i, stats[static_cast<std::size_t>(i)]);
            } catch (const std::exception& e) {
                stats[static_cast<std::size_t>(i)].transport(e);
            }
        });
    for (auto& t : threads) t.join();
    // The elapsed time includes waiting for the slowest thread.
    double seconds = seconds_since(start);
    Stats all;
    for (const auto& s : stats) all.merge(s);
    return {std::move(all), seconds};
}

// Hands out request slots until the duration is over or the request cap is reached.
class Budget {
public:
    // The deadline is fixed when the Budget is built, so the duration counts from there, not from
    // when the threads start.
    explicit Budget(const Options& o)
        : deadline_(Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.duration))),
          cap_(o.requests) {}
    bool take() {
        // The deadline is checked first, so no slot is counted after it. fetch_add returns the
        // count before this call, so a cap of 5 grants the slots 0 to 4: five requests over all
        // threads together.
        if (Clock::now() >= deadline_) return false;
        return cap_ == 0 || issued_.fetch_add(1, std::memory_order_relaxed) < cap_;
    }

private:
    Clock::time_point deadline_;
    std::uint64_t cap_;
    std::atomic<std::uint64_t> issued_{0};
};

// Deterministic for a seed, which load_body relies on to rebuild a body for comparison. Each
// 64-bit draw fills 8 bytes, and the last partial word copies only the bytes still needed, e.g.
// size 10 takes 8 + 2 bytes.
std::string random_block(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
        std::uint64_t v = rng();
        std::memcpy(data.data() + i, &v, std::min<std::size_t>(8, size - i));
    }
    return data;
}

// ---------------------------------------------------------------- throughput modes

// Creates the bucket; one that already exists is fine.
Json mode_mkbucket(const Options& o) {
    // PUT /BUCKET creates the bucket; the body is kept but not read.
    Connection conn(o);
    Stats stats;
    auto start = Clock::now();
    Response r = conn.request("PUT", "/" + o.bucket, {}, {}, Sink{.keep = true});
    bool owned = r.status == 409;  // already there: a run on a used root
    // 409 is recorded as the expected 200, so a second mkbucket on the same root does not fail the
    // run.
    stats.record(start, owned ? 200 : r.status, 0);
    return summary(std::move(stats), seconds_since(start));
}

// ---------------------------------------------------------------- event-driven small requests

// One request of a small-request mode: its method, encoded path and body.
struct Small {
    // Views: the method is a literal and the body points into a buffer owned by the mode function,
    // which outlives the run.
    std::string_view method;
    std::string path;
    std::string_view body;
};

// A keep-alive connection that sends one small request after another from an event loop, until
// the budget runs out. A thread per connection woke and slept twice per request: on a machine
// the client shares with the server, those switches took processor time from the server measured.
class LoopConnection {
public:
    // next is held by reference and called from every loop's thread, so it must outlive the run
    // and be callable concurrently (mode_put uses an atomic counter for that).
    LoopConnection(asio::io_context& io, const Options& o, const tcp::endpoint& to, Budget& budget, Stats& stats,
                   const std::function<Small()>& next)
        : signer_(o), socket_(io), to_(to), budget_(budget), stats_(stats), next_(next) {
        buffer_.reserve(64 * 1024);  // see Connection: one receive per small answer
    }

    // The first slot pays for the connection and its first request; each later request takes its
    // own slot in receive().
    void start() {
        if (budget_.take()) connect();
    }

    // Whether a request or a connection attempt was still waiting when its loop stopped.
    bool waiting() const { return waiting_; }

private:
    // Each call holds a slot of the budget: a request, or a connection attempt after a failure.
    void connect() {
        // Closing first lets the same object reconnect after a failure or after an answer that did
        // not keep the connection alive.
        beast::error_code ignored;
        socket_.close(ignored);
        buffer_.clear();
        waiting_ = true;
        // The handlers capture this: each object lives in a unique_ptr, so its address never
        // changes while its loop runs.
        socket_.async_connect(to_, [this](beast::error_code ec) {
            if (ec) return fail(ec);
            socket_.set_option(tcp::no_delay(true), ec);
            send();
        });
    }

    void send() {
        // A new request per send, with an empty query; only requests without query parameters go
        // through here.
        Small small = next_();
        request_ = {};
        // Copies the body into the request, so it lives as long as the asynchronous write.
        request_.body().assign(small.body);
        signer_.head(request_, small.method, small.path, "", small.body.size(),
                     std::string(harlix::s3_api::UNSIGNED_PAYLOAD));
        // Bytes for the statistics: the body sent by a PUT, or, when nothing was sent, the body
        // received (see receive).
        sent_bytes_ = small.body.size();
        start_ = Clock::now();
        waiting_ = true;
        // Beast writes the head and a body held in memory with one gathered call.
        http::async_write(socket_, request_, [this](beast::error_code ec, std::size_t) {
            if (ec) return fail(ec);
            receive();
        });
    }

    void receive() {
        // A parser reads a single message, so each answer gets a fresh one, its body limit lifted
        // as in Connection.
        response_.emplace();
        response_->body_limit(boost::none);
        http::async_read(socket_, buffer_, *response_, [this](beast::error_code ec, std::size_t) {
            if (ec) return fail(ec);
            waiting_ = false;
            const auto& answer = response_->get();
            stats_.record(start_, answer.result_int(), sent_bytes_ > 0 ? sent_bytes_ : answer.body().size());
            const bool keep = response_->keep_alive();
            // When the budget is spent the connection stops here with its socket open; once every
            // connection of a loop has stopped, that loop's run() returns.
            if (!budget_.take()) return;
            // An answer that did not keep the connection alive costs no extra slot: the slot just
            // taken covers both the reconnect and the next request.
            if (keep) send();
            else connect();
        });
    }

    // Every reconnection after a failure takes a slot, so a server that refuses connections cannot
    // keep a loop spinning past the deadline or the cap.
    void fail(beast::error_code ec) {
        waiting_ = false;
        stats_.transport(beast::system_error(ec));
        if (budget_.take()) connect();
    }

    Signer signer_;
    tcp::socket socket_;
    tcp::endpoint to_;
    Budget& budget_;
    Stats& stats_;
    const std::function<Small()>& next_;
    beast::flat_buffer buffer_;
    http::request<http::string_body> request_;
    std::optional<http::response_parser<http::string_body>> response_;
    std::uint64_t sent_bytes_ = 0;
    Clock::time_point start_;
    // True from a connect, write or read until its handler runs; still true after a stopped loop
    // means that operation never finished.
    bool waiting_ = false;
};

// Runs --connections connections of small requests on as many event loops as there are
// processors (at most one per connection) and merges their statistics. Every loop calls `next`.
std::pair<Stats, double> run_small_requests(const Options& o, const std::function<Small()>& next) {
    // One Budget shared by all loops, so --requests caps the total over every connection.
    Budget budget(o);
    asio::io_context resolving;
    // Resolved once; every connection uses the first address returned.
    const tcp::endpoint to = *tcp::resolver(resolving).resolve(o.host, std::to_string(o.port)).begin();
    // Example: 8 processors and 32 connections give 8 loops with 4 connections each; 2 connections
    // give 2 loops. hardware_concurrency may return 0, which the clamp raises to 1.
    const int loops = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, o.connections);
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<Stats> stats(static_cast<std::size_t>(loops));
    std::vector<std::unique_ptr<LoopConnection>> connections;
    // Concurrency hint 1: each context is run by a single thread.
    for (int i = 0; i < loops; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
    for (int i = 0; i < o.connections; ++i) {
        // Connection i goes to loop i % loops and shares that loop's Stats; the waiting check
        // below uses the same index.
        const auto loop = static_cast<std::size_t>(i % loops);
        connections.push_back(std::make_unique<LoopConnection>(*contexts[loop], o, to, budget, stats[loop], next));
    }
    auto start = Clock::now();
    // start only queues connect operations; they proceed once the threads below call run().
    for (auto& c : connections) c->start();
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t running = contexts.size();
    // run() returns when its loop has no work left, that is when all its connections stopped
    // taking slots.
    for (auto& context : contexts)
        threads.emplace_back([&, loop = context.get()] {
            loop->run();
            std::lock_guard lock(mutex);
            --running;
            ended.notify_one();
        });
    {
        // A stuck server must not hang the run: a minute past the duration, what still waits fails.
        std::unique_lock lock(mutex);
        // Waits duration + 60 seconds in all; stopping the contexts abandons pending operations,
        // and connections still waiting are then counted as transport errors below.
        if (!ended.wait_for(lock, std::chrono::duration<double>(o.duration + 60), [&] { return running == 0; }))
            for (auto& context : contexts) context->stop();
    }
    for (auto& t : threads) t.join();
    double seconds = seconds_since(start);
    // i % stats.size() equals i % loops, the loop the connection was placed on.
    for (std::size_t i = 0; i < connections.size(); ++i)
        if (connections[i]->waiting()) stats[i % stats.size()].transport(std::runtime_error("no answer within a minute"));
    Stats all;
    for (const auto& s : stats) all.merge(s);
    return {std::move(all), seconds};
}

Json mode_get(const Options& o) {
    // A --path target is sent as given, without the bucket or any encoding.
    const std::string path = o.path.empty() ? object_path(o, o.key) : o.path;  // --path: unsigned
    auto [stats, seconds] = run_small_requests(o, [&] { return Small{"GET", path, {}}; });
    return summary(std::move(stats), seconds);
}

Json mode_put(const Options& o) {
    // Every PUT sends the same random body; seed 1 keeps it fixed from run to run.
    const std::string data = random_block(static_cast<std::size_t>(o.size), 1);
    // Shared between loop threads; each PUT takes the next number, so keys are never reused within
    // a run (k/0, k/1, ...), and unlike fill's they are not zero-padded.
    std::atomic<std::uint64_t> next{0};
    auto [stats, seconds] = run_small_requests(o, [&] {
        return Small{"PUT", object_path(o, o.prefix + std::to_string(next.fetch_add(1))), data};
    });
    return summary(std::move(stats), seconds);
}

// Not bounded by Budget: threads take indices until --count of them are handed out, whatever
// --duration says.
Json mode_fill(const Options& o) {
    std::string data = random_block(static_cast<std::size_t>(o.size), 2);
    std::atomic<std::uint64_t> next{0};
    auto [stats, seconds] = run_threads(o.connections, [&](int, Stats& s) {
        Connection conn(o);
        // Indices come from one atomic counter, so each key is written once across all
        // connections; a thread stops when the counter passes count.
        for (std::uint64_t i = next.fetch_add(1); i < o.count; i = next.fetch_add(1)) {
            char name[32];
            // Zero-padded to seven digits, e.g. 42 becomes k/0000042, so keys list in numeric
            // order; indices above 9999999 get more digits.
            std::snprintf(name, sizeof name, "%07llu", static_cast<unsigned long long>(i));
            auto start = Clock::now();
            try {
                Response r = conn.request("PUT", object_path(o, o.prefix + name), {}, Body{data, o.size});
                s.record(start, r.status, o.size);
            } catch (const std::exception& e) {
                s.transport(e);
            }
        }
    });
    return summary(std::move(stats), seconds);
}

// Large objects stream from a 1 MiB block repeated, so the client holds little memory itself.
constexpr std::size_t LARGE_BLOCK = 1 << 20;

Json mode_put_large(const Options& o) {
    // One 1 MiB block repeated up to --size, so the client holds 1 MiB of body however large the
    // object.
    std::string data = random_block(LARGE_BLOCK, 3);
    // One request per connection, each to its own key KEY-i, so the connections upload in
    // parallel.
    auto [stats, seconds] = run_threads(o.connections, [&](int i, Stats& s) {
        Connection conn(o);
        auto start = Clock::now();
        try {
            Response r = conn.request("PUT", object_path(o, o.key + "-" + std::to_string(i)), {}, Body{data, o.size});
            s.record(start, r.status, o.size);
        } catch (const std::exception& e) {
            s.transport(e);
        }
    });
    return summary(std::move(stats), seconds);
}

Json mode_get_large(const Options& o) {
    auto [stats, seconds] = run_threads(o.connections, [&](int i, Stats& s) {
        Connection conn(o);
        auto start = Clock::now();
        try {
            // With --path every connection reads the same target, and each answer is still
            // compared with --size.
            std::string path = o.path.empty() ? object_path(o, o.key + "-" + std::to_string(i)) : o.path;
            Response r = conn.request("GET", path);
            // A complete answer of the wrong length is filed under status 0, which failed()
            // counts, while ok still counts it too.
            if (s.record(start, r.status, r.bytes) && r.bytes != o.size) {
                ++s.statuses[0];
                s.first_error = "short body: " + std::to_string(r.bytes) + " bytes";
            }
        } catch (const std::exception& e) {
            s.transport(e);
        }
    });
    return summary(std::move(stats), seconds);
}

// Text of the first element named `name` in an XML document, or empty.
std::string xml_text(const std::string& xml, const char* name) {
    pugi::xml_document doc;
    if (!doc.load_buffer(xml.data(), xml.size())) return {};
    // local-name() matches the element whatever namespace the document declares; the first match
    // in document order wins.
    auto node = doc.select_node((std::string("//*[local-name()='") + name + "']").c_str());
    return node ? node.node().child_value() : std::string();
}

// Initiation and completion go over one control connection, the parts over --connections threads.
Json mode_multipart(const Options& o) {
    std::string data = random_block(LARGE_BLOCK, 4);
    std::string path = object_path(o, o.key);
    Connection control(o);
    Json out;
    Stats stats;

    auto start = Clock::now();
    // Initiation is a POST with an empty uploads parameter; the UploadId comes back in the XML
    // body.
    Response init = control.request("POST", path, {{"uploads", ""}}, {}, Sink{.keep = true});
    // A failed initiation ends the mode early, with phase naming the step that failed.
    if (!stats.record(start, init.status, 0)) {
        out = summary(std::move(stats), seconds_since(start));
        out["phase"] = "initiate";
        return out;
    }
    std::string upload_id = xml_text(init.body, "UploadId");

    // Example: 10 bytes in 3 parts give parts of 3, 3 and 4 bytes; the last one takes the
    // remainder.
    std::uint64_t part_size = o.size / static_cast<std::uint64_t>(o.parts);
    std::vector<std::string> etags(static_cast<std::size_t>(o.parts));
    std::atomic<int> next{0};
    auto [part_stats, upload_seconds] = run_threads(o.connections, [&](int, Stats& s) {
        Connection conn(o);
        // Part numbers come from one atomic counter, so each part is sent once, by whichever
        // connection is free.
        for (int p = next.fetch_add(1); p < o.parts; p = next.fetch_add(1)) {
            std::uint64_t size = p + 1 == o.parts ? o.size - part_size * static_cast<std::uint64_t>(p) : part_size;
            auto t = Clock::now();
            try {
                Response r = conn.request("PUT", path, {{"partNumber", std::to_string(p + 1)}, {"uploadId", upload_id}},
                                          Body{data, size});
                // ETags are stored by part index, so the completion lists them in part order
                // whatever order they were uploaded in; a failed part leaves its ETag empty.
                if (s.record(t, r.status, size)) etags[static_cast<std::size_t>(p)] = r.etag;
            } catch (const std::exception& e) {
                s.transport(e);
            }
        }
    });
    stats.merge(part_stats);

    // Built after all part threads have joined, so every ETag written there is visible.
    std::string xml = "<CompleteMultipartUpload>";
    for (int p = 0; p < o.parts; ++p)
        xml += "<Part><PartNumber>" + std::to_string(p + 1) + "</PartNumber><ETag>" + etags[static_cast<std::size_t>(p)] +
               "</ETag></Part>";
    xml += "</CompleteMultipartUpload>";
    auto complete_start = Clock::now();
    double complete_seconds = 0;
    try {
        Response r = control.request("POST", path, {{"uploadId", upload_id}}, Body{xml, xml.size()}, Sink{.keep = true},
                                     o.sign ? harlix::util::sha256_hex(xml) : std::string());
        complete_seconds = seconds_since(complete_start);
        // An S3 completion may answer 200 with an error document; count that as a failure.
        if (stats.record(complete_start, r.status, 0) && r.body.find("<Error>") != std::string::npos) {
            // The completion was counted as ok, and is now also filed under status 0, so failed()
            // reports it.
            ++stats.statuses[0];
            stats.first_error = "completion answered an error document";
        }
    } catch (const std::exception& e) {
        stats.transport(e);
    }
    double total = seconds_since(start);
    // The overall seconds span initiation, parts and completion; upload_mib_per_s uses only the
    // part phase.
    out = summary(std::move(stats), total);
    out["upload_seconds"] = upload_seconds;
    out["complete_seconds"] = complete_seconds;
    out["upload_mib_per_s"] = upload_seconds > 0 ? static_cast<double>(o.size) / upload_seconds / 1048576.0 : 0.0;
    return out;
}

// Walks the bucket on one connection, so pages follow each other and each depends on the token of
// the one before.
Json mode_list(const Options& o) {
    Connection conn(o);
    Stats stats;
    std::vector<double> later_pages;
    double first_ms = 0;
    std::uint64_t keys = 0;
    int pages = 0;
    std::string token;
    auto start = Clock::now();
    // Each page takes a slot, so --duration and --requests cap the walk.
    Budget budget(o);
    while (budget.take()) {
        // list-type=2 selects ListObjectsV2; without it the request is a V1 listing.
        Query q{{"max-keys", std::to_string(o.max_keys)}};
        if (!o.list_v1) q.emplace_back("list-type", "2");
        if (!token.empty()) q.emplace_back(o.list_v1 ? "marker" : "continuation-token", token);
        auto t = Clock::now();
        Response r;
        try {
            r = conn.request("GET", "/" + o.bucket, q, {}, Sink{.keep = true});
        } catch (const std::exception& e) {
            stats.transport(e);
            break;
        }
        // A failed page ends the walk, since no token can follow it.
        if (!stats.record(t, r.status, r.bytes)) break;
        // The sample record just pushed is this page's latency.
        double ms = stats.latency_ms.back();
        if (pages == 0) first_ms = ms;
        else later_pages.push_back(ms);
        ++pages;
        pugi::xml_document doc;
        doc.load_buffer(r.body.data(), r.body.size());
        // The root element; when the body does not parse this is an empty node, which yields no
        // keys and no IsTruncated, ending the walk.
        auto result = doc.first_child();
        std::string last_key;
        for (auto c : result.children("Contents")) {
            last_key = c.child_value("Key");
            ++keys;
        }
        if (o.list_v1) {
            // NextMarker comes only with a delimiter; otherwise the last key is the marker.
            token = result.child_value("NextMarker");
            if (token.empty()) token = last_key;
        } else {
            token = result.child_value("NextContinuationToken");
        }
        // Stops at the last page, or when no token was found, so a truncated page without one
        // cannot repeat the same request forever.
        if (std::string_view(result.child_value("IsTruncated")) != "true" || token.empty()) break;
    }
    double seconds = seconds_since(start);
    Json out = summary(std::move(stats), seconds);
    out["pages"] = pages;
    out["keys"] = keys;
    out["first_page_ms"] = first_ms;
    out["later_page_p50_ms"] = percentile(later_pages, 0.5);
    out["later_page_p99_ms"] = percentile(later_pages, 0.99);
    // Where the slow pages of a walk are tells what held them up (the start of a walk, or any page).
    std::vector<std::size_t> order(later_pages.size());
    // Indices are sorted, not values, so each slow page keeps its position in the walk.
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::size_t shown = std::min<std::size_t>(5, order.size());
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(shown), order.end(),
                      [&](std::size_t a, std::size_t b) { return later_pages[a] > later_pages[b]; });
    Json slowest = Json::array();
    // later_pages[0] is page 2 of the walk, hence order[i] + 2.
    for (std::size_t i = 0; i < shown; ++i) slowest.push_back({{"page", order[i] + 2}, {"ms", later_pages[order[i]]}});
    out["slowest_later_pages"] = std::move(slowest);
    out["later_pages_ms"] = later_pages;
    out["walk_seconds"] = seconds;
    return out;
}

// ---------------------------------------------------------------- mixed workload

// Sizes spread evenly on a log scale between the bounds, so small objects dominate the count and
// large ones the bytes.
std::uint64_t pick_size(std::mt19937_64& rng, const Options& o) {
    // Uniform in log(size): with 4 KiB and 1 MiB, half the sizes fall below sqrt(4096 * 1048576) =
    // 64 KiB.
    std::uniform_real_distribution<double> d(std::log(static_cast<double>(o.min_size)), std::log(static_cast<double>(o.max_size)));
    // exp of a value at a bound can round just outside it; the clamp keeps the result within
    // [min_size, max_size].
    return std::clamp(static_cast<std::uint64_t>(std::exp(d(rng))), o.min_size, o.max_size);
}

Json mode_mixed(const Options& o) {
    // Bodies are prefixes of one block of max_size bytes, so any size picked fits.
    std::string data = random_block(static_cast<std::size_t>(o.max_size), 5);
    auto key_of = [&](int i) { return o.prefix + std::to_string(i); };
    // The objects the GETs read exist before the clock starts.
    {
        std::atomic<int> next{0};
        // At most 8 setup threads; requests here are not wrapped in try, so a transport error ends
        // that thread, and run_threads counts it.
        auto [setup, setup_seconds] = run_threads(std::min(o.connections, 8), [&](int t, Stats& s) {
            Connection conn(o);
            // Seeds differ from those of the measured phase (t + 1000), so setup and run draw
            // different sizes.
            std::mt19937_64 rng(static_cast<std::uint64_t>(t) + 100);
            for (int i = next.fetch_add(1); i < o.objects; i = next.fetch_add(1)) {
                std::uint64_t size = pick_size(rng, o);
                std::string_view body(data.data(), static_cast<std::size_t>(size));
                auto start = Clock::now();
                Response r = conn.request("PUT", object_path(o, key_of(i)), {}, Body{body, size}, {},
                                          o.payload_hash ? harlix::util::sha256_hex(body) : std::string(harlix::s3_api::UNSIGNED_PAYLOAD));
                s.record(start, r.status, size);
            }
        });
        // Any failed setup write stops the mode, since later GETs of that key would answer 404 and
        // count as failures of the run.
        if (setup.failed() > 0) {
            Json out = summary(std::move(setup), setup_seconds);
            out["phase"] = "setup";
            return out;
        }
    }
    // Built after setup, so the duration covers only the measured phase.
    Budget budget(o);
    // Three Stats per thread (get, put, list), indexed by thread, so no thread writes another's.
    std::vector<Stats> per_op(3 * static_cast<std::size_t>(o.connections));
    auto [stats, seconds] = run_threads(o.connections, [&](int t, Stats& s) {
        Connection conn(o);
        std::mt19937_64 rng(static_cast<std::uint64_t>(t) + 1000);
        std::uniform_int_distribution<int> pct(0, 99);
        std::uniform_int_distribution<int> which(0, o.objects - 1);
        auto& gets = per_op[3 * static_cast<std::size_t>(t)];
        auto& puts = per_op[3 * static_cast<std::size_t>(t) + 1];
        auto& lists = per_op[3 * static_cast<std::size_t>(t) + 2];
        while (budget.take()) {
            int roll = pct(rng);
            auto start = Clock::now();
            try {
                // A roll of 0-69 reads, 70-89 overwrites a random existing key, 90-99 lists one
                // page of up to 100 keys.
                if (roll < 70) {
                    Response r = conn.request("GET", object_path(o, key_of(which(rng))));
                    s.record(start, r.status, r.bytes);
                    gets.record(start, r.status, r.bytes);
                } else if (roll < 90) {
                    std::uint64_t size = pick_size(rng, o);
                    std::string_view body(data.data(), static_cast<std::size_t>(size));
                    Response r = conn.request("PUT", object_path(o, key_of(which(rng))), {}, Body{body, size}, {},
                                              o.payload_hash ? harlix::util::sha256_hex(body)
                                                             : std::string(harlix::s3_api::UNSIGNED_PAYLOAD));
                    s.record(start, r.status, size);
                    puts.record(start, r.status, size);
                } else {
                    Response r = conn.request("GET", "/" + o.bucket,
                                              {{"list-type", "2"}, {"prefix", o.prefix}, {"max-keys", "100"}});
                    s.record(start, r.status, r.bytes);
                    lists.record(start, r.status, r.bytes);
                }
            } catch (const std::exception& e) {
                s.transport(e);
            }
        }
    });
    Json out = summary(std::move(stats), seconds);
    const char* names[] = {"get", "put", "list"};
    for (std::size_t k = 0; k < 3; ++k) {
        Stats op;
        for (int t = 0; t < o.connections; ++t) op.merge(per_op[3 * static_cast<std::size_t>(t) + k]);
        // Each operation's rate divides by the whole run's seconds, so the three rps values add up
        // to the total.
        Json j = summary(std::move(op), seconds);
        out[names[k]] = {{"rps", j["rps"]}, {"p50_ms", j["p50_ms"]}, {"p99_ms", j["p99_ms"]}, {"failed", j["failed"]},
                         {"unexpected_statuses", j["unexpected_statuses"]}};
    }
    return out;
}

// ---------------------------------------------------------------- load test with verification

// A write's body names its key, writer and sequence number in a first line, then bytes that
// follow from those three; so any body read back tells which write it came from and whether it
// is whole.
std::string load_body(const std::string& key, int client, std::uint64_t seq, std::size_t size) {
    // Example head: "harlix-load key=k/shared-3 client=2 seq=7 size=8192" and a newline. The rest
    // is random_block seeded with the hash of that line, so the same fields always rebuild the
    // same bytes within one process.
    std::string head = "harlix-load key=" + key + " client=" + std::to_string(client) + " seq=" + std::to_string(seq) +
                       " size=" + std::to_string(size) + "\n";
    std::uint64_t seed = std::hash<std::string>{}(head);
    // The whole body is size bytes, or the head alone when size is below its length.
    std::string body = head + random_block(size > head.size() ? size - head.size() : 0, seed);
    return body;
}

// One write to a shared key as the log records it.
struct LoadWrite {
    int client = 0;
    std::uint64_t seq = 0;
    std::string md5;
    // Taken just before the request goes out; the final check compares it with other writes'
    // acknowledgement times.
    Clock::time_point start;
    std::optional<Clock::time_point> acked;  // set when the PUT answered 200
    std::string acked_etag;
};

// Every write of every shared key, registered before its request goes out.
class WriteLog {
public:
    explicit WriteLog(int keys) : keys_(static_cast<std::size_t>(keys)) {}

    // Registered before the PUT is sent, so a reader that sees this write while it is still in
    // flight finds it. The returned index stays valid because entries are only appended.
    std::size_t begin(int key, LoadWrite w) {
        std::lock_guard lock(mutex_);
        keys_[static_cast<std::size_t>(key)].push_back(std::move(w));
        return keys_[static_cast<std::size_t>(key)].size() - 1;
    }
    // Called only after a 200; writes that failed or got no answer keep acked empty.
    void ack(int key, std::size_t index, Clock::time_point at, std::string etag) {
        std::lock_guard lock(mutex_);
        auto& w = keys_[static_cast<std::size_t>(key)][index];
        w.acked = at;
        w.acked_etag = std::move(etag);
    }
    // True when some write of the key (acknowledged or still in flight) has this MD5.
    bool knows(int key, const std::string& md5) const {
        // A linear scan over every write of the key; writes are never removed.
        std::lock_guard lock(mutex_);
        for (const auto& w : keys_[static_cast<std::size_t>(key)])
            if (w.md5 == md5) return true;
        return false;
    }
    // Returns a copy, so the caller can examine it without holding the lock.
    std::vector<LoadWrite> writes(int key) const {
        std::lock_guard lock(mutex_);
        return keys_[static_cast<std::size_t>(key)];
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::vector<LoadWrite>> keys_;
};

// Parses the first line of a load body: key, client, sequence; nothing when it is not one.
struct LoadHead {
    std::string key;
    int client = 0;
    std::uint64_t seq = 0;
    std::size_t size = 0;
};
// Only the text before the first newline is parsed; a body without a newline, or with another
// first line, gives nullopt.
std::optional<LoadHead> parse_load_head(const std::string& body) {
    auto nl = body.find('\n');
    if (nl == std::string::npos) return std::nullopt;
    LoadHead h;
    char key[256] = {};
    unsigned long long seq = 0, size = 0;
    std::string line = body.substr(0, nl);
    // %255s stops at the first space or after 255 characters, matching the size of key.
    if (std::sscanf(line.c_str(), "harlix-load key=%255s client=%d seq=%llu size=%llu", key, &h.client, &seq, &size) != 4)
        return std::nullopt;
    h.key = key;
    h.seq = seq;
    h.size = static_cast<std::size_t>(size);
    return h;
}

// A body read back is whole when it is exactly what its named write sent.
bool load_body_whole(const std::string& body, const std::string& key) {
    // Rebuilds the body from the parsed fields and compares byte for byte, so a torn, truncated or
    // mixed body fails; checking the key too catches another key's content.
    auto head = parse_load_head(body);
    return head && head->key == key && body == load_body(key, head->client, head->seq, head->size);
}

// ETags arrive in double quotes; the MD5 comparisons need the bare hex.
std::string unquote(std::string s) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    return s;
}

// Clients write, read and list concurrently while a WriteLog records every write; then one
// connection checks each key's final state; the summary then gains the check counts and the
// problems.
Json mode_load(const Options& o) {
    // Shared keys live under --prefix; the listing check below reports any other key under that
    // prefix as a problem.
    auto key_name = [&](int k) { return o.prefix + "shared-" + std::to_string(k); };
    WriteLog log(o.shared_keys);
    std::mutex problems_mutex;
    std::vector<std::string> problems;
    auto problem = [&](std::string text) {
        std::lock_guard lock(problems_mutex);
        // Keeps only the first 20 problems; any problem at all still makes main exit with 1.
        if (problems.size() < 20) problems.push_back(std::move(text));
    };
    std::atomic<std::uint64_t> reads_checked{0}, listings_checked{0};

    Budget budget(o);
    auto [stats, seconds] = run_threads(o.connections, [&](int client, Stats& s) {
        Connection conn(o);
        // A distinct seed per client, so clients pick different keys and operations.
        std::mt19937_64 rng(static_cast<std::uint64_t>(client) * 7919 + 17);
        std::uniform_int_distribution<int> pct(0, 99);
        std::uniform_int_distribution<int> pick_key(0, o.shared_keys - 1);
        // A per-client counter: the pair (client, seq) names each write uniquely.
        std::uint64_t seq = 0;
        while (budget.take()) {
            int roll = pct(rng);
            int k = pick_key(rng);
            std::string key = key_name(k);
            auto start = Clock::now();
            try {
                // A roll of 0-44 writes, 45-84 reads, 85-99 lists.
                if (roll < 45) {
                    std::string body = load_body(key, client, ++seq, static_cast<std::size_t>(pick_size(rng, o)));
                    std::string md5 = harlix::util::md5_hex(body);
                    // Logged before sending, with the start time the final check compares against
                    // acknowledgements.
                    std::size_t index = log.begin(k, LoadWrite{client, seq, md5, Clock::now(), std::nullopt, {}});
                    // Always sent with the body's SHA-256, whatever --payload-hash says.
                    Response r = conn.request("PUT", object_path(o, key), {}, Body{body, body.size()}, {},
                                              harlix::util::sha256_hex(body));
                    // The acknowledgement time is taken right after the answer, before any
                    // bookkeeping.
                    auto acked = Clock::now();
                    if (s.record(start, r.status, body.size())) {
                        log.ack(k, index, acked, r.etag);
                        // A 200 whose ETag is not the body's MD5 is recorded as a problem.
                        if (unquote(r.etag) != md5) problem("PUT " + key + " answered ETag " + r.etag + ", body MD5 " + md5);
                    }
                } else if (roll < 85) {
                    Response r = conn.request("GET", object_path(o, key), {}, {}, Sink{.keep = true});
                    // A 404 is expected until the first write of the key lands, so it counts as
                    // ok.
                    if (r.status == 404) {  // not written yet
                        s.record(start, r.status, 0, 404);
                        continue;
                    }
                    if (!s.record(start, r.status, r.bytes)) continue;
                    ++reads_checked;
                    std::string md5 = harlix::util::md5_hex(r.body);
                    // Three checks in order: the body is whole, the ETag matches it, and some
                    // logged write (even one still in flight) produced it.
                    if (!load_body_whole(r.body, key)) problem("GET " + key + " returned a body no write sent");
                    else if (unquote(r.etag) != md5) problem("GET " + key + " ETag " + r.etag + " differs from body MD5 " + md5);
                    else if (!log.knows(k, md5)) problem("GET " + key + " returned a write that was never started");
                } else {
                    Response r = conn.request("GET", "/" + o.bucket,
                                              {{"list-type", "2"}, {"prefix", o.prefix}, {"max-keys", "1000"}}, {},
                                              Sink{.keep = true});
                    if (!s.record(start, r.status, r.bytes)) continue;
                    ++listings_checked;
                    pugi::xml_document doc;
                    if (!doc.load_buffer(r.body.data(), r.body.size())) {
                        problem("listing is not XML");
                        continue;
                    }
                    // Each listed key must be a shared key, and its ETag must be the MD5 of some
                    // logged write of that key.
                    for (auto c : doc.first_child().children("Contents")) {
                        std::string listed = c.child_value("Key");
                        std::string etag = unquote(c.child_value("ETag"));
                        int lk = -1;
                        // Scans every shared key name; lk stays -1 when none matches.
                        for (int i = 0; i < o.shared_keys; ++i)
                            if (key_name(i) == listed) lk = i;
                        if (lk < 0) problem("listing shows unknown key " + listed);
                        else if (!log.knows(lk, etag)) problem("listing shows " + listed + " with ETag " + etag + " of no write");
                    }
                }
            } catch (const std::exception& e) {
                s.transport(e);
            }
        }
    });

    // Every key must now hold a write that was acknowledged and that no acknowledged write
    // started after its acknowledgement (such a later write would have replaced it).
    Connection conn(o);
    // keys_written counts keys with an acknowledged write; keys_verified those that pass every
    // check below.
    std::uint64_t keys_verified = 0, keys_written = 0;
    for (int k = 0; k < o.shared_keys; ++k) {
        std::string key = key_name(k);
        // Read after all clients have joined, so the log is complete.
        auto writes = log.writes(k);
        bool any_acked = std::any_of(writes.begin(), writes.end(), [](const LoadWrite& w) { return w.acked.has_value(); });
        Response r;
        try {
            r = conn.request("GET", object_path(o, key), {}, {}, Sink{.keep = true});
        } catch (const std::exception& e) {
            problem("final GET " + key + ": " + e.what());
            continue;
        }
        if (!any_acked) {
            // Only failed writes (or none): the key may hold one of them or nothing.
            if (r.status != 404 && r.status != 200) problem("final GET " + key + " answered " + std::to_string(r.status));
            continue;
        }
        ++keys_written;
        // After an acknowledged write, only a 200 is accepted.
        if (r.status != 200) {
            problem("final GET " + key + " answered " + std::to_string(r.status) + " after acknowledged writes");
            continue;
        }
        auto head = parse_load_head(r.body);
        if (!head || !load_body_whole(r.body, key)) {
            problem("final content of " + key + " is not a whole write");
            continue;
        }
        // Finds the write the content's head names, by client and sequence number.
        auto it = std::find_if(writes.begin(), writes.end(),
                               [&](const LoadWrite& w) { return w.client == head->client && w.seq == head->seq; });
        if (it == writes.end() || !it->acked) {
            problem("final content of " + key + " is a write that was not acknowledged");
            continue;
        }
        // Superseded means another acknowledged write started after this one was acknowledged, so
        // that write came strictly later and its content had to win. Example: A acked at t=5 and B
        // started at t=6 and acked: the key must not hold A. Had B started at t=4, the two
        // overlapped and either may remain.
        bool superseded = std::any_of(writes.begin(), writes.end(), [&](const LoadWrite& w) {
            return w.acked && &w != &*it && w.start > *it->acked;
        });
        if (superseded) {
            problem("final content of " + key + " was replaced by a later acknowledged write");
            continue;
        }
        std::string md5 = harlix::util::md5_hex(r.body);
        // Both the final GET's ETag and the ETag the PUT was acknowledged with must equal the
        // content's MD5.
        if (unquote(r.etag) != md5 || unquote(it->acked_etag) != md5) {
            problem("final ETag of " + key + " (" + r.etag + ") differs from its content's MD5 " + md5);
            continue;
        }
        // Not inside a try: a transport failure here leaves mode_load, and main reports it under
        // error.
        Response h = conn.request("HEAD", object_path(o, key));
        if (h.status != 200 || unquote(h.etag) != md5) {
            problem("HEAD " + key + " answered " + std::to_string(h.status) + " ETag " + h.etag + ", content MD5 " + md5);
            continue;
        }
        ++keys_verified;
    }

    Json out = summary(std::move(stats), seconds);
    out["clients"] = o.connections;
    out["reads_checked"] = reads_checked.load();
    out["listings_checked"] = listings_checked.load();
    out["keys_written"] = keys_written;
    out["keys_verified"] = keys_verified;
    out["problems"] = problems;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    // Parsed outside the try: option errors reported through usage() end the process with status 2
    // before any JSON is printed.
    Options o = parse_options(argc, argv);
    Json result;
    try {
        if (o.mode == "mkbucket") result = mode_mkbucket(o);
        else if (o.mode == "get") result = mode_get(o);
        else if (o.mode == "put") result = mode_put(o);
        else if (o.mode == "put-large") result = mode_put_large(o);
        else if (o.mode == "get-large") result = mode_get_large(o);
        else if (o.mode == "multipart") result = mode_multipart(o);
        else if (o.mode == "list") result = mode_list(o);
        else if (o.mode == "fill") result = mode_fill(o);
        else if (o.mode == "mixed") result = mode_mixed(o);
        else if (o.mode == "load") result = mode_load(o);
        else usage("unknown mode " + o.mode);
    } catch (const std::exception& e) {
        // An exception from a mode replaces its result with an error object and sets failed, so
        // the exit status becomes 1.
        result["error"] = e.what();
        result["failed"] = 1;
    }
    result["mode"] = o.mode;
    // Retries over the whole run, from every Connection; LoopConnection never retries.
    result["stale_retries"] = Connection::stale_retries.load();
    std::cout << result.dump() << std::endl;
    // Exit 1 when any request failed or the load mode reported a problem; a result without a
    // problems entry counts as having none.
    bool failed = result.value("failed", std::uint64_t{0}) > 0 || !result.value("problems", Json::array()).empty();
    return failed ? 1 : 0;
}
