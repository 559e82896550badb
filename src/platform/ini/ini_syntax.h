#pragma once

// The line rules of the ini format, shared by the file layer (TIniFile) and its tests and fuzz
// target. Pure functions on bytes; nothing here touches a file.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brivel::ini {

// The longest value a read gives; longer values are cut to this length.
inline constexpr size_t kMaxValueLength = 2047;

inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }
inline bool IsLineEndChar(char c) { return c == '\r' || c == '\n'; }
// A byte that may stand in a line holding nothing a reader sees.
inline bool IsBlankLineChar(char c) { return IsBlank(c) || IsLineEndChar(c); }
// The first position from `pos` on that holds no blank (the size of `text` when there is none).
// Spare room is long runs of spaces: they are passed eight bytes at a time.
size_t SkipBlanks(std::string_view text, size_t pos);

// `text` without the blanks (spaces and tabs) at either end.
inline std::string_view TrimBlanks(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// A section or key name as names are compared: blanks at either end removed, ASCII letters in
// lower case. Other bytes are compared as they are.
std::string FoldName(std::string_view name);
// The same into `out`, whose room is reused.
void FoldNameInto(std::string_view name, std::string& out);

enum class LineKind {
  kBlank,    // empty, or only blanks
  kComment,  // first non-blank character ";"
  kSection,  // first non-blank character "["
  kKey,      // holds "="
  kOther,    // anything else; readers ignore it
};

struct Line {
  LineKind kind = LineKind::kBlank;
  // kSection: the text after "[" up to the first "]" (or the line end), trimmed.
  // kKey: the text before the first "=", trimmed.
  std::string_view name;
  // kKey: the raw text after the first "=".
  std::string_view value;
};

// Classifies one line, given without its line end.
Line ClassifyLine(std::string_view text);

// `first_line` without a UTF-8 byte-order mark at its start (editors put one at the start of a
// file).
std::string_view SkipByteOrderMark(std::string_view first_line);

// The value a read gives for the raw text after "=": blanks at either end removed, then one pair
// of enclosing quotation marks (" or ') removed, then cut to kMaxValueLength.
std::string ReadValue(std::string_view raw);

// The integer rule: a text longer than two characters that begins with "0x" or "0X" is
// hexadecimal (up to 32 bits, read as the bit pattern of a 32-bit signed integer, so "0xFFFFFFFF"
// is -1); any other text is decimal with an optional "+" or "-" and must lie in the 32-bit signed
// range. The whole text must be the number: trailing or embedded junk ("12abc", "1 2"), an empty
// text, a lone sign and an out-of-range number all give no value.
std::optional<int32_t> ParseInteger(std::string_view text);

// Whether a name or value can be written so that every other line stays as it was. Names are
// taken as readers see them, with the blanks at either end removed.
//   Section names: no "]", no line end (CR, LF), no zero byte.
//   Keys: no line end, no zero byte, and not beginning with "[" (a section line) or ";" (a
//   comment). A key holding "=" is written as it is, so that it reads back as the key before its
//   first "=", whose value begins with the rest ("h=from" with the value "x" reads as "h" with
//   "from=x").
//   Values: no line end, no zero byte.
bool IsWritableSection(std::string_view name);
bool IsWritableKey(std::string_view key);
bool IsWritableValue(std::string_view value);

// The index of the first line-end byte at or after `pos` (data.size() when there is none) and in
// `*eol_length` the length of that line end: 2 for CR LF, 1 for a lone CR or LF, 0 for none. A CR
// that is the last byte of `data` counts as a lone CR.
size_t FindLineEnd(std::string_view data, size_t pos, size_t* eol_length);

}  // namespace brivel::ini
