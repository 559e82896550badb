/*
 * Starts real programs, mostly shell scripts and /bin/sleep, and judges them by the files they
 * write, the status they end with and what waitpid still finds. The commands that StartProgram
 * runs are let go at once, while a ChildProcess is held, waited for and signalled through its
 * handle. The tests share this process's list of children: waitpid(-1) answers -1 only when there
 * is none, so a child left by one test would fail that check in a later one. Files made by the
 * programs also serve as signals between them and the tests.
 */
#include "platform/os/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/testing/temp_dir.h"
#include "testsupport/wait.h"

namespace brivel {
namespace {

// The child started, or null.
std::unique_ptr<ChildProcess> Started(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
  // A failed start becomes null and its error is dropped; the test that looks at the error calls
  // Start itself.
  auto started = ChildProcess::Start(argv, environment);
  return started ? std::move(*started) : nullptr;
}

namespace fs = std::filesystem;

// Leading, trailing and repeated blanks make no empty words, and an empty line gives no words at
// all.
TEST(SplitCommandLine, BlanksSeparateWords) {
  EXPECT_EQ(SplitCommandLine("  prog  a b "), (std::vector<std::string>{"prog", "a", "b"}));
  EXPECT_TRUE(SplitCommandLine("").empty());
}

TEST(StartProgram, StartsWithoutWaitingAndLeavesNoZombie) {
  fs::path dir = fs::temp_directory_path() / ("brivel-proc-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path script = dir / "after.sh";
  {
    // The block closes the stream before the script is started: its text is written out by then,
    // and Linux refuses to execute a file that is still open for writing (ETXTBSY).
    std::ofstream out(script);
    // Waits for a go file that the test makes only after StartProgram returned; a StartProgram
    // that waited for the program would see it give up after two minutes and write "waited".
    out << "#!/bin/sh\nn=0\nwhile [ ! -e \"$4\" ] && [ $n -lt 1200 ]; do sleep 0.1; n=$((n+1)); done\n"
           "if [ -e \"$4\" ]; then echo \"$1 $2\" > \"$3.part\"; else echo waited > \"$3.part\"; fi\n"
           "mv \"$3.part\" \"$3\"\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  fs::path marker = dir / "marker";

  fs::path go = dir / "go";
  // The two blanks after hello must not yield an empty argument: the script needs world as $2, the
  // marker as $3 and the go file as $4.
  ASSERT_TRUE(StartProgram(script.string() + " hello  world " + marker.string() + " " + go.string()));
  std::ofstream(go) << "";
  // With WNOHANG, waitpid would give 0 for a child still running and a pid for one that has ended.
  // The script may well be running here, so -1 shows that it is not a child of this process.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "no child of ours may remain";

  // The marker appears whole, renamed into place.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return fs::exists(marker); }));
  std::ifstream in(marker);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "hello world");
  fs::remove_all(dir);
}

TEST(StartProgram, BackslashesInProgramPathAndMissingProgram) {
  // Backslashes in the program's path count as slashes, so this runs /bin/true.
  EXPECT_TRUE(StartProgram("\\bin\\true"));
  EXPECT_FALSE(StartProgram("/nonexistent/program arg"));
  EXPECT_FALSE(StartProgram(""));
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(FindProgram, ThePathFirstThenTheFoldersGiven) {
  testing::TempDir dir;
  fs::create_directories(dir.path() / "bin");
  fs::create_directories(dir.path() / "sbin");
  testing::WriteFile(dir / "bin/tool", "#!/bin/sh\n");
  testing::WriteFile(dir / "bin/plain", "not executable");
  testing::WriteFile(dir / "sbin/tool", "#!/bin/sh\n");
  testing::WriteFile(dir / "sbin/plain", "#!/bin/sh\n");
  fs::permissions(dir / "bin/tool", fs::perms::owner_all);
  fs::permissions(dir / "sbin/tool", fs::perms::owner_all);
  fs::permissions(dir / "sbin/plain", fs::perms::owner_all);
  // PATH belongs to the whole process, so it is put back at the end. The checks between are
  // EXPECT, not ASSERT, since a failed ASSERT would return before that.
  const std::string saved = getenv("PATH") ? getenv("PATH") : "";
  // With only this folder on the PATH, no program installed on the machine can be found instead.
  setenv("PATH", (dir / "bin").c_str(), 1);
  EXPECT_EQ(FindProgram("tool", {dir / "sbin"}), dir / "bin/tool");
  EXPECT_EQ(FindProgram("plain", {dir / "sbin"}), dir / "sbin/plain") << "a file that cannot run is passed over";
  EXPECT_EQ(FindProgram("missing", {dir / "sbin"}), "");
  setenv("PATH", saved.c_str(), 1);
}

constexpr auto kLong = std::chrono::seconds(60);  // only ends a hung test
// Reckoned anew at each call, so every wait gets the full time.
SteadyTime Later() { return std::chrono::steady_clock::now() + kLong; }

TEST(ChildProcess, RunsTheProgramDirectlyWithExactlyTheEnvironmentGiven) {
  testing::TempDir dir;
  const std::string out = dir / "out";
  // A descriptor of ours that is not close-on-exec: the child must not get it.
  int ours = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(ours, 0);
  // Each condition adds its line only when it holds, so the exact comparison below also shows what
  // did not happen: a line "open" would mean that the descriptor was passed on. ${HOME-unset}
  // gives "unset" only if the variable is missing, not if it is empty.
  const std::string script =
      "printf '%s\\n' \"$1\" \"${FOO-unset}\" \"${HOME-unset}\" > \"$2\"; "
      "[ -e /proc/$$/fd/" + std::to_string(ours) + " ] && echo open >> \"$2\"; "
      "read line; echo \"read $?\" >> \"$2\"; "
      "[ \"$(ps -o pgid= -p $$ | tr -d ' ')\" = $$ ] && echo leader >> \"$2\"";
  // The word sh fills $0, so the text with the semicolon is $1 and the output file $2. A shell
  // between would take that semicolon as the end of a command and run the touch.
  std::unique_ptr<ChildProcess> child =
      Started({"/bin/sh", "-c", script, "sh", "a; touch " + (dir / "made"), out}, {"FOO=bar baz", "PATH=/usr/bin:/bin"});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->Wait(Later()), 0);
  ::close(ours);
  EXPECT_EQ(testing::ReadFile(out), "a; touch " + (dir / "made") + "\nbar baz\nunset\nread 1\nleader\n")
      << "arguments as given, no shell between, stdin at its end, no descriptor of ours, a group of its own";
  EXPECT_FALSE(fs::exists(dir / "made"));
}

TEST(ChildProcess, WaitGivesTheExitStatusOrWaitsOnWhileTheHookRuns) {
  struct Case {
    const char* script;
    int status;
  };
  // A child ended by a signal gives 128 plus the signal's number, as in a shell: SIGKILL is 9, so
  // 137.
  for (const Case& c : {Case{"exit 3", 3}, Case{"kill -KILL $$", 128 + SIGKILL}, Case{"exit 0", 0}}) {
    SCOPED_TRACE(c.script);
    auto child = Started({"/bin/sh", "-c", c.script}, {});
    ASSERT_TRUE(child);
    EXPECT_EQ(child->Wait(Later()), c.status);
    EXPECT_EQ(child->Wait(Later()), c.status) << "collected once, told again";
    // Once a child is collected, the system may give its pid to another process, which a late
    // signal would hit.
    EXPECT_FALSE(child->Handle().Signal(SIGTERM)) << "an ended child is signalled no more";
  }

  // A child that never ends by itself: Wait returns at its deadline, and only the hook, which runs
  // while Wait waits, can end it.
  auto sleeper = Started({"/bin/sleep", "1000"}, {});
  ASSERT_TRUE(sleeper);
  // The deadline has passed already, so Wait only looks and gives no status for a running child.
  EXPECT_EQ(sleeper->Wait(std::chrono::steady_clock::now()), std::nullopt);
  EXPECT_FALSE(sleeper->Handle().Ended());
  int hook_calls = 0;
  EXPECT_EQ(sleeper->Wait(Later(), [&] {
    // The hook may run again before the child has died, so only the first call sends the signal.
    if (++hook_calls == 1) sleeper->Handle().Signal(SIGTERM);
  }),
            128 + SIGTERM);
  EXPECT_GE(hook_calls, 1);
  EXPECT_TRUE(sleeper->Handle().Ended());
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "nothing left to collect";
}

TEST(ChildProcess, AnotherThreadEndsTheChildWhileWaitWaits) {
  auto child = Started({"/bin/sleep", "1000"}, {});
  ASSERT_TRUE(child);
  bool ended_by_sigterm = false;
  // Both deadlines are far off, so true means that SIGTERM was enough. Wait runs at the same time
  // on this thread, and both must learn of the one end, whichever of them collects the child.
  std::thread other([&] { ended_by_sigterm = child->Handle().TerminateAndWait(Later(), Later()); });
  EXPECT_EQ(child->Wait(Later()), 128 + SIGTERM);
  // The flag is read only after the join, which makes the other thread's write visible here.
  other.join();
  EXPECT_TRUE(ended_by_sigterm);

  // A child that ignores SIGTERM (an ignored signal stays ignored across exec) is killed once the
  // first deadline has passed.
  testing::TempDir dir;
  const std::string ready = dir / "ready";
  // The ready file, passed as $0, is made after the trap. Once it exists SIGTERM is ignored; a
  // signal sent earlier could end the shell, and no SIGKILL would be needed.
  auto stubborn = Started({"/bin/sh", "-c", "trap '' TERM; : > \"$0\"; exec sleep 1000", ready}, {});
  ASSERT_TRUE(stubborn);
  for (int i = 0; i < 6000 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(fs::exists(ready));
  // The first deadline is now, so SIGKILL follows without a long wait; false tells that SIGTERM
  // did not do it.
  EXPECT_FALSE(stubborn->Handle().TerminateAndWait(std::chrono::steady_clock::now(), Later()));
  EXPECT_EQ(stubborn->Wait(Later()), 128 + SIGKILL);
}

TEST(ChildProcess, MissingProgramIsReportedAndNoChildOutlivesItsOwner) {
  // The error comes from Start itself, not as an exit status from a later Wait.
  const auto missing = ChildProcess::Start({"/nonexistent/program"}, {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().error, ENOENT);
  EXPECT_EQ(missing.error().Text(), "No such file or directory");

  // Kept outside the block, whose end destroys the owner while the child still sleeps.
  pid_t pid;
  {
    auto child = Started({"/bin/sleep", "1000"}, {});
    ASSERT_TRUE(child);
    pid = child->Pid();
    EXPECT_GT(pid, 0);
  }
  // Signal 0 only asks whether the process exists. A zombie still counts as existing, so -1 shows
  // that the child was collected as well as killed.
  EXPECT_EQ(::kill(pid, 0), -1) << "killed and collected with its owner";
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

}  // namespace
}  // namespace brivel
