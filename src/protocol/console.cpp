/*
 * Prints the operator's lines on the two standard streams and passes each on to the listeners.
 * console_line and console_warning both go through write_line, which holds console_mutex while it
 * stamps, writes, flushes and calls the listeners, so lines from several threads stay whole and
 * listeners get them in printed order. The time stamp switch is atomic because console_line_start
 * reads it without taking the lock. console_safe stands apart: it only returns escaped text.
 */
#include "protocol/console.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <atomic>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

namespace tessaly {

namespace {

std::mutex console_mutex;
std::atomic<bool> time_stamps{false};
// Guarded by console_mutex.
std::vector<std::pair<std::uint64_t, ConsoleListener>> listeners;
// Also guarded by console_mutex. Ids count up and are not reused, so an old id cannot remove a
// later listener.
std::uint64_t next_listener = 1;

std::string time_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S ", &local);
    return std::string(text, length);
}

void write_line(std::FILE* stream, ConsoleStream which, std::string_view line) {
    std::lock_guard lock(console_mutex);
    // Declared outside the if, because line may point into it until the listeners have been
    // called.
    std::string stamped = console_line_start();
    if (!stamped.empty()) {
        stamped += line;
        line = stamped;
    }
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fputc('\n', stream);
    // Failed: the line is gone, and the stream is not left marked for the next one.
    if (std::fflush(stream) != 0) std::clearerr(stream);
    // The mutex is still held and is not recursive: a listener that printed, or added or removed a
    // listener, would lock it twice on one thread.
    for (const auto& [id, listener] : listeners) listener(which, line);
}

void append_hex(std::string& out, unsigned code, int digits) {
    static constexpr char hex[] = "0123456789abcdef";
    // Starts at the highest digit: four digits use shifts 12, 8, 4 and 0, so 0x9b becomes 009b.
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += hex[(code >> shift) & 0xF];
}

void append_escape(std::string& out, UChar32 code) {
    switch (code) {
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        case 0x1B: out += "\\e"; return;
        default: break;
    }
    const auto value = static_cast<unsigned>(code);
    if (value <= 0xFFFF) {
        out += "\\u";
        append_hex(out, value, 4);
    } else {
        out += "\\U";
        append_hex(out, value, 8);
    }
}

// Controls (C0, DEL, C1), format characters (the bidirectional overrides and
// isolates, zero-width characters, the byte order mark, ...) and the line and
// paragraph separators: each can move, hide or reorder what the operator sees.
bool shown_as_escape(UChar32 code) {
    switch (u_charType(code)) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR: return true;
        default: return false;
    }
}

}  // namespace

void console_line(std::string_view line) { write_line(stdout, ConsoleStream::out, line); }

void set_console_time_stamps(bool on) { time_stamps.store(on, std::memory_order_relaxed); }

std::string console_line_start() {
    return time_stamps.load(std::memory_order_relaxed) ? time_stamp() : std::string();
}

std::uint64_t add_console_listener(ConsoleListener listener) {
    std::lock_guard lock(console_mutex);
    const std::uint64_t id = next_listener++;
    listeners.emplace_back(id, std::move(listener));
    return id;
}

void remove_console_listener(std::uint64_t id) {
    // Waits for a line being printed, so its listener calls are over before the entry goes.
    std::lock_guard lock(console_mutex);
    std::erase_if(listeners, [id](const auto& entry) { return entry.first == id; });
}

void keep_console_from_ending_the_process() {
    for (int signal : {SIGPIPE, SIGTTIN, SIGTTOU}) std::signal(signal, SIG_IGN);
}

void console_warning(std::string_view line) { write_line(stderr, ConsoleStream::err, line); }

std::string console_safe(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t length = text.size();
    std::string out;
    out.reserve(length);
    std::size_t i = 0;
    while (i < length) {
        const std::size_t start = i;
        UChar32 code;
        // Moves i past one character, or past bad bytes, for which code is negative.
        U8_NEXT(bytes, i, length, code);
        if (code == '\\') {
            // Doubled so that a backslash and an n in a name cannot be taken for an escaped line
            // break.
            out += "\\\\";
        } else if (code >= 0 && shown_as_escape(code)) {
            append_escape(out, code);
        } else {
            // Printable characters, and bytes that are not UTF-8, pass unchanged.
            out.append(text.substr(start, i - start));
        }
    }
    return out;
}

}  // namespace tessaly
