/*
 * Turns a tag and a text into one checksummed line and reads such a line back. Writing takes three
 * steps on the caller's string: BeginRecord leaves room for the sum, the escaped text is appended,
 * and EndRecord sums what follows the room and fills it in. ParseRecord checks the sum over the
 * still escaped bytes, so a caller who wants the original text runs Unescape on the result.
 */
#include "store/journal_lines.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/os/check_sum.h"

namespace brivel {

namespace {

// A record's check sum: the low 32 bits of the bytes' check.
uint32_t RecordSum(std::string_view text) { return static_cast<uint32_t>(CheckSum(text)); }

}  // namespace

// The answer is an offset, not a pointer, so it stays good when `out` grows and moves.
size_t BeginRecord(std::string& out, char tag) {
  const size_t start = out.size();
  out.append(9, ' ');
  out += tag;
  return start;
}

void EndRecord(std::string& out, size_t start) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The sum starts at the tag, nine bytes in, so a changed tag fails the check too; the LF comes
  // later and is not summed.
  uint32_t sum = RecordSum(std::string_view(out).substr(start + 9));
  // Filled from the lowest digit backwards, which keeps leading zeros: 0x2f gives "0000002f".
  for (int i = 7; i >= 0; --i, sum >>= 4) out[start + static_cast<size_t>(i)] = kHex[sum & 15];
  out += '\n';
}

void AppendRecord(std::string& out, char tag, std::string_view text) {
  const size_t start = BeginRecord(out, tag);
  AppendEscaped(out, text);
  EndRecord(out, start);
}

std::string Record(char tag, std::string_view text) {
  std::string line;
  AppendRecord(line, tag, text);
  return line;
}

std::optional<std::pair<char, std::string_view>> ParseRecord(std::string_view line) {
  // Eight digits, a blank and a tag make ten bytes, so body[0] below exists.
  if (line.size() < 10 || line[8] != ' ') return std::nullopt;
  uint32_t sum = 0;
  for (size_t i = 0; i < 8; ++i) {
    const char c = line[i];
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    sum = sum << 4 | static_cast<uint32_t>(digit);
  }
  const std::string_view body = line.substr(9);
  if (RecordSum(body) != sum) return std::nullopt;
  // The text is a view into the caller's `line` and lasts no longer than those bytes.
  return std::pair{body[0], body.substr(1)};
}

namespace {

// Whether `text` holds a byte that AppendEscaped writes as an escape, eight bytes at a time.
bool HoldsEscaped(std::string_view text, bool escape_tab) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHighs = 0x8080808080808080ull;
  // Whether a byte of `word` is zero (exact for the question whether there is one).
  const auto holds_zero = [](uint64_t word) { return ((word - kOnes) & ~word & kHighs) != 0; };
  size_t i = 0;
  for (uint64_t word; i + 8 <= text.size(); i += 8) {
    std::memcpy(&word, text.data() + i, 8);
    // XOR with a repeated byte makes zeros of the bytes equal to it, so one zero test serves for
    // each character.
    if (holds_zero(word) || holds_zero(word ^ (kOnes * '\\')) || holds_zero(word ^ (kOnes * '\r')) ||
        holds_zero(word ^ (kOnes * '\n')) || (escape_tab && holds_zero(word ^ (kOnes * '\t')))) {
      return true;
    }
  }
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' || c == '\r' || c == '\n' || c == '\0' || (escape_tab && c == '\t')) return true;
  }
  return false;
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view text, bool escape_tab) {
  if (!HoldsEscaped(text, escape_tab)) {
    out += text;
    return;
  }
  // The runs between escaped bytes go out whole: one pass over the text, one look-up a byte.
  static constexpr auto kEscapes = [] {
    std::array<char, 256> escapes{};
    escapes[static_cast<unsigned char>('\\')] = '\\';
    escapes[static_cast<unsigned char>('\r')] = 'r';
    escapes[static_cast<unsigned char>('\n')] = 'n';
    escapes[0] = '0';
    return escapes;
  }();
  const char* run = text.data();
  const char* const end = text.data() + text.size();
  for (const char* p = run; p != end; ++p) {
    const char c = *p;
    // A zero entry means no escape; NUL itself maps to the digit '0', which is not zero.
    const char escape = c == '\t' ? (escape_tab ? 't' : '\0') : kEscapes[static_cast<unsigned char>(c)];
    if (escape == '\0') continue;
    out.append(run, static_cast<size_t>(p - run));
    out += '\\';
    out += escape;
    run = p + 1;
  }
  out.append(run, static_cast<size_t>(end - run));
}

std::string Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    // Stepping past the byte after "\" keeps an escaped backslash from starting another escape:
    // "\\n" gives "\" and "n", no LF.
    switch (text[++i]) {
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case '0': out += '\0'; break;
      case 't': out += '\t'; break;
      default: out += text[i];
    }
  }
  return out;
}

}  // namespace brivel
