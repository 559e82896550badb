#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pop3/tests/pop3_test_util.h"
#include "pop3/xn_popper.h"
#include "testsupport/fake_pop3_server.h"
#include "testsupport/loopback_server.h"

namespace brivel {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testsupport::FakeReply;

using SessionTest = FakeServerTest;

TEST_F(SessionTest, LoginListsTheMailboxAndReportsEveryStep) {
  server.On("list", {"+OK 2 messages (3520 octets)\r\n1 120\r\n2 3400\r\n.\r\n"});
  StartServer();

  EXPECT_TRUE(popper.Login());

  EXPECT_THAT(log.events, ElementsAre("state 1 Connect...", "state 2 Login...",
                                      "state 3 Passwordcheck...", "state 4 List messages...",
                                      "state 5 You have 2 new message(s)"));
  EXPECT_THAT(log.lines,
              ElementsAre("+OK fake POP3 server ready\r\n", "user anna\r\n", "+OK\r\n",
                          "pass ****\r\n", "+OK logged in\r\n", "list\r\n",
                          "+OK 2 messages (3520 octets)\r\n", "1 120\r\n", "2 3400\r\n", ".\r\n"));
  EXPECT_EQ(popper.MessageCount, 2);
  EXPECT_EQ(popper.TotalSize, 3520);
  ASSERT_NE(popper.GetMessage(1), nullptr);
  EXPECT_EQ(popper.GetMessage(0)->Number, 1);
  EXPECT_EQ(popper.GetMessage(0)->Size, 120);
  EXPECT_EQ(popper.GetMessage(1)->Number, 2);
  EXPECT_EQ(popper.GetMessage(1)->Size, 3400);
  EXPECT_EQ(popper.GetMessage(0)->Popper(), &popper);
  EXPECT_EQ(popper.GetMessage(2), nullptr);
  EXPECT_THROW(popper.GetMessage(-1), EListIndexError);
  EXPECT_EQ(popper.PopLine, ".\r\n");
  EXPECT_EQ(Transcript(), kLoginTranscript) << "the password goes to the server only";
}

struct ListingCase {
  const char* name;
  std::string body;  // the lines after the status line
  bool result;
  std::vector<std::pair<int, int>> messages;  // number, size
  std::string last_event;
};

class Listing : public FakeServerTest, public testing::WithParamInterface<ListingCase> {};

TEST_P(Listing, ParsesLinesOrFailsWithTheirCode) {
  const ListingCase& c = GetParam();
  // A body without a final line end is cut off by the server closing the connection.
  server.On("list", {.text = "+OK\r\n" + c.body, .close_after = !c.body.ends_with('\n')});
  StartServer();
  EXPECT_EQ(popper.Login(), c.result);
  std::vector<std::pair<int, int>> listed;
  int64_t total = 0;
  for (int i = 0; TXnPopperMessage* m = popper.GetMessage(i); ++i) {
    listed.emplace_back(m->Number, m->Size);
    total += m->Size;
  }
  EXPECT_EQ(listed, c.messages);
  EXPECT_EQ(popper.MessageCount, static_cast<int>(c.messages.size()));
  EXPECT_EQ(popper.TotalSize, total);
  ASSERT_FALSE(log.events.empty());
  EXPECT_EQ(log.events.back(), c.last_event);
  EXPECT_TRUE(popper.Connected()) << "a failed listing leaves the connection open";
}

const char kListFormat[] = "fail 8 ListFormat error\r\n";
const char kListError[] = "fail 7 Error while listing mail\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, Listing,
    testing::Values(
        ListingCase{"Empty", ".\r\n", true, {}, "state 5 You have 0 new message(s)"},
        ListingCase{"TwoSpacesBeforeTheSize", "1  100\r\n.\r\n", true, {{1, 100}},
                    "state 5 You have 1 new message(s)"},
        ListingCase{"SignsAndNumbersAsGiven", "+7 -5\r\n7 0\r\n3 2147483647\r\n.\r\n", true,
                    {{7, -5}, {7, 0}, {3, 2147483647}}, "state 5 You have 3 new message(s)"},
        ListingCase{"NoSpace", "1 100\r\n2\r\n3 1\r\n.\r\n", false, {{1, 100}}, kListFormat},
        ListingCase{"LfWithoutCr", "1 100\n.\r\n", false, {}, kListFormat},
        ListingCase{"LetterInSize", "1 100\r\n2 3x\r\n.\r\n", false, {{1, 100}}, kListError},
        ListingCase{"ThirdField", "1 100 uid\r\n.\r\n", false, {}, kListError},
        ListingCase{"TrailingBlank", "1 100 \r\n.\r\n", false, {}, kListError},
        ListingCase{"LeadingSpace", " 1 100\r\n.\r\n", false, {}, kListError},
        ListingCase{"SizeBeyond32Bits", "1 2147483648\r\n.\r\n", false, {}, kListError},
        ListingCase{"DotWithBlankIsNoEnd", ". \r\n.\r\n", false, {}, kListError}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
  const char* name;
  const char* command;  // the command whose reply is a refusal; "" for the greeting
  std::string sent;     // what reached the server
  std::string event;
};

// Answers `command` ("" for the greeting) with `reply`.
void ScriptReply(testsupport::FakePop3Server& server, const std::string& command, const std::string& reply) {
  if (command.empty()) {
    server.Greeting = {reply};
  } else {
    server.On(command, {reply});
  }
}

class Refusal : public FakeServerTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, ReportsTheServersLineAndSendsNothingMore) {
  const RefusalCase& c = GetParam();
  const std::string reply = "-ERR [AUTH] no way\r\n";
  ScriptReply(server, c.command, reply);
  StartServer();
  EXPECT_FALSE(popper.Login());
  EXPECT_EQ(log.events.back(), c.event + reply);
  EXPECT_EQ(popper.MessageCount, 0);
  EXPECT_TRUE(popper.Connected()) << "Login leaves the connection to Logout";
  EXPECT_TRUE(popper.Logout());
  EXPECT_FALSE(popper.Connected());
  EXPECT_EQ(Transcript(), c.sent + "QUIT\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Refusal,
    testing::Values(RefusalCase{"Greeting", "", "", "fail 1 "},
                    RefusalCase{"User", "user", "user anna\r\n", "fail 2 "},
                    RefusalCase{"Password", "pass", "user anna\r\npass secret\r\n", "fail 3 "},
                    RefusalCase{"List", "list", kLoginTranscript, "fail 4 "}),
    [](const auto& info) { return std::string(info.param.name); });

class BrokenLoginReply : public FakeServerTest, public testing::WithParamInterface<RefusalCase> {};

// Where a status line is due, a line that is neither "+OK" nor "-ERR" ends the session at once:
// the line is reported with the step's code and the connection goes without "QUIT".
TEST_P(BrokenLoginReply, DropsTheConnectionWithoutQuit) {
  const RefusalCase& c = GetParam();
  const std::string reply = std::string(c.event).substr(7);
  ScriptReply(server, c.command, reply);
  StartServer();
  EXPECT_FALSE(popper.Login());
  EXPECT_EQ(log.events.back(), c.event);
  EXPECT_FALSE(popper.Connected());
  EXPECT_FALSE(popper.Logout()) << "no QUIT was answered";
  EXPECT_EQ(Transcript(), c.sent);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenLoginReply,
    testing::Values(RefusalCase{"GreetingOfAnotherProtocol", "", "", "fail 1 * OK IMAP4rev1 ready\r\n"},
                    RefusalCase{"EmptyGreeting", "", "", "fail 1 \r\n"},
                    RefusalCase{"UserPlusWithoutOk", "user", "user anna\r\n", "fail 2 + go ahead\r\n"},
                    RefusalCase{"PasswordMinusWithoutErr", "pass", "user anna\r\npass secret\r\n",
                                "fail 3 -NO\r\n"},
                    RefusalCase{"ListTextLine", "list", kLoginTranscript, "fail 4 1 120\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, StatusIndicatorsInAnyLetterCase) {
  server.Greeting = {"+ok ready\r\n"};
  server.On("user", {"+oK\r\n"});
  server.On("pass", {"+Ok welcome\r\n"});
  server.On("list", {"-err not now\r\n"});
  StartServer();
  EXPECT_FALSE(popper.Login());
  EXPECT_EQ(log.events.back(), "fail 4 -err not now\r\n");
  EXPECT_TRUE(popper.Connected()) << "a refusal in lower case is still a refusal";
  EXPECT_TRUE(popper.Logout());
  EXPECT_EQ(Transcript(), kLoginTranscript + "QUIT\r\n");
}

TEST_F(SessionTest, WithoutHandlersTheResultsStayTheSame) {
  server.Greeting = {"-ERR busy\r\n"};
  StartServer(false);
  EXPECT_FALSE(popper.Login());
  popper.Logout();

  testsupport::FakePop3Server good;
  good.Messages = {"a\r\n"};
  good.Start();
  TXnPopper plain;
  plain.Host = good.Host();
  plain.Port = good.Port();
  plain.UserName = "anna";
  plain.Password = "secret";
  EXPECT_TRUE(plain.Login());
  ASSERT_NE(plain.GetMessage(0), nullptr);
  EXPECT_NE(plain.GetMessage(0)->Retrieve(), nullptr);
  EXPECT_TRUE(plain.GetMessage(0)->Delete());
  plain.Logout();
}

// A user name or password with a line break would add commands of its own to the dialogue.
TEST_F(SessionTest, CredentialsWithLineBreaksAreNeverSent) {
  struct Case {
    std::string user, password, event, sent;
  };
  for (const Case& c : {Case{"anna\r\ndele 1", "secret", "fail 2 Invalid character in user name\r\n", ""},
                        Case{"anna", "x\ndele 1", "fail 3 Invalid character in password\r\n",
                             "user anna\r\n"},
                        Case{"anna", std::string("x\0y", 3), "fail 3 Invalid character in password\r\n",
                             "user anna\r\n"}}) {
    testsupport::FakePop3Server fake;
    fake.Start();
    TXnPopper client;
    EventLog events;
    events.Attach(client);
    client.Host = fake.Host();
    client.Port = fake.Port();
    client.UserName = c.user;
    client.Password = c.password;
    EXPECT_FALSE(client.Login());
    EXPECT_EQ(events.events.back(), c.event);
    client.Disconnect();
    fake.Stop();
    EXPECT_EQ(fake.Received(), c.sent);
  }
}

struct CancelCase {
  const char* name;
  // Cancel is pressed while this line is reported, that is while it is being read: the line
  // is the next one after the cancel.
  std::string cancel_at;
  bool result;
  int count;
  std::string last_event;
};

class CancelListing : public FakeServerTest, public testing::WithParamInterface<CancelCase> {};

TEST_P(CancelListing, TakesEffectAtTheNextLineUnlessItEndsTheListing) {
  const CancelCase& c = GetParam();
  server.On("list", {"+OK\r\n1 10\r\n2 20\r\n3 30\r\n.\r\n"});
  StartServer();
  auto record = popper.OnCommunication;
  popper.OnCommunication = [&](TXnPopper& sender, const std::string& line) {
    record(sender, line);
    if (line == c.cancel_at) sender.Cancel();
  };
  EXPECT_EQ(popper.Login(), c.result);
  EXPECT_EQ(popper.MessageCount, c.count);
  EXPECT_EQ(log.events.back(), c.last_event);
  EXPECT_EQ(popper.CancelRequested, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CancelListing,
    testing::Values(CancelCase{"MidListing", "2 20\r\n", false, 1, "fail 5 User canceled\r\n"},
                    CancelCase{"WhenTheEndArrives", ".\r\n", true, 3,
                               "state 5 You have 3 new message(s)"}),
    [](const auto& info) { return std::string(info.param.name); });

// "QUIT" is answered: only a "+OK" confirms it (the server removes the deleted messages then).
struct QuitCase {
  const char* name;
  FakeReply reply;
  bool confirmed;
  const char* quit_reply;
};

class QuitReply : public FakeServerTest, public testing::WithParamInterface<QuitCase> {};

TEST_P(QuitReply, LogoutAwaitsItAndDetachesTheMessages) {
  const QuitCase& c = GetParam();
  server.Messages = {"Subject: one\r\n\r\nbody\r\n", "Subject: two\r\n\r\nbody\r\n"};
  server.On("quit", c.reply);
  StartServer();
  ASSERT_TRUE(popper.Login());
  ASSERT_NE(popper.GetMessage(0)->Retrieve(), nullptr);
  EXPECT_EQ(popper.Logout(), c.confirmed);
  EXPECT_EQ(popper.QuitReply(), c.quit_reply);
  EXPECT_FALSE(popper.Connected());
  EXPECT_EQ(popper.MessageCount, 2);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(popper.GetMessage(i)->Popper(), nullptr);
  // Detached messages keep what they hold and make no traffic.
  ASSERT_NE(popper.GetMessage(0)->Retrieve(), nullptr);
  EXPECT_EQ(popper.GetMessage(0)->Retrieve()->at(0), "Subject: one");
  EXPECT_EQ(popper.GetMessage(1)->Retrieve(), nullptr);
  EXPECT_EQ(popper.GetMessage(1)->Top(3), nullptr);
  EXPECT_FALSE(popper.GetMessage(0)->Delete());
  EXPECT_EQ(Transcript(), kLoginTranscript + "retr 1\r\nQUIT\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QuitReply,
    testing::Values(QuitCase{"Ok", {"+OK bye\r\n"}, true, "+OK bye\r\n"},
                    QuitCase{"Refused", {"-ERR some deleted messages not removed\r\n"}, false,
                             "-ERR some deleted messages not removed\r\n"},
                    QuitCase{"NoStatusLine", {"bye\r\n"}, false, "bye\r\n"},
                    QuitCase{"CutShort", {.text = "+OK by", .close_after = true}, false, ""},
                    QuitCase{"Dropped", {.text = "", .close_after = true}, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Bytes the server sent unasked: whatever was read as replies may belong to other commands, so
// the session ends without "QUIT".
TEST_F(SessionTest, UnaskedBytesBeforeQuitEndTheSessionWithoutIt) {
  server.Messages = {"Subject: one\r\n\r\nbody\r\n"};
  server.On("retr 1", {"+OK\r\nSubject: one\r\n\r\nbody\r\n.\r\n-ERR unasked\r\n"});
  StartServer();
  ASSERT_TRUE(popper.Login());
  ASSERT_NE(popper.GetMessage(0)->Retrieve(), nullptr);
  EXPECT_FALSE(popper.Logout());
  EXPECT_EQ(log.events.back(), "fail 4 16\tUnexpected data from the server\r\n");
  EXPECT_EQ(Transcript(), kLoginTranscript + "retr 1\r\n");
}

// A text whose first line is a status line is another command's reply read in this one's place:
// the session ends at once, without waiting for an end of text that may never come.
TEST_F(SessionTest, ATextThatBeginsWithAStatusLineEndsTheSessionAtOnce) {
  server.Messages = {"Subject: one\r\n\r\nbody\r\n"};
  server.On("retr 1", {"+OK message 1 deleted\r\n-ERR refused\r\n"});
  StartServer();
  ASSERT_TRUE(popper.Login());
  EXPECT_EQ(popper.GetMessage(0)->Retrieve(), nullptr);
  ASSERT_FALSE(log.events.empty());
  EXPECT_TRUE(log.events.back().ends_with(" 16\tUnexpected data from the server\r\n")) << log.events.back();
  EXPECT_FALSE(popper.Connected());
  EXPECT_EQ(Transcript(), kLoginTranscript + "retr 1\r\n");
}

TEST_F(SessionTest, SecondLoginAppendsAndClearForgetsEverything) {
  server.Messages = {"a\r\n", "bb\r\n"};
  StartServer();
  ASSERT_TRUE(popper.Login());
  ASSERT_NE(popper.GetMessage(1)->Retrieve(), nullptr);
  popper.Disconnect();
  ASSERT_TRUE(popper.Login());
  EXPECT_EQ(popper.MessageCount, 4);
  EXPECT_EQ(popper.TotalSize, 2 * (3 + 4));
  EXPECT_EQ(popper.GetMessage(2)->Number, 1);
  EXPECT_EQ(popper.BytesReceived, 4);

  popper.Cancel();
  EXPECT_TRUE(popper.Clear());
  EXPECT_EQ(popper.MessageCount, 0);
  EXPECT_EQ(popper.TotalSize, 0);
  EXPECT_EQ(popper.BytesReceived, 0);
  EXPECT_EQ(popper.CancelRequested, 0);
  EXPECT_EQ(popper.PopLine, "");
  EXPECT_EQ(popper.GetMessage(0), nullptr);

  popper.Disconnect();
  EXPECT_TRUE(popper.Login()) << "the cancel before Clear is forgotten";
  EXPECT_EQ(popper.MessageCount, 2);
}

// A server that drops the connection at each step: a socket-layer error leaves Login, also when
// the drop cuts a line short (a cut line is no line, whatever it begins with).
struct DropCase {
  const char* name;
  const char* command;  // whose reply is cut short ("" for the greeting)
  std::string reply;
  bool throws;
};

class DroppedConnection : public FakeServerTest, public testing::WithParamInterface<DropCase> {};

TEST_P(DroppedConnection, EndsLoginWithTheLayersError) {
  const DropCase& c = GetParam();
  FakeReply cut{.text = c.reply, .close_after = true};
  if (std::string(c.command).empty()) {
    server.Greeting = cut;
  } else {
    server.On(c.command, cut);
  }
  StartServer();
  if (c.throws) {
    try {
      popper.Login();
      ADD_FAILURE() << "Login returned";
    } catch (const ESocketError& error) {
      EXPECT_EQ(error.Fault(), SocketFault::kClosed);
    }
  } else {
    EXPECT_FALSE(popper.Login());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DroppedConnection,
    testing::Values(DropCase{"BeforeTheGreeting", "", "", true},
                    DropCase{"AfterUser", "user", "", true},
                    DropCase{"MidPasswordReply", "pass", "+OK logg", true},
                    DropCase{"AfterTheListingLines", "list", "+OK\r\n1 10\r\n", true},
                    DropCase{"MidListingLine", "list", "+OK\r\n1 10\r\n2 2", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionTest, ConnectionFailuresLeaveLoginAfterTheirEvent) {
  testsupport::RefusingPort refusing;
  StartServer();
  popper.Port = refusing.Port();
  int failed = 0;
  popper.OnConnectionFailed = [&](TPowersock& sender) {
    EXPECT_EQ(&sender, &popper);
    ++failed;
  };
  EXPECT_THROW(popper.Login(), ESocketError);
  EXPECT_EQ(failed, 1);
  EXPECT_THAT(log.events, ElementsAre("state 1 Connect..."));
  EXPECT_THAT(log.lines, IsEmpty());
}

TEST_F(SessionTest, ReplyLineBeyondTheLimitIsTheLayersError) {
  server.Greeting = {"+OK " + std::string(TXnPopper::kMaxReplyLine, 'x') + "\r\n"};
  StartServer();
  try {
    popper.Login();
    ADD_FAILURE() << "Login returned";
  } catch (const ESocketError& error) {
    EXPECT_EQ(error.Fault(), SocketFault::kLineTooLong);
  }
}

TEST_F(SessionTest, ListingBeyondTheMessageLimitIsAMemoryProblem) {
  std::string listing = "+OK\r\n";
  for (int i = 1; i <= TXnPopper::kMaxListedMessages + 1; ++i) listing += std::to_string(i) + " 1\r\n";
  server.On("list", {listing + ".\r\n"});
  StartServer();
  popper.OnCommunication = nullptr;
  EXPECT_FALSE(popper.Login());
  EXPECT_EQ(popper.MessageCount, TXnPopper::kMaxListedMessages);
  EXPECT_EQ(log.events.back(), "fail 6 Memoryproblem\r\n");
}

}  // namespace
}  // namespace brivel
