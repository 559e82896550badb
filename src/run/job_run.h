#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "dialup/dialer.h"
#include "platform/os/file_system.h"
#include "platform/os/password_command.h"
#include "pop3/xn_popper.h"
#include "run/message_credits.h"
#include "run/settings.h"
#include "run/watchdog.h"
#include "run/window.h"
#include "store/message_store.h"
#include "store/storage_folder.h"
#include "store/uidl_register.h"

namespace brivel {

// One job of the run, in its steps: take the storage folder and load its registers, get the
// password (from the job, or its password command), dial when the job says so, sign in and list,
// then for each message pass over or delete what the folder holds by its unique id, fetch and
// store the others and delete them when asked, end the session ("QUIT" and its reply), and save
// the registers.
//
// The job in force is the Settings' current record. It knows the window only as a progress
// window: the status line, the bar and the events that keep Cancel alive. Main thread only;
// the close path reads nothing of it but through SaveBeforeClose, on the main thread too.
// Sets up `pop3` for `job`'s server and sign-in: host, port, time limit, user, TLS, trust,
// mechanism. (Pipelining and unique ids are the caller's.)
void SetUpForJob(TXnPopper& pop3, const tsettings& job);

class JobRun {
 public:
  // `cancelled` is the form's Cancel flag, read as the job goes; `closing` says whether the close
  // path has begun (the watchdog's, while a dial hung). Everything must outlive the job run.
  JobRun(ProgressWindow& window, Settings& settings, TXnPopper& pop3, FileSystem& fs, Dialer& dialer,
         PasswordCommand& password_command, Watchdog& watchdog, const int32_t& cancelled,
         std::function<bool()> closing);
  JobRun(const JobRun&) = delete;
  JobRun& operator=(const JobRun&) = delete;

  enum class Outcome {
    kNextJob,  // done, given up or cancelled: the run goes on with the next job (or ends on Cancel)
    kEndRun,   // the dial or the sign-in failed (logged): the run ends here
    kClosing,  // the close path began meanwhile and ends the process
  };
  Outcome Run();

  // The close box in the middle of a job: what the job stored stays known, its registers saved.
  void SaveBeforeClose();
  // The listed octets of the messages passed over because the folder holds them: done, for the
  // progress bar.
  int64_t SkippedOctets() const { return skipped_octets_; }

 private:
  enum class SignInOutcome { kSignedIn, kCancelled, kFailed, kClosing };
  // Takes the job's storage folder and loads its register. False when the job cannot run: the
  // folder stayed in use by another run for the job's time limit (log line 38), Cancel was
  // clicked meanwhile, or its register cannot be read (logged).
  bool OpenStorageFolder();
  // The POP3 component set up for the job, the dial, the password, the sign-in and the listing.
  SignInOutcome SignIn();
  // Runs the job's password command (o) into POP3's Password. A cancel while it runs sets
  // `cancelled`; a command that gives no password logs line 35 and throws Error.
  void TakePasswordFromCommand(const tsettings& job, bool& cancelled);
  void MessageStage();
  // Asks for the messages after `index` ahead of their turn, as far as the POP3 component allows.
  void RequestAhead(int index);
  // What the message stage counts of one session.
  struct SessionTally {
    bool deleted_any = false;
    int known_deletes = 0;  // messages known by unique id and deleted
    int uncertain = 0;      // messages stored whose size did not agree: kept on the server
  };
  // Each message of the listing in turn: passed over or deleted when the folder holds it by its
  // unique id, else fetched and stored; until Cancel or the connection's end.
  void WalkMessages(MessageStore& store, const StoreJob& store_job, SessionTally& tally, MessageCredits& credits);
  // After a session whose unique-id listing was read whole: the ids no longer listed go.
  void DropUnlistedIds();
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

  ProgressWindow& window_;
  Settings& settings_;
  TXnPopper& pop3_;
  FileSystem& fs_;
  Dialer& dialer_;
  PasswordCommand& password_command_;
  Watchdog& watchdog_;
  const int32_t& cancelled_;
  std::function<bool()> closing_;
  bool register_pending_ = false;
  // The storage folder of the job in progress, held from before its register is loaded until it
  // is saved.
  std::unique_ptr<StorageFolder> folder_;
  // The unique ids of the job's mailbox that the folder holds; none with n=0, or when they
  // cannot be read.
  std::unique_ptr<UidlRegister> unique_ids_;
  int64_t skipped_octets_ = 0;
};

}  // namespace brivel
