// What a message must show before it is deleted on the server, against servers that break the
// dialogue: one mailbox kept across runs (a message is gone once a session that asked for its
// deletion reached "QUIT"), and after every run each message gone from it stored whole, none
// twice.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.h"
#include "run/tests/brivel_process.h"
#include "run/tests/job_fixture.h"
#include "testsupport/fake_pop3_server.h"

namespace brivel {
namespace {

namespace fs = std::filesystem;
using testing::FilesEndingWith;
using testing::LogEntries;
using testing::Anonymous;
using testing::Message;
using testing::ReadFile;
using testsupport::FakePop3Server;
using testsupport::FakeReply;

// A text line "." in the middle of a body: a server that does not double it ends the text there.
const std::string kDotBody = "Before the dot\r\n.\r\nAfter the dot, the rest of the text\r\n";

// The text of a message file: the body after its header, from the empty line on.
std::string StoredForm(const std::string& text) { return text.substr(text.find("\r\n\r\n") + 2); }

FakeReply Dropping(const std::string& text) {
  FakeReply reply{text};
  reply.close_after = true;
  return reply;
}

struct Mail {
  std::string text;
  std::string uid;
};

// One session's setup: the server's behaviour, the job's options.
struct Session {
  Session(std::vector<std::string> capabilities = {"UIDL"}, bool stuff_dots = true, std::string options = "",
          std::function<void(FakePop3Server&)> script = {})
      : capabilities(std::move(capabilities)), stuff_dots(stuff_dots), options(std::move(options)), script(std::move(script)) {}
  std::vector<std::string> capabilities;
  bool stuff_dots;
  std::string options;
  std::function<void(FakePop3Server&)> script;
};

class RunCreditingTest : public testing::JobTest {
 protected:
  // One run against the mailbox as it stands; its exit status. The messages whose deletion was
  // asked for in a session that sent "QUIT" leave the mailbox.
  int Run(const Session& session) {
    FakePop3Server server;
    for (const Mail& mail : mailbox_) {
      server.Messages.push_back(mail.text);
      server.UniqueIds.push_back(mail.uid);
    }
    server.Capabilities = session.capabilities;
    server.StuffDots = session.stuff_dots;
    if (session.script) session.script(server);
    server.Start(testsupport::LoopbackServer::Family::kIPv4, port_);
    port_ = server.Port();
    const int status = brivel->Run({"--exit-status", Job(server, session.options)});
    server.Stop();
    sent_ = server.Received();
    std::vector<size_t> deleted;
    bool quit = false;
    std::istringstream lines(sent_);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("dele ")) deleted.push_back(std::stoul(line.substr(5)) - 1);
      if (line.starts_with("QUIT")) quit = true;
    }
    if (quit) {
      std::sort(deleted.rbegin(), deleted.rend());
      deleted.erase(std::unique(deleted.begin(), deleted.end()), deleted.end());
      for (size_t index : deleted) {
        removed_.push_back(mailbox_[index].text);
        mailbox_.erase(mailbox_.begin() + static_cast<std::ptrdiff_t>(index));
      }
    }
    ExpectRemovedStoredOnce();
    return status;
  }

  // An empty storage folder, no log, and a mailbox of `mail`, for the next case of a table.
  void StartAfresh(std::vector<Mail> mail) {
    fs::remove_all(store);
    fs::create_directories(store);
    fs::remove(log);
    removed_.clear();
    mailbox_ = std::move(mail);
  }

  // Every message gone from the server is in a message file, whole; no text is in two.
  void ExpectRemovedStoredOnce() const {
    std::map<std::string, int> files;
    for (const std::string& name : FilesEndingWith(store, ".txt")) ++files[ReadFile((store / name).string())];
    for (const std::string& text : removed_) {
      EXPECT_EQ(files[StoredForm(text)], 1) << "removed from the server: " << text << "\nsent: " << sent_;
    }
  }
  bool OnServer(const std::string& text) const {
    return std::any_of(mailbox_.begin(), mailbox_.end(), [&](const Mail& mail) { return mail.text == text; });
  }
  int StoredCopies(const std::string& text) const {
    int copies = 0;
    for (const std::string& name : FilesEndingWith(store, ".txt")) copies += ReadFile((store / name).string()) == StoredForm(text);
    return copies;
  }
  std::vector<std::string> LogCodes() const {
    std::vector<std::string> codes;
    for (const std::string& entry : LogEntries(log)) codes.push_back(entry.substr(0, entry.find('\t')));
    return codes;
  }
  // The log's entries so far, and a fresh log for the next run.
  std::vector<std::string> TakeLogCodes() {
    std::vector<std::string> codes = LogCodes();
    fs::remove(log);
    return codes;
  }

  std::vector<Mail> mailbox_;
  std::vector<std::string> removed_;
  std::string sent_;
  int port_ = 0;
};

// A server that does not double a leading dot ends a text at a "." line. The part that follows is
// no reply to anything: the session ends there, the cut text is stored but never stands for the
// message, and the message stays on the server until a session brings it whole.
TEST_F(RunCreditingTest, ATextCutAtAnUndoubledDotKeepsTheMessageOnTheServer) {
  struct Case {
    const char* name;
    std::vector<std::string> capabilities;
    int dotted;  // which of the three messages holds the "." line
  } cases[] = {
      {"the last message, one command at a time", {"UIDL"}, 3},
      {"a middle message, one command at a time", {"UIDL"}, 2},
      {"a middle message, pipelined", {"UIDL", "PIPELINING"}, 2},
      {"the last message, pipelined", {"UIDL", "PIPELINING"}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartAfresh({});
    for (int n = 1; n <= 3; ++n) mailbox_.push_back({n == c.dotted ? Message(n, kDotBody) : Message(n), "u" + std::to_string(n)});
    const std::string dotted = mailbox_[static_cast<size_t>(c.dotted - 1)].text;

    // Kept, then deleted by the same broken server: the cut message stays. (What follows the
    // cut is logged as unasked data, or as the broken reply it makes to the next command.)
    EXPECT_NE(Run({c.capabilities, false, ""}), 0) << sent_;
    EXPECT_FALSE(TakeLogCodes().empty());
    EXPECT_NE(Run({c.capabilities, false, "d:1/"}), 0) << sent_;
    EXPECT_TRUE(OnServer(dotted)) << sent_;
    EXPECT_FALSE(TakeLogCodes().empty());
    // An honest server brings it whole: stored beside the cut text, though under the same
    // Message-ID, and deleted.
    EXPECT_EQ(Run({c.capabilities, true, "d:1/"}), 65) << sent_;
    EXPECT_EQ(TakeLogCodes(), std::vector<std::string>{"20"});
    EXPECT_TRUE(mailbox_.empty()) << sent_;
    EXPECT_EQ(StoredCopies(dotted), 1);
    EXPECT_EQ(Run({c.capabilities, true, "d:1/"}), 0);
  }
}

// A unique id a server gives to another message of the same size: the message shows its
// Message-ID before its deletion, and one that is not the stored one is fetched.
TEST_F(RunCreditingTest, AnIdGivenToAnotherMessageIsCaughtByItsMessageId) {
  mailbox_ = {{Message(1), "u1"}};
  ASSERT_EQ(Run({}), 0);
  ASSERT_EQ(Message(7).size(), Message(1).size());
  mailbox_ = {{Message(7), "u1"}};
  EXPECT_EQ(Run({{"UIDL"}, true, "d:1/"}), 76);
  EXPECT_EQ(sent_, "user anna\r\npass secret\r\nlist\r\nCAPA\r\nUIDL\r\ntop 1 0\r\nretr 1\r\ndele 1\r\nQUIT\r\n");
  EXPECT_EQ(TakeLogCodes(), std::vector<std::string>{"19"});
  EXPECT_EQ(StoredCopies(Message(7)), 1);
  EXPECT_TRUE(mailbox_.empty());
}

// The same without Message-IDs: the message shows its whole text, which must be the one stored.
TEST_F(RunCreditingTest, AnIdGivenToAnotherMessageWithoutMessageIdIsCaughtByItsText) {
  mailbox_ = {{Anonymous(1), "u1"}};
  ASSERT_EQ(Run({}), 0);
  ASSERT_EQ(Anonymous(7).size(), Anonymous(1).size());
  mailbox_ = {{Anonymous(7), "u1"}};
  EXPECT_EQ(Run({{"UIDL"}, true, "d:1/"}), 76);
  EXPECT_EQ(sent_, "user anna\r\npass secret\r\nlist\r\nCAPA\r\nUIDL\r\nretr 1\r\ndele 1\r\nQUIT\r\n");
  EXPECT_EQ(TakeLogCodes(), std::vector<std::string>{"19"});
  EXPECT_EQ(StoredCopies(Anonymous(7)), 1);
  EXPECT_TRUE(mailbox_.empty());
}

// Data the client did not ask for ends the session before it is taken as the reply to a later
// command (which would store one message's text as another's and delete the other).
TEST_F(RunCreditingTest, AnUnaskedReplyEndsTheSession) {
  for (int n = 1; n <= 3; ++n) mailbox_.push_back({Message(n, "Body " + std::string(static_cast<size_t>(n) * 10, 'x') + "\r\n"), "u" + std::to_string(n)});
  EXPECT_NE(Run({{"UIDL"}, true, "d:1/", [](FakePop3Server& s) { s.On("dele 1", FakeReply{"+OK\r\n-ERR unasked\r\n"}); }}), 0);
  EXPECT_EQ(sent_.find("retr 3"), std::string::npos) << sent_;
  EXPECT_EQ(TakeLogCodes(), std::vector<std::string>{"16"});
  EXPECT_EQ(mailbox_.size(), 3u);
  EXPECT_EQ(Run({{"UIDL"}, true, "d:1/"}), 0);
  EXPECT_TRUE(mailbox_.empty());
}

// Pipelined, a refused "retr 2" whose "-ERR" comes after the text of message 3: message 3's text
// arrives as message 2's. A text of another size is never credited; one of the same size shows
// its Message-ID before message 2 is deleted.
TEST_F(RunCreditingTest, ARefusalAfterTheNextTextLosesNothing) {
  struct Case {
    const char* name;
    std::string third;
    int status;  // of the run that deletes
  } cases[] = {
      {"another size", Message(3, "A longer body than message two has\r\n"), 0},
      // Message 2's id was remembered with message 3's Message-ID.
      {"the same size", Message(3), 76},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartAfresh({{Message(1), "u1"}, {Message(2), "u2"}, {c.third, "u3"}});
    const std::vector<std::string> pipelining = {"UIDL", "PIPELINING"};
    const std::string third = c.third;
    Run({pipelining, true, "", [third](FakePop3Server& s) {
           s.On("retr 2", FakeReply{testing::Wire(third)});
           s.On("retr 3", FakeReply{"-ERR no such message\r\n"});
         }});
    TakeLogCodes();
    EXPECT_EQ(Run({pipelining, true, "d:1/"}), c.status) << sent_;
    EXPECT_TRUE(mailbox_.empty()) << sent_;
    EXPECT_EQ(StoredCopies(Message(2)), 1);
    EXPECT_EQ(StoredCopies(c.third), 1);
  }
}

// A line sent unasked before a reply puts every later reply one off: the next reply's status line
// is read as the first line of a text, which no message has.
TEST_F(RunCreditingTest, AnUnaskedLineBeforeAReplyEndsTheSession) {
  for (const bool pipelined : {false, true}) {
    SCOPED_TRACE(pipelined ? "pipelined" : "one command at a time");
    ASSERT_EQ(Message(2).size(), Message(3).size());
    StartAfresh({{Message(1), "u1"}, {Message(2), "u2"}, {Message(3), "u3"}});
    const std::vector<std::string> capabilities =
        pipelined ? std::vector<std::string>{"UIDL", "PIPELINING"} : std::vector<std::string>{"UIDL"};
    EXPECT_EQ(Run({capabilities, true, "d:1/", [](FakePop3Server& s) {
                     s.On("retr 2", FakeReply{"+OK unasked\r\n" + testing::Wire(Message(3))});
                     s.On("retr 3", FakeReply{testing::Wire(Message(2))});
                   }}),
              76)
        << sent_;
    EXPECT_EQ(sent_.find("QUIT"), std::string::npos) << sent_;
    EXPECT_EQ(TakeLogCodes(), std::vector<std::string>{"16"});
    EXPECT_EQ(Run({capabilities, true, "d:1/"}), 0) << sent_;
    EXPECT_TRUE(mailbox_.empty());
  }
}

// Two messages with one Message-ID (a mailer that reuses them, or a copied one): the second
// is stored as a message of its own before it is deleted.
TEST_F(RunCreditingTest, AMessageIdOnAnotherTextDoesNotMakeItKnown) {
  const std::string copied = Message(1, "Another text under a copied Message-ID\r\n");
  mailbox_ = {{Message(1), "u1"}, {copied, "u2"}};
  EXPECT_EQ(Run({{"UIDL"}, true, "d:1/"}), 65);
  EXPECT_TRUE(mailbox_.empty());
  EXPECT_EQ(TakeLogCodes(), std::vector<std::string>{"20"});
  EXPECT_EQ(StoredCopies(copied), 1);
  // The same text again is known by its Message-ID.
  mailbox_ = {{Message(1), "u9"}};
  EXPECT_EQ(Run({{"UIDL"}, true, "d:1/"}), 0);
  EXPECT_EQ(StoredCopies(Message(1)), 1);
  EXPECT_FALSE(fs::exists(log)) << ReadFile(log);
}

// A session that ends without a confirmed "QUIT" removed nothing: the unique ids of what it
// stored are kept, so the next run deletes those messages, not stores them again.
TEST_F(RunCreditingTest, ASessionWithoutAConfirmedQuitKeepsItsIds) {
  struct Case {
    const char* name;
    std::string command;  // whose reply ends the session
    FakeReply reply;
    std::string code;
  } cases[] = {
      {"dropped after the reply to dele", "dele 2", Dropping("+OK\r\n"), "17"},
      // Message 2's text was followed by no whole reply: its id waits with its text's sum.
      {"the reply to dele cut short", "dele 2", Dropping("+OK de"), "15"},
      {"QUIT refused", "quit", FakeReply{"-ERR cannot remove the messages\r\n"}, "17"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartAfresh({{Anonymous(1), "u1"}, {Anonymous(2), "u2"}});
    const Case* current = &c;
    EXPECT_NE(Run({{"UIDL"}, true, "d:1/", [current](FakePop3Server& s) { s.On(current->command, current->reply); }}), 0);
    EXPECT_EQ(TakeLogCodes(), std::vector<std::string>{c.code});
    EXPECT_EQ(FilesEndingWith(store, ".txt").size(), 2u);
    // (The quit refused is not taken as a removal by this mailbox either.)
    if (c.command == "quit") mailbox_ = {{Anonymous(1), "u1"}, {Anonymous(2), "u2"}}, removed_.clear();
    EXPECT_EQ(Run({{"UIDL"}, true, "d:1/"}), 0);
    // Shown again (they have no Message-ID), known by their texts, deleted, not stored again.
    EXPECT_TRUE(mailbox_.empty()) << sent_;
    EXPECT_EQ(FilesEndingWith(store, ".txt").size(), 2u);
  }
}

// A connection lost after the sign-in is said to be one, whatever command it cut.
TEST_F(RunCreditingTest, AConnectionLostAfterTheSignInIsLoggedAsOne) {
  struct Case {
    const char* name;
    std::string command;
    std::string reply;
    std::string entry;
  } cases[] = {
      {"in a retr", "retr 1", "+OK\r\nFrom: sender@example.org\r\nSubj", "15\tConnection to the server lost\r\n"},
      {"in a dele", "dele 1", "+O", "15\tConnection to the server lost\r\n"},
      {"in the listing", "list", "+OK 1 messages\r\n1 1", "15\tConnection to the server lost\r\n"},
      {"in the capabilities", "capa", "+OK\r\nUID", "15\tConnection to the server lost\r\n"},
      {"in the unique ids", "uidl", "+OK\r\n1 u", "15\tConnection to the server lost\r\n"},
      {"in the reply to the password", "pass", "+",
       "Error in login, problem with mailserver, probably to low timeout setting\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(log);
    FakePop3Server server;
    server.Messages = {Message(1)};
    server.UniqueIds = {"u1"};
    server.Capabilities = {"UIDL"};
    server.On(c.command, Dropping(c.reply));
    server.Start();
    EXPECT_EQ(brivel->Run({"--exit-status", Job(server, "d:1/")}), 69);
    server.Stop();
    const std::vector<std::string> entries = LogEntries(log);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].substr(0, c.entry.size()), c.entry);
  }
}

}  // namespace
}  // namespace brivel
