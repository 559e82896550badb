#pragma once

// The file system as the program's storage reaches it: the store's message files, the decoder's
// attachment files, the ini writer and the register go through one FileSystem, built in main and
// passed down, so that a test can put one in its place that fails a chosen operation or "crashes"
// (platform/testing/fault_file_system.h).
//
// Paths are program paths ("\" separators allowed, see NativePath); an implementation turns them
// into the system's own. Nothing here throws; every operation answers an FsResult.

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/os/error.h"
#include "platform/os/result.h"

namespace brivel {

class WriteBack;

// The operation that failed.
enum class FsOp { kOpen, kRead, kWrite, kSync, kRename, kRemove, kList, kStat, kLock, kClose };

// What a failure means to the program.
enum class FsKind {
  kNotFound,  // no such file or folder (ENOENT, ENOTDIR)
  kExists,    // the name is taken (EEXIST)
  kNoSpace,   // disk full, quota exceeded, file too large (ENOSPC, EDQUOT, EFBIG)
  kReadOnly,  // read-only file system (EROFS)
  kDenied,    // no permission (EACCES, EPERM)
  kBusy,      // a lock held by another process (EWOULDBLOCK)
  kIo,        // the device failed (EIO)
  kOther,
};

// The error of an Open refused because the path names neither a regular file nor a folder (a
// FIFO, a socket, a device): nothing the program reads or writes through the file system is one,
// and opening a FIFO would wait for its other end. The system has no errno of its own for it;
// this one lies beyond every errno, and its text is "not a regular file".
inline constexpr int kNotRegularFile = 1 << 20;

// The one mapping of errno values to a kind (ErrnoText, in platform/os/error.h, gives the
// system's text).
FsKind KindOfErrno(int error);

// A failed operation: which, the system's errno and the path it was made on.
struct FsError {
  FsOp op = FsOp::kOpen;
  int error = 0;
  std::string path;

  FsKind kind() const { return KindOfErrno(error); }
  // "cannot write /home/anna/mail/headers.ini: No space left on device"
  std::string Text() const;
};

// A value, or the failure that prevented it. FsResult<> (FsStatus) carries no value.
template <class T = std::monostate>
using FsResult = Result<T, FsError>;
using FsStatus = FsResult<>;

// A failure of the file system, raised by the code that reports failures as exceptions (the
// store, the decoder's attachment files, the ini writer).
class FsException : public Error {
 public:
  explicit FsException(FsError error) : Error(error.Text()), error_(std::move(error)) {}
  const FsError& error() const { return error_; }

 private:
  FsError error_;
};

struct FileInfo {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t size = 0;
  timespec mtime{};
  timespec ctime{};
  unsigned mode = 0;  // type and permission bits, as stat gives them
  bool IsRegular() const;
  bool IsFolder() const;
};

// An open file. Destroying it closes it without a report; Close reports.
class File {
 public:
  virtual ~File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // The path it was opened with.
  const std::string& path() const { return path_; }

  // Writes all of `data` at the current position (at the end when opened for appending).
  virtual FsStatus Write(std::string_view data) = 0;
  // Writes all of `data` at `offset`; the current position does not move.
  virtual FsStatus WriteAt(std::string_view data, int64_t offset) = 0;
  // Reads up to `length` bytes at `offset`; fewer only at the end of the file.
  virtual FsResult<size_t> ReadAt(char* data, size_t length, int64_t offset) = 0;
  virtual FsStatus Truncate(int64_t size) = 0;
  // Flushes the file's data (a folder's entries, for a folder) to stable storage.
  virtual FsStatus Sync() = 0;
  virtual FsResult<FileInfo> Info() = 0;
  // Sets the permission bits exactly, whatever the umask.
  virtual FsStatus SetMode(unsigned mode) = 0;
  // Appends `length` bytes of `source` from `offset` at the current position.
  virtual FsStatus CopyFrom(File& source, int64_t offset, int64_t length) = 0;
  // Takes an exclusive lock on the file, shared with nobody, held until the file is closed.
  // kBusy when another open file holds it; never waits.
  virtual FsStatus TryLock() = 0;
  // Closes the file; the file is unusable afterwards, whatever the answer.
  virtual FsStatus Close() = 0;

 protected:
  explicit File(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// How Open opens a file: a combination of these.
enum FsOpen : unsigned {
  kOpenRead = 1u << 0,
  kOpenWrite = 1u << 1,
  kOpenCreate = 1u << 2,     // create when missing
  kOpenExclusive = 1u << 3,  // with kOpenCreate: fail with kExists when the name is taken
  kOpenTruncate = 1u << 4,
  kOpenAppend = 1u << 5,  // every Write goes to the end of the file
  // A file of any kind, not only a regular file or a folder: a terminal, a pipe, /dev/null (the
  // log may be one). A FIFO that no process reads fails at once (ENXIO) instead of waiting.
  kOpenAnyKind = 1u << 6,
};

// The file system. One thread uses it at a time, unless an implementation says otherwise.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // `flags` of FsOpen; `mode` is the permission of a created file, before the umask. A folder
  // can be opened for reading, to Sync its entries. Only a regular file or a folder is opened
  // (unless kOpenAnyKind), and the open never waits: anything else (a FIFO, a socket, a device)
  // fails with kNotRegularFile.
  virtual FsResult<std::unique_ptr<File>> Open(const std::string& path, unsigned flags, unsigned mode = 0666) = 0;
  // Renames `from` to `to`, replacing a file named `to` in one step.
  virtual FsStatus Rename(const std::string& from, const std::string& to) = 0;
  virtual FsStatus Remove(const std::string& path) = 0;
  // The names in a folder ("." and ".." left out), in no particular order.
  virtual FsResult<std::vector<std::string>> List(const std::string& folder) = 0;
  // Follows symbolic links.
  virtual FsResult<FileInfo> Stat(const std::string& path) = 0;
  // The text of the symbolic link `path`: the native path it names, relative to the link's folder
  // unless it begins with "/". A failure when `path` is no symbolic link (EINVAL) or is missing.
  virtual FsResult<std::string> ReadLink(const std::string& path) = 0;
  // Flushes everything written to the file system that holds `path` (a file or a folder) to
  // stable storage, every file's data and every folder's entries, in one step: what many
  // File::Sync calls would do, at about the cost of one.
  virtual FsStatus SyncAll(const std::string& path) = 0;
  // Starts flushing the file system that holds `path` in the background and returns at once, so
  // that a later SyncAll of it has less to wait for; an error that flush meets is answered by
  // that SyncAll. Only a hint: a file system may do nothing.
  virtual void WriteBackSoon(const std::string& path) { (void)path; }
};

// The system's own file system. Unlike other file systems, any thread may use it at the same
// time as another (the log is written from the watchdog's thread too); WriteBackSoon only from
// one thread.
class PosixFileSystem final : public FileSystem {
 public:
  PosixFileSystem();
  ~PosixFileSystem() override;
  FsResult<std::unique_ptr<File>> Open(const std::string& path, unsigned flags, unsigned mode = 0666) override;
  FsStatus Rename(const std::string& from, const std::string& to) override;
  FsStatus Remove(const std::string& path) override;
  FsResult<std::vector<std::string>> List(const std::string& folder) override;
  FsResult<FileInfo> Stat(const std::string& path) override;
  FsResult<std::string> ReadLink(const std::string& path) override;
  FsStatus SyncAll(const std::string& path) override;
  // Flushes on a thread of its own (platform/write_back.h), started with the first call.
  void WriteBackSoon(const std::string& path) override;
  // Background flushes done so far (for tests).
  unsigned BackgroundFlushes() const;

 private:
  std::unique_ptr<WriteBack> write_back_;
};

// ---- Built on the interface, so that a file system put in its place sees every step ----

// The whole content of a file.
FsResult<std::string> ReadAll(FileSystem& fs, const std::string& path);

// Flushes a file, or a folder's entries, to stable storage. A folder whose file system cannot
// flush folders counts as flushed.
FsStatus SyncPath(FileSystem& fs, const std::string& path);

// Replaces `path` atomically: `fill` writes the new content into a temporary file beside it
// (`path` + ".tmp-" and six characters), which is given the permission bits of the file it
// replaces (or those an ordinary create gives), flushed to stable storage and renamed over
// `path`; then the folder is flushed. On any failure the old file stays as it was and the
// temporary file is removed. On success the new file is handed back, open for reading and
// writing.
FsResult<std::unique_ptr<File>> ReplaceAtomic(FileSystem& fs, const std::string& path,
                                              const std::function<FsStatus(File&)>& fill);
// The same with the new content given whole; the new file is closed.
FsStatus ReplaceAtomic(FileSystem& fs, const std::string& path, std::string_view data);

// Whether `name` is the name of a temporary file that ReplaceAtomic makes for a file named
// `target_name` (both without folder). ReplaceAtomic holds a lock (File::TryLock) on it while it
// fills it, so one that can be locked is left over from a replace that was cut short.
bool IsReplaceTemporary(std::string_view name, std::string_view target_name);

// Told about every file the store and the decoder create, before it is created, so that files a
// message leaves behind when its storing never finishes can be found again.
class NewFileLog {
 public:
  virtual ~NewFileLog() = default;
  // Called before the file `path` is created. A failure stops the create.
  virtual FsStatus BeforeCreate(const std::string& path) = 0;
  // The create announced last did not happen (the name was taken after all, or it failed).
  virtual void NotCreated(const std::string& path) = 0;
};

// Creates `path` for writing only when no file of that name exists, so that nothing is ever
// replaced. kExists when the name is taken. With a `log`, the create is announced before it is
// made, and withdrawn when it fails. With `look_first`, a name that is seen taken is not announced
// at all: for names that are often taken (attachments named alike), so that a run cut off between
// the announcement and its withdrawal never leaves another file's name announced.
FsResult<std::unique_ptr<File>> CreateNewFile(FileSystem& fs, NewFileLog* log, const std::string& path,
                                              bool look_first = true);

}  // namespace brivel
