// The sign-in step against the scripted fake server over TLS: the exact AUTH dialogue of each
// mechanism, the 255-octet rule, the OAuth2 error challenges and their answers, refusals, and the
// secret kept out of every report.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/testing/temp_dir.h"
#include "pop3/tests/pop3_test_util.h"
#include "pop3/xn_popper.h"
#include "testsupport/fake_pop3_server.h"
#include "testsupport/test_certificates.h"

namespace brivel {
namespace {

using namespace std::string_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::FakeReply;
using testsupport::FakeTls;
using testsupport::TestCertificates;

// Base64 of the responses for anna with the secret "secret" on 127.0.0.1, as coreutils' base64
// writes them:
//   PLAIN        "\0anna\0secret"
//   XOAUTH2      "user=anna^Aauth=Bearer secret^A^A"
//   OAUTHBEARER  "n,a=anna,^Ahost=127.0.0.1^Aport=PORT^Aauth=Bearer secret^A^A" (by port, below)
const std::string kPlain = "AGFubmEAc2VjcmV0";
const std::string kXoauth2 = "dXNlcj1hbm5hAWF1dGg9QmVhcmVyIHNlY3JldAEB";

class SignInTest : public FakeServerTest {
 public:
  static void SetUpTestSuite() {
    dir_ = new brivel::testing::TempDir;
    certificates_ = new TestCertificates(TestCertificates::Make(dir_->path().string()));
  }
  static void TearDownTestSuite() {
    delete certificates_;
    delete dir_;
  }

 protected:
  void Start(SignInMechanism mechanism, const std::string& secret = "secret") {
    server.Tls = FakeTls::kImplicit;
    server.CertFile = certificates_->server.CertFile();
    server.KeyFile = certificates_->server.KeyFile();
    server.Messages = {"Subject: a\r\n"};
    StartServer();
    popper.Tls = TlsMode::kTls;
    popper.CaFile = certificates_->ca.CertFile();
    popper.Mechanism = mechanism;
    popper.Password = secret;
  }
  // The fake server's listing of its one message, as the client sees it.
  const std::vector<std::string> kListing = {"list\r\n", "+OK\r\n", "1 12\r\n", ".\r\n"};

  static brivel::testing::TempDir* dir_;
  static TestCertificates* certificates_;
};

brivel::testing::TempDir* SignInTest::dir_ = nullptr;
TestCertificates* SignInTest::certificates_ = nullptr;

std::string Oauthbearer(int port) {
  // "n,a=anna,^Ahost=127.0.0.1^Aport=" PORT "^Aauth=Bearer secret^A^A"
  return "n,a=anna,\x01host=127.0.0.1\x01port=" + std::to_string(port) + "\x01" "auth=Bearer secret\x01\x01";
}

class EachMechanism : public SignInTest, public ::testing::WithParamInterface<SignInMechanism> {};

// Each mechanism signs in with its response on the AUTH line; handlers see it masked.
TEST_P(EachMechanism, SignsInWithItsInitialResponse) {
  const SignInMechanism mechanism = GetParam();
  const std::string name(MechanismName(mechanism));
  Start(mechanism);
  ASSERT_TRUE(popper.Login());
  const std::string response = mechanism == SignInMechanism::kPlain     ? kPlain
                               : mechanism == SignInMechanism::kXoauth2 ? kXoauth2
                                                                         : Base64Encode(Oauthbearer(server.Port()));
  std::vector<std::string> lines = {"+OK fake POP3 server ready\r\n", "AUTH " + name + " ****\r\n", "+OK Logged in.\r\n"};
  lines.insert(lines.end(), kListing.begin(), kListing.end());
  EXPECT_EQ(log.lines, lines);
  EXPECT_THAT(log.events, ElementsAre("state 1 Connect...", "state 2 Login...", "state 3 Passwordcheck...",
                                      "state 4 List messages...", "state 5 You have 1 new message(s)"));
  EXPECT_EQ(Transcript(), "AUTH " + name + " " + response + "\r\nlist\r\n");
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, EachMechanism,
                         ::testing::Values(SignInMechanism::kPlain, SignInMechanism::kXoauth2,
                                           SignInMechanism::kOauthbearer),
                         [](const auto& info) { return std::string(MechanismName(info.param)); });

// A response that would make the AUTH line longer than 255 octets goes after the server's empty
// challenge.
TEST_F(SignInTest, LongTokenGoesAfterTheEmptyChallenge) {
  const std::string token(300, 't');
  Start(SignInMechanism::kXoauth2, token);
  server.Password = token;
  ASSERT_TRUE(popper.Login());
  const std::string response = Base64Encode("user=anna\x01" "auth=Bearer " + token + "\x01\x01");
  EXPECT_EQ(Transcript(), "AUTH XOAUTH2\r\n" + response + "\r\nlist\r\n");
  EXPECT_THAT(log.lines, ::testing::IsSupersetOf({"AUTH XOAUTH2\r\n"s, "+ \r\n"s, "****\r\n"s}));
  for (const std::string& line : log.lines) EXPECT_THAT(line, Not(HasSubstr(response)));
}

struct ChallengeCase {
  const char* name;
  SignInMechanism mechanism;
  std::string challenge;  // Base64 of the JSON
  std::string answer;     // what the client sends back, with its line end
  std::string status;
};

void PrintTo(const ChallengeCase& c, std::ostream* out) { *out << c.name; }

class ErrorChallenge : public SignInTest, public ::testing::WithParamInterface<ChallengeCase> {};

// A token the server does not take: its error challenge is answered as the mechanism asks, the
// status and then the server's refusal are reported, and nothing is listed.
TEST_P(ErrorChallenge, IsAnsweredAndReported) {
  const ChallengeCase& c = GetParam();
  server.OAuthErrorChallenge = c.challenge;
  Start(c.mechanism, "expired-token");
  EXPECT_FALSE(popper.Login());
  EXPECT_THAT(log.events, ElementsAre("state 1 Connect...", "state 2 Login...", "state 3 Passwordcheck...",
                                      "fail 3 36\tOAuth2 sign-in refused: " + c.status + "\r\n",
                                      "fail 3 -ERR [AUTH] Authentication failed.\r\n"));
  EXPECT_EQ(popper.MessageCount, 0);
  const std::string response =
      Base64Encode(c.mechanism == SignInMechanism::kXoauth2
                       ? "user=anna\x01" "auth=Bearer expired-token\x01\x01"
                       : "n,a=anna,\x01host=127.0.0.1\x01port=" + std::to_string(server.Port()) +
                             "\x01" "auth=Bearer expired-token\x01\x01");
  EXPECT_EQ(Transcript(), "AUTH " + std::string(MechanismName(c.mechanism)) + " " + response + "\r\n" + c.answer);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorChallenge,
    ::testing::Values(
        // {"status":"401","schemes":"bearer","scope":"mail"}: an empty response.
        ChallengeCase{"Xoauth2", SignInMechanism::kXoauth2,
                      "eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiYmVhcmVyIiwic2NvcGUiOiJtYWlsIn0=", "\r\n", "401"},
        // {"status":"invalid_token","scope":"example_scope","openid-configuration":...}: a single ^A.
        ChallengeCase{"Oauthbearer", SignInMechanism::kOauthbearer,
                      "eyJzdGF0dXMiOiJpbnZhbGlkX3Rva2VuIiwic2NvcGUiOiJleGFtcGxlX3Njb3BlIiwib3BlbmlkLWNvbmZpZ3VyYXRp"
                      "b24iOiJodHRwczovL2V4YW1wbGUuY29tLy53ZWxsLWtub3duL29wZW5pZC1jb25maWd1cmF0aW9uIn0=",
                      "AQ==\r\n", "invalid_token"},
        // A challenge that is no JSON still gets its answer.
        ChallengeCase{"NotJson", SignInMechanism::kXoauth2, "bm90IGpzb24=", "\r\n", "unknown"}),
    [](const auto& info) { return std::string(info.param.name); });

struct AuthRefusalCase {
  const char* name;
  SignInMechanism mechanism;
  std::string reply;       // the server's answer to AUTH ("pass" for kUser)
  std::string transcript;  // what the client sent
  std::string failure;
  bool broken = false;  // no status line: the connection is dropped without a word
};

void PrintTo(const AuthRefusalCase& c, std::ostream* out) { *out << c.name; }

class AuthRefusal : public SignInTest, public ::testing::WithParamInterface<AuthRefusalCase> {};

// Refusals of the dialogue: each is reported with code 3, with the secret and its encoded form
// masked where the server echoes them.
TEST_P(AuthRefusal, IsReportedWithTheSecretMasked) {
  const AuthRefusalCase& c = GetParam();
  server.On(c.mechanism == SignInMechanism::kUser ? "pass" : "auth", {c.reply});
  server.On("*", {"-ERR not logged in\r\n"});
  Start(c.mechanism);
  EXPECT_FALSE(popper.Login());
  ASSERT_FALSE(log.events.empty());
  EXPECT_EQ(log.events.back(), c.failure);
  EXPECT_EQ(popper.Connected(), !c.broken);
  EXPECT_EQ(Transcript(), c.transcript);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AuthRefusal,
    ::testing::Values(
        AuthRefusalCase{"Echoed", SignInMechanism::kPlain, "-ERR AUTH PLAIN " + kPlain + " (secret) refused\r\n",
                    "AUTH PLAIN " + kPlain + "\r\n", "fail 3 -ERR AUTH PLAIN *** (***) refused\r\n"},
        AuthRefusalCase{"UnknownMechanism", SignInMechanism::kXoauth2, "-ERR Unsupported authentication mechanism.\r\n",
                    "AUTH XOAUTH2 " + kXoauth2 + "\r\n", "fail 3 -ERR Unsupported authentication mechanism.\r\n"},
        AuthRefusalCase{"NoReplyOfThisDialogue", SignInMechanism::kPlain, "OK fine\r\n",
                    "AUTH PLAIN " + kPlain + "\r\n", "fail 3 OK fine\r\n", true},
        // PLAIN has nothing more to say after its response: the exchange is cancelled.
        AuthRefusalCase{"ChallengeAfterPlain", SignInMechanism::kPlain, "+ bW9yZQ==\r\n",
                    "AUTH PLAIN " + kPlain + "\r\n*\r\n", "fail 3 -ERR not logged in\r\n"},
        // "user" and "pass": a refusal that echoes the password.
        AuthRefusalCase{"PassEchoed", SignInMechanism::kUser, "-ERR pass secret not accepted\r\n",
                    "user anna\r\npass secret\r\n", "fail 3 -ERR pass *** not accepted\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Nothing goes to a server in the clear with a mechanism that hands over a password or token.
TEST_F(SignInTest, NothingInTheClear) {
  Start(SignInMechanism::kXoauth2);
  popper.Tls = TlsMode::kNone;
  EXPECT_THROW(popper.Login(), Error);
  EXPECT_TRUE(log.events.empty());
  server.Stop();
  EXPECT_EQ(server.Connections(), 0);
}

// A token that would break the OAuth2 layout (its fields end at ^A) is never sent.
TEST_F(SignInTest, TokenHoldingTheSeparatorIsNeverSent) {
  Start(SignInMechanism::kOauthbearer, "tok\x01" "en");
  EXPECT_FALSE(popper.Login());
  EXPECT_EQ(log.events.back(), "fail 3 Invalid character in password\r\n");
  EXPECT_EQ(Transcript(), "");
}

}  // namespace
}  // namespace brivel
