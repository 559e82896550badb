// Runs the full reading's header grammar on arbitrary text: the header block, encoded words, media
// types with RFC 2231 parameters, transfer encodings and the names made safe from them.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mime/charset.h"
#include "mime/full_reading.h"
#include "mime/header_fields.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

bool LowerWord(const std::string& word) {
  for (char c : word) {
    if (c >= 'A' && c <= 'Z') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace brivel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const HeaderBlock block = ReadHeaderBlock(text);
  Check(block.header_end <= block.body_begin && block.body_begin <= text.size());
  for (const auto& field : block.fields) {
    Check(!field.name.empty() && field.name.find_first_of(": \t\r\n") == std::string::npos);
    Check(field.value.find_first_of("\r\n") == std::string::npos);
    const std::string decoded = DecodeEncodedWords(field.value);
    Check(decoded.find_first_of("\r\n") == std::string::npos);
    // A zero byte stays where the field holds one; no encoded word makes one.
    Check(decoded.find('\0') == std::string::npos || field.value.find('\0') != std::string::npos);
  }
  const MediaType type = ParseMediaType(text);
  Check(!type.type.empty() && !type.subtype.empty() && LowerWord(type.Full()));
  for (const auto& [name, value] : type.params) Check(LowerWord(name));
  const MediaType disposition = ParseDisposition(text);
  Check(LowerWord(disposition.type));
  Check(LowerWord(TransferEncoding(text)));
  for (const std::string& name : {type.Param("name"), disposition.Param("filename"), std::string(text)}) {
    const std::string safe = SafePartName(name);
    Check(safe.size() <= kMaxNameBytes);
    Check(safe.find_first_of("/\\:") == std::string::npos);
    Check(safe.empty() || safe.find_first_not_of('.') != std::string::npos);
    for (char c : safe) Check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
  }
  if (auto utf8 = ToUtf8(text, type.Param("charset"))) Check(IsUtf8(*utf8));
  return 0;
}
