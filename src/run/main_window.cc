#include "run/main_window.h"

#include <sysexits.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "platform/os/log_lines.h"
#include "platform/os/paths.h"
#include "platform/os/secret.h"
#include "pop3/pop3_text.h"
#include "run/exit_status.h"
#include "run/log.h"
#include "store/header_lines.h"
#include "store/message_store.h"

namespace brivel {

namespace {

enum Closer : int { kNobody = 0, kMainThread = 1, kWatchdogThread = 2 };

}  // namespace

TForm1::TForm1(ProgressWindow& window, SettingsFiles files, std::string command_line, const RunEnvironment& env)
    : window_(window),
      env_(env),
      dialer_(env.dialer),
      fs_(env.files),
      report_(env.log_files, env.clock),
      settings_(std::move(files), std::move(command_line), fs_, report_),
      watchdog_(
          settings_, [this] { return ClaimClose(kWatchdogThread); },
          [this](const WatchdogView& view) { CloseSteps(view); }, [this] { ::_exit(report_.ExitCode()); }),
      job_(window_, settings_, POP3, fs_, dialer_, password_command_, watchdog_, Cancelled,
           [this] { return closer_.load() != kNobody; }) {
  POP3.Port = 110;
  POP3.ReportLevel = 0;
}

TForm1::~TForm1() { watchdog_.Stop(); }

void TForm1::FormCreate() {
  POP3.OnCommunication = [this](auto&&, const std::string& status) { POP3Communication(status); };
  POP3.OnState = [this](auto&&, const std::string& line, auto) { POP3State(line); };
  POP3.OnFail = [this](auto&&, const std::string& line, int code) { POP3Fail(line, code); };
  POP3.OnTlsFailed = [this](auto&&, const std::string& line) { Log(line); };
  POP3.OnInvalidHost = [this](bool& handled) { POP3InvalidHost(handled); };
  POP3.OnConnectionFailed = [this](auto&&) { POP3ConnectionFailed(); };
  POP3.ProcessEvents = [this] { window_.ProcessEvents(); };
  window_.on_timer = [this] { Timer2Timer(); };
  window_.on_cancel_click = [this] { CancelButtonClick(); };
  window_.on_close = [this] { WindowClosed(); };
  watchdog_.Start();
  window_.StartOnFirstPass();
}

void TForm1::Log(const std::string& text, const std::string& detail, int exit_status) const {
  const tsettings* current = settings_.CurrentSettings();
  settings_.LogFailure(current ? current->LogFile : std::string(), {text, detail, exit_status});
}

bool TForm1::ClaimClose(int closer) {
  int expected = kNobody;
  if (closer_.compare_exchange_strong(expected, closer)) return true;
  if (expected == kWatchdogThread && closer == kMainThread) {
    // The watchdog is closing and ends the process when it is done; the main thread must not
    // get ahead of it and end the process with the result file unwritten.
    for (;;) ::pause();
  }
  return false;
}

bool TForm1::FormClose() {
  // The stop flag first: a watchdog check from here on ends the thread without a word.
  watchdog_.Stop();
  if (!ClaimClose(kMainThread)) return false;
  CloseSteps(settings_.ForWatchdog());
  return true;
}

void TForm1::CloseSteps(const WatchdogView& view) {
  watchdog_.Stop();
  // A password command still running when the run ends goes with it.
  password_command_.Kill();
  dialer_.HangUp();
  dialer_.FreeDialUp();
  if (view.in_force) {
    tsettings outcome;
    outcome.LogFile = view.LogFile;
    outcome.ResultFile = view.ResultFile;
    outcome.RunAfter = view.RunAfter;
    WriteResult(env_.log_files, env_.clock, outcome, report_.EntryLost());
    RunFollowUp(outcome, [&](const std::string& text) { settings_.LogFailure(view.LogFile, {text}); });
  }
}

void TForm1::WindowClosed() {
  if (closed_by_run_) {
    FormClose();
    return;
  }
  // The close box (SIGTERM, SIGHUP) in the middle of the run. What this job stored stays known:
  // its register is saved first, while the watchdog still guards the run. Then the close path,
  // and the end at once: no "QUIT" is sent, so the server deletes nothing.
  job_.SaveBeforeClose();
  FormClose();
  watchdog_.Join();
  ::_exit(report_.ExitCode());
}

void TForm1::CloseByRun() {
  closed_by_run_ = true;
  window_.Close();
}

void TForm1::Timer2Timer() {
  Cancelled = 0;
  if (!settings_.ReadSettings()) {
    CloseByRun();
    return;
  }
  for (int k = 0;;) {
    bool read = settings_.ReadJobOptions(k);
    ++k;
    if (!read || Cancelled) break;
    if (!RunJob()) return;
  }
  CloseByRun();
}

void TForm1::LayOut() {
  const tsettings& job = Current();
  const bool show_cancel = job.ShowCancel != 0;
  window_.SetCancelVisible(show_cancel);
  // The top of the bar, and below it the lowest control shown.
  constexpr ControlRect kBar = FormDesign::kProgress, kText = FormDesign::kStatus, kButton = FormDesign::kCancelButton;
  window_.SetClientHeight(kBar.top + (show_cancel ? kButton.top + kButton.height : kText.top + kText.height));
  const ProgressWindow::Size screen = window_.ScreenSize();
  const ProgressWindow::Size outer = window_.OuterSize();
  window_.SetPosition(screen.width / 2 - outer.width / 2, screen.height / 2 - outer.height / 2);
}

bool TForm1::RunJob() {
  try {
    LayOut();
  } catch (const std::exception& e) {
    Log(std::string("Error while laying out the window: ") + e.what() + "\r\n");
    throw;
  }
  switch (job_.Run()) {
    case JobRun::Outcome::kNextJob:
      return true;
    case JobRun::Outcome::kEndRun:
      CloseByRun();
      return false;
    case JobRun::Outcome::kClosing:
      return false;
  }
  return false;
}

void TForm1::CancelButtonClick() {
  Log(log_line::kCancelByUser.Text());
  Cancelled = 1;
  POP3.Cancel();
}

void TForm1::POP3Communication(const std::string&) {
  watchdog_.ResetIdle();
  window_.SetProgress(POP3.BytesReceived + job_.SkippedOctets());
  window_.ProcessEvents();
}

void TForm1::POP3State(const std::string& line) { window_.SetStatus(line + " (user " + Current().User + ")"); }

void TForm1::POP3Fail(const std::string& line, int code) {
  // A fixed text of the component tells its own kind; a server's reply is known by what it refused,
  // or, when it is no status line at all, by the dialogue it broke. A server's line is logged cut
  // and with its control characters shown as "?".
  if (ExitStatusOf(line) != 0) {
    Log(line);
  } else if (StatusOf(line) == ReplyStatus::kBroken) {
    // No refusal of anything: a server out of step, whatever the step.
    Log(ServerLineForLog(line), "the server's reply was no POP3 status line", EX_UNAVAILABLE);
  } else {
    Log(ServerLineForLog(line), RefusedStep(code), RefusalExitStatus(code));
  }
}

void TForm1::POP3InvalidHost(bool&) { Log(log_line::kInvalidHost.Text()); }

void TForm1::POP3ConnectionFailed() { Log(log_line::kConnectionFailed.Text()); }

}  // namespace brivel
