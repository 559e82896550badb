/*
 * Checks the log stamp, the conversion to local time under a changed TZ, and day counts as numbers
 * and as text.
 */
#include "platform/os/local_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace brivel {
namespace {

TEST(LocalTime, LogStampFormat) {
  // 59 s and 999 ms are dropped, not rounded up to 07:09.
  LocalTime t{2024, 5, 6, 7, 8, 59, 999};
  EXPECT_EQ(LogStamp(t), "2024-05-06 07:08\t");
}

TEST(LocalTime, FollowsTimeZoneVariable) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may overwrite what `old` points to; from here on `old` only tells
  // whether TZ was set.
  std::string saved = old ? old : "";
  // 2024-05-06 05:08:00 UTC
  auto when = std::chrono::system_clock::from_time_t(1714972080);
  setenv("TZ", "UTC0", 1);
  tzset();
  EXPECT_EQ(LogStamp(ToLocalTime(when)), "2024-05-06 05:08\t");
  // POSIX counts the offset west of UTC, so CET-1 is UTC+1; May falls in summer time, UTC+2, which
  // turns 05:08 into 07:08.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  tzset();
  EXPECT_EQ(LogStamp(ToLocalTime(when)), "2024-05-06 07:08\t");
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(DayCount, KnownDates) {
  EXPECT_EQ(DayCount(LocalTime{1899, 12, 30}), 0.0);
  EXPECT_EQ(DayCount(LocalTime{1900, 1, 1}), 2.0);
  EXPECT_EQ(DayCount(LocalTime{2024, 5, 6}), 45418.0);
  EXPECT_EQ(DayCount(LocalTime{2024, 5, 6, 6, 0, 0, 0}), 45418.25);
}

TEST(FormatDayCount, GeneralFormatFifteenDigits) {
  struct Case {
    LocalTime t;
    char sep;
    const char* text;
  } cases[] = {
      {{2024, 5, 6, 0, 0, 0, 0}, '.', "45418"},
      {{2024, 5, 6, 6, 0, 0, 0}, '.', "45418.25"},
      {{2024, 5, 6, 6, 0, 0, 0}, ',', "45418,25"},
      {{2024, 5, 6, 12, 0, 0, 0}, '.', "45418.5"},
      // 16:48:35 is 0.70040509259259... of a day: ten fraction digits, rounded.
      {{2024, 5, 6, 16, 48, 35, 0}, '.', "45418.7004050926"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDayCount(DayCount(c.t), c.sep), c.text);
  }
}

// One millisecond is about 1.16e-8 of a day, some 116 steps of the tenth fraction digit.
TEST(FormatDayCount, DistinctMillisecondsGiveDistinctNames) {
  LocalTime a{2024, 5, 6, 16, 48, 35, 1};
  LocalTime b{2024, 5, 6, 16, 48, 35, 2};
  EXPECT_NE(FormatDayCount(DayCount(a), '.'), FormatDayCount(DayCount(b), '.'));
}

}  // namespace
}  // namespace brivel
