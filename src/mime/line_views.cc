/*
 * Cuts mail text into line views, trims empty lines from a list of them and writes lines back with
 * CR LF. No characters are copied until output, and AppendLinesCrLf turns the views' addresses
 * back into offsets to find neighbouring lines.
 */
#include "mime/line_views.h"

#include <cstring>

#include "platform/lines.h"

namespace brivel {

std::vector<std::string_view> SplitLineViews(std::string_view text) {
  std::vector<std::string_view> lines;
  lines.reserve(text.size() / 48 + 16);  // mail lines are mostly long; untouched room costs no memory
  ForEachLine<ZeroByte::kIsText>(text, [&](std::string_view line) { lines.push_back(line); });
  return lines;
}

std::vector<std::string_view> SplitCrLfViews(std::string_view text) {
  std::vector<std::string_view> lines;
  lines.reserve(text.size() / 48 + 16);
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    if (!lf) {
      lines.emplace_back(p, static_cast<size_t>(end - p));
      break;
    }
    // The test lf > p keeps the read of lf[-1] inside this line. For "a\r\n\nb" the views are "a",
    // an empty one and "b".
    lines.emplace_back(p, static_cast<size_t>(lf - p) - (lf > p && lf[-1] == '\r' ? 1 : 0));
    p = lf + 1;
  }
  return lines;
}

std::span<const std::string_view> TrimEmptyLineViews(std::span<const std::string_view> lines) {
  size_t end = lines.size();
  while (end > 0 && lines[end - 1].empty()) --end;
  // Bounded by the trimmed end, so a list of empty lines gives an empty span.
  size_t begin = 0;
  while (begin < end && lines[begin].empty()) ++begin;
  return lines.subspan(begin, end - begin);
}

// For "a\r\nb\nc" split into three lines, a and b go out as one run "a\r\nb"; c starts at offset
// 5, not 6, so it begins a new run.
void AppendLinesCrLf(std::string_view text, std::span<const std::string_view> lines, TMemoryStream& out) {
  const char* const base = text.data();
  size_t run_begin = 0;  // offsets into text of the pending run, which ends in its line's end
  size_t run_end = 0;
  bool pending = false;
  for (std::string_view line : lines) {
    const size_t offset = static_cast<size_t>(line.data() - base);
    // The offset is compared first: a line starting two bytes on proves that both bytes read here
    // lie within text.
    if (pending && offset == run_end + 2 && base[run_end] == '\r' && base[run_end + 1] == '\n') {
      run_end = offset + line.size();
      continue;
    }
    if (pending) {
      out.Write(text.substr(run_begin, run_end - run_begin));
      out.Write("\r\n");
    }
    run_begin = offset;
    run_end = offset + line.size();
    pending = true;
  }
  if (pending) {
    out.Write(text.substr(run_begin, run_end - run_begin));
    out.Write("\r\n");
  }
}

std::string TextWithCrLf(std::string_view text) {
  const std::vector<std::string_view> lines = SplitLineViews(text);
  size_t total = 0;
  for (std::string_view line : lines) total += line.size() + 2;
  std::string out;
  out.reserve(total);
  for (std::string_view line : lines) {
    out += line;
    out += "\r\n";
  }
  return out;
}

}  // namespace brivel
