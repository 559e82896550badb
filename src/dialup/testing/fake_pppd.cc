// A stand-in for pppd in tests, built as a program named "pppd" that the tests put first on the
// PATH (or name as the dialer's program). It never dials: it makes the link as a TUN interface
// "pppN" in the caller's network namespace, as `pppd call NAME updetach` would.
//
// Environment:
//   FAKE_PPPD_LOG       required: the file that every event is appended to, one line each:
//                         args<TAB>arg1<TAB>arg2...          the arguments (program name left out)
//                         env<TAB>BRIVEL_NUMBER=value        or env<TAB>no BRIVEL_NUMBER
//                         up<TAB>IFNAME<TAB>PID<TAB>PIDFILE  the daemon holds the link
//                         term<TAB>PID<TAB>MONOTONIC_NS      SIGTERM arrived
//                         gone<TAB>PID                       the daemon removed the link and ends
//   FAKE_PPPD_MODE      up (default): detach once the link is up, exit 0;
//                       down: the same, with the interface left down;
//                       stubborn: the same, but the daemon ignores SIGTERM;
//                       fail: exit 8 (the connect script failed), no link;
//                       hang: never finish dialling; SIGTERM ends it with exit 5.
//   FAKE_PPPD_RUN_DIR   where the pid file goes (default /run): ppp-LINKNAME.pid with the
//                       linkname option, else IFNAME.pid; it holds the daemon's pid.
//   FAKE_PPPD_WAIT_FOR  a file that must exist before the link comes up (waited for 60 s at most).
//
// Nothing here depends on time except the bounds that end a stand-in left behind by a broken test:
// a daemon or a hanging dial ends by itself after 120 s.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dialup/testing/tun_link.h"

namespace {

int log_fd = -1;
int link_fd = -1;
bool stubborn = false;
char pid_file[4096];

// Async-signal-safe formatting of a decimal number.
char* AppendNumber(char* out, unsigned long long value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value);
  while (n) *out++ = digits[--n];
  return out;
}

char* AppendText(char* out, const char* text) {
  while (*text) *out++ = *text++;
  return out;
}

void RecordSafely(const char* what, bool with_time) {
  char line[128];
  char* end = AppendText(line, what);
  *end++ = '\t';
  end = AppendNumber(end, static_cast<unsigned long long>(::getpid()));
  if (with_time) {
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    *end++ = '\t';
    end = AppendNumber(end, static_cast<unsigned long long>(now.tv_sec) * 1000000000ULL +
                                static_cast<unsigned long long>(now.tv_nsec));
  }
  *end++ = '\n';
  (void)!::write(log_fd, line, static_cast<size_t>(end - line));
}

void Record(const std::string& line) { (void)!::write(log_fd, (line + "\n").data(), line.size() + 1); }

extern "C" void DialTerminated(int) {
  RecordSafely("term", true);
  ::_exit(5);  // pppd's status when a signal ended it
}

extern "C" void DaemonTerminated(int signal_number) {
  if (signal_number == SIGTERM) {
    RecordSafely("term", true);
    if (stubborn) return;
  }
  // What pppd does on its way out: the pid file goes, the link goes.
  ::unlink(pid_file);
  ::close(link_fd);
  RecordSafely("gone", false);
  ::_exit(0);
}

void Install(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal_number, &action, nullptr);
}

bool WaitForFile(const char* path) {
  for (int i = 0; i < 12000; ++i) {
    struct stat st;
    if (::stat(path, &st) == 0) return true;
    ::usleep(5000);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const char* log_path = std::getenv("FAKE_PPPD_LOG");
  if (!log_path) {
    std::fprintf(stderr, "stand-in pppd: FAKE_PPPD_LOG is not set\n");
    return 1;
  }
  log_fd = ::open(log_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0) return 1;
  const std::string mode = std::getenv("FAKE_PPPD_MODE") ? std::getenv("FAKE_PPPD_MODE") : "up";
  const std::string run_dir = std::getenv("FAKE_PPPD_RUN_DIR") ? std::getenv("FAKE_PPPD_RUN_DIR") : "/run";
  stubborn = mode == "stubborn";

  std::string args = "args";
  std::string link_name;
  for (int i = 1; i < argc; ++i) {
    args += std::string("\t") + argv[i];
    if (std::strcmp(argv[i], "linkname") == 0 && i + 1 < argc) link_name = argv[i + 1];
  }
  Record(args);
  const char* number = std::getenv("BRIVEL_NUMBER");
  Record(number ? std::string("env\tBRIVEL_NUMBER=") + number : "env\tno BRIVEL_NUMBER");

  Install(SIGTERM, DialTerminated);
  if (mode == "fail") return 8;
  if (mode == "hang") {
    ::alarm(120);
    for (;;) ::pause();
  }
  if (const char* wait_for = std::getenv("FAKE_PPPD_WAIT_FOR"); wait_for && !WaitForFile(wait_for)) return 8;

  // updetach: the daemon holds the link; this process ends once it reports the link up.
  int report[2];
  if (::pipe(report) != 0) return 1;
  pid_t daemon = ::fork();
  if (daemon < 0) return 1;
  if (daemon > 0) {
    ::close(report[1]);
    char up;
    ssize_t n;
    do {
      n = ::read(report[0], &up, 1);
    } while (n < 0 && errno == EINTR);
    return n == 1 ? 0 : 1;
  }

  ::close(report[0]);
  ::setsid();
  // SIGTERM waits until the link is whole and its handler owns it.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &term, nullptr);
  brivel::testing::TunLink link("ppp%d", mode != "down");
  if (!link.Valid()) ::_exit(1);
  const std::string file = run_dir + "/" + (link_name.empty() ? link.Name() : "ppp-" + link_name) + ".pid";
  std::snprintf(pid_file, sizeof pid_file, "%s", file.c_str());
  const std::string pid = std::to_string(::getpid());
  FILE* out = std::fopen(pid_file, "w");
  if (!out) ::_exit(1);
  std::fprintf(out, "%s\n%s\n", pid.c_str(), link.Name().c_str());
  std::fclose(out);
  Record("up\t" + link.Name() + "\t" + pid + "\t" + file);
  link_fd = link.Release();
  Install(SIGTERM, DaemonTerminated);
  Install(SIGALRM, DaemonTerminated);
  ::alarm(120);
  ::sigprocmask(SIG_UNBLOCK, &term, nullptr);

  // Detached: the caller's standard streams are let go.
  int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
  (void)!::write(report[1], "u", 1);
  ::close(report[1]);
  for (;;) ::pause();
}
