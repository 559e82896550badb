/*
 * Starts programs without a shell in two ways and follows processes through pidfds. StartProgram
 * detaches its program with a double fork and learns only whether exec succeeded.
 * ChildProcess::Start spawns a child that stays ours and holds it in a ProcessHandle. The handle
 * notices the end of a process by polling, which collects nothing; ChildProcess::Wait builds on
 * that and then has Collect take the exit status into status_. Once status_ has left kRunning,
 * Wait just returns it and the destructor has nothing to kill.
 */
#include "platform/os/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/os/paths.h"

extern char** environ;

namespace brivel {

std::vector<std::string> SplitCommandLine(const std::string& command_line) {
  std::vector<std::string> words;
  size_t start = 0;
  while (start < command_line.size()) {
    size_t end = command_line.find(' ', start);
    if (end == std::string::npos) end = command_line.size();
    // Two blanks in a row give end == start and so no word. Quotes mean nothing here: a "b c"
    // becomes three words.
    if (end > start) words.push_back(command_line.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

bool StartProgram(const std::string& command_line) {
  std::vector<std::string> words = SplitCommandLine(command_line);
  if (words.empty()) return false;
  words[0] = NativePath(words[0]);
  // These pointers lead into `words`, which must stay unchanged until the exec. The array is built
  // before the fork because the child may not allocate.
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  // The grandchild reports a failed exec through this pipe; a successful exec closes it unseen.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return false;

  pid_t child = ::fork();
  if (child < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return false;
  }
  if (child == 0) {
    // Only async-signal-safe calls from here on. The middle child exits at once, so the program
    // is re-parented to init and never becomes our zombie.
    ::close(report[0]);
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild < 0) {
      int err = errno;
      (void)!::write(report[1], &err, sizeof err);
      ::_exit(1);
    }
    if (grandchild == 0) {
      ::execvp(argv[0], argv.data());
      int err = errno;
      (void)!::write(report[1], &err, sizeof err);
      ::_exit(127);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  int status;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  do {
    // Waits until a report comes or the write end has no holder left. End of file (0) means exec
    // closed it; any bytes are the errno of a failed fork or exec.
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  return n == 0;
}

std::string FindProgram(const std::string& name, const std::vector<std::string>& more_folders) {
  std::vector<std::string> folders;
  if (const char* path = ::getenv("PATH")) {
    std::string all = path;
    for (size_t start = 0;;) {
      size_t end = all.find(':', start);
      std::string folder = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
      // An empty entry in PATH stands for the current folder: "/bin::/opt" gives "/bin", "." and
      // "/opt".
      folders.push_back(folder.empty() ? "." : folder);
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  folders.insert(folders.end(), more_folders.begin(), more_folders.end());
  for (const auto& folder : folders) {
    std::string candidate = folder + "/" + name;
    struct stat st;
    // Folders often pass the X_OK test too, so the regular file check keeps them out; stat follows
    // symbolic links, so a link to a program counts.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return {};
}

std::vector<std::string> EnvironmentWithout(const std::vector<std::string>& drop) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text = *entry;
    // Whole names are compared, so dropping "PATH" leaves "PATHEXT" in place.
    std::string_view name = text.substr(0, text.find('='));
    if (std::find(drop.begin(), drop.end(), name) == drop.end()) entries.emplace_back(text);
  }
  return entries;
}

namespace {

// glibc 2.36 declares these without C linkage for C++; the system calls are the same.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int PidfdSendSignal(int fd, int signal_number) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, signal_number, nullptr, 0));
}

// Milliseconds from now until `deadline` for poll(2), rounded up, at most `cap`.
int PollTimeout(SteadyTime deadline, std::chrono::milliseconds cap) {
  // Rounding up keeps the caller from spinning with a timeout of 0 just before the deadline: 0.3
  // ms left becomes 1. A deadline in the past becomes 0, not a negative value, which poll would
  // take as no limit.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  left = std::clamp(left, std::chrono::milliseconds(0), cap);
  return static_cast<int>(left.count());
}

constexpr std::chrono::milliseconds kHookInterval(10);
constexpr std::chrono::milliseconds kNoCap(INT_MAX);

}  // namespace

ProcessHandle ProcessHandle::Open(pid_t pid) {
  if (pid <= 0) return {};
  int fd = PidfdOpen(pid);
  if (fd < 0) return {};
  return ProcessHandle(UniqueFd(fd), pid);
}

std::string ProcessHandle::Name() const {
  if (!Valid()) return {};
  std::optional<std::string> comm = ReadWholeFile("/proc/" + std::to_string(pid_) + "/comm");
  // Read while the process still runs, the name is its own: its pid cannot be given to another
  // process before it has ended.
  if (!comm || Ended()) return {};
  while (!comm->empty() && comm->back() == '\n') comm->pop_back();
  return *comm;
}

bool ProcessHandle::Signal(int signal_number) const {
  return Valid() && PidfdSendSignal(fd_.Get(), signal_number) == 0;
}

bool ProcessHandle::Ended() const { return WaitEnded(std::chrono::steady_clock::now()); }

bool ProcessHandle::WaitEnded(SteadyTime deadline, const ProcessEventsHook& hook) const {
  // An invalid handle counts as ended, so nobody waits for a process that is not there.
  if (!Valid()) return true;
  for (;;) {
    struct pollfd entry {fd_.Get(), POLLIN, 0};
    // A pidfd turns readable when its process ends, collected or not. The poll comes before the
    // deadline check, so a deadline of now still gets one look; Ended relies on that.
    int ready = ::poll(&entry, 1, PollTimeout(deadline, hook ? kHookInterval : kNoCap));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    RunHook(hook);
  }
}

bool ProcessHandle::TerminateAndWait(SteadyTime deadline, SteadyTime kill_deadline) const {
  // A process that has ended already has nothing left to end; one that we may not signal
  // cannot be ended by us.
  if (!Signal(SIGTERM)) return Ended();
  if (WaitEnded(deadline)) return true;
  // The result is false from here on, even if the kill works: the process did not end by SIGTERM
  // in time.
  Signal(SIGKILL);
  WaitEnded(kill_deadline);
  return false;
}

Result<std::unique_ptr<ChildProcess>, SystemError> ChildProcess::Start(const std::vector<std::string>& argv,
                                                                       const std::vector<std::string>& environment,
                                                                       int stdout_fd) {
  if (argv.empty()) return SystemError{EINVAL};

  struct sigaction child_signal;
  // With either setting the kernel discards the status of an ended child, and waitid would find
  // nothing. The handler is compared only without SA_SIGINFO, because it may share its storage
  // with sa_sigaction.
  if (::sigaction(SIGCHLD, nullptr, &child_signal) == 0 &&
      ((!(child_signal.sa_flags & SA_SIGINFO) && child_signal.sa_handler == SIG_IGN) ||
       (child_signal.sa_flags & SA_NOCLDWAIT))) {
    struct sigaction by_default {};
    by_default.sa_handler = SIG_DFL;
    sigemptyset(&by_default.sa_mask);
    ::sigaction(SIGCHLD, &by_default, nullptr);
  }

  std::vector<char*> args, env;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The actions run in the order they are added: the copy to standard output must come before the
  // closefrom, which closes stdout_fd itself in the child.
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2}) sigaddset(&defaults, s);
  // Blocked and ignored signals are inherited across exec, so both are reset for the child.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // Group 0 makes the child the leader of a group numbered like its pid; PasswordCommand signals
  // that group through the negated pid.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, args[0], &actions, &attributes, args.data(), env.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return SystemError{rc};

  // Nobody else collects our children, so the pid still names this child here.
  ProcessHandle handle = ProcessHandle::Open(pid);
  if (!handle.Valid()) {
    // Kept before kill and waitpid can overwrite errno. Without a handle the child cannot be
    // followed, so it is ended and collected here.
    int err = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return SystemError{err};
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(handle)));
}

ChildProcess::~ChildProcess() {
  if (status_.load() != kRunning) return;
  handle_.Signal(SIGKILL);
  Collect(true);
}

bool ChildProcess::Collect(bool block) {
  for (;;) {
    // Zeroed because, with WNOHANG and a child still running, waitid succeeds and si_pid stays 0.
    siginfo_t info{};
    int rc = ::waitid(P_PIDFD, static_cast<id_t>(handle_.fd_.Get()), &info, WEXITED | (block ? 0 : WNOHANG));
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) {
      status_.store(-1);  // collected by someone else: the status is lost
      return true;
    }
    if (info.si_pid == 0) return false;  // still running
    // si_status holds the exit code or the signal number: exit(3) gives 3, a SIGKILL gives 128 + 9
    // = 137.
    status_.store(info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status);
    return true;
  }
}

std::optional<int> ChildProcess::Wait(SteadyTime deadline, const ProcessEventsHook& hook) {
  if (status_.load() == kRunning) {
    if (!handle_.WaitEnded(deadline, hook)) return std::nullopt;
    // The child has ended by now, so the blocking second try only covers a status that could not
    // be collected at once.
    if (!Collect(false) && !Collect(true)) return std::nullopt;
  }
  return status_.load();
}

}  // namespace brivel
