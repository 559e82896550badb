// The reply to "STLS" and what came after it, and the fingerprint setting: the first line of the
// input is the reply, the rest what arrived behind it; the whole input is also read as a
// fingerprint.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/net/tls_transport.h"
#include "pop3/stls_reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t lf = input.find('\n');
  std::string_view line = input.substr(0, lf == std::string_view::npos ? input.size() : lf + 1);
  std::string_view after = input.substr(line.size());

  brivel::StlsReply reply = brivel::JudgeStlsReply(line, after);
  // The handshake may begin only after a "+OK" line with nothing behind it.
  if (reply == brivel::StlsReply::kGoAhead && (!line.starts_with("+OK") || !after.empty())) std::abort();
  if (reply == brivel::StlsReply::kInjected && after.empty()) std::abort();
  if (line.starts_with("-") && reply != brivel::StlsReply::kRefused) std::abort();

  if (auto fingerprint = brivel::ParseFingerprint(input)) {
    // Accepted text is 64 hex digits and colons; its digits read back as the same bytes.
    std::string digits;
    for (char c : input) {
      if (c != ':') digits += c;
    }
    if (digits.size() != 64) std::abort();
    static const char kHex[] = "0123456789abcdef";
    std::string canonical;
    for (unsigned char byte : *fingerprint) {
      canonical += kHex[byte >> 4];
      canonical += kHex[byte & 15];
    }
    for (size_t i = 0; i < digits.size(); ++i) {
      char c = digits[i] >= 'A' && digits[i] <= 'F' ? static_cast<char>(digits[i] - 'A' + 'a') : digits[i];
      if (c != canonical[i]) std::abort();
    }
  }
  return 0;
}
