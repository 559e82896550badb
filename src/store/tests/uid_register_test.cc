#include "store/uid_register.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/os/file_system.h"
#include "platform/testing/temp_dir.h"

namespace brivel {
namespace {

PosixFileSystem files;

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

TEST(UidRegister, LookUpIsCaseBlindButBlankSensitive) {
  UidRegister reg;
  reg.Add(": <Abc@Example.ORG>");
  EXPECT_TRUE(reg.Contains(": <abc@example.org>"));
  EXPECT_FALSE(reg.Contains(":<abc@example.org>"));
  EXPECT_FALSE(reg.Contains(": <abc@example.org> "));
  reg.Add(": <ABC@EXAMPLE.ORG>");
  EXPECT_EQ(reg.Size(), 1u);
}

TEST(UidRegister, FoldsAsciiLettersOnly) {
  // Pairs that differ by the case bit (0x20) alone; only letters fold. The long pair puts the
  // difference past the first eight bytes.
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"AZ", "az", true},
      {": <Long.Identifier.WITH.Capitals@Example.ORG>", ": <long.identifier.with.capitals@example.org>", true},
      {"@", "`", false},
      {"[", "{", false},
      {"^", "~", false},
      {"\xC1", "\xE1", false},
      {"x\xDA", "x\xFA", false},
  };
  for (const auto& c : cases) {
    UidRegister reg;
    reg.Add(c.a);
    EXPECT_EQ(reg.Contains(c.b), c.same) << c.a;
  }
}

TEST(UidRegister, LoadReplacesContentAndFindsUnsortedAndUnterminatedLines) {
  TempDir dir;
  WriteFile(dir / "uids.dat", ": <z@x>\r\n: <a@x>\n: <m@x>\r: <last@x>");
  UidRegister reg;
  reg.Add(": <old@x>");
  ASSERT_TRUE(reg.Load(files, dir / "uids.dat"));
  EXPECT_FALSE(reg.Contains(": <old@x>"));
  for (const char* id : {": <z@x>", ": <a@x>", ": <m@x>", ": <last@x>"}) EXPECT_TRUE(reg.Contains(id)) << id;
  EXPECT_EQ(reg.Size(), 4u);
}

TEST(UidRegister, LoadKeepsRepeatsOnceAndStopsAtNul) {
  TempDir dir;
  WriteFile(dir / "uids.dat", std::string(": <a@x>\r\n: <A@X>\r\n\r\n\r\n: <b@x>\r\n\0: <hidden@x>\r\n", 42));
  UidRegister reg;
  ASSERT_TRUE(reg.Load(files, dir / "uids.dat"));
  EXPECT_EQ(reg.Size(), 3u);  // ": <a@x>", "", ": <b@x>"
  EXPECT_TRUE(reg.Contains(""));
  EXPECT_FALSE(reg.Contains(": <hidden@x>"));
}

// Of identifiers equal under the comparison the first in the file is kept, spelling and all,
// whether they stand together (a saved file) or apart (one edited by hand).
TEST(UidRegister, RepeatsKeepTheFirstSpelling) {
  for (const char* file : {": <A@x>\r\n: <a@x>\r\n: <b@X>\r\n: <B@x>\r\n",
                           ": <b@X>\r\n: <A@x>\r\n: <B@x>\r\n: <a@x>\r\n: <b@x>\r\n"}) {
    TempDir dir;
    WriteFile(dir / "uids.dat", file);
    UidRegister reg;
    ASSERT_TRUE(reg.Load(files, dir / "uids.dat"));
    EXPECT_EQ(reg.Size(), 2u) << file;
    ASSERT_TRUE(reg.SaveAndClear(files, dir / "uids.dat"));
    EXPECT_EQ(ReadFile(dir / "uids.dat"), ": <A@x>\r\n: <b@X>\r\n") << file;
  }
}

TEST(UidRegister, SaveMergesAddedIdentifiersIntoLoadedOrder) {
  // Loaded sorted (as saved) and loaded unsorted (edited by hand) take different ways to the
  // sorted file; both must give the same bytes.
  for (const char* file : {": <b@x>\r\n: <d@x>\r\n: <F@x>\r\n", ": <F@x>\r\n: <b@x>\r\n: <d@x>\r\n"}) {
    TempDir dir;
    WriteFile(dir / "uids.dat", file);
    UidRegister reg;
    ASSERT_TRUE(reg.Load(files, dir / "uids.dat"));
    for (const char* id : {": <g@x>", ": <A@x>", ": <e@x>", ": <c@x>"}) reg.Add(id);
    ASSERT_TRUE(reg.SaveAndClear(files, dir / "uids.dat"));
    EXPECT_EQ(ReadFile(dir / "uids.dat"),
              ": <A@x>\r\n: <b@x>\r\n: <c@x>\r\n: <d@x>\r\n: <e@x>\r\n: <F@x>\r\n: <g@x>\r\n")
        << file;
  }
}

// A register of megabytes is written as it is merged, a megabyte at a time: the file is still
// the sorted whole, each identifier once.
TEST(UidRegister, LargeRegisterIsSavedWholeSortedAndWithoutRepeats) {
  TempDir dir;
  std::vector<std::string> ids;
  for (int i = 0; i < 60000; ++i) ids.push_back(": <" + std::to_string(100000 + 2 * i) + "@list.example.org>");
  std::string file;
  for (const auto& id : ids) file += id + "\r\n";
  file += ids[5] + "\r\n";  // a repeat, where a hand may have put it
  WriteFile(dir / "uids.dat", file);
  UidRegister reg;
  ASSERT_TRUE(reg.Load(files, dir / "uids.dat"));
  EXPECT_EQ(reg.Size(), ids.size());
  for (int i = 0; i < 60000; ++i) {
    ASSERT_TRUE(reg.Contains(": <" + std::to_string(100000 + 2 * i) + "@LIST.example.ORG>")) << i;
    ASSERT_FALSE(reg.Contains(": <" + std::to_string(100001 + 2 * i) + "@list.example.org>")) << i;
  }
  for (int i : {0, 29999, 59999}) ids.push_back(": <" + std::to_string(100001 + 2 * i) + "@LIST.example.org>");
  for (size_t i = 60000; i < ids.size(); ++i) reg.Add(ids[i]);
  ASSERT_TRUE(reg.SaveAndClear(files, dir / "uids.dat"));
  std::sort(ids.begin(), ids.end());  // digits first: the case-blind order is the plain one here
  std::string expected;
  for (const auto& id : ids) expected += id + "\r\n";
  EXPECT_TRUE(ReadFile(dir / "uids.dat") == expected);
}

TEST(UidRegister, EveryIdentifierIsFoundWhileTheTableGrows) {
  TempDir dir;
  WriteFile(dir / "uids.dat", ": <loaded@x>\r\n");
  UidRegister reg;
  ASSERT_TRUE(reg.Load(files, dir / "uids.dat"));
  const int count = 20000;
  for (int i = 0; i < count; ++i) reg.Add(": <Id-" + std::to_string(i) + "@x>");
  EXPECT_EQ(reg.Size(), count + 1u);
  EXPECT_TRUE(reg.Contains(": <LOADED@x>"));
  for (int i = 0; i < count; ++i) ASSERT_TRUE(reg.Contains(": <id-" + std::to_string(i) + "@X>")) << i;
  EXPECT_FALSE(reg.Contains(": <id-" + std::to_string(count) + "@x>"));
}

TEST(UidRegister, MissingFileKeepsContent) {
  TempDir dir;
  UidRegister reg;
  reg.Add(": <kept@x>");
  EXPECT_FALSE(reg.Load(files, dir / "missing-uids.dat"));
  EXPECT_TRUE(reg.Contains(": <kept@x>"));
}

TEST(UidRegister, SaveSortsCaseBlindWithCrLfAndEmpties) {
  TempDir dir;
  UidRegister reg;
  for (const char* id : {": <b@x>", ": <C@x>", ": <a@x>", ""}) reg.Add(id);
  ASSERT_TRUE(reg.SaveAndClear(files, dir / "uids.dat"));
  EXPECT_EQ(ReadFile(dir / "uids.dat"), "\r\n: <a@x>\r\n: <b@x>\r\n: <C@x>\r\n");
  EXPECT_EQ(reg.Size(), 0u);
  // An empty register still rewrites the file.
  ASSERT_TRUE(reg.SaveAndClear(files, dir / "uids.dat"));
  EXPECT_EQ(ReadFile(dir / "uids.dat"), "");
}

TEST(UidRegister, FailedSaveOnFullDiskLeavesOldFileIntact) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  TempDir dir;
  const std::string mnt = dir / "small";
  std::filesystem::create_directory(mnt);
  if (std::system(("mount -t tmpfs -o size=64k tmpfs " + mnt).c_str()) != 0)
    GTEST_SKIP() << "cannot mount tmpfs here";
  const std::string path = mnt + "/uids.dat";
  WriteFile(path, ": <old@x>\r\n");
  UidRegister reg;
  for (int i = 0; i < 5000; ++i) reg.Add(": <message-" + std::to_string(i) + "@example.org>");
  EXPECT_FALSE(reg.SaveAndClear(files, path));
  EXPECT_EQ(ReadFile(path), ": <old@x>\r\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(mnt), {}), 1)
      << "no temporary file may be left behind";
  std::system(("umount " + mnt).c_str());
}

}  // namespace
}  // namespace brivel
