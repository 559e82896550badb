#include "mime/transfer_stream.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace brivel {

namespace {

constexpr size_t kEventsEvery = 64 * 1024;

constexpr std::array<signed char, 256> MakeBase64Table() {
  std::array<signed char, 256> table{};
  for (auto& v : table) v = -1;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
  table[static_cast<unsigned char>('=')] = -2;
  return table;
}
constexpr std::array<signed char, 256> kBase64 = MakeBase64Table();

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Counts the character `ch` outside the alphabet that was read before `i` in `p` (of `n`
// characters); a blank starts a run of blanks, which counts once unless the line ends with it.
// Returns where reading goes on.
inline size_t CountStray(const unsigned char* p, size_t n, size_t i, unsigned char ch, size_t& stray) {
  if (ch == ' ' || ch == '\t') {
    // Blanks at the end of a line are added in transport; inside a line they are no Base64.
    while (i < n && (p[i] == ' ' || p[i] == '\t')) ++i;
    if (i < n && p[i] != '\r' && p[i] != '\n') ++stray;
  } else {
    ++stray;
  }
  return i;
}

}  // namespace

void DecodeBase64Piece(Base64Stream& stream, std::string_view text, std::string& out, bool last,
                       const ProcessEventsHook& events) {
  if (stream.ended) return;
  // Written in place: n characters and the at most 3 held give at most (n + 3) / 4 * 3 + 2 bytes.
  const size_t base = out.size();
  out.resize(base + (text.size() + 3) / 4 * 3 + 3);
  char* dst = out.data() + base;
  uint32_t bits = stream.bits;
  int count = stream.count;  // characters in the current group
  int pads = stream.pads;    // "=" seen in the current group
  size_t* const stray = stream.count_stray ? &stream.stray : nullptr;
  size_t next_events = kEventsEvery;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    // Whole groups of four alphabet characters, the common case, without the checks below.
    if (count == 0) {
      while (i + 4 <= n) {
        const int a = kBase64[p[i]], b = kBase64[p[i + 1]], c = kBase64[p[i + 2]], d = kBase64[p[i + 3]];
        if ((a | b | c | d) < 0) break;
        const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
        dst[0] = char(v >> 16);
        dst[1] = char(v >> 8);
        dst[2] = char(v);
        dst += 3;
        i += 4;
      }
      if (i >= n) break;
    }
    const unsigned char ch = p[i];
    const int v = kBase64[ch];
    ++i;
    if (i >= next_events) {
      if (events) events();
      next_events += kEventsEvery;
    }
    if (v == -1) {
      if (stray && ch != '\r' && ch != '\n') i = CountStray(p, n, i, ch, *stray);
      continue;
    }
    if (v == -2) {
      // Padding that completes a group ends the data: its whole bytes are given, and what follows
      // (a closing line the sender got wrong, a signature) is no part of it. An "=" that cannot
      // complete a group is passed over.
      if (count >= 2 && count + ++pads >= 4) {
        *dst++ = char(bits >> (6 * count - 8));
        if (count == 3) *dst++ = char(bits >> (6 * count - 16));
        count = 0;
        stream.ended = true;
        break;
      }
      continue;
    }
    pads = 0;
    bits = (bits << 6) | uint32_t(v);
    if (++count == 4) {
      dst[0] = char(bits >> 16);
      dst[1] = char(bits >> 8);
      dst[2] = char(bits);
      dst += 3;
      bits = 0;
      count = 0;
    }
  }
  if (last && count >= 2) {
    *dst++ = char(bits >> (6 * count - 8));
    if (count == 3) *dst++ = char(bits >> (6 * count - 16));
  }
  out.resize(static_cast<size_t>(dst - out.data()));
  stream.bits = bits;
  stream.count = count;
  stream.pads = pads;
  stream.read += i;
  if (events && n >= kEventsEvery) events();
}

void DecodeBase64Stream(std::string_view text, std::string& out, const ProcessEventsHook& events) {
  Base64Stream stream;
  DecodeBase64Piece(stream, text, out, true, events);
}

bool DecodeBase64IfBase64(std::string_view text, std::string& out, const ProcessEventsHook& events) {
  const size_t had = out.size();
  Base64Stream stream;
  stream.count_stray = true;
  DecodeBase64Piece(stream, text, out, true, events);
  if (stream.LooksLikeBase64()) return true;
  out.resize(had);
  return false;
}

bool LooksLikeBase64(std::string_view text) {
  std::string scratch;
  return DecodeBase64IfBase64(text, scratch);
}

void DecodeQuotedPrintableStream(std::string_view text, std::string& out, const ProcessEventsHook& events) {
  out.reserve(out.size() + text.size());
  size_t next_events = kEventsEvery;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = at;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
    size_t next = end;
    const bool has_end = end < text.size();
    if (has_end) next += (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1;
    std::string_view line = text.substr(at, end - at);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    bool soft = false;
    if (!line.empty() && line.back() == '=') {
      soft = true;
      line.remove_suffix(1);
    }
    for (size_t i = 0; i < line.size();) {
      const void* eq = std::memchr(line.data() + i, '=', line.size() - i);
      if (!eq) {
        out.append(line.data() + i, line.size() - i);
        break;
      }
      const size_t e = static_cast<size_t>(static_cast<const char*>(eq) - line.data());
      out.append(line.data() + i, e - i);
      int hi = e + 1 < line.size() ? HexValue(line[e + 1]) : -1;
      int lo = e + 2 < line.size() ? HexValue(line[e + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i = e + 3;
      } else {
        out += '=';
        i = e + 1;
      }
    }
    if (!soft && has_end) out += "\r\n";
    at = next;
    if (at >= next_events) {
      if (events) events();
      next_events += kEventsEvery;
    }
  }
}

void AppendCrLfText(std::string_view text, std::string& out) {
  if (text.empty()) return;
  out.reserve(out.size() + text.size() + text.size() / 32 + 2);
  size_t at = 0;
  while (at < text.size()) {
    const size_t brk = text.find_first_of("\r\n", at);
    if (brk == std::string_view::npos) {
      out.append(text.substr(at));
      out += "\r\n";
      return;
    }
    out.append(text.substr(at, brk - at));
    out += "\r\n";
    at = brk + ((text[brk] == '\r' && brk + 1 < text.size() && text[brk + 1] == '\n') ? 2 : 1);
  }
}

}  // namespace brivel
