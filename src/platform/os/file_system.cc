#include "platform/os/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <random>

#include "platform/os/files.h"
#include "platform/os/paths.h"
#include "platform/os/write_back.h"

namespace brivel {

namespace {

// The copy buffer when the kernel cannot copy between the files itself.
constexpr int64_t kCopyChunk = int64_t{1} << 20;
constexpr std::string_view kTemporaryMark = ".tmp-";
constexpr size_t kTemporarySuffix = 6;

const char* OpText(FsOp op) {
  switch (op) {
    case FsOp::kOpen: return "cannot open";
    case FsOp::kRead: return "cannot read";
    case FsOp::kWrite: return "cannot write";
    case FsOp::kSync: return "cannot flush";
    case FsOp::kRename: return "cannot rename";
    case FsOp::kRemove: return "cannot remove";
    case FsOp::kList: return "cannot list";
    case FsOp::kStat: return "cannot look at";
    case FsOp::kLock: return "cannot lock";
    case FsOp::kClose: return "cannot close";
  }
  return "cannot use";
}

FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  info.dev = st.st_dev;
  info.ino = st.st_ino;
  info.size = st.st_size;
  info.mtime = st.st_mtim;
  info.ctime = st.st_ctim;
  info.mode = st.st_mode;
  return info;
}

template <class Call>
int RetryingEintr(Call call) {
  int rc;
  do {
    rc = call();
  } while (rc != 0 && errno == EINTR);
  return rc;
}

class PosixFile final : public File {
 public:
  PosixFile(std::string native, UniqueFd fd) : File(std::move(native)), fd_(std::move(fd)) {}

  FsStatus Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_.Get(), data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Fail(FsOp::kWrite, n == 0 ? EIO : errno);
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  FsStatus WriteAt(std::string_view data, int64_t offset) override {
    while (!data.empty()) {
      ssize_t n = ::pwrite(fd_.Get(), data.data(), data.size(), static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Fail(FsOp::kWrite, n == 0 ? EIO : errno);
      data.remove_prefix(static_cast<size_t>(n));
      offset += n;
    }
    return {};
  }

  FsResult<size_t> ReadAt(char* data, size_t length, int64_t offset) override {
    size_t done = 0;
    while (done < length) {
      ssize_t n = ::pread(fd_.Get(), data + done, length - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(FsOp::kRead, errno).error();
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

  FsStatus Truncate(int64_t size) override {
    if (RetryingEintr([&] { return ::ftruncate(fd_.Get(), static_cast<off_t>(size)); }) != 0)
      return Fail(FsOp::kWrite, errno);
    return {};
  }

  FsStatus Sync() override {
    if (RetryingEintr([&] { return ::fsync(fd_.Get()); }) != 0) return Fail(FsOp::kSync, errno);
    return {};
  }

  FsResult<FileInfo> Info() override {
    struct stat st;
    if (::fstat(fd_.Get(), &st) != 0) return Fail(FsOp::kStat, errno).error();
    return InfoOf(st);
  }

  FsStatus SetMode(unsigned mode) override {
    if (RetryingEintr([&] { return ::fchmod(fd_.Get(), static_cast<mode_t>(mode)); }) != 0)
      return Fail(FsOp::kWrite, errno);
    return {};
  }

  FsStatus CopyFrom(File& source, int64_t offset, int64_t length) override {
    auto* posix = dynamic_cast<PosixFile*>(&source);
    auto in_offset = static_cast<off_t>(offset);
    bool kernel_copy = posix != nullptr;
    std::string buffer;
    while (length > 0) {
      if (kernel_copy) {
        ssize_t n = ::copy_file_range(posix->fd_.Get(), &in_offset, fd_.Get(), nullptr,
                                      static_cast<size_t>(length), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP)) {
          kernel_copy = false;
          continue;
        }
        if (n < 0) return Fail(FsOp::kWrite, errno);
        if (n == 0) return FsError{FsOp::kRead, EIO, source.path()};  // shorter than expected
        length -= n;
        continue;
      }
      buffer.resize(static_cast<size_t>(std::min(length, kCopyChunk)));
      FsResult<size_t> n = source.ReadAt(buffer.data(), buffer.size(), in_offset);
      if (!n) return n.error();
      if (*n == 0) return FsError{FsOp::kRead, EIO, source.path()};
      if (FsStatus w = Write(std::string_view(buffer.data(), *n)); !w) return w;
      in_offset += static_cast<off_t>(*n);
      length -= static_cast<int64_t>(*n);
    }
    return {};
  }

  FsStatus TryLock() override {
    if (RetryingEintr([&] { return ::flock(fd_.Get(), LOCK_EX | LOCK_NB); }) != 0) return Fail(FsOp::kLock, errno);
    return {};
  }

  FsStatus Close() override {
    if (int error = fd_.Close(); error != 0) return Fail(FsOp::kClose, error);
    return {};
  }

 private:
  FsStatus Fail(FsOp op, int error) const { return FsError{op, error, path_}; }

  UniqueFd fd_;
};

int OpenFlags(unsigned flags) {
  int os = 0;
  const bool read = flags & kOpenRead;
  const bool write = flags & kOpenWrite;
  os |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  if (flags & kOpenCreate) os |= O_CREAT;
  if (flags & kOpenExclusive) os |= O_EXCL;
  if (flags & kOpenTruncate) os |= O_TRUNC;
  if (flags & kOpenAppend) os |= O_APPEND;
  return os;
}

mode_t ProcessUmask() {
  static const mode_t mask = [] {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }();
  return mask;
}

// `path` as the system takes it: a copy only when it holds "\\" separators.
class Native {
 public:
  explicit Native(const std::string& path) : path_(path) {
    if (path.find('\\') != std::string::npos) {
      converted_ = NativePath(path);
      path_ = converted_;
    }
  }
  Native(const Native&) = delete;
  Native& operator=(const Native&) = delete;
  const char* c_str() const { return path_.get().c_str(); }
  const std::string& str() const { return path_; }

 private:
  std::reference_wrapper<const std::string> path_;
  std::string converted_;
};

std::string TemporaryName(const std::string& path) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string name = path;
  name += kTemporaryMark;
  for (size_t i = 0; i < kTemporarySuffix; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
  return name;
}

}  // namespace

FsKind KindOfErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return FsKind::kNotFound;
    case EEXIST:
      return FsKind::kExists;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return FsKind::kNoSpace;
    case EROFS:
      return FsKind::kReadOnly;
    case EACCES:
    case EPERM:
      return FsKind::kDenied;
    case EWOULDBLOCK:
      return FsKind::kBusy;
    case EIO:
      return FsKind::kIo;
    default:
      return FsKind::kOther;
  }
}

std::string ErrnoText(int error) {
  if (error == kNotRegularFile) return "not a regular file";
  char buffer[256];
  // The GNU strerror_r, which answers its text (in the buffer or a static one).
  return ::strerror_r(error, buffer, sizeof buffer);
}

std::string FsError::Text() const { return std::string(OpText(op)) + " " + path + ": " + ErrnoText(error); }

bool FileInfo::IsRegular() const { return S_ISREG(mode); }
bool FileInfo::IsFolder() const { return S_ISDIR(mode); }

FsResult<std::unique_ptr<File>> PosixFileSystem::Open(const std::string& path, unsigned flags, unsigned mode) {
  const Native native(path);
  if ((flags & (kOpenCreate | kOpenExclusive)) == (kOpenCreate | kOpenExclusive)) {
    // The open makes the file, or fails on any name that is there (a FIFO or a link too): what it
    // opens is a new regular file, with nothing to wait for and nothing to check.
    const int fd = OpenNative(native.str(), OpenFlags(flags) | O_NOCTTY, mode);
    if (fd < 0) return FsError{FsOp::kOpen, errno, native.str()};
    return std::unique_ptr<File>(std::make_unique<PosixFile>(native.str(), UniqueFd(fd)));
  }
  // Without O_NONBLOCK, opening a FIFO waits for its other end, for ever when there is none; with
  // it the open returns (or, writing, fails with ENXIO, as a socket does) and the type is seen.
  const int fd = OpenNative(native.str(), OpenFlags(flags) | O_NONBLOCK | O_NOCTTY, mode);
  const bool any_kind = (flags & kOpenAnyKind) != 0;
  if (fd < 0) return FsError{FsOp::kOpen, errno == ENXIO && !any_kind ? kNotRegularFile : errno, native.str()};
  UniqueFd held(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return FsError{FsOp::kOpen, errno, native.str()};
  if (!any_kind && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    return FsError{FsOp::kOpen, kNotRegularFile, native.str()};
  }
  // Reads and writes of the file itself wait as they always do.
  const int status = ::fcntl(fd, F_GETFL);
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return FsError{FsOp::kOpen, errno, native.str()};
  return std::unique_ptr<File>(std::make_unique<PosixFile>(native.str(), std::move(held)));
}

FsStatus PosixFileSystem::Rename(const std::string& from, const std::string& to) {
  const Native native_from(from);
  if (::rename(native_from.c_str(), Native(to).c_str()) != 0) return FsError{FsOp::kRename, errno, native_from.str()};
  return {};
}

FsStatus PosixFileSystem::Remove(const std::string& path) {
  const Native native(path);
  if (::unlink(native.c_str()) != 0) return FsError{FsOp::kRemove, errno, native.str()};
  return {};
}

FsResult<std::vector<std::string>> PosixFileSystem::List(const std::string& folder) {
  const Native native(folder);
  DIR* dir = ::opendir(native.c_str());
  if (!dir) return FsError{FsOp::kList, errno, native.str()};
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) return FsError{FsOp::kList, error, native.str()};
  return names;
}

FsResult<FileInfo> PosixFileSystem::Stat(const std::string& path) {
  const Native native(path);
  struct stat st;
  if (::stat(native.c_str(), &st) != 0) return FsError{FsOp::kStat, errno, native.str()};
  return InfoOf(st);
}

PosixFileSystem::PosixFileSystem() = default;
PosixFileSystem::~PosixFileSystem() = default;

FsStatus PosixFileSystem::SyncAll(const std::string& path) {
  const Native native(path);
  const int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return FsError{FsOp::kOpen, errno, native.str()};
  UniqueFd held(fd);
  // A background flush of the same file system may have met (and so used up) a write-back
  // error that this flush would otherwise report.
  int background_error = 0;
  if (write_back_) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return FsError{FsOp::kStat, errno, native.str()};
    background_error = write_back_->Settle(st.st_dev);
  }
  // syncfs reports the write-back errors of the file system since the descriptor was opened.
  if (::syncfs(fd) != 0) return FsError{FsOp::kSync, errno, native.str()};
  if (background_error != 0) return FsError{FsOp::kSync, background_error, native.str()};
  return {};
}

void PosixFileSystem::WriteBackSoon(const std::string& path) {
  if (!write_back_) write_back_ = std::make_unique<WriteBack>();
  write_back_->Start(Native(path).str());
}

unsigned PosixFileSystem::BackgroundFlushes() const { return write_back_ ? write_back_->Flushes() : 0; }

FsResult<std::string> PosixFileSystem::ReadLink(const std::string& path) {
  const Native native(path);
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(native.c_str(), target.data(), target.size());
    if (n < 0) return FsError{FsOp::kStat, errno, native.str()};
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    // Perhaps cut short: again with room to spare.
    target.resize(target.size() * 2);
  }
}

FsResult<std::string> ReadAll(FileSystem& fs, const std::string& path) {
  auto file = fs.Open(path, kOpenRead);
  if (!file) return file.error();
  auto info = (*file)->Info();
  if (!info) return info.error();
  if (info->IsFolder()) return FsError{FsOp::kRead, EISDIR, (*file)->path()};
  std::string data;
  // The size is a hint: a file may grow or shrink meanwhile, and some report none.
  data.resize(static_cast<size_t>(std::max<int64_t>(info->size, 0)) + 1);
  size_t done = 0;
  for (;;) {
    if (done == data.size()) data.resize(data.size() * 2 + 65536);
    auto n = (*file)->ReadAt(data.data() + done, data.size() - done, static_cast<int64_t>(done));
    if (!n) return n.error();
    if (*n == 0) break;
    done += *n;
  }
  data.resize(done);
  return data;
}

FsStatus SyncPath(FileSystem& fs, const std::string& path) {
  auto file = fs.Open(path, kOpenRead);
  if (!file) return file.error();
  FsStatus synced = (*file)->Sync();
  if (!synced && synced.error().error == EINVAL) {
    auto info = (*file)->Info();
    if (info && info->IsFolder()) return {};
  }
  return synced;
}

FsResult<std::unique_ptr<File>> ReplaceAtomic(FileSystem& fs, const std::string& path,
                                              const std::function<FsStatus(File&)>& fill) {
  const auto old = fs.Stat(path);
  const unsigned mode = old && old->IsRegular() ? (old->mode & 07777) : (0666 & ~ProcessUmask());
  std::string temp;
  std::unique_ptr<File> file;
  for (int attempt = 0; !file; ++attempt) {
    temp = TemporaryName(path);
    auto created = fs.Open(temp, kOpenRead | kOpenWrite | kOpenCreate | kOpenExclusive, 0600);
    if (created) {
      file = std::move(*created);
      // Held while the file is filled: a temporary file that can be locked is left over from a
      // replace that was cut short (see IsReplaceTemporary).
      (void)file->TryLock();
    } else if (created.error().kind() != FsKind::kExists || attempt == 99) {
      return created.error();
    }
  }
  auto failed = [&](const FsError& error) -> FsResult<std::unique_ptr<File>> {
    file.reset();
    (void)fs.Remove(temp);
    return error;
  };
  if (FsStatus s = fill(*file); !s) return failed(s.error());
  if (FsStatus s = file->SetMode(mode); !s) return failed(s.error());
  if (FsStatus s = file->Sync(); !s) return failed(s.error());
  if (FsStatus s = fs.Rename(temp, path); !s) return failed(s.error());
  // The rename is in place; a folder that cannot be flushed leaves it to the system's own time.
  (void)SyncPath(fs, FolderOf(NativePath(path)));
  // Handed back under its own name, for what later reports of it say, unless someone replaced it
  // again meanwhile.
  auto reopened = fs.Open(path, kOpenRead | kOpenWrite);
  if (reopened) {
    auto written = file->Info();
    auto named = (*reopened)->Info();
    if (written && named && written->dev == named->dev && written->ino == named->ino) return std::move(*reopened);
  }
  return file;
}

FsStatus ReplaceAtomic(FileSystem& fs, const std::string& path, std::string_view data) {
  auto file = ReplaceAtomic(fs, path, [&](File& out) { return out.Write(data); });
  if (!file) return file.error();
  // Flushed already: a failure to close can lose nothing any more.
  (void)(*file)->Close();
  return {};
}

bool IsReplaceTemporary(std::string_view name, std::string_view target_name) {
  return name.size() == target_name.size() + kTemporaryMark.size() + kTemporarySuffix &&
         name.starts_with(target_name) && name.substr(target_name.size(), kTemporaryMark.size()) == kTemporaryMark;
}

FsResult<std::unique_ptr<File>> CreateNewFile(FileSystem& fs, NewFileLog* log, const std::string& path,
                                              bool look_first) {
  if (log && look_first) {
    // A name that is taken is never announced: the files of a message that did not finish are
    // removed by what it announced, and a taken name is another file's.
    auto seen = fs.Stat(path);
    if (seen) return FsError{FsOp::kOpen, EEXIST, NativePath(path)};
    if (seen.error().kind() != FsKind::kNotFound) return seen.error();
  }
  if (log) {
    if (FsStatus announced = log->BeforeCreate(path); !announced) return announced.error();
  }
  auto file = fs.Open(path, kOpenWrite | kOpenCreate | kOpenExclusive);
  if (!file && log) log->NotCreated(path);
  return file;
}

}  // namespace brivel
