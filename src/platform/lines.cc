#include "platform/lines.h"

#include "platform/files.h"

namespace brivel {

void AppendSplitLines(std::string_view text, LineList& lines) {
  if (auto nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
  size_t start = 0;
  const size_t n = text.size();
  while (start < n) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + ((text[end] == '\r' && end + 1 < n && text[end + 1] == '\n') ? 2 : 1);
  }
}

LineList SplitLines(std::string_view text) {
  LineList lines;
  AppendSplitLines(text, lines);
  return lines;
}

std::string JoinLines(const LineList& lines) {
  size_t total = 0;
  for (const auto& line : lines) total += line.size() + 2;
  std::string text;
  text.reserve(total);
  for (const auto& line : lines) {
    text += line;
    text += "\r\n";
  }
  return text;
}

std::optional<LineList> LoadLines(const std::string& path) {
  auto text = ReadWholeFile(path);
  if (!text) return std::nullopt;
  // The default rule applies: a zero byte in the file ends the text, and what follows it is
  // dropped.
  return SplitLines(*text);
}

bool SaveLines(const std::string& path, const LineList& lines) {
  return WriteWholeFile(path, JoinLines(lines));
}

}  // namespace brivel
