#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "store/message_sums.h"
#include "store/store_files.h"
#include "store/store_journal.h"
#include "store/uid_register.h"

namespace brivel {

// One job's hold on its storage folder: the lock that keeps every other run out of it, the
// register loaded with what the journal of an earlier, unfinished run adds to it, and the journal
// that the store appends to while the job runs.
//
// Use: TakeLock, LoadRegister, store the messages (with Journal()), SaveRegister; destroying the
// object releases the lock. One thread uses it.
class StorageFolder {
 public:
  // `store_dir` is the storage prefix as the job gives it (empty: the current folder). Its files
  // lie where store/store_files.h says: the register (RegisterPath), the journal beside it
  // (JournalPath) and the lock where the message files go (LockPath).
  StorageFolder(FileSystem& fs, std::string store_dir);
  ~StorageFolder();
  StorageFolder(const StorageFolder&) = delete;
  StorageFolder& operator=(const StorageFolder&) = delete;

  enum class LockResult {
    kHeld,     // this object holds the lock
    kInUse,    // another run held it for all of `limit`
    kStopped,  // `keep_waiting` said to stop
  };
  // Takes the folder's lock (an flock on the lock file, created when missing). While another
  // process holds it, tries again every 10 ms, calling `keep_waiting` between tries (which runs
  // the program's events and answers false to stop waiting), until `limit` has passed. A folder
  // in which no lock file can be made or opened (a missing or read-only folder) is used without
  // the lock: nothing can be stored there anyway.
  LockResult TakeLock(std::chrono::milliseconds limit, const std::function<bool()>& keep_waiting);

  // Replaces the content of `uids` with the register of the folder (a missing register gives an
  // empty one), and Sums() with the sums beside it, then adds what the journal left by an earlier run records: the identifiers of its
  // stored messages, and of those whose index section was written before the run ended. The files
  // of its messages that never reached their index section are removed, and only those. The
  // failure when the register or the journal exists but cannot be read, or a file of the
  // journal's name is no journal: the job must not run then, as it would store again what the
  // register holds and its save would lose it.
  FsStatus LoadRegister(UidRegister& uids);

  StoreJournal& Journal() { return journal_; }
  // The sums of the texts the register's identifiers stand for, loaded and saved with it.
  MessageSums& Sums() { return sums_; }

  // Saves the sums and `uids` (sorted, replacing the files atomically, emptying `uids`), then
  // removes the journal, unless files are left that the next run has to remove. The failure of the save; the
  // journal then stays.
  FsStatus SaveRegister(UidRegister& uids);

  const std::string& RegisterPath() const { return register_path_; }

 private:
  // Merges the journal's identifiers into `uids` and removes the files it leaves behind.
  void Recover(const StoreJournal::Contents& contents, UidRegister& uids);
  // Removes the temporary files that a replace of one of `paths` cut short left behind.
  void RemoveStaleTemporaries(const std::set<std::string>& paths);

  FileSystem& fs_;
  std::string store_dir_;
  std::string register_path_;
  StoreJournal journal_;
  MessageSums sums_;
  std::unique_ptr<File> lock_;
};

}  // namespace brivel
