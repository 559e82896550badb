#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "dialup/dialer.h"
#include "platform/file_system.h"
#include "platform/password_command.h"
#include "pop3/xn_popper.h"
#include "run/message_credits.h"
#include "run/report.h"
#include "run/settings.h"
#include "run/watchdog.h"
#include "run/window.h"
#include "store/message_store.h"
#include "store/storage_folder.h"
#include "store/uidl_register.h"

namespace brivel {

// The progress window's form: its controls' handlers and the run of all jobs.
//
// Everything runs on the main thread, inside the window's handlers, except the close path, which
// the watchdog may run on its own thread (it then ends the process). Construct, call FormCreate,
// then run the window's event loop. `dialer` makes the dial-up links and outlives the form.
class TForm1 {
 public:
  // Every file of the run's storage, its ini file and index files are reached through `fs`, which
  // must outlive the form.
  TForm1(ProgressWindow& window, SettingsFiles files, std::string command_line, Dialer& dialer, FileSystem& fs);
  ~TForm1();
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  // Wires the handlers, starts the watchdog and arms the timer that starts the run.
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
  // False when the job ended the run (dialling or the login failed).
  bool RunJob();
  // Takes the job's storage folder and loads its register. False when the job cannot run: the
  // folder stayed in use by another run for the job's time limit (log line 38), Cancel was
  // clicked meanwhile, or its register cannot be read (logged).
  bool OpenStorageFolder();
  void LayOut();
  void MessageStage();
  // Asks for the messages after `index` ahead of their turn, as far as the POP3 component allows.
  void RequestAhead(int index);
  // What the message stage counts of one session.
  struct SessionTally {
    bool deleted_any = false;
    int known_deletes = 0;  // messages known by unique id and deleted
    int uncertain = 0;      // messages stored whose size did not agree: kept on the server
  };
  // The end of the message stage's session: the flush before "QUIT" when anything was deleted,
  // "QUIT" and its reply (log line 17 when it is not "+OK"), the unique ids settled.
  void EndSession(MessageStore& store, SessionTally& tally, MessageCredits& credits);
  // A message the storage folder holds by its unique id, with d=1: deleted when its header shows
  // the Message-ID stored for that id. True when it is done with (deleted, or failed and logged);
  // false when it is another message under a known id (log line 19), to be fetched as new.
  bool DeleteKnown(int index, SessionTally& tally, MessageCredits& credits);
  // Fetches (as the job says) and stores message `index`, and asks for its deletion with d=1
  // when its text is certainly its own and whole.
  void FetchAndStore(int index, MessageStore& store, const StoreJob& store_job, SessionTally& tally,
                     MessageCredits& credits);
  // Whether the storage folder holds `message` already, by the unique id the server listed.
  bool KnownByUniqueId(const TXnPopperMessage& message) const;
  // Saves the unique-id register of the job, if it has one, and lets it go; a failure is logged.
  void SaveUniqueIds();
  void SaveRegister();
  // Logs a failure of the message stage: after the refusals of deletions asked for earlier.
  void StageLog(const std::string& text, const std::string& detail = {}, int exit_status = 0);
  // Logs a failure into the LogFile in force; `detail` and `exit_status` as in Failure.
  void Log(const std::string& text, const std::string& detail = {}, int exit_status = 0) const;
  const tsettings& Current() const { return *settings_.CurrentSettings(); }

  // Runs the job's password command (o) into POP3's Password. A cancel while it runs sets
  // `cancelled`; a command that gives no password logs line 35 and throws Error.
  void TakePasswordFromCommand(const tsettings& job, bool& cancelled);

  ProgressWindow& window_;
  Dialer& dialer_;
  FileSystem& fs_;
  PasswordCommand password_command_;
  RunReport report_;
  Settings settings_;
  TXnPopper POP3;
  Watchdog watchdog_;
  std::atomic<int> closer_{0};
  bool closed_by_run_ = false;
  bool register_pending_ = false;
  // The storage folder of the job in progress, held from before its register is loaded until it
  // is saved.
  std::unique_ptr<StorageFolder> folder_;
  // The unique ids of the job's mailbox that the folder holds; none with n=0, or when they
  // cannot be read.
  std::unique_ptr<UidlRegister> unique_ids_;
  // The listed octets of the messages not fetched because the folder holds them: done, for the
  // progress bar.
  int64_t skipped_octets_ = 0;
};

}  // namespace brivel
