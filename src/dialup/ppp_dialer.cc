#include "dialup/ppp_dialer.h"

#include <unistd.h>

#include <thread>

#include "platform/os/files.h"
#include "platform/os/paths.h"

namespace brivel {

namespace {

bool IsLetterOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The process id on the first line of a pid file; 0 when there is none.
pid_t PidFromFile(const std::string& path) {
  std::optional<std::string> text = ReadWholeFile(path);
  if (!text) return 0;
  long pid = 0;
  size_t i = 0;
  for (; i < text->size() && (*text)[i] >= '0' && (*text)[i] <= '9' && pid < (1L << 22); ++i)
    pid = pid * 10 + ((*text)[i] - '0');
  if (i == 0 || (i < text->size() && (*text)[i] != '\n')) return 0;
  return pid > 1 && pid < (1L << 22) ? static_cast<pid_t>(pid) : 0;
}

// The command name the kernel gives a process started from `program`.
std::string CommandName(const std::string& program) { return std::string(FileNamePart(program).substr(0, 15)); }

SteadyTime After(std::chrono::milliseconds span) { return std::chrono::steady_clock::now() + span; }

}  // namespace

bool IsPeerName(const std::string& entry) {
  if (entry.empty() || entry.size() > 256) return false;
  for (char c : entry)
    if (!IsLetterOrDigit(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

bool IsDialNumber(const std::string& number) {
  if (number.size() > 128) return false;
  for (char c : number)
    if (!(c >= '0' && c <= '9') && std::string_view(" +*#,;WPTwpt-").find(c) == std::string_view::npos) return false;
  return true;
}

PppDialer::PppDialer(PppDialerOptions options)
    : options_(std::move(options)),
      name_the_link_(options_.name_the_link.value_or(::geteuid() == 0)),
      link_name_("brivel-" + std::to_string(::getpid())) {}

std::optional<std::vector<NetworkInterface>> PppDialer::DialUpLinks() {
  std::optional<std::vector<NetworkInterface>> all = ListNetworkInterfaces();
  if (!all) return std::nullopt;
  std::vector<NetworkInterface> links;
  for (auto& one : *all)
    if (one.point_to_point && one.name.rfind("ppp", 0) == 0) links.push_back(std::move(one));
  return links;
}

std::string PppDialer::LinkPidFile() const { return options_.run_folder + "/ppp-" + link_name_ + ".pid"; }

ProcessHandle PppDialer::FindDaemon(const std::string& program_name) const {
  std::string pid_file;
  if (name_the_link_) {
    pid_file = LinkPidFile();
  } else {
    // No link existed when the dial began, so the first one now is the one this dial made.
    std::optional<std::vector<NetworkInterface>> links = DialUpLinks();
    if (!links || links->empty()) return {};
    pid_file = options_.run_folder + "/" + links->front().name + ".pid";
  }
  ProcessHandle daemon = ProcessHandle::Open(PidFromFile(pid_file));
  // A pid file left behind by a pppd that did not end in order may name an unrelated process now.
  if (daemon.Name() != program_name) return {};
  return daemon;
}

bool PppDialer::EndProcess(const ProcessHandle& process) const {
  // A killed process ends at once; the second bound is only there for a system in trouble.
  return process.TerminateAndWait(After(options_.hang_up_limit), After(options_.hang_up_limit + std::chrono::seconds(5)));
}

bool PppDialer::IsOnline() {
  MutexLock lock(mutex_);
  if (program_.empty()) {
    if (options_.program.empty())
      program_ = FindProgram("pppd", {"/usr/sbin"});
    else if (::access(options_.program.c_str(), X_OK) == 0)
      program_ = options_.program;
  }
  if (program_.empty()) return false;
  std::optional<std::vector<NetworkInterface>> links = DialUpLinks();
  if (!links || links->empty()) return false;
  return links->front().up && links->front().running;
}

std::string PppDialer::DialUp(const std::string& entry, const std::string& number,
                              const ProcessEventsHook& process_events) {
  if (!IsPeerName(entry)) return "DialUp: not a pppd peer name, nothing dialled";
  if (!IsDialNumber(number)) return "DialUp: the number holds more than dial characters, nothing dialled";
  std::shared_ptr<ChildProcess> child;
  std::string program;
  {
    MutexLock lock(mutex_);
    if (program_.empty() || closed_) return {};
    std::optional<std::vector<NetworkInterface>> links = DialUpLinks();
    if (!links) return "DialUp failed: the network interfaces cannot be listed";
    if (!links->empty()) return {};  // a link exists, up or still being made: no second dial
    program = program_;
    std::vector<std::string> argv{program, "call", entry, "updetach"};
    if (name_the_link_) {
      DeleteFile(LinkPidFile());  // left by an earlier pppd of the same name that did not end in order
      argv.insert(argv.end(), {"linkname", link_name_});
    }
    if (!number.empty()) argv.insert(argv.end(), {"set", std::string(kDialNumberVariable) + "=" + number});
    // An inherited BRIVEL_NUMBER must not stand in for the entry's own number.
    auto started = ChildProcess::Start(argv, EnvironmentWithout({kDialNumberVariable}));
    if (!started) return "DialUp failed: " + program + ": " + started.error().Text();
    child = std::move(*started);
    dialling_ = child;
  }

  std::optional<int> status = child->Wait(After(options_.dial_limit), process_events);
  if (!status) {
    EndProcess(child->Handle());
    status = child->Wait(SteadyTime::max());
  }

  MutexLock lock(mutex_);
  dialling_.reset();
  if (*status != 0) return "DialUp failed: pppd ended with " + std::to_string(*status);
  ProcessHandle daemon = FindDaemon(CommandName(program));
  if (!daemon.Valid()) return "DialUp: pppd reported the link up, but its pid file names no pppd";
  if (closed_) {
    // The close path began while pppd was dialling: the link must not outlive the program.
    lock.Unlock();
    EndProcess(daemon);
    return "DialUp: the link came up after the close began and was ended";
  }
  DialHandle = std::move(daemon);
  Dialled = true;
  return {};
}

std::string PppDialer::HangUp() {
  std::shared_ptr<ChildProcess> child;
  ProcessHandle daemon;
  bool dialled = false;
  std::string program;
  {
    MutexLock lock(mutex_);
    closed_ = true;
    child = dialling_;
    program = program_;
    dialled = Dialled;
    Dialled = false;
    daemon = std::move(DialHandle);
  }
  std::string text;
  if (child) {
    // A dial still in progress (the watchdog ends a dial that hangs). Its pppd may have brought the
    // link up just before it was told to end.
    EndProcess(child->Handle());
    ProcessHandle late = FindDaemon(CommandName(program));
    if (late.Valid()) EndProcess(late);
    text = "HangUp: the dial in progress was ended";
  }
  if (!dialled) return text;
  if (!EndProcess(daemon)) return "HangUp failed: pppd did not end when asked";
  if (options_.sleep)
    options_.sleep(options_.pause_after_hang_up);
  else
    std::this_thread::sleep_for(options_.pause_after_hang_up);
  return " ";
}

void PppDialer::FreeDialUp() {
  MutexLock lock(mutex_);
  program_.clear();
  DialHandle = ProcessHandle();
  Dialled = false;
}

}  // namespace brivel
