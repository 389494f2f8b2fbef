#include "protocol/console.hpp"

#include <poll.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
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
std::uint64_t next_listener = 1;
// Set once under console_mutex and never freed: the writer's thread may
// still be in a write while the process ends.
ConsoleQueue* queue = nullptr;

std::string time_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S ", &local);
    return std::string(text, length);
}

// The whole text, or as much as the stream takes before it fails (its
// reader gone): the rest is lost. A stream another program left
// non-blocking is waited for rather than lost.
void write_all(ConsoleStream which, std::string_view text) {
    const int fd = which == ConsoleStream::out ? STDOUT_FILENO : STDERR_FILENO;
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n >= 0) {
            text.remove_prefix(std::size_t(n));
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd ready{fd, POLLOUT, 0};
            ::poll(&ready, 1, -1);
        } else if (errno != EINTR) {
            return;
        }
    }
}

std::string dropped_line(std::uint64_t count) {
    return console_line_start() + "WARNING: " + std::to_string(count) +
           " console lines were dropped while the output was blocked\n";
}

void write_line(ConsoleStream which, std::string_view line) {
    std::lock_guard lock(console_mutex);
    std::string text = console_line_start();
    text += line;
    text += '\n';
    const std::string_view printed(text.data(), text.size() - 1);
    for (const auto& [id, listener] : listeners) listener(which, printed);
    if (queue)
        queue->push(which, std::move(text));
    else
        write_all(which, text);
}

void append_hex(std::string& out, unsigned code, int digits) {
    static constexpr char hex[] = "0123456789abcdef";
    // Starts at the highest digit: four digits use shifts 12, 8, 4 and 0, so 0x9b becomes 009b.
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += hex[(code >> shift) & 0xF];
}

void append_escape(std::string& out, UChar32 code) {
    switch (code) {
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        case 0x1B:
            out += "\\e";
            return;
        default:
            break;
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
        case U_PARAGRAPH_SEPARATOR:
            return true;
        default:
            return false;
    }
}

}  // namespace

void console_line(std::string_view line) {
    write_line(ConsoleStream::out, line);
}

void console_warning(std::string_view line) {
    write_line(ConsoleStream::err, line);
}

void console_error(std::string_view line) {
    write_line(ConsoleStream::err, line);
}

void start_console_writer() {
    {
        std::lock_guard lock(console_mutex);
        if (queue) return;
        queue = new ConsoleQueue(write_all, dropped_line);
    }
    // A return from main, the start's refusals (status 78) among them.
    std::atexit([] { flush_console(); });
}

bool flush_console(std::chrono::milliseconds limit) {
    ConsoleQueue* writer = nullptr;
    {
        std::lock_guard lock(console_mutex);
        writer = queue;
    }
    return !writer || writer->flush(limit);
}

void set_console_time_stamps(bool on) {
    time_stamps.store(on, std::memory_order_relaxed);
}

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
