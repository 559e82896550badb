#include "platform/os/lines.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/os/files.h"

namespace brivel {

namespace {

// The first line break in [p, end): CR, LF and, when `with_zero`, a zero byte.
template <bool with_zero>
inline const char* FindBreak(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  // Sixteen bytes at a time: mail lines are mostly long, and most bytes are no line break.
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  [[maybe_unused]] const __m128i zero = _mm_setzero_si128();
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, lf));
    if constexpr (with_zero) hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, zero));
    if (const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit)); mask != 0) {
      return p + __builtin_ctz(mask);
    }
    p += 16;
  }
#endif
  while (p < end && *p != '\r' && *p != '\n' && (!with_zero || *p != '\0')) ++p;
  return p;
}

}  // namespace

const char* FindLineBreak(const char* p, const char* end) noexcept { return FindBreak<true>(p, end); }

const char* FindLineEnd(const char* p, const char* end) noexcept { return FindBreak<false>(p, end); }

void AppendSplitLines(std::string_view text, LineList& lines, ZeroByte zero) {
  const auto add = [&](std::string_view line) { lines.emplace_back(line); };
  if (zero == ZeroByte::kEndsText) {
    ForEachLine<ZeroByte::kEndsText>(text, add);
  } else {
    ForEachLine<ZeroByte::kIsText>(text, add);
  }
}

LineList SplitLines(std::string_view text, ZeroByte zero) {
  LineList lines;
  AppendSplitLines(text, lines, zero);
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
  return SplitLines(*text);
}

bool SaveLines(const std::string& path, const LineList& lines) {
  return WriteWholeFile(path, JoinLines(lines));
}

LineAtResult LineAt(std::string_view text, size_t at) noexcept {
  const char* const p = text.data() + at;
  const char* const end = text.data() + text.size();
  const char* brk = FindLineEnd(p, end);
  const std::string_view line(p, static_cast<size_t>(brk - p));
  if (brk == end) return {line, text.size()};
  const size_t ends = (*brk == '\r' && end - brk >= 2 && brk[1] == '\n') ? 2 : 1;
  return {line, static_cast<size_t>(brk - text.data()) + ends};
}

}  // namespace brivel
