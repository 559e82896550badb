#include "store/maildir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>

#include "platform/os/files.h"
#include "platform/os/paths.h"
#include "platform/os/user_dirs.h"

namespace brivel {

namespace {

constexpr const char* kSubfolders[] = {"tmp", "new", "cur"};

// A name that is free in both tmp/ and new/ is found within this many sequence numbers, or the
// Maildir is full of our names and something is wrong.
constexpr int kMaxNameAttempts = 1000;

std::string SystemHost() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

int64_t SystemMicroseconds() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

bool IsFolder(const std::string& native) {
  struct stat st;
  return ::stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

FsStatus RemoveDelivered(FileSystem& fs, const std::string& path) {
  FsStatus removed = fs.Remove(path);
  if (removed || removed.error().kind() != FsKind::kNotFound) return removed;
  const std::string native = NativePath(path);
  const std::string folder = FolderOf(native);
  if (!folder.ends_with("/new")) return {};
  const std::string name(FileNamePart(native));
  const std::string cur = folder.substr(0, folder.size() - 3) + "cur";
  auto names = fs.List(cur);
  if (!names) return {};
  for (const std::string& entry : *names) {
    if (entry == name || (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == ':')) {
      if (FsStatus gone = fs.Remove(cur + "/" + entry); !gone && gone.error().kind() != FsKind::kNotFound) return gone;
    }
  }
  return {};
}

std::string MaildirHostPart(std::string_view host) {
  if (host.empty()) return "localhost";
  std::string part(host);
  for (char& c : part) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!kept) c = '_';
  }
  return part;
}

Maildir::Maildir(FileSystem& fs, std::string folder) : fs_(fs), folder_(NormalNativePath(folder)) {}

FsStatus Maildir::Prepare() {
  if (!MakeFolders(folder_)) return FsError{FsOp::kOpen, errno != 0 ? errno : ENOTDIR, folder_};
  for (const char* sub : kSubfolders) {
    const std::string path = folder_ + "/" + sub;
    if (IsFolder(path)) continue;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return FsError{FsOp::kOpen, errno, path};
    if (!IsFolder(path)) return FsError{FsOp::kOpen, ENOTDIR, path};
  }
  RemoveStaleTemporaries();
  return {};
}

void Maildir::RemoveStaleTemporaries() {
  // What a delivery cut off by a power loss leaves in tmp/ (written before the record that named
  // it reached the disk) is never read by a mail program. Files there untouched for 36 hours are
  // given up by every deliverer, as Maildir readers expect.
  const std::string tmp = folder_ + "/tmp";
  auto names = fs_.List(tmp);
  if (!names) return;
  const int64_t now_seconds = (Clock ? Clock() : SystemMicroseconds()) / 1000000;
  for (const std::string& name : *names) {
    const std::string path = tmp + "/" + name;
    auto info = fs_.Stat(path);
    if (!info || !info->IsRegular()) continue;
    if (now_seconds - static_cast<int64_t>(info->mtime.tv_sec) > kStaleSeconds) (void)fs_.Remove(path);
  }
}

std::string Maildir::UniqueName(size_t size) {
  if (host_.empty()) host_ = MaildirHostPart(Host ? *Host : SystemHost());
  const int64_t now = Clock ? Clock() : SystemMicroseconds();
  return std::to_string(now / 1000000) + ".M" + std::to_string(now % 1000000) + "P" + std::to_string(::getpid()) +
         "Q" + std::to_string(++sequence_) + "." + host_ + ",S=" + std::to_string(size);
}

FsStatus Maildir::Deliver(std::string_view text, NewFileLog* log, Paths& paths,
                          const std::function<FsStatus()>& before_rename) {
  paths = {};
  std::unique_ptr<File> file;
  std::string name;
  for (int attempt = 0;; ++attempt) {
    if (attempt == kMaxNameAttempts) return FsError{FsOp::kOpen, EEXIST, folder_ + "/tmp"};
    name = UniqueName(text.size());
    // A name a reader already took into new/ is not ours to give again.
    if (auto seen = fs_.Stat(folder_ + "/new/" + name); seen) continue;
    const std::string tmp = folder_ + "/tmp/" + name;
    auto created = CreateNewFile(fs_, log, tmp);
    if (created) {
      paths.tmp = tmp;
      file = std::move(*created);
      break;
    }
    if (created.error().kind() != FsKind::kExists) return created.error();
  }
  const auto fail = [&](const FsError& error) -> FsStatus {
    file.reset();
    (void)fs_.Remove(paths.tmp);
    return error;
  };
  // A file in new/ is the mail program's to take at once: it must be whole on the disk first.
  if (FsStatus written = file->Write(text); !written) return fail(written.error());
  if (FsStatus synced = file->Sync(); !synced) return fail(synced.error());
  if (FsStatus closed = file->Close(); !closed) return fail(closed.error());
  file.reset();
  const std::string delivered = folder_ + "/new/" + name;
  // A rename replaces what has the name: a file that appeared since is never ours to replace.
  if (auto seen = fs_.Stat(delivered); seen) return fail(FsError{FsOp::kRename, EEXIST, delivered});
  if (log) {
    if (FsStatus announced = log->BeforeCreate(delivered); !announced) return fail(announced.error());
  }
  paths.delivered = delivered;
  if (before_rename) {
    if (FsStatus ready = before_rename(); !ready) {
      if (log) log->NotCreated(delivered);
      paths.delivered.clear();
      return fail(ready.error());
    }
  }
  if (FsStatus renamed = fs_.Rename(paths.tmp, delivered); !renamed) {
    if (log) log->NotCreated(delivered);
    paths.delivered.clear();
    return fail(renamed.error());
  }
  paths.tmp.clear();  // the name lives in new/ now
  return {};
}

}  // namespace brivel
