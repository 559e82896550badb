// The servers' unique ids as the program uses them, against scripted servers: what a second run
// asks for, with servers that keep no ids, refuse them or list them badly, ids given anew, two
// mailboxes on one folder and a run killed in the middle.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.h"
#include "run/tests/brivel_process.h"
#include "run/tests/job_fixture.h"
#include "testsupport/fake_pop3_server.h"
#include "testsupport/wait.h"

namespace brivel {
namespace {

namespace fs = std::filesystem;
using testing::FilesEndingWith;
using testing::LogEntries;
using testing::Anonymous;
using testing::Message;
using testing::ReadFile;
using testing::WriteFile;
using testsupport::FakePop3Server;
using testsupport::FakeReply;

const std::string kLogin = "user anna\r\npass secret\r\nlist\r\n";

class RunUidlTest : public testing::JobTest {
 protected:
  // Runs one job against a fresh server holding `messages` with `ids`; what it sent.
  std::string RunOnce(const std::vector<std::string>& messages, const std::vector<std::string>& ids,
                      const std::vector<std::string>& capabilities, const std::string& options = "",
                      const std::string& uidl_reply = "") {
    FakePop3Server server;
    server.Messages = messages;
    server.UniqueIds = ids;
    server.Capabilities = capabilities;
    if (!uidl_reply.empty()) server.On("uidl", FakeReply{uidl_reply});
    // Each run's server is the same mailbox: its port too.
    server.Start(testsupport::LoopbackServer::Family::kIPv4, port_);
    port_ = server.Port();
    EXPECT_EQ(brivel->Run({Job(server, options)}), 0);
    server.Stop();
    return server.Received();
  }
  size_t Stored() const { return FilesEndingWith(store, ".txt").size(); }
  int port_ = 0;
};

TEST_F(RunUidlTest, ASecondRunFetchesOnlyWhatTheFolderDoesNotHold) {
  struct Case {
    const char* name;
    std::vector<std::string> capabilities;
    std::string uidl_reply;  // scripted for both runs; empty: the server's own
    std::string ids_asked;   // what follows the listing
    std::string second;      // the fetches of the second run
  } cases[] = {
      {"capabilities name UIDL", {"UIDL", "TOP"}, "", "CAPA\r\nUIDL\r\n", "retr 3\r\n"},
      {"capabilities refused", {}, "", "CAPA\r\nUIDL\r\n", "retr 3\r\n"},
      {"capabilities without UIDL", {"TOP"}, "", "CAPA\r\n", "retr 1\r\nretr 2\r\nretr 3\r\n"},
      {"UIDL refused", {"UIDL"}, "-ERR no unique ids here\r\n", "CAPA\r\nUIDL\r\n", "retr 1\r\nretr 2\r\nretr 3\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store);
    fs::create_directories(store);
    const std::vector<std::string> two = {Message(1), Anonymous(2)};
    const std::vector<std::string> three = {Message(1), Anonymous(2), Message(3)};
    EXPECT_EQ(RunOnce(two, {"u1", "u2"}, c.capabilities, "", c.uidl_reply),
              kLogin + c.ids_asked + "retr 1\r\nretr 2\r\nQUIT\r\n");
    EXPECT_EQ(RunOnce(three, {"u1", "u2", "u3"}, c.capabilities, "", c.uidl_reply),
              kLogin + c.ids_asked + c.second + "QUIT\r\n");
    // Without ids the message without Message-ID is stored again, as it always was.
    EXPECT_EQ(Stored(), c.second == "retr 3\r\n" ? 3u : 4u);
    EXPECT_EQ(ReadFile(store / "uids.dat"), ": <m1@example.org>\r\n: <m3@example.org>\r\n");
    EXPECT_FALSE(fs::exists(log)) << ReadFile(log);
    EXPECT_FALSE(fs::exists(store / "uidl.journal"));
  }
}

// Nothing is skipped on a guess: a message whose id line cannot be read, or whose id another
// message shares, is fetched (and, having a Message-ID, found known).
TEST_F(RunUidlTest, AMessageWhoseIdLineIsBadIsFetchedAsBefore) {
  const std::vector<std::string> mails = {Message(1), Message(2), Message(3), Message(4)};
  RunOnce(mails, {"u1", "u2", "u3", "u4"}, {"UIDL"});
  ASSERT_EQ(Stored(), 4u);
  const std::string bad = "+OK\r\n1 u1\r\n2 u2 extra\r\n3 u\x01" "3\r\n4 u1\r\n" + std::string(100, 'x') + "\r\n.\r\n";
  EXPECT_EQ(RunOnce(mails, {}, {"UIDL"}, "", bad),
            kLogin + "CAPA\r\nUIDL\r\nretr 1\r\nretr 2\r\nretr 3\r\nretr 4\r\nQUIT\r\n");
  EXPECT_EQ(Stored(), 4u);
  EXPECT_FALSE(fs::exists(log)) << ReadFile(log);
  // Back to a good listing, each is known again by its id.
  EXPECT_EQ(RunOnce(mails, {"u1", "u2", "u3", "u4"}, {"UIDL"}), kLogin + "CAPA\r\nUIDL\r\nQUIT\r\n");
}

// A known message shows its header ("top n 0") before it is deleted: a server may give its id to
// another message. One without Message-ID shows its whole text, told by its sum.
TEST_F(RunUidlTest, KnownMessagesAreDeletedWithoutBeingFetched) {
  struct Case {
    const char* name;
    std::vector<std::string> capabilities;
    int messages;
  } cases[] = {
      {"one command at a time", {"UIDL"}, 3},
      {"pipelined", {"UIDL", "PIPELINING"}, 3},
      // More than go at once: the deletions go in groups, none is lost.
      {"pipelined, many", {"UIDL", "PIPELINING"}, 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store);
    fs::create_directories(store);
    std::vector<std::string> mails, ids;
    std::string tops, deletes, each;
    for (int n = 1; n <= c.messages; ++n) {
      mails.push_back(n % 2 ? Anonymous(n) : Message(n));
      ids.push_back("u" + std::to_string(n));
      const std::string shown = (n % 2 ? "retr " + std::to_string(n) : "top " + std::to_string(n) + " 0") + "\r\n";
      tops += shown;
      deletes += "dele " + std::to_string(n) + "\r\n";
      each += shown + "dele " + std::to_string(n) + "\r\n";
    }
    RunOnce(mails, ids, c.capabilities);
    const std::string sent = RunOnce(mails, ids, c.capabilities, "d:1/");
    if (c.capabilities.size() == 1) {
      EXPECT_EQ(sent, kLogin + "CAPA\r\nUIDL\r\n" + each + "QUIT\r\n");
    } else {
      // Pipelined, in whatever grouping: every header shown, every message deleted once.
      std::string shown, deleted;
      for (size_t at = 0; (at = sent.find_first_of("tr", at)) != std::string::npos; at = sent.find('\n', at)) {
        if (sent.compare(at, 4, "top ") == 0 || sent.compare(at, 5, "retr ") == 0) shown += sent.substr(at, sent.find('\n', at) + 1 - at);
      }
      for (size_t at = 0; (at = sent.find("dele ", at)) != std::string::npos; at = sent.find('\n', at)) deleted += sent.substr(at, sent.find('\n', at) + 1 - at);
      EXPECT_EQ(shown, tops);
      EXPECT_EQ(deleted, deletes);
      EXPECT_TRUE(sent.ends_with("QUIT\r\n")) << sent;
    }
    EXPECT_EQ(Stored(), static_cast<size_t>(c.messages));
    EXPECT_FALSE(fs::exists(log)) << ReadFile(log);
    // The deleted messages' ids are the server's to give again.
    EXPECT_EQ(ReadFile(store / "uidl.dat"), "brivel unique ids 1\r\n");
  }
}

// A server may give a deleted message's id to a new one: the new message is fetched.
TEST_F(RunUidlTest, AnIdGivenToAnotherMessageAfterTheOldOneWasDeletedFetchesTheNewOne) {
  struct Case {
    const char* name;
    std::string first_options;
    std::string newcomer;  // takes the id "u1" of message 1
  } cases[] = {
      // Deleted by this program: the id is given up at once.
      {"deleted here, same size", "d:1/", Message(7)},
      // Deleted by another client: its listed size tells the new message apart.
      {"deleted elsewhere, another size", "", Message(7, "A longer body than before\r\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store);
    fs::create_directories(store);
    RunOnce({Message(1)}, {"u1"}, {"UIDL"}, c.first_options);
    ASSERT_EQ(Stored(), 1u);
    EXPECT_EQ(RunOnce({c.newcomer}, {"u1"}, {"UIDL"}), kLogin + "CAPA\r\nUIDL\r\nretr 1\r\nQUIT\r\n");
    EXPECT_EQ(Stored(), 2u);
    EXPECT_EQ(ReadFile(store / "uids.dat"), ": <m1@example.org>\r\n: <m7@example.org>\r\n");
  }
}

TEST_F(RunUidlTest, TwoMailboxesOnOneFolderKeepTheirIdsApart) {
  int anna_port = 0, bob_port = 0;
  auto run_both = [&](std::string& anna_sent, std::string& bob_sent) {
    FakePop3Server anna, bob;
    anna.Messages = {Anonymous(1), Anonymous(2)};
    anna.UniqueIds = {"same-1", "same-2"};
    bob.User = "bob";
    bob.Messages = {Anonymous(3)};
    bob.UniqueIds = {"same-1"};  // the same id on another server: another message
    anna.Start(testsupport::LoopbackServer::Family::kIPv4, anna_port);
    bob.Start(testsupport::LoopbackServer::Family::kIPv4, bob_port);
    anna_port = anna.Port();
    bob_port = bob.Port();
    std::string bob_job = Job(bob);
    bob_job.replace(bob_job.find("/u:anna/"), 8, "/u:bob/");
    WriteFile(dir / "jobs.txt", Job(anna) + "\r\n" + bob_job + "\r\n");
    ASSERT_EQ(brivel->Run({"/f:" + testing::JobPath(dir / "jobs.txt") + "/"}), 0);
    anna.Stop();
    bob.Stop();
    anna_sent = anna.Received();
    bob_sent = bob.Received();
  };
  std::string anna_sent, bob_sent;
  run_both(anna_sent, bob_sent);
  EXPECT_EQ(anna_sent, kLogin + "CAPA\r\nUIDL\r\nretr 1\r\nretr 2\r\nQUIT\r\n");
  EXPECT_EQ(bob_sent, "user bob\r\npass secret\r\nlist\r\nCAPA\r\nUIDL\r\nretr 1\r\nQUIT\r\n");
  EXPECT_EQ(Stored(), 3u);
  run_both(anna_sent, bob_sent);
  EXPECT_EQ(anna_sent, kLogin + "CAPA\r\nUIDL\r\nQUIT\r\n");
  EXPECT_EQ(bob_sent, "user bob\r\npass secret\r\nlist\r\nCAPA\r\nUIDL\r\nQUIT\r\n");
  EXPECT_EQ(Stored(), 3u);
  EXPECT_FALSE(fs::exists(log)) << ReadFile(log);
}

TEST_F(RunUidlTest, ARunKilledInTheMiddleLeavesItsIdsToTheNext) {
  const std::vector<std::string> mails = {Anonymous(1), Anonymous(2), Anonymous(3), Anonymous(4)};
  const std::vector<std::string> ids = {"u1", "u2", "u3", "u4"};
  {
    FakePop3Server server;
    server.Messages = mails;
    server.UniqueIds = ids;
    server.On("retr 3", FakeReply{"", 0, {}, false, true});  // never answers
    server.Start();
    port_ = server.Port();
    brivel->Start({Job(server)});
    ASSERT_TRUE(testsupport::WaitUntil([&] { return ReadFile(store / "uidl.journal").find("u2\t") != std::string::npos; }));
    brivel->Signal(SIGKILL);
    brivel->Wait();
    server.Stop();
  }
  ASSERT_EQ(Stored(), 2u);
  // The kill cut a last record short.
  std::string journal = ReadFile(store / "uidl.journal");
  WriteFile(store / "uidl.journal", journal + journal.substr(journal.rfind('\n', journal.size() - 2) + 1, 12));
  // Message 2's text was never followed by the next reply: its id waits with the sum of its text,
  // and the same text fetched again is known by it, not stored twice.
  EXPECT_EQ(RunOnce(mails, ids, {}), kLogin + "CAPA\r\nUIDL\r\nretr 2\r\nretr 3\r\nretr 4\r\nQUIT\r\n");
  EXPECT_EQ(Stored(), 4u);
  EXPECT_FALSE(fs::exists(store / "uidl.journal"));
  EXPECT_EQ(RunOnce(mails, ids, {}), kLogin + "CAPA\r\nUIDL\r\nQUIT\r\n");
  EXPECT_FALSE(fs::exists(log)) << ReadFile(log);
}

TEST_F(RunUidlTest, WithoutUniqueIdsEveryMessageIsFetchedAsBefore) {
  const std::vector<std::string> mails = {Anonymous(1), Message(2)};
  RunOnce(mails, {"u1", "u2"}, {"UIDL"});
  EXPECT_EQ(RunOnce(mails, {"u1", "u2"}, {"UIDL"}, "n:0/"), kLogin + "CAPA\r\nretr 1\r\nretr 2\r\nQUIT\r\n");
  EXPECT_EQ(Stored(), 3u);
  // The ini default too.
  WriteFile(brivel->Ini(), "[Setup]\r\nn=0\r\n");
  EXPECT_EQ(RunOnce({Anonymous(1)}, {"u1"}, {"UIDL"}), kLogin + "retr 1\r\nQUIT\r\n");
}

}  // namespace
}  // namespace brivel
