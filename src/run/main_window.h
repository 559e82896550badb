#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "dialup/dialer.h"
#include "platform/os/file_system.h"
#include "platform/os/password_command.h"
#include "pop3/xn_popper.h"
#include "run/environment.h"
#include "run/job_run.h"
#include "run/report.h"
#include "run/settings.h"
#include "run/watchdog.h"
#include "run/window.h"
#include "store/message_store.h"
#include "store/storage_folder.h"
#include "store/uidl_register.h"

namespace brivel {

// The progress window's form: its controls' handlers, the run of all jobs (each a JobRun) and
// the close path.
//
// Everything runs on the main thread, inside the window's handlers, except the close path, which
// the watchdog may run on its own thread (it then ends the process). Construct, call FormCreate,
// then run the window's event loop.
class TForm1 {
 public:
  // Every file of the run is reached through `env`'s file systems (the storage's, the log's), the
  // dial-up links through its dialer.
  TForm1(ProgressWindow& window, SettingsFiles files, std::string command_line, const RunEnvironment& env);
  ~TForm1();
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  // Wires the handlers, starts the watchdog and arms the start of the run (Timer2Timer) for the
  // first pass of the window's event loop.
  void FormCreate();
  // The close path. Runs at most once per process, on whichever thread begins it first; true
  // when this call ran it.
  bool FormClose();
  void Timer2Timer();
  void CancelButtonClick();

  void POP3Communication(const std::string& status);
  void POP3State(const std::string& line);
  // `code` is the POP3 component's failure code: it tells what a server's reply refused.
  void POP3Fail(const std::string& line, int code = 0);
  void POP3InvalidHost(bool& handled);
  void POP3ConnectionFailed();

  Settings& settings() { return settings_; }
  // Where the run's failures go besides the log, and what the process ends with. Set it up
  // before FormCreate.
  RunReport& Report() { return report_; }
  // The POP3 component, for a trace of its dialogue (set up before FormCreate's timer fires).
  TXnPopper& Pop3() { return POP3; }
  // The POP3 component, for tests that look at its messages during a run.
  TXnPopper& Pop3ForTests() { return POP3; }
  int32_t Cancelled = 0;

 private:
  // Claims the close path for `closer`; false when it was claimed before.
  bool ClaimClose(int closer);
  // Steps 2 to 5 of the close path, with the settings as they stood when it began.
  void CloseSteps(const WatchdogView& view);
  void WindowClosed();
  void CloseByRun();
  // Lays the window out for the job in force and runs it. False when the job ended the run
  // (dialling or the login failed).
  bool RunJob();
  void LayOut();
  // Logs a failure into the LogFile in force; `detail` and `exit_status` as in Failure.
  void Log(const std::string& text, const std::string& detail = {}, int exit_status = 0) const;
  const tsettings& Current() const { return *settings_.CurrentSettings(); }

  ProgressWindow& window_;
  RunEnvironment env_;
  Dialer& dialer_;
  FileSystem& fs_;
  PasswordCommand password_command_;
  RunReport report_;
  Settings settings_;
  TXnPopper POP3;
  Watchdog watchdog_;
  std::atomic<int> closer_{0};
  bool closed_by_run_ = false;
  // After the members it refers to.
  JobRun job_;
};

}  // namespace brivel
