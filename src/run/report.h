#pragma once

#include <cstdint>
#include <string>

#include "platform/os/mutex.h"

namespace brivel {

class Clock;
class FileSystem;

// Where the run stood when a failure happened, for a person reading about it.
struct FailureContext {
  int job = 0;        // job line number counted from 1; 0 while the settings are read
  std::string host = {};  // the job's server; empty until the job's options are read
  int32_t port = 0;
  std::string user = {};
};

// One failure of the run.
struct Failure {
  std::string text;    // the log text exactly as written into the log (it usually ends in CR LF)
  std::string detail = {};  // what else is known of the cause (a system error, what was refused); may be empty
  // The exit status of its kind (sysexits); 0: taken from the text by ExitStatusOf.
  int exit_status = 0;
};

// Receives every failure of a run besides its log entry (the program prints them on stderr).
// Calls come from the main thread and from the watchdog thread, one at a time. Report must return
// soon whatever its output does: the watchdog's timeout waits for the call before it.
class FailureReporter {
 public:
  virtual ~FailureReporter() = default;
  virtual void Report(const FailureContext& where, const Failure& failure) noexcept = 0;
};

// The failures of one run: every log entry of a failure goes through Log, which writes the entry,
// hands it to the reporter and keeps what the end of the run needs to know (the first failure's
// exit status, and whether an entry was lost). Any thread; calls are serialised.
class RunReport {
 public:
  // Log entries are written into files of `log_files`, stamped by `clock`; both outlive the
  // report and may be used from any thread that logs.
  RunReport(FileSystem& log_files, const Clock& clock) : log_files_(log_files), clock_(clock) {}
  RunReport(const RunReport&) = delete;
  RunReport& operator=(const RunReport&) = delete;

  // Before the run starts. Null: no reporter.
  void SetReporter(FailureReporter* reporter) EXCLUDES(mutex_);
  // With `on`, ExitCode gives the first failure's status; without, it is always 0.
  void SetExitStatus(bool on) EXCLUDES(mutex_);
  // Without `on`, Log writes no entry into any log file (a look at a setup leaves no trace that
  // the next run's result would count); the rest goes on as before.
  void SetLogging(bool on) EXCLUDES(mutex_);

  // The job the following failures belong to (main thread, as the job list is walked).
  void SetContext(FailureContext where) EXCLUDES(mutex_);

  // Appends `failure.text` as one entry to `log_file` (AppendLog; nothing when it is empty), then
  // reports it. Never throws.
  void Log(const std::string& log_file, const Failure& failure) noexcept EXCLUDES(mutex_);

  // A failure was meant for a named log file but its entry could not be written.
  bool EntryLost() const EXCLUDES(mutex_);
  // The exit status of the first failure, 0 when there was none.
  int FirstExitStatus() const EXCLUDES(mutex_);
  // What the process ends with: FirstExitStatus() when asked for with SetExitStatus, else 0.
  int ExitCode() const EXCLUDES(mutex_);

  // Where the log entries go, for the other files the end of a run writes beside the log (the
  // result file).
  FileSystem& LogFiles() const { return log_files_; }
  const Clock& LogClock() const { return clock_; }

 private:
  FileSystem& log_files_;
  const Clock& clock_;
  mutable Mutex mutex_;
  FailureReporter* reporter_ GUARDED_BY(mutex_) = nullptr;
  bool exit_status_ GUARDED_BY(mutex_) = false;
  bool logging_ GUARDED_BY(mutex_) = true;
  FailureContext where_ GUARDED_BY(mutex_);
  bool entry_lost_ GUARDED_BY(mutex_) = false;
  int first_status_ GUARDED_BY(mutex_) = 0;
};

}  // namespace brivel
