// Whole runs against scripted servers that pipeline or do not: the commands on the wire, what is
// stored, deleted and logged, a dropped connection and Cancel with commands on the way.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "run/tests/job_fixture.h"
#include "testsupport/fake_pop3_server.h"

namespace brivel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FilesEndingWith;
using testing::LogEntries;
using testing::Message;
using testing::ReadFile;
using testing::WaitUntil;
using testing::Wire;
using testsupport::FakePop3Server;
using testsupport::FakeReply;

const std::string kLogin = "user anna\r\npass secret\r\nlist\r\nCAPA\r\n";

std::string Commands(const char* verb, int from, int to, const char* after = "") {
  std::string commands;
  for (int n = from; n <= to; ++n) commands += std::string(verb) + " " + std::to_string(n) + after + "\r\n";
  return commands;
}

// The register the run leaves for messages 1 to n.
std::string Registered(int from, int to) {
  std::string ids;
  for (int n = from; n <= to; ++n) ids += ": <m" + std::to_string(n) + "@example.org>\r\n";
  return ids;
}

using PipelineRunTest = testing::JobTest;

// A server that does not list PIPELINING gets one command at a time: each goes only once the
// reply before it has come whole (the replies come in pieces, and the server counts every command
// that arrives while it still sends one), and with deletion "retr" and "dele" take turns.
TEST_F(PipelineRunTest, WithoutPipeliningOneCommandAtATime) {
  struct Case {
    const char* name;
    std::string options;
    std::string sent;
  } cases[] = {
      {"fetching", "", Commands("retr", 1, 4)},
      {"deleting", "d:1/", "retr 1\r\ndele 1\r\nretr 2\r\ndele 2\r\nretr 3\r\ndele 3\r\nretr 4\r\ndele 4\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store);
    fs::create_directories(store);
    FakePop3Server server;
    for (int n = 1; n <= 4; ++n) server.Messages.push_back(Message(n));
    server.Capabilities = {"TOP", "UIDL", "USER"};
    server.SetPace(16, 1ms);
    server.Start();
    ASSERT_EQ(brivel->Run({Job(server, c.options)}), 0);
    server.Stop();
    EXPECT_EQ(server.Received(), kLogin + "UIDL\r\n" + c.sent + "QUIT\r\n");
    EXPECT_EQ(server.EarlyCommands(), 0);
    EXPECT_EQ(FilesEndingWith(store, ".txt").size(), 4u);
    EXPECT_FALSE(fs::exists(log)) << ReadFile(log);
  }
}

// With PIPELINING the requests go together, each "dele" as soon as its message is stored, behind
// the "retr" on the way; what is stored, indexed and registered is what a plain run stores.
TEST_F(PipelineRunTest, PipelinedRunsStoreWhatAPlainRunStores) {
  struct Case {
    const char* name;
    std::string options;
    std::string sent;
  } cases[] = {
      {"fetching", "", Commands("retr", 1, 6)},
      {"deleting", "d:1/", Commands("retr", 1, 6) + Commands("dele", 1, 6)},
      {"the header only", "e:0/", Commands("top", 1, 6, " 0")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store);
    fs::create_directories(store);
    FakePop3Server server;
    for (int n = 1; n <= 6; ++n) server.Messages.push_back(Message(n));
    server.Capabilities = {"PIPELINING"};
    server.Start();
    ASSERT_EQ(brivel->Run({Job(server, c.options)}), 0);
    server.Stop();
    EXPECT_EQ(server.Received(), kLogin + c.sent + "QUIT\r\n");
    EXPECT_FALSE(fs::exists(log)) << ReadFile(log);
    EXPECT_EQ(FilesEndingWith(store, ".txt").size(), 6u);
    EXPECT_EQ(ReadFile((store / "uids.dat").string()), Registered(1, 6));
    const std::string index = ReadFile((store / "headers.ini").string());
    for (int n = 1; n <= 6; ++n) EXPECT_NE(index.find("Subject=Message " + std::to_string(n) + "\r\n"), std::string::npos);
  }
}

// A refusal among pipelined replies may stand in another message's place, and that message's
// place may hold a text of the same size that is not its own: no deletion that rests only on a
// text received goes through in that session ("RSET" before "QUIT"). The next run finds the
// stored messages by their unique ids, confirms each by its header and deletes it.
TEST_F(PipelineRunTest, RefusedRetrieveInThePipelineIsLoggedAndThatMessageIsNotDeleted) {
  FakePop3Server server;
  for (int n = 1; n <= 5; ++n) {
    server.Messages.push_back(Message(n));
    server.UniqueIds.push_back("u" + std::to_string(n));
  }
  server.Capabilities = {"PIPELINING", "UIDL", "TOP"};
  server.On("retr 3", FakeReply{"-ERR message is locked\r\n"});
  server.Start();
  ASSERT_EQ(brivel->Run({Job(server, "d:1/")}), 0);
  EXPECT_EQ(server.Received(), kLogin + "UIDL\r\n" + Commands("retr", 1, 5) +
                                   "dele 1\r\ndele 2\r\ndele 4\r\ndele 5\r\nRSET\r\nQUIT\r\n");
  EXPECT_EQ(LogEntries(log), (std::vector<std::string>{"-ERR message is locked\r\n",
                                                       "92\tError while downloading a message\r\n"}));
  EXPECT_EQ(FilesEndingWith(store, ".txt").size(), 4u);

  const size_t first_run = server.Received().size();
  ASSERT_EQ(brivel->Run({Job(server, "d:1/")}), 0);
  server.Stop();
  const std::string second = server.Received().substr(first_run);
  EXPECT_TRUE(second.starts_with(kLogin + "UIDL\r\n")) << "all five are still listed: " << second;
  for (int n : {1, 2, 4, 5}) {
    EXPECT_NE(second.find("top " + std::to_string(n) + " 0\r\n"), std::string::npos) << second;
    EXPECT_NE(second.find("dele " + std::to_string(n) + "\r\n"), std::string::npos) << second;
    EXPECT_EQ(second.find("retr " + std::to_string(n) + "\r\n"), std::string::npos) << second;
  }
  EXPECT_TRUE(second.ends_with("QUIT\r\n")) << second;
  EXPECT_EQ(second.find("RSET"), std::string::npos) << "each deletion is vouched for by its header";
  EXPECT_EQ(FilesEndingWith(store, ".txt").size(), 4u) << "nothing stored twice";
}

// A refused "dele" and a refused "retr" after it are logged in the order of their messages,
// whether each "dele" is answered before the next message or its reply comes later.
TEST_F(PipelineRunTest, RefusalsAreLoggedInTheOrderOfTheMessages) {
  for (bool pipelining : {false, true}) {
    SCOPED_TRACE(pipelining);
    fs::remove_all(store);
    fs::create_directories(store);
    fs::remove(log);
    FakePop3Server server;
    for (int n = 1; n <= 5; ++n) server.Messages.push_back(Message(n));
    server.Capabilities = {pipelining ? "PIPELINING" : "UIDL"};
    server.On("dele 2", FakeReply{"-ERR cannot delete 2\r\n"});
    server.On("retr 3", FakeReply{"-ERR message 3 is locked\r\n"});
    server.On("dele 4", FakeReply{"-ERR cannot delete 4\r\n"});
    server.Start();
    ASSERT_EQ(brivel->Run({Job(server, "d:1/")}), 0);
    server.Stop();
    EXPECT_EQ(LogEntries(log), (std::vector<std::string>{"-ERR cannot delete 2\r\n", "-ERR message 3 is locked\r\n",
                                                         "92\tError while downloading a message\r\n",
                                                         "-ERR cannot delete 4\r\n"}));
    EXPECT_TRUE(server.Received().ends_with("QUIT\r\n"));
  }
}

// The connection drops in the middle of the third text, with the next ones asked for and the
// first two messages' "dele" sent: no "QUIT" commits anything, the run ends as when the text of a
// message is cut off one at a time, and only what was stored is known. The next run stores the
// rest, and nothing twice.
TEST_F(PipelineRunTest, DropInTheMiddleOfThePipelineDeletesNothing) {
  std::vector<std::string> messages;
  for (int n = 1; n <= 5; ++n) messages.push_back(Message(n));
  FakePop3Server server;
  server.Messages = messages;
  server.Capabilities = {"PIPELINING"};
  server.On("retr 3", FakeReply{.text = "+OK\r\nFrom: sender@example.org\r\nSubject: Mess", .close_after = true});
  server.Start();
  ASSERT_EQ(brivel->Run({Job(server, "d:1/t:20000/")}), 0);
  server.Stop();
  const std::string sent = server.Received();
  EXPECT_TRUE(sent.starts_with(kLogin + Commands("retr", 1, 5))) << sent;
  EXPECT_EQ(sent.find("QUIT"), std::string::npos) << sent;
  EXPECT_EQ(LogEntries(log), std::vector<std::string>{"15\tConnection to the server lost\r\n"});
  EXPECT_EQ(ReadFile((store / "uids.dat").string()), Registered(1, 2));

  fs::remove(log);
  FakePop3Server again;
  again.Messages = messages;  // nothing was deleted
  again.Capabilities = {"PIPELINING"};
  again.Start();
  ASSERT_EQ(brivel->Run({Job(again, "d:1/")}), 0);
  again.Stop();
  EXPECT_FALSE(fs::exists(log)) << ReadFile(log);
  EXPECT_EQ(FilesEndingWith(store, ".txt").size(), 5u) << "messages 1 and 2 are known, the rest stored once";
  EXPECT_EQ(ReadFile((store / "uids.dat").string()), Registered(1, 5));
}

// Cancel while message 3 is fetched and the rest is on the way: the log is that of a run one
// command at a time, the replies asked for are read before "QUIT", and nothing more is stored.
TEST_F(PipelineRunTest, CancelWithCommandsOnTheWay) {
  FakePop3Server server, next;
  for (int n = 1; n <= 6; ++n) server.Messages.push_back(Message(n));
  server.Capabilities = {"PIPELINING"};
  server.On("retr 3", FakeReply{Wire(server.Messages[2]), 0, 0ms, true});  // held
  server.Start();
  next.Start();
  const fs::path jobs = dir.path() / "jobs.txt";
  testing::WriteFile(jobs, Job(server, "t:60000/") + "\r\n" + Job(next) + "\r\n");
  brivel->Start({"/f:" + testing::JobPath(jobs.string()) + "/"});
  ASSERT_TRUE(WaitUntil([&] {
    return ReadFile((store / "headers.ini").string()).find("Subject=Message 2\r\n") != std::string::npos;
  }));
  // Message 2 is stored, and nothing looks at the signal again before the run waits for message
  // 3's held reply: the cancel is taken in that wait.
  brivel->Signal(SIGINT);
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(log).find("1\tCancel by user\r\n") != std::string::npos; }));
  server.Release();
  ASSERT_EQ(brivel->Wait(), 0);
  server.Stop();
  next.Stop();
  EXPECT_EQ(server.Received(), kLogin + Commands("retr", 1, 6) + "QUIT\r\n");
  EXPECT_EQ(LogEntries(log), (std::vector<std::string>{"1\tCancel by user\r\n", "User canceled\r\n",
                                                       "92\tError while downloading a message\r\n"}));
  EXPECT_EQ(FilesEndingWith(store, ".txt").size(), 2u);
  EXPECT_EQ(ReadFile((store / "uids.dat").string()), Registered(1, 2));
  EXPECT_EQ(next.Connections(), 0) << "no job starts after a cancel";
}

// Cancel while message 3 is fetched, deleting, with the rest of the pipeline on the way: the
// replies asked for are read before "QUIT", only the two stored messages are deleted, and "QUIT"
// commits that: the next run finds messages 3 to 6 on the server.
TEST_F(PipelineRunTest, CancelWhileDeletingDeletesOnlyWhatWasStored) {
  FakePop3Server server;
  for (int n = 1; n <= 6; ++n) server.Messages.push_back(Message(n));
  server.Capabilities = {"PIPELINING"};
  server.On("retr 3", FakeReply{.text = Wire(server.Messages[2]), .hold = true});
  server.Start();
  brivel->Start({Job(server, "d:1/")});
  // Message 2 is stored once its "dele" is asked for; it goes out as message 3's turn begins.
  ASSERT_TRUE(WaitUntil([&] { return server.Received().find("dele 2\r\n") != std::string::npos; }));
  brivel->Signal(SIGINT);
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(log).find("1\tCancel by user\r\n") != std::string::npos; }));
  server.Release();
  ASSERT_EQ(brivel->Wait(), 0);
  EXPECT_EQ(LogEntries(log), (std::vector<std::string>{"1\tCancel by user\r\n", "User canceled\r\n",
                                                       "92\tError while downloading a message\r\n"}));
  EXPECT_EQ(FilesEndingWith(store, ".txt").size(), 2u);
  EXPECT_EQ(ReadFile((store / "uids.dat").string()), Registered(1, 2));

  // The headers only, so that message 3's held reply (now "retr 1") plays no part.
  fs::remove(log);
  ASSERT_EQ(brivel->Run({Job(server, "e:0/")}), 0);
  server.Stop();
  EXPECT_EQ(server.Received(), kLogin + Commands("retr", 1, 6) + "dele 1\r\ndele 2\r\nQUIT\r\n" + kLogin +
                                   Commands("top", 1, 4, " 0") + "QUIT\r\n");
  EXPECT_FALSE(fs::exists(log)) << ReadFile(log);
  EXPECT_EQ(FilesEndingWith(store, ".txt").size(), 6u);
  EXPECT_EQ(ReadFile((store / "uids.dat").string()), Registered(1, 6));
}

// A server that falls silent in the middle of the pipeline, with the stored messages' "dele" sent:
// the watchdog ends the run at the job's time limit without "QUIT", so the server deletes
// nothing, and the next session lists every message.
TEST_F(PipelineRunTest, SilenceInTheMiddleOfThePipelineTimesOutAndDeletesNothing) {
  FakePop3Server server;
  for (int n = 1; n <= 5; ++n) server.Messages.push_back(Message(n));
  server.Capabilities = {"PIPELINING"};
  server.On("retr 3", FakeReply{.text = "", .silent = true});
  server.Start();
  ASSERT_EQ(brivel->Run({Job(server, "d:1/t:1000/")}), 0);
  EXPECT_EQ(LogEntries(log), std::vector<std::string>{"77\tTimeout\r\n"});
  EXPECT_EQ(FilesEndingWith(store, ".txt").size(), 2u);

  // The headers only: message 3's silent reply plays no part.
  fs::remove(log);
  fs::remove_all(store);
  fs::create_directories(store);
  ASSERT_EQ(brivel->Run({Job(server, "e:0/")}), 0);
  server.Stop();
  EXPECT_EQ(server.Received(), kLogin + Commands("retr", 1, 5) + "dele 1\r\ndele 2\r\n" + kLogin +
                                   Commands("top", 1, 5, " 0") + "QUIT\r\n");
  EXPECT_FALSE(fs::exists(log)) << ReadFile(log);
}

}  // namespace
}  // namespace brivel
