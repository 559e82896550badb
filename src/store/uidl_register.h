#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/os/file_system.h"

namespace brivel {

// The mailbox a unique id belongs to: unique ids are the server's, one set per mailbox.
struct MailboxKey {
  std::string host;
  int32_t port = 0;
  std::string user;
  auto operator<=>(const MailboxKey&) const = default;
};

// Whether `uid` can be a unique id as a server lists it: 1 to 70 printable characters 0x21 to
// 0x7E. Nothing else is ever looked up or written.
bool IsUniqueId(std::string_view uid);

// The register of the servers' unique ids of the messages that a storage folder holds ("uidl.dat"
// beside "uids.dat"), per mailbox, each with the size the server listed and the Message-ID
// identifier the message had (none when it had none). A message listed with a unique id and size
// that the register holds for its mailbox is in the folder already and need not be fetched.
//
// File: text, CR LF lines. The first line names the file; a line "* mailbox", TAB, host, TAB, port,
// TAB, user begins a mailbox; each line after it is one message: the unique id, TAB, the size,
// and, when the message had a Message-ID, TAB and its identifier. Backslash, TAB, CR, LF and NUL
// in host, user and identifier are written as "\\", "\t", "\r", "\n" and "\0". A line that does not
// read so (a last line without its line end among them) is ignored: a message left out is
// fetched once more, and its Message-ID keeps it from being stored twice.
//
// Journal ("uidl.journal"): while a job runs each message stored or found known is appended as it
// happens, and so is each deletion asked for, so that a run that ends before it saves loses
// nothing; each line carries a check sum, and a line cut short or whose sum fails is ignored. Load
// reads it, Save removes it.
//
// Use: Load, Knows / Remember / Forget while the job runs, DropUnlisted when the server listed
// the whole mailbox, Save. One thread uses it.
class UidlRegister {
 public:
  // The files lie where store/store_files.h says for the storage prefix `store_dir`.
  UidlRegister(FileSystem& fs, std::string store_dir, MailboxKey mailbox);
  ~UidlRegister();
  UidlRegister(const UidlRegister&) = delete;
  UidlRegister& operator=(const UidlRegister&) = delete;

  // Reads the file (none: an empty register) and what a journal left by an earlier run records.
  // The failure when the file or the journal exists but cannot be read; the register is then
  // empty and Save writes nothing, so that the file stays for a later run.
  FsStatus Load();

  // Whether the job's mailbox holds a message of `uid` listed with `size`. Another size is
  // another message (a server that gave the id anew).
  bool Knows(std::string_view uid, int32_t size) const;
  // Whether the message of `uid` in the job's mailbox had the Message-ID identifier `identifier`
  // (none: it had none), compared as the Message-ID register compares them. False for an id the
  // register does not hold.
  bool HadIdentifier(std::string_view uid, const std::optional<std::string>& identifier) const;
  // A message of the job's mailbox was stored, or found known by its Message-ID: it is entered
  // and the journal records it. An id that is no unique id is not entered.
  void Remember(std::string_view uid, int32_t size, const std::optional<std::string>& identifier);
  // A message of the job's mailbox without Message-ID was stored, and its id is not remembered
  // yet (that waits until its text is known whole): the journal records the id with the size
  // and digest of its text (`sum`, MessageSums::TextOf), so that when the run ends before it
  // remembers the id, the next run can tell the message it fetches again from a new one
  // (PendingSame). Kept until the id is remembered or no longer listed; never in the file: Save
  // leaves the journal with these records alone.
  void Pending(std::string_view uid, int32_t size, std::string_view sum);
  // Whether a run recorded that message as Pending with this size and text.
  bool PendingSame(std::string_view uid, int32_t size, std::string_view sum) const;
  // Its deletion was asked for: the server gives up the id and may give it to another message.
  void Forget(std::string_view uid);
  // Forget for each of `uids`, their journal records written together (a megabyte at a time):
  // a session that deleted thousands of messages costs a write, not thousands.
  void Forget(const std::vector<std::string>& uids);
  // The server listed every message of the mailbox with these unique ids: the others are gone.
  void DropUnlisted(const std::vector<std::string_view>& listed);

  // Replaces the file atomically with every mailbox's entries, then the journal with the Pending
  // records (removed when there are none); nothing when nothing changed since Load (no file is
  // made for an empty register). The journal is there while the file is replaced, so that a save
  // cut short leaves it, and the next Load removes the temporary files the save left (of the file
  // and of the journal). The failure of the write; the journal then stays.
  FsStatus Save();

  const std::string& Path() const { return path_; }
  size_t Size() const;

 private:
  // The entries of one mailbox, held compactly: the ids and identifiers lie one after the other
  // in one text, each entry is a record of 16 bytes, and an open-addressing table of record
  // numbers (at most half full) finds them. No allocation per entry: a mailbox of a million
  // messages costs its text, 16 bytes a record and 8 to 16 bytes of table per entry.
  class Entries {
   public:
    struct Record {
      uint32_t at = 0;               // where the id lies in the text; its identifier follows it
      int32_t size = 0;
      uint32_t identifier_size = 0;
      uint8_t uid_size = 0;
      bool has_identifier = false;
      bool live = true;   // false: replaced or erased, left until the next rehash
      bool seen = false;  // marked by DropUnlisted
    };
    const Record* Find(std::string_view uid) const;
    Record* Find(std::string_view uid) { return const_cast<Record*>(std::as_const(*this).Find(uid)); }
    // Enters the entry, or gives the id's entry these values; false when it held them already,
    // or when the text would pass 4 GiB (the entry is then not entered).
    bool Set(std::string_view uid, int32_t size, const std::optional<std::string_view>& identifier);
    bool Erase(std::string_view uid);
    // Erases every entry not marked seen and clears the marks; the number erased.
    size_t EraseUnseen();
    // Room for `count` entries of `text_bytes` in all, ahead of a load.
    void Reserve(size_t count, size_t text_bytes);
    size_t size() const { return live_; }
    bool empty() const { return live_ == 0; }
    std::string_view Uid(const Record& record) const { return std::string_view(text_.data() + record.at, record.uid_size); }
    std::optional<std::string_view> Identifier(const Record& record) const {
      if (!record.has_identifier) return std::nullopt;
      return std::string_view(text_.data() + record.at + record.uid_size, record.identifier_size);
    }
    // The numbers of the live records, ordered by id byte for byte.
    std::vector<uint32_t> Sorted() const;
    const Record& At(uint32_t n) const { return records_[n]; }

   private:
    static constexpr uint32_t kEmpty = UINT32_MAX;
    // The slot of `uid`: the one whose record holds it (live or not), or the empty one where it
    // would go. The table must not be empty.
    size_t Slot(std::string_view uid) const;
    // Rebuilds the table for the live records (and drops the others and their text when any).
    void Rehash(size_t room_for);

    // The text grows by a quarter at a time (platform/ini/gentle_growth.h); the records lie in
    // blocks, which grow without copies.
    std::vector<char> text_;
    std::deque<Record> records_;
    std::vector<uint32_t> slots_;  // record numbers; size a power of two, at most half full
    size_t live_ = 0;
  };
  // Unique id to "size sum" of the messages recorded as Pending.
  struct IdHash {
    using is_transparent = void;
    size_t operator()(std::string_view uid) const noexcept { return std::hash<std::string_view>{}(uid); }
  };
  using PendingEntries = std::unordered_map<std::string, std::string, IdHash, std::equal_to<>>;

  void ReadFile(std::string_view text);
  void ReadJournal(std::string_view text);
  // Appends one record of the job's mailbox to the journal (opened, and the mailbox named, on
  // the first); a failure only costs the next run a fetch.
  void Journal(char tag, std::string_view text);
  // Opens the journal and puts its opening records in `records`; false when it cannot be opened
  // (the journal is then broken for this job).
  bool OpenJournal(std::string& records);

  FileSystem& fs_;
  std::string path_;
  std::string journal_path_;
  MailboxKey mailbox_;
  std::map<MailboxKey, Entries> mailboxes_;
  Entries* own_ = nullptr;  // the job's mailbox in mailboxes_
  std::map<MailboxKey, PendingEntries> pending_;
  PendingEntries* own_pending_ = nullptr;
  bool loaded_ = false;
  bool dirty_ = false;  // entries changed since Load, or a journal added to them
  std::unique_ptr<File> journal_;
  bool journal_broken_ = false;
  std::string entry_fields_;     // the fields of the entry being journalled
  std::string journal_records_;  // the records being appended to the journal
};

}  // namespace brivel
