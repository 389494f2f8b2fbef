// tessaly-bench: how many players a server takes, measured as they see it.
#include <unistd.h>

#include <cstdio>
#include <string_view>
#include <vector>

#include "load_run.hpp"
#include "options.hpp"
#include "proc_sampler.hpp"
#include "report.hpp"

int main(int argc, char** argv) {
    using namespace tessaly::load;
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    auto parsed = parse_options(args);
    if (std::holds_alternative<HelpRequested>(parsed)) {
        std::fputs(usage_text().c_str(), stdout);
        return 0;
    }
    // Bad arguments end with status 2 and an explanation on standard error, which keeps standard
    // output for the report or the help that was asked for.
    if (auto* e = std::get_if<OptionsError>(&parsed)) {
        std::fprintf(stderr, "tessaly-bench: %s\n%s", e->what.c_str(), usage_text().c_str());
        return 2;
    }
    const auto& options = std::get<LoadOptions>(parsed);
    // The process is read once before any player connects, so a wrong PID counts as a bad argument
    // and does not surface only after a long run.
    if (options.server_pid && !sample_process(*options.server_pid)) {
        std::fprintf(stderr, "tessaly-bench: --server-pid %d: no such process to read in /proc\n%s",
                     *options.server_pid, usage_text().c_str());
        return 2;
    }

    auto outcome = run_load(options, isatty(STDERR_FILENO) == 1);
    if (auto* e = std::get_if<RunError>(&outcome)) {
        std::fprintf(stderr, "tessaly-bench: %s\n", e->what.c_str());
        return 1;
    }
    const auto& result = std::get<RunResult>(outcome);
    const std::string report = options.json ? json_report(result) : text_report(result);
    std::fputs(report.c_str(), stdout);
    std::fflush(stdout);
    // The report is printed either way, but a run that admitted nobody exits with 1, so a script
    // can tell.
    return result.admitted > 0 ? 0 : 1;
}
