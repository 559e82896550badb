/*
 * Checks how a message file gets a name of its own when the clock gives a reading already used.
 * NextTimeStampName steps a time-stamp name by its smallest shown unit, and ClaimMessageFile takes
 * such steps until a name is neither on disk nor known to the caller's callback. The first tests
 * need only strings and day counts, while the claiming tests work on real temporary folders.
 */
#include "store/message_name.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/os/local_time.h"
#include "platform/testing/temp_dir.h"

namespace brivel {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

TEST(NextTimeStampName, StepsTheLastShownPlace) {
  struct Case {
    const char* name;
    const char* next;
  } cases[] = {
      {"45000.25", "45000.2500000001"},
      {"45000", "45000.0000000001"},  // midnight: the fraction appears
      {"45000.0000000009", "45000.000000001"},
      {"45000.9999999999", "45001"},
      {"99999.9999999999", "100000"},  // one whole digit more leaves nine fraction digits
      {"100000.123456789", "100000.12345679"},
      {"45000,5", "45000,5000000001"},  // the name's own separator is kept
      {"123456789012345", "123456789012346"},
      {"0.5", "0.500000000000001"},
  };
  // A name carries up to fifteen significant digits, trailing zeros dropped: five whole digits
  // leave ten for the fraction, so 45000.25 steps by 0.0000000001.
  for (const auto& c : cases) {
    auto next = NextTimeStampName(c.name, '.');
    ASSERT_TRUE(next) << c.name;
    EXPECT_EQ(*next, c.next) << c.name;
  }
  // The separator passed in matters only when the name has no fraction yet.
  EXPECT_EQ(NextTimeStampName("45000", ','), "45000,0000000001");
  for (const char* bad : {"", "x", ".5", "45000.", "45000.2x", "45000.2.5"})
    EXPECT_FALSE(NextTimeStampName(bad, '.')) << bad;
}

TEST(NextTimeStampName, MatchesTheFormatOfTheNextDayCount) {
  // The step agrees with formatting the day count one step later, over a day's worth of times.
  for (int ms_of_day : {1, 999, 21600000, 60515000, 86399999}) {
    LocalTime t{2023, 3, 14, 0, 0, 0, 0};
    // For example, 60515000 ms becomes 16:48:35.000.
    t.hour = ms_of_day / 3600000;
    t.minute = ms_of_day / 60000 % 60;
    t.second = ms_of_day / 1000 % 60;
    t.millisecond = ms_of_day % 1000;
    double d = DayCount(t);
    std::string name = FormatDayCount(d, '.');
    auto next = NextTimeStampName(name, '.');
    ASSERT_TRUE(next);
    // The step is added to the value read back from the name, not to d, which may hold digits the
    // name has rounded away.
    EXPECT_EQ(*next, FormatDayCount(std::stod(name) + 1e-10, '.')) << name;
  }
}

PosixFileSystem files;

TEST(ClaimMessageFile, NeverReplacesAFileAndSkipsNamesTheIndexKnows) {
  TempDir dir;
  const std::string store = dir.path().string();
  WriteFile(dir / "45000.25.txt", "earlier message");
  std::string error;
  auto first = ClaimMessageFile(files, nullptr, store, "45000.25", '.', [](const std::string& name) {
    return name == "45000.2500000001.txt";  // a section the index holds for a file long gone
  }, &error);
  // 45000.25 is on disk and the callback refuses ...01, so the second step wins.
  ASSERT_TRUE(first) << error;
  EXPECT_EQ(first->name, "45000.2500000002.txt");
  EXPECT_EQ(first->path, store + "\\45000.2500000002.txt");
  EXPECT_EQ(ReadFile(dir / "45000.25.txt"), "earlier message");
  // Claiming creates the file, which keeps the name taken for later claims.
  EXPECT_TRUE(std::filesystem::exists(dir / "45000.2500000002.txt"));

  // The same clock reading once more gives yet another name.
  auto second = ClaimMessageFile(files, nullptr, store, "45000.25", '.', nullptr, &error);
  ASSERT_TRUE(second) << error;
  // Without the callback ...01 is free, as no file has that name.
  EXPECT_EQ(second->name, "45000.2500000001.txt");
}

TEST(ClaimMessageFile, FailsWithAReasonWhenTheFolderIsMissing) {
  TempDir dir;
  std::string error;
  EXPECT_FALSE(ClaimMessageFile(files, nullptr, dir / "missing", "45000.25", '.', nullptr, &error));
  EXPECT_NE(error.find("missing"), std::string::npos) << error;
}

TEST(ClaimMessageFile, GivesUpAfterTheAttemptsAllowed) {
  TempDir dir;
  std::string error;
  EXPECT_FALSE(ClaimMessageFile(files, nullptr, dir.path().string(), "45000.25", '.',
                                [](const std::string&) { return true; }, &error, 50));
  EXPECT_FALSE(error.empty());
  // Names refused by the callback leave no file behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
}  // namespace brivel
