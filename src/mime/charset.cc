/*
 * Checks and cuts UTF-8 text, and converts mail text in a named charset to UTF-8 through iconv.
 * ToUtf8 tidies the label, settles the ASCII and UTF-8 labels by validation alone, and takes a
 * descriptor from ConverterFor for the rest. That descriptor belongs to the thread's cache: the
 * caller must not close it, and must be done with it before asking for another, as a later request
 * may empty the cache.
 */
#include "mime/charset.h"

#include <errno.h>
#include <iconv.h>

#include <array>
#include <cstring>
#include <map>
#include <memory>

namespace brivel {

namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The names iconv does not know by the label mailers give them.
std::string IconvName(const std::string& label) {
  // Keys must be in lower case, because ToUtf8 lowers the label before it gets here.
  static const std::map<std::string, std::string, std::less<>> kAliases = {
      {"ks_c_5601-1987", "CP949"},  {"ks_c_5601", "CP949"},      {"iso-8859-8-i", "ISO-8859-8"},
      {"iso-8859-6-i", "ISO-8859-6"}, {"x-sjis", "SHIFT_JIS"},   {"x-euc-jp", "EUC-JP"},
      {"unicode-1-1-utf-7", "UTF-7"}, {"x-mac-roman", "MACINTOSH"}, {"macintosh", "MACINTOSH"},
      {"windows-874", "CP874"},     {"x-gbk", "GBK"},            {"x-user-defined", "WINDOWS-1252"},
  };
  if (auto it = kAliases.find(label); it != kAliases.end()) return it->second;
  return label;
}

struct IconvCloser {
  void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using Converter = std::unique_ptr<void, IconvCloser>;

// One converter per charset and thread, made at its first use; nullptr for a charset iconv lacks.
iconv_t ConverterFor(const std::string& label) {
  thread_local std::map<std::string, Converter, std::less<>> converters;
  thread_local std::map<std::string, bool, std::less<>> unknown;
  // A conversion that stopped at bad input can leave the descriptor in the middle of a shift
  // sequence, so a cached one is reset before reuse.
  if (auto it = converters.find(label); it != converters.end()) {
    iconv(static_cast<iconv_t>(it->second.get()), nullptr, nullptr, nullptr, nullptr);  // reset state
    return static_cast<iconv_t>(it->second.get());
  }
  if (unknown.count(label)) return nullptr;
  iconv_t cd = iconv_open("UTF-8", IconvName(label).c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    // Once 256 names are remembered, a further unknown one is simply tried with iconv_open each
    // time.
    if (unknown.size() < 256) unknown.emplace(label, true);  // a hostile stream of names stays bounded
    return nullptr;
  }
  // Clearing closes every cached descriptor, so it has to come before the new one is stored.
  if (converters.size() >= 64) converters.clear();
  converters.emplace(label, Converter(cd));
  return cd;
}

}  // namespace

bool IsUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p < end) {
    // Runs of ASCII eight bytes at a time.
    while (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      // A set top bit in any of the eight bytes means non-ASCII; the test does not depend on byte
      // order.
      if (word & 0x8080808080808080ULL) break;
      p += 8;
    }
    if (p == end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    // Continuation bytes expected, and the smallest code point that needs that many. C3 BC gives 3
    // << 6 | 0x3C = 0xFC and passes; C0 80 gives 0, below 0x80, and is refused as overlong.
    size_t n;
    uint32_t min;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      n = 1, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    // The count includes the lead byte: E2 82 at the end leaves 2 bytes with n = 2, a truncated
    // character.
    if (static_cast<size_t>(end - p) <= n) return false;
    for (size_t i = 1; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += n + 1;
  }
  return true;
}

std::string_view CutUtf8(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  // In range, as the text is longer than the limit. For 61 C3 BC and limit 2, BC is a continuation
  // byte, so the cut moves back to 1.
  size_t end = limit;
  // Back to the start of the character that the limit falls in.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::optional<std::string> ToUtf8(std::string_view bytes, std::string_view charset) {
  std::string label = Lower(charset);
  while (!label.empty() && (label.back() == ' ' || label.back() == '\t')) label.pop_back();
  while (!label.empty() && (label.front() == ' ' || label.front() == '\t')) label.erase(0, 1);
  if (label.empty() || label == "us-ascii" || label == "ascii" || label == "utf-8" || label == "utf8" ||
      label == "ansi_x3.4-1968") {
    if (IsUtf8(bytes)) return std::string(bytes);
    if (label == "utf-8" || label == "utf8") return std::nullopt;
    return std::nullopt;
  }
  iconv_t cd = ConverterFor(label);
  if (!cd) return std::nullopt;
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 2 + 16);
  std::array<char, 16384> buffer;
  char* in = const_cast<char*>(bytes.data());
  size_t in_left = bytes.size();
  // Each pass starts with an empty buffer, and iconv advances `in` itself, so a full buffer
  // (E2BIG) just means another pass. Once the input is used up, passes flush until one writes
  // nothing.
  for (;;) {
    char* to = buffer.data();
    size_t to_left = buffer.size();
    const size_t done = in_left == 0 ? iconv(cd, nullptr, nullptr, &to, &to_left)  // flush the shift state
                                     : iconv(cd, &in, &in_left, &to, &to_left);
    out.append(buffer.data(), buffer.size() - to_left);
    if (done != static_cast<size_t>(-1)) {
      if (in_left == 0 && to_left == buffer.size()) break;
      if (in_left == 0) continue;  // the flush may give more
      continue;
    }
    if (errno == E2BIG) continue;
    return std::nullopt;  // EILSEQ or EINVAL: not text of that charset
  }
  return out;
}

}  // namespace brivel
