#include "platform/os/password_command.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/testing/temp_dir.h"
#include "testsupport/wait.h"

namespace brivel {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Only ends a hung test: a program that never ends is killed at this limit whatever the
// machine's speed, and every other program ends long before it.
constexpr milliseconds kLimit(20'000);

class PasswordCommandTest : public ::testing::Test {
 protected:
  // A shell script in the test's folder; its path.
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = dir / name;
    testing::WriteFile(path, "#!/bin/sh\n" + body);
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  PasswordCommand::Outcome Run(const std::string& command_line, milliseconds limit = kLimit) {
    return command.Run(command_line, limit, {}, [this] { return cancel; }, secret);
  }

  testing::TempDir dir;
  PasswordCommand command;
  std::string secret = "left from before";
  bool cancel = false;
};

TEST_F(PasswordCommandTest, FirstLineOfTheOutputIsTheSecret) {
  struct Case {
    std::string body;
    std::string secret;
  };
  const Case cases[] = {
      {"echo 's3cr3t p4ss'\n", "s3cr3t p4ss"},
      {"printf 'token\\r\\nsecond line\\n'\n", "token"},
      {"printf 'no line end'\n", "no line end"},
      // Arguments are passed as written, without a shell between.
      {"printf '%s|%s' \"$1\" \"$2\"\n", "$HOME|*"},
      // Standard input is empty: a program that reads it does not wait.
      {"read -r line; echo \"got:$line\"\n", "got:"},
      // Much output after the first line is read and dropped.
      {"echo first; head -c 1000000 /dev/zero | tr '\\0' x\n", "first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string script = Script("show", c.body);
    ASSERT_EQ(Run(script + " $HOME *"), PasswordCommand::Outcome::kSecret) << command.FailureDetail();
    EXPECT_EQ(secret, c.secret);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "no zombie";
  }
}

// Each way of giving no password, with what the failure says; the output never appears in it.
TEST_F(PasswordCommandTest, NoPasswordAndWhy) {
  struct Case {
    std::string command;
    std::string detail;
  };
  const Case cases[] = {
      {Script("fails", "echo hunter2; exit 3\n"), "ended with status 3"},
      {Script("silent", "exit 0\n"), "printed no line"},
      {Script("empty-first", "printf '\\nhunter2\\n'\n"), "printed no line"},
      {Script("crlf-only", "printf '\\r\\n'\n"), "printed no line"},
      {Script("long", "head -c 70000 /dev/zero | tr '\\0' x\n"), "its first line is longer than 65536 bytes"},
      {Script("signalled", "kill -TERM $$\n"), "ended with status 143"},
      {dir / "missing", "cannot be started: No such file or directory"},
      {"brivel-no-such-program-on-path", "not found on the PATH"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(Run(c.command), PasswordCommand::Outcome::kFailed);
    EXPECT_EQ(command.FailureDetail(), c.detail);
    EXPECT_EQ(secret, "") << "what was held before is wiped";
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  }
}

// A program that never ends is killed at the limit, with the helper it started, and collected.
TEST_F(PasswordCommandTest, HangingProgramIsKilledAtTheLimit) {
  const std::string helper_pid = dir / "helper.pid";
  const std::string script =
      Script("hangs", "sleep 1000 & echo $! > " + helper_pid + "\necho $$ > " + dir / "pid" + "\nwait\n");
  // The events wait until the script has begun to hang, however long it takes to start; the
  // limit passes after that or meanwhile, and the script never ends by itself.
  auto started = [&] { return testing::ReadFile(dir / "pid").ends_with("\n"); };
  const auto outcome = command.Run(
      script, milliseconds(300),
      [&] {
        for (int i = 0; i < 2000 && !started(); ++i) ::usleep(10'000);
      },
      [] { return false; }, secret);
  EXPECT_EQ(outcome, PasswordCommand::Outcome::kFailed);
  EXPECT_EQ(command.FailureDetail(), "killed at the time limit of 300 ms");
  ASSERT_TRUE(started());
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "no zombie";
  const pid_t pid = std::stoi(testing::ReadFile(dir / "pid"));
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  // The helper was killed with the script's process group. It dies once the system runs it (on a
  // busy machine that may take a moment), and is gone once init has collected it; until then it
  // is at most a zombie.
  const pid_t helper = std::stoi(testing::ReadFile(helper_pid));
  const std::string helper_stat = "/proc/" + std::to_string(helper) + "/stat";
  std::string stat;
  EXPECT_TRUE(testsupport::WaitUntil([&] {
    stat = testing::ReadFile(helper_stat);
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  })) << stat;
}

TEST_F(PasswordCommandTest, CancelEndsTheWait) {
  const std::string script = Script("hangs", "exec sleep 1000\n");
  int calls_before_cancel = 3;
  const auto outcome = command.Run(script, kLimit, [&] { if (--calls_before_cancel == 0) cancel = true; },
                                   [this] { return cancel; }, secret);
  EXPECT_EQ(outcome, PasswordCommand::Outcome::kCancelled);
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(PasswordCommand, ProgramAsWritten) {
  EXPECT_EQ(PasswordCommand::ProgramOf("pass show mail/anna"), "pass");
  EXPECT_EQ(PasswordCommand::ProgramOf("  \\usr\\bin\\secret-tool lookup x"), "\\usr\\bin\\secret-tool");
  EXPECT_EQ(PasswordCommand::ProgramOf(""), "");
}

}  // namespace
}  // namespace brivel
