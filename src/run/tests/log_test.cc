#include "run/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/testing/temp_dir.h"
#include "run/settings.h"
#include "testsupport/wait.h"

namespace brivel {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// "YYYY-MM-DD hh:mm" and a tab: digits where the pattern has "d".
bool IsStamp(std::string_view text) {
  constexpr std::string_view kPattern = "dddd-dd-dd dd:dd\t";
  if (text.size() != kPattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool ok = kPattern[i] == 'd' ? text[i] >= '0' && text[i] <= '9' : text[i] == kPattern[i];
    if (!ok) return false;
  }
  return true;
}

TEST(AppendLog, EntryIsStampTabAndTextByteForByte) {
  TempDir dir;
  AppendLog(dir / "x.log", "77\tTimeout\r\n");
  AppendLog(dir / "x.log", "no line end");
  std::string text = ReadFile(dir / "x.log");
  ASSERT_EQ(text.size(), 17 + 12 + 17 + 11);
  EXPECT_TRUE(IsStamp(text.substr(0, 17))) << text;
  EXPECT_EQ(text.substr(17, 12), "77\tTimeout\r\n");
  EXPECT_TRUE(IsStamp(text.substr(29, 17))) << text;
  EXPECT_EQ(text.substr(46), "no line end");
}

TEST(AppendLog, StampIsLocalTime) {
  TempDir dir;
  std::string saved = getenv("TZ") ? getenv("TZ") : "";
  bool had = getenv("TZ") != nullptr;
  setenv("TZ", "UTC0", 1);
  tzset();
  AppendLog(dir / "utc.log", "x");
  setenv("TZ", "XYZ-5", 1);  // five hours ahead of UTC
  tzset();
  AppendLog(dir / "plus5.log", "x");
  if (had) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
  int h_utc = std::stoi(ReadFile(dir / "utc.log").substr(11, 2));
  int h_plus5 = std::stoi(ReadFile(dir / "plus5.log").substr(11, 2));
  // Two readings of the clock a moment apart; an hour boundary between them moves both.
  EXPECT_TRUE((h_utc + 5) % 24 == h_plus5 || (h_utc + 6) % 24 == h_plus5) << h_utc << " " << h_plus5;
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

TEST(AppendLog, EmptyNameAndUnwritablePlacesLoseTheEntrySilently) {
  TempDir dir;
  AppendLog("", "x");
  AppendLog(dir / "missing/folder/x.log", "x");
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(AppendLog, EntriesOfTwoThreadsNeverMix) {
  TempDir dir;
  const std::string path = dir / "threads.log";
  const std::string a = std::string(3000, 'a') + "\r\n";
  const std::string b = std::string(3000, 'b') + "\r\n";
  std::thread t1([&] { for (int i = 0; i < 200; ++i) AppendLog(path, a); });
  std::thread t2([&] { for (int i = 0; i < 200; ++i) AppendLog(path, b); });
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
  void SetUp() override {
    s.LogFile = dir / "run.log";
    s.ResultFile = dir / "result.txt";
  }
  std::string Result() {
    std::string text = ReadFile(s.ResultFile);
    std::string words;
    for (size_t pos = 0; pos + 17 <= text.size();) {
      size_t next = text.find_first_of('2', pos + 17);  // the next stamp starts with the year
      if (next == std::string::npos) next = text.size();
      words += (words.empty() ? "" : "|") + text.substr(pos + 17, next - pos - 17);
      pos = next;
    }
    return words;
  }
};

TEST_F(OutcomeTest, ResultFollowsTheLogFilesExistence) {
  WriteResult(s);
  EXPECT_EQ(Result(), "OK");
  AppendLog(s.LogFile, "7\tInvalid Host\r\n");
  WriteResult(s);
  EXPECT_EQ(Result(), "OK|FAIL") << "entries are appended on one line";
  s.LogFile.clear();
  WriteResult(s);
  EXPECT_EQ(Result(), "OK|FAIL|OK") << "without a log file the outcome is OK";
  s.ResultFile.clear();
  WriteResult(s);  // no result file: nothing written anywhere
}

TEST_F(OutcomeTest, FollowUpProgramIsStartedAndAMissingOneIsLoggedAfterTheResult) {
  const std::string marker = dir / "ran";
  // The marker appears whole, renamed into place.
  WriteFile(dir / "after.sh", "#!/bin/sh\necho \"$1\" > \"$2.part\" && mv \"$2.part\" \"$2\"\n");
  std::filesystem::permissions(dir / "after.sh", std::filesystem::perms::owner_all);
  s.RunAfter = (dir / "after.sh") + " hello " + marker;
  WriteResult(s);
  RunFollowUp(s);
  EXPECT_TRUE(testsupport::WaitUntil([&] { return std::filesystem::exists(marker); }));
  EXPECT_EQ(ReadFile(marker), "hello\n");
  EXPECT_EQ(Result(), "OK");
  EXPECT_FALSE(std::filesystem::exists(s.LogFile));

  s.RunAfter = dir / "no-such-program --flag";
  RunFollowUp(s);
  std::string log = ReadFile(s.LogFile);
  ASSERT_GE(log.size(), 17u);
  EXPECT_EQ(log.substr(17), "56\tFailed to run program " + s.RunAfter + "\r\n");
}

}  // namespace
}  // namespace brivel
