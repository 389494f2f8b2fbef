// The run's report: plain text for an operator, or one JSON object for scripts.
#pragma once

#include <string>

#include "load_run.hpp"

namespace tessaly::load {

// Both end with a line feed. Latencies are in milliseconds; rates are per
// second of the measuring window.
std::string text_report(const RunResult& r);
std::string json_report(const RunResult& r);

}  // namespace tessaly::load
