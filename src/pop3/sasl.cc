/*
 * Builds what the client sends in a SASL sign-in and reads what the server answers. Outgoing, the
 * text from InitialResponse is meant to pass through Base64Encode into AuthCommand; FitsResponse
 * has to be asked beforehand, as InitialResponse does not check its values. Incoming,
 * JudgeAuthReply cuts the challenge out of a line, and OAuthErrorStatus decodes it and reads its
 * JSON.
 */
#include "pop3/sasl.h"

#include <openssl/evp.h>

#include <climits>
#include <nlohmann/json.hpp>

#include "pop3/pop3_text.h"

namespace brivel {

namespace {

// InitialResponse writes this byte as "\x01" inside its literals; the two must agree for
// FitsResponse to protect the field layout.
constexpr char kSeparator = '\x01';

bool IsBase64Letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// A user name as an authorisation id of the GS2 header (RFC 5801): "," and "=" escaped.
std::string GS2Name(std::string_view user) {
  std::string name;
  for (char c : user) {
    // One pass over the original name, so the "=" of an added "=2C" is not escaped again: "a,b"
    // becomes "a=2Cb".
    if (c == ',') {
      name += "=2C";
    } else if (c == '=') {
      name += "=3D";
    } else {
      name += c;
    }
  }
  return name;
}

// `text` on one line, at most kMaxStatus bytes.
std::string OneLine(std::string text) {
  if (text.size() > kMaxStatus) text.resize(kMaxStatus);
  for (char& c : text) {
    // Without the cast, UTF-8 bytes would be negative where char is signed and turn into "?".
    if (static_cast<unsigned char>(c) < 32 || c == '\x7f') c = '?';
  }
  return text;
}

}  // namespace

std::string_view MechanismName(SignInMechanism mechanism) {
  switch (mechanism) {
    case SignInMechanism::kUser: return "";
    case SignInMechanism::kPlain: return "PLAIN";
    case SignInMechanism::kXoauth2: return "XOAUTH2";
    case SignInMechanism::kOauthbearer: return "OAUTHBEARER";
  }
  return "";
}

bool FitsResponse(SignInMechanism mechanism, std::string_view value) {
  // The explicit length keeps the NUL in the search set; a plain literal would end before it.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return false;
  const bool oauth = mechanism == SignInMechanism::kXoauth2 || mechanism == SignInMechanism::kOauthbearer;
  return !oauth || value.find(kSeparator) == std::string_view::npos;
}

std::string InitialResponse(SignInMechanism mechanism, std::string_view user, std::string_view secret,
                            std::string_view host, int port) {
  std::string response;
  switch (mechanism) {
    case SignInMechanism::kUser:
      break;
    case SignInMechanism::kPlain:
      response.reserve(user.size() + secret.size() + 2);
      // Appended as a char, because the literal "\0" would append nothing.
      response += '\0';
      response += user;
      response += '\0';
      response += secret;
      break;
    case SignInMechanism::kXoauth2:
      // The fixed text takes 20 bytes, so appending does not reallocate and leave a copy of the
      // secret in freed memory, out of reach of the caller's wipe.
      response.reserve(user.size() + secret.size() + 32);
      response += "user=";
      response += user;
      // The literal is split because a hex escape would swallow the "a" of "auth" as another
      // digit.
      response += "\x01" "auth=Bearer ";
      response += secret;
      response += "\x01\x01";
      break;
    case SignInMechanism::kOauthbearer: {
      const std::string name = GS2Name(user);
      const std::string port_text = std::to_string(port);
      response.reserve(name.size() + host.size() + port_text.size() + secret.size() + 48);
      response += "n,a=";
      response += name;
      response += ",\x01" "host=";
      response += host;
      response += "\x01" "port=";
      response += port_text;
      response += "\x01" "auth=Bearer ";
      response += secret;
      response += "\x01\x01";
      break;
    }
  }
  return response;
}

std::string Base64Encode(std::string_view data) {
  // Keeps both the input and the encoded length within int; longer data gives an empty string.
  if (data.size() > static_cast<size_t>(INT_MAX / 4 * 3 - 3)) return {};
  // The extra byte takes the NUL that EVP_EncodeBlock writes: 4 bytes of data need 8 + 1, and the
  // resize drops the last.
  std::string text((data.size() + 2) / 3 * 4 + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                      reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  text.resize(static_cast<size_t>(written));
  return text;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  // EVP_DecodeBlock skips blanks at either end and counts the padding as zero bytes: the text is
  // checked here first, and the padding taken off its result.
  if (text.size() % 4 != 0 || text.size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
  size_t padding = 0;
  if (text.ends_with("==")) {
    padding = 2;
  } else if (text.ends_with('=')) {
    padding = 1;
  }
  // "=" is no Base64 letter, so one before the counted padding, as in "====", is refused here.
  for (size_t i = 0; i < text.size() - padding; ++i) {
    if (!IsBase64Letter(text[i])) return std::nullopt;
  }
  if (text.empty()) return std::string();
  std::string data(text.size() / 4 * 3, '\0');
  const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(data.data()),
                                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (written < 0 || static_cast<size_t>(written) != data.size()) return std::nullopt;
  // "QQ==" decodes to three bytes; taking off two leaves "A".
  data.resize(data.size() - padding);
  return data;
}

std::string AuthCommand(SignInMechanism mechanism, std::string_view encoded_response) {
  std::string command = "AUTH ";
  command += MechanismName(mechanism);
  // Counts the blank and the CR LF. After "AUTH PLAIN", 10 bytes, 242 are left, so the longest
  // Base64 text that fits has 240.
  const size_t with_response = command.size() + 1 + encoded_response.size() + 2;
  if (with_response <= kMaxCommandLine) {
    command.reserve(with_response);
    command += ' ';
    command += encoded_response;
  }
  command += "\r\n";
  return command;
}

AuthReply JudgeAuthReply(std::string_view line) {
  auto ends_word = [&](size_t at) { return line.size() == at || line[at] == ' ' || line[at] == '\r' || line[at] == '\n'; };
  switch (StatusOf(line)) {
    case ReplyStatus::kOk:
      return {AuthReplyKind::kAccepted, {}};
    case ReplyStatus::kRefused:
      return {AuthReplyKind::kRefused, {}};
    case ReplyStatus::kBroken:
      // StatusOf knows no challenges, so a "+" line lands here too and is told apart below.
      break;
  }
  if (line.starts_with('+') && ends_word(1)) {
    std::string_view challenge = line.substr(1);
    if (challenge.starts_with(' ')) challenge.remove_prefix(1);
    // The LF goes first, since only then is the CR last: "+ \r\n" leaves an empty challenge. The
    // result is a view into `line` and is valid only as long as its bytes.
    if (challenge.ends_with('\n')) challenge.remove_suffix(1);
    if (challenge.ends_with('\r')) challenge.remove_suffix(1);
    return {AuthReplyKind::kChallenge, challenge};
  }
  return {AuthReplyKind::kBroken, {}};
}

std::string OAuthErrorStatus(std::string_view challenge) {
  const std::optional<std::string> json = Base64Decode(challenge);
  if (!json) return "unknown";
  // Without exceptions: a text that is no JSON gives a discarded value.
  const nlohmann::json document = nlohmann::json::parse(*json, nullptr, false);
  // A discarded value is no object either, so this covers failed parsing as well as JSON such as a
  // bare array.
  if (!document.is_object()) return "unknown";
  const auto status = document.find("status");
  if (status == document.end()) return "unknown";
  std::string text_status;
  if (status->is_string()) {
    // Taken with get, since dump would put quotes around a string. Other types, such as null or a
    // boolean, leave the text empty and give "unknown".
    text_status = status->get<std::string>();
  } else if (status->is_number()) {
    text_status = status->dump();
  }
  return text_status.empty() ? "unknown" : OneLine(std::move(text_status));
}

std::string_view ErrorChallengeAnswer(SignInMechanism mechanism) {
  // "AQ==" is the Base64 of the single byte 1.
  return mechanism == SignInMechanism::kOauthbearer ? "AQ==" : "";
}

std::string MaskSecret(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  // Going on after the three stars keeps a secret such as "*" from being found in its own mask,
  // which would loop without end.
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
    text.replace(at, secret.size(), "***");
  }
  return text;
}

}  // namespace brivel
