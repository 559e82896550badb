#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brivel {

// An ordered list of 8-bit text lines, each without its line end.
using LineList = std::vector<std::string>;

// What a zero byte means when text is split into lines.
enum class ZeroByte {
  kEndsText,  // the text ends there: the rule of the program's own files (ini, command file)
  kIsText,    // an ordinary byte of its line: mail, whose text is bytes
};

// The first CR, LF or zero byte in [p, end); `end` when there is none.
const char* FindLineBreak(const char* p, const char* end) noexcept;
// The first CR or LF in [p, end); `end` when there is none.
const char* FindLineEnd(const char* p, const char* end) noexcept;

// The line that begins at `at` in `text`, without its line end, and where the next one begins.
// Lines end at CR LF, a lone CR or a lone LF; a zero byte is a byte of its line (mail).
struct LineAtResult {
  std::string_view text;
  size_t next;
};
LineAtResult LineAt(std::string_view text, size_t at) noexcept;

// Calls `on_line` with a view of each line of `text`, split as SplitLines does.
template <ZeroByte zero = ZeroByte::kEndsText, typename OnLine>
void ForEachLine(std::string_view text, OnLine&& on_line) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char* brk = zero == ZeroByte::kEndsText ? FindLineBreak(p, end) : FindLineEnd(p, end);
    if (brk == end || (zero == ZeroByte::kEndsText && *brk == '\0')) {
      if (brk > p) on_line(std::string_view(p, static_cast<size_t>(brk - p)));
      return;
    }
    on_line(std::string_view(p, static_cast<size_t>(brk - p)));
    p = brk + ((*brk == '\r' && brk + 1 < end && brk[1] == '\n') ? 2 : 1);
  }
}

// Splits text into lines at CR LF, at a lone CR and at a lone LF. A zero byte ends the text, or
// with ZeroByte::kIsText is a byte of its line like any other. Text after the last line end forms
// a last line; an empty text gives no line.
LineList SplitLines(std::string_view text, ZeroByte zero = ZeroByte::kEndsText);

// Appends the lines of `text` (split as SplitLines does) to `lines`.
void AppendSplitLines(std::string_view text, LineList& lines, ZeroByte zero = ZeroByte::kEndsText);

// The lines as text, CR LF after every line, the last one included.
std::string JoinLines(const LineList& lines);

// Reads a text file into lines. Empty when the file is missing or cannot be read.
std::optional<LineList> LoadLines(const std::string& path);

// Writes the lines (CR LF after each) to `path`, replacing the file. The path is a program path
// ("\" separators allowed). Returns false when the file cannot be written completely.
bool SaveLines(const std::string& path, const LineList& lines);

}  // namespace brivel
