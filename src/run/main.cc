#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <sysexits.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "dialup/ppp_dialer.h"
#include "platform/os/clock.h"
#include "platform/os/file_system.h"
#include "platform/os/files.h"
#include "platform/os/paths.h"
#include "platform/os/user_dirs.h"
#include "run/diagnose.h"
#include "run/environment.h"
#include "run/main_window.h"
#include "run/pop3_trace.h"
#include "run/program_files.h"
#include "run/settings.h"
#include "run/setup_hints.h"
#include "run/stderr_report.h"
#include "run/switches.h"
#include "run/version.h"
#include "run/window_factory.h"

namespace {

// Messages are held, copied and freed one after the other. Freed memory stays in the heap for the
// next message instead of going back to the system, which would fault fresh zeroed pages in again
// for every message. The heap grows in steps of 64 MiB, and the first step may use huge pages
// where the system grants them on request: a message then costs a few faults instead of one for
// every 4 KiB. Room that is never touched costs no memory either way. A block of many megabytes
// (a very long line, a large text) is mapped on its own and goes back when freed, so that it
// leaves no hole of its size in the heap that a later block of another size could not use.
void PrepareHeap() {
  mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
  mallopt(M_TOP_PAD, 64 * 1024 * 1024);
  const auto before = reinterpret_cast<uintptr_t>(sbrk(0));
  void* volatile grow = malloc(512 * 1024);  // more than the heap has left at start: it grows by the pad
  free(grow);
  const auto after = reinterpret_cast<uintptr_t>(sbrk(0));
  constexpr uintptr_t kHuge = 2 * 1024 * 1024;
  const uintptr_t begin = (before + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = after & ~(kHuge - 1);
  if (before != static_cast<uintptr_t>(-1) && end > begin) {
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);  // a refusal changes nothing
  }
}

}  // namespace

int main(int argc, char** argv) {
  const brivel::Switches switches = brivel::ParseSwitches(argc, argv);
  // A password on the command line is visible to every user of the machine for as long as the
  // program runs: it is taken, then wiped from what ps shows.
  brivel::WipePasswordArguments(argv, switches);
  if (!switches.error.empty()) {
    std::fprintf(stderr, "brivel: %s\n%sTry 'brivel --help' for more.\n", switches.error.c_str(), brivel::UsageText());
    return EX_USAGE;
  }
  if (switches.help) {
    std::fputs(brivel::HelpText(), stdout);
    return 0;
  }
  if (switches.version) {
    std::printf("brivel %s\n", brivel::kVersion);
    return 0;
  }
  if (!switches.ini_file.empty() && !brivel::FileExists(switches.ini_file)) {
    std::fprintf(stderr, "brivel: --ini %s: %s\n", switches.ini_file.c_str(), std::strerror(ENOENT));
    return EX_NOINPUT;
  }

  const brivel::UserDirs user_dirs = brivel::UserDirs::FromEnvironment();
  brivel::SettingsFiles files = brivel::LocateSettingsFiles(brivel::ProgramPath(), user_dirs, switches.ini_file);
  files.command_file = switches.jobs_file;
  if (!switches.quiet && switches.ini_file.empty()) {
    if (auto lines = brivel::JobLinesForHints(files, switches.command_line)) {
      std::fputs(brivel::FirstRunHint(brivel::IniCandidates(brivel::ProgramPath(), user_dirs.config_home), *lines)
                     .c_str(),
                 stderr);
    }
  }
  if (!switches.quiet) {
    // Once per file, also when the ini file is the command file.
    std::fputs(brivel::ReadablePasswordWarning(files.ini_file, true).c_str(), stderr);
    const std::string command_file =
        files.command_file.empty() ? brivel::TextOption(switches.command_line, 'f', "") : files.command_file;
    if (!command_file.empty() && brivel::NativePath(command_file) != brivel::NativePath(files.ini_file)) {
      std::fputs(brivel::ReadablePasswordWarning(command_file, false).c_str(), stderr);
    }
  }
  if (switches.pretend || switches.serverinfo || switches.status) {
    return brivel::RunDiagnosis(switches, std::move(files));
  }
  // The user's own log folder is made when the log goes there; a failure shows as lost entries.
  if (const std::string folder = brivel::FolderOf(brivel::NativePath(files.default_log_file));
      !brivel::FolderWritable(folder))
    brivel::MakeFolders(folder);
  if (!switches.quiet && switches.jobs_file.empty())
    std::fputs(brivel::CommandFileWarning(switches.command_line).c_str(), stderr);

  PrepareHeap();

  brivel::StderrReporter stderr_reporter;
  std::unique_ptr<brivel::ProgressWindow> window =
      brivel::MakeProgressWindow({.window = !switches.no_window, .progress_line = !switches.quiet});
  brivel::PppDialer dialer;
  brivel::PosixFileSystem file_system;
  const brivel::SystemClock clock{};
  const brivel::RunEnvironment env{
      .files = file_system, .log_files = file_system, .clock = clock, .dialer = dialer};
  brivel::TForm1 form(*window, std::move(files), switches.command_line, env);
  form.Report().SetReporter(switches.quiet ? nullptr : &stderr_reporter);
  form.Report().SetExitStatus(switches.exit_status);
  brivel::Pop3Trace trace([](const std::string& line) { std::fprintf(stderr, "brivel: %s\n", line.c_str()); });
  if (switches.debug) trace.Attach(form.Pop3());
  form.FormCreate();
  window->RunEventLoop();
  // The outcome of a run is told by the log and the result file; the exit code is 0 unless
  // --exit-status asks for the kind of the first failure.
  return form.Report().ExitCode();
}
