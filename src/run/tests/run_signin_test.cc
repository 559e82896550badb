// The sign-in as the program does it, against the scripted fake server over TLS: the password
// command (o), the mechanisms (z) with their exact bytes and error challenges, the lines 35 to 37,
// and the secret kept out of every file the program writes, its stderr and its arguments.

#include <gtest/gtest.h>
#include <sysexits.h>

#include <filesystem>

#include "platform/testing/temp_dir.h"
#include "run/tests/brivel_process.h"
#include "run/tests/job_fixture.h"
#include "testsupport/fake_pop3_server.h"
#include "testsupport/test_certificates.h"

namespace brivel {
namespace {

namespace fs = std::filesystem;
using testing::Base64;
using testing::FilesEndingWith;
using testing::JobPath;
using testing::LogEntries;
using testing::ReadFile;
using testing::ResultWords;
using testing::WaitUntil;
using testing::WriteFile;
using testsupport::FakePop3Server;
using testsupport::FakeReply;
using testsupport::FakeTls;
using testsupport::TestCertificates;

const std::string kLoginLine = "Error in login, problem with mailserver, probably to low timeout setting\r\n";
const std::string kMessage = "Subject: one\r\nMessage-ID: <one@example.org>\r\n\r\nbody\r\n";

class RunSignInTest : public testing::JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    certificates = std::make_unique<TestCertificates>(TestCertificates::Make(dir.path().string()));
    fs::create_directories(scripts);
  }
  // A password command: a script in a folder of its own (it may hold the secret), as a job line
  // writes its path.
  std::string Command(const std::string& name, const std::string& body) {
    const fs::path path = scripts / name;
    WriteFile(path.string(), "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
    return JobPath(path.string());
  }
  // The fake server over implicit TLS, signing in anna with `secret`.
  void StartTls(FakePop3Server& server, const std::string& secret) {
    server.Tls = FakeTls::kImplicit;
    server.CertFile = certificates->server.CertFile();
    server.KeyFile = certificates->server.KeyFile();
    server.Password = secret;
    server.Messages = {kMessage};
    server.Start();
  }
  std::string Job(FakePop3Server& server, const std::string& more, const std::string& time_limit = "20000") const {
    return "/a:" + server.Host() + "/p:" + std::to_string(server.Port()) + "/u:anna/t:" + time_limit + "/s:" +
           JobPath(store.string()) + "\\/l:" + JobPath(log) + "/j:" + JobPath(result) + "/" + more;
  }
  std::string TlsJob(FakePop3Server& server, const std::string& more) const {
    return Job(server, "x:tls/k:" + JobPath(certificates->ca.CertFile()) + "/" + more);
  }
  // Runs `first` as the first job of a command file and a job on a second server after it, which
  // must never be reached: the run ends with `first`.
  int RunThenExpectNoSecondJob(const std::string& first) {
    FakePop3Server later;
    later.Start();
    WriteFile(dir / "jobs.txt", first + "\r\n" + Job(later, "w:secret/") + "\r\n");
    const int status = brivel->Run({"--exit-status", "/f:" + JobPath(dir / "jobs.txt") + "/"});
    later.Stop();
    EXPECT_EQ(later.Connections(), 0);
    EXPECT_EQ(ResultWords(result), std::vector<std::string>{"FAIL"});
    return status;
  }

  fs::path scripts = dir.path() / "scripts";
  std::unique_ptr<TestCertificates> certificates;
};

TEST(RunSignInBase64, AsCoreutilsWritesIt) {
  EXPECT_EQ(Base64(""), "");
  EXPECT_EQ(Base64("\x01"), "AQ==");
  EXPECT_EQ(Base64("ab"), "YWI=");
  EXPECT_EQ(Base64(std::string("\0tim\0tanstaaftanstaaf", 21)), "AHRpbQB0YW5zdGFhZnRhbnN0YWFm");
}

struct OAuthCase {
  const char* name;
  std::string option;                  // z
  std::string mechanism;               // on the AUTH line
  std::string (*layout)(int port);     // the response, before Base64, for the token "ya29.from-helper"
  std::string answer;                  // to the error challenge
};

void PrintTo(const OAuthCase& c, std::ostream* out) { *out << c.name; }

const OAuthCase kOAuthCases[] = {
    {"Xoauth2", "xoauth2", "XOAUTH2",
     [](int) { return std::string("user=anna\x01" "auth=Bearer ya29.from-helper\x01\x01"); }, "\r\n"},
    {"Oauthbearer", "oauthbearer", "OAUTHBEARER",
     [](int port) {
       return "n,a=anna,\x01host=127.0.0.1\x01port=" + std::to_string(port) + "\x01" "auth=Bearer ya29.from-helper\x01\x01";
     },
     "AQ==\r\n"},
};

class RunOAuth : public RunSignInTest, public ::testing::WithParamInterface<OAuthCase> {};

// The token comes from the helper's first line and goes in the mechanism's layout, byte for byte.
TEST_P(RunOAuth, TokenFromTheCommandSignsIn) {
  const OAuthCase& c = GetParam();
  FakePop3Server server;
  StartTls(server, "ya29.from-helper");
  const std::string helper = Command("token-helper", "echo ya29.from-helper\necho second line\n");
  ASSERT_EQ(brivel->Run({TlsJob(server, "z:" + c.option + "/o:" + helper + " --account anna/")}), 0);
  server.Stop();
  EXPECT_EQ(server.Received(),
            "AUTH " + c.mechanism + " " + Base64(c.layout(server.Port())) + "\r\nlist\r\nCAPA\r\nUIDL\r\nretr 1\r\nQUIT\r\n");
  EXPECT_EQ(FilesEndingWith(store, ".txt").size(), 1u);
  EXPECT_FALSE(fs::exists(log)) << ReadFile(log);
}

// A token the server does not take: the error challenge is answered, its status logged as line
// 36, the refusal after it logged, and the next job runs.
TEST_P(RunOAuth, ErrorChallengeIsLine36AndTheNextJobRuns) {
  const OAuthCase& c = GetParam();
  FakePop3Server refusing, good;
  StartTls(refusing, "another-token");
  StartTls(good, "secret");
  const std::string helper = Command("token-helper", "echo ya29.from-helper\n");
  WriteFile(dir / "jobs.txt", TlsJob(refusing, "z:" + c.option + "/o:" + helper + "/") + "\r\n" +
                                  TlsJob(good, "w:secret/") + "\r\n");
  EXPECT_EQ(brivel->Run({"--exit-status", "/f:" + JobPath(dir / "jobs.txt") + "/"}), EX_NOPERM);
  refusing.Stop();
  good.Stop();
  EXPECT_EQ(refusing.Received(), "AUTH " + c.mechanism + " " + Base64(c.layout(refusing.Port())) + "\r\n" + c.answer +
                                     "QUIT\r\n");
  EXPECT_EQ(LogEntries(log), (std::vector<std::string>{"36\tOAuth2 sign-in refused: 401\r\n",
                                                       "-ERR [AUTH] Authentication failed.\r\n"}));
  EXPECT_NE(brivel->Output().find("36 OAuth2 sign-in refused: 401"), std::string::npos) << brivel->Output();
  EXPECT_EQ(good.Received(), "user anna\r\npass secret\r\nlist\r\nCAPA\r\nUIDL\r\nretr 1\r\nQUIT\r\n");
  EXPECT_EQ(FilesEndingWith(store, ".txt").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, RunOAuth, ::testing::ValuesIn(kOAuthCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A mechanism that hands over a password or token, on a job without TLS: line 37 before the
// password command runs or anything is connected, and the run ends.
TEST_F(RunSignInTest, MechanismWithoutTlsIsLine37BeforeAnything) {
  const std::string marker = dir / "command-ran";
  const std::string helper = Command("helper", "touch " + marker + "\necho secret\n");
  for (const std::string options : {"z:plain/", "z:XOAUTH2/x:none/", "z:oauthbearer/p:110/"}) {
    SCOPED_TRACE(options);
    FakePop3Server server;
    server.Start();
    fs::remove(log);
    fs::remove(result);
    EXPECT_EQ(RunThenExpectNoSecondJob(Job(server, "o:" + helper + "/" + options)), EX_USAGE);
    server.Stop();
    EXPECT_EQ(LogEntries(log), (std::vector<std::string>{"37\tSign-in needs TLS\r\n", kLoginLine}));
    EXPECT_EQ(server.Connections(), 0);
    EXPECT_FALSE(fs::exists(marker)) << "the password command did not run";
  }
}

// A password command that gives no password: line 35 with the program as written (never its
// arguments or output), nothing connected, the run ends. One that never ends is killed at the
// job's time limit, and the watchdog does not end the run meanwhile.
TEST_F(RunSignInTest, PasswordCommandWithoutAPasswordIsLine35) {
  const std::string pid_file = dir / "helper.pid";
  struct Case {
    std::string option;   // o
    std::string program;  // as line 35 names it
    std::string detail;   // on stderr
    std::string time_limit = "20000";
  };
  const std::string fails = Command("fails", "echo hunter2\nexit 1\n");
  const std::string silent = Command("silent", "exit 0\n");
  const std::string hangs = Command("hangs", "echo $$ > " + pid_file + "\nexec sleep 1000\n");
  const std::vector<Case> cases = {
      {fails + " --user anna", fails, "ended with status 1"},
      {silent, silent, "printed no line"},
      {hangs, hangs, "killed at the time limit of 700 ms", "700"},
      {"brivel-no-such-helper hunter2", "brivel-no-such-helper", "not found on the PATH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    FakePop3Server server;
    server.Start();
    fs::remove(log);
    fs::remove(result);
    EXPECT_EQ(RunThenExpectNoSecondJob(Job(server, "o:" + c.option + "/", c.time_limit)), EX_NOPERM);
    server.Stop();
    EXPECT_EQ(LogEntries(log), (std::vector<std::string>{"35\tPassword command failed: " + c.program + "\r\n",
                                                         kLoginLine}));
    EXPECT_EQ(server.Connections(), 0) << "no user name, no connection";
    EXPECT_NE(brivel->Output().find(c.detail), std::string::npos) << brivel->Output();
    EXPECT_EQ(brivel->Output().find("hunter2"), std::string::npos) << brivel->Output();
    EXPECT_EQ(ReadFile(log).find("hunter2"), std::string::npos);
  }
  // The hanging command was killed (when it got as far as writing its pid), not left behind.
  if (const std::string pid = ReadFile(pid_file); !pid.empty()) {
    const std::string stat = ReadFile("/proc/" + std::to_string(std::stoi(pid)) + "/stat");
    EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
  }
}

struct SecretCase {
  const char* name;
  bool from_command;  // o, else w on the job line
};

void PrintTo(const SecretCase& c, std::ostream* out) { *out << c.name; }

class RunSecret : public RunSignInTest, public ::testing::WithParamInterface<SecretCase> {};

// A failing sign-in with a server that echoes the secret in its refusal: the secret reaches no
// file the program writes and no line of its stderr, and the program's arguments (what ps and
// /proc/PID/cmdline show) never hold it while it runs.
TEST_P(RunSecret, NeverLeavesTheProgram) {
  const SecretCase& c = GetParam();
  const std::string secret = "Zq7-unique-secret-81";
  FakePop3Server server;
  server.Greeting = FakeReply{.text = "+OK ready\r\n", .hold = true};
  std::string job, encoded;
  if (c.from_command) {
    encoded = Base64("user=anna\x01" "auth=Bearer " + secret + "\x01\x01");
    server.On("auth", {"-ERR AUTH XOAUTH2 " + encoded + " with " + secret + " refused\r\n"});
    StartTls(server, "another");
    job = TlsJob(server, "z:xoauth2/o:" + Command("helper", "echo " + secret + "\n") + "/");
  } else {
    server.On("pass", {"-ERR pass " + secret + " refused\r\n"});
    StartTls(server, "another");
    job = TlsJob(server, "w:" + secret + "/");
  }
  brivel->Start({"--exit-status", job});
  // Signed in as far as the connection: the password is in the program's hands now.
  ASSERT_TRUE(WaitUntil([&] { return server.Connections() == 1; }));
  const std::string cmdline = ReadFile("/proc/" + std::to_string(brivel->Pid()) + "/cmdline");
  EXPECT_NE(cmdline.find("/u:anna/"), std::string::npos) << "the arguments were read";
  EXPECT_EQ(cmdline.find(secret), std::string::npos) << cmdline;
  server.Release();
  EXPECT_EQ(brivel->Wait(), EX_NOPERM);
  server.Stop();

  EXPECT_EQ(LogEntries(log).size(), 1u);
  EXPECT_NE(ReadFile(log).find("***"), std::string::npos) << ReadFile(log);
  std::vector<std::string> looked_at;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    if (!entry.is_regular_file() || entry.path().parent_path() == scripts) continue;
    const std::string text = ReadFile(entry.path().string());
    looked_at.push_back(entry.path().filename().string());
    EXPECT_EQ(text.find(secret), std::string::npos) << entry.path();
    if (!encoded.empty()) {
      EXPECT_EQ(text.find(encoded), std::string::npos) << entry.path();
    }
  }
  EXPECT_NE(std::find(looked_at.begin(), looked_at.end(), "stderr.txt"), looked_at.end());
  EXPECT_NE(brivel->Output().find("***"), std::string::npos) << brivel->Output();
}

INSTANTIATE_TEST_SUITE_P(Sources, RunSecret,
                         ::testing::Values(SecretCase{"PasswordCommand", true}, SecretCase{"JobLine", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brivel
