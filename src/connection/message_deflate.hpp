// One message at a time through deflate, as permessage-deflate carries it
// when neither side keeps its context between messages: raw deflate ended by
// a sync flush, whose closing 00 00 ff ff is left off on the wire and put
// back before inflating. Each thread keeps one compressor and one inflater,
// reset for every message, so no connection holds either.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessaly {

// Texts shorter than this go out plain to every connection: deflate saves a
// few bytes on them at most (a "set" of 61 bytes comes to 58, a "pong" grows)
// and costs a compressor's reset each.
inline constexpr std::size_t min_compressed_size = 128;

// The payload of a compressed message for `text`, its tail left off.
std::string deflate_message(std::string_view text);

// The whole frame a compressed connection gets for `text`: one text frame
// with RSV1 set. Empty when the text is shorter than min_compressed_size or
// would not come out shorter: the plain frame serves then.
std::string compressed_text_frame(std::string_view text);

enum class InflateOutcome {
    done,
    too_big,  // more than the limit would come out
    broken,   // not a deflate stream, or one that needs an earlier message
};

// Inflates a compressed message's payload into `out` (replacing what it held).
// At most `limit` bytes are ever held in `out`: a message that inflates to
// more is given up as too_big as soon as the limit is passed.
InflateOutcome inflate_message(std::string_view payload, std::string& out, std::size_t limit);

}  // namespace tessaly
