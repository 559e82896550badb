// The server's replies within AUTH and the OAuth2 error challenge: the first line of the input is
// judged as a reply, and its challenge (or, without one, the whole input) read as an error
// challenge; the whole input is also read as the JSON of a challenge and decoded as Base64.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pop3/sasl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t lf = input.find('\n');
  std::string_view line = input.substr(0, lf == std::string_view::npos ? input.size() : lf + 1);

  const brivel::AuthReply reply = brivel::JudgeAuthReply(line);
  if (reply.kind == brivel::AuthReplyKind::kAccepted && !line.starts_with("+OK")) std::abort();
  if (reply.kind == brivel::AuthReplyKind::kChallenge) {
    // A challenge is a part of its line after "+", never its line end.
    if (!line.starts_with('+') || line.substr(1).find(reply.challenge) == std::string_view::npos ||
        reply.challenge.find('\n') != std::string_view::npos ||
        (line.ends_with("\r\n") && reply.challenge.size() > line.size() - 3)) {
      std::abort();
    }
  }

  // The challenge as it came, and the whole input as the JSON inside one.
  for (const std::string& status :
       {brivel::OAuthErrorStatus(reply.kind == brivel::AuthReplyKind::kChallenge ? reply.challenge : input),
        brivel::OAuthErrorStatus(brivel::Base64Encode(input))}) {
    // The status goes into one log line.
    if (status.empty() || status.size() > brivel::kMaxStatus) std::abort();
    for (char c : status) {
      if (static_cast<unsigned char>(c) < 32) std::abort();
    }
  }

  if (auto decoded = brivel::Base64Decode(input)) {
    if (brivel::Base64Encode(*decoded) != input) {
      // Only the unused bits of a last group may differ; the decoded bytes stay the same.
      if (brivel::Base64Decode(brivel::Base64Encode(*decoded)) != *decoded) std::abort();
    }
  }
  return 0;
}
