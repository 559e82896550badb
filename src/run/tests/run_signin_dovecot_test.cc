// The sign-in against a real server: a private Dovecot with TLS, the password from a command, AUTH
// PLAIN over STLS and implicit TLS, and OAuth2 through Dovecot's oauth2 passdb, which asks a
// token introspection service that the test runs on loopback.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/testing/temp_dir.h"
#include "run/tests/brivel_process.h"
#include "testsupport/dovecot_server.h"
#include "testsupport/introspection_server.h"
#include "testsupport/test_certificates.h"

namespace brivel {
namespace {

namespace fs = std::filesystem;
using testing::BrivelProcess;
using testing::FilesEndingWith;
using testing::JobPath;
using testing::LogEntries;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using testsupport::TestCertificates;

std::string Message(const std::string& id) {
  return "From: a@example.org\nTo: anna@example.org\nSubject: " + id + "\nMessage-ID: <" + id +
         "@example.org>\n\nbody of " + id + "\n";
}

class RunSignInDovecot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testsupport::DovecotBinary().empty()) GTEST_SKIP() << "dovecot is not installed";
    certificates = std::make_unique<TestCertificates>(TestCertificates::Make(dir.path().string()));
    testsupport::DovecotTls tls;
    tls.cert_file = certificates->server.CertFile();
    tls.key_file = certificates->server.KeyFile();
    dovecot.EnableTls(tls);
    ASSERT_TRUE(dovecot.AddUser("anna", "s3cret-pass"));
    ASSERT_TRUE(dovecot.AddMessage("anna", Message("m1")));
    ASSERT_TRUE(dovecot.AddMessage("anna", Message("m2")));
    brivel = std::make_unique<BrivelProcess>(dir.path());
    fs::create_directories(dir.path() / "scripts");
  }
  // A password command that prints `secret`, as a job line writes its path.
  std::string Printing(const std::string& name, const std::string& secret) {
    const fs::path path = dir.path() / "scripts" / name;
    WriteFile(path.string(), "#!/bin/sh\nprintf '%s\\n' '" + secret + "'\n");
    fs::permissions(path, fs::perms::owner_all);
    return JobPath(path.string());
  }
  // A job into its own folder `folder`, with `options`.
  std::string Job(const std::string& folder, const std::string& options) {
    fs::create_directories(dir.path() / folder);
    return "/a:localhost/u:anna/t:20000/l:" + JobPath(dir / "run.log") + "/s:" + JobPath(dir / folder) + "\\/" +
           options;
  }
  std::string Stls() const {
    return "p:" + std::to_string(dovecot.Port()) + "/x:stls/k:" + JobPath(certificates->ca.CertFile()) + "/";
  }
  std::string Pop3s() const {
    return "p:" + std::to_string(dovecot.TlsPort()) + "/x:tls/k:" + JobPath(certificates->ca.CertFile()) + "/";
  }
  // Runs the jobs as a command file.
  int RunJobs(const std::vector<std::string>& jobs) {
    std::string text;
    for (const std::string& job : jobs) text += job + "\r\n";
    WriteFile(dir / "jobs.txt", text);
    return brivel->Run({"/f:" + JobPath(dir / "jobs.txt") + "/"});
  }

  TempDir dir;
  std::unique_ptr<TestCertificates> certificates;
  testsupport::DovecotServer dovecot;
  std::unique_ptr<BrivelProcess> brivel;
};

// The password from a command, with "user" and "pass" in the clear and with AUTH PLAIN over STLS
// and over implicit TLS: each job fetches the mailbox.
TEST_F(RunSignInDovecot, PasswordCommandAndAuthPlain) {
  std::string error;
  ASSERT_TRUE(dovecot.Start(&error)) << error;
  const std::string command = Printing("pass", "s3cret-pass");
  ASSERT_EQ(RunJobs({Job("user", "p:" + std::to_string(dovecot.Port()) + "/o:" + command + " show mail/anna/"),
                     Job("plain-stls", Stls() + "z:plain/o:" + command + "/"),
                     Job("plain-tls", Pop3s() + "z:plain/w:s3cret-pass/")}),
            0);
  EXPECT_FALSE(fs::exists(dir / "run.log")) << ReadFile(dir / "run.log");
  for (const char* folder : {"user", "plain-stls", "plain-tls"}) {
    EXPECT_EQ(FilesEndingWith(dir.path() / folder, ".txt").size(), 2u) << folder;
    EXPECT_EQ(ReadFile(dir / (std::string(folder) + "/uids.dat")), ": <m1@example.org>\r\n: <m2@example.org>\r\n")
        << folder;
  }
}

// Dovecot's oauth2 passdb takes the token to the introspection service: XOAUTH2 over STLS and
// OAUTHBEARER over implicit TLS sign in with a token it calls active; a token it does not know
// gets Dovecot's error challenge, which is answered and logged, and the next job runs.
TEST_F(RunSignInDovecot, OAuth2ThroughTokenIntrospection) {
  testsupport::IntrospectionServer introspection("ya29.good-token", "anna");
  dovecot.EnableOAuth2({introspection.Url()});
  std::string error;
  ASSERT_TRUE(dovecot.Start(&error)) << error;
  const std::string good = Printing("token-helper", "ya29.good-token");
  const std::string stale = Printing("stale-helper", "ya29.stale-token");
  ASSERT_EQ(RunJobs({Job("xoauth2", Stls() + "z:xoauth2/o:" + good + "/"),
                     Job("stale-xoauth2", Pop3s() + "z:xoauth2/o:" + stale + "/"),
                     Job("stale-oauthbearer", Stls() + "z:oauthbearer/o:" + stale + "/"),
                     Job("oauthbearer", Pop3s() + "z:oauthbearer/o:" + good + "/")}),
            0);
  EXPECT_EQ(LogEntries(dir / "run.log"),
            (std::vector<std::string>{"36\tOAuth2 sign-in refused: 401\r\n", "-ERR [AUTH] Authentication failed.\r\n",
                                      "36\tOAuth2 sign-in refused: invalid_token\r\n",
                                      "-ERR [AUTH] Authentication failed.\r\n"}));
  for (const char* folder : {"xoauth2", "oauthbearer"}) {
    EXPECT_EQ(FilesEndingWith(dir.path() / folder, ".txt").size(), 2u) << folder;
  }
  for (const char* folder : {"stale-xoauth2", "stale-oauthbearer"}) {
    EXPECT_EQ(FilesEndingWith(dir.path() / folder, ".txt").size(), 0u) << folder;
  }
  EXPECT_EQ(introspection.Accepted(), 2);
  EXPECT_EQ(introspection.Requests(), 4);
}

}  // namespace
}  // namespace brivel
