// Decodes arbitrary text with the stream decoders of the full reading and checks what they may
// give: Base64 at most three bytes for every four characters (and what the alphabet alone gives),
// quoted-printable no more than its input with CR LF for every line end. Base64 in two pieces
// gives what it gives in one.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mime/transfer_stream.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string bytes;
  brivel::DecodeBase64Stream(text, bytes);
  Check(bytes.size() <= text.size() / 4 * 3 + 2);
  // The characters outside the alphabet count for nothing.
  std::string letters;
  for (char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=')
      letters += c;
  }
  std::string again;
  brivel::DecodeBase64Stream(letters, again);
  Check(again == bytes);
  // In two pieces, cut where the first byte says, as in one; a part judged Base64 decodes the same.
  const size_t cut = size ? data[0] % (size + 1) : 0;
  brivel::Base64Stream stream;
  stream.count_stray = true;
  std::string pieces;
  brivel::DecodeBase64Piece(stream, text.substr(0, cut), pieces, false);
  brivel::DecodeBase64Piece(stream, text.substr(cut), pieces, true);
  Check(pieces == bytes);
  std::string checked;
  if (brivel::DecodeBase64IfBase64(text, checked)) Check(checked == bytes);
  else Check(checked.empty());
  std::string qp;
  brivel::DecodeQuotedPrintableStream(text, qp);
  Check(qp.size() <= text.size() * 2);
  return 0;
}
