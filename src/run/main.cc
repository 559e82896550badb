#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/paths.h"
#include "run/headless_window.h"
#include "run/main_window.h"
#include "run/version.h"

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

}  // namespace

int main(int argc, char** argv) {
  std::string command_line;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("brivel %s\n", brivel::kVersion);
      return 0;
    }
    if (std::strcmp(argv[i], "--no-window") == 0) continue;
    if (!command_line.empty()) command_line += ' ';
    command_line += argv[i];
  }

  // Messages of many megabytes are held, copied and freed one after the other. Keep freed memory
  // in the heap for the next message instead of returning it to the system and faulting fresh
  // zeroed pages in again for every message.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);

  brivel::HeadlessWindow window;
  brivel::TForm1 form(window, brivel::SettingsFiles::ForProgram(brivel::ProgramPath()),
                      std::move(command_line));
  form.FormCreate();
  window.RunEventLoop();
  // The outcome of a run is told by the log and the result file; the exit code is always 0.
  return 0;
}
