// The program over TLS as a process against the scripted fake server: TLS failures are login
// errors with their own log line, and the watchdog ends a handshake that never finishes.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "platform/testing/temp_dir.h"
#include "run/tests/brivel_process.h"
#include "run/tests/job_fixture.h"
#include "testsupport/dovecot_server.h"
#include "testsupport/fake_pop3_server.h"
#include "testsupport/mailbox_generator.h"
#include "testsupport/test_certificates.h"

namespace brivel {
namespace {

namespace fs = std::filesystem;
using testing::BrivelProcess;
using testing::JobPath;
using testing::FilesEndingWith;
using testing::LogEntries;
using testing::ReadFile;
using testing::ResultWords;
using testing::TempDir;
using testing::WriteFile;
using testsupport::FakePop3Server;
using testsupport::FakeReply;
using testsupport::FakeTls;
using testsupport::TestCertificates;

const std::string kLoginLine = "Error in login, problem with mailserver, probably to low timeout setting\r\n";

class RunTlsTest : public testing::JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    certificates = std::make_unique<TestCertificates>(TestCertificates::Make(dir.path().string()));
  }
  std::string Job(FakePop3Server& server, const std::string& more) const {
    return "/a:" + server.Host() + "/p:" + std::to_string(server.Port()) + "/u:anna/w:secret/s:" +
           JobPath(store.string()) + "\\/l:" + JobPath(log) + "/j:" + JobPath(result) + "/" + more;
  }
  // Runs `first` and then a job on a second server, which must never be reached.
  void RunThenExpectNoSecondJob(FakePop3Server& server, const std::string& first) {
    FakePop3Server later;
    later.Start();
    WriteFile(dir / "jobs.txt", first + "\r\n" + Job(later, "") + "\r\n");
    ASSERT_EQ(brivel->Run({"/f:" + JobPath(dir / "jobs.txt") + "/"}), 0);
    later.Stop();
    server.Stop();
    EXPECT_EQ(later.Connections(), 0);
    EXPECT_EQ(ResultWords(result), std::vector<std::string>{"FAIL"});
  }

  std::unique_ptr<TestCertificates> certificates;
};

TEST_F(RunTlsTest, UnreadableCertificateFileFailsBeforeConnecting) {
  FakePop3Server server;
  server.Start();
  const std::string ca_file = JobPath(dir / "no-such-ca.pem");
  RunThenExpectNoSecondJob(server, Job(server, "x:tls/k:" + ca_file + "/"));
  EXPECT_EQ(LogEntries(log), (std::vector<std::string>{"34\tCan't read the certificate file " + ca_file + "\r\n",
                                                        kLoginLine}));
  EXPECT_EQ(server.Connections(), 0);
}

TEST_F(RunTlsTest, RefusedStlsSendsNoUser) {
  FakePop3Server server;
  server.Start();
  RunThenExpectNoSecondJob(server, Job(server, "x:stls/"));
  EXPECT_EQ(LogEntries(log), (std::vector<std::string>{"32\tServer refused STLS\r\n", kLoginLine}));
  EXPECT_EQ(server.Received(), "STLS\r\n");
}

TEST_F(RunTlsTest, UntrustedCertificateSendsNothing) {
  FakePop3Server server;
  server.Tls = FakeTls::kImplicit;
  server.CertFile = certificates->other_name.CertFile();
  server.KeyFile = certificates->other_name.KeyFile();
  server.Start();
  RunThenExpectNoSecondJob(server, Job(server, "x:tls/k:" + JobPath(certificates->ca.CertFile()) + "/"));
  EXPECT_EQ(LogEntries(log), (std::vector<std::string>{
                                 "31\tServer certificate not trusted: IP address mismatch\r\n", kLoginLine}));
  EXPECT_EQ(server.Received(), "");
}

// A server that takes the connection and never answers the client's hello: the watchdog ends the
// run within the job's time limit, as for a silent server in the clear.
TEST_F(RunTlsTest, HandshakeThatNeverEndsIsTimedOut) {
  FakePop3Server server;
  server.Greeting = FakeReply{.text = "", .silent = true};
  server.Start();
  brivel->Start({Job(server, "x:tls/t:300/")});
  ASSERT_EQ(brivel->Wait(), 0);
  server.Stop();
  EXPECT_EQ(LogEntries(log), std::vector<std::string>{"77\tTimeout\r\n"});
  EXPECT_EQ(ResultWords(result), std::vector<std::string>{"FAIL"});
  EXPECT_EQ(server.Received().find("user"), std::string::npos) << "never a command in the clear";
}

// A mailbox of the usual kinds: plain text, an attachment, quoted-printable HTML, leading dots,
// a large text.
std::vector<std::string> MixedMailbox() {
  auto header = [](int n, const std::string& type) {
    return "From: a@example.org\r\nTo: anna@example.org\r\nSubject: m" + std::to_string(n) +
           "\r\nMessage-ID: <m" + std::to_string(n) + "@example.org>\r\nMIME-Version: 1.0\r\n" + type;
  };
  return {
      header(1, "Content-Type: text/plain\r\n\r\nplain text\r\n.leading dot\r\n"),
      header(2, "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n--b1\r\nContent-Type: text/plain\r\n\r\n"
                "see the file\r\n--b1\r\nContent-Type: application/octet-stream; name=\"data.bin\"\r\n"
                "Content-Transfer-Encoding: base64\r\n\r\nAAECAwQFBgcICQ==\r\n--b1--\r\n"),
      header(3, "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
                "<p>Gr=C3=BC=C3=9Fe, a long line that goes on=\r\n and on</p>\r\n"),
      testsupport::GenerateMessage(4, 3 << 20),
  };
}

// What a storage folder holds: the message files' texts (their names are time stamps), every
// other file by name but the index (whose sections are named after the message files).
std::multiset<std::string> StoredFiles(const fs::path& folder) {
  std::multiset<std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name == "headers.ini") continue;
    files.insert((name.ends_with(".txt") ? "" : name + ": ") + ReadFile(entry.path().string()));
  }
  return files;
}

// The mailbox fetched over implicit TLS (pop3s) and with STLS gives the same files as in the clear.
TEST(RunTlsDovecot, TlsAndStlsStoreWhatAPlainFetchStores) {
  if (testsupport::DovecotBinary().empty()) GTEST_SKIP() << "dovecot is not installed";
  TempDir dir;
  TestCertificates certificates = TestCertificates::Make(dir.path().string());
  testsupport::DovecotServer dovecot;
  testsupport::DovecotTls tls;
  tls.cert_file = certificates.server.CertFile();
  tls.key_file = certificates.server.KeyFile();
  dovecot.EnableTls(tls);
  ASSERT_TRUE(dovecot.AddUser("anna", "secret"));
  for (const std::string& text : MixedMailbox()) ASSERT_TRUE(dovecot.AddMessage("anna", text));
  std::string error;
  ASSERT_TRUE(dovecot.Start(&error)) << error;

  BrivelProcess brivel(dir.path());
  const std::string ca = JobPath(certificates.ca.CertFile());
  struct Fetch {
    std::string folder, options;
  };
  const std::vector<Fetch> fetches = {
      {"plain", "p:" + std::to_string(dovecot.Port()) + "/"},
      {"tls", "p:" + std::to_string(dovecot.TlsPort()) + "/x:tls/k:" + ca + "/"},
      {"stls", "p:" + std::to_string(dovecot.Port()) + "/x:stls/k:" + ca + "/"},
  };
  std::string jobs;
  for (const Fetch& fetch : fetches) {
    fs::create_directories(dir.path() / fetch.folder);
    jobs += "/a:localhost/u:anna/w:secret/t:20000/l:" + JobPath(dir / "run.log") + "/s:" +
            JobPath(dir / fetch.folder) + "\\/" + fetch.options + "\r\n";
  }
  WriteFile(dir / "jobs.txt", jobs);
  ASSERT_EQ(brivel.Run({"/f:" + JobPath(dir / "jobs.txt") + "/"}), 0);
  EXPECT_FALSE(fs::exists(dir / "run.log")) << ReadFile(dir / "run.log");

  // The unique ids are kept per host, port and user: the port differs.
  auto stored = [&](const std::string& folder) {
    std::multiset<std::string> files = StoredFiles(dir.path() / folder);
    std::erase_if(files, [](const std::string& file) { return file.starts_with("uidl.dat: "); });
    return files;
  };
  const std::multiset<std::string> plain = stored("plain");
  EXPECT_EQ(FilesEndingWith(dir.path() / "plain", ".txt").size(), 4u);
  EXPECT_EQ(plain.count("data.bin: " + std::string("\0\1\2\3\4\5\6\7\x08\x09", 10)), 1u);
  EXPECT_EQ(stored("tls"), plain);
  EXPECT_EQ(stored("stls"), plain);
}

}  // namespace
}  // namespace brivel
