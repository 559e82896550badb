/*
 * Exercises the POSIX file system, the helpers built on it and the fault-injecting wrapper, mostly
 * on real files in a temporary folder that a test makes for itself. The helpers take the file
 * system as an argument, so the same ReplaceAtomic runs plainly in one test and with a failure or
 * crash at each of its steps in another. That sweep rests on how FaultFileSystem counts operations
 * and what it keeps after a crash, which have tests of their own. ReadFile and Names look at the
 * disk directly, past the file system under test.
 */
#include "platform/os/file_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/os/files.h"
#include "platform/testing/fault_file_system.h"
#include "platform/testing/temp_dir.h"

namespace brivel {
namespace {

using testing::FaultFileSystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

std::vector<std::string> Names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FileSystem, ErrnoKindsAndTexts) {
  struct Case {
    int error;
    FsKind kind;
  } cases[] = {{ENOENT, FsKind::kNotFound}, {ENOTDIR, FsKind::kNotFound}, {EEXIST, FsKind::kExists},
               {ENOSPC, FsKind::kNoSpace},  {EDQUOT, FsKind::kNoSpace},   {EFBIG, FsKind::kNoSpace},
               {EROFS, FsKind::kReadOnly},  {EACCES, FsKind::kDenied},    {EWOULDBLOCK, FsKind::kBusy},
               {EIO, FsKind::kIo},          {EINVAL, FsKind::kOther}};
  for (const auto& c : cases) EXPECT_EQ(KindOfErrno(c.error), c.kind) << c.error;
  EXPECT_EQ((FsError{FsOp::kWrite, ENOSPC, "/m/headers.ini"}.Text()),
            "cannot write /m/headers.ini: No space left on device");
}

TEST(FileSystem, PosixOperationsReportKindAndPath) {
  TempDir dir;
  PosixFileSystem fs;
  const std::string path = dir / "a.txt";
  auto created = fs.Open(dir.path().string() + "\\a.txt", kOpenWrite | kOpenCreate | kOpenExclusive);
  ASSERT_TRUE(created);
  EXPECT_EQ((*created)->path(), path);  // program paths reach the system with "/" separators
  ASSERT_TRUE((*created)->Write("hello"));
  // Overwrites one byte at offset 0 and leaves the rest: "hello" becomes "Jello".
  ASSERT_TRUE((*created)->WriteAt("J", 0));
  ASSERT_TRUE((*created)->Close());
  EXPECT_EQ(ReadFile(path), "Jello");

  auto again = fs.Open(path, kOpenWrite | kOpenCreate | kOpenExclusive);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), FsKind::kExists);
  EXPECT_EQ(again.error().path, path);
  EXPECT_EQ(fs.Remove(dir / "none").error().kind(), FsKind::kNotFound);
  EXPECT_EQ(fs.Stat(path)->size, 5);
  EXPECT_EQ(*fs.List(dir.path().string()), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(*ReadAll(fs, path), "Jello");

  // A lock is held by one open file at a time, also within one process.
  auto first = fs.Open(path, kOpenRead);
  auto second = fs.Open(path, kOpenRead);
  ASSERT_TRUE((*first)->TryLock());
  EXPECT_EQ((*second)->TryLock().error().kind(), FsKind::kBusy);
  // Closing gives up the lock, so the second open file, refused a moment ago, now gets it.
  ASSERT_TRUE((*first)->Close());
  EXPECT_TRUE((*second)->TryLock());
}

// While it lives, an open of the FIFO `path` that waits for the other end (which nothing here
// should do) is released once the test has waited long enough to call it hung: from then on the
// FIFO's other end is opened and closed again now and then, so that the test fails instead of
// hanging.
class FifoReleaser {
 public:
  explicit FifoReleaser(std::string path)
      : thread_([this, path = std::move(path)] {
          std::unique_lock lock(mutex_);
          // Gives the value of stop_: a test done within two seconds ends the thread here, before
          // it has touched the FIFO.
          if (stopped_.wait_for(lock, std::chrono::seconds(2), [this] { return stop_; })) return;
          // Bounded: 400 rounds of 50 ms make about 20 seconds, after which the thread ends by
          // itself.
          for (int i = 0; i < 400 && !stop_; ++i) {
            // On Linux O_RDWR opens a FIFO with no peer and counts as reader and writer at once,
            // so it releases an open waiting for either end; O_NONBLOCK keeps this thread from
            // waiting itself.
            const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
            stopped_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stop_; });
          }
        }) {}
  ~FifoReleaser() {
    {
      // Set under the mutex, so that the change cannot fall between the thread's check of stop_
      // and its wait, where the notification would be missed. The block ends before the join
      // because the thread needs the mutex to wake up.
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    stopped_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stop_ = false;
  // Must stay the last member: it starts running in the constructor's initializer list and uses
  // the three members above, which have to be built by then.
  std::thread thread_;
};

TEST(FileSystem, AnyKindOpensDevicesAndPipesButNeverWaitsForAReader) {
  TempDir dir;
  PosixFileSystem fs;
  auto null = fs.Open("/dev/null", kOpenWrite | kOpenCreate | kOpenAppend | kOpenAnyKind);
  ASSERT_TRUE(null);
  EXPECT_TRUE((*null)->Write("x"));
  const std::string fifo = dir / "log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Nobody reads the FIFO: a non-blocking open for writing then fails at once with ENXIO, where a
  // blocking one would wait for a reader.
  auto unread = fs.Open(fifo, kOpenWrite | kOpenAppend | kOpenAnyKind);
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().error, ENXIO) << "the system's own reason, not kNotRegularFile";
}

TEST(FileSystem, OpensOnlyRegularFilesAndFoldersAndNeverWaits) {
  TempDir dir;
  PosixFileSystem fs;
  const std::string fifo = dir / "uidl.dat";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string socket_path = dir / "uids.journal";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, so that at least one zero byte of the cleared address is left after the path to
  // end it.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  // Binding creates the socket's file in the folder. Closing the listener does not remove it,
  // which is why the last check still lists it.
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  FifoReleaser releaser(fifo);
  const unsigned flag_sets[] = {kOpenRead, kOpenWrite | kOpenCreate, kOpenRead | kOpenWrite | kOpenCreate,
                                kOpenWrite | kOpenCreate | kOpenAppend, kOpenRead | kOpenWrite,
                                kOpenWrite | kOpenCreate | kOpenTruncate};
  for (const std::string& path : {fifo, socket_path, std::string("/dev/null")}) {
    for (const unsigned flags : flag_sets) {
      auto opened = fs.Open(path, flags);
      ASSERT_FALSE(opened) << path << " " << flags;
      EXPECT_EQ(opened.error().error, kNotRegularFile) << path << " " << flags;
      EXPECT_EQ(opened.error().Text(), "cannot open " + path + ": not a regular file") << path << " " << flags;
    }
    EXPECT_EQ(ReadAll(fs, path).error().error, kNotRegularFile) << path;
  }
  ::close(listener);
  EXPECT_EQ(KindOfErrno(kNotRegularFile), FsKind::kOther);
  // Files and folders open as before, and reads of a file still wait for their bytes.
  WriteFile(dir / "uids.dat", "x");
  EXPECT_EQ(*ReadAll(fs, dir / "uids.dat"), "x");
  EXPECT_TRUE(fs.Open(dir.path().string(), kOpenRead));
  EXPECT_TRUE(SyncPath(fs, dir.path().string()));
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"uidl.dat", "uids.dat", "uids.journal"}));
}

TEST(FileSystem, ReadLinkGivesALinksTextAndFailsForAnythingElse) {
  TempDir dir;
  PosixFileSystem fs;
  WriteFile(dir / "plain.txt", "x");
  // 300 + 1 + 300 = 601 bytes. readlink cuts a text that is too long for its buffer without an
  // error, so only a long target shows whether the buffer is grown.
  const std::string long_target = std::string(300, 'n') + "/" + std::string(300, 'm');  // beyond a first guess
  for (const std::string& target : {std::string("plain.txt"), dir / "plain.txt", std::string("../elsewhere/none"),
                                    long_target}) {
    std::filesystem::remove(dir / "link");
    std::filesystem::create_symlink(target, dir / "link");
    auto text = fs.ReadLink(dir.path().string() + "\\link");
    ASSERT_TRUE(text) << target;
    EXPECT_EQ(*text, target);
  }
  EXPECT_EQ(fs.ReadLink(dir / "plain.txt").error().error, EINVAL);
  EXPECT_EQ(fs.ReadLink(dir / "none").error().kind(), FsKind::kNotFound);
  EXPECT_EQ(fs.ReadLink(dir / "none").error().path, dir / "none");
}

TEST(FileSystem, UniqueFdCloseReportsItsResult) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]);
  EXPECT_EQ(read_end.Close(), 0);
  EXPECT_FALSE(read_end.Valid());
  EXPECT_EQ(read_end.Close(), 0);  // nothing held
  // The descriptor is closed behind the back of `stale`, so its own Close fails and must hand back
  // the errno.
  UniqueFd stale(fds[1]);
  ::close(fds[1]);
  EXPECT_EQ(stale.Close(), EBADF);
}

TEST(ReplaceAtomic, KeepsTheOldFileOrItsModeAndLeavesNoTemporary) {
  TempDir dir;
  PosixFileSystem fs;
  const std::string path = dir / "uids.dat";
  WriteFile(path, "old\r\n");
  // 0604 is not what a usual umask leaves of 0666 (022 would give 0644), so finding it again shows
  // that the mode was carried over from the old file.
  ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
  ASSERT_TRUE(ReplaceAtomic(fs, path, "new\r\n"));
  EXPECT_EQ(ReadFile(path), "new\r\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);

  const std::string fresh = dir / "fresh.dat";
  ASSERT_TRUE(ReplaceAtomic(fs, fresh, "x"));
  // umask() tells the old mask only by setting a new one, so it is cleared and put back at once.
  // With 022 the new file must have 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"fresh.dat", "uids.dat"}));
  EXPECT_TRUE(IsReplaceTemporary("uids.dat.tmp-a1B2c3", "uids.dat"));
  EXPECT_FALSE(IsReplaceTemporary("uids.dat.tmp-a1B2c", "uids.dat"));
  EXPECT_FALSE(IsReplaceTemporary("other.dat.tmp-a1B2c3", "uids.dat"));
}

// Each step of a replace that fails, or a crash at each step, leaves the old file or the new one,
// whole, and nothing else.
TEST(ReplaceAtomic, EveryFailingOrCrashingStepLeavesOldOrNew) {
  PosixFileSystem real;
  int steps = 0;
  {
    TempDir dir;
    FaultFileSystem counting(real);
    ASSERT_TRUE(ReplaceAtomic(counting, dir / "r", "new"));
    steps = counting.Count(testing::kFaultAll);
  }
  ASSERT_GE(steps, 4);  // create, write, mode, sync, rename
  for (int n = 1; n <= steps + 1; ++n) {
    for (bool crash : {false, true}) {
      TempDir dir;
      const std::string path = dir / "r";
      WriteFile(path, "old");
      FaultFileSystem fs(real);
      if (crash) {
        fs.CrashAt(testing::kFaultAll, n);
      } else {
        fs.FailAt(testing::kFaultAll, n, ENOSPC);
      }
      const bool replaced = static_cast<bool>(ReplaceAtomic(fs, path, "new"));
      const std::string now = ReadFile(path);
      EXPECT_TRUE(now == "old" || now == "new") << n << (crash ? " crash" : " fail") << ": " << now;
      // A crash leaves no chance to clean up, so a temporary may remain and the answer is not
      // compared with the content. A plain failure must remove its temporary, and its answer must
      // agree with what the file holds.
      if (!crash) {
        EXPECT_EQ(now, replaced ? "new" : "old") << n;
        EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"r"}) << n;
      }
    }
  }
}

TEST(FaultFileSystem, CrashKeepsWhatWasFlushedOnly) {
  TempDir dir;
  PosixFileSystem real;
  WriteFile(dir / "before", "there before");
  FaultFileSystem fs(real);
  auto flushed = fs.Open(dir / "flushed", kOpenWrite | kOpenCreate);
  ASSERT_TRUE((*flushed)->Write("one"));
  ASSERT_TRUE((*flushed)->Sync());
  ASSERT_TRUE((*flushed)->Write(" two"));  // after the flush: lost
  auto never = fs.Open(dir / "never", kOpenWrite | kOpenCreate);
  ASSERT_TRUE((*never)->Write("not flushed"));
  // Neither the truncation nor the write is flushed, so the crash brings back the old content.
  auto before = fs.Open(dir / "before", kOpenWrite | kOpenTruncate);
  ASSERT_TRUE((*before)->Write("changed"));
  auto moved = fs.Open(dir / "moved.tmp", kOpenWrite | kOpenCreate);
  ASSERT_TRUE((*moved)->Write("renamed"));
  ASSERT_TRUE((*moved)->Sync());
  ASSERT_TRUE(fs.Rename(dir / "moved.tmp", dir / "moved"));
  // Written past the wrapper, so it counts as there before; its removal lasts through the crash,
  // as does the rename above.
  WriteFile(dir / "gone", "x");
  ASSERT_TRUE(fs.Remove(dir / "gone"));

  fs.Crash();
  EXPECT_TRUE(fs.Crashed());
  EXPECT_FALSE((*flushed)->Write("more"));
  EXPECT_FALSE(fs.Open(dir / "x", kOpenWrite | kOpenCreate));
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"before", "flushed", "moved"}));
  EXPECT_EQ(ReadFile(dir / "flushed"), "one");
  EXPECT_EQ(ReadFile(dir / "before"), "there before");
  EXPECT_EQ(ReadFile(dir / "moved"), "renamed");
}

TEST(FaultFileSystem, FailsTheNthOperationOfTheKindsAsked) {
  TempDir dir;
  PosixFileSystem real;
  FaultFileSystem fs(real);
  // The second write puts down 2 of its 4 bytes and then fails: "ab", "cd" and "gh" make "abcdgh".
  fs.FailAt(testing::kFaultWrite, 2, ENOSPC, /*sticky=*/false, /*partial=*/2);
  auto file = fs.Open(dir / "f", kOpenWrite | kOpenCreate);
  ASSERT_TRUE((*file)->Sync());  // not a write: not counted
  ASSERT_TRUE((*file)->Write("ab"));
  FsStatus second = (*file)->Write("cdef");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), FsKind::kNoSpace);
  ASSERT_TRUE((*file)->Write("gh"));  // one failure only
  EXPECT_EQ(ReadFile(dir / "f"), "abcdgh");

  // Sticky: once the first failure has struck, later operations of either kind fail as well, here
  // a rename and another write.
  fs.FailAt(testing::kFaultWrite | testing::kFaultRename, 1, EIO, /*sticky=*/true);
  EXPECT_FALSE((*file)->Write("x"));
  EXPECT_FALSE(fs.Rename(dir / "f", dir / "g"));
  EXPECT_FALSE((*file)->Write("y"));
  // Failed writes count too, and setting a new fault does not start over: ab, cdef, gh, x and y
  // make five.
  EXPECT_EQ(fs.Count(testing::kFaultWrite), 5);
}

// A file system that records which files CreateNewFile announces.
class RecordingLog : public NewFileLog {
 public:
  FsStatus BeforeCreate(const std::string& path) override {
    events.push_back("+" + path);
    return {};
  }
  void NotCreated(const std::string& path) override { events.push_back("-" + path); }
  std::vector<std::string> events;
};

TEST(CreateNewFile, AnnouncesOnlyNamesThatAreFree) {
  TempDir dir;
  PosixFileSystem fs;
  RecordingLog log;
  WriteFile(dir / "taken", "someone's");
  // The name is seen to be taken before it is announced, so the log gets no event for it.
  auto taken = CreateNewFile(fs, &log, dir / "taken");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().kind(), FsKind::kExists);
  ASSERT_TRUE(CreateNewFile(fs, &log, dir / "free"));
  // A link to nowhere passes for a free name until the creation itself fails on it, so its
  // announcement is taken back: "+" and then "-".
  std::filesystem::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_EQ(CreateNewFile(fs, &log, dir / "dangling").error().kind(), FsKind::kExists);
  EXPECT_EQ(log.events, (std::vector<std::string>{"+" + (dir / "free"), "+" + (dir / "dangling"),
                                                  "-" + (dir / "dangling")}));
  EXPECT_EQ(ReadFile(dir / "taken"), "someone's");
}

}  // namespace
}  // namespace brivel
