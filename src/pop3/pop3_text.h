#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brivel {

// The line rules of the POP3 dialogue, each in one place. Every line is taken as received, with
// its line end.

// True for the line that ends a multi-line reply: "." directly followed by CR LF.
inline bool IsEndOfText(std::string_view line) { return line == ".\r\n"; }

// What a status line (the greeting, or the first line of a reply) says.
enum class ReplyStatus {
  kOk,       // begins with "+OK", in any letter case, followed by a blank, the line end or nothing
  kRefused,  // begins with "-ERR", in any letter case
  kBroken,   // anything else: no status line where one is due, so the dialogue is out of step
};

ReplyStatus StatusOf(std::string_view line);

// The octet count that a positive reply to "retr" states, in the manner "+OK 1234 octets" (any
// letter case; further words may follow). None for a status line that states no count.
std::optional<int64_t> StatedOctets(std::string_view status_line);

// The stored form of a text line of a multi-line reply: its line end removed (CR LF, or a lone
// LF from a server that sends one), then a leading "." removed (the server doubles a leading dot).
inline std::string_view TextLineContent(std::string_view line) {
  if (line.ends_with("\r\n")) {
    line.remove_suffix(2);
  } else if (line.ends_with('\n')) {
    line.remove_suffix(1);
  }
  if (line.starts_with('.')) line.remove_prefix(1);
  return line;
}

// True for a line of the capability list ("CAPA") that names the capability `name` (given in
// upper case): its first word, in any letter case, followed by a blank, the line end or nothing.
bool NamesCapability(std::string_view line, std::string_view name);

// A decimal integer that may be preceded by blanks and a sign. Empty text, anything after the
// digits or a value outside 32 bits gives none.
std::optional<int32_t> ParseDecimal(std::string_view text);

enum class ListingLineResult {
  kOk,
  kFormatError,  // no space, or no CR LF
  kNumberError,  // the number before the first space or the size after it does not convert
};

struct ListingEntry {
  int32_t number = 0;
  int32_t size = 0;
};

// One line of the LIST reply: "number SP size CR LF". The number is the text before the first
// space, the size the text between that space and the first CR LF.
ListingLineResult ParseListingLine(std::string_view line, ListingEntry& entry);

// One line of the UIDL reply: "number SP unique-id CR LF" (a lone LF is taken for CR LF), the
// number in decimal digits only and the unique id 1 to 70 printable characters 0x21 to 0x7E, with
// nothing else on the line. Nullopt for any other line, so that a message is never taken for
// another on a guess.
struct UniqueIdEntry {
  int32_t number = 0;
  std::string_view unique_id;  // views into the line
};
std::optional<UniqueIdEntry> ParseUniqueIdLine(std::string_view line);

}  // namespace brivel
