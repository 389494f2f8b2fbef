/*
 * Turns replies into tagged lines and received bytes back into frames. Bytes go in through feed,
 * next then gives whole lines until it has none, and parse_control_frame takes each line apart.
 */
#include "server/control_protocol.hpp"

namespace tessaly {

std::string control_frame(char tag, std::string_view text) {
    std::string frames;
    for (;;) {
        const auto end = text.find('\n');
        frames += tag;
        frames += ' ';
        frames.append(text.substr(0, end));
        frames += '\n';
        if (end == std::string_view::npos) return frames;
        text.remove_prefix(end + 1);
    }
}

std::string control_end(bool failed) {
    return control_frame(control_tag::end, failed ? "failed" : "ok");
}

std::optional<ControlFrame> parse_control_frame(std::string_view line) {
    // "c status" gives tag 'c' with "status", a lone "a" gives an empty text, and "cs" is no
    // frame.
    if (line.empty() || (line.size() > 1 && line[1] != ' ')) return std::nullopt;
    return ControlFrame{line[0], std::string(line.size() > 1 ? line.substr(2) : "")};
}

void LineSplitter::feed(std::string_view bytes) {
    if (too_long_) return;
    // Lines already handed out are dropped here, once per feed; next itself only moves begin_.
    pending_.erase(0, begin_);
    begin_ = 0;
    pending_.append(bytes);
}

std::optional<std::string> LineSplitter::next() {
    if (too_long_) return std::nullopt;
    const auto end = pending_.find('\n', begin_);
    const std::size_t length = (end == std::string::npos ? pending_.size() : end) - begin_;
    // An unfinished line counts too, so an endless one is caught before its line feed comes.
    if (length > limit_) {
        too_long_ = true;
        pending_.clear();
        begin_ = 0;
        return std::nullopt;
    }
    if (end == std::string::npos) return std::nullopt;
    std::string line = pending_.substr(begin_, length);
    begin_ = end + 1;
    return line;
}

}  // namespace tessaly
