#include "run/main_window.h"

#include <sysexits.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "platform/paths.h"
#include "platform/secret.h"
#include "pop3/pop3_text.h"
#include "run/exit_status.h"
#include "run/log.h"
#include "store/header_lines.h"
#include "store/message_store.h"

namespace brivel {

namespace {

enum Closer : int { kNobody = 0, kMainThread = 1, kWatchdogThread = 2 };

// What the store needs of a fetched message, taken from the POP3 message: the same request the
// run made, which the message serves from its cache.
class PopperMessageText final : public MessageText {
 public:
  PopperMessageText(TXnPopperMessage& message, int32_t top_lines) : message_(message), top_lines_(top_lines) {}
  TextLines* Lines() override { return top_lines_ == -1 ? message_.Retrieve() : message_.Top(top_lines_); }
  int32_t Size() const override { return message_.Size; }
  void ReleaseText() override { message_.ReleaseText(); }

 private:
  TXnPopperMessage& message_;
  int32_t top_lines_;
};

// The text of the exception being handled; empty when it is no std::exception. Inside a catch only.
std::string CurrentErrorText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return {};
  }
}

// The exit status of an error that ended storing or deleting a message, or the message stage.
int StageErrorStatus(int otherwise) {
  try {
    throw;
  } catch (const ESocketError&) {
    return EX_UNAVAILABLE;
  } catch (const std::bad_alloc&) {
    return EX_SOFTWARE;
  } catch (...) {
    return otherwise;
  }
}

// Whether the exception being handled is an error of the connection. Inside a catch only.
bool IsSocketError() {
  try {
    throw;
  } catch (const ESocketError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Messages known by their unique id, deleted or passed over: every kKnownAtOnce of them the
// deletions are settled, or the window's events run.
constexpr int kKnownAtOnce = 64;

// What a server's refusal refused, by the POP3 component's failure code.
std::string RefusedStep(int code) {
  switch (code) {
    case 1: return "the server refused the session";
    case 2: return "the server refused the user name";
    case 3: return "the server refused the password";
    case 4: return "the server refused the listing";
    case 9: return "the server refused to delete a message";
    case 10: return "the server refused to send a message";
    default: return {};
  }
}

}  // namespace

TForm1::TForm1(ProgressWindow& window, SettingsFiles files, std::string command_line, Dialer& dialer,
               FileSystem& fs)
    : window_(window),
      dialer_(dialer),
      fs_(fs),
      settings_(std::move(files), std::move(command_line), fs, &report_),
      watchdog_(
          settings_, [this] { return ClaimClose(kWatchdogThread); },
          [this](const WatchdogView& view) { CloseSteps(view); }, [this] { ::_exit(report_.ExitCode()); }) {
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
  window_.StartTimer(10);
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
    WriteResult(outcome, report_.EntryLost());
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
  if (register_pending_ && folder_) {
    register_pending_ = false;
    if (FsStatus saved = folder_->SaveRegister(settings_.UidList); !saved) {
      Log("Error while saving the uid-list " + folder_->RegisterPath() + "\r\n", saved.error().Text());
    }
    SaveUniqueIds();
  }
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
  if (!OpenStorageFolder()) return true;  // the next job
  try {
    POP3.Disconnect();
  } catch (...) {
  }
  const tsettings& job = Current();
  bool cancelled = false;
  try {
    POP3.Host = job.Host;
    POP3.UserName = job.User;
    POP3.TimeOut = job.TimeOut;
    POP3.Port = job.Port;
    POP3.Tls = JobTlsMode(job);
    POP3.CaFile = job.CaFile;
    POP3.Fingerprint = job.Fingerprint;
    POP3.UsePipelining = true;
    POP3.UseUniqueIds = unique_ids_ != nullptr;
    POP3.Mechanism = JobMechanism(job);
    // A password or token in the clear is a stolen mailbox: refused before anything is started
    // or connected.
    if (NeedsTls(POP3.Mechanism) && POP3.Tls == TlsMode::kNone) {
      Log("37\tSign-in needs TLS\r\n", "z=" + job.Mechanism + " is sent only over TLS: set x to tls or stls");
      throw Error("the sign-in mechanism needs TLS");
    }
    window_.ProcessEvents();
    window_.Repaint();
    window_.ProcessEvents();
    // The dial runs the window's events while it waits: the close box can end a dial that hangs.
    if (!dialer_.IsOnline() && !job.DialEntry.empty())
      dialer_.DialUp(job.DialEntry, job.DialNumber, [this] { window_.ProcessEvents(); });
    if (!dialer_.IsOnline() && !job.DialEntry.empty()) {
      // The watchdog's close path ended a dial that hung: the process ends with it, and the log
      // says why already.
      if (closer_.load() != kNobody) return false;
      Log("Can't dial ISP!\r\n");
      CloseByRun();
      return false;
    }
    if (job.PassCommand.empty()) {
      POP3.Password = job.Pass;
    } else {
      TakePasswordFromCommand(job, cancelled);
    }
    // The job is over before it signed in: no further job starts after a cancel.
    if (cancelled) return true;
    POP3.Login();
  } catch (...) {
    WipeSecret(POP3.Password);
    if (POP3.SignedIn() && IsSocketError()) {
      // Signed in, then lost while listing: no matter of the sign-in or its time limit.
      Log("15\tConnection to the server lost\r\n", CurrentErrorText(), EX_UNAVAILABLE);
    } else {
      Log("Error in login, problem with mailserver, probably to low timeout setting\r\n", CurrentErrorText());
    }
    CloseByRun();
    return false;
  }
  // The sign-in is over: the secret is not held any longer than it needed.
  WipeSecret(POP3.Password);
  register_pending_ = true;
  MessageStage();
  SaveRegister();
  return true;
}

bool TForm1::OpenStorageFolder() {
  const tsettings& job = Current();
  folder_ = std::make_unique<StorageFolder>(fs_, job.StoreDir);
  // Waiting is no silence of the server: the watchdog must not end the run for it, and the wait
  // ends at the job's own time limit. Cancel stays live.
  const auto locked = folder_->TakeLock(std::chrono::milliseconds(std::max(job.TimeOut, 0)), [this] {
    watchdog_.ResetIdle();
    window_.ProcessEvents();
    return Cancelled == 0;
  });
  watchdog_.ResetIdle();
  if (locked != StorageFolder::LockResult::kHeld) {
    if (locked == StorageFolder::LockResult::kInUse) {
      Log("38\tStorage folder in use by another run\r\n", "another run holds " + NormalNativePath(LockPath(job.StoreDir)));
    }
    folder_.reset();
    return false;
  }
  if (FsStatus loaded = folder_->LoadRegister(settings_.UidList); !loaded) {
    Log("Error while reading the uid-list " + folder_->RegisterPath() + "\r\n", loaded.error().Text());
    folder_.reset();
    return false;
  }
  unique_ids_.reset();
  if (job.UseUniqueIds != 0) {
    unique_ids_ = std::make_unique<UidlRegister>(fs_, job.StoreDir, MailboxKey{job.Host, job.Port, job.User});
    if (FsStatus loaded = unique_ids_->Load(); !loaded) {
      // Without them every message is fetched, as with n=0, and the file is left as it is.
      Log("Error while reading the uid-list " + unique_ids_->Path() + "\r\n", loaded.error().Text());
      unique_ids_.reset();
    }
  }
  return true;
}

void TForm1::TakePasswordFromCommand(const tsettings& job, bool& cancelled) {
  // The command has the job's time limit of its own, after which it is killed: meanwhile the
  // watchdog, which counts only server traffic, is held off.
  watchdog_.ResetIdle();
  const PasswordCommand::Outcome outcome = password_command_.Run(
      job.PassCommand, std::chrono::milliseconds(job.TimeOut),
      [this] {
        watchdog_.ResetIdle();
        window_.ProcessEvents();
      },
      [this] { return Cancelled != 0; }, POP3.Password);
  watchdog_.ResetIdle();
  switch (outcome) {
    case PasswordCommand::Outcome::kSecret:
      return;
    case PasswordCommand::Outcome::kCancelled:
      cancelled = true;
      return;
    case PasswordCommand::Outcome::kFailed:
      // The program as written, never its arguments or what it printed.
      Log("35\tPassword command failed: " + PasswordCommand::ProgramOf(job.PassCommand) + "\r\n",
          password_command_.FailureDetail());
      throw Error("the password command gave no password");
  }
}

void TForm1::EndSession(MessageStore& store, SessionTally& tally, MessageCredits& credits) {
  // A broken dialogue dropped the connection already, and said so.
  if (!POP3.Connected()) {
    credits.End(POP3, false);
    return;
  }
  // The server removes deleted messages at "QUIT": before it, everything stored of them must be
  // on stable storage. When that fails, the session is dropped without "QUIT" and the server
  // keeps every message.
  if (tally.deleted_any && !store.SyncWritten()) {
    StageLog("Error while writing the stored messages to disk, nothing deleted on the server\r\n");
    POP3.Disconnect();
    credits.End(POP3, false);
    return;
  }
  const bool confirmed = POP3.Logout();
  if (!confirmed && POP3.QuitSent()) {
    const std::string& reply = POP3.QuitReply();
    Log("17\tThe server did not confirm QUIT\r\n",
        reply.empty() ? "the connection was lost before its reply" : "its reply: " + ServerLineForLog(reply),
        EX_PROTOCOL);
  }
  credits.End(POP3, confirmed);
}

bool TForm1::DeleteKnown(int index, SessionTally& tally, MessageCredits& credits) {
  TXnPopperMessage& message = *POP3.GetMessage(index);
  // A server may give a unique id anew to another message (against the rules, but it happens):
  // the message shows its Message-ID first, and is deleted only when it is the one stored.
  TextLines* header = message.Top(0);
  if (!Cancelled) RequestAhead(index);
  if (!header) {
    StageLog("92\tError while downloading a message\r\n");
    return true;
  }
  const std::optional<std::string> shown = MessageIdentifier(*header);
  message.ReleaseText();
  if (unique_ids_->HadIdentifier(message.UniqueId, shown)) {
    skipped_octets_ += std::max(message.Size, 0);
    window_.SetProgress(POP3.BytesReceived + skipped_octets_);
    tally.deleted_any = true;
    credits.Deleting(message);
    message.RequestDelete();
    // Pipelined, a "dele" waits for the next requests, and a mailbox known whole makes none: the
    // deletions go, and their replies are read, a group at a time.
    if (++tally.known_deletes % kKnownAtOnce == 0) POP3.SettleDeletes();
    return true;
  }
  StageLog("19\tUnique id of a stored message given to another message\r\n",
           "the server lists id " + message.UniqueId + " for a message with another Message-ID: it is fetched", EX_PROTOCOL);
  unique_ids_->Forget(message.UniqueId);
  return false;
}

void TForm1::FetchAndStore(int index, MessageStore& store, const StoreJob& store_job, SessionTally& tally,
                           MessageCredits& credits) {
  const tsettings& job = Current();
  TXnPopperMessage& message = *POP3.GetMessage(index);
  TextLines* lines = job.TopLines == -1 ? message.Retrieve() : message.Top(job.TopLines);
  if (!lines) {
    StageLog("92\tError while downloading a message\r\n");
    return;
  }
  if (!Cancelled) RequestAhead(index);
  // Nothing asks for this text again once it is stored. A message that was known, given up or
  // skipped would otherwise keep its text until the end of the job, and a mailbox left on the
  // server would be held in memory whole.
  struct Release {
    TXnPopperMessage& message;
    ~Release() { message.ReleaseText(); }
  } release{message};
  if (Cancelled) return;
  StoreOutcome outcome = StoreOutcome::Known;
  std::optional<std::string> identifier;
  bool same_text = false;
  // A message without Message-ID is told by its text alone: a run that ended before its id was
  // remembered left the id with the text's sum (Pending), and the same text is stored already.
  std::optional<std::string> anonymous_sum;
  if (unique_ids_ && !message.UniqueId.empty() && !MessageIdentifier(*lines)) {
    anonymous_sum = MessageSums::TextOf(MessageSums::Of({}, lines->Text()));
    same_text = unique_ids_->PendingSame(message.UniqueId, message.Size, *anonymous_sum);
  }
  try {
    if (!same_text) {
      PopperMessageText text(message, job.TopLines);
      outcome = store.StoreMessage(store_job, text, &identifier, &same_text);
    }
  } catch (...) {
    StageLog("13\tError while decoding message\r\n", CurrentErrorText(), StageErrorStatus(EX_CANTCREAT));
    return;
  }
  if (outcome == StoreOutcome::GivenUp) return;
  if (anonymous_sum && outcome == StoreOutcome::Stored) unique_ids_->Pending(message.UniqueId, message.Size, *anonymous_sum);
  // Credited, and deleted, is only a text that is certainly this message's own and whole: as long
  // as the listing and the server's "+OK" said, or the very text stored before under its
  // Message-ID. (A top is never as long as the message.)
  if (job.TopLines == -1 && !message.SizeAgrees() && !same_text) {
    ++tally.uncertain;
    return;
  }
  credits.Owe(message, std::move(identifier));
  if (job.DeleteAfter != 0) {
    tally.deleted_any = true;
    credits.Deleting(message);
    // With a server that pipelines the "dele" goes with the next requests, and its reply is
    // judged when it comes.
    message.RequestDelete();
  }
}

void TForm1::MessageStage() {
  const tsettings& job = Current();
  StoreJob store_job{job.StoreDir, job.HeaderFile, *job.HeaderIndex, settings_.UidList,
                     [this] { return Cancelled != 0; },
                     [this](const std::string& text) { StageLog(text); },
                     [this] {
                       POP3.ReceiveAhead();
                       window_.ProcessEvents();
                     },
                     {},
                     folder_.get()};
  store_job.ReservedPaths = settings_.ProgramFiles();
  store_job.Mime = job.Mime == "full" ? MimeReading::Full : MimeReading::Outer;
  MessageStore store(fs_);
  // Messages deleted on the server must be on stable storage before the index that names them is:
  // a rewrite of the index makes it so, and flushes what it describes first. (They are flushed
  // before "QUIT" anyway, so this costs nothing more.)
  struct IndexHook {
    TIniFile& index;
    ~IndexHook() { index.SetBeforeRewrite({}); }
  } index_hook{*job.HeaderIndex};
  if (job.DeleteAfter != 0) {
    job.HeaderIndex->SetBeforeRewrite([&store] { return store.SyncWritten(); });
    store.SetFlushingAhead(true);
  }
  size_t to_store = 0;
  for (int i = 0; i < POP3.MessageCount; ++i) to_store += KnownByUniqueId(*POP3.GetMessage(i)) ? 0 : 1;
  store.ExpectMessages(store_job, to_store);
  SessionTally tally;
  MessageCredits credits(unique_ids_.get());
  skipped_octets_ = 0;
  int skipped = 0;
  try {
    window_.SetProgressMax(POP3.TotalSize);
    for (int i = 0; i < POP3.MessageCount; ++i) {
      if (Cancelled) continue;
      // The connection is gone (a broken dialogue, or a reply that could not be read whole):
      // nothing more can be fetched or deleted in this session.
      if (!POP3.Connected()) break;
      window_.SetMessage(i + 1, POP3.MessageCount);
      TXnPopperMessage* message = POP3.GetMessage(i);
      if (KnownByUniqueId(*message)) {
        if (job.DeleteAfter == 0) {
          // Stored before: the same as a message found known once fetched, without the transfer.
          skipped_octets_ += std::max(message->Size, 0);
          window_.SetProgress(POP3.BytesReceived + skipped_octets_);
          if (++skipped % kKnownAtOnce == 0) window_.ProcessEvents();  // a Cancel in a long run of known messages
          continue;
        }
        if (DeleteKnown(i, tally, credits)) continue;
      }
      FetchAndStore(i, store, store_job, tally, credits);
      credits.Settle(POP3);
    }
    // (A session that broke deletes nothing anyway, and said so.)
    if (tally.uncertain != 0 && job.DeleteAfter != 0 && POP3.Connected()) {
      StageLog("18\tMessage size differs from the listing, kept on the server\r\n",
               std::to_string(tally.uncertain) + " message(s) received with another size than the server listed or stated",
               EX_PROTOCOL);
    }
    EndSession(store, tally, credits);
    if (unique_ids_ && POP3.UniqueIdsListed()) {
      // The server listed the whole mailbox: the ids it no longer lists are gone from it.
      std::vector<std::string_view> listed;
      listed.reserve(static_cast<size_t>(POP3.MessageCount));
      for (int i = 0; i < POP3.MessageCount; ++i) {
        if (const std::string& uid = POP3.GetMessage(i)->UniqueId; !uid.empty()) listed.push_back(uid);
      }
      unique_ids_->DropUnlisted(listed);
    }
    POP3.Clear();
  } catch (...) {
    const std::string error = CurrentErrorText();
    if (IsSocketError()) {
      StageLog("15\tConnection to the server lost\r\n", error, EX_UNAVAILABLE);
    } else {
      StageLog("13\tAbnormal program termination\r\n", error, StageErrorStatus(EX_SOFTWARE));
    }
    try {
      EndSession(store, tally, credits);
    } catch (...) {
    }
    POP3.Clear();
  }
}

void TForm1::StageLog(const std::string& text, const std::string& detail, int exit_status) {
  // A deletion of an earlier message that the server refused is reported first, as it would be
  // had each "dele" been answered before the next message.
  try {
    POP3.SettleDeletes();
  } catch (const std::exception&) {
    // The connection is gone; the next step meets that.
  }
  Log(text, detail, exit_status);
}

void TForm1::RequestAhead(int index) {
  // While message `index` is stored the server can already send the next ones. How many may be
  // asked for, and when each request goes, is the POP3 component's business: with a server that
  // pipelines, "retr" or "top" of up to sixteen and each "dele" at once; otherwise "retr" one at a
  // time, and only when nothing is deleted. This is where a message is chosen before its turn: one
  // known already (by its unique id) would be left out here, before anything is asked for it.
  const tsettings& job = Current();
  const bool whole = job.TopLines == -1;
  const bool deleting = job.DeleteAfter != 0;
  const int last = std::min(POP3.MessageCount - 1, index + POP3.PlanAhead(whole, deleting));
  for (int ahead = index + 1; ahead <= last; ++ahead) {
    TXnPopperMessage* message = POP3.GetMessage(ahead);
    // Most of these were asked for on an earlier turn: the register is asked only about the rest.
    if (message->AskedFor(whole)) continue;
    if (KnownByUniqueId(*message)) {
      // Deleting, a known message shows its header first (pipelined only).
      if (deleting && !message->AskedFor(false)) message->RequestTop(0);
      continue;
    }
    if (whole) {
      message->RequestRetrieve();
    } else {
      message->RequestTop(job.TopLines);
    }
  }
  POP3.SendRequests();
}

bool TForm1::KnownByUniqueId(const TXnPopperMessage& message) const {
  return unique_ids_ && !message.UniqueId.empty() && unique_ids_->Knows(message.UniqueId, message.Size);
}

void TForm1::SaveUniqueIds() {
  if (!unique_ids_) return;
  // A failure loses nothing: the journal stays for the next job in the folder.
  if (FsStatus saved = unique_ids_->Save(); !saved) {
    Log("Error while saving the uid-list " + unique_ids_->Path() + "\r\n", saved.error().Text());
  }
  unique_ids_.reset();
}

void TForm1::SaveRegister() {
  register_pending_ = false;
  if (FsStatus saved = folder_->SaveRegister(settings_.UidList); !saved) {
    Log("Error while saving the uid-list " + folder_->RegisterPath() + "\r\n", saved.error().Text());
    // Its journal stays, and so does that of the unique ids.
    unique_ids_.reset();
    throw Error("the register could not be saved");
  }
  SaveUniqueIds();
  folder_.reset();
}

void TForm1::CancelButtonClick() {
  Log("1\tCancel by user\r\n");
  Cancelled = 1;
  POP3.Cancel();
}

void TForm1::POP3Communication(const std::string&) {
  watchdog_.ResetIdle();
  window_.SetProgress(POP3.BytesReceived + skipped_octets_);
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

void TForm1::POP3InvalidHost(bool&) { Log("7\tInvalid Host\r\n"); }

void TForm1::POP3ConnectionFailed() { Log("6\tConnection failed\r\n"); }

}  // namespace brivel
