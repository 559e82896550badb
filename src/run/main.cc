#include <cstdio>
#include <cstring>
#include <string>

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
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("brivel %s\n", brivel::kVersion);
      return 0;
    }
  }
  return 0;
}
