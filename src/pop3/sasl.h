#pragma once

// The SASL mechanisms of the POP3 sign-in ("AUTH"): the client responses of PLAIN, XOAUTH2 and
// OAUTHBEARER, the Base64 that carries every response and challenge, the length rule of the AUTH
// command line, and what the server's replies and error challenges say. Pure functions: the
// dialogue that uses them is TXnPopper's sign-in step.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brivel {

// How a session signs in.
enum class SignInMechanism {
  kUser,         // "user" and "pass"
  kPlain,        // AUTH PLAIN: an empty authorisation id, the user name and the password
  kXoauth2,      // AUTH XOAUTH2: the user name and an OAuth2 bearer token
  kOauthbearer,  // AUTH OAUTHBEARER: the same in the standard layout, with the server's name and port
};

// The mechanism's name on the AUTH line ("PLAIN", ...); empty for kUser.
std::string_view MechanismName(SignInMechanism mechanism);

// Every mechanism but "user"/"pass" hands over a password or a token that opens the mailbox: it
// is only ever sent over TLS.
inline bool NeedsTls(SignInMechanism mechanism) { return mechanism != SignInMechanism::kUser; }

// True when `value` (a user name, password or token) can stand in the mechanism's response: it
// holds no CR, LF or NUL (none may stand in a POP3 command or a PLAIN response), and for the OAuth2
// mechanisms no ^A (byte 1), which separates their fields.
bool FitsResponse(SignInMechanism mechanism, std::string_view value);

// The client's response, before Base64, for a session with the user `user` and the password or
// token `secret` on the server `host`:`port` (the name or address the user gave). The layouts:
//   kPlain        "\0" USER "\0" SECRET                                       (RFC 4616)
//   kXoauth2      "user=" USER ^A "auth=Bearer " SECRET ^A ^A
//   kOauthbearer  "n,a=" USER "," ^A "host=" HOST ^A "port=" PORT ^A "auth=Bearer " SECRET ^A ^A
//                 (RFC 7628; "," and "=" in USER written "=2C" and "=3D", RFC 5801)
// Empty for kUser. The result holds the secret: the caller wipes it.
std::string InitialResponse(SignInMechanism mechanism, std::string_view user, std::string_view secret,
                            std::string_view host, int port);

// Base64 (RFC 4648, with padding, no line breaks).
std::string Base64Encode(std::string_view data);
// The bytes of strict Base64: the RFC 4648 alphabet in groups of four, "=" padding only at the
// end, nothing else (no blanks, no line ends). None for anything else.
std::optional<std::string> Base64Decode(std::string_view text);

// The longest command line a POP3 server must take, CR LF included (RFC 2449).
constexpr size_t kMaxCommandLine = 255;

// The AUTH command for `mechanism` with `encoded_response` (Base64) as its initial response when
// the whole line, CR LF included, fits in kMaxCommandLine octets; otherwise the mechanism alone,
// and the response goes after the server's empty challenge (RFC 5034).
std::string AuthCommand(SignInMechanism mechanism, std::string_view encoded_response);

// What a reply to AUTH, or to a response within it, says.
enum class AuthReplyKind {
  kAccepted,   // "+OK" (any letter case, a word of its own): signed in
  kRefused,    // "-ERR" (any letter case)
  kChallenge,  // "+" or "+ " and Base64: the server asks for a response
  kBroken,     // anything else: no reply that this dialogue has
};

struct AuthReply {
  AuthReplyKind kind = AuthReplyKind::kBroken;
  // For kChallenge: the Base64 text after "+ ", without the line end (empty for an empty one).
  std::string_view challenge;
};

// Judges one reply line as received, with its line end.
AuthReply JudgeAuthReply(std::string_view line);

// The status that an OAuth2 error challenge gives (XOAUTH2 and OAUTHBEARER: Base64 of a JSON
// object with "status", "schemes" and "scope"): the "status" member's string, or a number as
// written, shown on one line (control characters as "?", at most kMaxStatus bytes). "unknown"
// when the challenge is no Base64 or no JSON object, or has no such member or an empty one.
std::string OAuthErrorStatus(std::string_view challenge);
constexpr size_t kMaxStatus = 128;

// The client's answer to an error challenge, Base64 as it goes on the wire: the empty response
// for XOAUTH2, a single ^A for OAUTHBEARER (RFC 7628, section 3.2.3). The server then fails the
// exchange.
std::string_view ErrorChallengeAnswer(SignInMechanism mechanism);

// `text` with every occurrence of `secret` replaced by "***"; unchanged for an empty secret.
std::string MaskSecret(std::string text, std::string_view secret);

}  // namespace brivel
