// A job's storing against a file system that fails, is killed or loses its power at each step in
// turn, followed by a job that runs to its end: every message is stored once, none is lost, and
// nothing the failed job wrote is left behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/ini/ini_file.h"
#include "platform/os/paths.h"
#include "platform/testing/fault_file_system.h"
#include "store/header_lines.h"
#include "store/message_store.h"
#include "store/message_sums.h"
#include "store/storage_folder.h"
#include "store/tests/store_test_util.h"

namespace brivel {
namespace {

using testing::FaultFileSystem;
using testing::FileNames;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using Stop = FaultFileSystem::Stop;

struct Mail {
  std::string id;       // the Message-ID's value
  std::string subject;  // the Subject's value, which tells the mail in the index
  LineList lines;
  std::string body;                                   // what its message file holds
  std::map<std::string, std::string> attachments;     // name -> content
};

Mail Plain(const std::string& id, const std::string& subject) {
  return {id,
          subject,
          {"From: a@x", "Subject: " + subject, "Message-ID: " + id, "", "text of " + subject},
          "\r\ntext of " + subject + "\r\n",
          {}};
}
Mail Plain(const std::string& id) { return Plain(id, id); }

Mail WithFile(const std::string& id, const std::string& name, const std::string& base64, const std::string& bytes) {
  return {id,
          id,
          {"Message-ID: " + id, "Subject: " + id, "Mime-Version: 1.0", "Content-Type: multipart/mixed; boundary=\"b\"",
           "", "--b",
           "Content-Type: text/plain", "", "see " + id, "--b",
           "Content-Type: application/octet-stream; name=\"" + name + "\"", "Content-Transfer-Encoding: base64", "",
           base64, "--b--"},
          "\r\nsee " + id + "\r\n",
          {{name, bytes}}};
}

// A plain message long enough that the sum of its text is worked out beside its decoding.
Mail Long(const std::string& id) {
  Mail mail{id, id, {"From: a@x", "Subject: " + id, "Message-ID: " + id, ""}, "\r\n", {}};
  for (int n = 0; mail.body.size() < (size_t{160} << 10); ++n) {
    const std::string line = "line " + std::to_string(n) + " of a long text, long enough to be summed on a thread";
    mail.lines.push_back(line);
    mail.body += line + "\r\n";
  }
  return mail;
}

// The mailbox of a server that removes deleted messages at "QUIT" only.
struct Mailbox {
  std::vector<Mail> mails;
  std::vector<bool> marked;
  void Quit() {
    std::vector<Mail> kept;
    for (size_t i = 0; i < mails.size(); ++i) {
      if (!marked[i]) kept.push_back(mails[i]);
    }
    mails = kept;
    marked.assign(mails.size(), false);
  }
};

// Which copies a job makes of each message besides its message file and attachments.
struct Copies {
  bool raw = false;      // <stamp>.eml beside the message file
  bool maildir = false;  // into the Maildir "md" in the storage folder
};

// The text of a message as received: each line with CR LF.
std::string ReceivedText(const LineList& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\r\n";
  return text;
}

// Time-stamp names that never repeat within a test, as the clock gives them.
struct Clock {
  int next = 1;
  std::string operator()() { return "45000." + std::to_string(100 + next++); }
};

// One job as the run makes it: holds the folder, loads its register, stores every message,
// deletes the stored and known ones when asked, flushes before "QUIT" and saves the register.
// A job whose file system died (`fault`) ends where it stands: no "QUIT" reaches the server.
void RunJob(FileSystem& fs, const FaultFileSystem* fault, const std::string& store_dir, Mailbox& box,
            bool delete_after, Clock& clock, Copies copies = {}) {
  const auto dead = [&] { return fault && fault->Crashed(); };
  StorageFolder folder(fs, store_dir);
  if (folder.TakeLock(std::chrono::milliseconds(0), {}) != StorageFolder::LockResult::kHeld) return;
  UidRegister uids;
  if (!folder.LoadRegister(uids)) return;
  const std::string header_file = store_dir + "headers.ini";
  TIniFile index(fs, header_file);
  MessageStore store(fs);
  if (delete_after) index.SetBeforeRewrite([&store] { return store.SyncWritten(); });
  StoreJob job{store_dir, header_file, index, uids, {}, {}, {}, [&clock] { return clock(); }, &folder};
  job.Raw = copies.raw;
  if (copies.maildir) job.Maildir = store_dir + "md";
  box.marked.assign(box.mails.size(), false);
  bool deleted_any = false;
  for (size_t i = 0; i < box.mails.size(); ++i) {
    testing::FakeMessage message(box.mails[i].lines, 1000);
    try {
      if (store.StoreMessage(job, message) != StoreOutcome::GivenUp && delete_after) {
        box.marked[i] = true;
        deleted_any = true;
      }
    } catch (const std::exception&) {
    }
    if (dead()) return;
  }
  if (deleted_any && !store.SyncWritten()) return;  // the session is dropped without "QUIT"
  if (dead()) return;
  box.Quit();
  (void)folder.SaveRegister(uids);
}

const std::string kOldSection =
    "[Messages]\r\n44000.5.txt=1\r\n[44000.5.txt]\r\nX-PSize=10\r\nMessage-ID=<old@x>\r\nSubject=old\r\n";

// A storage folder that already holds one message, its index section and its identifier.
std::string PrepareFolder(const TempDir& dir) {
  WriteFile(dir / "44000.5.txt", "\r\nold\r\n");
  WriteFile(dir / "headers.ini", kOldSection);
  WriteFile(dir / "uids.dat", ": <old@x>\r\n");
  return dir.path().string() + "\\";
}

std::vector<Mail> Mails() {
  using namespace std::string_literals;
  return {Plain("<a@x>"), WithFile("<b@x>", "data.bin", "SGVsbG8gd29ybGQh", "Hello world!"), Long("<l@x>"),
          WithFile("<c@x>", "data.bin", "AAECAw==", std::string("\0\1\2\3", 4)), Plain("<d@x>"),
          // An identifier with a zero byte, a CR, an LF and a backslash before an escape letter:
          // the journal must give it back as the register holds it. (The decoder ends the header
          // at the CR, so the rest of the line begins the message file.)
          {"<z\0e\rr\no\\n@x>"s,
           "zero, CR and LF",
           {"From: a@x", "Subject: zero, CR and LF", "Message-ID: <z\0e\rr\no\\n@x>"s, "", "text"},
           "r\r\no\\n@x>\r\n\r\ntext\r\n",
           {}}};
}

// What the folder holds is every message of `mails` once and whole, the old one too, and
// nothing else; the register knows them all.
void ExpectStoredOnce(const TempDir& dir, const std::vector<Mail>& mails, const std::string& what,
                      Copies kept = {}) {
  PosixFileSystem fs;
  std::set<std::string> expected_files = {"headers.ini", "uids.dat", "uids.sums", "brivel.lock", "44000.5.txt"};
  if (kept.maildir) expected_files.insert("md");
  std::map<std::string, int> copies;  // by subject
  for (const auto& [section, lines] : testing::ReadIndex(dir / "headers.ini")) {
    std::string subject;
    std::vector<std::string> attachments;
    bool sized = false;
    for (const auto& line : lines) {
      if (line.starts_with("Subject=")) subject = line.substr(8);
      if (line.starts_with("X-PAttachment")) attachments.push_back(line.substr(line.find('=') + 1));
      if (line.starts_with("X-PSize=")) sized = true;
    }
    if (section == "Messages" || !sized) continue;
    ++copies[subject];
    expected_files.insert(section);
    const auto mail = std::find_if(mails.begin(), mails.end(), [&](const Mail& m) { return m.subject == subject; });
    if (mail == mails.end()) continue;  // the old message
    EXPECT_EQ(ReadFile(dir / section), mail->body) << what << ": " << subject;
    if (kept.raw) {
      const std::string raw = section.substr(0, section.size() - 4) + ".eml";
      expected_files.insert(raw);
      EXPECT_EQ(ReadFile(dir / raw), ReceivedText(mail->lines)) << what << ": " << subject;
    }
    ASSERT_EQ(attachments.size(), mail->attachments.size()) << what << ": " << subject;
    for (const auto& name : attachments) {
      expected_files.insert(name);
      // The name may have a "(n)" for a file of that name taken before.
      const std::string base = name.substr(0, name.find('(')) + (name.find('(') == std::string::npos ? "" : ".bin");
      ASSERT_TRUE(mail->attachments.count(base)) << what << ": " << name;
      EXPECT_EQ(ReadFile(dir / name), mail->attachments.at(base)) << what << ": " << name;
    }
  }
  EXPECT_EQ(copies["old"], 1) << what;
  for (const Mail& mail : mails) EXPECT_EQ(copies[mail.subject], 1) << what << ": " << mail.subject;
  std::vector<std::string> names = FileNames(dir.path());
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected_files) << what;
  UidRegister uids;
  ASSERT_TRUE(uids.Load(fs, dir / "uids.dat")) << what;
  EXPECT_TRUE(uids.Contains(": <old@x>")) << what;
  for (const Mail& mail : mails) EXPECT_TRUE(uids.Contains(RegisterForm(": " + mail.id))) << what << ": " << mail.subject;
  EXPECT_EQ(uids.Size(), mails.size() + 1) << what << ": each identifier once";
  // And the text each stands for: a later message under one of them with another text is new.
  MessageSums sums;
  ASSERT_TRUE(sums.Load(fs, dir / "uids.sums")) << what;
  for (const Mail& mail : mails) {
    EXPECT_EQ(sums.Find(MessageSums::Of(RegisterForm(": " + mail.id), ReceivedText(mail.lines))),
              MessageSums::Match::kSame)
        << what << ": " << mail.subject;
  }
  if (kept.maildir) {
    const std::filesystem::path md = dir.path() / "md";
    // Each message once in new/, as received, and nothing left in tmp/ but what a power loss left
    // there before the journal named it (removed once stale, see the Maildir tests).
    if (!what.starts_with("power lost")) {
      const std::vector<std::string> left = FileNames(md / "tmp");
      EXPECT_TRUE(left.empty()) << what << ": " << (left.empty() ? "" : left[0]);
    }
    EXPECT_TRUE(FileNames(md / "cur").empty()) << what;
    std::multiset<std::string> delivered;
    for (const auto& name : FileNames(md / "new")) {
      const std::string text = ReadFile(md / "new" / name);
      EXPECT_TRUE(name.ends_with(",S=" + std::to_string(text.size()))) << what << ": " << name;
      delivered.insert(text);
    }
    std::multiset<std::string> expected;
    for (const Mail& mail : mails) expected.insert(ReceivedText(mail.lines));
    EXPECT_EQ(delivered, expected) << what;
  }
}

// After a job that failed: the index and the register read as before, with what they held then.
void ExpectNotShorter(const TempDir& dir, const std::string& what) {
  PosixFileSystem fs;
  const std::string index = ReadFile(dir / "headers.ini");
  EXPECT_TRUE(index.starts_with("[Messages]\r\n44000.5.txt=1\r\n")) << what << "\n" << index;
  TIniFile reader(fs, dir / "headers.ini");
  EXPECT_EQ(reader.ReadString("44000.5.txt", "Message-ID", "?"), "<old@x>") << what;
  UidRegister uids;
  ASSERT_TRUE(uids.Load(fs, dir / "uids.dat")) << what;
  EXPECT_TRUE(uids.Contains(": <old@x>")) << what;
}

// The number of file-system operations of `kinds` a whole job makes.
int OperationsOfAJob(bool delete_after, unsigned kinds = testing::kFaultAll, Copies copies = {}) {
  TempDir dir;
  const std::string store_dir = PrepareFolder(dir);
  PosixFileSystem real;
  FaultFileSystem counting(real);
  Mailbox box{Mails(), {}};
  Clock clock;
  RunJob(counting, &counting, store_dir, box, delete_after, clock, copies);
  EXPECT_TRUE(box.mails.empty() == delete_after);
  return counting.Count(kinds);
}

// A job on a file system that `arrange` prepares to fail, then one that runs to its end: the
// first leaves the index and register as they were or longer, and after the second the folder
// holds every message once and whole, and the server holds what `delete_after` leaves.
void FailedJobThenAWholeOne(const std::function<void(FaultFileSystem&)>& arrange, bool delete_after,
                            const std::string& what, Copies copies = {}) {
  TempDir dir;
  const std::string store_dir = PrepareFolder(dir);
  PosixFileSystem real;
  Mailbox box{Mails(), {}};
  Clock clock;
  {
    FaultFileSystem fs(real);
    arrange(fs);
    RunJob(fs, &fs, store_dir, box, delete_after, clock, copies);
  }
  ExpectNotShorter(dir, what);
  RunJob(real, nullptr, store_dir, box, delete_after, clock, copies);
  EXPECT_EQ(box.mails.empty(), delete_after) << what;
  ExpectStoredOnce(dir, Mails(), what, copies);
}

TEST(Durability, FailingEachOperationLosesNothingAndTheNextJobStoresEachMessageOnce) {
  const int operations = OperationsOfAJob(/*delete_after=*/true);
  ASSERT_GT(operations, 30);
  // A disk that fails once, or stays full, over its quota or read-only from then on (removing a
  // file still works on a full disk; on a read-only one the failure begins at a create).
  constexpr unsigned kChanges = testing::kFaultCreate | testing::kFaultWrite | testing::kFaultSync | testing::kFaultRename;
  struct Fault {
    int error;
    bool sticky;
    unsigned kinds;
  } faults[] = {{EIO, false, testing::kFaultAll},
                {ENOSPC, true, kChanges},
                {EDQUOT, true, kChanges},
                {EROFS, true, testing::kFaultCreate | testing::kFaultWrite | testing::kFaultRename}};
  for (const Fault& fault : faults) {
    const int counted = fault.kinds == testing::kFaultAll ? operations : OperationsOfAJob(true, fault.kinds);
    for (int n = 1; n <= counted; ++n) {
      const std::string what = std::string("operation ") + std::to_string(n) + " fails with " + ErrnoText(fault.error) +
                               (fault.sticky ? " from then on" : " once");
      FailedJobThenAWholeOne(
          [&](FaultFileSystem& fs) { fs.FailAt(fault.kinds, n, fault.error, fault.sticky, /*partial=*/3); },
          /*delete_after=*/true, what);
    }
  }
}

TEST(Durability, AKillOrAPowerLossAtEachStepThenAJobStoresEachMessageOnce) {
  struct Case {
    Stop how;
    bool delete_after;
  } cases[] = {{Stop::kKill, false}, {Stop::kKill, true}, {Stop::kPowerLoss, true}};
  for (const Case& c : cases) {
    const int operations = OperationsOfAJob(c.delete_after);
    for (int n = 1; n <= operations + 1; ++n) {
      const std::string what = std::string(c.how == Stop::kKill ? "killed" : "power lost") + " before operation " +
                               std::to_string(n) + (c.delete_after ? ", deleting" : ", keeping");
      FailedJobThenAWholeOne([&](FaultFileSystem& fs) { fs.CrashAt(testing::kFaultAll, n, c.how); }, c.delete_after,
                             what);
    }
  }
}

// The same with the message also kept as received and delivered into a Maildir: after a failure,
// a kill or a power loss at any step and a whole job after it, each message is once in the
// storage folder with its raw copy, and once in the Maildir's new/.
TEST(Durability, WithRawCopiesAndAMaildirEachMessageIsStoredAndDeliveredOnce) {
  const Copies copies{true, true};
  const int operations = OperationsOfAJob(/*delete_after=*/true, testing::kFaultAll, copies);
  ASSERT_GT(operations, 40);
  constexpr unsigned kChanges = testing::kFaultCreate | testing::kFaultWrite | testing::kFaultSync | testing::kFaultRename;
  for (int n = 1; n <= operations; ++n) {
    FailedJobThenAWholeOne([&](FaultFileSystem& fs) { fs.FailAt(testing::kFaultAll, n, EIO, false, 3); }, true,
                           "operation " + std::to_string(n) + " fails once", copies);
  }
  const int changes = OperationsOfAJob(true, kChanges, copies);
  for (int n = 1; n <= changes; ++n) {
    FailedJobThenAWholeOne([&](FaultFileSystem& fs) { fs.FailAt(kChanges, n, ENOSPC, true, 3); }, true,
                           "disk full from change " + std::to_string(n), copies);
  }
  struct Case {
    Stop how;
    bool delete_after;
  } cases[] = {{Stop::kKill, false}, {Stop::kKill, true}, {Stop::kPowerLoss, true}};
  for (const Case& c : cases) {
    const int all = OperationsOfAJob(c.delete_after, testing::kFaultAll, copies);
    for (int n = 1; n <= all + 1; ++n) {
      const std::string what = std::string(c.how == Stop::kKill ? "killed" : "power lost") + " before operation " +
                               std::to_string(n) + (c.delete_after ? ", deleting" : ", keeping");
      FailedJobThenAWholeOne([&](FaultFileSystem& fs) { fs.CrashAt(testing::kFaultAll, n, c.how); }, c.delete_after,
                             what, copies);
    }
  }
}

}  // namespace
}  // namespace brivel
