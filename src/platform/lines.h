#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brivel {

// An ordered list of 8-bit text lines, each without its line end.
using LineList = std::vector<std::string>;

// Splits text into lines at CR LF, at a lone CR and at a lone LF. A zero byte ends the text. Text
// after the last line end forms a last line; an empty text gives no line.
LineList SplitLines(std::string_view text);

// Appends the lines of `text` (split as SplitLines does) to `lines`.
void AppendSplitLines(std::string_view text, LineList& lines);

// The lines as text, CR LF after every line, the last one included.
std::string JoinLines(const LineList& lines);

// Reads a text file into lines. Empty when the file is missing or cannot be read.
std::optional<LineList> LoadLines(const std::string& path);

// Writes the lines (CR LF after each) to `path`, replacing the file. The path is a program path
// ("\" separators allowed). Returns false when the file cannot be written completely.
bool SaveLines(const std::string& path, const LineList& lines);

}  // namespace brivel
