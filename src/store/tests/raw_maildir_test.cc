// The message as received, kept beside its message file (raw) and delivered into a Maildir.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/os/paths.h"
#include "platform/testing/fault_file_system.h"
#include "store/maildir.h"
#include "store/message_store.h"
#include "store/storage_folder.h"
#include "store/store_files.h"
#include "store/tests/store_test_util.h"

namespace brivel {
namespace {

using testing::FaultFileSystem;
using testing::FileNames;
using testing::ReadFile;
using testing::ReadIndex;
using testing::StoreFixture;
using testing::WriteFile;

const LineList kPlain = {
    "From: anna@example.org",
    "Subject: Hello",
    "Message-ID: <1@example.org>",
    "",
    "..not unstuffed twice",
    "  \xE4\xF6 \t",
    "",
};

// A message whose attachment is named as a raw copy would be.
LineList NamedLikeARawCopy(const std::string& name) {
  return {"Message-ID: <2@x>",
          "Mime-Version: 1.0",
          "Content-Type: multipart/mixed; boundary=\"b\"",
          "",
          "--b",
          "Content-Type: text/plain",
          "",
          "see",
          "--b",
          "Content-Type: application/octet-stream; name=\"" + name + "\"",
          "Content-Transfer-Encoding: base64",
          "",
          "SGVsbG8=",
          "--b--"};
}

std::string Received(const LineList& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\r\n";
  return text;
}

std::string Key(const std::vector<testing::IndexSection>& index, const std::string& section, const std::string& key) {
  for (const auto& [name, lines] : index) {
    if (name != section) continue;
    for (const auto& line : lines) {
      if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
    }
  }
  return "<none>";
}

TEST(RawCopy, HoldsTheTextAsReceivedAndIsIndexedAfterTheAttachments) {
  StoreFixture f;
  StoreJob job = f.Job();
  job.Raw = true;
  testing::FakeMessage message(kPlain, 99);
  ASSERT_EQ(f.store.StoreMessage(job, message), StoreOutcome::Stored);
  EXPECT_EQ(FileNames(f.dir.path()), (std::vector<std::string>{"45000.25.eml", "45000.25.txt", "headers.ini"}));
  EXPECT_EQ(ReadFile(f.Path("45000.25.eml")), Received(kPlain));
  const auto index = ReadIndex(f.header_file);
  EXPECT_EQ(Key(index, "45000.25.txt", "X-PRaw"), "45000.25.eml");
  EXPECT_TRUE(f.uids.Contains(": <1@example.org>"));
  EXPECT_TRUE(f.store.PendingFiles().count(NativePath(f.Path("45000.25.eml"))));

  // With an attachment: X-PRaw follows its key, before the header keys.
  StoreFixture g;
  StoreJob with_file = g.Job();
  with_file.Raw = true;
  testing::FakeMessage second(NamedLikeARawCopy("data.bin"), 10);
  ASSERT_EQ(g.store.StoreMessage(with_file, second), StoreOutcome::Stored);
  const auto keys = ReadIndex(g.header_file)[1].second;
  ASSERT_GE(keys.size(), 3u);
  EXPECT_EQ(keys[1], "X-PAttachment0=data.bin");
  EXPECT_EQ(keys[2], "X-PRaw=45000.25.eml");
  EXPECT_EQ(ReadFile(g.Path("45000.25.eml")), Received(NamedLikeARawCopy("data.bin")));
}

TEST(RawCopy, TopLinesKeepWhatWasFetched) {
  StoreFixture f;
  StoreJob job = f.Job();
  job.Raw = true;
  const LineList top = {"Subject: s", "Message-ID: <t@x>", "", "first line"};
  testing::FakeMessage message(top, 5000);
  ASSERT_EQ(f.store.StoreMessage(job, message), StoreOutcome::Stored);
  EXPECT_EQ(ReadFile(f.Path("45000.25.eml")), Received(top));
  EXPECT_EQ(Key(ReadIndex(f.header_file), "45000.25.txt", "X-PSize"), "5000");
}

TEST(RawCopy, NoAttachmentTakesTheFormOfARawCopysName) {
  struct Case {
    const char* attachment;
    bool raw;
    const char* stored_as;
  } cases[] = {
      {"45000.25.eml", true, "45000.25(1).eml"},  // the message's own stamp
      {"44999.eml", true, "44999(1).eml"},
      {"12,5.EML", true, "12,5(1).EML"},
      {"45000.25.eml", false, "45000.25.eml"},  // without raw copies the name is free
      {"report.eml", true, "report.eml"},
      {"45000.25.emlx", true, "45000.25.emlx"},
  };
  for (const auto& c : cases) {
    StoreFixture f;
    StoreJob job = f.Job();
    job.Raw = c.raw;
    testing::FakeMessage message(NamedLikeARawCopy(c.attachment), 10);
    ASSERT_EQ(f.store.StoreMessage(job, message), StoreOutcome::Stored) << c.attachment;
    EXPECT_EQ(Key(ReadIndex(f.header_file), "45000.25.txt", "X-PAttachment0"), c.stored_as) << c.attachment;
    EXPECT_EQ(ReadFile(f.Path(c.stored_as)), "Hello") << c.attachment;
    if (c.raw) {
      EXPECT_EQ(ReadFile(f.Path("45000.25.eml")), Received(NamedLikeARawCopy(c.attachment))) << c.attachment;
    }
  }
}

TEST(RawCopy, AStampWhoseRawNameIsTakenIsPassedOver) {
  StoreFixture f;
  WriteFile(f.Path("45000.25.eml"), "someone else's");
  StoreJob job = f.Job();
  job.Raw = true;
  testing::FakeMessage message(kPlain, 99);
  ASSERT_EQ(f.store.StoreMessage(job, message), StoreOutcome::Stored);
  EXPECT_EQ(ReadFile(f.Path("45000.25.eml")), "someone else's");
  EXPECT_FALSE(std::filesystem::exists(f.Path("45000.25.txt")));
  EXPECT_EQ(ReadFile(f.Path("45000.2500000001.eml")), Received(kPlain));
  EXPECT_EQ(Key(ReadIndex(f.header_file), "45000.2500000001.txt", "X-PRaw"), "45000.2500000001.eml");
}

// A raw copy that cannot be written fails the message as a message file would: nothing of it
// stays, nothing is registered or indexed.
TEST(RawCopy, AFailedRawCopyLeavesNothing) {
  struct Case {
    const char* what;
    unsigned kinds;
    int n;  // the n-th operation of `kinds`: the message file's are first
    int error;
  } cases[] = {
      {"create refused", testing::kFaultCreate, 2, EACCES},
      {"disk full on its write", testing::kFaultWrite, 2, ENOSPC},
      {"close fails", testing::kFaultClose, 2, EIO},
  };
  for (const auto& c : cases) {
    PosixFileSystem real;
    FaultFileSystem fs(real);
    StoreFixture f("45000.25", &fs);
    fs.FailAt(c.kinds, c.n, c.error, /*sticky=*/false);
    StoreJob job = f.Job();
    job.Raw = true;
    testing::FakeMessage message(kPlain, 99);
    EXPECT_THROW(f.store.StoreMessage(job, message), RawCopyError) << c.what;
    EXPECT_TRUE(FileNames(f.dir.path()).empty() || FileNames(f.dir.path()) == std::vector<std::string>{"headers.ini"})
        << c.what;
    EXPECT_EQ(f.uids.Size(), 0u) << c.what;
  }
}

// ---- Maildir ----

struct MaildirFixture {
  StoreFixture f;
  std::string maildir = f.store_dir + "mail\\box";
  std::filesystem::path md = f.dir.path() / "mail" / "box";
  StoreJob Job() {
    StoreJob job = f.Job();
    job.Maildir = maildir;
    return job;
  }
  std::vector<std::string> In(const char* sub) { return FileNames(md / sub); }
};

TEST(MaildirDelivery, MakesTheFoldersAndDeliversEachMessageOnceUnderAUniqueName) {
  MaildirFixture m;
  std::set<std::string> texts;
  for (int i = 0; i < 3; ++i) {
    LineList lines = kPlain;
    lines[2] = "Message-ID: <" + std::to_string(i) + "@x>";
    testing::FakeMessage message(lines, 99);
    ASSERT_EQ(m.f.store.StoreMessage(m.Job(), message), StoreOutcome::Stored);
    texts.insert(Received(lines));
  }
  EXPECT_TRUE(m.In("tmp").empty());
  EXPECT_TRUE(m.In("cur").empty());
  const auto names = m.In("new");
  ASSERT_EQ(names.size(), 3u);
  std::set<std::string> found;
  for (const auto& name : names) {
    const std::string text = ReadFile((m.md / "new" / name).string());
    found.insert(text);
    // <seconds>.M<microseconds>P<pid>Q<sequence>.<host>,S=<size>
    EXPECT_NE(name.find(".M"), std::string::npos) << name;
    EXPECT_NE(name.find("P" + std::to_string(::getpid()) + "Q"), std::string::npos) << name;
    EXPECT_TRUE(name.ends_with(",S=" + std::to_string(text.size()))) << name;
    EXPECT_EQ(name.find_first_of("/:\\"), std::string::npos) << name;
  }
  EXPECT_EQ(found, texts);
  // new/ is flushed before the messages are deleted (the files were, before their rename), also
  // when a mail program has taken a message on into cur/ meanwhile.
  EXPECT_TRUE(m.f.store.PendingFolders().count((m.md / "new").string()));
  std::filesystem::rename(m.md / "new" / names[0], m.md / "cur" / (names[0] + ":2,S"));
  EXPECT_TRUE(m.f.store.SyncWritten());
  std::filesystem::rename(m.md / "cur" / (names[0] + ":2,S"), m.md / "new" / names[0]);
  // A known message is not delivered again.
  LineList first = kPlain;
  first[2] = "Message-ID: <0@x>";
  testing::FakeMessage known(first, 99);
  EXPECT_EQ(m.f.store.StoreMessage(m.Job(), known), StoreOutcome::Known);
  EXPECT_EQ(m.In("new").size(), 3u);
}

TEST(MaildirDelivery, NamesGoOnPastTakenOnesAndHostsAreMadeSafe) {
  testing::TempDir dir;
  PosixFileSystem fs;
  Maildir maildir(fs, dir.path().string());
  ASSERT_TRUE(maildir.Prepare());
  maildir.Clock = [] { return int64_t{1700000000123456}; };
  maildir.Host = "mail/host:1,x\\y";
  // The first name is taken in new/ (by another deliverer, say).
  WriteFile((dir.path() / "new" / "1700000000.M123456P").string() + std::to_string(::getpid()) +
                "Q1.mail_host_1_x_y,S=5",
            "other");
  Maildir::Paths paths;
  ASSERT_TRUE(maildir.Deliver("hello", nullptr, paths));
  EXPECT_EQ(FileNamePart(paths.delivered),
            "1700000000.M123456P" + std::to_string(::getpid()) + "Q2.mail_host_1_x_y,S=5");
  EXPECT_EQ(ReadFile(paths.delivered), "hello");
  EXPECT_TRUE(paths.tmp.empty());
  EXPECT_EQ(MaildirHostPart(""), "localhost");
}

TEST(MaildirDelivery, StaleFilesInTmpAreRemovedWhenTheMaildirIsPrepared) {
  testing::TempDir dir;
  PosixFileSystem fs;
  Maildir first(fs, dir.path().string());
  ASSERT_TRUE(first.Prepare());
  const std::string stale = (dir.path() / "tmp" / "old").string(), fresh = (dir.path() / "tmp" / "fresh").string();
  WriteFile(stale, "x");
  WriteFile(fresh, "y");
  const time_t now = time(nullptr);
  struct utimbuf old_times {now - Maildir::kStaleSeconds - 60, now - Maildir::kStaleSeconds - 60};
  ASSERT_EQ(::utime(stale.c_str(), &old_times), 0);
  Maildir second(fs, dir.path().string());
  ASSERT_TRUE(second.Prepare());
  EXPECT_EQ(FileNames(dir.path() / "tmp"), std::vector<std::string>{"fresh"});
}

// The names in `folder`, none when it is missing.
std::vector<std::string> NamesIn(const std::filesystem::path& folder) {
  return std::filesystem::exists(folder) ? FileNames(folder) : std::vector<std::string>{};
}

// A delivery that fails (a full disk, tmp/ not writable, a rename refused) gives the message up
// as a failing store does: a MaildirError, nothing of it in the Maildir or the storage folder,
// nothing registered, nothing the next run would take as stored. A failure of a later step (the
// index) takes the delivered file out of the Maildir again. Each fault is tried at each operation
// of its kind in turn, so that it meets every file of the message, the Maildir's among them.
TEST(MaildirDelivery, AFailedDeliveryGivesTheMessageUpAndLeavesNothing) {
  struct Case {
    const char* what;
    unsigned kinds;
    int error;
    bool sticky;
  } cases[] = {
      {"disk full", testing::kFaultWrite | testing::kFaultSync | testing::kFaultCreate, ENOSPC, true},
      {"not writable", testing::kFaultCreate, EACCES, false},
      {"read-only", testing::kFaultCreate | testing::kFaultRename, EROFS, true},
      {"rename refused", testing::kFaultRename, EXDEV, false},
      {"rename fails", testing::kFaultRename, EIO, false},
      {"flush fails", testing::kFaultSync, EIO, false},
  };
  for (const auto& c : cases) {
    int maildir_failures = 0;
    int failed_after_delivery = 0;
    for (int n = 1; n <= 16; ++n) {
      const std::string what = std::string(c.what) + " at operation " + std::to_string(n);
      PosixFileSystem real;
      FaultFileSystem fs(real);
      StoreFixture f("45000.25", &fs);
      const std::filesystem::path md = f.dir.path() / "md";
      StorageFolder folder(fs, f.store_dir);
      ASSERT_TRUE(folder.LoadRegister(f.uids));
      f.folder = &folder;
      StoreJob job = f.Job();
      job.Maildir = f.store_dir + "md";
      job.Raw = true;
      fs.FailAt(c.kinds, n, c.error, c.sticky);
      testing::FakeMessage message(kPlain, 99);
      bool failed = false;
      try {
        (void)f.store.StoreMessage(job, message);
      } catch (const MaildirError&) {
        failed = true;
        ++maildir_failures;
      } catch (const Error&) {
        failed = true;
        if (fs.Count(testing::kFaultRename) > 0 && c.kinds != testing::kFaultRename) ++failed_after_delivery;
      }
      if (!failed) {
        EXPECT_EQ(NamesIn(md / "new").size(), 1u) << what;
        continue;
      }
      EXPECT_TRUE(NamesIn(md / "new").empty()) << what;
      EXPECT_TRUE(NamesIn(md / "tmp").empty()) << what;
      std::vector<std::string> left = FileNames(f.dir.path());
      std::erase_if(left, [](const std::string& name) {
        return name == "md" || name == "uids.journal" || name == "headers.ini";
      });
      EXPECT_TRUE(left.empty()) << what << ": " << (left.empty() ? "" : left[0]);
      EXPECT_EQ(f.uids.Size(), 0u) << what;
      UidRegister uids;
      StorageFolder next(real, f.store_dir);
      ASSERT_TRUE(next.LoadRegister(uids)) << what;
      EXPECT_EQ(uids.Size(), 0u) << what;
    }
    EXPECT_GT(maildir_failures, 0) << c.what;
    if (c.sticky && (c.kinds & testing::kFaultWrite)) {
      EXPECT_GT(failed_after_delivery, 0) << c.what;
    }
  }
}

// The Maildir's path is reserved: an attachment named like a Maildir not made yet, inside the
// storage folder, does not take its name.
TEST(MaildirDelivery, AnAttachmentDoesNotTakeTheNameOfAMaildirNotYetMade) {
  MaildirFixture m;
  m.maildir = m.f.store_dir + "box";
  m.md = m.f.dir.path() / "box";
  StoreJob job = m.Job();
  testing::FakeMessage message(NamedLikeARawCopy("box"), 10);
  ASSERT_EQ(m.f.store.StoreMessage(job, message), StoreOutcome::Stored);
  EXPECT_EQ(ReadFile(m.f.Path("box(1)")), "Hello");
  EXPECT_EQ(m.In("new").size(), 1u);
}

// A run cut off after a delivery and before the message's index section: the next job removes the
// delivered file, also when a mail program took it on into cur/ meanwhile, and nothing else.
TEST(MaildirDelivery, RecoveryRemovesADeliveryWhoseMessageWasNeverIndexed) {
  for (const bool taken_on : {false, true}) {
    testing::TempDir dir;
    PosixFileSystem fs;
    const std::string store_dir = dir.path().string() + "\\";
    Maildir maildir(fs, dir / "md");
    ASSERT_TRUE(maildir.Prepare());
    std::string delivered;
    {
      StorageFolder folder(fs, store_dir);
      UidRegister uids;
      ASSERT_TRUE(folder.LoadRegister(uids));
      folder.Journal().BeginMessage(store_dir + "headers.ini", ": <cut@x>");
      Maildir::Paths paths;
      ASSERT_TRUE(maildir.Deliver("text", folder.Journal().MaildirFiles(), paths));
      delivered = paths.delivered;
      // Killed here: no index section, no save.
    }
    WriteFile(dir / "md/cur/1.M1P1Q1.other,S=5:2,S", "other");
    std::string now = delivered;
    if (taken_on) {
      now = dir / ("md/cur/" + std::string(FileNamePart(delivered)) + ":2,S");
      std::filesystem::rename(delivered, now);
    }
    StorageFolder next(fs, store_dir);
    UidRegister uids;
    ASSERT_TRUE(next.LoadRegister(uids));
    EXPECT_EQ(uids.Size(), 0u);
    EXPECT_FALSE(std::filesystem::exists(now)) << taken_on;
    EXPECT_TRUE(std::filesystem::exists(dir / "md/cur/1.M1P1Q1.other,S=5:2,S")) << taken_on;
    EXPECT_TRUE(FileNames(dir.path() / "md" / "tmp").empty());
  }
}

TEST(MaildirDelivery, AMaildirThatCannotBeMadeFailsTheMessage) {
  StoreFixture f;
  WriteFile(f.Path("plainfile"), "not a folder");
  StoreJob job = f.Job();
  job.Maildir = f.store_dir + "plainfile";
  testing::FakeMessage message(kPlain, 99);
  EXPECT_THROW(f.store.StoreMessage(job, message), MaildirError);
  EXPECT_EQ(FileNames(f.dir.path()), (std::vector<std::string>{"plainfile"}));
  EXPECT_EQ(f.uids.Size(), 0u);
}

}  // namespace
}  // namespace brivel
