// The line layer over TLS, against a TLS loopback peer with certificates made for the test.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>

#include <chrono>
#include <memory>
#include <thread>

#include "platform/net/powersock.h"
#include "platform/net/tls_transport.h"
#include "platform/testing/temp_dir.h"
#include "testsupport/loopback_server.h"
#include "testsupport/test_certificates.h"

namespace brivel {
namespace {

using ::testing::ElementsAre;
using testsupport::LoopbackServer;
using testsupport::Peer;
using testsupport::ServerTls;
using testsupport::TestCertificates;

class TlsTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir;
    certificates_ = new TestCertificates(TestCertificates::Make(dir_->path().string()));
    tls_ = new ServerTls(certificates_->server.CertFile(), certificates_->server.KeyFile());
  }
  static void TearDownTestSuite() {
    delete tls_;
    delete certificates_;
    delete dir_;
  }

  static testing::TempDir* dir_;
  static TestCertificates* certificates_;
  static ServerTls* tls_;

 protected:
  // A client for `server`, trusting the test CA.
  void Aim(TPowersock& sock, const LoopbackServer& server, const std::string& host = "127.0.0.1") {
    sock.Host = host;
    sock.Port = server.Port();
    sock.TimeOut = 5000;
    sock.CaFile = certificates_->ca.CertFile();
  }

  static SocketFault FaultOf(const std::function<void()>& action, std::string* detail = nullptr) {
    try {
      action();
    } catch (const ESocketError& error) {
      if (detail) *detail = error.Detail();
      return error.Fault();
    }
    ADD_FAILURE() << "no ESocketError";
    return SocketFault::kIo;
  }
};

testing::TempDir* TlsTest::dir_ = nullptr;
TestCertificates* TlsTest::certificates_ = nullptr;
ServerTls* TlsTest::tls_ = nullptr;

class TlsLines : public TlsTest, public ::testing::WithParamInterface<size_t> {};

// Lines come out whole however the records are cut; the peer's close_notify is the end of the
// stream, after the last piece without LF.
TEST_P(TlsLines, SurviveAnyCutOfTheRecords) {
  const size_t chunk = GetParam();
  LoopbackServer server([chunk](Peer& peer) {
    if (peer.StartTls(*tls_)) peer.Send("+OK hello\r\n\r\nbare lf\nx\r\n.\r\nno line end", chunk);
  });
  TPowersock sock;
  Aim(sock, server);
  sock.Connect();
  EXPECT_FALSE(sock.Secure());
  sock.StartTls();
  EXPECT_TRUE(sock.Secure());
  std::vector<std::string> lines;
  for (int i = 0; i < 20; ++i) {
    try {
      lines.push_back(sock.ReadLn());
    } catch (const ESocketError& error) {
      EXPECT_EQ(error.Fault(), SocketFault::kClosed) << error.what();
      break;
    }
  }
  EXPECT_THAT(lines, ElementsAre("+OK hello\r\n", "\r\n", "bare lf\n", "x\r\n", ".\r\n", "no line end"));
}

INSTANTIATE_TEST_SUITE_P(Pieces, TlsLines, ::testing::Values(0, 1, 7));

TEST_F(TlsTest, LargeTransfersBothWaysAndReceivingAhead) {
  std::string lines;
  for (int i = 0; i < 50000; ++i) lines += "line " + std::to_string(i) + "\r\n";
  std::string big(3 << 20, 'x');
  for (size_t i = 999; i < big.size(); i += 1000) big[i] = '\n';
  big.back() = '\n';
  LoopbackServer server([&](Peer& peer) {
    if (!peer.StartTls(*tls_)) return;
    // The client's big write first, then the lines.
    size_t taken = 0;
    while (taken < big.size()) {
      auto line = peer.ReadLine();
      if (!line) return;
      taken += line->size();
    }
    peer.Send(lines);
  });
  TPowersock sock;
  Aim(sock, server);
  sock.Connect();
  sock.StartTls();
  sock.Write(big);
  // Taken in ahead until the lines are buffered (bounded), then read.
  for (int i = 0; i < 3000 && sock.Unread().size() < lines.size(); ++i) {
    sock.ReceiveAhead(4 << 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int i = 0; i < 50000; ++i) ASSERT_EQ(sock.ReadLn(), "line " + std::to_string(i) + "\r\n");
  sock.Disconnect();
  server.Stop();
  EXPECT_EQ(server.Received(), big);
  EXPECT_EQ(server.ReceivedOnTheWire().find("xxxxxxxxxxxxxxxx"), std::string::npos)
      << "nothing went over the wire in the clear";
}

// The server name goes out for a name, never for an address; either way the certificate is
// checked against what the user gave.
TEST_F(TlsTest, ServerNameForNamesOnly) {
  LoopbackServer server([](Peer& peer) {
    if (peer.StartTls(*tls_)) peer.Send("+OK\r\n");
  });
  for (const char* host : {"localhost", "127.0.0.1"}) {
    TPowersock sock;
    Aim(sock, server, host);
    sock.Connect();
    sock.StartTls();
    EXPECT_EQ(sock.ReadLn(), "+OK\r\n") << host;
  }
  server.Stop();
  EXPECT_THAT(server.ServerNames(), ElementsAre("localhost", ""));
}

// While the server keeps silent, during the handshake or after it, the application's events keep
// running, and a hook that drops the connection ends the wait.
TEST_F(TlsTest, EventsRunWhileTheServerIsSilent) {
  for (bool handshake_first : {false, true}) {
    LoopbackServer server([handshake_first](Peer& peer) {
      if (handshake_first) peer.StartTls(*tls_);
      peer.WaitForStop();
    });
    TPowersock sock;
    Aim(sock, server);
    int calls = 0;
    sock.Connect();
    if (handshake_first) sock.StartTls();
    sock.ProcessEvents = [&] {
      if (++calls == 5) sock.Disconnect();
    };
    EXPECT_EQ(FaultOf([&] { handshake_first ? (void)sock.ReadLn() : sock.StartTls(); }),
              SocketFault::kNotConnected);
    EXPECT_EQ(calls, 5);
    EXPECT_FALSE(sock.Connected());
  }
}

struct BrokenCase {
  const char* name;
  std::function<void(Peer&)> session;
  SocketFault fault;
};

void PrintTo(const BrokenCase& c, std::ostream* out) { *out << c.name; }

class TlsBroken : public TlsTest, public ::testing::WithParamInterface<BrokenCase> {};

// A peer that speaks no TLS fails the handshake at once; a stream that ends without close_notify,
// in the middle of a record or not, is a failure, not an end (a text cut off by a third party
// must not pass for whole); writing to a peer that has gone raises no signal. OpenSSL's error queue
// is empty after every failure.
TEST_P(TlsBroken, FailsWithoutHanging) {
  const BrokenCase& c = GetParam();
  LoopbackServer server(c.session);
  TPowersock sock;
  Aim(sock, server);
  sock.Connect();
  std::string detail;
  const SocketFault fault = FaultOf(
      [&] {
        sock.StartTls();
        for (int i = 0; i < 1000; ++i) sock.ReadLn();
      },
      &detail);
  EXPECT_EQ(fault, c.fault);
  EXPECT_FALSE(detail.empty());
  EXPECT_EQ(detail.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(ERR_peek_error(), 0u);
  if (sock.Connected()) {
    EXPECT_EQ(FaultOf([&] {
                for (int i = 0; i < 1000; ++i) sock.Write(std::string(64 * 1024, 'w'));
              }),
              SocketFault::kIo);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlsBroken,
    ::testing::Values(
        BrokenCase{"PlainServer", [](Peer& peer) { peer.Send("+OK plain POP3 here\r\n"); },
                   SocketFault::kTlsHandshake},
        BrokenCase{"ClosedAtOnce", [](Peer&) {}, SocketFault::kTlsHandshake},
        BrokenCase{"EndWithoutCloseNotify",
                   [](Peer& peer) {
                     if (!peer.StartTls(*TlsTest::tls_)) return;
                     peer.Send("+OK hello\r\n");
                     peer.EndAbruptly();
                   },
                   SocketFault::kIo},
        BrokenCase{"CutMidRecord",
                   [](Peer& peer) {
                     if (peer.StartTls(*TlsTest::tls_)) peer.SendCutRecord("+OK hello\r\nmore\r\n");
                   },
                   SocketFault::kIo}),
    [](const auto& info) { return std::string(info.param.name); });

// Bytes that arrived before the handshake are refused: nothing goes out, the connection is gone.
TEST_F(TlsTest, UnreadBytesBeforeTheHandshake) {
  LoopbackServer server([](Peer& peer) { peer.Send("+OK Begin TLS\r\n+OK injected\r\n"); });
  TPowersock sock;
  Aim(sock, server);
  sock.Connect();
  for (int i = 0; i < 5000 && sock.Unread().find("injected") == std::string::npos; ++i) {
    sock.ReceiveAhead(1024);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_NE(sock.Unread().find("injected"), std::string::npos);
  EXPECT_EQ(sock.ReadLn(), "+OK Begin TLS\r\n");
  EXPECT_EQ(FaultOf([&] { sock.StartTls(); }), SocketFault::kTlsDataBeforeHandshake);
  EXPECT_FALSE(sock.Connected());
  server.Stop();
  EXPECT_EQ(server.ReceivedOnTheWire(), "");
}

TEST_F(TlsTest, TrustThatCannotBeRead) {
  const std::string not_pem = *dir_ / "not-pem.txt";
  testing::WriteFile(not_pem, "this is no certificate\n");
  for (const std::string& file : {*dir_ / "missing.pem", not_pem}) {
    TPowersock sock;
    sock.CaFile = file;
    EXPECT_EQ(FaultOf([&] { sock.PrepareTls(); }), SocketFault::kCertificateFile) << file;
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
  TPowersock sock;
  sock.Fingerprint = "AB:CD";
  EXPECT_EQ(FaultOf([&] { sock.PrepareTls(); }), SocketFault::kTlsUntrusted);
}

TEST(Fingerprint, HexDigitsWithColonsInAnyCase) {
  const std::string hex = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";
  auto plain = ParseFingerprint(hex);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ((*plain)[0], 0x00);
  EXPECT_EQ((*plain)[10], 0xaa);
  EXPECT_EQ((*plain)[31], 0xff);
  std::string colons;
  for (size_t i = 0; i < hex.size(); i += 2) colons += (i ? ":" : "") + hex.substr(i, 2);
  EXPECT_EQ(ParseFingerprint(colons), plain);
  for (const std::string& bad : {std::string(), hex.substr(2), hex + "00", hex.substr(1) + "g",
                                 hex.substr(2) + " 0", std::string("SHA256 Fingerprint=") + hex}) {
    EXPECT_FALSE(ParseFingerprint(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace brivel
