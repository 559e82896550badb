#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/paths.h"
#include "run/main_window.h"
#include "run/version.h"
#include "run/window_factory.h"

namespace {

const char kUsage[] =
    "Usage: brivel [--no-window] [JOB | /f:COMMANDFILE/]\n"
    "\n"
    "Fetches every message of a POP3 mailbox and stores it as files.\n"
    "A job is written as options /letter:value/, for example\n"
    "  brivel /a:mail.example.org/u:anna/w:secret/s:\\home\\anna\\mail\\/\n"
    "Defaults come from brivel.ini beside the program (section [Setup]).\n"
    "\n"
    "  --no-window  run without the progress window\n"
    "  --help       show this text\n"
    "  --version    show the version\n";

// Messages of many megabytes are held, copied and freed one after the other. Freed memory stays
// in the heap for the next message instead of going back to the system, which would fault fresh
// zeroed pages in again for every message. The heap grows in steps of 64 MiB, and the first step
// may use huge pages where the system grants them on request: a large message then costs a few
// faults instead of one for every 4 KiB. Room that is never touched costs no memory either way.
void PrepareHeap() {
  mallopt(M_MMAP_THRESHOLD, 256 * 1024 * 1024);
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
  std::string command_line;
  bool want_window = true;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("brivel %s\n", brivel::kVersion);
      return 0;
    }
    if (std::strcmp(argv[i], "--no-window") == 0) {
      want_window = false;
      continue;
    }
    if (!command_line.empty()) command_line += ' ';
    command_line += argv[i];
  }

  PrepareHeap();

  std::unique_ptr<brivel::ProgressWindow> window = brivel::MakeProgressWindow(want_window);
  brivel::TForm1 form(*window, brivel::SettingsFiles::ForProgram(brivel::ProgramPath()),
                      std::move(command_line));
  form.FormCreate();
  window->RunEventLoop();
  // The outcome of a run is told by the log and the result file; the exit code is always 0.
  return 0;
}
