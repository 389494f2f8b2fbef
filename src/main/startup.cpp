#include "main/startup.hpp"

#include "config/config.hpp"
#include "game/hub.hpp"
#include "game/locked_hub.hpp"
#include "game/world_file.hpp"
#include "server/address_hints.hpp"
#include "server/console.hpp"
#include "server/console_reader.hpp"
#include "server/listener.hpp"
#include "server/shutdown.hpp"
#include "server/ticker.hpp"
#include "server/worker_count.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tessaly {

namespace net = boost::asio;

namespace {

constexpr int fatal_status = 101;

// Reports a fatal error and ends the process at once; nothing is saved.
[[noreturn]] void fatal(std::string_view what, std::string_view error) {
    std::string line;
    line.append(what).append(": ").append(error).push_back('\n');
    std::fflush(stdout);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::_Exit(fatal_status);
}

// Runs the runtime's work on the calling thread; an exception escaping any
// handler ends the process.
void serve(net::io_context& ioc) {
    try {
        ioc.run();
    } catch (const std::exception& e) {
        fatal("Server failed", e.what());
    } catch (...) {
        fatal("Server failed", "unknown error");
    }
}

// The io_context and its workers: the main thread joins them once serving.
class Runtime {
public:
    explicit Runtime(std::size_t threads) : ioc_(static_cast<int>(threads)) {
        try {
            for (std::size_t i = 1; i < threads; ++i) {
                workers_.emplace_back([this] { serve(ioc_); });
            }
        } catch (...) {
            ioc_.stop();  // joinable threads must not outlive a failed start
            for (auto& worker : workers_) worker.join();
            throw;
        }
    }

    net::io_context& ioc() { return ioc_; }

    // Only returns should the work ever run out.
    void serve_here() {
        serve(ioc_);
        guard_.reset();
        for (auto& worker : workers_) worker.join();
    }

private:
    net::io_context ioc_;
    net::executor_work_guard<net::io_context::executor_type> guard_{ioc_.get_executor()};
    std::vector<std::thread> workers_;
};

std::string mode_text(const ServerConfig& config) {
    if (config.open) return "open (anyone can join, no password)";
    return "whitelist (" + std::to_string(config.whitelist.size()) + " players with password)";
}

void print_banner(const ServerConfig& config, std::uint32_t seed, const LoadedWorld* loaded) {
    const std::string port = std::to_string(config.port);
    console_line("Tessaly Server \u00b7 Seed " + std::to_string(seed) + " \u00b7 Mode: " +
                 mode_text(config));
    console_line(world_line(config.world_path, loaded));
    console_line("Listening on 0.0.0.0:" + port);
    console_line("  Join yourself:     ws://localhost:" + port);
    if (auto lan = local_lan_ip()) console_line("  Friends on LAN:    ws://" + lan->to_string() + ":" + port);
    start_upnp(config.port, config.upnp);
}

}  // namespace

int run_server() {
    std::unique_ptr<Runtime> runtime;
    try {
        runtime = std::make_unique<Runtime>(worker_count());
    } catch (const std::exception& e) {
        fatal("Failed building the Runtime", e.what());
    }

    ServerConfig config = load_config(ConfigEnv::from_process(), std::cout, std::cerr);
    std::cout.flush();
    const net::ip::tcp::endpoint bind_address(net::ip::address_v4::any(), config.port);

    std::optional<LoadedWorld> loaded;
    if (config.world_path) loaded = load_world(*config.world_path);
    const std::uint32_t seed = loaded && loaded->seed ? *loaded->seed : config.seed;
    print_banner(config, seed, loaded ? &*loaded : nullptr);

    // Filled before it is shared, so no lock is needed yet.
    Hub hub(std::move(config.whitelist), config.open, seed);
    hub.world_path = std::move(config.world_path);
    if (loaded) install_world(hub, std::move(*loaded));
    auto shared = std::make_shared<LockedHub>(runtime->ioc().get_executor(), std::move(hub));

    start_shutdown_watcher(runtime->ioc().get_executor(), shared);
    start_ticker(shared);
    start_console(shared, [shared] { stop_server(shared); });

    auto listener = std::make_shared<Listener>(runtime->ioc(), shared);
    if (auto ec = listener->bind(bind_address)) fatal("Failed to bind address", ec.message());
    listener->run();

    runtime->serve_here();
    return 0;
}

}  // namespace tessaly
