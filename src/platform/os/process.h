#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/error.h"
#include "platform/os/event_hook.h"
#include "platform/os/files.h"
#include "platform/os/result.h"

namespace brivel {

// Splits a command line at blanks into the program and its arguments (empty words dropped).
std::vector<std::string> SplitCommandLine(const std::string& command_line);

// Starts the program of `command_line` (the program's path, then its arguments, separated by
// blanks) without a shell and without waiting for it. The program's path is a program path ("\"
// separators allowed); a bare name is looked up on PATH. The arguments are passed as written. The started program is detached: it
// is never left behind as a zombie of this process. True when the program was started (its
// executable was found and exec succeeded).
bool StartProgram(const std::string& command_line);

// The first executable file named `name` in the folders of the PATH environment variable, then in
// `more_folders`; empty when there is none.
std::string FindProgram(const std::string& name, const std::vector<std::string>& more_folders = {});

using SteadyTime = std::chrono::steady_clock::time_point;

// A running (or ended) process, held by a process file descriptor: unlike a bare pid it can never
// come to mean another process that was given the same number later. Any thread may use one
// handle at the same time as another; moving or destroying it needs the handle to itself.
class ProcessHandle {
 public:
  ProcessHandle() = default;
  // The process `pid` as it is now; an invalid handle when there is no such process.
  static ProcessHandle Open(pid_t pid);

  bool Valid() const { return fd_.Valid(); }
  pid_t Pid() const { return pid_; }
  // The process's command name (at most 15 characters, "pppd"); empty once it has ended.
  std::string Name() const;
  // Sends `signal_number`. False when the process has ended or may not be signalled by us.
  bool Signal(int signal_number) const;
  // True once the process has ended (exited, whether or not its parent has collected it yet);
  // false at `deadline`. Runs `hook` about every 10 ms while it waits, when one is given.
  bool WaitEnded(SteadyTime deadline, const ProcessEventsHook& hook = {}) const;
  bool Ended() const;

  // Sends SIGTERM and waits until the process has ended, at most until `deadline`; a process
  // still there then is killed (SIGKILL) and waited for until `kill_deadline`. True when it
  // ended by the SIGTERM in time.
  bool TerminateAndWait(SteadyTime deadline, SteadyTime kill_deadline) const;

 private:
  friend class ChildProcess;
  ProcessHandle(UniqueFd fd, pid_t pid) : fd_(std::move(fd)), pid_(pid) {}
  UniqueFd fd_;
  pid_t pid_ = -1;
};

// A program this process started and owns: started directly (no shell), with its standard input
// on /dev/null, no descriptors of ours beyond standard output and error, signals at their
// defaults, in a process group of its own (so that a terminal's Ctrl-C reaches only us). Its exit
// status is collected by Wait on one thread; Handle() may be used from any thread meanwhile, to
// signal the child or to wait until it has ended (without collecting it). A child still running
// when its ChildProcess is destroyed is killed and collected: nothing started here outlives its
// owner unnoticed.
class ChildProcess {
 public:
  // Starts `argv[0]` (a path; no PATH lookup) with the arguments `argv` and exactly the
  // environment `environment` ("NAME=value" entries). The error says why it could not be started
  // (its Text: "No such file or directory" and the like); a started child is never null.
  //
  // Collecting an exit status needs SIGCHLD not to be ignored: when this process was started with
  // it ignored (a disposition inherited across exec), it is set back to its default here.
  //
  // With `stdout_fd` (a descriptor of ours, such as the write end of a pipe) the child's standard
  // output goes there instead of ours; the caller keeps and closes its own descriptor.
  static Result<std::unique_ptr<ChildProcess>, SystemError> Start(const std::vector<std::string>& argv,
                                                                  const std::vector<std::string>& environment,
                                                                  int stdout_fd = -1);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return handle_.Pid(); }
  const ProcessHandle& Handle() const { return handle_; }

  // Waits until the child has ended and collects it: its exit code, or 128 + the signal that
  // ended it (-1 when the status was lost). nullopt at `deadline`, the child still running (a
  // later Wait may go on). Runs `hook` about every 10 ms while it waits, when one is given; the
  // hook may signal this child. One thread at a time.
  std::optional<int> Wait(SteadyTime deadline, const ProcessEventsHook& hook = {});

 private:
  explicit ChildProcess(ProcessHandle handle) : handle_(std::move(handle)) {}
  bool Collect(bool block);

  ProcessHandle handle_;
  static constexpr int kRunning = -1000;
  std::atomic<int> status_{kRunning};
};

// The environment of this process without the variables named in `drop`, as "NAME=value"
// entries.
std::vector<std::string> EnvironmentWithout(const std::vector<std::string>& drop);

}  // namespace brivel
