#include "store/header_lines.h"

#include <algorithm>

#include "platform/ini/ini_syntax.h"

namespace brivel {

namespace {

constexpr std::string_view kMessageId = "MESSAGE-ID";
constexpr size_t kMaxIdentifier = 9999;

inline char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

}  // namespace

std::optional<std::string> MessageIdentifier(const TextLines& lines) {
  for (const std::string_view line : lines) {
    if (line.empty()) break;  // end of the header; a line of blanks does not end it
    if (line.size() < kMessageId.size()) continue;
    bool match = true;
    for (size_t i = 0; i < kMessageId.size() && match; ++i) match = UpperAscii(line[i]) == kMessageId[i];
    if (match) return RegisterForm(line.substr(kMessageId.size(), kMaxIdentifier));
  }
  return std::nullopt;
}

std::string RegisterForm(std::string_view identifier) {
  // One pass over the bytes (find_first_of would search the set once for every byte).
  if (std::none_of(identifier.begin(), identifier.end(),
                   [](char c) { return c == '\0' || c == '\r' || c == '\n' || c == '\\'; })) {
    return std::string(identifier);
  }
  // A backslash is doubled only where it would otherwise read as the start of an escape: before a
  // letter of one (in either case, since the register folds case) or before a byte that is
  // escaped itself.
  constexpr std::string_view kAfterEscape("0rnRN\\\0\r\n", 9);
  std::string form;
  form.reserve(identifier.size() + 16);
  for (size_t i = 0; i < identifier.size(); ++i) {
    const char c = identifier[i];
    switch (c) {
      case '\0': form += "\\0"; break;
      case '\r': form += "\\r"; break;
      case '\n': form += "\\n"; break;
      case '\\':
        form += i + 1 < identifier.size() && kAfterEscape.find(identifier[i + 1]) != std::string_view::npos
                    ? "\\\\"
                    : "\\";
        break;
      default: form += c;
    }
  }
  return form;
}

std::optional<std::string> OwnNameHeaderKey(std::string_view key) {
  const std::string_view written = ini::TrimBlanks(key);
  // Nearly every header name is told apart by its first two characters.
  if (written.size() < 2 || UpperAscii(written[0]) != 'X' || written[1] != '-') return std::nullopt;
  const std::string name = ini::FoldName(ini::TrimBlanks(written.substr(0, written.find('='))));
  const bool own = name == "x-psize" || name == "x-praw" || name == "x-pdecodenote" || name.starts_with("x-praw-") ||
                   name.starts_with("x-pattachment") || name.starts_with("x-pheader-");
  if (!own) return std::nullopt;
  return std::string(kHeaderFieldPrefix) + std::string(written);
}

std::string ZeroBytesAsBlanks(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\0', ' ');
  return out;
}

std::optional<IndexKey> HeaderKey(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // The colon and the one character after it (normally a blank) are dropped, whatever it is.
  std::string_view value = colon + 2 <= line.size() ? line.substr(colon + 2, kMaxIndexValue) : std::string_view{};
  return IndexKey{line.substr(0, colon), value};
}

}  // namespace brivel
