// The POP3 session over TLS against the scripted fake server: implicit TLS, STLS and their
// failures, with a CA and server certificates made for the test.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/testing/temp_dir.h"
#include "pop3/tests/pop3_test_util.h"
#include "pop3/xn_popper.h"
#include "testsupport/fake_pop3_server.h"
#include "testsupport/test_certificates.h"

namespace brivel {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testsupport::FakeReply;
using testsupport::FakeTls;
using testsupport::TestCertificate;
using testsupport::TestCertificates;

class TlsSessionTest : public FakeServerTest {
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
  // The server speaks `tls` with `certificate`; the client asks for `mode`, trusting the test CA.
  void StartTls(FakeTls tls, TlsMode mode, const TestCertificate* certificate = nullptr) {
    if (!certificate) certificate = &certificates_->server;
    server.Tls = tls;
    server.CertFile = certificate->CertFile();
    server.KeyFile = certificate->KeyFile();
    StartServer();
    popper.Tls = mode;
    popper.CaFile = certificates_->ca.CertFile();
    popper.OnTlsFailed = [this](TXnPopper& sender, const std::string& line) {
      EXPECT_EQ(&sender, &popper);
      log.events.push_back("tls " + line);
    };
  }

  // Login fails with an ESocketError of `fault`.
  void ExpectLoginError(SocketFault fault) {
    try {
      popper.Login();
      ADD_FAILURE() << "Login returned";
    } catch (const ESocketError& error) {
      EXPECT_EQ(error.Fault(), fault) << error.what();
    }
  }

  static brivel::testing::TempDir* dir_;
  static TestCertificates* certificates_;
};

brivel::testing::TempDir* TlsSessionTest::dir_ = nullptr;
TestCertificates* TlsSessionTest::certificates_ = nullptr;

const std::vector<std::string> kLoginLines = {
    "+OK fake POP3 server ready\r\n", "user anna\r\n", "+OK\r\n", "pass ****\r\n",
    "+OK logged in\r\n",             "list\r\n",      "+OK\r\n", "1 12\r\n",
    "2 11\r\n",                      ".\r\n"};

// Over implicit TLS the session is the plain one: the same events and lines, and the server gets
// the same commands, none of them in the clear.
TEST_F(TlsSessionTest, ImplicitTlsIsThePlainSessionEncrypted) {
  server.Messages = {"Subject: a\r\n", ".dot\r\n\r\nx\r\n"};
  StartTls(FakeTls::kImplicit, TlsMode::kTls);
  ASSERT_TRUE(popper.Login());
  EXPECT_TRUE(popper.Secure());
  EXPECT_THAT(log.events, ElementsAre("state 1 Connect...", "state 2 Login...", "state 3 Passwordcheck...",
                                      "state 4 List messages...", "state 5 You have 2 new message(s)"));
  EXPECT_EQ(log.lines, kLoginLines);
  TextLines* first = popper.GetMessage(0)->Retrieve();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(popper.GetMessage(1)->RequestRetrieve());
  TextLines* second = popper.GetMessage(1)->Retrieve();
  ASSERT_NE(second, nullptr);
  EXPECT_THAT(*second, ElementsAre(".dot", "", "x"));
  EXPECT_EQ(popper.BytesReceived, 12 + 12) << "doubled dots counted";
  popper.Logout();
  server.Stop();
  EXPECT_EQ(server.Received(), kLoginTranscript + "retr 1\r\nretr 2\r\nQUIT\r\n");
  const std::string wire = server.ReceivedOnTheWire();
  for (const char* secret : {"secret", "anna", "retr", "QUIT"}) {
    EXPECT_EQ(wire.find(secret), std::string::npos) << secret << " went in the clear";
  }
}

// A TLS session pipelines as a plain one does: every command is out while the first reply after
// the capabilities is held.
TEST_F(TlsSessionTest, PipelinesAsAPlainSessionDoes) {
  for (int n = 1; n <= 5; ++n) server.Messages.push_back("Subject: " + std::to_string(n) + "\r\n\r\n.dot\r\n");
  server.Capabilities = {"PIPELINING"};
  server.On("retr 1", {.text = "+OK\r\n" + testsupport::StuffText(server.Messages[0]) + ".\r\n", .hold = true});
  StartTls(FakeTls::kImplicit, TlsMode::kTls);
  popper.UsePipelining = true;
  ASSERT_TRUE(popper.Login());
  ASSERT_TRUE(popper.Pipelining());
  for (int n = 0; n < 5; ++n) ASSERT_TRUE(popper.GetMessage(n)->RequestRetrieve());
  popper.SendRequests();
  const std::string commands = "retr 1\r\nretr 2\r\nretr 3\r\nretr 4\r\nretr 5\r\n";
  for (int tries = 0; tries < 5000 && !server.Received().ends_with(commands); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(server.Received().ends_with(commands));
  server.Release();
  for (int n = 0; n < 5; ++n) {
    TextLines* text = popper.GetMessage(n)->Retrieve();
    ASSERT_NE(text, nullptr) << n;
    EXPECT_EQ(text->Text(), server.Messages[static_cast<size_t>(n)]);
  }
  popper.Logout();
  server.Stop();
  EXPECT_EQ(server.Received(), kLoginTranscript + "CAPA\r\n" + commands + "QUIT\r\n");
}

// STLS: the greeting in the clear, then "STLS", and everything after its "+OK" encrypted; the
// user name and the password never cross in the clear.
TEST_F(TlsSessionTest, StlsUpgradesBeforeTheSignIn) {
  server.Messages = {"Subject: a\r\n", ".dot\r\n\r\nx\r\n"};
  StartTls(FakeTls::kStls, TlsMode::kStls);
  ASSERT_TRUE(popper.Login());
  EXPECT_TRUE(popper.Secure());
  std::vector<std::string> lines = kLoginLines;
  lines.insert(lines.begin() + 1, {"STLS\r\n", "+OK Begin TLS negotiation\r\n"});
  EXPECT_EQ(log.lines, lines);
  EXPECT_EQ(log.events[1], "state 2 Login...");
  popper.Logout();
  server.Stop();
  EXPECT_EQ(server.Received(), "STLS\r\n" + kLoginTranscript + "QUIT\r\n");
  const std::string wire = server.ReceivedOnTheWire();
  EXPECT_TRUE(wire.starts_with("STLS\r\n"));
  EXPECT_EQ(wire.find("secret"), std::string::npos);
  EXPECT_EQ(wire.find("anna"), std::string::npos);
}

struct StlsFailure {
  const char* name;
  FakeTls server_tls;
  std::string reply;  // the server's answer to "STLS"; empty: its own
  SocketFault fault;
  std::string line;
};

void PrintTo(const StlsFailure& c, std::ostream* out) { *out << c.name; }

class StlsFailures : public TlsSessionTest, public ::testing::WithParamInterface<StlsFailure> {};

// Whatever goes wrong with STLS, the job fails before "user": only "STLS" reached the server, and
// the connection is dropped.
TEST_P(StlsFailures, NothingButStlsIsSent) {
  const StlsFailure& c = GetParam();
  if (!c.reply.empty()) server.On("stls", {c.reply});
  StartTls(c.server_tls, TlsMode::kStls);
  ExpectLoginError(c.fault);
  EXPECT_THAT(log.events, ElementsAre("state 1 Connect...", "tls " + c.line));
  EXPECT_FALSE(popper.Connected());
  EXPECT_EQ(Transcript(), "STLS\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StlsFailures,
    ::testing::Values(
        StlsFailure{"Refused", FakeTls::kStls, "-ERR not now\r\n", SocketFault::kTlsRefused,
                    "32\tServer refused STLS\r\n"},
        StlsFailure{"UnknownCommand", FakeTls::kNone, "", SocketFault::kTlsRefused,
                    "32\tServer refused STLS\r\n"},
        StlsFailure{"NotQuiteOk", FakeTls::kStls, "+OKAY\r\n", SocketFault::kTlsRefused,
                    "32\tServer refused STLS\r\n"},
        StlsFailure{"InjectedAfterTheOk", FakeTls::kStls, "+OK Begin TLS\r\n+OK logged in\r\n",
                    SocketFault::kTlsDataBeforeHandshake, "33\tUnexpected data before the TLS handshake\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TlsSessionTest, ServerThatSpeaksNoTlsOnATlsPort) {
  StartTls(FakeTls::kNone, TlsMode::kTls);
  ExpectLoginError(SocketFault::kTlsHandshake);
  ASSERT_EQ(log.events.size(), 2u);
  EXPECT_THAT(log.events[1], HasSubstr("tls 30\tTLS handshake failed: "));
  EXPECT_FALSE(popper.Connected());
  server.Stop();
  EXPECT_EQ(server.Received().find("user"), std::string::npos);
}

TEST_F(TlsSessionTest, CertificateForAnotherName) {
  StartTls(FakeTls::kImplicit, TlsMode::kTls, &certificates_->other_name);
  ExpectLoginError(SocketFault::kTlsUntrusted);
  EXPECT_THAT(log.events, ElementsAre("state 1 Connect...", "tls 31\tServer certificate not trusted: IP address mismatch\r\n"));
  EXPECT_EQ(Transcript(), "");
}

// A certificate file that cannot be read fails the job before anything is connected.
TEST_F(TlsSessionTest, UnreadableCertificateFileConnectsNothing) {
  StartTls(FakeTls::kImplicit, TlsMode::kTls);
  popper.CaFile = *dir_ / "missing.pem";
  ExpectLoginError(SocketFault::kCertificateFile);
  EXPECT_THAT(log.events, ElementsAre("state 1 Connect...", "tls 34\tCan't read the certificate file " +
                                                               popper.CaFile + "\r\n"));
  server.Stop();
  EXPECT_EQ(server.Connections(), 0);
}

// A stream cut in the middle of a record fails the listing; nothing of the cut record is used.
TEST_F(TlsSessionTest, StreamCutMidRecord) {
  server.On("list", {.text = "+OK\r\n1 100\r\n2 200\r\n.\r\n", .cut_record = true});
  StartTls(FakeTls::kImplicit, TlsMode::kTls);
  ExpectLoginError(SocketFault::kIo);
  EXPECT_EQ(log.lines.back(), "list\r\n");
  EXPECT_EQ(popper.MessageCount, 0);
}

}  // namespace
}  // namespace brivel
