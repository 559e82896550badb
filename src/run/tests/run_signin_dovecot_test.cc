// The sign-in against a real server: a private Dovecot with TLS, the password from a command, AUTH
// PLAIN over STLS and implicit TLS, and OAuth2 through Dovecot's oauth2 passdb, which asks a
// token introspection service that the test runs on loopback.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/testing/temp_dir.h"
#include "run/tests/brivel_process.h"
#include "run/tests/job_fixture.h"
#include "testsupport/dovecot_server.h"
#include "testsupport/introspection_server.h"
#include "testsupport/test_certificates.h"

namespace brivel {
namespace {

namespace fs = std::filesystem;
using testing::FilesEndingWith;
using testing::JobPath;
using testing::LogEntries;
using testing::ReadFile;
using testing::WriteFile;
using testsupport::TestCertificates;

std::string Message(const std::string& id) {
  return "From: a@example.org\nTo: anna@example.org\nSubject: " + id + "\nMessage-ID: <" + id +
         "@example.org>\n\nbody of " + id + "\n";
}

class RunSignInDovecot : public testing::JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    if (testsupport::DovecotBinary().empty()) GTEST_SKIP() << "dovecot is not installed";
    certificates = std::make_unique<TestCertificates>(TestCertificates::Make(dir.path().string()));
    testsupport::DovecotTls tls;
    tls.cert_file = certificates->server.CertFile();
    tls.key_file = certificates->server.KeyFile();
    dovecot.EnableTls(tls);
    ASSERT_TRUE(dovecot.AddUser("anna", "s3cret-pass"));
    ASSERT_TRUE(dovecot.AddMessage("anna", Message("m1")));
    ASSERT_TRUE(dovecot.AddMessage("anna", Message("m2")));
    fs::create_directories(dir.path() / "scripts");
  }
  // A password command that prints `secret`, as a job line writes its path.
  std::string Printing(const std::string& name, const std::string& secret) {
    const fs::path path = dir.path() / "scripts" / name;
    WriteFile(path.string(), "#!/bin/sh\nprintf '%s\\n' '" + secret + "'\n");
    fs::permissions(path, fs::perms::owner_all);
    return JobPath(path.string());
  }
  // A job into its own folder `folder`, with `options` (which come first, so that they count).
  std::string Job(const std::string& folder, const std::string& options) {
    fs::create_directories(dir.path() / folder);
    return "/" + options + "a:localhost/u:anna/t:20000/l:" + JobPath(dir / "run.log") + "/s:" + JobPath(dir / folder) +
           "\\/";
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

  std::unique_ptr<TestCertificates> certificates;
  testsupport::DovecotServer dovecot;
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

// A password command that fails, hangs past the job's time limit or prints nothing is line 35,
// and the program never speaks to the server: Dovecot sees anna only in the good run after them.
TEST_F(RunSignInDovecot, FailingPasswordCommandsNeverReachTheServer) {
  std::string error;
  ASSERT_TRUE(dovecot.Start(&error)) << error;
  auto script = [&](const std::string& name, const std::string& body) {
    const fs::path path = dir.path() / "scripts" / name;
    WriteFile(path.string(), "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
    return JobPath(path.string());
  };
  const std::string pid_file = dir / "hanging.pid";
  const std::vector<std::pair<std::string, std::string>> commands = {
      {script("fails", "echo s3cret-pass\nexit 2\n"), "t:20000/"},
      {script("hangs", "echo $$ > " + pid_file + "\nexec sleep 1000\n"), "t:700/"},
      {script("silent", "true\n"), "t:20000/"},
  };
  const std::string port = "p:" + std::to_string(dovecot.Port()) + "/";
  for (const auto& [command, limit] : commands) {
    SCOPED_TRACE(command);
    fs::remove(dir / "run.log");
    ASSERT_EQ(RunJobs({Job("failing", limit + port + "o:" + command + "/")}), 0);
    EXPECT_EQ(LogEntries(dir / "run.log"),
              (std::vector<std::string>{"35\tPassword command failed: " + command + "\r\n",
                                        "Error in login, problem with mailserver, probably to low timeout setting\r\n"}));
  }
  if (const std::string pid = ReadFile(pid_file); !pid.empty()) {
    const std::string stat = ReadFile("/proc/" + std::to_string(std::stoi(pid)) + "/stat");
    EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << "the hanging command was killed: " << stat;
  }
  EXPECT_EQ(FilesEndingWith(dir.path() / "failing", ".txt").size(), 0u);

  fs::remove(dir / "run.log");
  ASSERT_EQ(RunJobs({Job("good", port + "o:" + Printing("pass", "s3cret-pass") + "/")}), 0);
  EXPECT_EQ(FilesEndingWith(dir.path() / "good", ".txt").size(), 2u);
  // Dovecot logs a session's user when the login process is done with it.
  auto anna_lines = [&] {
    const std::string text = ReadFile(dovecot.Dir() + "/dovecot.log");
    int lines = 0, logins = 0;
    for (size_t at = text.find("user=<anna>"); at != std::string::npos; at = text.find("user=<anna>", at + 1)) ++lines;
    for (size_t at = text.find("Login: user=<anna>"); at != std::string::npos; at = text.find("Login: user=<anna>", at + 1))
      ++logins;
    return std::pair{lines, logins};
  };
  ASSERT_TRUE(testing::WaitUntil([&] { return anna_lines().second == 1; })) << ReadFile(dovecot.Dir() + "/dovecot.log");
  EXPECT_EQ(anna_lines(), std::pair(1, 1)) << ReadFile(dovecot.Dir() + "/dovecot.log");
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
