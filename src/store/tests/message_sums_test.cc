#include "store/message_sums.h"

#include <gtest/gtest.h>

#include "platform/os/file_system.h"
#include "platform/testing/temp_dir.h"

namespace brivel {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

PosixFileSystem files;

TEST(MessageSums, AnIdentifierStandsOnlyForTheTextsRecordedUnderIt) {
  TempDir dir;
  const std::string path = dir / "uids.sums";
  const auto first = MessageSums::Of(": <m1@x>", "Subject: one\r\n\r\ntext\r\n");
  const auto other_text = MessageSums::Of(": <m1@x>", "Subject: one\r\n\r\nother text\r\n");
  const auto other_id = MessageSums::Of(": <m2@x>", "Subject: one\r\n\r\ntext\r\n");
  // The register compares identifiers with capitals made small; so does the key.
  EXPECT_EQ(MessageSums::Of(": <M1@X>", "Subject: one\r\n\r\ntext\r\n"), first);
  {
    MessageSums sums;
    ASSERT_TRUE(sums.Load(files, path));
    EXPECT_EQ(sums.Find(first), MessageSums::Match::kUnrecorded);
    sums.Add(first);
    sums.Add(first);
    EXPECT_EQ(sums.Find(first), MessageSums::Match::kSame);
    EXPECT_EQ(sums.Find(other_text), MessageSums::Match::kOther);
    EXPECT_EQ(sums.Find(other_id), MessageSums::Match::kUnrecorded);
    ASSERT_TRUE(sums.SaveAndClear(files, path));
  }
  const std::string saved = ReadFile(path);
  EXPECT_TRUE(saved.starts_with("brivel message sums 1\r\n")) << saved;
  EXPECT_EQ(std::count(saved.begin(), saved.end(), '\n'), 2) << "recorded once";
  {
    // Read back, with a damaged line and a line cut short among them.
    WriteFile(path, saved + "not a sum\r\n0123456789abcdef 12 00");
    MessageSums sums;
    ASSERT_TRUE(sums.Load(files, path));
    EXPECT_EQ(sums.Find(first), MessageSums::Match::kSame);
    EXPECT_EQ(sums.Find(other_text), MessageSums::Match::kOther);
    sums.Add(other_text);
    EXPECT_EQ(sums.Find(other_text), MessageSums::Match::kSame);
    EXPECT_EQ(sums.Find(first), MessageSums::Match::kSame);
  }
  // The journal's form reads back as the same sum.
  const auto back = MessageSums::FromText(first.key, MessageSums::TextOf(first));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, first);
  EXPECT_FALSE(MessageSums::FromText(first.key, "12 not hex"));
}

TEST(MessageSums, AFileOfAnotherKindIsNeitherReadNorReplaced) {
  TempDir dir;
  const std::string path = dir / "uids.sums";
  WriteFile(path, "something else\r\n");
  MessageSums sums;
  EXPECT_FALSE(sums.Load(files, path)) << "not ours: not read";
  EXPECT_EQ(sums.Size(), 0u);
  sums.Add(MessageSums::Of(": <m1@x>", "text"));
  ASSERT_TRUE(sums.SaveAndClear(files, path));
  EXPECT_EQ(ReadFile(path), "something else\r\n");
}

// Sums added in a run lie in a table that grows; several texts may share a key (one identifier
// used for many messages), and keys may share the low bits that place them. After a save the
// added sums are merged with the loaded ones: every text reads back under its own key, and only
// its own.
TEST(MessageSums, ManySumsSharingKeysAndPlacesAreAllFoundAfterGrowthAndAMergedSave) {
  TempDir dir;
  const std::string path = dir / "uids.sums";
  const auto sum = [](uint64_t key, int64_t size, uint8_t mark) {
    MessageSums::Sum s;
    s.key = key;
    s.size = size;
    s.digest.fill(mark);
    return s;
  };
  // Keys of the same low bits (a multiple of 2^20 apart) and texts of one key apart only by size
  // or digest.
  const auto key_of = [](int n) { return (uint64_t{static_cast<uint32_t>(n / 3)} << 20) | 5; };
  constexpr int kCount = 3000;
  {
    MessageSums sums;
    ASSERT_TRUE(sums.Load(files, path));
    for (int n = 0; n < kCount; n += 2) sums.Add(sum(key_of(n), n, static_cast<uint8_t>(n % 3)));
    ASSERT_TRUE(sums.SaveAndClear(files, path));
  }
  MessageSums sums;
  ASSERT_TRUE(sums.Load(files, path));
  for (int n = 1; n < kCount; n += 2) sums.Add(sum(key_of(n), n, static_cast<uint8_t>(n % 3)));
  const auto check = [&](const char* when) {
    for (int n = 0; n < kCount; ++n) {
      EXPECT_EQ(sums.Find(sum(key_of(n), n, static_cast<uint8_t>(n % 3))), MessageSums::Match::kSame) << when << n;
      EXPECT_EQ(sums.Find(sum(key_of(n), n, 9)), MessageSums::Match::kOther) << when << n;
      EXPECT_EQ(sums.Find(sum(key_of(n), n + kCount, static_cast<uint8_t>(n % 3))), MessageSums::Match::kOther)
          << when << n;
    }
    EXPECT_EQ(sums.Find(sum(key_of(kCount + 3), 0, 0)), MessageSums::Match::kUnrecorded) << when;
  };
  check("loaded and added: ");
  EXPECT_EQ(sums.Size(), size_t{kCount});
  ASSERT_TRUE(sums.SaveAndClear(files, path));
  const std::string saved = ReadFile(path);
  EXPECT_EQ(std::count(saved.begin(), saved.end(), '\n'), kCount + 1);
  ASSERT_TRUE(sums.Load(files, path));
  check("saved: ");
  // A text recorded already is not recorded again.
  sums.Add(sum(key_of(0), 0, static_cast<uint8_t>(0)));
  EXPECT_EQ(sums.Size(), size_t{kCount});
}

}  // namespace
}  // namespace brivel
