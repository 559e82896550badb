#include "pop3/pop3_text.h"

#include <limits>

namespace brivel {

namespace {

bool StartsWithNoCase(std::string_view line, std::string_view upper) {
  if (line.size() < upper.size()) return false;
  for (size_t i = 0; i < upper.size(); ++i) {
    char c = line[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

}  // namespace

ReplyStatus StatusOf(std::string_view line) {
  // "+OK" is a word of its own: a text line such as "+OKAY" is no success.
  if (StartsWithNoCase(line, "+OK") &&
      (line.size() == 3 || line[3] == ' ' || line[3] == '\t' || line[3] == '\r' || line[3] == '\n')) {
    return ReplyStatus::kOk;
  }
  if (StartsWithNoCase(line, "-ERR")) return ReplyStatus::kRefused;
  return ReplyStatus::kBroken;
}

bool NamesCapability(std::string_view line, std::string_view name) {
  if (!StartsWithNoCase(line, name)) return false;
  return line.size() == name.size() || line[name.size()] == ' ' || line[name.size()] == '\t' ||
         line[name.size()] == '\r' || line[name.size()] == '\n';
}

std::optional<int32_t> ParseDecimal(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return std::nullopt;
  // Accumulate as a negative number so that the lowest value fits.
  constexpr int64_t kLowest = std::numeric_limits<int32_t>::min();
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 - (c - '0');
    if (value < kLowest) return std::nullopt;
  }
  if (!negative) {
    value = -value;
    if (value > std::numeric_limits<int32_t>::max()) return std::nullopt;
  }
  return static_cast<int32_t>(value);
}

ListingLineResult ParseListingLine(std::string_view line, ListingEntry& entry) {
  size_t space = line.find(' ');
  size_t line_end = line.find("\r\n");
  if (space == std::string_view::npos || line_end == std::string_view::npos) {
    return ListingLineResult::kFormatError;
  }
  std::string_view size_text;
  if (line_end > space) size_text = line.substr(space + 1, line_end - space - 1);
  std::optional<int32_t> number = ParseDecimal(line.substr(0, space));
  std::optional<int32_t> size = ParseDecimal(size_text);
  if (!number || !size) return ListingLineResult::kNumberError;
  entry.number = *number;
  entry.size = *size;
  return ListingLineResult::kOk;
}

}  // namespace brivel
