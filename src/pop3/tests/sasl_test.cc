// The SASL responses byte for byte against the layouts of RFC 4616 (PLAIN), RFC 7628
// (OAUTHBEARER) and the XOAUTH2 layout, with the examples those documents give; Base64; the
// 255-octet rule; the replies and the OAuth2 error challenges.

#include "pop3/sasl.h"

#include <gtest/gtest.h>

#include <string>

namespace brivel {
namespace {

using namespace std::string_literals;

// Checks the functions that turn a mechanism, user and secret into what goes on the wire, and
// those that read the server's answer. A response is built by InitialResponse, encoded by
// Base64Encode and placed on the command line by AuthCommand. The reply is sorted by
// JudgeAuthReply, and the challenge it yields is still Base64, the form OAuthErrorStatus takes.
// The tests work on literals, largely in tables walked by one loop, and share no state, so they
// need no server and no order.
TEST(SaslResponse, ExactBytesOfEachLayout) {
  struct Case {
    SignInMechanism mechanism;
    std::string user, secret, host;
    int port;
    std::string bytes;   // the layout written out by hand
    std::string base64;  // as the base64 tool of coreutils writes it
  };
  // The s suffix on the PLAIN bytes keeps their NULs: without it the string would stop at its
  // first byte and be empty. The OAuth literals break off between \x01 and "auth" because a is a
  // hex digit and would be read into the escape.
  const Case cases[] = {
      // RFC 4616, section 4: "\0tim\0tanstaaftanstaaf".
      {SignInMechanism::kPlain, "tim", "tanstaaftanstaaf", "", 0, "\0tim\0tanstaaftanstaaf"s,
       "AHRpbQB0YW5zdGFhZnRhbnN0YWFm"},
      // RFC 7628, section 4.1.
      {SignInMechanism::kOauthbearer, "user@example.com", "vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg==",
       "server.example.com", 143,
       "n,a=user@example.com,\x01host=server.example.com\x01port=143\x01"
       "auth=Bearer vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg==\x01\x01",
       "bixhPXVzZXJAZXhhbXBsZS5jb20sAWhvc3Q9c2VydmVyLmV4YW1wbGUuY29tAXBvcnQ9MTQzAWF1dGg9QmVhcmVyIHZGOWRmdDRxbVRj"
       "Mk52YjNSbGNrQmhiSFJoZG1semRHRXVZMjl0Q2c9PQEB"},
      // The XOAUTH2 layout: user=USER ^A auth=Bearer TOKEN ^A ^A.
      {SignInMechanism::kXoauth2, "someuser@example.com", "ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg", "", 0,
       "user=someuser@example.com\x01" "auth=Bearer ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg\x01\x01",
       "dXNlcj1zb21ldXNlckBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciB5YTI5LnZGOWRmdDRxbVRjMk52YjNSbGNrQmhkSFJoZG1semRHRXVZ"
       "Mjl0Q2cBAQ=="},
      // A "," or "=" in the authorisation id of the GS2 header is escaped (RFC 5801).
      {SignInMechanism::kOauthbearer, "a,b=c", "t", "::1", 995,
       "n,a=a=2Cb=3Dc,\x01host=::1\x01port=995\x01" "auth=Bearer t\x01\x01", ""},
      {SignInMechanism::kUser, "anna", "secret", "", 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    const std::string response = InitialResponse(c.mechanism, c.user, c.secret, c.host, c.port);
    EXPECT_EQ(response, c.bytes);
    // An empty base64 switches off the encoding checks for that row. The bytes are compared above
    // even when empty, as for kUser, which has no initial response.
    if (!c.base64.empty()) {
      EXPECT_EQ(Base64Encode(response), c.base64);
      EXPECT_EQ(Base64Decode(c.base64), c.bytes);
    }
  }
}

TEST(SaslResponse, SeparatorsCannotStandInAValue) {
  for (SignInMechanism m : {SignInMechanism::kPlain, SignInMechanism::kXoauth2, SignInMechanism::kOauthbearer}) {
    EXPECT_TRUE(FitsResponse(m, "anna@example.org"));
    // NUL is the separator inside PLAIN, yet the two OAuth layouts must refuse it too, along with
    // CR and LF. The s suffix keeps "a\0b" three bytes long.
    for (std::string bad : {"a\rb"s, "a\nb"s, "a\0b"s}) EXPECT_FALSE(FitsResponse(m, bad)) << MechanismName(m);
  }
  // \x01 separates fields only in the OAuth layouts, so PLAIN may carry it. The literal is split
  // because "\x01b" would be the single byte 0x1b.
  EXPECT_TRUE(FitsResponse(SignInMechanism::kPlain, "a\x01" "b"));
  EXPECT_FALSE(FitsResponse(SignInMechanism::kXoauth2, "a\x01" "b"));
  EXPECT_FALSE(FitsResponse(SignInMechanism::kOauthbearer, "a\x01" "b"));
}

TEST(Base64, StrictDecoding) {
  struct Case {
    std::string text;
    // nullopt stands for refused text and differs from empty data: "" decodes successfully to "".
    std::optional<std::string> data;
  };
  const Case cases[] = {
      {"", ""},
      {"AQ==", "\x01"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"AAAA", "\0\0\0"s},
      {"YWJ", std::nullopt},       // not a whole group
      {"YW==YWJj", std::nullopt},  // padding in the middle
      {"YWJj ", std::nullopt},
      {" YWJj", std::nullopt},
      {"YWJj\r\n", std::nullopt},
      {"YW*j", std::nullopt},
      {"====", std::nullopt},
      {"A===", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(Base64Decode(c.text), c.data) << '"' << c.text << '"';
  // The lengths 0 to 4 pass through the padding forms: one byte encodes with "==", two with "=",
  // three with none. The four-byte value adds a NUL and bytes above 0x7f.
  for (std::string data : {""s, "a"s, "ab"s, "abc"s, "\0\xff\x01\x80"s}) EXPECT_EQ(Base64Decode(Base64Encode(data)), data);
}

// The AUTH line holds its initial response only when the whole line, CR LF included, fits in 255
// octets (RFC 5034, section 4; RFC 2449).
TEST(AuthCommand, InitialResponseOnlyWithin255Octets) {
  // The fixed part takes 15 octets (4 + 1 + 7 + 1 + 2), which leaves 240 for the response.
  const std::string fits(255 - std::string("AUTH XOAUTH2 \r\n").size(), 'A');
  EXPECT_EQ(AuthCommand(SignInMechanism::kXoauth2, fits), "AUTH XOAUTH2 " + fits + "\r\n");
  EXPECT_EQ(AuthCommand(SignInMechanism::kXoauth2, fits).size(), 255u);
  // One octet more makes 256, so the response is left out whole rather than cut, and the space
  // before it goes too.
  EXPECT_EQ(AuthCommand(SignInMechanism::kXoauth2, fits + "A"), "AUTH XOAUTH2\r\n");
  EXPECT_EQ(AuthCommand(SignInMechanism::kPlain, "AHRpbQB0YW5zdGFhZnRhbnN0YWFm"),
            "AUTH PLAIN AHRpbQB0YW5zdGFhZnRhbnN0YWFm\r\n");
}

TEST(JudgeAuthReply, EachKindOfLine) {
  struct Case {
    std::string line;
    AuthReplyKind kind;
    std::string challenge;
  };
  // The status words match in either case but must end there, so "+OKAY" is broken. A challenge
  // needs "+" followed by a space or the line end; "+eyJ9" is therefore broken, while a bare "+"
  // is a challenge with empty text. A lone LF also ends a line.
  const Case cases[] = {
      {"+OK\r\n", AuthReplyKind::kAccepted, ""},
      {"+OK Logged in.\r\n", AuthReplyKind::kAccepted, ""},
      {"-ERR [AUTH] Authentication failed.\r\n", AuthReplyKind::kRefused, ""},
      {"-err no\r\n", AuthReplyKind::kRefused, ""},
      {"+ok\r\n", AuthReplyKind::kAccepted, ""},
      {"-\r\n", AuthReplyKind::kBroken, ""},
      {"+ \r\n", AuthReplyKind::kChallenge, ""},
      {"+\r\n", AuthReplyKind::kChallenge, ""},
      {"+ eyJzdGF0dXMiOiI0MDEifQ==\r\n", AuthReplyKind::kChallenge, "eyJzdGF0dXMiOiI0MDEifQ=="},
      {"+ AQ==\n", AuthReplyKind::kChallenge, "AQ=="},
      {"+OKAY\r\n", AuthReplyKind::kBroken, ""},
      {"+eyJ9\r\n", AuthReplyKind::kBroken, ""},
      {"OK\r\n", AuthReplyKind::kBroken, ""},
      {"", AuthReplyKind::kBroken, ""},
  };
  for (const Case& c : cases) {
    const AuthReply reply = JudgeAuthReply(c.line);
    EXPECT_EQ(reply.kind, c.kind) << c.line;
    EXPECT_EQ(reply.challenge, c.challenge) << c.line;
  }
}

TEST(OAuthErrorStatus, StatusOfTheChallenge) {
  struct Case {
    std::string challenge;
    std::string status;
  };
  const Case cases[] = {
      // RFC 7628, section 4.3.
      {"eyJzdGF0dXMiOiJpbnZhbGlkX3Rva2VuIiwic2NvcGUiOiJleGFtcGxlX3Njb3BlIiwib3BlbmlkLWNvbmZpZ3VyYXRpb24iOiJodHRw"
       "czovL2V4YW1wbGUuY29tLy53ZWxsLWtub3duL29wZW5pZC1jb25maWd1cmF0aW9uIn0=",
       "invalid_token"},
      // A large provider's XOAUTH2 challenge: {"status":"401","schemes":"Bearer","scope":"https://mail.google.com/"}
      {"eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiQmVhcmVyIiwic2NvcGUiOiJodHRwczovL21haWwuZ29vZ2xlLmNvbS8ifQ==", "401"},
      {Base64Encode(R"({"status":400})"), "400"},
      {Base64Encode(R"({"scope":"mail","status":"a\u0000b\nc"})"), "a?b?c"},
      {Base64Encode(R"({"status":")" + std::string(300, 'x') + R"("})"), std::string(kMaxStatus, 'x')},
      {Base64Encode(R"({"status":""})"), "unknown"},
      {Base64Encode(R"({"status":null})"), "unknown"},
      {Base64Encode(R"({"status":["401"]})"), "unknown"},
      {Base64Encode(R"({"schemes":"bearer"})"), "unknown"},
      {Base64Encode(R"(["status","401"])"), "unknown"},
      {Base64Encode(R"({"status":"401")"), "unknown"},  // cut short
      {Base64Encode("not json"), "unknown"},
      {"not base64!", "unknown"},
      {"", "unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(OAuthErrorStatus(c.challenge), c.status) << c.challenge;
}

TEST(SaslErrorChallenge, AnswerOfEachMechanism) {
  EXPECT_EQ(ErrorChallengeAnswer(SignInMechanism::kXoauth2), "");
  // The answer is already Base64, ready to send, so it is decoded to compare the single byte \x01.
  EXPECT_EQ(Base64Decode(ErrorChallengeAnswer(SignInMechanism::kOauthbearer)), "\x01");
}

TEST(MaskSecret, EveryOccurrence) {
  EXPECT_EQ(MaskSecret("-ERR pass secret: secret wrong\r\n", "secret"), "-ERR pass ***: *** wrong\r\n");
  // Matches are taken from left to right without overlap: "aaaa" holds two of "aa", hence two
  // masks of three stars.
  EXPECT_EQ(MaskSecret("-ERR aaaa\r\n", "aa"), "-ERR ******\r\n");
  // An empty secret would match at any position, so it must leave the line as it is.
  EXPECT_EQ(MaskSecret("-ERR x\r\n", ""), "-ERR x\r\n");
  // The mask itself never makes a new occurrence.
  EXPECT_EQ(MaskSecret("**", "*"), "******");
}

}  // namespace
}  // namespace brivel
