#include "main/startup.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>

#include "config/config.hpp"
#include "connection/memory_return.hpp"
#include "disk/bans_file.hpp"
#include "disk/config_file_io.hpp"
#include "disk/world_backups.hpp"
#include "disk/world_claim.hpp"
#include "disk/world_file.hpp"
#include "game/hub.hpp"
#include "game/locked_hub.hpp"
#include "protocol/console.hpp"
#include "protocol/metrics.hpp"
#include "server/address_hints.hpp"
#include "server/backup_timer.hpp"
#include "server/console_reader.hpp"
#include "server/console_runner.hpp"
#include "server/control_socket.hpp"
#include "server/descriptor_limit.hpp"
#include "server/fatal.hpp"
#include "server/listener.hpp"
#include "server/running_server.hpp"
#include "server/save_return.hpp"
#include "server/shutdown.hpp"
#include "server/stop_countdown.hpp"
#include "server/ticker.hpp"
#include "server/worker_count.hpp"
#include "server/worker_pool.hpp"

namespace tessaly {

namespace net = boost::asio;

namespace {

// The banner line and the world line are settled before the hub takes the
// configuration and the world.
void print_banner(const std::string& banner, const std::string& world, const Listening& listening,
                  bool upnp) {
    const std::string port = std::to_string(listening.port);
    const auto families = listening_lines(listening);
    console_line(banner);
    console_line(world);
    console_line(families.front());
    if (listening.warning) console_warning(*listening.warning);
    console_line("  Join yourself:     ws://localhost:" + port);
    if (auto lan = local_lan_ip())
        console_line("  Friends on LAN:    ws://" + lan->to_string() + ":" + port);
    if (listening.ipv6)
        for (const auto& line : ipv6_hint_lines(listening.port, global_ipv6_addresses()))
            console_line(line);
    start_upnp(listening.port, upnp);
    // The second family's line comes after the banner, whose lines stay as
    // hosts and their scripts know them.
    for (std::size_t i = 1; i < families.size(); ++i) console_line(families[i]);
}

WorldClaim claim_world_or_stop(const std::optional<std::filesystem::path>& world_path) {
    if (!world_path) return {};
    auto claim = claim_world_file(*world_path);
    if (auto* in_use = std::get_if<std::string>(&claim))
        fatal("World file in use", *in_use, world_in_use_status);
    return std::move(std::get<WorldClaim>(claim));
}

// load_config's lines, printed once the file has said whether they carry the time.
std::optional<ServerConfig> load_config_for_console(const ConfigEnv& env) {
    std::ostringstream out, err;
    auto settled = load_config(env, out, err);
    if (settled) set_console_time_stamps(settled->log_time);
    std::string line;
    for (std::istringstream lines(out.str()); std::getline(lines, line);) console_line(line);
    for (std::istringstream lines(err.str()); std::getline(lines, line);) console_warning(line);
    return settled;
}

}  // namespace

int run_server() {
    // First: the banner may already go to a pipe whose reader has gone, or
    // to one that nobody reads.
    keep_console_from_ending_the_process();
    start_console_writer();
    // Before the loops and the listener take theirs: each player holds one.
    raise_descriptor_limit();
    // Before any thread allocates.
    tune_allocator();
    std::unique_ptr<WorkerPool> workers;
    try {
        workers = std::make_unique<WorkerPool>(worker_count(), allowed_processors());
    } catch (const std::exception& e) {
        fatal("Failed building the Runtime", e.what());
    }

    const ConfigEnv env = ConfigEnv::from_process();
    std::optional<ServerConfig> settled = load_config_for_console(env);
    if (!settled) return config_failure_status;  // reported; nothing listens or is written
    ServerConfig config = std::move(*settled);
    // Like the configuration: a bans file that cannot be used stops the start.
    std::ostringstream bans_err;
    std::optional<Bans> bans = load_bans(config.bans_path, bans_err);
    std::string line;
    for (std::istringstream lines(bans_err.str()); std::getline(lines, line);)
        console_warning(line);
    if (!bans) return config_failure_status;
    auto running = std::make_shared<RunningServer>();
    running->config_env = env;
    // What the whitelist commands expect to find in the file.
    auto config_text = read_config_file(config_file_path(env));
    if (auto* text = std::get_if<std::string>(&config_text))
        running->config_text->text = std::move(*text);
    running->config = config;
    const net::ip::tcp::endpoint bind_address(net::ip::address_v4::any(), config.port);

    // Held until the process ends: one server per world file.
    const WorldClaim claim = claim_world_or_stop(config.world_path);
    std::optional<LoadedWorld> loaded;
    if (config.world_path) loaded = load_world(*config.world_path);
    if (loaded) running->world_bytes_at_start = file_bytes(*config.world_path);
    const std::uint32_t seed = loaded && loaded->seed ? *loaded->seed : config.seed;
    const std::string banner =
        "Tessaly Server \u00b7 Seed " + std::to_string(seed) + " \u00b7 Mode: " + mode_text(config);
    const std::string world = world_line(config.world_path, loaded ? &*loaded : nullptr,
                                         claim.unsaveable ? &*claim.unsaveable : nullptr);

    // Filled before it is shared, so no lock is needed yet.
    Hub hub(std::move(config.whitelist), config.open, seed, std::move(config.world_path));
    hub.set_max_players(config.max_players);
    apply_fairness_limits(hub, config);
    hub.set_motd(config.motd);
    if (loaded) hub.install_world(std::move(*loaded));
    hub.install_bans(std::move(*bans), config.bans_path);
    auto shared = std::make_shared<LockedHub>(std::move(hub));
    const auto home = workers->home().get_executor();
    // The game's work that finds the hub held runs on the home loop, never on a worker.
    shared->run_queued_on(home);
    // Caught before the banner shows, so that a stop signal from then on saves
    // and stops; it is answered once the home loop runs.
    start_shutdown_watcher(home, shared);

    // Bound before the banner, so that it shows the port really taken (the
    // system's choice for port 0); a failure is reported after the banner.
    auto listener = std::make_shared<Listener>(*workers, shared);
    listener->trust_proxies(config.trusted_proxies);
    listener->budget_partial_messages(std::size_t{config.partial_messages_mib} << 20);
    listener->set_connection_options(
        {config.compression, std::chrono::milliseconds(config.relay_batch_ms)});
    metrics::serve_metrics(config.metrics);
    const Listening listening = listen_on_both_families(*listener, config.port);
    print_banner(banner, world, listening, config.upnp);
    if (listening.failure) {
        std::ostringstream tried;
        tried << "Failed to bind address " << bind_address;
        fatal(tried.str(), listening.failure.message());
    }

    start_saves(home, shared);
    start_ticker(home, shared);
    start_backups(home, shared, running);
    // The console commands' disk work: off the home loop, which runs the hub's queued work.
    static boost::asio::thread_pool preparing(1);
    const ConsoleTarget consoles{home, shared, [shared] { stop_server(shared); }, running,
                                 preparing.get_executor()};
    running->stop_countdown = std::make_shared<StopCountdown>(home, shared, consoles.stop);
    if (auto warning = ops_warning(running->config)) console_warning(*warning);
    net::post(home, [consoles, ops = op_keys(running->config)]() mutable {
        consoles.hub->with([consoles, ops = std::move(ops)](Hub& h) mutable {
            h.set_ops(std::move(ops),
                      [consoles](std::uint32_t pid, const std::string& name, std::string line) {
                          run_op_line(consoles, pid, name, std::move(line));
                      });
        });
    });
    start_console(consoles);
    start_control_socket(consoles, config.control_socket);

    listener->run();
    workers->serve_here();
    return 0;
}

}  // namespace tessaly
