#include "run/job_run.h"

#include <sysexits.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/os/log_lines.h"
#include "platform/os/paths.h"
#include "platform/os/secret.h"
#include "pop3/pop3_text.h"
#include "run/log.h"
#include "store/header_lines.h"
#include "store/message_sums.h"
#include "store/store_files.h"

namespace brivel {

namespace {

// What the store needs of a fetched message, taken from the pop3_ message: the same request the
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

// What the sums of the storage folder file the text of a message without Message-ID under: its
// mailbox and unique id, in a form no Message-ID identifier takes (those begin with the text
// after the field's name).
std::string AnonymousKey(const tsettings& job, std::string_view uid) {
  return "\x01unique id\t" + job.Host + "\t" + std::to_string(job.Port) + "\t" + job.User + "\t" + std::string(uid);
}

// Messages known by their unique id, deleted or passed over: every kKnownAtOnce of them the
// deletions are settled, or the window's events run.
constexpr int kKnownAtOnce = 64;

}  // namespace

void SetUpForJob(TXnPopper& pop3, const tsettings& job) {
  pop3.Host = job.Host;
  pop3.Port = job.Port;
  pop3.TimeOut = job.TimeOut;
  pop3.UserName = job.User;
  pop3.Tls = JobTlsMode(job);
  pop3.CaFile = job.CaFile;
  pop3.Fingerprint = job.Fingerprint;
  pop3.Mechanism = JobMechanism(job);
}

JobRun::JobRun(ProgressWindow& window, Settings& settings, TXnPopper& pop3, FileSystem& fs, Dialer& dialer,
               PasswordCommand& password_command, Watchdog& watchdog, const int32_t& cancelled,
               std::function<bool()> closing)
    : window_(window),
      settings_(settings),
      pop3_(pop3),
      fs_(fs),
      dialer_(dialer),
      password_command_(password_command),
      watchdog_(watchdog),
      cancelled_(cancelled),
      closing_(std::move(closing)) {}

JobRun::Outcome JobRun::Run() {
  const tsettings& job = Current();
  // A message cut to its header and top lines is no mail to deliver: the job does not run.
  if (!job.Maildir.empty() && job.TopLines != -1) {
    Log(log_line::kMaildirNeedsWholeMessages.Text(),
        "e=" + std::to_string(job.TopLines) + " fetches only the header and top lines: set e=-1 or leave maildir empty");
    return Outcome::kNextJob;
  }
  if (!OpenStorageFolder()) return Outcome::kNextJob;
  switch (SignIn()) {
    case SignInOutcome::kSignedIn:
      break;
    case SignInOutcome::kCancelled:
      // No further job starts after a cancel.
      return Outcome::kNextJob;
    case SignInOutcome::kFailed:
      return Outcome::kEndRun;
    case SignInOutcome::kClosing:
      return Outcome::kClosing;
  }
  register_pending_ = true;
  MessageStage();
  SaveRegister();
  return Outcome::kNextJob;
}

bool JobRun::OpenStorageFolder() {
  const tsettings& job = Current();
  folder_ = std::make_unique<StorageFolder>(fs_, job.StoreDir);
  // Waiting is no silence of the server: the watchdog must not end the run for it, and the wait
  // ends at the job's own time limit. Cancel stays live.
  const auto locked = folder_->TakeLock(std::chrono::milliseconds(std::max(job.TimeOut, 0)), [this] {
    watchdog_.ResetIdle();
    window_.ProcessEvents();
    return cancelled_ == 0;
  });
  watchdog_.ResetIdle();
  if (locked != StorageFolder::LockResult::kHeld) {
    if (locked == StorageFolder::LockResult::kInUse) {
      Log(log_line::kFolderInUse.Text(), "another run holds " + NormalNativePath(LockPath(job.StoreDir)));
    }
    folder_.reset();
    return false;
  }
  if (FsStatus loaded = folder_->LoadRegister(settings_.UidList); !loaded) {
    Log(log_line::kRegisterUnreadable.Text(folder_->RegisterPath()), loaded.error().Text());
    folder_.reset();
    return false;
  }
  if (const FsStatus& sums = folder_->SumsFailure(); !sums) {
    // The job runs on, as before the sums were kept; the file is left as it is.
    Log(log_line::kRegisterUnreadable.Text(SumsPath(job.StoreDir)),
        sums.error().Text() + "; a message with the Message-ID of a stored one counts as stored");
  }
  unique_ids_.reset();
  if (job.UseUniqueIds != 0) {
    unique_ids_ = std::make_unique<UidlRegister>(fs_, job.StoreDir, MailboxKey{job.Host, job.Port, job.User});
    if (FsStatus loaded = unique_ids_->Load(); !loaded) {
      // Without them every message is fetched, as with n=0, and the file is left as it is.
      Log(log_line::kRegisterUnreadable.Text(unique_ids_->Path()), loaded.error().Text());
      unique_ids_.reset();
    }
  }
  return true;
}

JobRun::SignInOutcome JobRun::SignIn() {
  try {
    pop3_.Disconnect();
  } catch (...) {
  }
  const tsettings& job = Current();
  bool cancelled = false;
  try {
    SetUpForJob(pop3_, job);
    pop3_.UsePipelining = true;
    pop3_.UseUniqueIds = unique_ids_ != nullptr;
    // A password or token in the clear is a stolen mailbox: refused before anything is started
    // or connected.
    if (NeedsTls(pop3_.Mechanism) && pop3_.Tls == TlsMode::kNone) {
      Log(log_line::kSignInNeedsTls.Text(), "z=" + job.Mechanism + " is sent only over TLS: set x to tls or stls");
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
      if (closing_()) return SignInOutcome::kClosing;
      Log(log_line::kDialFailed.Text());
      return SignInOutcome::kFailed;
    }
    if (job.PassCommand.empty()) {
      pop3_.Password = job.Pass;
    } else {
      TakePasswordFromCommand(job, cancelled);
    }
    // The job is over before it signed in: no further job starts after a cancel.
    if (cancelled) return SignInOutcome::kCancelled;
    pop3_.Login();
  } catch (...) {
    WipeSecret(pop3_.Password);
    if (pop3_.SignedIn() && IsSocketError()) {
      // Signed in, then lost while listing: no matter of the sign-in or its time limit.
      Log(log_line::kConnectionLost.Text(), CurrentErrorText());
    } else {
      Log(log_line::kLoginFailed.Text(), CurrentErrorText());
    }
    return SignInOutcome::kFailed;
  }
  // The sign-in is over: the secret is not held any longer than it needed.
  WipeSecret(pop3_.Password);
  return SignInOutcome::kSignedIn;
}

void JobRun::TakePasswordFromCommand(const tsettings& job, bool& cancelled) {
  // The command has the job's time limit of its own, after which it is killed: meanwhile the
  // watchdog, which counts only server traffic, is held off.
  watchdog_.ResetIdle();
  const PasswordCommand::Outcome outcome = password_command_.Run(
      job.PassCommand, std::chrono::milliseconds(job.TimeOut),
      [this] {
        watchdog_.ResetIdle();
        window_.ProcessEvents();
      },
      [this] { return cancelled_ != 0; }, pop3_.Password);
  watchdog_.ResetIdle();
  switch (outcome) {
    case PasswordCommand::Outcome::kSecret:
      return;
    case PasswordCommand::Outcome::kCancelled:
      cancelled = true;
      return;
    case PasswordCommand::Outcome::kFailed:
      // The program as written, never its arguments or what it printed.
      Log(log_line::kPasswordCommandFailed.Text(PasswordCommand::ProgramOf(job.PassCommand)),
          password_command_.FailureDetail());
      throw Error("the password command gave no password");
  }
}

void JobRun::MessageStage() {
  const tsettings& job = Current();
  StoreJob store_job{job.StoreDir, job.HeaderFile, *job.HeaderIndex, settings_.UidList,
                     [this] { return cancelled_ != 0; },
                     [this](const std::string& text) { StageLog(text); },
                     [this] {
                       pop3_.ReceiveAhead();
                       window_.ProcessEvents();
                     },
                     {},
                     folder_.get()};
  store_job.ReservedPaths = settings_.ProgramFiles();
  store_job.Raw = job.Raw != 0;
  store_job.Maildir = job.Maildir;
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
  } else {
    // Nothing is flushed before "QUIT" when nothing is deleted.
    store.SetKeepingWritten(false);
  }
  size_t to_store = 0;
  for (int i = 0; i < pop3_.MessageCount; ++i) to_store += KnownByUniqueId(*pop3_.GetMessage(i)) ? 0 : 1;
  store.ExpectMessages(store_job, to_store);
  SessionTally tally;
  MessageCredits credits(unique_ids_.get());
  skipped_octets_ = 0;
  try {
    window_.SetProgressMax(pop3_.TotalSize);
    WalkMessages(store, store_job, tally, credits);
    // (A session that broke deletes nothing anyway, and said so.)
    if (tally.uncertain != 0 && job.DeleteAfter != 0 && pop3_.Connected()) {
      StageLog(log_line::kSizeDiffers.Text(),
               std::to_string(tally.uncertain) + " message(s) received with another size than the server listed or stated");
    }
    EndSession(store, tally, credits);
    DropUnlistedIds();
    pop3_.Clear();
  } catch (...) {
    const std::string error = CurrentErrorText();
    if (IsSocketError()) {
      StageLog(log_line::kConnectionLost.Text(), error);
    } else {
      StageLog(log_line::kAbnormalTermination.Text(), error, StageErrorStatus(EX_SOFTWARE));
    }
    try {
      EndSession(store, tally, credits);
    } catch (...) {
    }
    pop3_.Clear();
  }
}

void JobRun::WalkMessages(MessageStore& store, const StoreJob& store_job, SessionTally& tally,
                          MessageCredits& credits) {
  const tsettings& job = Current();
  int skipped = 0;
  for (int i = 0; i < pop3_.MessageCount; ++i) {
    if (cancelled_) continue;
    // The connection is gone (a broken dialogue, or a reply that could not be read whole):
    // nothing more can be fetched or deleted in this session.
    if (!pop3_.Connected()) break;
    window_.SetMessage(i + 1, pop3_.MessageCount);
    TXnPopperMessage* message = pop3_.GetMessage(i);
    if (KnownByUniqueId(*message)) {
      if (job.DeleteAfter == 0) {
        // Stored before: the same as a message found known once fetched, without the transfer.
        skipped_octets_ += std::max(message->Size, 0);
        window_.SetProgress(pop3_.BytesReceived + skipped_octets_);
        if (++skipped % kKnownAtOnce == 0) window_.ProcessEvents();  // a Cancel in a long run of known messages
        continue;
      }
      if (DeleteKnown(i, tally, credits)) continue;
    }
    FetchAndStore(i, store, store_job, tally, credits);
    credits.Settle(pop3_);
  }
}

void JobRun::DropUnlistedIds() {
  if (!unique_ids_ || !pop3_.UniqueIdsListed()) return;
  // The server listed the whole mailbox: the ids it no longer lists are gone from it.
  std::vector<std::string_view> listed;
  listed.reserve(static_cast<size_t>(pop3_.MessageCount));
  for (int i = 0; i < pop3_.MessageCount; ++i) {
    if (const std::string_view uid = pop3_.GetMessage(i)->UniqueId(); !uid.empty()) listed.push_back(uid);
  }
  unique_ids_->DropUnlisted(listed);
}

bool JobRun::DeleteKnown(int index, SessionTally& tally, MessageCredits& credits) {
  TXnPopperMessage& message = *pop3_.GetMessage(index);
  // A server may give a unique id anew to another message (against the rules, but it happens):
  // the message shows its Message-ID first, and is deleted only when it is the one stored. One
  // stored without Message-ID shows its whole text, which must be the one stored under its id.
  const bool anonymous = unique_ids_->HadIdentifier(message.UniqueId(), std::nullopt);
  TextLines* shown_text = anonymous ? message.Retrieve() : message.Top(0);
  if (!cancelled_) RequestAhead(index);
  if (!shown_text) {
    // A broken dialogue dropped the connection, and said so.
    if (pop3_.Connected()) StageLog(log_line::kDownloadFailed.Text());
    return true;
  }
  const std::optional<std::string> shown = MessageIdentifier(*shown_text);
  bool same = unique_ids_->HadIdentifier(message.UniqueId(), shown);
  if (same && anonymous) {
    if (!message.SizeAgrees()) {
      // Not certainly its whole text: it stays on the server, as a fetched one would.
      message.ReleaseText();
      ++tally.uncertain;
      return true;
    }
    // (A text stored before its sum was kept, or whose sum a kill lost, is taken on trust.)
    same = folder_->Sums().Find(MessageSums::Of(AnonymousKey(Current(), message.UniqueId()), shown_text->Text())) !=
           MessageSums::Match::kOther;
  }
  if (same) {
    message.ReleaseText();
    // (A text shown whole is counted as received.)
    if (!anonymous) skipped_octets_ += std::max(message.Size, 0);
    window_.SetProgress(pop3_.BytesReceived + skipped_octets_);
    tally.deleted_any = true;
    credits.Deleting(message);
    message.RequestDelete(/*vouched=*/true);
    // Pipelined, a "dele" waits for the next requests, and a mailbox known whole makes none: the
    // deletions go, and their replies are read, a group at a time.
    if (++tally.known_deletes % kKnownAtOnce == 0) pop3_.SettleDeletes();
    return true;
  }
  // Another message's header where this one's was due: a server that reuses ids, or one whose
  // replies are out of step; either way, no deletion of the session rests on a text alone.
  pop3_.DoubtReplies();
  StageLog(log_line::kUniqueIdReused.Text(),
           "the server lists id " + std::string(message.UniqueId()) + " for a message with another " +
               (shown || !anonymous ? "Message-ID" : "text") + ": it is fetched");
  unique_ids_->Forget(message.UniqueId());
  return false;
}

void JobRun::FetchAndStore(int index, MessageStore& store, const StoreJob& store_job, SessionTally& tally,
                           MessageCredits& credits) {
  const tsettings& job = Current();
  TXnPopperMessage& message = *pop3_.GetMessage(index);
  TextLines* lines = job.TopLines == -1 ? message.Retrieve() : message.Top(job.TopLines);
  if (!lines) {
    if (pop3_.Connected()) StageLog(log_line::kDownloadFailed.Text());
    return;
  }
  if (!cancelled_) RequestAhead(index);
  // Nothing asks for this text again once it is stored. A message that was known, given up or
  // skipped would otherwise keep its text until the end of the job, and a mailbox left on the
  // server would be held in memory whole.
  struct Release {
    TXnPopperMessage& message;
    ~Release() { message.ReleaseText(); }
  } release{message};
  if (cancelled_) return;
  StoreOutcome outcome = StoreOutcome::Known;
  std::optional<std::string> identifier;
  bool same_text = false;
  // A message without Message-ID is told by its text alone: a run that ended before its id was
  // remembered left the id with the text's sum (Pending), and the same text is stored already.
  std::optional<MessageSums::Sum> anonymous_sum;
  if (unique_ids_ && !message.UniqueId().empty() && !MessageIdentifier(*lines)) {
    anonymous_sum = MessageSums::Of(AnonymousKey(job, message.UniqueId()), lines->Text());
    same_text = unique_ids_->PendingSame(message.UniqueId(), message.Size, MessageSums::TextOf(*anonymous_sum));
  }
  try {
    if (!same_text) {
      PopperMessageText text(message, job.TopLines);
      outcome = store.StoreMessage(store_job, text, &identifier, &same_text);
    }
  } catch (const RawCopyError& e) {
    StageLog(log_line::kRawCopyFailed.Text(), e.what());
    return;
  } catch (const MaildirError& e) {
    StageLog(log_line::kMaildirFailed.Text(), e.what());
    return;
  } catch (...) {
    StageLog(log_line::kDecodingFailed.Text(), CurrentErrorText(), StageErrorStatus(EX_CANTCREAT));
    return;
  }
  if (outcome == StoreOutcome::GivenUp) return;
  if (anonymous_sum && outcome == StoreOutcome::Stored) {
    unique_ids_->Pending(message.UniqueId(), message.Size, MessageSums::TextOf(*anonymous_sum));
    // What a later run compares the message with when the server lists its id again (a top is
    // never the text a later check fetches).
    if (job.TopLines == -1) folder_->Sums().Add(*anonymous_sum);
  }
  // Credited, and deleted, is only a text that is certainly this message's own and whole: as long
  // as the listing and the server's "+OK" said. The same text stored before proves nothing: a
  // server that does not double leading dots sends the same short text every time. (A top is
  // never as long as the message.)
  if (job.TopLines == -1 && !message.SizeAgrees()) {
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

void JobRun::EndSession(MessageStore& store, SessionTally& tally, MessageCredits& credits) {
  // A broken dialogue dropped the connection already, and said so.
  if (!pop3_.Connected()) {
    credits.End(pop3_, false);
    return;
  }
  // The server removes deleted messages at "QUIT": before it, everything stored of them must be
  // on stable storage. When that fails, the session is dropped without "QUIT" and the server
  // keeps every message.
  if (tally.deleted_any && !store.SyncWritten()) {
    StageLog(log_line::kSyncFailed.Text());
    pop3_.Disconnect();
    credits.End(pop3_, false);
    return;
  }
  const bool confirmed = pop3_.Logout();
  if (!confirmed && pop3_.QuitSent()) {
    const std::string& reply = pop3_.QuitReply();
    Log(log_line::kQuitNotConfirmed.Text(),
        reply.empty() ? "the connection was lost before its reply" : "its reply: " + ServerLineInDetail(reply));
  }
  credits.End(pop3_, confirmed);
}

void JobRun::RequestAhead(int index) {
  // While message `index` is stored the server can already send the next ones. How many may be
  // asked for, and when each request goes, is the pop3_ component's business: with a server that
  // pipelines, "retr" or "top" of up to sixteen and each "dele" at once; otherwise "retr" one at a
  // time, and only when nothing is deleted. This is where a message is chosen before its turn: one
  // known already (by its unique id) would be left out here, before anything is asked for it.
  const tsettings& job = Current();
  const bool whole = job.TopLines == -1;
  const bool deleting = job.DeleteAfter != 0;
  const int last = std::min(pop3_.MessageCount - 1, index + pop3_.PlanAhead(whole, deleting));
  for (int ahead = index + 1; ahead <= last; ++ahead) {
    TXnPopperMessage* message = pop3_.GetMessage(ahead);
    // Most of these were asked for on an earlier turn: the register is asked only about the rest.
    if (message->AskedFor(whole)) continue;
    if (KnownByUniqueId(*message)) {
      // Deleting, a known message shows its header first, or its text when it had no Message-ID
      // (pipelined only).
      if (deleting && !message->AskedFor(false) && !message->AskedFor(true)) {
        if (unique_ids_->HadIdentifier(message->UniqueId(), std::nullopt)) {
          message->RequestRetrieve();
        } else {
          message->RequestTop(0);
        }
      }
      continue;
    }
    if (whole) {
      message->RequestRetrieve();
    } else {
      message->RequestTop(job.TopLines);
    }
  }
  pop3_.SendRequests();
}

bool JobRun::KnownByUniqueId(const TXnPopperMessage& message) const {
  return unique_ids_ && !message.UniqueId().empty() && unique_ids_->Knows(message.UniqueId(), message.Size);
}

void JobRun::StageLog(const std::string& text, const std::string& detail, int exit_status) {
  // A deletion of an earlier message that the server refused is reported first, as it would be
  // had each "dele" been answered before the next message.
  try {
    pop3_.SettleDeletes();
  } catch (const std::exception&) {
    // The connection is gone; the next step meets that.
  }
  Log(text, detail, exit_status);
}

void JobRun::Log(const std::string& text, const std::string& detail, int exit_status) const {
  const tsettings* current = settings_.CurrentSettings();
  settings_.LogFailure(current ? current->LogFile : std::string(), {text, detail, exit_status});
}

void JobRun::SaveUniqueIds() {
  if (!unique_ids_) return;
  // A failure loses nothing: the journal stays for the next job in the folder.
  if (FsStatus saved = unique_ids_->Save(); !saved) {
    Log(log_line::kRegisterUnsaved.Text(unique_ids_->Path()), saved.error().Text());
  }
  unique_ids_.reset();
}

void JobRun::SaveRegister() {
  register_pending_ = false;
  if (FsStatus saved = folder_->SaveRegister(settings_.UidList); !saved) {
    Log(log_line::kRegisterUnsaved.Text(folder_->RegisterPath()), saved.error().Text());
    // Its journal stays, and so does that of the unique ids.
    unique_ids_.reset();
    throw Error("the register could not be saved");
  }
  SaveUniqueIds();
  folder_.reset();
}

void JobRun::SaveBeforeClose() {
  if (!register_pending_ || !folder_) return;
  register_pending_ = false;
  if (FsStatus saved = folder_->SaveRegister(settings_.UidList); !saved) {
    Log(log_line::kRegisterUnsaved.Text(folder_->RegisterPath()), saved.error().Text());
  }
  SaveUniqueIds();
}

}  // namespace brivel
