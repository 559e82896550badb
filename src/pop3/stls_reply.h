#pragma once

#include <string_view>

namespace brivel {

// What the server's answer to "STLS" allows.
enum class StlsReply {
  kGoAhead,   // "+OK" (alone or followed by a blank and text) and nothing after it: the handshake
  kRefused,   // any other line: "-ERR", an unknown reply, "+OKAY"
  kInjected,  // "+OK", but bytes came after it before the handshake: they were never protected
};

// Judges `line`, the reply to "STLS" as received (with its line end), and `after`, the bytes
// that arrived behind it.
StlsReply JudgeStlsReply(std::string_view line, std::string_view after);

}  // namespace brivel
