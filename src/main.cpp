// The harlix command: checks or shows the configuration, or runs the S3 API server, the
// console server, or both (the API in a child process bound to this one's life).
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/config.hpp"
#include "app/factory.hpp"
#include "app/http/server.hpp"
#include "util/encoding.hpp"
#include "util/fs.hpp"
#include "util/time.hpp"

namespace {

using namespace harlix;

// These strings appear only in the help text and the startup line; the server's actual settings
// come from serve, not from them.
constexpr const char* kProductionServer = "Harlix production server (Boost.Beast, 64 workers)";
constexpr const char* kDevelopmentServer = "Harlix development server (Boost.Beast, 8 workers)";

#ifdef HARLIX_RELEASE_BUILD
constexpr bool kReleaseBuild = true;
#else
constexpr bool kReleaseBuild = false;
#endif

std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

bool app_debug() {
    // Case-insensitive: "1", "true" or "yes" enable debug; unset or any other value gives false.
    auto v = util::ascii_lower(env_or("APP_DEBUG", "0"));
    return v == "1" || v == "true" || v == "yes";
}

bool has_critical(const std::vector<std::string>& issues) {
    // rfind at position 0 is a prefix test: "CRITICAL: x" counts, "note CRITICAL:" does not.
    for (const auto& i : issues)
        if (i.rfind("CRITICAL:", 0) == 0) return true;
    return false;
}

// The server's options from the settings, read before any server starts.
http::ServerOptions server_options_from(const app::AppConfig& cfg) {
    http::ServerOptions options;
    options.header_timeout = std::chrono::seconds(cfg.http_header_timeout);
    options.idle_timeout = std::chrono::seconds(cfg.http_idle_timeout);
    options.io_timeout = std::chrono::seconds(cfg.http_io_timeout);
    return options;
}

// Filled in main before the API child is forked, so the child gets the configured timeouts through
// its copy of this global.
http::ServerOptions server_defaults;

// Every client connection is a descriptor: take the whole hard limit, since the usual soft limit
// of 1024 is used up by a thousand idle clients.
void raise_open_file_limit() {
    rlimit limit{};
    // Raises only the soft limit, and only when it is below the hard limit; a failing setrlimit is
    // ignored.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int serve(std::unique_ptr<app::Application> application, std::uint16_t port, bool production) {
    http::ServerOptions options = server_defaults;
    options.host = env_or("APP_HOST", "0.0.0.0");
    options.port = port;
    // Production keeps the default worker count; development sets 8 workers and reads APP_DEBUG.
    if (production) {
        options.server_name = "Harlix";
    } else {
        options.server_name = "Harlix-dev";
        options.worker_threads = 8;
        application->debug = app_debug();
        if (application->debug) std::cerr << "DEBUG MODE ENABLED - DO NOT USE IN PRODUCTION" << std::endl;
    }
    auto* app = application.get();
    if (app->quick_request) options.answer_inline = app->quick_request;
    // The handler captures a raw pointer; application outlives server because server is declared
    // later and is destroyed first.
    http::HttpServer server(options, [app](http::Request& r) { return app->handle(r); });
    server.run();
    return 0;
}

int serve_api(std::uint16_t port, bool production) { return serve(app::create_api_app(), port, production); }
int serve_ui(std::uint16_t port, bool production) { return serve(app::create_ui_app(), port, production); }

// -1 means no child; stop_child and the signal handler both act only on a positive id.
pid_t api_child = -1;

void stop_child() {
    if (api_child > 0) {
        ::kill(api_child, SIGTERM);
        ::waitpid(api_child, nullptr, 0);
        api_child = -1;
    }
}

void on_stop_signal(int) {
    if (api_child > 0) ::kill(api_child, SIGTERM);
    // Ends at once with status 0, skipping exit handlers and stream flushing, without waiting for
    // the child.
    std::_Exit(0);
}

// Runs serve_api in a child process that the kernel stops when this process dies.
pid_t start_api_child(std::uint16_t port, bool production) {
    // Recorded before the fork so the child can tell whether the parent died before
    // PR_SET_PDEATHSIG took effect.
    pid_t parent = ::getpid();
    // Flushed so that buffered output is not written twice, once by each process.
    std::cout.flush();
    pid_t pid = ::fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) std::_Exit(0);  // the parent is already gone
        int status = 1;
        try {
            status = serve_api(port, production);
        } catch (const std::exception& e) {
            std::cerr << "API server failed: " << e.what() << std::endl;
        }
        std::cout.flush();
        // _Exit keeps the child from returning into main, where it would go on to run the parent's
        // remaining steps, and skips the destructors it inherited.
        std::_Exit(status);
    }
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App cli{"Harlix: runs the S3-compatible API server and the web console"};
    cli.name("harlix");
    std::string mode = "both";
    int api_port = 5000;
    int ui_port = 5100;
    bool prod = false, dev = false, check_config = false, show_config = false;
    cli.add_option("--mode", mode, "Which servers to run")->check(CLI::IsMember({"api", "ui", "both"}))->capture_default_str();
    cli.add_option("--api-port", api_port, "TCP port of the S3 API server")->check(CLI::Range(0, 65535))->capture_default_str();
    cli.add_option("--ui-port", ui_port, "TCP port of the web console server")->check(CLI::Range(0, 65535))->capture_default_str();
    cli.add_flag("--prod", prod, std::string("Run in production mode with the production HTTP server: ") + kProductionServer);
    cli.add_flag("--dev", dev, std::string("Force development mode with the development HTTP server: ") + kDevelopmentServer);
    cli.add_flag("--check-config", check_config, "Validate configuration and exit");
    cli.add_flag("--show-config", show_config, "Show configuration summary and exit");
    try {
        cli.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return cli.exit(e);
    } catch (const CLI::ParseError& e) {
        std::cerr << cli.help() << "harlix: error: " << e.what() << std::endl;
        // Parse errors print the help text followed by the error, and exit with status 2.
        return 2;
    }

    try {
        if (check_config || show_config) {
            auto cfg = app::AppConfig::from_env();
            cfg.print_startup_summary();
            // --check-config exits 1 on any CRITICAL issue; --show-config alone only prints the
            // summary and exits 0.
            if (check_config) return has_critical(cfg.validate_and_report()) ? 1 : 0;
            return 0;
        }

        // --prod always wins; a release build defaults to production unless --dev is given; other
        // builds run in development unless --prod is given. Both flags together on a release build
        // give production.
        bool production = prod || (kReleaseBuild && !dev);
        auto cfg = app::AppConfig::from_env();
        server_defaults = server_options_from(cfg);
        raise_open_file_limit();
        auto system_dir = cfg.storage_root / ".harlix.sys";
        auto marker = system_dir / ".initialized";
        // Validation runs only while the marker is absent; once the marker is written, later
        // starts skip it.
        if (!std::filesystem::exists(marker)) {
            cfg.print_startup_summary();
            if (has_critical(cfg.validate_and_report())) {
                std::cout << "ABORTING: Critical configuration issues detected. Fix them before starting." << std::endl;
                return 1;
            }
            try {
                std::filesystem::create_directories(system_dir);
                util::atomic_write_file(marker, "Initialized on " + util::local_iso(std::chrono::system_clock::now()) + "\n");
            } catch (const std::exception&) {
                // Not fatal: the first-start check simply runs again next time.
            }
        }

        std::cout << (production ? "Running in production mode (" : "Running in development mode (")
                  << (production ? kProductionServer : kDevelopmentServer) << ")" << std::endl;

        if (mode == "api" || mode == "both") {
            std::cout << "Starting API server on port " << api_port << "..." << std::endl;
            // Forked after server_defaults and the file limit are set, so the child starts with
            // both.
            api_child = start_api_child(static_cast<std::uint16_t>(api_port), production);
        }
        if (mode == "ui" || mode == "both") {
            std::cout << "Starting UI server on port " << ui_port << "..." << std::endl;
            // When serve_ui returns, the API child is stopped and reaped before main exits with
            // the UI server's status.
            int status = serve_ui(static_cast<std::uint16_t>(ui_port), production);
            stop_child();
            return status;
        }
        // API only: wait for the child; an interrupt ends the wait quietly.
        std::signal(SIGINT, on_stop_signal);
        // Installed after the fork, so the child keeps the dispositions it had when it was forked.
        std::signal(SIGTERM, on_stop_signal);
        int status = 0;
        // Retries only on EINTR; any other error ends the loop with status left at 0.
        while (::waitpid(api_child, &status, 0) < 0 && errno == EINTR) {
        }
        // A child ended by a signal gives exit status 1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
        // Stops any child already forked before the failure.
        stop_child();
        return 1;
    }
}
