// TXnPopper over TLS against a real POP3 server: a private Dovecot with a CA and certificates
// made for the test, one certificate per loopback address. Skipped when Dovecot is not installed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <memory>

#include "platform/os/files.h"
#include "platform/testing/temp_dir.h"
#include "pop3/tests/pop3_test_util.h"
#include "pop3/xn_popper.h"
#include "testsupport/dovecot_server.h"
#include "testsupport/test_certificates.h"

namespace brivel {
namespace {

using testsupport::TestCertificate;
using testsupport::TestCertificates;

// The leading dot makes the text comparison cover the undoubling of dots over TLS as well.
const std::string kFirst = "Subject: first\r\nMessage-ID: <1@test>\r\n\r\n.leading dot\r\n";
const std::string kSecond = "Subject: second\r\n\r\nbody\r\n";

// The server, its one user and the two messages are shared by all cases. That works because no
// case deletes a message, so each login finds the same mailbox.
class DovecotTlsTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    if (testsupport::DovecotBinary().empty()) return;
    // The directory comes first, as the certificates are made in it, and the server last, as its
    // configuration names their files.
    dir_ = std::make_unique<brivel::testing::TempDir>();
    certificates_ = std::make_unique<TestCertificates>(TestCertificates::Make(dir_->path().string()));
    const TestCertificates& c = *certificates_;
    testsupport::DovecotTls tls;
    tls.cert_file = c.server.CertFile();
    tls.key_file = c.server.KeyFile();
    auto local = [](const char* address, const TestCertificate& certificate) {
      return testsupport::DovecotTls::Local{address, certificate.CertFile(), certificate.KeyFile()};
    };
    tls.locals = {local("127.0.0.2", c.other_name), local("127.0.0.3", c.expired),
                  local("127.0.0.4", c.self_signed), local("127.0.0.5", c.chained)};
    server_ = std::make_unique<testsupport::DovecotServer>();
    server_->EnableTls(tls);
    // The user and both messages are in place before the start. The first step that fails ends the
    // chain and leaves server_ null, which SetUp reports as a failure.
    if (!server_->AddUser("anna", "secret") || !server_->AddMessage("anna", kFirst) ||
        !server_->AddMessage("anna", kSecond) || !server_->Start(&start_error_)) {
      server_.reset();
    }
  }
  static void TearDownTestSuite() {
    // The reverse of the order of creation: the server goes before the certificates and the
    // directory it was given.
    server_.reset();
    certificates_.reset();
    dir_.reset();
  }

 protected:
  void SetUp() override {
    if (testsupport::DovecotBinary().empty()) GTEST_SKIP() << "dovecot is not installed";
    ASSERT_NE(server_, nullptr) << start_error_;
    popper.TimeOut = 5000;
    popper.UserName = "anna";
    popper.Password = "secret";
    log.Attach(popper);
    // Attach does not set this handler. Writing to the same vector keeps TLS failures in order
    // with the other events, so a test can look at the last one. Host, port and trust settings are
    // left to the test.
    popper.OnTlsFailed = [this](TXnPopper&, const std::string& line) { log.events.push_back("tls " + line); };
  }

  void TearDown() override {
    if (HasFailure() && server_) {
      for (const std::string& event : log.events) std::cerr << event << "\n";
      std::cerr << "dovecot log:\n" << ReadWholeFile(server_->Dir() + "/dovecot.log").value_or("");
    }
  }

  // Held by pointers so that nothing is made when Dovecot is missing and the order of destruction
  // can be chosen.
  static std::unique_ptr<brivel::testing::TempDir> dir_;
  static std::unique_ptr<TestCertificates> certificates_;
  static std::unique_ptr<testsupport::DovecotServer> server_;
  static std::string start_error_;
  TXnPopper popper;
  EventLog log;
};

std::unique_ptr<brivel::testing::TempDir> DovecotTlsTest::dir_;
std::unique_ptr<TestCertificates> DovecotTlsTest::certificates_;
std::unique_ptr<testsupport::DovecotServer> DovecotTlsTest::server_;
std::string DovecotTlsTest::start_error_;

// One row of the trust table: how to connect, what to trust and what should come of it.
struct TrustCase {
  const char* name;
  TlsMode mode;
  const char* host;
  // The CA file and the fingerprint, picked from the test's certificates (null: none).
  const TestCertificate* (*ca)(const TestCertificates&);
  const TestCertificate* (*pinned)(const TestCertificates&);
  const char* refusal;  // null: the session works; else the reason of line 31
};

// Functions instead of pointers to certificates, because the parameter table is built before
// SetUpTestSuite has made any certificate; the test calls them once the set exists.
const TestCertificate* Ca(const TestCertificates& c) { return &c.ca; }
const TestCertificate* OtherCa(const TestCertificates& c) { return &c.other_ca; }
const TestCertificate* SelfSigned(const TestCertificates& c) { return &c.self_signed; }
const TestCertificate* Server(const TestCertificates& c) { return &c.server; }

// Found by GoogleTest through the parameter's type; without it a failing case would be printed as
// raw bytes.
void PrintTo(const TrustCase& c, std::ostream* out) { *out << c.name; }

class DovecotTrust : public DovecotTlsTest, public ::testing::WithParamInterface<TrustCase> {};

// A case without a refusal must carry a whole session, from login through one retrieved text to
// logout. The others must fail inside Login, with the expected reason and before the user name has
// gone out.
TEST_P(DovecotTrust, SessionWorksOnlyWithATrustedCertificate) {
  const TrustCase& c = GetParam();
  popper.Tls = c.mode;
  popper.Host = c.host;
  // kTls speaks TLS from the first byte and has a port of its own; kStls starts in plain text on
  // the ordinary port and switches after a command.
  popper.Port = c.mode == TlsMode::kTls ? server_->TlsPort() : server_->Port();
  // With neither setting made, popper keeps its defaults, as in the self-signed case that expects
  // a refusal.
  if (c.ca) popper.CaFile = c.ca(*certificates_)->CertFile();
  if (c.pinned) popper.Fingerprint = c.pinned(*certificates_)->Fingerprint();
  if (!c.refusal) {
    ASSERT_TRUE(popper.Login());
    EXPECT_TRUE(popper.Secure());
    ASSERT_EQ(popper.MessageCount, 2);
    TextLines* text = popper.GetMessage(0)->Retrieve();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->Text(), kFirst);
    EXPECT_TRUE(popper.Logout());
    return;
  }
  try {
    popper.Login();
    // Reached only if Login returns at all, whether true or false: an untrusted certificate has to
    // end in an exception.
    ADD_FAILURE() << "Login returned";
  } catch (const ESocketError& error) {
    // The fault tells a refused certificate from a closed connection or a timeout, which would
    // also arrive as ESocketError.
    EXPECT_EQ(error.Fault(), SocketFault::kTlsUntrusted) << error.what();
  }
  // For AnotherName the last event is "tls 31", a tab, "Server certificate not trusted: IP address
  // mismatch" and CR LF.
  EXPECT_EQ(log.events.back(), std::string("tls 31\tServer certificate not trusted: ") + c.refusal + "\r\n");
  EXPECT_FALSE(popper.Connected());
  // This matters most with kStls, where a plain connection is already open when the certificate is
  // refused: the user name must not have been sent over it.
  for (const std::string& line : log.lines) EXPECT_FALSE(line.starts_with("user")) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DovecotTrust,
    ::testing::Values(
        TrustCase{"TheRightCa", TlsMode::kTls, "127.0.0.1", Ca, nullptr, nullptr},
        TrustCase{"TheRightCaByName", TlsMode::kTls, "localhost", Ca, nullptr, nullptr},
        TrustCase{"AnotherCa", TlsMode::kTls, "127.0.0.1", OtherCa, nullptr, "unable to get local issuer certificate"},
        TrustCase{"AnotherName", TlsMode::kTls, "127.0.0.2", Ca, nullptr, "IP address mismatch"},
        TrustCase{"Expired", TlsMode::kTls, "127.0.0.3", Ca, nullptr, "certificate has expired"},
        TrustCase{"SelfSignedWithTheSystemStore", TlsMode::kTls, "127.0.0.4", nullptr, nullptr, "self-signed certificate"},
        TrustCase{"SelfSignedPinned", TlsMode::kTls, "127.0.0.4", nullptr, SelfSigned, nullptr},
        TrustCase{"SelfSignedPinnedWithAnUnrelatedCa", TlsMode::kTls, "127.0.0.4", OtherCa, SelfSigned, nullptr},
        TrustCase{"WrongFingerprint", TlsMode::kTls, "127.0.0.4", nullptr, Server, "fingerprint mismatch"},
        TrustCase{"ThroughAnIntermediate", TlsMode::kTls, "127.0.0.5", Ca, nullptr, nullptr},
        TrustCase{"Stls", TlsMode::kStls, "127.0.0.1", Ca, nullptr, nullptr},
        TrustCase{"StlsWithAnotherCa", TlsMode::kStls, "127.0.0.1", OtherCa, nullptr,
                  "unable to get local issuer certificate"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brivel
