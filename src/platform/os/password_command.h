#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "platform/os/event_hook.h"
#include "platform/os/mutex.h"

namespace brivel {

class ChildProcess;

// The password command of a job (option o): a program that prints the password or access token
// on the first line of its standard output, from a password manager, a keyring or a token
// refresher.
//
// The command line is split at blanks into the program and its arguments, as the follow-up
// program's is: no shell, the program's path may use "\" for "/", a bare name is looked up on
// PATH. The program runs with its standard input on /dev/null, its standard error on ours, its
// standard output read through a pipe (at most kMaxFirstLine bytes of the first line are held;
// the rest is read and dropped) and this process's environment. Main thread only, except Kill.
class PasswordCommand {
 public:
  static constexpr size_t kMaxFirstLine = 64 * 1024;

  enum class Outcome {
    kSecret,     // the secret is in `secret`
    kFailed,     // no secret; FailureDetail() says why
    kCancelled,  // `cancelled` said so; the command was killed
  };

  PasswordCommand() = default;
  PasswordCommand(const PasswordCommand&) = delete;
  PasswordCommand& operator=(const PasswordCommand&) = delete;

  // Runs `command_line` and waits for its end, running `hook` about every 10 ms, at most for
  // `limit` (a limit of 0 or less gives it no time): then the program is killed, with what it
  // started in its process group. kSecret when it
  // exited with status 0 and its first line, without its line end (LF or CR LF), is not empty:
  // that line goes into `secret`, which the caller wipes when done (WipeSecret). Otherwise kFailed:
  // the program cannot be started, exits with another status, ends by a signal, is killed at
  // the limit, prints nothing on its first line, or a first line longer than kMaxFirstLine.
  // Whatever the outcome, the program has ended and been collected when Run returns, and every
  // buffer that held its output has been wiped.
  Outcome Run(const std::string& command_line, std::chrono::milliseconds limit, const ProcessEventsHook& hook,
              const std::function<bool()>& cancelled, std::string& secret) EXCLUDES(running_mutex_);

  // Why the last Run failed, for a person: never any of the program's output or arguments.
  const std::string& FailureDetail() const { return failure_; }

  // The program as written in the command line (its first word), for the log line.
  static std::string ProgramOf(const std::string& command_line);

  // Kills the program while Run waits for it (nothing otherwise). Any thread: the close path,
  // so that the command does not outlive a run that ends while it runs (Run then collects it, or
  // the system does when this process ends).
  void Kill() EXCLUDES(running_mutex_);

 private:
  Outcome Fail(std::string why);

  std::string failure_;
  Mutex running_mutex_;
  ChildProcess* running_ GUARDED_BY(running_mutex_) = nullptr;
};

}  // namespace brivel
