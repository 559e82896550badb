#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "mime/msgdec.h"
#include "mime/reserved_names.h"
#include "platform/ini/ini_file.h"
#include "platform/os/error.h"
#include "platform/os/event_hook.h"
#include "platform/os/file_system.h"
#include "platform/os/lines.h"
#include "platform/os/memory_stream.h"
#include "platform/os/text_lines.h"
#include "store/maildir.h"
#include "store/message_name.h"
#include "store/message_sums.h"
#include "store/storage_folder.h"
#include "store/uid_register.h"
#include "store/written_names.h"

namespace brivel {

// What the store needs of one fetched message. The run adapts its POP3 message to this.
class MessageText {
 public:
  virtual ~MessageText() = default;
  // The fetched lines, asked for the same way the run fetched the message (whole, or header and
  // top lines), without a second transfer. Owned by the message and valid until ReleaseText;
  // nullptr when the message holds no text.
  virtual TextLines* Lines() = 0;
  // The message's size in octets as the server listed it.
  virtual int32_t Size() const = 0;
  // Drops every fetched list of the message.
  virtual void ReleaseText() = 0;
};

// Everything the store step takes from the job in force. The references must outlive the call.
struct StoreJob {
  std::string StoreDir;    // storage prefix as the job gives it ("\" separators allowed; empty: ".\")
  std::string HeaderFile;  // the file behind HeaderIndex
  TIniFile& HeaderIndex;
  UidRegister& UidList;
  // The Cancel flag, read before each header key; empty = never cancelled.
  std::function<bool()> Cancelled;
  // Writes one log entry (the text ends in CR LF); empty = no log.
  std::function<void(const std::string&)> Log;
  // Handed to the decoder, which runs it while it decodes Base64 and quoted-printable content.
  ProcessEventsHook ProcessEvents;
  // The time-stamp name of the current moment, for message files and unnamed attachments;
  // empty = the local clock (TimeStampName of LocalNow()).
  std::function<std::string()> TimeStampName;
  // The job's hold on its storage folder, whose journal records what the store does; nullptr:
  // nothing is recorded.
  StorageFolder* Folder = nullptr;
  // Files of the program besides the store's own (its ini file, log, result file, ...): no
  // attachment takes the name of one that lies in the storage folder. Shared, not copied: the
  // run's list names the files of every job of a command file, and its names are resolved once
  // for all of them (SharedReservedPaths). None: no such files.
  std::shared_ptr<SharedReservedPaths> ReservedPaths = {};
  // Also write the message as received into StoreDir\<stamp>.eml, the stamp of its message file,
  // and name it in its index section (X-PRaw).
  bool Raw = false;
  // When not empty: also deliver the message as received into this Maildir (a program path).
  std::string Maildir = {};
  // How messages are read (the decoder's MimeReading): Outer, or Full, which also gives the index
  // decoded header values (the raw value under "X-PRaw-" + name where it differs), each
  // attachment's media type (X-PAttachmentType<n>) and what was kept as sent (X-PDecodeNote).
  MimeReading Mime = MimeReading::Outer;
};

enum class StoreOutcome {
  Stored,  // the message file was written (also when Cancel cut the header keys short)
  Known,   // the message's identifier is registered already; nothing was written
  GivenUp, // the text could not be copied into memory; logged, nothing written
};

// A failure of the store step other than giving up for want of memory: a disk that is full, over
// its quota, read-only or failing, a name that cannot be had. The run logs its line 13 for it and
// keeps the message on the server; what the message had written is removed unless its index
// section names it.
class StoreError : public Error {
 public:
  using Error::Error;
};

// The message as received (StoreJob::Raw) could not be written; the message failed as above.
class RawCopyError : public StoreError {
 public:
  using StoreError::StoreError;
};

// The delivery into the Maildir (StoreJob::Maildir) failed; the message failed as above, and
// nothing of it is left in the Maildir.
class MaildirError : public StoreError {
 public:
  using StoreError::StoreError;
};

// Stores fetched messages into their storage folders and remembers what it wrote, so that it
// can put all of it on stable storage before the messages are deleted on the server.
//
// One thread uses one MessageStore (the run's thread).
class MessageStore {
 public:
  // Every file is written through `fs`, which must outlive the store.
  explicit MessageStore(FileSystem& fs) : fs_(fs) {}

  // Stores one message:
  //  - Its first Message-ID header line (the first ten characters "MESSAGE-ID" in any case,
  //    before the first empty line) gives the identifier: the rest of the line, at most 9999
  //    characters. A registered identifier gives Known.
  //  - The lines go into a memory stream (failure: log line 47, GivenUp), the message's text is
  //    released, and the decoder writes the attachments into StoreDir, never under the name of a
  //    file of the store (StoreOwnFiles) or of job.ReservedPaths.
  //  - The body goes into a new message file StoreDir\<time-stamp name>.txt, whose name no file
  //    and no section of the index holds yet; no existing file is replaced.
  //  - The index gets, in this order: [Messages] <name>=1, then in section <name> X-PSize, one
  //    X-PAttachment<n> per attachment and one key per header line, a zero byte in its key or
  //    value written as a blank; a header key that a reader would take for X-PSize, an
  //    X-PAttachment key or a kept field goes under OwnNameHeaderKey's key instead, so that those
  //    keys always hold the store's values. Cancelled is tested before each header key; when set
  //    the step ends there, Stored. A header key that the index cannot hold (one that would read back as a
  //    section, a comment or another key) is left out. The
  //    section is written in one batch (TIniFile::WriteStrings); when that fails it is written
  //    again key by key, so that the failures below are told apart.
  //  - Only then is the identifier added to UidList (and, with a Folder, recorded in its journal):
  //    a store that fails or gives up leaves the register as it was.
  //  - With Raw, the text as received (each line with CR LF, as the fetched lines hold it) goes
  //    into StoreDir\<stamp>.eml beside the message file <stamp>.txt, and the section gets X-PRaw
  //    (after the attachment keys). A stamp is taken only when neither name is taken, and no
  //    attachment of the job is given a name of that form (<time-stamp name>.eml).
  //  - With a Maildir, the same text is delivered into it (Maildir::Deliver) after the message
  //    file and before the index section: a message that fails later takes its Maildir file out
  //    again, so that a message the register does not hold is not in the Maildir either.
  //  - With a Folder, every file is announced to its journal before it is created (the Maildir
  //    file in tmp/ and in new/ as well).
  // Throws RawCopyError or MaildirError when the raw copy or the Maildir delivery fails.
  // Throws StoreError (or IniError, both brivel::Error) on any other failure: an
  // attachment or the message file cannot be created or written, or the first index write fails
  // (then every file the message created is removed again, and nothing of it is indexed); a later
  // index write fails (the keys before it stay, and so do the files they name); "Strange error!"
  // when an attachment key cannot be written.
  // With `identifier`, it receives the message's identifier as the register knows it (none for a
  // message without one), whatever the outcome, once the text was there to read it from.
  // With a Folder, the register's identifiers stand for the texts stored under them (the folder's
  // Sums): a registered identifier gives Known only when its text is one of them, or when no text
  // is recorded for it (registered before texts were). Another text under a registered
  // identifier is a message of its own: it is stored as a new one, after log line 20
  // ("20\tMessage-ID of a stored message on another text, stored as a new message\r\n"), and
  // its text recorded too. `same_text` tells whether a Known message's text was found recorded.
  StoreOutcome StoreMessage(const StoreJob& job, MessageText& message,
                            std::optional<std::string>* identifier = nullptr, bool* same_text = nullptr);

  // Tells the index that about `count` messages are about to be stored, before the first of them
  // is: it makes room for their [Messages] keys now (TIniFile::MakeRoom), while no file of theirs
  // exists, so that no rewrite of the index (and no flush of what it names) falls in the middle
  // of the job. A failure costs only that: the writes of the messages meet it again.
  void ExpectMessages(const StoreJob& job, size_t count);

  // Flushes every file and folder written by StoreMessage since the last call (message files,
  // attachments, index files, the journal and their folders) to stable storage, and forgets them.
  // False when any of them could not be flushed (each is still tried), or is gone. The journal
  // goes first; beyond kSyncEachUpTo files the rest is flushed by one FileSystem::SyncAll of each
  // of their folders.
  bool SyncWritten();
  static constexpr size_t kSyncEachUpTo = 32;

  // For a job that deletes what it stores, and so flushes it before "QUIT": every
  // kFlushAheadFiles messages or kFlushAheadBytes of them stored start a flush of their folders'
  // file systems in the background (FileSystem::WriteBackSoon), so that SyncWritten finds little
  // left to write. Then SyncWritten flushes whole file systems, which also answers any error
  // those flushes met.
  void SetFlushingAhead(bool on) { flushing_ahead_ = on; }
  // For a job that deletes nothing, and so never calls SyncWritten: off, the names of the files
  // written are not kept (over a large mailbox they would all be held until the job's end).
  void SetKeepingWritten(bool on) { keeping_written_ = on; }
  static constexpr size_t kFlushAheadFiles = 256;
  static constexpr size_t kFlushAheadBytes = size_t{8} << 20;

  // What SyncWritten would flush: native paths, the files in the order they are flushed (the
  // headers index after the files it names).
  const WrittenNames& PendingFiles() const { return pending_files_; }
  const std::set<std::string>& PendingFolders() const { return pending_folders_; }

 private:
  // The files one message created so far, for the way out when it fails.
  struct Written {
    const LineList* attachments = nullptr;  // the decoder's list of the files it wrote
    std::vector<std::string> files;         // the message file and the raw copy
    std::vector<std::string> maildir;       // the Maildir file (tmp/, new/): removed even when indexed
    bool indexed = false;  // its index section holds X-PSize: the files stay
    template <typename Each>
    void ForEach(Each&& each) const {
      if (attachments) {
        for (const auto& path : *attachments) {
          if (!path.empty()) each(path);
        }
      }
      for (const auto& path : files) each(path);
    }
  };
  // A file's program path, its native path and the native path of its folder.
  struct NativeNames {
    std::string program;
    std::string native;
    std::string folder;
  };
  static NativeNames NativeNamesOf(const std::string& program_path);
  void Remember(const std::string& program_path);
  // After a message of `size` bytes is stored.
  void FlushAhead(size_t size);
  // Remember for the headers index, whose names are kept from one message to the next.
  void RememberIndex(const std::string& program_path);
  // The names no attachment of the job may take, resolved once for all its messages.
  std::shared_ptr<ReservedNames> ReservedFor(const StoreJob& job);
  void GiveUp(const StoreJob& job, const Written& written);
  // Decodes the message held in `stream` (of the listed `size`) and writes its attachments, its
  // message file, its raw copy and Maildir file as the job asks, and its index section, recording
  // in `written` what it created and leaving the decoder in `decoder`. Throws as StoreMessage
  // does; the caller gives the message up then.
  void WriteFiles(const StoreJob& job, StoreJournal* journal, TMemoryStream& stream, int32_t size,
                  std::unique_ptr<TMsgDecoder>& decoder, Written& written);
  // A message whose files and index section are written: its files are kept for SyncWritten and
  // the journal records it as stored.
  void Keep(StoreJournal* journal, const Written& written);
  // Whether the message of `identifier` (none: it has none) and `sum` is stored already: its
  // identifier is registered and no other text is recorded under it (a message whose identifier
  // stands for another text is logged, and stored). Sets `same_text` when this very text is.
  bool StoredAlready(const StoreJob& job, const std::optional<std::string>& identifier,
                     const std::optional<MessageSums::Sum>& sum, bool* same_text);
  // Creates the next free message file of the job's folder by the clock (throws StoreError).
  ClaimedFile ClaimFile(const StoreJob& job, StoreJournal* journal, const std::string& store_dir);

  FileSystem& fs_;
  WrittenNames pending_files_;  // one for each message file, attachment and index: held compactly
  std::set<std::string> pending_folders_;
  // The journal to flush first, when one was written.
  StoreJournal* journal_ = nullptr;
  // The clock's last name and the name claimed for it: stores within one tick of the clock go on
  // from the last claim instead of probing every name taken in that tick again.
  std::string last_stamp_;
  std::string last_claimed_stamp_;
  std::shared_ptr<ReservedNames> reserved_;
  bool flushing_ahead_ = false;
  bool keeping_written_ = true;
  bool flushed_ahead_ = false;  // since the last SyncWritten
  size_t files_ahead_ = 0;
  size_t bytes_ahead_ = 0;
  NativeNames index_names_;
  // The job's settings that `reserved_` was made from.
  struct ReservedInputs {
    std::string store_dir;
    std::string header_file;
    std::shared_ptr<SharedReservedPaths> paths;
    bool raw = false;
    std::string maildir;
  } reserved_job_;
  // The Maildir of the job, made once for it.
  std::unique_ptr<Maildir> maildir_;
  std::string maildir_path_;
  // Delivers into the job's Maildir, recording in `written`; throws MaildirError.
  void DeliverToMaildir(const StoreJob& job, std::string_view text, Written& written);
};

}  // namespace brivel
