/*
 * Reports a broken invariant on stderr with a readable excerpt of the input, then aborts so the
 * process ends abnormally.
 */
#include "fuzz_check.hpp"

#include <cstdio>
#include <cstdlib>

namespace tessaly::fuzz {

void fail(std::string_view what, std::string_view input) {
    constexpr std::size_t shown = 512;
    std::fprintf(stderr,
                 "INVARIANT BROKEN: %.*s\ninput (%zu bytes): ", static_cast<int>(what.size()),
                 what.data(), input.size());
    for (std::size_t i = 0; i < input.size() && i < shown; ++i) {
        auto c = static_cast<unsigned char>(input[i]);
        // Backslash is escaped too, so a printed \x0a always stands for one byte.
        if (c >= 0x20 && c < 0x7f && c != '\\')
            std::fputc(c, stderr);
        else
            std::fprintf(stderr, "\\x%02x", c);
    }
    std::fputs(input.size() > shown ? "...\n" : "\n", stderr);
    std::abort();
}

}  // namespace tessaly::fuzz
