#include "mime/mime.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace brivel {

namespace {

std::vector<std::string_view> ViewsOf(const LineList& lines) {
  return std::vector<std::string_view>(lines.begin(), lines.end());
}

// ---- Base64 ----

// Each table gives a character's 6 bits already moved to their place in the 24-bit group; a
// character outside the alphabet sets bit 31 so that one test per line finds it.
struct Base64Tables {
  std::array<uint32_t, 256> at[4];
};

constexpr Base64Tables MakeBase64Tables() {
  Base64Tables t{};
  for (int i = 0; i < 256; ++i) {
    for (auto& table : t.at) table[i] = 0x80000000u;
  }
  auto set = [&t](unsigned char c, uint32_t value) {
    t.at[0][c] = value << 18;
    t.at[1][c] = value << 12;
    t.at[2][c] = value << 6;
    t.at[3][c] = value;
  };
  for (uint32_t i = 0; i < 64; ++i) set(static_cast<unsigned char>(TBase64::Alphabet[i]), i);
  set('=', 0);
  return t;
}

constexpr Base64Tables kBase64 = MakeBase64Tables();

// The number of bytes a line yields.
size_t Base64LineBytes(std::string_view line) {
  size_t padding = 0;
  while (padding < line.size() && line[line.size() - 1 - padding] == '=') ++padding;
  const size_t whole = line.size() / 4 * 3 + (line.size() % 4) * 3 / 4;  // floor(3L/4)
  return whole > padding ? whole - padding : 0;
}

#if defined(__x86_64__)
// Sixteen characters at a time with byte shuffles (SSSE3): each character is checked against the
// alphabet through two nibble tables, turned into its 6 bits by an offset chosen by its high
// nibble, and four 6-bit values are packed into three bytes. Stops at the first block that holds
// anything but the 64 letters of the alphabet ("=" too), so that the byte-wise code decodes
// that block and judges it. Writes 16 bytes per block (12 of them decoded), so it stops where
// less than 24 characters are left. Returns the characters consumed; `out` moves past their bytes.
__attribute__((target("ssse3"))) size_t DecodeBase64Blocks(const unsigned char* in, size_t size, char*& out) {
  const __m128i lut_lo = _mm_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                       0x1B, 0x1B, 0x1B, 0x1A);
  const __m128i lut_hi = _mm_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                       0x10, 0x10, 0x10, 0x10);
  const __m128i lut_roll = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const __m128i slash = _mm_set1_epi8('/');
  const __m128i pack_pairs = _mm_set1_epi32(0x01400140);
  const __m128i pack_quads = _mm_set1_epi32(0x00011000);
  const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  size_t done = 0;
  while (size - done >= 24) {
    const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
    const __m128i hi = _mm_and_si128(_mm_srli_epi32(chars, 4), nibble);
    const __m128i lo = _mm_and_si128(chars, nibble);
    const __m128i foreign = _mm_and_si128(_mm_shuffle_epi8(lut_lo, lo), _mm_shuffle_epi8(lut_hi, hi));
    if (_mm_movemask_epi8(_mm_cmpgt_epi8(foreign, _mm_setzero_si128())) != 0) break;
    const __m128i roll = _mm_shuffle_epi8(lut_roll, _mm_add_epi8(_mm_cmpeq_epi8(chars, slash), hi));
    const __m128i values = _mm_add_epi8(chars, roll);
    const __m128i pairs = _mm_maddubs_epi16(values, pack_pairs);
    const __m128i quads = _mm_madd_epi16(pairs, pack_quads);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(quads, order));
    out += 12;
    done += 16;
  }
  return done;
}

bool HaveSsse3() {
  static const bool have = __builtin_cpu_supports("ssse3");
  return have;
}
#endif

// Decodes `line` into `out`, which has room for floor(3L/4) + 3 bytes. Returns false when the line
// holds a character outside the alphabet.
bool DecodeBase64Line(std::string_view line, char* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(line.data());
  size_t size = line.size();
#if defined(__x86_64__)
  if (size >= 24 && HaveSsse3()) {
    const size_t done = DecodeBase64Blocks(in, size, out);
    in += done;
    size -= done;
  }
#endif
  line = std::string_view(reinterpret_cast<const char*>(in), size);
  const size_t groups = line.size() / 4;
  uint32_t seen = 0;
  for (size_t g = 0; g < groups; ++g, in += 4, out += 3) {
    const uint32_t word =
        kBase64.at[0][in[0]] | kBase64.at[1][in[1]] | kBase64.at[2][in[2]] | kBase64.at[3][in[3]];
    seen |= word;
    out[0] = static_cast<char>(word >> 16);
    out[1] = static_cast<char>(word >> 8);
    out[2] = static_cast<char>(word);
  }
  const size_t rest = line.size() % 4;
  if (rest != 0) {
    uint32_t word = 0;
    for (size_t i = 0; i < rest; ++i) word |= kBase64.at[i][in[i]];
    seen |= word;
    out[0] = static_cast<char>(word >> 16);
    out[1] = static_cast<char>(word >> 8);
  }
  return (seen & 0x80000000u) == 0;
}

// ---- Quoted-printable ----

constexpr std::array<uint8_t, 256> MakeHexTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = 0xFF;
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 6; ++i) {
    t['A' + i] = static_cast<uint8_t>(10 + i);
    t['a' + i] = static_cast<uint8_t>(10 + i);
  }
  return t;
}

constexpr std::array<uint8_t, 256> kHex = MakeHexTable();

uint8_t HexValue(char c) { return kHex[static_cast<unsigned char>(c)]; }

// Appends the decoded text of `line` (escapes replaced, a soft-break "=" dropped) to `text`.
void DecodeQuotedLine(std::string_view line, bool soft, std::string& text) {
  const char* p = line.data();
  const size_t n = line.size();
  // Only characters up to the second-to-last can start an escape.
  const size_t scan_end = n > 0 ? n - 1 : 0;

  size_t copied = 0;  // text[copied, pos) is pending plain text
  size_t pos = 0;
  while (pos < scan_end) {
    const void* eq = std::memchr(p + pos, '=', scan_end - pos);
    if (!eq) break;
    const size_t at = static_cast<size_t>(static_cast<const char*>(eq) - p);
    const uint8_t high = HexValue(p[at + 1]);
    int value = -1;
    size_t width = 0;
    if (at + 2 < n) {
      const uint8_t low = HexValue(p[at + 2]);
      if ((high | low) < 16) {
        value = high * 16 + low;
        width = 3;
      }
    } else if (high < 16) {  // "=" is the second-to-last character: one digit
      value = high;
      width = 2;
    }
    if (value < 0) {
      pos = at + 1;
      continue;
    }
    text.append(p + copied, at - copied);
    text.push_back(static_cast<char>(value));
    pos = copied = at + width;
  }
  // The soft-break "=" is never part of an escape, so it is the last character still pending.
  text.append(p + copied, n - copied - (soft ? 1 : 0));
}

}  // namespace

TBase64::TBase64(TMemoryStream& output, const LineList& lines)
    : output_(output), owned_lines_(ViewsOf(lines)), lines_(owned_lines_) {}

TBase64::TBase64(TMemoryStream& output, std::span<const std::string_view> lines)
    : output_(output), lines_(lines) {}

void TBase64::Decode() {
  size_t total = 0;
  size_t longest = 0;
  for (std::string_view line : lines_) {
    total += line.size() / 4 * 3 + (line.size() % 4) * 3 / 4;
    longest = std::max(longest, line.size());
  }
  output_.Seek(output_.Size());
  output_.Reserve(output_.Size() + total);

  // Lines are decoded into a chunk that goes to Output when it fills, so that Output sees few large
  // writes. A line's bytes enter the chunk only once the whole line has proved valid.
  constexpr size_t kChunk = 64 * 1024;
  const size_t line_room = longest / 4 * 3 + 3;
  std::string chunk(kChunk + line_room, '\0');
  size_t used = 0;
  for (std::string_view line : lines_) {
    if (!DecodeBase64Line(line, chunk.data() + used)) {
      output_.Write(std::string_view(chunk.data(), used));
      throw EUUInvalidCharacter();
    }
    used += Base64LineBytes(line);
    if (used >= kChunk) {
      output_.Write(std::string_view(chunk.data(), used));
      used = 0;
    }
    RunHook(ProcessEvents);
  }
  output_.Write(std::string_view(chunk.data(), used));
}

TQuotedPrintable::TQuotedPrintable(TMemoryStream& output, const LineList& lines)
    : output_(output), owned_lines_(ViewsOf(lines)), lines_(owned_lines_) {}

TQuotedPrintable::TQuotedPrintable(TMemoryStream& output, std::span<const std::string_view> lines)
    : output_(output), lines_(lines) {}

void TQuotedPrintable::Decode() {
  size_t total = 0;
  for (std::string_view line : lines_) total += line.size() + 2;
  output_.Seek(output_.Size());
  output_.Reserve(output_.Size() + total);

  std::string paragraph;
  paragraph.reserve(4096);
  for (std::string_view line : lines_) {
    const bool soft = !line.empty() && line.back() == '=';
    DecodeQuotedLine(line, soft, paragraph);
    if (soft) continue;
    paragraph += "\r\n";
    output_.Write(paragraph);
    paragraph.clear();
    RunHook(ProcessEvents);
  }
  if (!paragraph.empty()) {
    output_.Write(paragraph);
    RunHook(ProcessEvents);
  }
}

}  // namespace brivel
