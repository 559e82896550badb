/*
 * Finds header fields in a list of lines, picks parameters out of their values, and trims the
 * blanks and empty lines around text. The HeaderValue overloads share one template, which joins a
 * field's continuation lines into a single string; ParamValue can then search that string. Letter
 * case is ignored for ASCII only, and blanks are spaces and tabs. An absent header gives an empty
 * string, while an absent parameter gives kNotFoundMarker.
 */
#include "mime/header_text.h"

#include <algorithm>

namespace brivel {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

char UpperChar(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// An empty prefix matches any text, so an empty header name selects the first line.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (UpperChar(text[i]) != UpperChar(prefix[i])) return false;
  }
  return true;
}

std::string_view TrimmedView(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size() && IsBlank(text[begin])) ++begin;
  size_t end = text.size();
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

}  // namespace

std::string UpperAscii(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = UpperChar(c);
  return upper;
}

std::string TrimBlanks(std::string_view text) { return std::string(TrimmedView(text)); }

void TrimEmptyLines(LineList& lines) {
  size_t end = lines.size();
  while (end > 0 && lines[end - 1].empty()) --end;
  size_t begin = 0;
  while (begin < end && lines[begin].empty()) ++begin;
  // The tail goes first, so that begin still points at the right line. If all lines are empty, end
  // is 0 and this call clears the list.
  lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(end), lines.end());
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(begin));
}

template <typename Lines>
std::string HeaderValueIn(const Lines& lines, std::string_view name, size_t cut) {
  // Limits both matching and the value to the first `cut` characters; npos leaves the line whole.
  auto cut_line = [cut](std::string_view line) { return line.substr(0, std::min(line.size(), cut)); };
  auto it = lines.begin();
  const auto end = lines.end();
  while (it != end && !StartsWithNoCase(cut_line(*it), name)) ++it;
  if (it == end) return {};

  std::string_view line = cut_line(*it);
  size_t colon = line.find(':');
  std::string value;
  if (colon != std::string_view::npos) {
    size_t start = colon + 2;  // the colon and the character after it, normally a space
    value = TrimBlanks(start < line.size() ? line.substr(start) : std::string_view());
  }
  for (++it; it != end; ++it) {
    line = cut_line(*it);
    if (line.find(':') != std::string_view::npos) break;
    // Each continuation line loses its outer blanks and is joined by one space: "a=1;" followed by
    // a tab and "b=2" gives "a=1; b=2".
    value += ' ';
    value += TrimmedView(line);
  }
  return value;
}

std::string HeaderValue(const LineList& lines, std::string_view name) {
  return HeaderValueIn(lines, name, std::string_view::npos);
}

std::string HeaderValue(const LineText& lines, std::string_view name, size_t cut) {
  return HeaderValueIn(lines, name, cut);
}

std::string HeaderValue(std::span<const std::string_view> lines, std::string_view name, size_t cut) {
  return HeaderValueIn(lines, name, cut);
}

std::string ParamValue(std::string_view name, std::string_view value) {
  // Upper-casing replaces byte for byte, so a position found here is valid in `value` too, whose
  // original case the result keeps.
  const std::string upper_value = UpperAscii(value);
  const size_t found = upper_value.find(UpperAscii(name));
  if (found == std::string::npos) return std::string(kNotFoundMarker);

  // For "name" in `application/zip; name="archive.zip"`, found is 17 and start is 22, the opening
  // quote; the result is archive.zip.
  const size_t start = found + name.size() + 1;  // the name and the character after it
  std::string_view rest = TrimmedView(start < value.size() ? value.substr(start) : std::string_view());
  std::string_view result;
  if (!rest.empty() && rest.front() == '"') {
    rest.remove_prefix(1);
    // Without a closing quote, find gives npos and the rest of the text is taken.
    result = rest.substr(0, rest.find('"'));
  } else {
    result = rest.substr(0, rest.find(' '));
  }
  // An unquoted value stops at the space, so `utf-8; format=flowed` leaves "utf-8;" and the
  // separator is dropped here.
  if (!result.empty() && result.back() == ';') result.remove_suffix(1);
  return TrimBlanks(result);
}

// A leading blank is enough, since a continuation line may have no colon; an empty line ends the
// block.
bool InHeaderBlock(std::string_view line) {
  return !line.empty() && (IsBlank(line.front()) || line.find(':') != std::string_view::npos);
}

std::string WithBackslash(std::string_view folder) {
  std::string out(folder);
  // An empty folder stays empty, since a lone backslash would no longer mean the current folder.
  if (!out.empty() && out.back() != '\\') out += '\\';
  return out;
}

}  // namespace brivel
