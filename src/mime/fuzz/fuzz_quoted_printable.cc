// Compares TQuotedPrintable with a plain character-by-character decoder of the same rules on
// arbitrary lines (split at line ends only, so that zero bytes reach the decoder too: they are
// bytes of the text like any other).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mime/mime.h"

namespace {

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string Reference(const brivel::LineList& lines) {
  std::string out, paragraph;
  for (const std::string& line : lines) {
    const size_t n = line.size();
    std::string decoded;
    for (size_t i = 0; i < n;) {
      if (line[i] == '=' && i + 2 <= n) {  // up to the second-to-last character
        if (i + 3 <= n && Hex(line[i + 1]) >= 0 && Hex(line[i + 2]) >= 0) {
          decoded += static_cast<char>(Hex(line[i + 1]) * 16 + Hex(line[i + 2]));
          i += 3;
          continue;
        }
        if (i + 2 == n && Hex(line[i + 1]) >= 0) {
          decoded += static_cast<char>(Hex(line[i + 1]));
          i += 2;
          continue;
        }
      }
      decoded += line[i++];
    }
    const bool soft = n > 0 && line[n - 1] == '=';
    if (soft) {
      decoded.pop_back();
    } else {
      decoded += "\r\n";
    }
    paragraph += decoded;
    if (!soft) {
      out += paragraph;
      paragraph.clear();
    }
  }
  return out + paragraph;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brivel::LineList lines;
  std::string current;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      lines.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[i]);
    }
  }
  if (!current.empty()) lines.push_back(current);

  brivel::TMemoryStream out;
  brivel::TQuotedPrintable(out, lines).Decode();
  if (out.View() != Reference(lines) || out.Position() != out.Size()) std::abort();
  return 0;
}
