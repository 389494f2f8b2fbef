// The control socket's lines, the same for the server and for its `ctl` and
// `console` clients. Each line is one frame: a tag, a space, a text, a line
// feed (docs/architecture.md lists the tags).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tessaly {

namespace control_tag {
// From the client.
inline constexpr char command = 'c';  // run the text as a console line
inline constexpr char attach = 'a';   // from now on, every line the console prints
// From the server.
inline constexpr char reply = 'r';    // a line of the command's reply
inline constexpr char out = 'o';      // a console line on standard output
inline constexpr char err = 'e';      // a console line on standard error
inline constexpr char end = '.';      // the reply's end: "ok" or "failed"
inline constexpr char refused = '!';  // why the server ends the connection; nothing follows
}  // namespace control_tag

// The longest frame either side accepts, its line feed not counted.
inline constexpr std::size_t control_line_limit = 64 * 1024;

struct ControlFrame {
    char tag = 0;
    std::string text;
};

// The frame of `text`; a text of several lines gives one frame for each.
std::string control_frame(char tag, std::string_view text);
// The reply's end.
std::string control_end(bool failed);
// Nothing for a line that is not a frame.
std::optional<ControlFrame> parse_control_frame(std::string_view line);

// Whole lines out of the bytes as they come, each at most `limit` bytes; a
// longer one makes the stream unusable (too_long), and it is never held whole.
class LineSplitter {
public:
    explicit LineSplitter(std::size_t limit = control_line_limit) : limit_(limit) {}
    void feed(std::string_view bytes);
    // The next whole line, without its line feed.
    std::optional<std::string> next();
    bool too_long() const { return too_long_; }

private:
    std::size_t limit_;
    std::string pending_;
    std::size_t begin_ = 0;  // where the next line starts in pending_
    bool too_long_ = false;
};

}  // namespace tessaly
