#include "platform/os/password_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/os/files.h"
#include "platform/os/paths.h"
#include "platform/os/process.h"
#include "platform/os/secret.h"

namespace brivel {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr milliseconds kSlice(10);
// How long a killed program may take to be collected; it only bounds a process stuck in the
// kernel.
constexpr milliseconds kCollectAfterKill(10'000);

// Reads what the pipe holds now into the first line (until its LF, at most kMaxFirstLine bytes)
// or, after that, into a scratch buffer that is dropped. False at the end of the output.
class OutputReader {
 public:
  explicit OutputReader(int fd) : fd_(fd), held_(PasswordCommand::kMaxFirstLine, '\0') {}
  ~OutputReader() {
    WipeSecret(held_);
    WipeBytes(scratch_, sizeof scratch_);
  }
  OutputReader(const OutputReader&) = delete;
  OutputReader& operator=(const OutputReader&) = delete;

  bool TakeAvailable() {
    for (;;) {
      const bool into_line = !line_ended_ && !too_long_;
      char* into = into_line ? held_.data() + used_ : scratch_;
      const size_t room = into_line ? held_.size() - used_ : sizeof scratch_;
      const ssize_t n = ::read(fd_, into, room);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
      if (n == 0) return false;
      if (!into_line) continue;
      if (std::memchr(into, '\n', static_cast<size_t>(n)) != nullptr) {
        line_ended_ = true;
      } else if (used_ + static_cast<size_t>(n) == held_.size()) {
        too_long_ = true;
      }
      used_ += static_cast<size_t>(n);
    }
  }

  bool TooLong() const { return too_long_; }
  // The first line without its line end.
  std::string_view FirstLine() const {
    std::string_view line(held_.data(), used_);
    line = line.substr(0, line.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
  }

 private:
  int fd_;
  std::string held_;
  size_t used_ = 0;
  bool line_ended_ = false;
  bool too_long_ = false;
  char scratch_[4096];
};

}  // namespace

std::string PasswordCommand::ProgramOf(const std::string& command_line) {
  std::vector<std::string> words = SplitCommandLine(command_line);
  return words.empty() ? std::string() : words[0];
}

PasswordCommand::Outcome PasswordCommand::Fail(std::string why) {
  failure_ = std::move(why);
  return Outcome::kFailed;
}

void PasswordCommand::Kill() {
  MutexLock lock(running_mutex_);
  if (running_) running_->Handle().Signal(SIGKILL);
}

namespace {

// The program and its arguments of `command_line`, the program's path made native and a bare
// name found on the PATH; empty with `why` set when there is no program to start.
std::vector<std::string> ProgramAndArguments(const std::string& command_line, std::string& why) {
  std::vector<std::string> argv = SplitCommandLine(command_line);
  if (argv.empty()) {
    why = "no program given";
    return {};
  }
  argv[0] = NativePath(argv[0]);
  if (argv[0].find('/') == std::string::npos) {
    std::string found = FindProgram(argv[0]);
    if (found.empty()) {
      why = "not found on the PATH";
      return {};
    }
    argv[0] = std::move(found);
  }
  return argv;
}

// Takes in the program's output until it ends, the output ends or `deadline` comes, running
// `hook` between reads. True when `cancelled` said so first.
bool ReadWhileRunning(OutputReader& output, int read_end, const ChildProcess& child,
                      steady_clock::time_point deadline, const ProcessEventsHook& hook,
                      const std::function<bool()>& cancelled) {
  for (;;) {
    const auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now());
    if (left <= milliseconds(0)) return false;
    pollfd ready{read_end, POLLIN, 0};
    ::poll(&ready, 1, static_cast<int>(std::min(left, kSlice).count()));
    if (!output.TakeAvailable()) return false;
    // A program that has ended has written all it will; what a process it left behind still
    // writes is not waited for.
    if (child.Handle().Ended()) {
      output.TakeAvailable();
      return false;
    }
    RunHook(hook);
    if (cancelled && cancelled()) return true;
  }
}

// Kills the program, with the processes it started that stayed in its group (a helper it waits
// for), and collects it. Until it is collected its pid, and so its group's, cannot name another
// process.
void KillAndCollect(ChildProcess& child) {
  ::kill(-child.Pid(), SIGKILL);
  child.Handle().Signal(SIGKILL);
  child.Wait(steady_clock::now() + kCollectAfterKill);
}

// Puts the first line of a program that exited with `status` into `secret`; otherwise says why
// there is no secret.
std::string TakeFirstLine(int status, const OutputReader& output, std::string& secret) {
  if (status != 0) return "ended with status " + std::to_string(status);
  if (output.TooLong()) return "its first line is longer than " + std::to_string(PasswordCommand::kMaxFirstLine) + " bytes";
  const std::string_view line = output.FirstLine();
  if (line.empty()) return "printed no line";
  secret.reserve(line.size());
  secret.assign(line);
  return {};
}

}  // namespace

PasswordCommand::Outcome PasswordCommand::Run(const std::string& command_line, milliseconds limit,
                                              const ProcessEventsHook& hook, const std::function<bool()>& cancelled,
                                              std::string& secret) {
  WipeSecret(secret);
  failure_.clear();
  const auto deadline = steady_clock::now() + std::max(limit, milliseconds(0));

  std::string why;
  const std::vector<std::string> argv = ProgramAndArguments(command_line, why);
  if (argv.empty()) return Fail(std::move(why));
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return Fail(std::string("cannot make a pipe: ") + std::strerror(errno));
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  auto started = ChildProcess::Start(argv, EnvironmentWithout({}), write_end.Get());
  // Our copy of the write end closed, the end of the output is seen when the program's is.
  write_end.Reset();
  if (!started) return Fail("cannot be started: " + started.error().Text());
  std::unique_ptr<ChildProcess> child = std::move(*started);
  ::fcntl(read_end.Get(), F_SETFL, O_NONBLOCK);
  {
    MutexLock lock(running_mutex_);
    running_ = child.get();
  }
  // Whatever ends this call (a hook that throws too), Kill never meets the child after it went.
  struct Forget {
    PasswordCommand& self;
    std::unique_ptr<ChildProcess>& child;
    void Now() {
      {
        MutexLock lock(self.running_mutex_);
        self.running_ = nullptr;
      }
      child.reset();
    }
    ~Forget() { Now(); }
  } forget{*this, child};

  OutputReader output(read_end.Get());
  const bool was_cancelled = ReadWhileRunning(output, read_end.Get(), *child, deadline, hook, cancelled);
  std::optional<int> status;
  if (!was_cancelled) status = child->Wait(deadline, hook);
  if (!status) KillAndCollect(*child);
  forget.Now();

  if (was_cancelled) return Outcome::kCancelled;
  if (!status) return Fail("killed at the time limit of " + std::to_string(limit.count()) + " ms");
  why = TakeFirstLine(*status, output, secret);
  if (!why.empty()) return Fail(std::move(why));
  return Outcome::kSecret;
}

}  // namespace brivel
