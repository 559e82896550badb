#include "platform/os/write_back.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <string>

#include "platform/os/file_system.h"
#include "platform/testing/temp_dir.h"
#include "testsupport/wait.h"

namespace brivel {
namespace {

using testsupport::WaitUntil;

dev_t DeviceOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_dev;
}

// A background flush may be the first to meet a write-back error, which the kernel then reports
// to nobody else: the flush that counts must still hear of it, once.
TEST(WriteBack, AnErrorOfABackgroundFlushIsAnsweredOnceBySettle) {
  testing::TempDir dir;
  const std::string folder = dir.path().string();
  std::atomic<int> calls{0};
  WriteBack write_back([&](int) { return calls++ == 0 ? EIO : 0; });
  write_back.Start(folder);
  ASSERT_TRUE(WaitUntil([&] { return write_back.Flushes() == 1; }));
  write_back.Start(folder);  // a later flush that succeeds does not clear the error
  ASSERT_TRUE(WaitUntil([&] { return write_back.Flushes() == 2; }));
  EXPECT_EQ(write_back.Settle(DeviceOf(folder)), EIO);
  EXPECT_EQ(write_back.Settle(DeviceOf(folder)), 0);
}

TEST(WriteBack, SettleWaitsForTheFlushUnderWay) {
  testing::TempDir dir;
  const std::string folder = dir.path().string();
  std::atomic<bool> flushing{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  WriteBack write_back([&](int) {
    flushing = true;
    released.wait();
    flushing = false;
    return ENOSPC;
  });
  write_back.Start(folder);
  ASSERT_TRUE(WaitUntil([&] { return flushing.load(); }));
  std::atomic<bool> settling{false};
  auto settled = std::async(std::launch::async, [&] {
    settling = true;
    const int error = write_back.Settle(DeviceOf(folder));
    // Returned only once the flush was over, with what it met.
    return std::make_pair(error, flushing.load());
  });
  ASSERT_TRUE(WaitUntil([&] { return settling.load(); }));
  release.set_value();
  const auto [error, still_flushing] = settled.get();
  EXPECT_EQ(error, ENOSPC);
  EXPECT_FALSE(still_flushing);
}

TEST(WriteBack, NothingToSettleWithoutARequestOrAnOpenableFolder) {
  testing::TempDir dir;
  WriteBack write_back([](int) { return EIO; });
  write_back.Start(dir.path().string() + "/missing");
  EXPECT_EQ(write_back.Settle(DeviceOf(dir.path().string())), 0);
  EXPECT_EQ(write_back.Flushes(), 0u);
}

// The system's file system: a flush in the background, then the flush that counts.
TEST(WriteBack, PosixFileSystemFlushesAheadAndThenWhole) {
  testing::TempDir dir;
  const std::string folder = dir.path().string();
  PosixFileSystem fs;
  auto file = fs.Open(folder + "/a.txt", kOpenWrite | kOpenCreate);
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->Write("stored"));
  ASSERT_TRUE((*file)->Close());
  fs.WriteBackSoon(folder);
  ASSERT_TRUE(WaitUntil([&] { return fs.BackgroundFlushes() >= 1; }));
  EXPECT_TRUE(fs.SyncAll(folder));
}

}  // namespace
}  // namespace brivel
