// What every fuzz target shares: the libFuzzer entry point and the check that
// turns a broken invariant into a crash, so the fuzzer keeps the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace tessaly::fuzz {

// Prints what broke and the input (escaped, first bytes only), then aborts.
[[noreturn]] void fail(std::string_view what, std::string_view input);

// Fails unless `ok`.
inline void check(bool ok, std::string_view what, std::string_view input) {
    if (!ok) fail(what, input);
}

}  // namespace tessaly::fuzz
