// The program end to end against a real POP3 server: a private Dovecot instance.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/testing/temp_dir.h"
#include "run/tests/brivel_process.h"
#include "run/tests/job_fixture.h"
#include "testsupport/dovecot_server.h"

namespace brivel {
namespace {

using testing::JobPath;

namespace fs = std::filesystem;
using testing::FilesEndingWith;
using testing::LogEntries;
using testing::ReadFile;
using testing::WriteFile;

// Builds a two-part message with bare LF line ends: a text part holding the body, and a Base64
// attachment that decodes to the ten bytes 0 to 9. The id is both subject and Message-ID, so the
// register checks below can tell messages apart.
std::string Message(const std::string& id, const std::string& body) {
  return "From: a@example.org\nTo: anna@example.org\nSubject: " + id + "\nMessage-ID: <" + id +
         "@example.org>\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b1\"\n\n"
         "--b1\nContent-Type: text/plain\n\n" + body + "\n--b1\nContent-Type: application/octet-stream; "
         "name=\"data.bin\"\nContent-Transfer-Encoding: base64\n\nAAECAwQFBgcICQ==\n--b1--\n";
}

// Adds nothing to JobTest, which supplies dir and brivel; it only gives the suite its own name.
class RunDovecot : public testing::JobTest {};

TEST_F(RunDovecot, ThreeJobsEachWithItsOwnStorageFolderAndRegister) {
  testsupport::DovecotServer dovecot;
  std::string error;
  if (!dovecot.Start(&error)) GTEST_SKIP() << "Dovecot not available: " << error;
  ASSERT_TRUE(dovecot.AddUser("anna", "secret"));
  ASSERT_TRUE(dovecot.AddUser("bob", "hunter2"));
  ASSERT_TRUE(dovecot.AddMessage("anna", Message("a1", "first")));
  ASSERT_TRUE(dovecot.AddMessage("anna", Message("a2", "second")));
  ASSERT_TRUE(dovecot.AddMessage("bob", Message("b1", "for bob")));

  const std::string port = std::to_string(dovecot.Port());
  WriteFile(brivel->Ini(), "[Setup]\r\na=127.0.0.1\r\np=" + port + "\r\nt=60000\r\nl=" + (dir / "run.log") + "\r\n");
  std::vector<fs::path> folders = {dir.path() / "anna", dir.path() / "bob", dir.path() / "anna-again"};
  for (const auto& f : folders) fs::create_directories(f);
  // Jobs one and three sign in as the same user but store in different folders, so the third shows
  // that messages registered in one folder are still fetched for another. Only Bob's job has d:1,
  // so Anna's mail is still there for the third job and the second run.
  WriteFile(dir / "jobs.txt",
            "/u:anna/w:secret/s:" + JobPath(folders[0].string()) + "\\/\r\n"
            "/u:bob/w:hunter2/s:" + JobPath(folders[1].string()) + "\\/d:1/\r\n"
            "/u:anna/w:secret/s:" + JobPath(folders[2].string()) + "\\/e:0/\r\n");
  ASSERT_EQ(brivel->Run({"/f:" + JobPath(dir / "jobs.txt") + "/"}), 0);
  // An exit status of 0 does not prove that the jobs went well, as a run without --exit-status can
  // log errors and still return 0. The missing log does.
  EXPECT_FALSE(fs::exists(dir / "run.log")) << ReadFile(dir / "run.log");

  // One line per message, in mailbox order: ": ", the Message-ID, CRLF.
  EXPECT_EQ(ReadFile((folders[0] / "uids.dat").string()), ": <a1@example.org>\r\n: <a2@example.org>\r\n");
  EXPECT_EQ(ReadFile((folders[1] / "uids.dat").string()), ": <b1@example.org>\r\n");
  EXPECT_EQ(ReadFile((folders[2] / "uids.dat").string()), ": <a1@example.org>\r\n: <a2@example.org>\r\n");
  auto texts = FilesEndingWith(folders[0], ".txt");
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(ReadFile((folders[0] / texts[0]).string()), "\r\nfirst\r\n");
  // The explicit length is needed: the literal starts with a zero byte, so without it the string
  // would be empty.
  EXPECT_EQ(ReadFile((folders[0] / "data.bin").string()), std::string("\0\1\2\3\4\5\6\7\x08\x09", 10));
  // Both of Anna's messages name their attachment data.bin, so the second gets "(1)" instead of
  // overwriting the first.
  EXPECT_EQ(ReadFile((folders[0] / "data(1).bin").string()).size(), 10u);
  // Header only (e:0): no attachment reaches the third folder.
  EXPECT_FALSE(fs::exists(folders[2] / "data.bin"));

  // Bob's message was deleted on the server: a second run finds nothing for him; Anna's
  // messages are known and stored no second time.
  ASSERT_EQ(brivel->Run({"/f:" + JobPath(dir / "jobs.txt") + "/"}), 0);
  EXPECT_EQ(FilesEndingWith(folders[0], ".txt").size(), 2u);
  EXPECT_EQ(FilesEndingWith(folders[1], ".txt").size(), 1u);
  // Bob's entry outlives the deletion of his message on the server.
  EXPECT_EQ(ReadFile((folders[1] / "uids.dat").string()), ": <b1@example.org>\r\n");
}

}  // namespace
}  // namespace brivel
