#include "platform/process.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/paths.h"

namespace brivel {

std::vector<std::string> SplitCommandLine(const std::string& command_line) {
  std::vector<std::string> words;
  size_t start = 0;
  while (start < command_line.size()) {
    size_t end = command_line.find(' ', start);
    if (end == std::string::npos) end = command_line.size();
    // Quotes have no meaning here, and a run of blanks yields no empty words: "a  b" gives "a" and
    // "b".
    if (end > start) words.push_back(command_line.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

bool StartProgram(const std::string& command_line) {
  std::vector<std::string> words = SplitCommandLine(command_line);
  if (words.empty()) return false;
  words[0] = NativePath(words[0]);
  // Built before the fork, because allocating memory in the child could deadlock on a lock another
  // thread held. The pointers borrow from words, which must not change from here on.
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
    n = ::read(report[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // End of file (0) means that exec closed the grandchild's end; a failed exec or second fork has
  // written its errno, and n is then sizeof err. This needs our own write end closed before the
  // read.
  return n == 0;
}

}  // namespace brivel
