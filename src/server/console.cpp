/*
 * Writes whole lines to standard output and standard error under one shared mutex, so that lines
 * from different threads do not mix. The writers pass bytes on unchanged, so callers run text from
 * players through console_safe first, which makes control characters visible.
 */
#include "server/console.hpp"

#include <csignal>
#include <cstdio>
#include <mutex>

namespace tessaly {

namespace {

std::mutex console_mutex;

void write_line(std::FILE* stream, std::string_view line) {
    std::lock_guard lock(console_mutex);
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    // Failed: the line is gone, and the stream is not left marked for the next one.
    if (std::fflush(stream) != 0) std::clearerr(stream);
}

void append_escape(std::string& out, unsigned code) {
    static constexpr char hex[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += hex[(code >> shift) & 0xF];
}

}  // namespace

void console_line(std::string_view line) { write_line(stdout, line); }

void keep_console_from_ending_the_process() {
    // With SIGPIPE ignored, a write to a closed pipe fails instead of ending the process; with
    // SIGTTIN ignored, a background read fails with EIO.
    for (int signal : {SIGPIPE, SIGTTIN, SIGTTOU}) std::signal(signal, SIG_IGN);
}

void console_warning(std::string_view line) { write_line(stderr, line); }

std::string console_safe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A signed char would make bytes from 0x80 up negative, and they would pass for control
        // characters.
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            switch (c) {
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case 0x1B: out += "\\e"; break;
                default: append_escape(out, c);
            }
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // C1 controls (U+0080..U+009F) include the one-byte CSI.
            append_escape(out, static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else if (c == '\\') {
            // Doubled, so that a typed backslash and n cannot be taken for an escaped line feed.
            out += "\\\\";
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace tessaly
