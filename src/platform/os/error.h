#pragma once

#include <stdexcept>
#include <string>

namespace brivel {

// Base of every exception the project raises, so that a stage boundary can catch the project's own
// failures apart from the standard library's.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The system's text of an errno value ("No such file or directory"); kNotRegularFile of
// platform/os/file_system.h has its own, "not a regular file".
std::string ErrnoText(int error);

// A system call that failed, where no more than its errno is worth telling: starting a process.
struct SystemError {
  int error = 0;
  std::string Text() const { return ErrnoText(error); }
};

}  // namespace brivel
