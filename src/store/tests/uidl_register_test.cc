#include "store/uidl_register.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/file_system.h"
#include "platform/testing/fault_file_system.h"
#include "platform/testing/temp_dir.h"

namespace brivel {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

PosixFileSystem files;

// Server and port are the same, so only the user name keeps these two mailboxes apart.
const MailboxKey kAnna{"mail.example.org", 110, "anna"};
const MailboxKey kBob{"mail.example.org", 110, "bob"};

class UidlRegisterTest : public ::testing::Test {
 protected:
  std::string Prefix() const { return dir.path().string() + "/"; }
  std::unique_ptr<UidlRegister> Open(const MailboxKey& mailbox, FileSystem& fs = files) {
    auto reg = std::make_unique<UidlRegister>(fs, Prefix(), mailbox);
    EXPECT_TRUE(reg->Load());
    return reg;
  }
  std::string DatFile() const { return ReadFile(dir / "uidl.dat"); }
  bool JournalThere() const { return std::filesystem::exists(dir.path() / "uidl.journal"); }

  TempDir dir;
};

TEST_F(UidlRegisterTest, SavedEntriesReadBackPerMailboxWithTheirSize) {
  ASSERT_TRUE(Open(kAnna)->Save());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "uidl.dat")) << "nothing to keep: no file";
  {
    auto anna = Open(kAnna);
    anna->Remember("uid-1", 100, ": <m1@x>");
    anna->Remember("uid-2", 200, std::nullopt);
    // Every byte an identifier may hold survives the file.
    anna->Remember("uid-3", 300, std::string(": <a\tb\r\n\\c\0d>", 13));
    anna->Remember("uid-4", 400, ": <m4@x>");
    anna->Forget("uid-4");
    ASSERT_TRUE(anna->Save());
  }
  {
    auto bob = Open(kBob);
    EXPECT_FALSE(bob->Knows("uid-1", 100));
    bob->Remember("uid-1", 999, ": <other@x>");
    ASSERT_TRUE(bob->Save());
  }
  // Bob's job wrote this file last, so Save has to carry over the sections of other mailboxes. The
  // 13-byte identifier of uid-3 takes 18 characters: tab, CR, LF, backslash and NUL are written as
  // two each, since a bare tab or line end would split the entry.
  EXPECT_EQ(DatFile(),
            "brivel unique ids 1\r\n"
            "* mailbox\tmail.example.org\t110\tanna\r\n"
            "uid-1\t100\t: <m1@x>\r\n"
            "uid-2\t200\r\n"
            "uid-3\t300\t: <a\\tb\\r\\n\\\\c\\0d>\r\n"
            "* mailbox\tmail.example.org\t110\tbob\r\n"
            "uid-1\t999\t: <other@x>\r\n");
  EXPECT_FALSE(JournalThere());

  auto anna = Open(kAnna);
  EXPECT_EQ(anna->Size(), 3u);
  EXPECT_TRUE(anna->Knows("uid-1", 100));
  EXPECT_TRUE(anna->Knows("uid-3", 300));
  EXPECT_FALSE(anna->Knows("uid-1", 101)) << "another size is another message";
  EXPECT_FALSE(anna->Knows("uid-4", 400)) << "a deleted message's id is given up";
  EXPECT_FALSE(anna->Knows("UID-1", 100)) << "unique ids are compared byte for byte";

  // A run that changes nothing writes the same bytes.
  const std::string before = DatFile();
  ASSERT_TRUE(anna->Save());
  EXPECT_EQ(DatFile(), before);
}

TEST_F(UidlRegisterTest, DropUnlistedKeepsOnlyWhatTheServerStillLists) {
  auto anna = Open(kAnna);
  for (const char* uid : {"a", "b", "c"}) anna->Remember(uid, 1, std::nullopt);
  // "zzz" is on the server's list but was never remembered, and the call does not add it, so one
  // entry is left.
  anna->DropUnlisted({"b", "zzz"});
  EXPECT_FALSE(anna->Knows("a", 1));
  EXPECT_TRUE(anna->Knows("b", 1));
  EXPECT_FALSE(anna->Knows("c", 1));
  EXPECT_EQ(anna->Size(), 1u);
}

TEST_F(UidlRegisterTest, OnlyUniqueIdsAreTakenFromTheServerOrTheFile) {
  auto anna = Open(kAnna);
  const std::string bad[] = {"", "with blank", "tab\there", std::string(71, 'x'), std::string("nul\0x", 5), "\x7f", "\x80id", "cr\r"};
  for (const std::string& uid : bad) {
    anna->Remember(uid, 1, std::nullopt);
    EXPECT_FALSE(anna->Knows(uid, 1)) << uid;
  }
  // These two stand at the limits: 70 characters pass where 71 did not, and "!" (0x21) and "~"
  // (0x7E) are the lowest and highest bytes taken.
  anna->Remember(std::string(70, '~'), 1, std::nullopt);
  anna->Remember("!", 2, std::nullopt);
  EXPECT_EQ(anna->Size(), 2u);
  anna.reset();
  // Remember has journaled both ids although nothing was saved; left there, they would be read
  // back below and the size would be 3 instead of 1.
  std::filesystem::remove(dir.path() / "uidl.journal");

  // A file edited by hand or damaged: every line that does not read as an entry is left out, the
  // last one without its line end too.
  WriteFile(dir / "uidl.dat",
            "brivel unique ids 1\r\n"
            "orphan\t1\r\n"  // before any mailbox
            "* mailbox\tmail.example.org\t110\tanna\n"
            "good\t5\r\n"
            "bad size\t5\r\n"
            "neg\t-5\r\n"
            "big\t99999999999\r\n"
            "junk\t5x\r\n"
            "many\t5\tid\textra\r\n" +
                std::string(71, 'y') + "\t5\r\n"
                "cut\t5");
  auto reread = Open(kAnna);
  // The mailbox line ends in a bare LF and is still accepted, or "good" would belong to no
  // mailbox. The last line is refused because a cut may have shortened its number, say from 57 to
  // 5.
  EXPECT_EQ(reread->Size(), 1u);
  EXPECT_TRUE(reread->Knows("good", 5));
  EXPECT_FALSE(reread->Knows("cut", 5));
}

TEST_F(UidlRegisterTest, AFileOfAnotherKindIsNeitherReadNorReplaced) {
  WriteFile(dir / "uidl.dat", "my own notes\r\nuid-1\t100\r\n");
  UidlRegister reg(files, Prefix(), kAnna);
  EXPECT_FALSE(reg.Load());
  EXPECT_FALSE(reg.Knows("uid-1", 100));
  reg.Remember("uid-2", 1, std::nullopt);
  // Save returns true although it leaves the foreign file as it was; the false from Load is what
  // tells a caller.
  EXPECT_TRUE(reg.Save());
  EXPECT_EQ(DatFile(), "my own notes\r\nuid-1\t100\r\n");
}

TEST_F(UidlRegisterTest, AJobKilledBeforeItSavedLeavesItsEntriesInTheJournal) {
  {
    auto anna = Open(kAnna);
    anna->Remember("kept", 10, ": <k@x>");
    ASSERT_TRUE(anna->Save());
  }
  {
    // Killed: no Save.
    auto anna = Open(kAnna);
    anna->Remember("new-1", 11, ": <n1@x>");
    anna->Forget("kept");
    anna->Remember("new-2", 12, std::nullopt);
  }
  ASSERT_TRUE(JournalThere());
  // The kill cut the last record short, and a record whose bytes were damaged follows it.
  std::string journal = ReadFile(dir / "uidl.journal");
  // Three bytes less spoil only the last record, that of new-2; those of new-1 and of the Forget
  // stay whole.
  WriteFile(dir / "uidl.journal", journal.substr(0, journal.size() - 3));
  {
    auto bob = Open(kBob);  // the next job is another mailbox's: the journal is anna's
    bob->Remember("b-1", 1, std::nullopt);
    // Saving removes the journal, so bob's Save must also put anna's journaled changes into
    // uidl.dat, or they would be gone when her mailbox is opened next.
    ASSERT_TRUE(bob->Save());
  }
  EXPECT_FALSE(JournalThere());
  auto anna = Open(kAnna);
  EXPECT_TRUE(anna->Knows("new-1", 11));
  EXPECT_FALSE(anna->Knows("kept", 10));
  EXPECT_FALSE(anna->Knows("new-2", 12)) << "the record cut short";
  auto bob = Open(kBob);
  EXPECT_TRUE(bob->Knows("b-1", 1));
}

// The ids of a session's deletions are forgotten together: their records, written in batches,
// forget each of them after a kill as one at a time would, over a megabyte of records too.
TEST_F(UidlRegisterTest, IdsForgottenTogetherAreForgottenAfterAKill) {
  const auto uid = [](int n) { return "a-rather-long-unique-id-" + std::to_string(n); };
  constexpr int kMany = 50000;  // some 1.7 MB of records
  {
    auto anna = Open(kAnna);
    for (int n = 0; n < kMany; ++n) anna->Remember(uid(n), n, std::nullopt);
    anna->Remember("kept", 1, std::nullopt);
    ASSERT_TRUE(anna->Save());
  }
  {
    // Killed after the forgetting: no Save.
    auto anna = Open(kAnna);
    std::vector<std::string> deleted;
    for (int n = 0; n < kMany; ++n) deleted.push_back(uid(n));
    deleted.push_back("never-stored");
    deleted.push_back("not an id");
    anna->Forget(deleted);
  }
  ASSERT_TRUE(JournalThere());
  auto anna = Open(kAnna);
  EXPECT_TRUE(anna->Knows("kept", 1));
  for (int n : {0, 1, kMany / 2, kMany - 1}) EXPECT_FALSE(anna->Knows(uid(n), n)) << n;
  ASSERT_TRUE(anna->Save());
  EXPECT_EQ(DatFile().find(uid(kMany - 1)), std::string::npos);
}

// An id that waits for its message to be known whole outlives the save that ends its run: the
// message may still be on the server, and its text tells it from a new one there.
TEST_F(UidlRegisterTest, PendingIdsOutliveTheSaveUntilRememberedOrUnlisted) {
  {
    auto anna = Open(kAnna);
    anna->Remember("uid-1", 100, std::nullopt);
    anna->Pending("uid-2", 200, "sum-2");
    anna->Pending("uid-3", 300, "sum-3");
    ASSERT_TRUE(anna->Save());
  }
  EXPECT_EQ(DatFile(), "brivel unique ids 1\r\n* mailbox\tmail.example.org\t110\tanna\r\nuid-1\t100\r\n");
  {
    auto anna = Open(kAnna);
    EXPECT_TRUE(anna->PendingSame("uid-2", 200, "sum-2"));
    EXPECT_FALSE(anna->PendingSame("uid-2", 200, "another text"));
    EXPECT_FALSE(anna->PendingSame("uid-2", 201, "sum-2"));
    EXPECT_FALSE(anna->Knows("uid-2", 200)) << "pending is not known";
    EXPECT_FALSE(Open(kBob)->PendingSame("uid-2", 200, "sum-2")) << "another mailbox's";
    anna->Remember("uid-2", 200, std::nullopt);
    ASSERT_TRUE(anna->Save());
  }
  ASSERT_TRUE(JournalThere()) << "uid-3 still waits";
  {
    auto anna = Open(kAnna);
    EXPECT_FALSE(anna->PendingSame("uid-2", 200, "sum-2")) << "remembered";
    EXPECT_TRUE(anna->PendingSame("uid-3", 300, "sum-3"));
    anna->DropUnlisted({"uid-1", "uid-2"});
    ASSERT_TRUE(anna->Save());
  }
  EXPECT_FALSE(JournalThere());
  EXPECT_FALSE(Open(kAnna)->PendingSame("uid-3", 300, "sum-3"));
}

TEST_F(UidlRegisterTest, DamagedJournalLinesAreIgnoredAndLaterOnesStillCount) {
  {
    auto anna = Open(kAnna);
    anna->Remember("one", 1, std::nullopt);
    anna->Remember("two", 2, std::nullopt);
    anna->Remember("three", 3, std::nullopt);
  }
  std::string journal = ReadFile(dir / "uidl.journal");
  const size_t two = journal.find("two");
  ASSERT_NE(two, std::string::npos);
  journal[two] = 'T';  // its check sum no longer fits
  WriteFile(dir / "uidl.journal", journal);
  {
    // A job that appends behind the journal of a killed run that ended in a line cut short.
    WriteFile(dir / "uidl.journal", journal + "0123abcd Afour\t4");
    auto anna = Open(kAnna);
    // This record has to start on a line of its own; joined to the open-ended line before it,
    // "five" would be lost as well.
    anna->Remember("five", 5, std::nullopt);
  }
  auto anna = Open(kAnna);
  EXPECT_TRUE(anna->Knows("one", 1));
  EXPECT_FALSE(anna->Knows("two", 2));
  EXPECT_FALSE(anna->Knows("Two", 2));
  EXPECT_TRUE(anna->Knows("three", 3));
  EXPECT_FALSE(anna->Knows("four", 4));
  EXPECT_TRUE(anna->Knows("five", 5));
}

TEST_F(UidlRegisterTest, AFailedSaveKeepsTheOldFileAndTheJournal) {
  {
    auto anna = Open(kAnna);
    anna->Remember("old", 1, std::nullopt);
    ASSERT_TRUE(anna->Save());
  }
  const std::string before = DatFile();
  testing::FaultFileSystem faults(files);
  {
    auto anna = Open(kAnna, faults);
    anna->Remember("new", 2, std::nullopt);
    // Set only after Load and Remember have succeeded, so that the failure falls on the rename in
    // Save.
    faults.FailAt(testing::kFaultRename, 1, ENOSPC);
    EXPECT_FALSE(anna->Save());
  }
  EXPECT_EQ(DatFile(), before);
  EXPECT_TRUE(JournalThere());
  auto anna = Open(kAnna);
  EXPECT_TRUE(anna->Knows("old", 1));
  EXPECT_TRUE(anna->Knows("new", 2));
}

// The entries of a mailbox lie in one table that grows, keeps the slots of erased and replaced
// entries until it is rebuilt, and is rebuilt when the server's listing drops entries: every
// step must leave each id with its last values, and a file of more than a megabyte (saved in
// pieces) must read back whole.
TEST_F(UidlRegisterTest, ManyEntriesKeepTheirLastValuesThroughGrowthForgettingAndReplacing) {
  constexpr int kCount = 40000;
  const auto uid = [](int n) { return "uid-" + std::to_string(n) + "-0123456789abcdef"; };
  const auto identifier = [](int n) { return ": <message-" + std::to_string(n) + "@example.org>"; };
  // What each id should hold at the end: its size (0: forgotten or unlisted) and identifier.
  std::vector<int32_t> size(kCount);
  std::vector<std::optional<std::string>> id(kCount);
  {
    auto anna = Open(kAnna);
    for (int n = 0; n < kCount; ++n) {
      size[n] = n + 1;
      id[n] = n % 7 == 0 ? std::nullopt : std::optional<std::string>(identifier(n));
      anna->Remember(uid(n), size[n], id[n]);
    }
    for (int n = 0; n < kCount; n += 3) {
      anna->Forget(uid(n));
      size[n] = 0;
    }
    for (int n = 0; n < kCount; n += 5) {  // a third of these were forgotten: entered anew
      size[n] = 7;
      id[n] = n % 2 ? std::nullopt : std::optional<std::string>("");
      anna->Remember(uid(n), size[n], id[n]);
    }
    std::vector<std::string> listed;
    for (int n = 0; n < kCount; ++n) {
      if (n % 4 != 1) listed.push_back(uid(n));
    }
    listed.push_back("never-entered");
    std::vector<std::string_view> views(listed.begin(), listed.end());
    anna->DropUnlisted(views);
    for (int n = 1; n < kCount; n += 4) size[n] = 0;
    ASSERT_TRUE(anna->Save());
  }
  ASSERT_GT(DatFile().size(), size_t{1} << 20);
  auto anna = Open(kAnna);
  size_t expected = 0;
  for (int n = 0; n < kCount; ++n) {
    if (size[n] == 0) {
      EXPECT_FALSE(anna->Knows(uid(n), n + 1)) << n;
      EXPECT_FALSE(anna->Knows(uid(n), 7)) << n;
      continue;
    }
    ++expected;
    EXPECT_TRUE(anna->Knows(uid(n), size[n])) << n;
    EXPECT_TRUE(anna->HadIdentifier(uid(n), id[n])) << n;
    if (id[n]) {
      EXPECT_FALSE(anna->HadIdentifier(uid(n), std::nullopt)) << n;
    } else {
      EXPECT_FALSE(anna->HadIdentifier(uid(n), std::string(""))) << "none is not the empty identifier: " << n;
    }
  }
  EXPECT_EQ(anna->Size(), expected);
}

// A file that names an id twice in a mailbox (edited by hand) counts its later line, as a journal
// replayed over it does; the Message-ID identifiers compare without regard to letter case.
TEST_F(UidlRegisterTest, ARepeatedIdTakesItsLastLineAndIdentifiersCompareCaseBlind) {
  WriteFile(dir / "uidl.dat",
            "brivel unique ids 1\r\n"
            "* mailbox\tmail.example.org\t110\tanna\r\n"
            "twice\t5\t: <First@X>\r\n"
            "other\t6\r\n"
            "twice\t8\t: <Second@X>\r\n");
  auto anna = Open(kAnna);
  EXPECT_EQ(anna->Size(), 2u);
  EXPECT_FALSE(anna->Knows("twice", 5));
  EXPECT_TRUE(anna->Knows("twice", 8));
  EXPECT_TRUE(anna->HadIdentifier("twice", std::string(": <second@x>")));
  EXPECT_FALSE(anna->HadIdentifier("twice", std::string(": <first@x>")));
  EXPECT_FALSE(anna->HadIdentifier("twice", std::string(": <second@y>")));
  EXPECT_FALSE(anna->HadIdentifier("missing", std::nullopt)) << "an id the register does not hold";
}

}  // namespace
}  // namespace brivel
