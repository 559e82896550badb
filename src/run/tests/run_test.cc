// The program end to end: brivel as a process against the scripted fake POP3 server.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/testing/temp_dir.h"
#include "run/tests/brivel_process.h"
#include "run/tests/job_fixture.h"
#include "testsupport/fake_pop3_server.h"
#include "testsupport/loopback_server.h"

namespace brivel {
namespace {

using testing::JobPath;
using testing::kNoTimeLimit;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BrivelProcess;
using testing::FilesEndingWith;
using testing::LogEntries;
using testing::Message;
using testing::ReadFile;
using testing::ResultWords;
using testing::TempDir;
using testing::WaitUntil;
using testing::Wire;
using testing::WriteFile;
using testsupport::FakePop3Server;
using testsupport::FakeReply;

// Tests here share one pattern: script a fake server, Start it, run brivel on job lines, Stop the
// server, then compare the commands it recorded and the files left in the store, log and result.
// Replies have to be scripted before the process connects. Run covers the whole life of the
// process; Start and Wait are used where the test must act in between.
class RunTest : public testing::JobTest {
 protected:
  // Takes effect for processes started afterwards, so it has to come before Run or Start.
  void Ini(const std::string& text) { WriteFile(brivel->Ini(), text); }
};

// Two runs share one store folder, so the second depends on the register the first one left
// behind.
TEST_F(RunTest, StoresEveryMessageIndexesItAndSavesTheRegister) {
  FakePop3Server server;
  server.Messages = {Message(1), Message(2)};
  server.Start();
  ASSERT_EQ(brivel->Run({Job(server, "j:" + JobPath(result) + "/")}), 0);
  server.Stop();

  // The comparison covers the whole session, so an added, missing or reordered command fails the
  // test, as does a change of letter case.
  EXPECT_EQ(server.Received(), "user anna\r\npass secret\r\nlist\r\nCAPA\r\nUIDL\r\nretr 1\r\nretr 2\r\nQUIT\r\n");
  auto texts = FilesEndingWith(store, ".txt");
  // An ASSERT, since texts[0] is read next and must exist.
  ASSERT_EQ(texts.size(), 2u);
  // The empty line that ends the header starts the body.
  EXPECT_EQ(ReadFile((store / texts[0]).string()), "\r\nBody of message 1\r\n");
  // The register holds one line per stored message, built from its Message-ID and not from the
  // server's UIDL answer.
  EXPECT_EQ(ReadFile((store / "uids.dat").string()), ": <m1@example.org>\r\n: <m2@example.org>\r\n");
  std::string index = ReadFile((store / "headers.ini").string());
  // The file name must directly follow the section header, so message 1 has to be the first entry
  // of the section.
  EXPECT_NE(index.find("[Messages]\r\n" + texts[0] + "=1\r\n"), std::string::npos) << index;
  EXPECT_NE(index.find("Subject=Message 2\r\n"), std::string::npos) << index;
  // A run without errors leaves no log file at all, which other tests here use as their sign of
  // success.
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(ResultWords(result), std::vector<std::string>{"OK"});

  // A second run finds both identifiers registered and stores nothing again.
  FakePop3Server again;
  again.Messages = server.Messages;
  again.Start();
  ASSERT_EQ(brivel->Run({Job(again)}), 0);
  again.Stop();
  // Both messages are still retrieved: registration by Message-ID prevents a second copy in the
  // store, not the transfer.
  EXPECT_EQ(again.Received(), "user anna\r\npass secret\r\nlist\r\nCAPA\r\nUIDL\r\nretr 1\r\nretr 2\r\nQUIT\r\n");
  EXPECT_EQ(FilesEndingWith(store, ".txt").size(), 2u);
}

// The mime setting end to end: the same message read by each reading, chosen in the ini and on
// the job line.
TEST_F(RunTest, MimeSettingChoosesTheReading) {
  // An outer multipart/mixed holds an inner multipart/alternative and a PDF. The two readings can
  // be told apart by several features at once: a comment after the MIME version, an encoded
  // subject, a Latin-1 text part, an RFC 2231 file name, and base64 split over two lines.
  const std::string message =
      "From: sender@example.org\r\nSubject: =?UTF-8?B?w6l0w6k=?=\r\nMessage-ID: <m1@example.org>\r\n"
      "MIME-Version: 1.0 (Apple Message framework v1283)\r\n"
      "Content-Type: multipart/mixed; boundary=\"out\"\r\n\r\n"
      "--out\r\nContent-Type: multipart/alternative; boundary=\"in\"\r\n\r\n"
      "--in\r\nContent-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
      "caf=E9\r\n"
      "--in\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>caf\xC3\xA9</p>\r\n"
      "--in--\r\n"
      "--out\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename*=UTF-8''%C3%A9t%C3%A9.pdf\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nJVBE\r\nRi0x\r\n"
      "--out--\r\n";
  // One row: the ini text, the extra job-line options, and whether the message is expected to be
  // split into its parts.
  struct Case {
    const char* ini;
    std::string job;
    bool full;
  };
  // The rows fix the precedence. With no setting the outer reading applies, the ini or the job
  // line alone can select full, and in the last row the job's mime:outer wins over the ini's
  // mime=full.
  const Case cases[] = {
      {"", "", false},
      {"[Setup]\r\nmime=full\r\n", "", true},
      {"", "mime:full/", true},
      {"[Setup]\r\nmime=full\r\n", "mime:outer/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ini) + c.job);
    // The same Message-ID is served for every row. Without an emptied store, uids.dat from the
    // previous row would mark it as known and no text file would be written.
    fs::remove_all(store);
    fs::create_directories(store);
    Ini(c.ini);
    FakePop3Server server;
    server.Messages = {message};
    server.Start();
    ASSERT_EQ(brivel->Run({Job(server, c.job)}), 0);
    server.Stop();
    EXPECT_FALSE(fs::exists(log)) << ReadFile(log);
    const auto texts = FilesEndingWith(store, ".txt");
    ASSERT_EQ(texts.size(), 1u);
    const std::string text = ReadFile((store / texts[0]).string());
    const std::string index = ReadFile((store / "headers.ini").string());
    if (c.full) {
      // The byte E9, sent as =E9 in iso-8859-1, must arrive as the UTF-8 pair C3 A9, so the text
      // is both transfer-decoded and converted.
      EXPECT_EQ(text, "caf\xC3\xA9\r\n");
      // The file name comes from the percent-encoded filename* parameter, and the two base64 lines
      // are decoded as one stream.
      EXPECT_EQ(ReadFile((store / "\xC3\xA9t\xC3\xA9.pdf").string()), "%PDF-1");
      const auto html = FilesEndingWith(store, ".html");
      ASSERT_EQ(html.size(), 1u);
      EXPECT_EQ(ReadFile((store / html[0]).string()), "<p>caf\xC3\xA9</p>");
      // Attachments are numbered from 0 in message order: the HTML alternative is 0, the PDF is 1.
      // The decoded subject takes the Subject key and the undecoded one moves to X-PRaw-Subject.
      // In "==?" the first equals sign separates key and value, the second belongs to the encoded
      // word.
      for (const std::string& key : std::vector<std::string>{"Subject=\xC3\xA9t\xC3\xA9\r\n", "X-PRaw-Subject==?UTF-8?B?w6l0w6k=?=\r\n",
                                    "X-PAttachment0=" + html[0] + "\r\n", "X-PAttachmentType0=text/html\r\n",
                                    "X-PAttachment1=\xC3\xA9t\xC3\xA9.pdf\r\n", "X-PAttachmentType1=application/pdf\r\n"}) {
        EXPECT_NE(index.find(key), std::string::npos) << key << index;
      }
    } else {
      // Not split at all: the version carries a comment.
      EXPECT_NE(text.find("--in\r\n"), std::string::npos) << text;
      // In this reading the subject is indexed as it was sent, still encoded.
      EXPECT_NE(index.find("Subject==?UTF-8?B?w6l0w6k=?=\r\n"), std::string::npos) << index;
      EXPECT_EQ(index.find("X-PAttachmentType"), std::string::npos) << index;
    }
  }
}

TEST_F(RunTest, NextMessageIsRequestedWhileTheCurrentOneIsStored) {
  FakePop3Server server;
  server.Messages = {Message(1), Message(2)};
  // The positional values are the text, the piece size, the pause between pieces and the hold
  // flag. A held reply waits for Release.
  server.On("retr 2", FakeReply{Wire(server.Messages[1]), 0, 0ms, true});  // held
  server.Start();
  // Start returns while the process is still running, which lets the test look at the store in the
  // middle of the session.
  brivel->Start({Job(server)});
  // The request for message 2 is out while message 1 is being stored, and message 1 reaches its
  // file without waiting for message 2's reply.
  ASSERT_TRUE(WaitUntil([&] { return FilesEndingWith(store, ".txt").size() == 1; }));
  // The server's thread records the command when it gets round to reading it.
  EXPECT_TRUE(WaitUntil([&] { return server.Received().find("retr 2\r\n") != std::string::npos; }));
  // Has to come before Wait: the process cannot finish the session while the reply to retr 2 is
  // held back.
  server.Release();
  ASSERT_EQ(brivel->Wait(), 0);
  server.Stop();
  EXPECT_EQ(server.Received(), "user anna\r\npass secret\r\nlist\r\nCAPA\r\nUIDL\r\nretr 1\r\nretr 2\r\nQUIT\r\n");
  EXPECT_EQ(FilesEndingWith(store, ".txt").size(), 2u);
}

TEST_F(RunTest, RefusedPasswordIsLoggedSignsOutAndTheNextJobRuns) {
  FakePop3Server refusing, good;
  refusing.Password = "other";
  // Scripting the reply fixes its exact text, which the log is expected to repeat word for word.
  refusing.On("pass", FakeReply{"-ERR [AUTH] Authentication failed.\r\n"});
  good.Messages = {Message(1)};
  refusing.Start();
  good.Start();
  WriteFile(dir / "jobs.txt", Job(refusing) + "\r\n" + Job(good) + "\r\n");
  ASSERT_EQ(brivel->Run({"/f:" + JobPath(dir / "jobs.txt") + "/"}), 0);
  refusing.Stop();
  good.Stop();
  // After the refusal the session goes straight to QUIT, without list or any retrieval.
  EXPECT_EQ(refusing.Received(), "user anna\r\npass secret\r\nQUIT\r\n");
  EXPECT_EQ(LogEntries(log), std::vector<std::string>{"-ERR [AUTH] Authentication failed.\r\n"});
  // The one stored file can only come from the second server, so it proves that a refused password
  // does not stop the following job.
  EXPECT_EQ(FilesEndingWith(store, ".txt").size(), 1u);
  EXPECT_EQ(ReadFile(log).find("secret"), std::string::npos) << "the password is never logged";
}

TEST_F(RunTest, RefusedConnectionEndsTheRunWithoutLaterJobs) {
  testsupport::RefusingPort closed;
  FakePop3Server later;
  later.Start();
  // Written out by hand because Job takes a running fake server, and here nothing accepts the
  // connection.
  std::string first = "/a:127.0.0.1/p:" + std::to_string(closed.Port()) + "/l:" + JobPath(log) + "/j:" + JobPath(result) +
                      "/" + kNoTimeLimit;
  WriteFile(dir / "jobs.txt", first + "\r\n" + Job(later) + "\r\n");
  ASSERT_EQ(brivel->Run({"/f:" + JobPath(dir / "jobs.txt") + "/"}), 0);
  later.Stop();
  // A failed connection gives two entries, the numbered cause and then the general login line.
  // Unlike a refused password, it also ends the whole run, as the zero connections on the second
  // server show.
  EXPECT_EQ(LogEntries(log), (std::vector<std::string>{
                                 "6\tConnection failed\r\n",
                                 "Error in login, problem with mailserver, probably to low timeout setting\r\n"}));
  EXPECT_EQ(later.Connections(), 0);
  EXPECT_EQ(ResultWords(result), std::vector<std::string>{"FAIL"});
}

TEST_F(RunTest, UnknownHostEndsTheRunWithoutLaterJobs) {
  // Creating a network namespace needs root, and it may still be forbidden, as in some containers,
  // so a harmless command is tried first.
  if (geteuid() != 0 || std::system("unshare -n true 2>/dev/null") != 0)
    GTEST_SKIP() << "needs a private network namespace, so that no name lookup leaves the machine";
  std::string job = "/a:no-such-host.invalid/l:" + JobPath(log) + "/j:" + JobPath(result) + "/" + kNoTimeLimit;
  WriteFile(dir / "jobs.txt", job + "\r\n/a:127.0.0.1/l:" + JobPath(dir / "second.log") + "/\r\n");
  // The second argument holds the command that brivel is started under. In the new namespace no
  // name server can be reached, so the lookup fails locally.
  ASSERT_EQ(brivel->Run({"/f:" + JobPath(dir / "jobs.txt") + "/"}, {"unshare", "-n"}), 0);
  EXPECT_EQ(LogEntries(log), (std::vector<std::string>{
                                 "7\tInvalid Host\r\n",
                                 "Error in login, problem with mailserver, probably to low timeout setting\r\n"}));
  // The second job has a log of its own, so a trace of it could not be mistaken for one of the
  // first job.
  EXPECT_FALSE(fs::exists(dir / "second.log"));
  EXPECT_EQ(ResultWords(result), std::vector<std::string>{"FAIL"});
}

TEST_F(RunTest, RefusedRetrieveIsLoggedAndThatMessageIsNotDeleted) {
  FakePop3Server server;
  server.Messages = {Message(1), Message(2), Message(3)};
  server.On("retr 2", FakeReply{"-ERR message is locked\r\n"});
  server.Start();
  ASSERT_EQ(brivel->Run({Job(server, "d:1/")}), 0);
  server.Stop();
  // With d:1 each dele follows the retr of the same message. Message 2 was refused and gets no
  // dele, yet the session continues with message 3.
  EXPECT_EQ(server.Received(),
            "user anna\r\npass secret\r\nlist\r\nCAPA\r\nUIDL\r\nretr 1\r\ndele 1\r\nretr 2\r\nretr 3\r\ndele 3\r\nQUIT\r\n");
  // The server's own words are logged first, then the program's numbered entry for the same
  // failure.
  EXPECT_EQ(LogEntries(log), (std::vector<std::string>{"-ERR message is locked\r\n",
                                                       "92\tError while downloading a message\r\n"}));
  EXPECT_EQ(FilesEndingWith(store, ".txt").size(), 2u);
}

TEST_F(RunTest, DeleteAfterDeletesKnownAndNewMessages) {
  // The registered domain is in upper case while the server sends it in lower case: the match must
  // ignore case, or message 1 would be stored again.
  WriteFile((store / "uids.dat").string(), ": <m1@EXAMPLE.org>\r\n");
  FakePop3Server server;
  server.Messages = {Message(1), Message(2)};
  server.Start();
  ASSERT_EQ(brivel->Run({Job(server, "d:1/")}), 0);
  server.Stop();
  // Message 1 is deleted although it was already known and not stored in this run.
  EXPECT_EQ(server.Received(), "user anna\r\npass secret\r\nlist\r\nCAPA\r\nUIDL\r\nretr 1\r\ndele 1\r\nretr 2\r\ndele 2\r\nQUIT\r\n");
  auto texts = FilesEndingWith(store, ".txt");
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(ReadFile((store / texts[0]).string()), "\r\nBody of message 2\r\n");
  // The old line keeps its spelling and the new identifier is appended after it.
  EXPECT_EQ(ReadFile((store / "uids.dat").string()), ": <m1@EXAMPLE.org>\r\n: <m2@example.org>\r\n");
}

TEST_F(RunTest, TopLinesZeroFetchesTheHeaderOnly) {
  FakePop3Server server;
  server.Messages = {Message(1, "line one\r\nline two\r\n")};
  server.Start();
  ASSERT_EQ(brivel->Run({Job(server, "e:0/")}), 0);
  server.Stop();
  // The value of e becomes the line count of top, which takes the place of retr.
  EXPECT_EQ(server.Received(), "user anna\r\npass secret\r\nlist\r\nCAPA\r\nUIDL\r\ntop 1 0\r\nQUIT\r\n");
  auto texts = FilesEndingWith(store, ".txt");
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(ReadFile((store / texts[0]).string()), "\r\n") << "the header's closing empty line only";
  std::string index = ReadFile((store / "headers.ini").string());
  EXPECT_NE(index.find("X-PSize=" + std::to_string(server.Messages[0].size()) + "\r\n"), std::string::npos)
      << "the listed size, not the size of the top";
}

TEST_F(RunTest, InterruptDuringTransferCancelsSignsOutSavesTheRegisterAndEndsTheRun) {
  FakePop3Server server, next;
  std::string long_body;
  for (int i = 0; i < 400; ++i) long_body += "line " + std::to_string(i) + " of a long message\r\n";
  server.Messages = {Message(1), Message(2, long_body), Message(3)};
  // Half of message 2 comes, then the rest waits until the cancel has been made: the cancel falls
  // into the transfer however fast or slow the machine is. Deleting makes the run send "retr 2"
  // only once message 1 is stored, so the interrupt cannot come before.
  const std::string reply = Wire(server.Messages[1]);
  // The first half of the reply goes out at once, and the second half waits for Release.
  server.On("retr 2", FakeReply{.text = reply, .hold = true, .hold_at = reply.size() / 2});
  server.Start();
  next.Start();
  WriteFile(dir / "jobs.txt", Job(server, "d:1/") + "\r\n" + Job(next) + "\r\n");
  brivel->Start({"/f:" + JobPath(dir / "jobs.txt") + "/"});
  ASSERT_TRUE(WaitUntil([&] { return server.Received().find("retr 2\r\n") != std::string::npos; }));
  brivel->Signal(SIGINT);
  // Waiting for the log entry before Release makes sure the cancel is in force when the rest of
  // message 2 arrives.
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(log).find("1\tCancel by user\r\n") != std::string::npos; }));
  server.Release();
  ASSERT_EQ(brivel->Wait(), 0);
  server.Stop();
  next.Stop();
  // QUIT is still sent, so the server carries out dele 1. Message 3 is not requested, and the
  // cut-off message 2 gets no dele.
  EXPECT_EQ(server.Received(), "user anna\r\npass secret\r\nlist\r\nCAPA\r\nUIDL\r\nretr 1\r\ndele 1\r\nretr 2\r\nQUIT\r\n");
  EXPECT_EQ(LogEntries(log), (std::vector<std::string>{"1\tCancel by user\r\n", "User canceled\r\n",
                                                       "92\tError while downloading a message\r\n"}));
  // Message 2 is missing from the register, so a later run would treat it as new.
  EXPECT_EQ(ReadFile((store / "uids.dat").string()), ": <m1@example.org>\r\n");
  EXPECT_EQ(FilesEndingWith(store, ".txt").size(), 1u);
  EXPECT_EQ(next.Connections(), 0) << "no job starts after a cancel";
}

TEST_F(RunTest, SilentServerTimesOutClosesOnceAndStartsTheFollowUpOnce) {
  FakePop3Server server;
  server.On("user", FakeReply{"", 0, 0ms, false, true});  // never answers
  server.Start();
  const std::string marker = dir / "follow-up.txt";
  // The script appends to the marker, so a second start would leave two lines and fail the
  // comparison at the end.
  WriteFile(dir / "after.sh", "#!/bin/sh\necho ran >> " + marker + "\n");
  // The script is started as a program and needs the execute permission.
  fs::permissions(dir / "after.sh", fs::perms::owner_all);
  brivel->Start({Job(server, "t:300/j:" + JobPath(result) + "/r:" + JobPath(dir / "after.sh") + "/")});
  ASSERT_EQ(brivel->Wait(), 0);
  server.Stop();
  EXPECT_EQ(LogEntries(log), std::vector<std::string>{"77\tTimeout\r\n"});
  EXPECT_EQ(ResultWords(result), std::vector<std::string>{"FAIL"});
  // The follow-up outlives the program; once neither runs any more, the marker is complete.
  ASSERT_TRUE(testing::WaitUntilNoProcessMentions(dir.path().string()));
  EXPECT_EQ(ReadFile(marker), "ran\n");
}

TEST_F(RunTest, TimeOutZeroEndsBeforeAnyMailIsFetched) {
  FakePop3Server server;
  server.Messages = {Message(1)};
  // A greeting that never comes: the watchdog's first check falls into the connection step,
  // however fast the machine, and only the watchdog can end the run.
  server.Greeting = FakeReply{.text = "+OK ready\r\n", .hold = true};
  server.Start();
  ASSERT_EQ(brivel->Run({Job(server, "t:0/")}), 0);
  server.Stop();
  EXPECT_EQ(LogEntries(log), std::vector<std::string>{"77\tTimeout\r\n"});
  EXPECT_EQ(server.Received().find("retr"), std::string::npos);
  EXPECT_TRUE(FilesEndingWith(store, ".txt").empty());
}

TEST_F(RunTest, ServerSendingSlowlyButSteadilyIsNeverTimedOut) {
  FakePop3Server server;
  std::string body;
  // The body has 10 lines of 13 bytes and 50 of 14, together 830. At 8 bytes per piece that is
  // about 104 pieces, and at 20 ms each about 2.1 s, against a limit of 1500 ms. The run passes
  // only if the limit measures silence and not total time.
  for (int i = 0; i < 60; ++i) body += "slow line " + std::to_string(i) + "\r\n";
  server.Messages = {Message(1, body)};
  // Pieces of 8 bytes 20 ms apart: a line at least every 80 ms, far within the time limit, and
  // more than 2 s in all, longer than the limit.
  server.On("retr", FakeReply{Wire(server.Messages[0]), 8, 20ms});
  server.Start();
  ASSERT_EQ(brivel->Run({Job(server, "t:1500/")}), 0);
  server.Stop();
  EXPECT_FALSE(fs::exists(log)) << ReadFile(log);
  EXPECT_EQ(FilesEndingWith(store, ".txt").size(), 1u);
}

TEST_F(RunTest, TerminateDuringTransferRunsTheClosePathOnceAndEnds) {
  FakePop3Server server;
  std::string long_body;
  for (int i = 0; i < 400; ++i) long_body += "line " + std::to_string(i) + "\r\n";
  server.Messages = {Message(1), Message(2, long_body)};
  // Half of message 2, then nothing more: the run is in its transfer when the signal comes.
  const std::string reply = Wire(server.Messages[1]);
  server.On("retr 2", FakeReply{.text = reply, .hold = true, .hold_at = reply.size() / 2});
  server.Start();
  brivel->Start({Job(server, "d:1/j:" + JobPath(result) + "/")});
  ASSERT_TRUE(WaitUntil([&] { return server.Received().find("retr 2\r\n") != std::string::npos; }));
  brivel->Signal(SIGTERM);
  // The held half is not released before this, so the process must end without waiting for the
  // rest of the message.
  ASSERT_EQ(brivel->Wait(), 0);
  server.Stop();
  // Unlike an interrupt, which signs out with QUIT, SIGTERM leaves the session without one, and
  // the result is still OK.
  EXPECT_EQ(ResultWords(result), std::vector<std::string>{"OK"});
  EXPECT_EQ(server.Received().find("QUIT"), std::string::npos) << "no QUIT: the server deletes nothing";
  EXPECT_EQ(ReadFile((store / "uids.dat").string()), ": <m1@example.org>\r\n")
      << "what was stored stays known";
}

TEST_F(RunTest, NoQuitWhenStoredMessagesCannotBeFlushed) {
  FakePop3Server server;
  server.Messages = {Message(1)};
  // The dele goes out after message 1 has been stored. Holding its reply keeps the session open at
  // that point, so the file can be removed before the program flushes it.
  server.On("dele", FakeReply{"+OK marked\r\n", 0, 0ms, true});  // held until released
  server.Start();
  brivel->Start({Job(server, "d:1/")});
  ASSERT_TRUE(WaitUntil([&] { return server.Received().find("dele 1\r\n") != std::string::npos; }));
  // The stored message file vanishes before the session ends: it cannot be made durable.
  for (const auto& name : FilesEndingWith(store, ".txt")) fs::remove(store / name);
  server.Release();
  ASSERT_EQ(brivel->Wait(), 0);
  server.Stop();
  // The missing QUIT is the point: a POP3 server carries out deletions when it receives QUIT, so
  // without it message 1 stays on the server.
  EXPECT_EQ(server.Received(), "user anna\r\npass secret\r\nlist\r\nCAPA\r\nUIDL\r\nretr 1\r\ndele 1\r\n");
  EXPECT_EQ(LogEntries(log),
            std::vector<std::string>{"Error while writing the stored messages to disk, nothing deleted on the server\r\n"});
}

TEST_F(RunTest, RegisterThatCannotBeSavedIsLoggedAndTheWatchdogEndsTheRun) {
  FakePop3Server server, next;
  server.Messages = {Message(1)};
  server.Start();
  next.Start();
  // This folder is not created, so storing the message and saving uids.dat must both fail.
  const std::string missing = JobPath((dir.path() / "missing").string()) + "\\";
  WriteFile(dir / "jobs.txt", "/a:" + server.Host() + "/p:" + std::to_string(server.Port()) +
                                  "/u:anna/w:secret/t:3000/s:" + missing + "/l:" + JobPath(log) + "/j:" +
                                  JobPath(result) + "/\r\n" + Job(next) + "\r\n");
  ASSERT_EQ(brivel->Run({"/f:" + JobPath(dir / "jobs.txt") + "/"}), 0);
  server.Stop();
  next.Stop();
  // The order shows the course of the run: the message fails first, then the register, and the
  // job's limit of 3000 ms ends the run last.
  EXPECT_EQ(LogEntries(log), (std::vector<std::string>{
                                 "13\tError while decoding message\r\n",
                                 "Error while saving the uid-list " + missing + "uids.dat\r\n",
                                 "77\tTimeout\r\n"}));
  EXPECT_EQ(ResultWords(result), std::vector<std::string>{"FAIL"});
  EXPECT_EQ(next.Connections(), 0) << "no later job runs";
}

TEST_F(RunTest, CommandFileWithoutLinesRunsNoJobAndWritesNothing) {
  WriteFile(dir / "jobs.txt", "");
  // The ini names a result file, so its absence afterwards shows that this setting was not applied
  // when no job ran.
  Ini("[Setup]\r\nj=" + result + "\r\n");
  ASSERT_EQ(brivel->Run({"/f:" + JobPath(dir / "jobs.txt") + "/"}), 0);
  EXPECT_FALSE(fs::exists(result)) << "the close path finds the empty settings of no job";
  EXPECT_FALSE(fs::exists(brivel->DefaultLog()));
}

}  // namespace
}  // namespace brivel
