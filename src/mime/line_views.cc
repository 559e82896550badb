#include "mime/line_views.h"

#include <cstring>

namespace brivel {

std::vector<std::string_view> SplitLineViews(std::string_view text) {
  if (const void* nul = text.empty() ? nullptr : std::memchr(text.data(), '\0', text.size())) {
    text = text.substr(0, static_cast<size_t>(static_cast<const char*>(nul) - text.data()));
  }
  std::vector<std::string_view> lines;
  lines.reserve(text.size() / 48 + 16);  // mail lines are mostly long; untouched room costs no memory
  const char* const begin = text.data();
  const size_t n = text.size();
  // The next CR and the next LF are each found with memchr and kept until passed, so that every
  // byte is looked at by a vectorised scan instead of a byte-wise test against a set.
  auto find = [&](char c, size_t from) {
    const void* hit = from < n ? std::memchr(begin + from, c, n - from) : nullptr;
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - begin) : n;
  };
  size_t next_cr = find('\r', 0);
  size_t next_lf = find('\n', 0);
  size_t start = 0;
  while (start < n) {
    if (next_cr < start) next_cr = find('\r', start);
    if (next_lf < start) next_lf = find('\n', start);
    const size_t end = std::min(next_cr, next_lf);
    lines.emplace_back(begin + start, end - start);
    if (end == n) break;
    start = end + ((begin[end] == '\r' && end + 1 < n && begin[end + 1] == '\n') ? 2 : 1);
  }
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
    lines.emplace_back(p, static_cast<size_t>(lf - p) - (lf > p && lf[-1] == '\r' ? 1 : 0));
    p = lf + 1;
  }
  return lines;
}

std::span<const std::string_view> TrimEmptyLineViews(std::span<const std::string_view> lines) {
  size_t end = lines.size();
  while (end > 0 && lines[end - 1].empty()) --end;
  size_t begin = 0;
  while (begin < end && lines[begin].empty()) ++begin;
  return lines.subspan(begin, end - begin);
}

void AppendLinesCrLf(std::string_view text, std::span<const std::string_view> lines, TMemoryStream& out) {
  const char* const base = text.data();
  size_t run_begin = 0;  // offsets into text of the pending run, which ends in its line's end
  size_t run_end = 0;
  bool pending = false;
  for (std::string_view line : lines) {
    const size_t offset = static_cast<size_t>(line.data() - base);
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
