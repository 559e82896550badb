#include "store/storage_folder.h"

#include <algorithm>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include "platform/ini/ini_file.h"
#include "platform/os/files.h"
#include "platform/os/paths.h"
#include "store/maildir.h"

namespace brivel {

namespace {

constexpr auto kLockRetry = std::chrono::milliseconds(10);

// The indexes a journal names, each read once.
class Indexes {
 public:
  explicit Indexes(FileSystem& fs) : fs_(fs) {}

  // Whether `index_file` holds the section of the message file `message_file`: its X-PSize, the
  // first key the store writes into it, is there. Nullopt when the index cannot be read.
  std::optional<bool> HoldSection(const std::string& index_file, const std::string& message_file) {
    auto& index = open_[index_file];
    if (!index) index = std::make_unique<TIniFile>(fs_, index_file);
    try {
      return !index->ReadString(std::string(FileNamePart(message_file)), "X-PSize", "").empty();
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

 private:
  FileSystem& fs_;
  std::map<std::string, std::unique_ptr<TIniFile>> open_;
};

}  // namespace

StorageFolder::StorageFolder(FileSystem& fs, std::string store_dir)
    : fs_(fs),
      store_dir_(StoragePrefix(store_dir)),
      register_path_(brivel::RegisterPath(store_dir_)),
      journal_(fs, JournalPath(store_dir_)) {}

StorageFolder::~StorageFolder() = default;

StorageFolder::LockResult StorageFolder::TakeLock(std::chrono::milliseconds limit,
                                                  const std::function<bool()>& keep_waiting) {
  const std::string path = LockPath(store_dir_);
  auto opened = fs_.Open(path, kOpenRead | kOpenWrite | kOpenCreate);
  if (!opened) opened = fs_.Open(path, kOpenRead);
  if (!opened) {
    // A lock file that is no file cannot keep another run out: the folder is not used.
    if (opened.error().error == kNotRegularFile) unusable_ = opened.error();
    return LockResult::kHeld;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    FsStatus locked = (*opened)->TryLock();
    if (locked || locked.error().kind() != FsKind::kBusy) {
      // A file system without locks is used as it is.
      lock_ = std::move(*opened);
      return LockResult::kHeld;
    }
    if (std::chrono::steady_clock::now() >= deadline) return LockResult::kInUse;
    if (keep_waiting && !keep_waiting()) return LockResult::kStopped;
    std::this_thread::sleep_for(kLockRetry);
  }
}

FsStatus StorageFolder::LoadRegister(UidRegister& uids) {
  uids.Clear();
  if (unusable_) return *unusable_;
  if (FsStatus loaded = uids.Load(fs_, register_path_); !loaded && loaded.error().kind() != FsKind::kNotFound) {
    return loaded;
  }
  // Sums that cannot be read leave the file as it is; the texts of identifiers without a sum are
  // taken on trust, as they were before sums were kept (SumsFailure tells the caller).
  sums_failure_ = sums_.Load(fs_, SumsPath(store_dir_));
  auto contents = StoreJournal::Read(fs_, journal_.Path());
  if (!contents) {
    if (contents.error().kind() == FsKind::kNotFound) return {};
    uids.Clear();
    return contents.error();
  }
  Recover(*contents, uids);
  // The run that left the journal may have been cut off while it replaced its register or an
  // index.
  std::set<std::string> replaced = {register_path_, SumsPath(store_dir_)};
  for (const auto& message : contents->messages) replaced.insert(message.index_file);
  RemoveStaleTemporaries(replaced);
  return {};
}

void StorageFolder::Recover(const StoreJournal::Contents& contents, UidRegister& uids) {
  using State = StoreJournal::Message::State;
  // A path belongs to the message that announced it last: a name whose message was given up may
  // have gone to a later message's file since.
  std::map<std::string, size_t> owner;
  for (size_t i = 0; i < contents.messages.size(); ++i) {
    for (const std::string& path : contents.messages[i].files) owner[NormalNativePath(path)] = i;
  }
  Indexes indexes(fs_);
  for (size_t i = 0; i < contents.messages.size(); ++i) {
    const StoreJournal::Message& message = contents.messages[i];
    if (message.state == State::kGivenUp) continue;
    // Stored when its index section is there. The journal's record that it was may reach the
    // disk before the section does, and a message cut off before it was recorded may have
    // written its section already. A message file whose name a later message took has no
    // section of its own to tell.
    std::optional<bool> indexed = message.state == State::kStored;
    if (message.message_file && owner[NormalNativePath(*message.message_file)] == i) {
      if (auto holds = indexes.HoldSection(message.index_file, *message.message_file)) indexed = holds;
      else if (message.state == State::kOpen) indexed = std::nullopt;  // the index cannot tell: all stays
    }
    if (!indexed) continue;
    if (*indexed) {
      if (message.identifier) {
        uids.Add(*message.identifier);
        if (message.sum) {
          if (auto sum = MessageSums::FromText(MessageSums::KeyOf(*message.identifier), *message.sum)) sums_.Add(*sum);
        }
      }
      continue;
    }
    for (const std::string& path : message.files) {
      if (owner[NormalNativePath(path)] != i) continue;
      // A Maildir file may have been taken on into cur/ by a mail program meanwhile.
      const bool maildir = std::find(message.maildir_files.begin(), message.maildir_files.end(), path) !=
                           message.maildir_files.end();
      (void)(maildir ? RemoveDelivered(fs_, path) : fs_.Remove(path));
    }
  }
}

void StorageFolder::RemoveStaleTemporaries(const std::set<std::string>& paths) {
  for (const std::string& path : paths) {
    const std::string native = NativePath(path);
    const std::string folder = FolderOf(native);
    const std::string name(FileNamePart(native));
    auto names = fs_.List(folder);
    if (!names) continue;
    for (const std::string& entry : *names) {
      if (!IsReplaceTemporary(entry, name)) continue;
      // One that another run is filling right now is locked.
      const std::string temp = folder + "/" + entry;
      auto file = fs_.Open(temp, kOpenRead);
      if (file && (*file)->TryLock()) (void)fs_.Remove(temp);
    }
  }
}

FsStatus StorageFolder::SaveRegister(UidRegister& uids) {
  // Only a help for the next start: a journal that cannot be made costs it the clean-up.
  (void)journal_.Open();
  FsStatus saved = uids.SaveAndClear(fs_, register_path_);
  // The journal holds the sums too: when they cannot be saved it stays, and the next run has them.
  if (FsStatus sums_saved = sums_.SaveAndClear(fs_, SumsPath(store_dir_)); saved && !sums_saved) saved = sums_saved;
  if (!saved) {
    (void)journal_.Flush();
    return saved;
  }
  if (!journal_.KeepsOrphans()) (void)journal_.Remove();
  return {};
}

}  // namespace brivel
