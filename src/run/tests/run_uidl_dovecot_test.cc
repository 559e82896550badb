// Unique ids against a real server: a private Dovecot, whose log tells what each session
// retrieved and deleted.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "platform/testing/temp_dir.h"
#include "run/tests/brivel_process.h"
#include "run/tests/job_fixture.h"
#include "testsupport/dovecot_server.h"
#include "testsupport/wait.h"

namespace brivel {
namespace {

namespace fs = std::filesystem;
using testing::FilesEndingWith;
using testing::JobPath;
using testing::ReadFile;

// The number goes into the subject, the Message-ID and the body, so two different values of n
// never give the same mail.
std::string Mail(int n) {
  return "From: a@example.org\nTo: anna@example.org\nSubject: mail " + std::to_string(n) + "\nMessage-ID: <mail" +
         std::to_string(n) + "@example.org>\n\nBody of mail " + std::to_string(n) + "\n";
}
// With no Message-ID, this mail can be known again by its unique id alone. Its body holds the
// words that Anonymous() searches for.
const std::string kAnonymous = "From: a@example.org\nSubject: no id\n\nA message without Message-ID\n";

// What the sessions of a Dovecot instance did, from the counters of its logout lines.
struct Sessions {
  int count = 0;
  int retrieved = 0;
  int deleted = 0;
};

// The first "name=" in the line counts, and stoi stops at the first character that is no digit:
// "retr=3/1200" gives 3. A missing counter gives 0, but one with no number after it makes stoi
// throw.
int Counter(const std::string& line, const std::string& name) {
  const size_t at = line.find(name + "=");
  return at == std::string::npos ? 0 : std::stoi(line.substr(at + name.size() + 1));
}

// The sums run over the whole log since the server started, so a caller that wants one session
// takes the difference of two readings.
Sessions ReadSessions(const std::string& dovecot_dir) {
  Sessions sessions;
  const std::string log = ReadFile(dovecot_dir + "/dovecot.log");
  for (size_t pos = 0; pos < log.size();) {
    size_t end = log.find('\n', pos);
    // A last line without its line feed may still be being written; it is left for the next
    // reading.
    if (end == std::string::npos) break;
    const std::string line = log.substr(pos, end - pos);
    pos = end + 1;
    if (line.find("retr=") == std::string::npos) continue;
    ++sessions.count;
    sessions.retrieved += Counter(line, "retr");
    sessions.deleted += Counter(line, "del");
  }
  return sessions;
}

class RunUidlDovecot : public testing::JobTest {
 protected:
  void SetUp() override {
    JobTest::SetUp();
    std::string error;
    if (!dovecot.Start(&error)) GTEST_SKIP() << "Dovecot not available: " << error;
    ASSERT_TRUE(dovecot.AddUser("anna", "secret"));
  }
  // One job; what its session did on the server.
  Sessions Run(const std::string& options = "") {
    const Sessions before = ReadSessions(dovecot.Dir());
    const std::string job = "/a:127.0.0.1/p:" + std::to_string(dovecot.Port()) + "/u:anna/w:secret/t:60000/s:" +
                            JobPath(store.string()) + "\\/l:" + JobPath(dir / "run.log") + "/" + options;
    EXPECT_EQ(brivel->Run({job}), 0);
    EXPECT_FALSE(fs::exists(dir / "run.log")) << ReadFile(dir / "run.log");
    // Dovecot logs the session's end after the program has gone.
    Sessions after;
    EXPECT_TRUE(testsupport::WaitUntil([&] {
      after = ReadSessions(dovecot.Dir());
      return after.count > before.count;
    }));
    return {after.count - before.count, after.retrieved - before.retrieved, after.deleted - before.deleted};
  }
  std::map<std::string, std::string> Folder() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(store)) files[entry.path().filename()] = ReadFile(entry.path());
    return files;
  }
  size_t Anonymous() const {
    size_t n = 0;
    for (const auto& name : FilesEndingWith(store, ".txt")) n += ReadFile(store / name).find("without Message-ID") != std::string::npos;
    return n;
  }

  testsupport::DovecotServer dovecot;
};

TEST_F(RunUidlDovecot, ASecondRunRetrievesNothingAndALaterOneOnlyWhatIsNew) {
  for (int n = 1; n <= 1000; ++n) ASSERT_TRUE(dovecot.AddMessage("anna", Mail(n)));
  ASSERT_TRUE(dovecot.AddMessage("anna", kAnonymous));

  EXPECT_EQ(Run().retrieved, 1001);
  ASSERT_EQ(FilesEndingWith(store, ".txt").size(), 1001u);
  const auto stored = Folder();

  EXPECT_EQ(Run().retrieved, 0);
  EXPECT_EQ(Folder(), stored) << "the folder stays byte for byte as it was";

  for (int n = 1001; n <= 1003; ++n) ASSERT_TRUE(dovecot.AddMessage("anna", Mail(n)));
  EXPECT_EQ(Run().retrieved, 3);
  EXPECT_EQ(FilesEndingWith(store, ".txt").size(), 1004u);
  EXPECT_EQ(Run().retrieved, 0);
  EXPECT_EQ(Anonymous(), 1u) << "the message without Message-ID is stored once over the runs";

  // Without unique ids everything is fetched, and the message without Message-ID stored again.
  EXPECT_EQ(Run("n:0/").retrieved, 1004);
  // Of the 1004 mails fetched, 1003 have a Message-ID that is already known and are not stored
  // again; the anonymous one makes 1004 files 1005.
  EXPECT_EQ(FilesEndingWith(store, ".txt").size(), 1005u);
  EXPECT_EQ(Anonymous(), 2u);
}

TEST_F(RunUidlDovecot, DeletingAKnownMailboxFetchesNothing) {
  for (int n = 1; n <= 20; ++n) ASSERT_TRUE(dovecot.AddMessage("anna", Mail(n)));
  ASSERT_TRUE(dovecot.AddMessage("anna", kAnonymous));
  EXPECT_EQ(Run().retrieved, 21);
  const auto stored = Folder();

  const Sessions deleting = Run("d:1/");
  // Only the message without Message-ID shows its whole text.
  EXPECT_EQ(deleting.retrieved, 1);
  EXPECT_EQ(deleting.deleted, 21);
  const Sessions after = Run();
  EXPECT_EQ(after.retrieved, 0);
  EXPECT_EQ(after.deleted, 0);
  EXPECT_EQ(FilesEndingWith(store, ".txt").size(), 21u);
  // The ids of the deleted messages are given up; everything else stays as the first run left it.
  auto now = Folder();
  EXPECT_EQ(now["uidl.dat"], "brivel unique ids 1\r\n");
  now.erase("uidl.dat");
  auto before = stored;
  before.erase("uidl.dat");
  EXPECT_EQ(now, before);
}

}  // namespace
}  // namespace brivel
