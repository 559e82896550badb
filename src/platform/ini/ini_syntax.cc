#include "platform/ini/ini_syntax.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace brivel::ini {

std::string FoldName(std::string_view name) {
  std::string folded;
  FoldNameInto(name, folded);
  return folded;
}

void FoldNameInto(std::string_view name, std::string& out) {
  out.assign(TrimBlanks(name));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

size_t SkipBlanks(std::string_view text, size_t pos) {
  constexpr uint64_t kSpaces = 0x2020202020202020ull;
  size_t i = pos;
  for (uint64_t word; i + 8 <= text.size(); i += 8) {
    std::memcpy(&word, text.data() + i, 8);
    if (word != kSpaces) break;
  }
  while (i < text.size() && IsBlank(text[i])) ++i;
  return i;
}

Line ClassifyLine(std::string_view text) {
  const size_t i = SkipBlanks(text, 0);
  if (i == text.size()) return {LineKind::kBlank, {}, {}};
  if (text[i] == ';') return {LineKind::kComment, {}, {}};
  if (text[i] == '[') {
    std::string_view rest = text.substr(i + 1);
    return {LineKind::kSection, TrimBlanks(rest.substr(0, rest.find(']'))), {}};
  }
  size_t equals = text.find('=', i);
  if (equals == std::string_view::npos) return {LineKind::kOther, {}, {}};
  return {LineKind::kKey, TrimBlanks(text.substr(i, equals - i)), text.substr(equals + 1)};
}

std::string_view SkipByteOrderMark(std::string_view first_line) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (first_line.substr(0, kBom.size()) == kBom) first_line.remove_prefix(kBom.size());
  return first_line;
}

std::string ReadValue(std::string_view raw) {
  std::string_view value = TrimBlanks(raw);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value.substr(0, kMaxValueLength));
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<int32_t> ParseInteger(std::string_view text) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    uint64_t value = 0;
    for (char c : text.substr(2)) {
      int digit = HexDigit(c);
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<uint64_t>(digit);
      if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<int32_t>(static_cast<uint32_t>(value));
  }
  size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return std::nullopt;
  // Accumulate the magnitude; 2^31 is the largest one any 32-bit number has.
  constexpr int64_t kLimit = int64_t{1} << 31;
  int64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > kLimit) return std::nullopt;
  }
  int64_t value = negative ? -magnitude : magnitude;
  if (value >= kLimit) return std::nullopt;
  return static_cast<int32_t>(value);
}

namespace {

bool IsLineBreaker(char c) { return c == '\r' || c == '\n' || c == '\0'; }

// Whether `text` holds a byte that ends a line, or the text: one pass, eight bytes at a time (a
// search for any of several bytes would go over the text once for each). A word is first asked
// whether it holds a byte below 14 at all (CR is 13), which names and values seldom do; only
// then are its bytes looked at one by one.
bool HoldsLineBreaker(std::string_view text) {
  if (text.size() < 8) return std::any_of(text.begin(), text.end(), IsLineBreaker);
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  // Whether a byte of `word` is below 14 (exact for the question whether there is one).
  const auto holds_low = [](uint64_t word) { return ((word - kOnes * 14) & ~word & kHighs) != 0; };
  const auto breaks = [&](size_t at) {
    uint64_t word;
    std::memcpy(&word, text.data() + at, 8);
    return holds_low(word) && std::any_of(text.begin() + at, text.begin() + at + 8, IsLineBreaker);
  };
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    if (breaks(i)) return true;
  }
  // The last bytes as the last eight, which may overlap those already seen.
  return i < text.size() && breaks(text.size() - 8);
}

}  // namespace

bool IsWritableSection(std::string_view name) {
  return !HoldsLineBreaker(name) && name.find(']') == std::string_view::npos;
}

bool IsWritableKey(std::string_view key) {
  std::string_view name = TrimBlanks(key);
  if (HoldsLineBreaker(name)) return false;
  return name.empty() || (name[0] != '[' && name[0] != ';');
}

bool IsWritableValue(std::string_view value) { return !HoldsLineBreaker(value); }

size_t FindLineEnd(std::string_view data, size_t pos, size_t* eol_length) {
  const size_t n = data.size();
  // Lines are short: the first LF of a window, then the first CR before it, each at memchr's
  // speed. The window bounds the scan for a line end of the other kind (a file of CR alone, or
  // of LF alone).
  constexpr size_t kWindow = 256;
  size_t i = pos < n ? pos : n;
  while (i < n) {
    const size_t window = std::min(kWindow, n - i);
    const char* at = data.data() + i;
    const auto* lf = static_cast<const char*>(std::memchr(at, '\n', window));
    const size_t until = lf ? static_cast<size_t>(lf - at) : window;
    const auto* cr = static_cast<const char*>(std::memchr(at, '\r', until));
    if (cr || lf) {
      i += cr ? static_cast<size_t>(cr - at) : until;
      break;
    }
    i += window;
  }
  if (i == n) {
    *eol_length = 0;
  } else {
    *eol_length = (data[i] == '\r' && i + 1 < n && data[i + 1] == '\n') ? 2 : 1;
  }
  return i;
}

}  // namespace brivel::ini
