// The program as a user meets it: its switches, its lines on stderr, its exit status and where it
// finds its files, with brivel run as a process against the scripted fake POP3 server.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sysexits.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "platform/testing/temp_dir.h"
#include "run/tests/brivel_process.h"
#include "run/tests/job_fixture.h"
#include "testsupport/fake_pop3_server.h"
#include "testsupport/loopback_server.h"

namespace brivel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FilesEndingWith;
using testing::JobPath;
using testing::LogEntries;
using testing::ReadFile;
using testing::ResultWords;
using testing::WaitUntil;
using testing::WriteFile;
using testsupport::FakePop3Server;
using testsupport::FakeReply;

const char kLoginError[] = "Error in login, problem with mailserver, probably to low timeout setting";

// Being root is not enough where a container forbids new namespaces, so the command is tried out
// as well; without root it is not even started.
bool CanMakeNetworkNamespace() { return geteuid() == 0 && std::system("unshare -n true 2>/dev/null") == 0; }

class ProgramTest : public testing::JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    server.Messages = {"Subject: one\r\nMessage-ID: <m1@example.org>\r\n\r\nbody\r\n"};
  }
  // A job for `port` (the fake server's by default: start it first) with its own store and log.
  std::string Job(const std::string& more = "", int port = 0) const {
    return "/a:127.0.0.1/p:" + std::to_string(port ? port : server.Port()) + "/u:anna/w:secret/s:" +
           JobPath(store.string()) + "\\/l:" + JobPath(log) + "/" + more;
  }
  std::string Ini(const std::string& log_file, int port) const {
    return "[Setup]\r\na=127.0.0.1\r\np=" + std::to_string(port) + "\r\nu=anna\r\nw=secret\r\ns=" + store.string() +
           "/\r\nl=" + log_file + "\r\n";
  }
  size_t Stored() const { return FilesEndingWith(store, ".txt").size(); }

  FakePop3Server server;
};

TEST_F(ProgramTest, UnknownSwitchPrintsTheUsageExits64AndRunsNothing) {
  server.Start();
  for (const char* bad : {"-h", "--bogus", "--no-windw"}) {
    // The job beside the bad switch is a valid one, so a run that ignored the switch would connect
    // and leave a result file.
    EXPECT_EQ(brivel->Run({Job("j:" + JobPath(result) + "/"), bad}), EX_USAGE) << bad;
    EXPECT_NE(brivel->Output().find("Usage: brivel"), std::string::npos) << brivel->Output();
  }
  server.Stop();
  EXPECT_EQ(server.Connections(), 0);
  EXPECT_FALSE(fs::exists(log));
  EXPECT_FALSE(fs::exists(result)) << "not even the close path ran";
}

TEST_F(ProgramTest, JobsSwitchTakesAnOrdinaryPath) {
  server.Start();
  fs::create_directories(dir.path() / "my jobs");
  const std::string jobs = dir / "my jobs/jobs.txt";
  WriteFile(jobs, Job() + "\r\n");
  // It holds a password: kept private, as it should be, it draws no warning.
  fs::permissions(jobs, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(brivel->Run({"--jobs", jobs}), 0);
  server.Stop();
  EXPECT_EQ(Stored(), 1u);
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(brivel->Output(), "") << "a run without failures prints nothing, and no progress line off a terminal";
}

TEST_F(ProgramTest, CommandFileWrittenWithSlashesIsWarnedOf) {
  testsupport::RefusingPort refusing;
  WriteFile(dir / "jobs.txt", Job("", refusing.Port()) + "\r\n");
  // With slashes the value of /f: ends before the path begins, which leaves no file name. The ini
  // gives such a run a port that refuses, so it cannot reach a server.
  WriteFile(brivel->Ini(), Ini(log, refusing.Port()));
  // `/` binds tighter than `+`: the folder and file name are joined first, then the text is put
  // around them.
  ASSERT_EQ(brivel->Run({"/f:" + dir / "jobs.txt" + "/", "--quiet"}), 0);
  EXPECT_EQ(brivel->Output(), "");
  ASSERT_EQ(brivel->Run({"/f:" + dir / "jobs.txt" + "/"}), 0);
  EXPECT_NE(brivel->Output().find("/f: names no file"), std::string::npos) << brivel->Output();
}

TEST_F(ProgramTest, IniSwitchNamesTheDefaults) {
  server.Start();
  testsupport::RefusingPort refusing;
  // The ini beside the program is a decoy: had it been read, the refused connection would have
  // left beside.log and stored nothing.
  WriteFile(brivel->Ini(), Ini(dir / "beside.log", refusing.Port()));
  const std::string other = dir / "other.ini";
  WriteFile(other, Ini(log, server.Port()));
  ASSERT_EQ(brivel->Run({"--ini", other}), 0);
  server.Stop();
  EXPECT_EQ(Stored(), 1u);
  EXPECT_FALSE(fs::exists(dir / "beside.log"));
  EXPECT_FALSE(fs::exists(log));

  // The form with `=` is covered here, the one with a separate argument above. A named ini that is
  // missing ends the program, with no fallback to the one beside it.
  EXPECT_EQ(brivel->Run({"--ini=" + dir / "missing.ini"}), EX_NOINPUT);
  EXPECT_NE(brivel->Output().find("missing.ini"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "beside.log")) << "nothing ran";
}

TEST_F(ProgramTest, IniFromTheUsersConfigFolderWhenNoneIsBesideTheProgram) {
  server.Start();
  fs::create_directories(dir.path() / "config/brivel");
  WriteFile(dir / "config/brivel/brivel.ini", Ini(log, server.Port()));
  brivel->SetEnv("XDG_CONFIG_HOME", dir / "config");
  ASSERT_EQ(brivel->Run({}), 0);
  server.Stop();
  EXPECT_EQ(Stored(), 1u);
}

// Root could write into the program's folder whatever its permissions, so the program is run as
// another user, who can read and start it but not create a log beside it.
TEST_F(ProgramTest, InstalledProgramRunByAUserLogsIntoTheUsersStateFolder) {
  if (geteuid() != 0 || std::system("command -v setpriv >/dev/null") != 0)
    GTEST_SKIP() << "needs root to run the program as another user";
  // The program in a folder that belongs to root, run by nobody, as after an installation.
  constexpr uid_t kNobody = 65534;
  // Execute permission alone lets the other user pass through to `bin` and `state` without listing
  // this folder.
  fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(dir.path() / "bin", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                          fs::perms::others_read | fs::perms::others_exec);
  const fs::path state = dir.path() / "state";
  fs::create_directories(state);
  // The user must own this folder, as the program creates its own folder in it and writes the
  // result file there.
  ASSERT_EQ(::chown(state.c_str(), kNobody, kNobody), 0);
  testsupport::RefusingPort refusing;
  // No l= line, so the default log location is used; the refusing port makes sure there is
  // something to log.
  WriteFile(brivel->Ini(), "[Setup]\r\na=127.0.0.1\r\np=" + std::to_string(refusing.Port()) + "\r\nj=" +
                               (state / "result.txt").string() + "\r\n");
  brivel->SetEnv("XDG_STATE_HOME", state.string());
  brivel->SetEnv("HOME", state.string());
  ASSERT_EQ(brivel->Run({}, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}), 0);
  EXPECT_FALSE(fs::exists(brivel->DefaultLog()));
  const fs::path user_log = state / "brivel/brivel.log";
  EXPECT_EQ(LogEntries(user_log.string()),
            (std::vector<std::string>{"6\tConnection failed\r\n", std::string(kLoginError) + "\r\n"}));
  // The mask leaves the nine permission bits; 0700 is expected of the folder the program made
  // itself.
  EXPECT_EQ(fs::status(state / "brivel").permissions() & fs::perms::all, fs::perms::owner_all) << "private";
  EXPECT_EQ(ResultWords((state / "result.txt").string()), std::vector<std::string>{"FAIL"});
}

// The log's folder does not exist, so no log file can show that the run failed; the result has to
// say FAIL all the same. The exit status stays 0 because --exit-status is not given.
TEST_F(ProgramTest, FailedRunWhoseLogCannotBeWrittenWritesFail) {
  testsupport::RefusingPort refusing;
  const std::string lost = JobPath(dir / "no-such-folder/run.log");
  ASSERT_EQ(brivel->Run({"/a:127.0.0.1/p:" + std::to_string(refusing.Port()) + "/l:" + lost + "/j:" +
                         JobPath(result) + "/"}),
            0);
  EXPECT_EQ(ResultWords(result), std::vector<std::string>{"FAIL"});
}

// One failure and the exact lines it prints. The port is known only at run time, so `expected`
// carries a placeholder for it.
struct StderrCase {
  const char* name;
  // The job's server and what comes to stderr of it; {port} stands for the server's port.
  std::string host;
  bool refuse_connection;
  std::string expected;
};

class FailureLines : public ProgramTest, public ::testing::WithParamInterface<StderrCase> {};

TEST_P(FailureLines, NameTheJobServerAndUserButNeverThePassword) {
  const StderrCase& c = GetParam();
  std::vector<std::string> prefix;
  // Any host but the loopback address is there to fail its lookup. In a network namespace of its
  // own the program has no outside network, so the lookup cannot depend on the machine's name
  // servers.
  if (c.host != "127.0.0.1") {
    if (!CanMakeNetworkNamespace()) GTEST_SKIP() << "needs a private network namespace for the name lookup";
    prefix = {"unshare", "-n"};
  }
  testsupport::RefusingPort refusing;
  // The job signs in with "secret", so the password does not match, and the reply to "pass" is
  // scripted to give a known text.
  server.Password = "other";
  server.On("pass", FakeReply{"-ERR [AUTH] Authentication failed.\r\n"});
  server.Start();
  // A refused connection comes first, then 110 for the host that is not found, where no connection
  // is made; otherwise the fake server's own port.
  const int port = c.refuse_connection ? refusing.Port() : c.host != "127.0.0.1" ? 110 : server.Port();
  std::string job = Job("", port);
  if (c.host != "127.0.0.1") job.replace(job.find("127.0.0.1"), 9, c.host);
  ASSERT_EQ(brivel->Run({job}, prefix), 0);
  server.Stop();
  std::string expected = c.expected;
  // Ends because a port number never contains the placeholder again.
  for (size_t at; (at = expected.find("{port}")) != std::string::npos;) expected.replace(at, 6, std::to_string(port));
  EXPECT_EQ(brivel->Output(), expected);
  EXPECT_EQ(brivel->Output().find("secret"), std::string::npos);

  // The server is stopped by now, so the kind of failure may differ; what counts is that --quiet
  // prints nothing for it.
  ASSERT_EQ(brivel->Run({job, "--quiet"}, prefix), 0);
  EXPECT_EQ(brivel->Output(), "");
}

// Covers three stages: connecting, looking up the host and signing in. The first two print two
// lines, the code with its text and then the login error with the cause; the refused password
// prints one. The lambda makes `name` part of the test's name, so it must be unique and free of
// spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailureLines,
    ::testing::Values(
        StderrCase{"RefusedConnection", "127.0.0.1", true,
                   "brivel: job 1 (anna at 127.0.0.1:{port}): 6 Connection failed\n"
                   "brivel: job 1 (anna at 127.0.0.1:{port}): " +
                       std::string(kLoginError) + " (cannot connect to 127.0.0.1:{port}: Connection refused)\n"},
        StderrCase{"UnknownHost", "no-such-host.invalid", false,
                   "brivel: job 1 (anna at no-such-host.invalid:{port}): 7 Invalid Host\n"
                   "brivel: job 1 (anna at no-such-host.invalid:{port}): " +
                       std::string(kLoginError) + " (cannot resolve host \"no-such-host.invalid\")\n"},
        StderrCase{"RefusedPassword", "127.0.0.1", false,
                   "brivel: job 1 (anna at 127.0.0.1:{port}): -ERR [AUTH] Authentication failed. (the server "
                   "refused the password)\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Declared ahead because ExitCase takes it by reference while the class itself needs the complete
// ExitCase as its parameter type.
class ExitStatus;

// One scenario of the exit status: it readies the fixture's server and gives the arguments.
struct ExitCase {
  const char* name;
  // A function rather than a fixed list, as the ports and paths exist only once the fixture does.
  // The refusing port belongs to the test body and so stays reserved during the run.
  std::function<std::vector<std::string>(ExitStatus&, testsupport::RefusingPort&)> arguments;
  int status;
  bool needs_namespace = false;
};

class ExitStatus : public ProgramTest, public ::testing::WithParamInterface<ExitCase> {
 public:
  // Access to the fixture for the scenarios.
  FakePop3Server& Server() { return server; }
  std::string JobFor(const std::string& more = "", int port = 0) const { return Job(more, port); }
  std::string Dir(const std::string& name) const { return dir / name; }
  std::string StorePath() const { return store.string(); }
  // Holds the storage folder's lock, as another run would, until the test ends.
  void HoldStoreLock() {
    // O_CLOEXEC keeps the started program from inheriting the descriptor, through which it would
    // share this lock instead of being shut out by it.
    lock_fd_ = ::open((store / "brivel.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(lock_fd_, 0);
    // LOCK_NB makes a lock already taken fail here at once instead of blocking the test. The lock
    // lasts until the descriptor is closed in the destructor.
    ASSERT_EQ(::flock(lock_fd_, LOCK_EX | LOCK_NB), 0);
  }
  ~ExitStatus() override {
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }

 private:
  int lock_fd_ = -1;
};

TEST_P(ExitStatus, IsTheKindOfTheFirstFailure) {
  const ExitCase& c = GetParam();
  std::vector<std::string> prefix;
  if (c.needs_namespace) {
    if (!CanMakeNetworkNamespace()) GTEST_SKIP() << "needs a private network namespace for the name lookup";
    prefix = {"unshare", "-n"};
  }
  testsupport::RefusingPort refusing;
  // Comes before the run because it also scripts and starts the server. Several scenarios leave
  // the server unstarted, and Stop below is called for those too.
  std::vector<std::string> args = c.arguments(*this, refusing);
  EXPECT_EQ(brivel->Run(args, prefix), c.status) << LogEntries(log).size() << " log entries";
  server.Stop();
}

// A lambda cannot deduce its return type from a braced list; this gives it the vector.
std::vector<std::string> Args(std::initializer_list<std::string> words) { return words; }

// Each scenario provokes one kind of failure and expects the sysexits code for it. The first two
// are the counterparts: no failure gives 0 with the switch, and a failure gives 0 without it.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ExitStatus,
    ::testing::Values(
        ExitCase{"NoFailure",
                 [](auto& t, auto&) {
                   // Started before JobFor, which reads the server's port.
                   t.Server().Start();
                   return Args({"--exit-status", t.JobFor()});
                 },
                 0},
        ExitCase{"FailureWithoutTheSwitch",
                 [](auto& t, auto& refusing) { return Args({t.JobFor("", refusing.Port())}); }, 0},
        ExitCase{"BadJobOption",
                 [](auto& t, auto&) {
                   // The limit is a number of milliseconds, so the unit makes the option invalid.
                   t.Server().Start();
                   return Args({"--exit-status", t.JobFor("t:30s/")});
                 },
                 EX_USAGE},
        ExitCase{"MissingCommandFile",
                 [](auto& t, auto&) { return Args({"--exit-status", "--jobs", t.Dir("missing.txt")}); },
                 EX_NOINPUT},
        ExitCase{"UnknownHost",
                 [](auto& t, auto&) {
                   std::string job = t.JobFor("", 110);
                   job.replace(job.find("127.0.0.1"), 9, "no-such-host.invalid");
                   return Args({"--exit-status", job});
                 },
                 EX_NOHOST, true},
        ExitCase{"ConnectionRefused",
                 [](auto& t, auto& refusing) { return Args({"--exit-status", t.JobFor("", refusing.Port())}); },
                 EX_UNAVAILABLE},
        ExitCase{"BadListing",
                 [](auto& t, auto&) {
                   // A listing line with a third field after number and size is what the run has
                   // to reject.
                   t.Server().On("list", FakeReply{"+OK\r\n1 100 uid\r\n.\r\n"});
                   t.Server().Start();
                   return Args({"--exit-status", t.JobFor()});
                 },
                 EX_SOFTWARE},
        ExitCase{"StoreCannotBeWritten",
                 [](auto& t, auto&) {
                   t.Server().Start();
                   // 300 milliseconds, so a run that keeps trying ends soon.
                   std::string job = t.JobFor("t:300/");
                   const std::string store = JobPath(t.StorePath());
                   // The store stands in the job in its JobPath form, so that form is searched for
                   // and replaced. The new folder is never created.
                   job.replace(job.find(store), store.size(), JobPath(t.Dir("missing")));
                   return Args({"--exit-status", job});
                 },
                 EX_CANTCREAT},
        ExitCase{"RegisterUnreadable",
                 [](auto& t, auto&) {
                   t.Server().Start();
                   fs::create_directories(t.StorePath() + "/uids.dat");  // read as root too: a folder
                   return Args({"--exit-status", t.JobFor()});
                 },
                 EX_IOERR},
        ExitCase{"StorageFolderInUse",
                 [](auto& t, auto&) {
                   t.Server().Start();
                   // The test process holds the lock for the whole run, so the program's short
                   // time limit passes before the folder is free.
                   t.HoldStoreLock();
                   return Args({"--exit-status", t.JobFor("t:300/")});
                 },
                 EX_TEMPFAIL},
        ExitCase{"Timeout",
                 [](auto& t, auto&) {
                   // The server accepts the connection and then stays silent after "user", so only
                   // the time limit can end the run.
                   t.Server().On("user", FakeReply{"", 0, 0ms, false, true});
                   t.Server().Start();
                   return Args({"--exit-status", t.JobFor("t:300/")});
                 },
                 EX_TEMPFAIL},
        ExitCase{"SignInRefused",
                 [](auto& t, auto&) {
                   t.Server().Password = "other";
                   t.Server().On("pass", FakeReply{"-ERR [AUTH] Authentication failed.\r\n"});
                   t.Server().Start();
                   return Args({"--exit-status", t.JobFor()});
                 },
                 EX_NOPERM}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProgramTest, SecondInterruptEndsARunThatWaitsForASilentServer) {
  server.On("retr", FakeReply{"", 0, 0ms, false, true});  // never answers
  server.Start();
  brivel->Start({"--exit-status", Job("t:600000/j:" + JobPath(result) + "/")});
  // The first interrupt has to arrive while the run waits for the message, not before it has
  // signed in.
  ASSERT_TRUE(WaitUntil([&] { return server.Received().find("retr 1\r\n") != std::string::npos; }));
  brivel->Signal(SIGINT);
  // Waiting for the log entry shows that the first interrupt was handled. Two sent in quick
  // succession could merge, as a pending SIGINT is not queued twice.
  ASSERT_TRUE(WaitUntil([&] { return !LogEntries(log).empty(); }));
  brivel->Signal(SIGINT);
  // The time limit is ten minutes: only the second interrupt can end the run within the wait.
  EXPECT_EQ(brivel->Wait(), EX_TEMPFAIL);
  server.Stop();
  // One entry for two interrupts: the second ends the run without logging again.
  EXPECT_EQ(LogEntries(log), std::vector<std::string>{"1\tCancel by user\r\n"});
  EXPECT_EQ(ResultWords(result), std::vector<std::string>{"FAIL"}) << "the close path ran";
  EXPECT_EQ(server.Received().find("QUIT"), std::string::npos);
}

}  // namespace
}  // namespace brivel
