// Compares TBase64 with a plain bit-by-bit decoder of the same rules on arbitrary lines.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mime/mime.h"

namespace {

// Returns false at the first line with a foreign character, after the lines before it.
bool Reference(const brivel::LineList& lines, std::string& out) {
  for (const std::string& line : lines) {
    std::string bits;
    for (char c : line) {
      const size_t value = c == '=' ? 0 : brivel::TBase64::Alphabet.find(c);
      if (value == std::string_view::npos) return false;
      for (int b = 5; b >= 0; --b) bits += ((value >> b) & 1) ? '1' : '0';
    }
    size_t pads = 0;
    while (pads < line.size() && line[line.size() - 1 - pads] == '=') ++pads;
    const long count = static_cast<long>(3 * line.size() / 4) - static_cast<long>(pads);
    for (long i = 0; i < count; ++i) {
      int byte = 0;
      for (int b = 0; b < 8; ++b) byte = byte * 2 + (bits[static_cast<size_t>(i * 8 + b)] - '0');
      out += static_cast<char>(byte);
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const brivel::LineList lines = brivel::SplitLines(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string expected;
  const bool expected_ok = Reference(lines, expected);

  brivel::TMemoryStream out;
  bool ok = true;
  try {
    brivel::TBase64(out, lines).Decode();
  } catch (const brivel::EUUInvalidCharacter&) {
    ok = false;
  }
  if (ok != expected_ok || out.View() != expected || out.Position() != out.Size()) std::abort();
  return 0;
}
