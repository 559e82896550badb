/*
 * Exercises the record a store job keeps while it writes messages, and how a folder recovers from
 * it when a job was cut. The tests share one path: Announce notes each file in a journal and
 * creates it, LoadRegister then weighs that journal against uids.dat and the sections of
 * headers.ini, and SaveRegister writes uids.dat and removes the journal. Jobs that end early are
 * played by cutting journal bytes, by leaving messages open, or by a file system that fails or
 * stops at a chosen rename. The folder lock, which admits one holder at a time, is tested on its
 * own.
 */
#include "store/storage_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/os/file_system.h"
#include "platform/testing/fault_file_system.h"
#include "store/store_journal.h"
#include "store/tests/store_test_util.h"
#include "store/uidl_register.h"

namespace brivel {
namespace {

using testing::FileNames;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using Message = StoreJournal::Message;
using State = Message::State;

// With no time to wait, TakeLock answers kInUse for a taken folder instead of waiting, so the
// tests can pass an empty callback along with it.
constexpr auto kNoWait = std::chrono::milliseconds(0);

struct FolderFixture {
  FolderFixture() : store_dir(dir.path().string() + "\\") {}
  std::string Path(const std::string& name) const { return dir / name; }
  // Each call gives a separate object over the same directory, so two calls stand for two jobs
  // that compete for one folder.
  std::unique_ptr<StorageFolder> Folder() {
    return std::make_unique<StorageFolder>(fs, store_dir);
  }
  // Records a message in `journal` and creates its files with the content "data".
  void Announce(StoreJournal& journal, const std::optional<std::string>& id, const std::vector<std::string>& files,
                const std::string& message_file) {
    // The message stays open when Announce returns. The caller ends it with Stored() or GivenUp(),
    // or leaves it open to play a job that was cut off.
    journal.BeginMessage(Path("headers.ini"), id);
    for (const auto& name : files) {
      // The name equal to `message_file` goes to the message log and the others to the attachment
      // log. An empty `message_file` matches no name, which gives a message cut off before its
      // text file existed.
      NewFileLog* log = name == message_file ? journal.MessageFile() : journal.Attachments();
      auto file = CreateNewFile(fs, log, store_dir + name);
      // A failed ASSERT returns from this helper only; the calling test runs on, though it is
      // marked as failed.
      ASSERT_TRUE(file) << name;
      ASSERT_TRUE((*file)->Write("data"));
    }
  }

  // Must stay declared before `store_dir`, whose initializer reads it: members are initialized in
  // the order of declaration.
  TempDir dir;
  PosixFileSystem fs;
  // Ends in a backslash, so file names are appended to it directly. Files created under this
  // spelling turn up in the listing of `dir`, so the file system has to take the backslash as a
  // separator.
  std::string store_dir;
};

TEST(StoreJournal, RecordsReadBackAndOddIdentifiersSurvive) {
  FolderFixture f;
  StoreJournal journal(f.fs, f.Path("uids.journal"));
  // The length is given because the text holds a NUL: built from the literal alone, the string
  // would end after 9 characters, before "\0d>". The backslash, CR and LF would break a line-based
  // record if they were written as they are.
  const std::string odd = std::string(": <a\\b\r\nc\0d>", 12);
  f.Announce(journal, odd, {"att.bin", "45000.1.txt"}, "45000.1.txt");
  journal.Stored();
  f.Announce(journal, std::nullopt, {"45000.2.txt"}, "45000.2.txt");
  journal.GivenUp(false);
  f.Announce(journal, ": <open@x>", {"45000.3.txt"}, "45000.3.txt");
  // Only the log is told so; the file itself exists. The message must still be read back, open but
  // with neither a file nor a message file.
  journal.Attachments()->NotCreated(f.store_dir + "45000.3.txt");
  journal.BeginMessage(f.Path("headers.ini"), ": <never@x>");  // no file yet: nothing written
  EXPECT_TRUE(journal.Written());

  auto read = StoreJournal::Read(f.fs, f.Path("uids.journal"));
  ASSERT_TRUE(read);
  ASSERT_EQ(read->messages.size(), 3u);
  const Message& first = read->messages[0];
  EXPECT_EQ(first.identifier, odd);
  EXPECT_EQ(first.index_file, f.Path("headers.ini"));
  EXPECT_EQ(first.files, (std::vector<std::string>{f.store_dir + "att.bin", f.store_dir + "45000.1.txt"}));
  EXPECT_EQ(first.message_file, f.store_dir + "45000.1.txt");
  EXPECT_EQ(first.state, State::kStored);
  EXPECT_EQ(read->messages[1].identifier, std::nullopt);
  EXPECT_EQ(read->messages[1].state, State::kGivenUp);
  EXPECT_EQ(read->messages[2].state, State::kOpen);
  EXPECT_TRUE(read->messages[2].files.empty()) << "a create that did not happen is withdrawn";
  EXPECT_EQ(read->messages[2].message_file, std::nullopt);

  ASSERT_TRUE(journal.Remove());
  EXPECT_FALSE(std::filesystem::exists(f.Path("uids.journal")));
  // An absent journal is reported as kNotFound, which lets a caller tell it from one that cannot
  // be read.
  EXPECT_EQ(StoreJournal::Read(f.fs, f.Path("uids.journal")).error().kind(), FsKind::kNotFound);
}

TEST(StoreJournal, ALineCutShortIsIgnoredAndTheNextStartsAfreshLine) {
  FolderFixture f;
  const std::string path = f.Path("uids.journal");
  {
    StoreJournal journal(f.fs, path);
    f.Announce(journal, ": <one@x>", {"45000.1.txt"}, "45000.1.txt");
    journal.Stored();
  }
  const std::string whole = ReadFile(path);
  ASSERT_TRUE(whole.ends_with("\n"));
  // A cut of 1 takes nothing but the final newline, and even then the record must not count: a
  // line is complete only with its end.
  for (size_t cut : {size_t{1}, size_t{5}, size_t{12}}) {
    WriteFile(path, whole.substr(0, whole.size() - cut));  // the "stored" record cut short
    auto read = StoreJournal::Read(f.fs, path);
    ASSERT_TRUE(read) << cut;
    ASSERT_EQ(read->messages.size(), 1u) << cut;
    EXPECT_EQ(read->messages[0].state, State::kOpen) << cut;
  }
  // A bad check sum in the middle counts as cut, too; the lines after it count.
  std::string flipped = whole;
  // Flips the lowest bit of one character in the message's own record. The file and stored records
  // behind it are untouched, but the read then reports no message at all, and still succeeds.
  flipped[flipped.find(" M") + 3] ^= 1;
  WriteFile(path, flipped);
  EXPECT_TRUE(StoreJournal::Read(f.fs, path)->messages.empty());

  // Leaves an unfinished line at the end for `later` to append to. Without a line break first, its
  // first record would join that remnant and be dropped along with it, and <two@x> would be
  // missing.
  WriteFile(path, whole.substr(0, whole.size() - 5));
  StoreJournal later(f.fs, path);
  f.Announce(later, ": <two@x>", {"45000.2.txt"}, "45000.2.txt");
  later.Stored();
  ASSERT_TRUE(later.Flush());
  auto read = StoreJournal::Read(f.fs, path);
  ASSERT_EQ(read->messages.size(), 2u);
  EXPECT_EQ(read->messages[1].identifier, ": <two@x>");
  EXPECT_EQ(read->messages[1].state, State::kStored);
}

TEST(StorageFolder, TheRegisterIsTheFolderOwnAndTheJournalIsMergedThenRemoved) {
  FolderFixture f;
  WriteFile(f.Path("uids.dat"), ": <saved@x>\r\n");
  {
    StoreJournal journal(f.fs, f.Path("uids.journal"));
    f.Announce(journal, ": <journaled@x>", {"45000.1.txt"}, "45000.1.txt");
    journal.Stored();
  }
  // The section [45000.1.txt] is what makes the journaled message count. Without it LoadRegister
  // would take the message for lost and leave its identifier out.
  WriteFile(f.Path("headers.ini"), "[Messages]\r\n45000.1.txt=1\r\n[45000.1.txt]\r\nX-PSize=4\r\n");
  UidRegister uids;
  // The caller's register may still hold another folder's identifiers, so loading has to replace
  // its content, not add to it.
  uids.Add(": <of another folder@x>");
  auto folder = f.Folder();
  ASSERT_EQ(folder->TakeLock(kNoWait, {}), StorageFolder::LockResult::kHeld);
  ASSERT_TRUE(folder->LoadRegister(uids));
  EXPECT_FALSE(uids.Contains(": <of another folder@x>"));
  EXPECT_TRUE(uids.Contains(": <saved@x>"));
  EXPECT_TRUE(uids.Contains(": <journaled@x>"));
  ASSERT_TRUE(folder->SaveRegister(uids));
  EXPECT_EQ(ReadFile(f.Path("uids.dat")), ": <journaled@x>\r\n: <saved@x>\r\n");
  EXPECT_FALSE(std::filesystem::exists(f.Path("uids.journal")));

  // A folder without register starts empty.
  TempDir other;
  StorageFolder empty(f.fs, other.path().string() + "/");
  // UidRegister::Load keeps the old content when its file is missing, so LoadRegister itself has
  // to see to it that nothing is left over here.
  uids.Add(": <left over@x>");
  ASSERT_TRUE(empty.LoadRegister(uids));
  EXPECT_EQ(uids.Size(), 0u);
}

// The index section decides, not the journal's state: <indexed@x> is open but has its section and
// is kept, while <lost@x> is recorded as stored but has none and loses its file. Only a given-up
// message is left out of this: e.bin stays, yet its identifier is not registered.
TEST(StorageFolder, RemovesTheFilesOfMessagesThatNeverReachedTheirIndexSectionAndOnlyThose) {
  FolderFixture f;
  // Named in no journal record, so recovery must not touch it, although no section mentions it
  // either.
  WriteFile(f.Path("mine.txt"), "someone's own file");
  {
    StoreJournal journal(f.fs, f.Path("uids.journal"));
    // Stored, and its section is there.
    f.Announce(journal, ": <stored@x>", {"a.bin", "45000.1.txt"}, "45000.1.txt");
    journal.Stored();
    // Cut off after its section was written: stored.
    f.Announce(journal, ": <indexed@x>", {"45000.2.txt"}, "45000.2.txt");
    // Cut off before its section: its files go.
    f.Announce(journal, ": <cut@x>", {"b.bin", "c.bin", "45000.3.txt"}, "45000.3.txt");
    // Cut off before its message file: its attachment goes.
    f.Announce(journal, ": <early@x>", {"d.bin"}, "");
    // Recorded as stored, but its section never reached the disk (a power loss): its files go.
    f.Announce(journal, ": <lost@x>", {"45000.4.txt"}, "45000.4.txt");
    journal.Stored();
    // Given up: the store dealt with its files.
    f.Announce(journal, ": <given up@x>", {"e.bin"}, "");
    journal.GivenUp(false);
    // "c.bin" was removed by the failure path and then went to a stored message.
    ASSERT_TRUE(f.fs.Remove(f.store_dir + "c.bin"));
    // Now both <cut@x>, which has no section, and <later@x>, which has one, name c.bin. Removing
    // the files of the first must spare a name that a kept message also claims.
    f.Announce(journal, ": <later@x>", {"c.bin", "45000.5.txt"}, "45000.5.txt");
    journal.Stored();
  }
  // 45000.3.txt is listed under [Messages] but has no section of its own. The list entry alone
  // does not save it.
  WriteFile(f.Path("headers.ini"),
            "[Messages]\r\n45000.1.txt=1\r\n45000.2.txt=1\r\n45000.3.txt=1\r\n45000.5.txt=1\r\n"
            "[45000.1.txt]\r\nX-PSize=1\r\n[45000.2.txt]\r\nX-PSize=1\r\n[45000.5.txt]\r\nX-PSize=1\r\n");
  WriteFile(f.Path("uids.dat.tmp-abcdef"), "a register save cut short");
  WriteFile(f.Path("headers.ini.tmp-ghijkl"), "an index rewrite cut short");

  UidRegister uids;
  auto folder = f.Folder();
  ASSERT_TRUE(folder->LoadRegister(uids));
  // The journal is still there after the load and uids.dat has not been created: the merged
  // identifiers are only in memory until SaveRegister, so a job cut now can be recovered again.
  EXPECT_EQ(FileNames(f.dir.path()),
            (std::vector<std::string>{"45000.1.txt", "45000.2.txt", "45000.5.txt", "a.bin", "c.bin", "e.bin",
                                      "headers.ini", "mine.txt", "uids.journal"}));
  for (const char* id : {": <stored@x>", ": <indexed@x>", ": <later@x>"}) EXPECT_TRUE(uids.Contains(id)) << id;
  for (const char* id : {": <cut@x>", ": <early@x>", ": <lost@x>", ": <given up@x>"}) {
    EXPECT_FALSE(uids.Contains(id)) << id;
  }
}

TEST(StorageFolder, AFileOfTheJournalNameThatIsNoJournalStopsTheJobAndIsLeftAlone) {
  FolderFixture f;
  WriteFile(f.Path("uids.journal"), "an attachment someone stored under this name\n");
  WriteFile(f.Path("uids.dat"), ": <a@x>\r\n");
  UidRegister uids;
  FsStatus loaded = f.Folder()->LoadRegister(uids);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(ReadFile(f.Path("uids.journal")), "an attachment someone stored under this name\n");
  // uids.dat holds one identifier, but none of it reaches the caller when the load fails over the
  // journal.
  EXPECT_EQ(uids.Size(), 0u);
}

TEST(StorageFolder, ARegisterThatCannotBeReadStopsTheJob) {
  FolderFixture f;
  // Differs from a missing register, which counts as empty and lets the job go on.
  std::filesystem::create_directory(f.Path("uids.dat"));  // there, but no file to read
  UidRegister uids;
  EXPECT_FALSE(f.Folder()->LoadRegister(uids));
}

TEST(StorageFolder, OneHolderPerFolder) {
  FolderFixture f;
  auto first = f.Folder();
  ASSERT_EQ(first->TakeLock(kNoWait, {}), StorageFolder::LockResult::kHeld);
  auto second = f.Folder();
  EXPECT_EQ(second->TakeLock(kNoWait, {}), StorageFolder::LockResult::kInUse);
  int waits = 0;
  // The callback returns true for waits 1 and 2 and false at 3, which ends the hour's wait at once
  // with kStopped rather than kInUse.
  EXPECT_EQ(second->TakeLock(std::chrono::hours(1), [&] { return ++waits < 3; }), StorageFolder::LockResult::kStopped);
  EXPECT_EQ(waits, 3);
  // The same folder spelled otherwise is the same folder; another folder is free.
  StorageFolder respelled(f.fs, f.dir.path().string() + "//.\\");
  EXPECT_EQ(respelled.TakeLock(kNoWait, {}), StorageFolder::LockResult::kInUse);
  TempDir elsewhere;
  StorageFolder other(f.fs, elsewhere.path().string() + "/");
  EXPECT_EQ(other.TakeLock(kNoWait, {}), StorageFolder::LockResult::kHeld);
  // Destroying the holder releases the lock, and an object that was refused before can try again.
  first.reset();
  EXPECT_EQ(second->TakeLock(kNoWait, {}), StorageFolder::LockResult::kHeld);
  // A folder where no lock file can be made holds nothing worth a lock.
  StorageFolder missing(f.fs, f.Path("missing") + "\\");
  EXPECT_EQ(missing.TakeLock(kNoWait, {}), StorageFolder::LockResult::kHeld);
}

TEST(StorageFolder, AFailedSaveKeepsTheJournal) {
  FolderFixture f;
  testing::FaultFileSystem fs(f.fs);
  StorageFolder folder(fs, f.store_dir);
  UidRegister uids;
  ASSERT_TRUE(folder.LoadRegister(uids));
  f.Announce(folder.Journal(), ": <kept@x>", {"45000.1.txt"}, "45000.1.txt");
  folder.Journal().Stored();
  uids.Add(": <kept@x>");
  fs.FailAt(testing::kFaultRename, 1, ENOSPC);
  EXPECT_FALSE(folder.SaveRegister(uids));
  // The journal may go only once the register has been renamed into place; until then it is the
  // sole record on disk of <kept@x>.
  EXPECT_TRUE(std::filesystem::exists(f.Path("uids.journal")));
  EXPECT_FALSE(std::filesystem::exists(f.Path("uids.dat")));
  WriteFile(f.Path("headers.ini"), "[45000.1.txt]\r\nX-PSize=1\r\n");
  StorageFolder next(f.fs, f.store_dir);
  // `uids` is passed in again, but loading replaces its content, so the identifier found below
  // comes from the journal.
  ASSERT_TRUE(next.LoadRegister(uids));
  EXPECT_TRUE(uids.Contains(": <kept@x>"));
}

// A save cut short between writing its temporary file and renaming it over the register (the
// watchdog ends the process there, or a kill does) leaves that file; the next start of the
// folder removes it, whether or not the job that was cut stored anything.
TEST(StorageFolder, TheNextStartRemovesWhatASaveCutShortLeft) {
  const MailboxKey mailbox{"mail.example.org", 110, "anna"};
  struct Case {
    const char* name;
    bool unique_ids;  // the save cut is that of uidl.dat, else that of uids.dat
    bool stored;      // the job stored a message (and so wrote to a journal) before
    bool pending;     // an id waits for its text: the save replaces the journal after the file,
                      // and it is that second replace which is cut
  } cases[] = {
      {"the register of a job that stored nothing", false, false, false},
      {"the register of a job that stored a message", false, true, false},
      {"the unique ids of a mailbox listed anew", true, false, false},
      {"the unique ids of a job that stored a message", true, true, false},
      {"the journal of the ids that wait for their texts", true, false, true},
  };
  const auto temporaries = [](const FolderFixture& f) {
    std::vector<std::string> names;
    for (const auto& name : FileNames(f.dir.path())) {
      if (name.find(".tmp-") != std::string::npos) names.push_back(name);
    }
    return names;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FolderFixture f;
    WriteFile(f.Path("uids.dat"), ": <old@x>\r\n");
    // The mailbox line matches `mailbox` field by field: host, port and user.
    WriteFile(f.Path("uidl.dat"), "brivel unique ids 1\r\n* mailbox\tmail.example.org\t110\tanna\r\ngone\t10\r\n");
    {
      testing::FaultFileSystem fs(f.fs);
      StorageFolder folder(fs, f.store_dir);
      ASSERT_EQ(folder.TakeLock(kNoWait, {}), StorageFolder::LockResult::kHeld);
      UidRegister uids;
      ASSERT_TRUE(folder.LoadRegister(uids));
      UidlRegister unique_ids(fs, f.store_dir, mailbox);
      ASSERT_TRUE(unique_ids.Load());
      if (c.stored) {
        f.Announce(folder.Journal(), ": <new@x>", {"45000.1.txt"}, "45000.1.txt");
        folder.Journal().Stored();
        uids.Add(": <new@x>");
        unique_ids.Remember("new", 20, ": <new@x>");
      }
      if (c.pending) unique_ids.Pending("waits", 30, "sum");
      // "gone" is in neither list, so in each case the unique ids differ from the file that was
      // loaded.
      unique_ids.DropUnlisted({c.stored ? "new" : "other", "waits"});
      // With a pending id the first rename puts uidl.dat in place and the second replaces the
      // journal, hence 2. A kill, unlike a failed rename, leaves no chance to clean up, so the
      // temporary file stays.
      fs.CrashAt(testing::kFaultRename, c.pending ? 2 : 1, testing::FaultFileSystem::Stop::kKill);
      if (c.unique_ids) {
        EXPECT_FALSE(unique_ids.Save());
      } else {
        EXPECT_FALSE(folder.SaveRegister(uids));
      }
    }
    ASSERT_EQ(temporaries(f).size(), 1u) << "what the cut save left";
    if (c.stored) WriteFile(f.Path("headers.ini"), "[45000.1.txt]\r\nX-PSize=1\r\n");

    StorageFolder next(f.fs, f.store_dir);
    // The cut job's folder object went with its scope; were it still alive, this would give
    // kInUse.
    ASSERT_EQ(next.TakeLock(kNoWait, {}), StorageFolder::LockResult::kHeld);
    UidRegister uids;
    ASSERT_TRUE(next.LoadRegister(uids));
    UidlRegister unique_ids(f.fs, f.store_dir, mailbox);
    ASSERT_TRUE(unique_ids.Load());
    // Checked after both registers have loaded, so it does not tell which of the two loads removed
    // the file.
    EXPECT_EQ(temporaries(f), std::vector<std::string>{});
    EXPECT_TRUE(uids.Contains(": <old@x>"));
    EXPECT_EQ(uids.Contains(": <new@x>"), c.stored);
    // In neither stored case did a save of uidl.dat complete, so "new" has to have reached the
    // disk before the save.
    EXPECT_EQ(unique_ids.Knows("new", 20), c.stored);
    EXPECT_EQ(unique_ids.PendingSame("waits", 30, "sum"), c.pending);
    // A waiting id needs the journal to carry it. Dropping it lets the save below end without a
    // uidl.journal.
    if (c.pending) unique_ids.DropUnlisted({});
    ASSERT_TRUE(next.SaveRegister(uids));
    ASSERT_TRUE(unique_ids.Save());
    EXPECT_FALSE(std::filesystem::exists(f.Path("uids.journal")));
    EXPECT_FALSE(std::filesystem::exists(f.Path("uidl.journal")));
  }
}

}  // namespace
}  // namespace brivel
