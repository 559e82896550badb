/*
 * Takes in the failures of a run and keeps what its end needs, all under one mutex. Log does the
 * work; the setters decide beforehand what it does with an entry, and the getters read what it has
 * gathered.
 */
#include "run/report.h"

#include "run/exit_status.h"
#include "run/log.h"

namespace brivel {

void RunReport::SetReporter(FailureReporter* reporter) {
  MutexLock lock(mutex_);
  reporter_ = reporter;
}

void RunReport::SetExitStatus(bool on) {
  MutexLock lock(mutex_);
  exit_status_ = on;
}

void RunReport::SetLogging(bool on) {
  MutexLock lock(mutex_);
  logging_ = on;
}

void RunReport::SetContext(FailureContext where) {
  MutexLock lock(mutex_);
  where_ = std::move(where);
}

void RunReport::Log(const std::string& log_file, const Failure& failure) noexcept {
  // One failure at a time, so that the first one in the log is the first one counted.
  MutexLock lock(mutex_);
  const bool written = !logging_ || AppendLog(log_files_, clock_, log_file, failure.text).ok();
  // With logging off `written` is true, so a look at a setup loses no entry.
  if (!written && !log_file.empty()) entry_lost_ = true;
  // 0 doubles as "none yet": the first status other than 0 stays.
  if (first_status_ == 0) first_status_ = ExitStatusFor(failure.text, failure.exit_status);
  // Called with the mutex held, so a slow reporter holds up every other thread that logs.
  if (reporter_) reporter_->Report(where_, failure);
}

bool RunReport::EntryLost() const {
  MutexLock lock(mutex_);
  return entry_lost_;
}

int RunReport::FirstExitStatus() const {
  MutexLock lock(mutex_);
  return first_status_;
}

int RunReport::ExitCode() const {
  MutexLock lock(mutex_);
  return exit_status_ ? first_status_ : 0;
}

}  // namespace brivel
