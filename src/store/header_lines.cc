#include "store/header_lines.h"

namespace brivel {

namespace {

constexpr std::string_view kMessageId = "MESSAGE-ID";
constexpr size_t kMaxIdentifier = 9999;
constexpr size_t kMaxValue = 99999;

inline char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

}  // namespace

std::optional<std::string> MessageIdentifier(const TextLines& lines) {
  for (const std::string_view line : lines) {
    if (line.empty()) break;  // end of the header; a line of blanks does not end it
    if (line.size() < kMessageId.size()) continue;
    bool match = true;
    for (size_t i = 0; i < kMessageId.size() && match; ++i) match = UpperAscii(line[i]) == kMessageId[i];
    if (match) return std::string(line.substr(kMessageId.size(), kMaxIdentifier));
  }
  return std::nullopt;
}

std::optional<IndexKey> HeaderKey(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // The colon and the one character after it (normally a blank) are dropped, whatever it is.
  std::string_view value = colon + 2 <= line.size() ? line.substr(colon + 2, kMaxValue) : std::string_view{};
  return IndexKey{line.substr(0, colon), value};
}

}  // namespace brivel
