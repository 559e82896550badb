// Dial-up end to end: brivel as a process with the stand-in pppd first on its PATH, the test, its
// POP3 servers, brivel and the links all in a network namespace of the test's own.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "dialup/testing/fake_pppd_log.h"
#include "dialup/testing/private_network.h"
#include "dialup/testing/tun_link.h"
#include "platform/os/network_interfaces.h"
#include "platform/testing/temp_dir.h"
#include "run/tests/brivel_process.h"
#include "run/tests/job_fixture.h"
#include "testsupport/fake_pop3_server.h"

namespace brivel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FilesEndingWith;
using testing::JobPath;
using testing::LogEntries;
using testing::ResultWords;
using testing::TunLink;
using testing::WriteFile;
using testsupport::FakePop3Server;
using testing::Words;

std::string Message(int n) {
  return "Subject: Message " + std::to_string(n) + "\r\nMessage-ID: <m" + std::to_string(n) + "@example.org>\r\n\r\nbody\r\n";
}

// The dial-up links there are now, by name, with whether each is up and running.
std::vector<std::pair<std::string, bool>> Links() {
  // If the interfaces cannot be listed, the result is empty, the same as when there are no ppp
  // links.
  std::vector<std::pair<std::string, bool>> links;
  for (const auto& one : ListNetworkInterfaces().value_or(std::vector<NetworkInterface>{}))
    if (one.name.rfind("ppp", 0) == 0) links.emplace_back(one.name, one.up && one.running);
  return links;
}

class RunDialUpTest : public testing::JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    // A reason given here skips the test and leaves SetUp at once, with saved_cwd_ still empty;
    // TearDown relies on that.
    if (std::string why = testing::EnterPrivateNetwork(); !why.empty()) GTEST_SKIP() << why;
    // A shell that the number might reach would make its files here, brivel's working folder.
    saved_cwd_ = fs::current_path();
    fs::current_path(dir.path());
    // Copied into a string because the setenv below may invalidate what getenv returned, and
    // guarded because a string cannot be built from a null pointer.
    saved_path_ = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", (std::string(BRIVEL_FAKE_PPPD_DIR) + ":" + saved_path_).c_str(), 1);
    ::setenv("FAKE_PPPD_LOG", pppd_log.c_str(), 1);
    ::unsetenv("FAKE_PPPD_RUN_DIR");  // /run, where brivel looks
    ::unsetenv("FAKE_PPPD_MODE");
    ::unsetenv("BRIVEL_NUMBER");
  }
  // GoogleTest calls this after a skipped SetUp too, and the empty folder then says that there is
  // nothing to restore. A FAKE_PPPD_MODE left by a test is cleared by the next SetUp.
  void TearDown() override {
    if (saved_cwd_.empty()) return;
    testing::EndLeftoverFakePppds(pppd_log);  // after a test that broke off
    fs::current_path(saved_cwd_);
    ::setenv("PATH", saved_path_.c_str(), 1);
  }

  // The tests start the server first, since its port goes into the line. Options in `more` each
  // bring their own closing slash, as in "g:peer/i:5551234/".
  std::string Job(FakePop3Server& server, const std::string& more = "") const {
    return "/a:" + server.Host() + "/p:" + std::to_string(server.Port()) + "/u:anna/w:secret/s:" +
           JobPath(store.string()) + "\\/l:" + JobPath(log) + "/j:" + JobPath(result) + "/" + more;
  }
  // Puts the jobs into one file, a line each, so that they share a single run and its dial.
  // Without --exit-status a failed run still returns 0 here, so the tests look for failure in the
  // log and the result file.
  int RunJobs(const std::vector<std::string>& jobs) {
    std::string text;
    for (const auto& job : jobs) text += job + "\r\n";
    WriteFile(dir / "jobs.txt", text);
    return brivel->Run({"/f:" + JobPath(dir / "jobs.txt") + "/"});
  }

  // The tests read the words by position: "term" holds the pid and then a time in nanoseconds,
  // "up" has the pid second and the pid file third.
  std::vector<Words> Events(const std::string& kind) const { return testing::FakePppdEvents(pppd_log, kind); }
  bool PppdStarted() const { return fs::exists(pppd_log); }

  // The base class is built first, so its dir can be used here. That this file exists is taken as
  // the sign that pppd was started.
  std::string pppd_log = dir / "pppd.log";

 private:
  fs::path saved_cwd_;
  std::string saved_path_;
};

TEST_F(RunDialUpTest, LinkUpAlreadyIsUsedAndLeftUp) {
  // Stays in scope to the end of the test, so the link found by the last check is still this one.
  TunLink theirs("ppp0", true);
  ASSERT_TRUE(theirs.Valid());
  FakePop3Server server;
  server.Messages = {Message(1)};
  server.Start();
  ASSERT_EQ(RunJobs({Job(server, "g:peer/")}), 0);
  server.Stop();
  EXPECT_FALSE(PppdStarted());
  EXPECT_FALSE(fs::exists(log)) << testing::ReadFile(log);
  EXPECT_EQ(FilesEndingWith(store, ".txt").size(), 1u);
  EXPECT_EQ(Links(), (std::vector<std::pair<std::string, bool>>{{"ppp0", true}})) << "not hung up";
}

TEST_F(RunDialUpTest, TwoJobsWithTheSameEntryDialOnceAndHangUpOnceAfterTheRun) {
  FakePop3Server first, second;
  first.Messages = {Message(1)};
  second.Messages = {Message(2)};
  first.Start();
  second.Start();
  ASSERT_EQ(RunJobs({Job(first, "g:peer/i:5551234/"), Job(second, "g:peer/i:5551234/")}), 0);
  // Taken before the servers are stopped: the time that takes would otherwise count towards the
  // pause checked below and could hide a missing one.
  const auto ended = std::chrono::steady_clock::now();
  first.Stop();
  second.Stop();

  ASSERT_EQ(Events("args").size(), 1u) << "one dial";
  const Words args = Events("args")[0];
  // Must stop the test on a wrong count, because the ranges below reach up to the sixth word.
  ASSERT_EQ(args.size(), 7u);
  EXPECT_EQ(Words(args.begin(), args.begin() + 4), (Words{"call", "peer", "updetach", "linkname"}));
  EXPECT_EQ(args[4].rfind("brivel-", 0), 0u) << args[4];
  EXPECT_EQ(Words(args.begin() + 5, args.end()), (Words{"set", "BRIVEL_NUMBER=5551234"}));
  // The full dialogue shows that the job ran normally over the link; no "dele" appears because the
  // job has no "d:" option.
  EXPECT_EQ(first.Received(), "user anna\r\npass secret\r\nlist\r\nCAPA\r\nUIDL\r\nretr 1\r\nQUIT\r\n");
  EXPECT_EQ(second.Received(), "user anna\r\npass secret\r\nlist\r\nCAPA\r\nUIDL\r\nretr 1\r\nQUIT\r\n");

  ASSERT_EQ(Events("term").size(), 1u) << "one hang-up";
  EXPECT_EQ(Events("term")[0].at(0), Events("up").at(0).at(1)) << "of the daemon that held the link";
  EXPECT_EQ(Events("gone").size(), 1u);
  EXPECT_TRUE(Links().empty());
  EXPECT_FALSE(fs::exists(Events("up").at(0).at(2))) << "its pid file went with it";
  // The program pauses after the hang-up before it writes the result and ends.
  const auto hung_up = std::chrono::nanoseconds(std::stoll(Events("term")[0].at(1)));
  // The steady clock is one for all processes of the machine, so pppd's time and the test's can be
  // subtracted.
  EXPECT_GE(ended.time_since_epoch() - hung_up, 1000ms);
  EXPECT_EQ(ResultWords(result), Words{"OK"});
}

TEST_F(RunDialUpTest, FailedDialEndsTheRunWithNothingToHangUp) {
  ::setenv("FAKE_PPPD_MODE", "fail", 1);
  FakePop3Server first, second;
  first.Start();
  second.Start();
  // The second job names no entry and would need no dial, yet it must not run either once the
  // first one's dial has failed.
  ASSERT_EQ(RunJobs({Job(first, "g:peer/"), Job(second)}), 0);
  first.Stop();
  second.Stop();
  EXPECT_EQ(Events("args").size(), 1u);
  EXPECT_EQ(LogEntries(log), Words{"Can't dial ISP!\r\n"});
  EXPECT_EQ(first.Connections() + second.Connections(), 0) << "no job runs after a failed dial";
  EXPECT_TRUE(Events("term").empty());
  EXPECT_EQ(ResultWords(result), Words{"FAIL"});
}

// Cases where nothing may be dialled; what the run then does.
TEST_F(RunDialUpTest, NothingIsDialledForALinkBeingMadeNoEntryOrANumberThatIsNoNumber) {
  struct Case {
    const char* what;
    bool link_down;  // a link exists, still being made
    std::string options;
    Words log;
  };
  // An empty expected log also means that the job runs: the loop then expects one connection,
  // otherwise none. That is the case without an entry, where the number alone starts no dial.
  const std::vector<Case> cases = {
      {"a link still being made", true, "g:peer/", {"Can't dial ISP!\r\n"}},
      {"no entry", false, "i:5551234/", {}},
      {"a number with shell characters", false, "g:peer/i:123;touch x/", {"Can't dial ISP!\r\n"}},
      {"a number with a command substitution", false, "g:peer/i:$(touch x)/", {"Can't dial ISP!\r\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(log);
    // Declared outside the if so that the link lasts for the whole case and is gone before the
    // next.
    TunLink theirs;
    if (c.link_down) {
      theirs = TunLink("ppp0", false);
      ASSERT_TRUE(theirs.Valid());
    }
    FakePop3Server server;
    server.Messages = {Message(1)};
    server.Start();
    ASSERT_EQ(brivel->Run({Job(server, c.options)}), 0);
    server.Stop();
    EXPECT_FALSE(PppdStarted());
    EXPECT_EQ(LogEntries(log), c.log);
    EXPECT_EQ(server.Connections(), c.log.empty() ? 1 : 0);
    // Had a shell run the number, "touch x" would have made this file in the working folder that
    // SetUp chose.
    EXPECT_FALSE(fs::exists(dir.path() / "x"));
    if (c.link_down) {
      EXPECT_EQ(Links(), (std::vector<std::pair<std::string, bool>>{{"ppp0", false}}));
    }
  }
}

TEST_F(RunDialUpTest, EmptyNumberDialsTheEntrysOwn) {
  ::setenv("BRIVEL_NUMBER", "999", 1);  // inherited: must not stand in for the entry's own
  FakePop3Server server;
  server.Start();
  ASSERT_EQ(RunJobs({Job(server, "g:my-isp.mobile/")}), 0);
  server.Stop();
  ::unsetenv("BRIVEL_NUMBER");
  ASSERT_EQ(Events("args").size(), 1u);
  // Two words fewer than the seven of a dial with a number: "set" and its value are absent.
  EXPECT_EQ(Events("args")[0].size(), 5u) << "call, the entry, updetach, linkname and its name; no number";
  EXPECT_EQ(Events("args")[0].at(1), "my-isp.mobile");
  EXPECT_EQ(Events("env"), std::vector<Words>{{"no BRIVEL_NUMBER"}});
  EXPECT_EQ(Events("term").size(), 1u);
}

TEST_F(RunDialUpTest, DialThatHangsTimesOutAndTheClosePathEndsPppd) {
  ::setenv("FAKE_PPPD_MODE", "hang", 1);
  FakePop3Server server;
  server.Start();
  ASSERT_EQ(RunJobs({Job(server, "g:peer/t:1000/")}), 0);
  server.Stop();
  EXPECT_EQ(LogEntries(log), Words{"77\tTimeout\r\n"});
  ASSERT_EQ(Events("term").size(), 1u) << "the close path ended the pppd still dialling";
  // In this file the state follows the command name in parentheses. An empty text means that the
  // process is gone, Z that it has ended and only waits to be reaped; both count as ended.
  const std::string pppd = "/proc/" + Events("term")[0].at(0) + "/stat";
  std::string stat = testing::ReadFile(pppd);
  EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
  EXPECT_EQ(server.Connections(), 0);
  EXPECT_EQ(ResultWords(result), Words{"FAIL"});
}

TEST_F(RunDialUpTest, TerminatedDuringADialEndsPppdToo) {
  ::setenv("FAKE_PPPD_MODE", "hang", 1);
  FakePop3Server server;
  server.Start();
  WriteFile(dir / "jobs.txt", Job(server, "g:peer/t:60000/") + "\r\n");
  brivel->Start({"/f:" + JobPath(dir / "jobs.txt") + "/"});
  // The signal must not come before pppd has started, or the test would not cover a dial under
  // way. The long t:60000 keeps the timeout from ending the dial first.
  ASSERT_TRUE(testing::WaitUntil([&] { return !Events("args").empty(); }));
  brivel->Signal(SIGTERM);  // the close box, handled among the window's events while the dial waits
  ASSERT_EQ(brivel->Wait(), 0);
  server.Stop();
  EXPECT_EQ(Events("term").size(), 1u);
  // Unlike the timeout in the test before, a requested end leaves no entry in the log.
  EXPECT_FALSE(fs::exists(log)) << testing::ReadFile(log);
  EXPECT_EQ(server.Connections(), 0);
}

}  // namespace
}  // namespace brivel
