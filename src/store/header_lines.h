#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/text_lines.h"

namespace brivel {

// The identifier of a message: on the first header line (before the first empty line) whose
// first ten characters are "MESSAGE-ID" in any letter case, the text from the eleventh character
// on, at most 9999 characters; the colon and blank after the name stay. Nullopt when the header
// has no such line.
std::optional<std::string> MessageIdentifier(const TextLines& lines);

// One key of the headers index made from a header line.
struct IndexKey {
  std::string_view key;    // the text before the first colon, as it is
  std::string_view value;  // from the second character after the colon, at most 99999 characters
};

// The key of a header line; nullopt when the line holds no colon.
std::optional<IndexKey> HeaderKey(std::string_view line);

}  // namespace brivel
