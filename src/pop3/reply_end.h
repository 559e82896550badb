#pragma once

// Where a POP3 reply ends, in bytes that arrive in pieces.

#include <cstddef>
#include <string_view>

namespace brivel {

// How far the end of one reply has been found.
struct ReplyScan {
  enum class State {
    kIncomplete,  // its end has not arrived yet
    kComplete,    // it ends `end` bytes after its first byte
    kBroken,      // its first line is no status line: it never counts as complete
  };
  State state = State::kIncomplete;
  size_t end = 0;
  // No end lies before this: a scan of the same reply with more bytes goes on from here.
  size_t resume = 0;

  friend bool operator==(const ReplyScan&, const ReplyScan&) = default;
};

// Scans `reply`, the bytes of one reply from its first byte on as far as they have arrived,
// going on from `from`: the result of a scan of a shorter part of the same bytes (a fresh
// ReplyScan for the first). The reply is its status line alone when that is a refusal or `text`
// is false; after a "+OK" with `text` set it runs to the line "." CR LF that ends the text,
// found as LF "." CR LF (the server doubles the leading dot of every other text line, and every
// line ends at its LF). The result does not depend on how the bytes were split between calls.
// Each byte is looked at about once over all the calls; dots are sought with memchr.
ReplyScan ScanReply(std::string_view reply, bool text, ReplyScan from = {});

}  // namespace brivel
