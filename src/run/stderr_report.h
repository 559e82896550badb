#pragma once

#include <string>

#include "run/report.h"

namespace brivel {

// One line of text for a failure: "brivel: job N (USER at HOST:PORT): TEXT (DETAIL)". The log
// text loses its line end, the tab after its code becomes a blank, other control characters are
// written as \xNN (a server's reply cannot steer the terminal), and a long text is cut. The
// password is in no part of it.
std::string FailureLine(const FailureContext& where, const Failure& failure);

// Writes each failure as one line to a descriptor (the program's stderr). On a terminal the line
// first clears the progress line. A write that cannot go out soon (a pipe nobody reads) is
// dropped, so that a report never holds up the run or the watchdog.
class StderrReporter final : public FailureReporter {
 public:
  explicit StderrReporter(int fd = 2);
  void Report(const FailureContext& where, const Failure& failure) noexcept override;

 private:
  int fd_;
  bool terminal_;
};

}  // namespace brivel
