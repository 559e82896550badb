/*
 * Turns single received POP3 lines into a status, a number or a listing entry, keeping no state
 * between calls. The status check gates the octet count, and one decimal parser serves both the
 * LIST and the UIDL line. The UIDL parser applies stricter checks of its own around it. Bad input
 * is reported through the return value.
 */
#include "pop3/pop3_text.h"

#include <limits>

namespace brivel {

namespace {

// `upper` must already be in upper case: only the letters a to z of `line` are folded before the
// comparison.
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
  // Unlike "+OK", this needs no word end, so "-ERROR" counts as a refusal too.
  if (StartsWithNoCase(line, "-ERR")) return ReplyStatus::kRefused;
  return ReplyStatus::kBroken;
}

std::optional<int64_t> StatedOctets(std::string_view line) {
  if (StatusOf(line) != ReplyStatus::kOk) return std::nullopt;
  size_t i = 3;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  const size_t digits = i;
  int64_t value = 0;
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
    // A sixteenth digit, leading zeros included, gives up here, so `value` stays below 10^15 and
    // cannot overflow.
    if (i - digits >= 15) return std::nullopt;  // no message is that large
    value = value * 10 + (line[i] - '0');
  }
  // At least one digit and a blank after it are required: "+OK 1234" and "+OK 1234octets" both
  // give none.
  if (i == digits || i == line.size() || (line[i] != ' ' && line[i] != '\t')) return std::nullopt;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  const std::string_view rest = line.substr(i);
  if (!StartsWithNoCase(rest, "OCTETS")) return std::nullopt;
  if (rest.size() > 6 && rest[6] != ' ' && rest[6] != '\t' && rest[6] != '\r' && rest[6] != '\n') return std::nullopt;
  return value;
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
  // Catches empty text, blanks alone and a sign with no digit after it.
  if (i == text.size()) return std::nullopt;
  // Accumulate as a negative number so that the lowest value fits.
  constexpr int64_t kLowest = std::numeric_limits<int32_t>::min();
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 - (c - '0');
    // Checked after each digit, so a long run of digits stops long before the 64-bit value could
    // overflow.
    if (value < kLowest) return std::nullopt;
  }
  if (!negative) {
    value = -value;
    // "2147483648" passes the check in the loop as -2147483648, but negated it is one too large.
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
  // With the CR LF before the first space the length would wrap around; the size stays empty
  // instead and ends as kNumberError. For "1 120\r\n" the length is 5 - 1 - 1 = 3.
  if (line_end > space) size_text = line.substr(space + 1, line_end - space - 1);
  std::optional<int32_t> number = ParseDecimal(line.substr(0, space));
  std::optional<int32_t> size = ParseDecimal(size_text);
  if (!number || !size) return ListingLineResult::kNumberError;
  // `entry` is written only once both numbers have converted, so a failure leaves it untouched.
  entry.number = *number;
  entry.size = *size;
  return ListingLineResult::kOk;
}

std::optional<UniqueIdEntry> ParseUniqueIdLine(std::string_view line) {
  if (line.ends_with("\r\n")) {
    line.remove_suffix(2);
  } else if (line.ends_with('\n')) {
    line.remove_suffix(1);
  } else {
    return std::nullopt;
  }
  const size_t space = line.find(' ');
  if (space == 0 || space == std::string_view::npos) return std::nullopt;
  const std::string_view number = line.substr(0, space);
  const std::string_view unique_id = line.substr(space + 1);
  // Refuses the blanks and signs that ParseDecimal would let through.
  if (number.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  if (unique_id.empty() || unique_id.size() > 70) return std::nullopt;
  for (char c : unique_id) {
    // Also refuses a second space, and bytes from 0x80 up whether char is signed or not.
    if (c < 0x21 || c > 0x7E) return std::nullopt;
  }
  const std::optional<int32_t> value = ParseDecimal(number);
  if (!value || *value < 1) return std::nullopt;
  return UniqueIdEntry{*value, unique_id};
}

}  // namespace brivel
