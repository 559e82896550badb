#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"

namespace brivel {

// The journal of a storage prefix ("uids.journal" beside "uids.dat"): what the store did since
// the register was last saved, appended as it happens, so that a run that ends before it saves
// its register (killed, the power gone, ended by the watchdog) loses nothing of it. For each
// message it records
//  - before its first file is created: the index it goes into, its identifier and the size and
//    digest of its text;
//  - before each of its files is created: the file's path (and when a create did not happen);
//  - once it is stored (its files and its index section written): that it is; or that it was
//    given up.
// The register file stays as it is; the journal is read when the register is loaded (its stored
// identifiers join the register, the files of messages that never reached their index section
// are removed) and removed once the register is saved.
//
// Appends are one write for a message without attachments (its beginning, its identifier and its
// message file), and one more for each attachment.
//
// The file is text: one record a line, each line the record's check sum (eight hex digits), a
// blank, one letter and the record's text, with "\", CR, LF and NUL escaped, and LF. A line that
// does not end in LF or whose check sum fails (cut short by a kill or a power loss) is ignored.
// The first line names the file as a journal. Appends are single writes on a file opened for
// appending and are not flushed by themselves; MessageStore::SyncWritten flushes the journal with
// the files it describes.
//
// One thread uses it.
class StoreJournal {
 public:
  StoreJournal(FileSystem& fs, std::string path);
  ~StoreJournal();  // Flush
  StoreJournal(const StoreJournal&) = delete;
  StoreJournal& operator=(const StoreJournal&) = delete;

  const std::string& Path() const { return path_; }

  // A message begins. Nothing is written until its first file is announced. `sum`: the size and
  // digest of its text (MessageSums::TextOf), recorded with the identifier.
  void BeginMessage(const std::string& index_file, const std::optional<std::string>& identifier,
                    const std::optional<std::string>& sum = std::nullopt);
  // What announces the message's attachment files, and its message file, to the journal.
  NewFileLog* Attachments() { return &attachments_; }
  NewFileLog* MessageFile() { return &message_file_; }
  // The message is stored: its files and its index section are written. The record goes to the
  // file with the next one, or with Flush: the next run tells a stored message by its index
  // section in any case, so that one write a message suffices.
  void Stored();
  // Writes what Stored left for the next write.
  FsStatus Flush();
  // The message was given up; the files it created were removed (`removed`), or are named by the
  // index and stay.
  void GivenUp(bool removed);

  // Whether this object appended to the journal file.
  bool Written() const { return written_; }
  // Whether a message was given up whose files could not all be removed: the journal must stay
  // for the next run to try again.
  bool KeepsOrphans() const { return keeps_orphans_; }
  // Closes and removes the journal file (none there is no failure).
  FsStatus Remove();

  // ---- Reading a journal left by an earlier run ----

  struct Message {
    enum class State { kOpen, kStored, kGivenUp };
    std::string index_file;
    std::optional<std::string> identifier;
    std::optional<std::string> sum;           // the size and digest of its text
    std::optional<std::string> message_file;  // the path of its message file, once announced
    std::vector<std::string> files;           // every path announced and not withdrawn, in order
    State state = State::kOpen;
  };
  struct Contents {
    std::vector<Message> messages;
  };
  // What the journal file `path` records. kNotFound when there is none. A file that holds a
  // complete first line that is not a journal's is not read (FsOp::kRead, EINVAL): it is no
  // journal of ours, and nothing may be done with it.
  static FsResult<Contents> Read(FileSystem& fs, const std::string& path);

 private:
  class Announcer : public NewFileLog {
   public:
    Announcer(StoreJournal& journal, char tag) : journal_(journal), tag_(tag) {}
    FsStatus BeforeCreate(const std::string& path) override;
    void NotCreated(const std::string& path) override;

   private:
    StoreJournal& journal_;
    char tag_;
  };

  // Appends `records` (whole lines) in one write, opening the file first when needed; a write
  // that fails is cut back off.
  FsStatus Append(std::string records);

  FileSystem& fs_;
  std::string path_;
  std::unique_ptr<File> file_;
  int64_t size_ = 0;             // the file's length after our last append
  bool check_end_ = true;        // whether the file may end in a line cut short
  std::string pending_;          // the records of the message begun, not yet written
  std::string deferred_;         // records that go to the file with the next write
  std::string last_index_;       // the index named by the last message in the file
  bool message_written_ = false;  // a record of the message begun is in the file
  bool written_ = false;
  bool keeps_orphans_ = false;
  Announcer attachments_{*this, 'F'};
  Announcer message_file_{*this, 'T'};
};

}  // namespace brivel
