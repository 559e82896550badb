#include "run/log.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <thread>

#include "platform/os/clock.h"
#include "platform/os/file_system.h"
#include "platform/testing/fault_file_system.h"
#include "platform/testing/fixed_clock.h"
#include "platform/testing/temp_dir.h"
#include "run/settings.h"
#include "testsupport/wait.h"

namespace brivel {
namespace {

using testing::ReadFile;
using testing::FixedClock;
using testing::TempDir;
using testing::WriteFile;

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::sys_days;

// Monday, 4 January 2027, 21:05:30 UTC.
const std::chrono::system_clock::time_point kWhen =
    sys_days{std::chrono::year{2027} / 1 / 4} + hours(21) + minutes(5) + std::chrono::seconds(30);

// Sets TZ for its lifetime, then puts back what was there.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = getenv("TZ")) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    if (saved_) setenv("TZ", saved_->c_str(), 1); else unsetenv("TZ");
    tzset();
  }
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

TEST(AppendLog, EntryIsTheClocksLocalStampATabAndTheTextByteForByte) {
  const struct {
    const char* zone;
    const char* stamp;
  } cases[] = {
      {"UTC0", "2027-01-04 21:05\t"},
      {"XYZ-5", "2027-01-05 02:05\t"},  // five hours ahead: the next day
      {"XYZ+9:30", "2027-01-04 11:35\t"},
  };
  PosixFileSystem fs;
  const FixedClock clock(kWhen);
  for (const auto& c : cases) {
    TempDir dir;
    const ScopedTimeZone zone(c.zone);
    EXPECT_TRUE(AppendLog(fs, clock, dir / "x.log", "77\tTimeout\r\n").ok());
    EXPECT_TRUE(AppendLog(fs, clock, dir / "x.log", "no line end").ok());
    EXPECT_EQ(ReadFile(dir / "x.log"), std::string(c.stamp) + "77\tTimeout\r\n" + c.stamp + "no line end") << c.zone;
  }
}

TEST(ServerLineForLog, CutsToTheRoomAndShowsControlCharactersAsQuestionMarks) {
  const std::string room(510, 'x');
  const std::pair<std::string, std::string> cases[] = {
      {"-ERR locked\r\n", "-ERR locked\r\n"},
      {"-ERR lf only\n", "-ERR lf only\r\n"},
      {"-ERR cut off", "-ERR cut off\r\n"},
      {"", "\r\n"},
      {"a\tb\rc\x1b[0m\x01\x7f\xe4\r\r\n", "a\tb?c?[0m?\x7f\xe4?\r\n"},
      {std::string("z\0z\r\n", 5), "z?z\r\n"},
      {room + "\r\n", room + "\r\n"},
      {room + "y\r\n", room.substr(0, 505) + "[cut]\r\n"},
      {std::string(65000, '\x1b'), std::string(505, '?') + "[cut]\r\n"},
  };
  for (const auto& [line, logged] : cases) {
    EXPECT_EQ(ServerLineForLog(line), logged) << line.substr(0, 40);
    EXPECT_LE(ServerLineForLog(line).size(), kMaxLoggedServerLine);
    EXPECT_EQ(ServerLineInDetail(line) + "\r\n", logged) << line.substr(0, 40);
  }
}

TEST(AppendLog, EntryThatCannotBeWrittenIsLostAndTheErrorSaysWhy) {
  TempDir dir;
  PosixFileSystem posix;
  const FixedClock clock(kWhen);
  const FsStatus unnamed = AppendLog(posix, clock, "", "x");
  ASSERT_FALSE(unnamed.ok());
  EXPECT_EQ(unnamed.error().kind(), FsKind::kNotFound);
  const FsStatus no_folder = AppendLog(posix, clock, dir / "missing/folder/x.log", "x");
  ASSERT_FALSE(no_folder.ok());
  EXPECT_EQ(no_folder.error().kind(), FsKind::kNotFound);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));

  testing::FaultFileSystem full(posix);
  full.FailAt(testing::kFaultWrite, 1, ENOSPC, true);
  const FsStatus written = AppendLog(full, clock, dir / "full.log", "6\tConnection failed\r\n");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().op, FsOp::kWrite);
  EXPECT_EQ(written.error().kind(), FsKind::kNoSpace);
  EXPECT_EQ(ReadFile(dir / "full.log"), "") << "nothing of the entry is written";
}

TEST(AppendLog, WritesIntoFilesOfAnyKindAndNeverWaitsForAReader) {
  TempDir dir;
  PosixFileSystem fs;
  const FixedClock clock(kWhen);
  const ScopedTimeZone zone("UTC0");
  EXPECT_TRUE(AppendLog(fs, clock, "/dev/null", "x").ok());

  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const FsStatus unread = AppendLog(fs, clock, fifo, "x");
  ASSERT_FALSE(unread.ok()) << "a FIFO nobody reads loses the entry at once";
  EXPECT_EQ(unread.error().error, ENXIO);

  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_TRUE(AppendLog(fs, clock, fifo, "77\tTimeout\r\n").ok());
  char got[64] = {};
  const ssize_t n = ::read(reader, got, sizeof got);
  ::close(reader);
  EXPECT_EQ(std::string(got, n > 0 ? static_cast<size_t>(n) : 0), "2027-01-04 21:05\t77\tTimeout\r\n");
}

TEST(AppendLog, EntriesOfTwoThreadsNeverMix) {
  TempDir dir;
  const std::string path = dir / "threads.log";
  const std::string a = std::string(3000, 'a') + "\r\n";
  const std::string b = std::string(3000, 'b') + "\r\n";
  PosixFileSystem fs;
  const SystemClock clock{};
  std::thread t1([&] { for (int i = 0; i < 200; ++i) (void)AppendLog(fs, clock, path, a); });
  std::thread t2([&] { for (int i = 0; i < 200; ++i) (void)AppendLog(fs, clock, path, b); });
  t1.join();
  t2.join();
  std::string text = ReadFile(path);
  ASSERT_EQ(text.size(), 400 * (17 + 3002));
  for (size_t pos = 0; pos < text.size(); pos += 17 + 3002) {
    std::string body = text.substr(pos + 17, 3002);
    EXPECT_TRUE(body == a || body == b) << "entry at " << pos << " is mixed";
  }
}

class OutcomeTest : public ::testing::Test {
 protected:
  TempDir dir;
  tsettings s;
  PosixFileSystem fs;
  const FixedClock clock{kWhen};
  const ScopedTimeZone zone{"UTC0"};
  static constexpr const char* kStamp = "2027-01-04 21:05\t";
  void SetUp() override {
    s.LogFile = dir / "run.log";
    s.ResultFile = dir / "result.txt";
  }
  std::function<void(const std::string&)> Log() {
    return [this](const std::string& text) { (void)AppendLog(fs, clock, s.LogFile, text); };
  }
};

TEST_F(OutcomeTest, ResultFollowsTheLogFilesExistenceAndALostEntry) {
  WriteResult(fs, clock, s);
  EXPECT_EQ(ReadFile(s.ResultFile), std::string(kStamp) + "OK");
  WriteResult(fs, clock, s, true);
  EXPECT_EQ(ReadFile(s.ResultFile), std::string(kStamp) + "OK" + kStamp + "FAIL")
      << "an entry that was lost fails the run without a log file; entries are appended on one line";
  std::filesystem::remove(s.ResultFile);
  ASSERT_TRUE(AppendLog(fs, clock, s.LogFile, "7\tInvalid Host\r\n").ok());
  WriteResult(fs, clock, s);
  s.LogFile.clear();
  WriteResult(fs, clock, s);
  EXPECT_EQ(ReadFile(s.ResultFile), std::string(kStamp) + "FAIL" + kStamp + "OK") << "without a log file the outcome is OK";
  s.ResultFile.clear();
  WriteResult(fs, clock, s);  // no result file: nothing written anywhere
}

TEST_F(OutcomeTest, ResultThatCannotBeWrittenIsLostQuietly) {
  testing::FaultFileSystem full(fs);
  full.FailAt(testing::kFaultWrite, 1, ENOSPC, true);
  WriteResult(full, clock, s);
  EXPECT_EQ(ReadFile(s.ResultFile), "");
}

TEST_F(OutcomeTest, FollowUpProgramIsStartedAndAMissingOneIsLoggedAfterTheResult) {
  const std::string marker = dir / "ran";
  // The marker appears whole, renamed into place.
  WriteFile(dir / "after.sh", "#!/bin/sh\necho \"$1\" > \"$2.part\" && mv \"$2.part\" \"$2\"\n");
  std::filesystem::permissions(dir / "after.sh", std::filesystem::perms::owner_all);
  s.RunAfter = (dir / "after.sh") + " hello " + marker;
  WriteResult(fs, clock, s);
  RunFollowUp(s, Log());
  EXPECT_TRUE(testsupport::WaitUntil([&] { return std::filesystem::exists(marker); }));
  EXPECT_EQ(ReadFile(marker), "hello\n");
  EXPECT_EQ(ReadFile(s.ResultFile), std::string(kStamp) + "OK");
  EXPECT_FALSE(std::filesystem::exists(s.LogFile));

  s.RunAfter = dir / "no-such-program --flag";
  RunFollowUp(s, Log());
  EXPECT_EQ(ReadFile(s.LogFile), std::string(kStamp) + "56\tFailed to run program " + s.RunAfter + "\r\n");
}

}  // namespace
}  // namespace brivel
