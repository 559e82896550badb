/*
 * Tests the watchdog that ends a run after too long a silence. The fixture reads settings from a
 * job line and gives the watchdog three callbacks, which count their calls. At a timeout the
 * watchdog first claims the close; only if that is granted does it write the log line, take its
 * steps and call the end. Some tests call Tick themselves for exact counts, others Start its
 * thread and wait on the shared atomic counters.
 */
#include "run/watchdog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include "platform/os/clock.h"
#include "platform/os/local_time.h"
#include "platform/testing/fixed_clock.h"
#include "platform/testing/temp_dir.h"
#include "run/tests/run_testing.h"
#include "testsupport/wait.h"

namespace brivel {
namespace {

using testing::JobPath;

using testing::ReadFile;
using testing::FixedClock;
using testing::TempDir;
using testsupport::WaitUntil;

// Monday, 4 January 2027, 21:05 UTC: the time of every log entry here.
const std::chrono::system_clock::time_point kWhen =
    std::chrono::sys_days{std::chrono::year{2027} / 1 / 4} + std::chrono::hours(21) + std::chrono::minutes(5);

class WatchdogTest : public ::testing::Test {
 protected:
  // Both reads must succeed before a watchdog uses the settings. They live on the heap and the
  // caller has to keep them longer than the watchdog built on them.
  std::unique_ptr<Settings> ReadWith(const std::string& command_line) {
    auto s = std::make_unique<Settings>(SettingsFiles{dir / "brivel.ini", dir / "brivel.log"}, command_line, fs, report);
    EXPECT_TRUE(s->ReadSettings());
    EXPECT_TRUE(s->ReadJobOptions(0));
    return s;
  }
  // fetch_add returns the old value, so only the first caller is granted the close, while refused
  // calls are counted too.
  std::function<bool()> Claim() {
    return [this] { return close_calls.fetch_add(1) == 0; };
  }
  std::function<void(const WatchdogView&)> Steps() {
    return [this](const WatchdogView& view) {
      steps.fetch_add(1);
      EXPECT_TRUE(view.in_force);
    };
  }
  std::function<void()> End() {
    return [this] { ends.fetch_add(1); };
  }
  TempDir dir;
  PosixFileSystem fs;
  const FixedClock clock{kWhen};
  RunReport report{fs, clock};
  std::atomic<int> close_calls{0};
  std::atomic<int> steps{0};
  std::atomic<int> ends{0};
};

TEST_F(WatchdogTest, SilenceLongerThanTimeOutLogsClosesOnceAndEnds) {
  auto settings = ReadWith("/t:50/l:" + JobPath(dir / "job.log") + "/");
  Watchdog dog(*settings, Claim(), Steps(), End());
  ASSERT_TRUE(dog.Start());
  ASSERT_TRUE(WaitUntil([&] { return ends.load() > 0; }));
  std::string log = ReadFile(dir / "job.log");
  // substr throws when the text is shorter than its start, so the length of the time stamp, 17, is
  // checked first.
  ASSERT_GE(log.size(), 17u);
  EXPECT_EQ(log.substr(17), "77\tTimeout\r\n");
  EXPECT_EQ(close_calls.load(), 1);
  EXPECT_EQ(steps.load(), 1);
  EXPECT_EQ(ends.load(), 1);
}

// Each check counts 10 ms; the run ends at the first check whose count exceeds the limit, and
// traffic starts the count again.
TEST_F(WatchdogTest, EndsTheRunAtTheFirstCheckPastTheLimit) {
  // With a limit of 50 the fifth check counts 50, which does not exceed it, and the sixth counts
  // 60 and ends the run. 55 falls at the same check, 60 one later at 70, and 0 or less at the
  // first.
  const struct {
    const char* limit;
    int quiet_checks;
  } cases[] = {{"50", 5}, {"55", 5}, {"60", 6}, {"0", 0}, {"-5", 0}};
  const std::string log = dir / "tick.log";
  for (const auto& c : cases) {
    // Claim grants the close only while its counter is 0, so without this reset the second case
    // would be refused.
    close_calls = steps = ends = 0;
    auto settings = ReadWith(std::string("/t:") + c.limit + "/l:" + JobPath(log) + "/");
    Watchdog dog(*settings, Claim(), Steps(), End());
    for (int i = 0; i < c.quiet_checks; ++i) ASSERT_TRUE(dog.Tick()) << "t:" << c.limit << ", check " << i + 1;
    EXPECT_FALSE(std::filesystem::exists(log)) << "t:" << c.limit;
    EXPECT_FALSE(dog.Tick()) << "t:" << c.limit;
    EXPECT_EQ(ReadFile(log), LogStamp(ToLocalTime(kWhen)) + "77\tTimeout\r\n") << "t:" << c.limit;
    EXPECT_EQ(close_calls.load(), 1);
    EXPECT_EQ(steps.load(), 1);
    EXPECT_EQ(ends.load(), 1);
    // The next case expects no log at first and then exactly one entry.
    std::filesystem::remove(log);
  }

  auto settings = ReadWith("/t:50/l:" + JobPath(log) + "/");
  Watchdog dog(*settings, Claim(), Steps(), End());
  close_calls = steps = ends = 0;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(dog.Tick());
  // The count stands at 50 here; without the reset the next check would reach 60 and end the run.
  dog.ResetIdle();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(dog.Tick()) << "after the traffic, check " << i + 1;
  EXPECT_FALSE(dog.Tick());
  EXPECT_EQ(ends.load(), 1);
}

TEST_F(WatchdogTest, ZeroOrNegativeTimeOutEndsAtTheFirstCheck) {
  for (const char* t : {"/t:0/", "/t:-5/"}) {
    close_calls = 0;
    ends = 0;
    auto settings = ReadWith(std::string(t) + "l:" + JobPath(dir / "zero.log") + "/");
    Watchdog dog(*settings, Claim(), Steps(), End());
    ASSERT_TRUE(dog.Start());
    ASSERT_TRUE(WaitUntil([&] { return ends.load() > 0; })) << t;
  }
}

TEST_F(WatchdogTest, TrafficKeepsItAliveAndStopEndsItSilently) {
  auto settings = ReadWith("/t:2000/l:" + JobPath(dir / "alive.log") + "/");
  Watchdog dog(*settings, Claim(), Steps(), End());
  ASSERT_TRUE(dog.Start());
  // Traffic for twice the time limit in all, counted by the watchdog itself: a line comes after
  // each of its checks and resets the counter.
  int counted = 0;
  while (counted < 2 * 2000) {
    ASSERT_TRUE(WaitUntil([&] { return dog.IdleTicks.load() > 0 || ends.load() > 0; }));
    ASSERT_EQ(ends.load(), 0) << "fired after " << counted << " ms of traffic";
    // Reading and clearing in one step loses no check that falls between the two.
    counted += dog.IdleTicks.exchange(0);
  }
  // Stopped, it never fires again, however long the silence it then counts.
  dog.Stop();
  dog.IdleTicks = 1'000'000;
  // Waiting for the thread first means that it can no longer change the counters checked below.
  dog.Join();
  EXPECT_EQ(ends.load(), 0);
  EXPECT_EQ(close_calls.load(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "alive.log"));
}

TEST_F(WatchdogTest, NothingIsCheckedBeforeSettingsAreInForce) {
  Settings settings(SettingsFiles{dir / "brivel.ini", dir / "brivel.log"}, "", fs, report);
  Watchdog dog(settings, Claim(), Steps(), End());
  ASSERT_TRUE(dog.Start());
  ASSERT_TRUE(WaitUntil([&] { return dog.IdleTicks.load() > 200; }));
  EXPECT_EQ(ends.load(), 0);
  // Once the settings are read the default limit of 5000 ms counts from the same counter.
  dog.IdleTicks = 6000;
  // The counter is already past the default limit, so the next check that sees the settings ends
  // the run, without five seconds of waiting.
  ASSERT_TRUE(settings.ReadSettings());
  ASSERT_TRUE(WaitUntil([&] { return ends.load() > 0; }));
}

TEST_F(WatchdogTest, CloseAlreadyBegunElsewhereLeavesTheEndingToItAndWritesNothing) {
  auto settings = ReadWith("/t:20/l:" + JobPath(dir / "late.log") + "/");
  // The thread that asks, by its task in /proc, which goes when the thread ends.
  std::atomic<pid_t> asker{0};
  // The thread id is stored before the call is counted, so once the test sees the count, asker is
  // valid.
  Watchdog dog(*settings, [&] {
    asker = ::gettid();
    close_calls.fetch_add(1);
    return false;
  }, Steps(), End());
  ASSERT_TRUE(dog.Start());
  ASSERT_TRUE(WaitUntil([&] { return close_calls.load() > 0; }));
  // Once the thread is gone, a late step, ending or log line can no longer slip in after the
  // checks below.
  EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists("/proc/self/task/" + std::to_string(asker.load())); }))
      << "the thread ends by itself after the close path was refused";
  EXPECT_EQ(close_calls.load(), 1);
  EXPECT_EQ(steps.load(), 0);
  EXPECT_EQ(ends.load(), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "late.log")) << "no timeout line for a run that closes";
}

}  // namespace
}  // namespace brivel
