// The session against scripted servers that offer PIPELINING (or not): the capabilities, commands
// on the way together, replies read ahead of their turn and handed to their messages with the
// events a message gets one at a time, refusals, cancel and the end of the session.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "pop3/tests/pop3_test_util.h"
#include "pop3/xn_popper.h"
#include "testsupport/fake_pop3_server.h"
#include "testsupport/mailbox_generator.h"

namespace brivel {
namespace {

using testing::ElementsAre;
using testsupport::FakeReply;

const std::vector<std::string> kPipelining = {"TOP", "UIDL", "PIPELINING"};

std::string Repeated(const std::string& line, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += line;
  return text;
}

std::string Text(int n) { return "Subject: " + std::to_string(n) + "\r\n\r\nbody " + std::to_string(n) + "\r\n"; }

// Waits until `done`, a few seconds at most (then the test fails on what it checks next).
template <typename Done>
bool WaitFor(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class PipelineTest : public FakeServerTest {
 protected:
  // A mailbox of `count` messages on a server with `capabilities`; signed in, with the events of
  // the login dropped.
  void LoginTo(int count, std::vector<std::string> capabilities = kPipelining) {
    for (int n = 1; n <= count; ++n) server.Messages.push_back(Text(n));
    server.Capabilities = std::move(capabilities);
    StartServer();
    popper.UsePipelining = true;
    ASSERT_TRUE(popper.Login());
    log.events.clear();
    log.lines.clear();
  }
  // What the run does for message `index`: fetch it, ask for those after it, delete it when
  // `deleting`.
  enum class Deleting { kNo, kAtOnce, kAhead };
  TextLines* Walk(int index, Deleting deleting = Deleting::kNo) {
    TXnPopperMessage& message = *popper.GetMessage(index);
    TextLines* text = message.Retrieve();
    const int last = std::min(popper.MessageCount - 1, index + popper.PlanAhead(true, deleting != Deleting::kNo));
    for (int ahead = index + 1; ahead <= last; ++ahead) popper.GetMessage(ahead)->RequestRetrieve();
    popper.SendRequests();
    if (text != nullptr && deleting == Deleting::kAtOnce) message.Delete();
    if (text != nullptr && deleting == Deleting::kAhead) message.RequestDelete();
    return text;
  }
  std::vector<std::string> Failures() const {
    std::vector<std::string> failures;
    for (const auto& event : log.events) {
      if (event.starts_with("fail")) failures.push_back(event);
    }
    return failures;
  }
  std::string Retrievals(int from, int to) {
    std::string commands;
    for (int n = from; n <= to; ++n) commands += "retr " + std::to_string(n) + "\r\n";
    return commands;
  }
};

struct CapabilityCase {
  const char* name;
  int messages;
  std::vector<std::string> capabilities;  // empty: "capa" is refused
  std::string script;                     // a scripted reply to "capa", when not empty
  bool asked;
  bool pipelining;
  bool login;
};

class Capabilities : public PipelineTest, public testing::WithParamInterface<CapabilityCase> {};

TEST_P(Capabilities, AreAskedOnceAfterTheListingAndDecideThePipelining) {
  const CapabilityCase& c = GetParam();
  for (int n = 1; n <= c.messages; ++n) server.Messages.push_back(Text(n));
  server.Capabilities = c.capabilities;
  if (!c.script.empty()) server.On("capa", {c.script});
  StartServer();
  popper.UsePipelining = true;
  EXPECT_EQ(popper.Login(), c.login);
  EXPECT_EQ(popper.Pipelining(), c.pipelining);
  EXPECT_EQ(popper.Connected(), c.login);
  EXPECT_EQ(popper.PlanAhead(true, true), c.pipelining ? 16 : 0);
  EXPECT_EQ(popper.PlanAhead(false, false), c.pipelining ? 16 : 0);
  EXPECT_EQ(popper.PlanAhead(true, false), c.pipelining ? 16 : 4);
  EXPECT_EQ(Transcript(), kLoginTranscript + (c.asked ? "CAPA\r\n" : ""));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Capabilities,
    testing::Values(
        CapabilityCase{"Pipelining", 2, kPipelining, "", true, true, true},
        CapabilityCase{"AnyLetterCase", 2, {"pipelining"}, "", true, true, true},
        CapabilityCase{"OtherCapabilitiesOnly", 2, {"TOP", "UIDL", "PIPELINING-NOT", "X-PIPELINING"}, "", true,
                       false, true},
        CapabilityCase{"Refused", 3, {}, "", true, false, true},
        CapabilityCase{"OneMessageIsNotWorthAsking", 1, kPipelining, "", false, false, true},
        CapabilityCase{"EmptyMailbox", 0, kPipelining, "", false, false, true},
        CapabilityCase{"BrokenReplyEndsTheSession", 2, {}, "PIPELINING\r\n", true, false, false},
        CapabilityCase{"EndlessListIsAMemoryProblem", 2, {}, "+OK\r\n" + Repeated("X-MANY-CAPABILITIES\r\n", 4000) + ".\r\n",
                       true, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Without PIPELINING the server never gets a command while it still owes a reply: each reply is
// held half sent until the test lets it go, and until then the client has sent nothing more
// (each command is reported before it leaves), also when it is asked to send what waits.
TEST_F(PipelineTest, WithoutPipeliningNothingMoreGoesWhileAReplyIsHeld) {
  for (int n = 2; n <= 5; ++n) {
    const std::string reply = "+OK\r\n" + testsupport::StuffText(Text(n)) + ".\r\n";
    server.On("retr " + std::to_string(n), {.text = reply, .hold = true, .hold_at = reply.size() / 2});
  }
  LoginTo(5, {"TOP", "UIDL", "USER"});
  ASSERT_FALSE(popper.Pipelining());
  auto sent = [&] {
    std::string commands;
    for (const std::string& line : log.lines) {
      if (line.starts_with("retr ")) commands += line;
    }
    return commands;
  };
  ASSERT_NE(Walk(0), nullptr);
  for (int n = 2; n <= 5; ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(WaitFor([&] { return server.Received().ends_with("retr " + std::to_string(n) + "\r\n"); }));
    popper.SendRequests();
    EXPECT_EQ(sent(), Retrievals(1, n)) << "one command ahead at most";
    server.Release();
    TextLines* text = Walk(n - 1);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->Text(), Text(n));
  }
  popper.Logout();
  EXPECT_EQ(Transcript(), kLoginTranscript + "CAPA\r\n" + Retrievals(1, 5) + "QUIT\r\n");
}

// The second reply is held: every later command is out before anything of it came.
TEST_F(PipelineTest, CommandsGoTogetherAndEachMessageGetsItsEventsInTurn) {
  server.On("retr 2", {.text = "+OK\r\n" + testsupport::StuffText(Text(2)) + ".\r\n", .hold = true});
  LoginTo(6);
  ASSERT_NE(Walk(0), nullptr);
  ASSERT_TRUE(WaitFor([&] { return server.Received().ends_with(Retrievals(1, 6)); }));
  server.Release();
  int64_t bytes = static_cast<int64_t>(Text(1).size());
  for (int i = 1; i < 6; ++i) {
    TextLines* text = Walk(i);
    ASSERT_NE(text, nullptr) << i;
    EXPECT_EQ(text->Text(), Text(i + 1));
    bytes += static_cast<int64_t>(Text(i + 1).size());
  }
  EXPECT_EQ(popper.BytesReceived, bytes);
  EXPECT_THAT(log.events, ElementsAre("state 6 Dowloading message nr 1", "state 6 Dowloading message nr 2",
                                      "state 6 Dowloading message nr 3", "state 6 Dowloading message nr 4",
                                      "state 6 Dowloading message nr 5", "state 6 Dowloading message nr 6"));
  popper.Logout();
  EXPECT_EQ(Transcript(), kLoginTranscript + "CAPA\r\n" + Retrievals(1, 6) + "QUIT\r\n");
}

TEST_F(PipelineTest, RepliesInOneBurstAreTakenApartByMessage) {
  server.Burst = 4;
  server.Messages.push_back(testsupport::GenerateMessage(100, 300'000));
  LoginTo(8);
  for (int n = 0; n <= 3; ++n) ASSERT_TRUE(popper.GetMessage(n)->RequestRetrieve());
  popper.SendRequests();
  for (int i = 0; i < popper.MessageCount; ++i) {
    TextLines* text = Walk(i);
    ASSERT_NE(text, nullptr) << i;
    EXPECT_EQ(text->Text(), server.Messages[static_cast<size_t>(i)]) << i;
  }
  EXPECT_EQ(log.events.size(), 9u);
}

// A "dele" goes behind the "retr"s on the way; their replies are read ahead of their turn, and
// each refusal is reported when its message's turn comes, in the order the messages are walked.
TEST_F(PipelineTest, RefusalsAreReportedInTheOrderOfTheMessages) {
  server.On("retr 3", {"-ERR message 3 is locked\r\n"});
  server.On("dele 2", {"-ERR cannot delete 2\r\n"});
  LoginTo(5);
  for (int i = 0; i < 5; ++i) Walk(i, Deleting::kAtOnce);
  EXPECT_THAT(log.events,
              ElementsAre("state 6 Dowloading message nr 1", "state 6 Dowloading message nr 2",
                          "fail 9 -ERR cannot delete 2\r\n", "state 6 Dowloading message nr 3",
                          "fail 10 -ERR message 3 is locked\r\n", "state 6 Dowloading message nr 4",
                          "state 6 Dowloading message nr 5"));
  popper.Logout();
  // The refusal among pipelined replies takes the deletions back before "QUIT": no text
  // received vouches for its message then (see RefusedFetchTakesBackDeletionsNoComparisonVouchesFor).
  EXPECT_EQ(Transcript(), kLoginTranscript + "CAPA\r\nretr 1\r\n" + Retrievals(2, 5) +
                              "dele 1\r\ndele 2\r\ndele 4\r\ndele 5\r\nRSET\r\nQUIT\r\n");
}

// A "dele" asked for ahead goes with the next requests and is judged when its reply comes, but a
// refusal of it is still reported before the failure of a later message, and the last ones go
// and are judged before "QUIT".
TEST_F(PipelineTest, DeletionsAskedForAheadAreReportedInTheOrderOfTheMessages) {
  server.On("retr 3", {"-ERR message 3 is locked\r\n"});
  server.On("dele 2", {"-ERR cannot delete 2\r\n"});
  server.On("dele 5", {"-ERR cannot delete 5\r\n"});
  LoginTo(5);
  for (int i = 0; i < 5; ++i) Walk(i, Deleting::kAhead);
  EXPECT_THAT(Failures(), ElementsAre("fail 9 -ERR cannot delete 2\r\n", "fail 10 -ERR message 3 is locked\r\n"));
  popper.Logout();
  EXPECT_THAT(Failures(), ElementsAre("fail 9 -ERR cannot delete 2\r\n", "fail 10 -ERR message 3 is locked\r\n",
                                      "fail 9 -ERR cannot delete 5\r\n"));
  const std::string sent = Transcript();
  EXPECT_TRUE(sent.starts_with(kLoginTranscript + "CAPA\r\nretr 1\r\n" + Retrievals(2, 5))) << sent;
  EXPECT_TRUE(sent.ends_with("dele 5\r\nRSET\r\nQUIT\r\n")) << sent;
  for (int n : {1, 2, 4, 5}) EXPECT_NE(sent.find("dele " + std::to_string(n) + "\r\n"), std::string::npos) << n;
  EXPECT_EQ(sent.find("dele 3"), std::string::npos);
}

// A server that answers pipelined commands out of order: the refusal of message 2 comes in
// message 3's place, and message 3's text, as long as message 2, in message 2's. Deleting
// message 2 on the strength of that text would remove a message never received. So a refusal
// among pipelined replies takes back ("RSET") every deletion that rests on a text received, and
// asks again, one at a time, for those vouched for by a comparison with what was stored.
struct TakeBackCase {
  const char* name;
  bool refused;        // the replies of messages 2 and 3 come swapped, message 2 refused
  bool vouched_first;  // message 1's deletion rests on a comparison
  bool doubted;        // the caller found a reply that is not its message's (DoubtReplies)
  std::string ending;  // what goes after the "retr"s
  std::vector<bool> undone;
};

class TakeBack : public PipelineTest, public testing::WithParamInterface<TakeBackCase> {};

TEST_P(TakeBack, RefusedFetchTakesBackDeletionsNoComparisonVouchesFor) {
  const TakeBackCase& c = GetParam();
  const std::string same_size = "Subject: three\r\n\r\nbody\r\n";
  server.Messages = {"Subject: one\r\n\r\nbody\r\n", "Subject: twoo\r\n\r\nbody\r\n", same_size};
  if (c.refused) {
    server.On("retr 2", {"+OK\r\n" + same_size + ".\r\n"});
    server.On("retr 3", {"-ERR refused\r\n"});
  }
  server.Capabilities = kPipelining;
  StartServer();
  popper.UsePipelining = true;
  ASSERT_TRUE(popper.Login());
  for (int i = 0; i < 3; ++i) {
    TXnPopperMessage& message = *popper.GetMessage(i);
    TextLines* text = message.Retrieve();
    for (int ahead = i + 1; ahead < 3; ++ahead) popper.GetMessage(ahead)->RequestRetrieve();
    popper.SendRequests();
    if (text != nullptr) message.RequestDelete(i == 0 && c.vouched_first);
  }
  if (c.doubted) popper.DoubtReplies();
  EXPECT_TRUE(popper.Logout());
  EXPECT_EQ(Transcript(), kLoginTranscript + "CAPA\r\n" + Retrievals(1, 3) + c.ending);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(popper.GetMessage(i)->DeletionUndone(), c.undone[static_cast<size_t>(i)]) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TakeBack,
    testing::Values(TakeBackCase{"NoRefusal", false, false, false, "dele 1\r\ndele 2\r\ndele 3\r\nQUIT\r\n",
                                 {false, false, false}},
                    TakeBackCase{"Refusal", true, false, false, "dele 1\r\ndele 2\r\nRSET\r\nQUIT\r\n", {true, true, false}},
                    TakeBackCase{"RefusalWithTheFirstVouchedFor", true, true, false,
                                 "dele 1\r\ndele 2\r\nRSET\r\ndele 1\r\nQUIT\r\n", {false, true, false}},
                    TakeBackCase{"ReplyOfAnotherMessage", false, false, true,
                                 "dele 1\r\ndele 2\r\ndele 3\r\nRSET\r\nQUIT\r\n", {true, true, true}}),
    [](const auto& info) { return std::string(info.param.name); });

// "top" goes pipelined as "retr" does; a refused one is fetched whole behind the others.
TEST_F(PipelineTest, TopsGoTogetherAndARefusedOneIsFetchedWholeBehindThem) {
  server.On("top 2 0", {"-ERR no top for 2\r\n"});
  LoginTo(4);
  TXnPopperMessage& first = *popper.GetMessage(0);
  ASSERT_NE(first.Top(0), nullptr);
  for (int n = 1; n <= 3; ++n) EXPECT_TRUE(popper.GetMessage(n)->RequestTop(0)) << n;
  EXPECT_FALSE(popper.GetMessage(1)->RequestTop(0)) << "asked for already";
  popper.SendRequests();
  TextLines* second = popper.GetMessage(1)->Top(0);
  ASSERT_NE(second, nullptr);
  EXPECT_THAT(*second, ElementsAre("Subject: 2", ""));
  for (int i = 2; i < 4; ++i) EXPECT_THAT(*popper.GetMessage(i)->Top(0), ElementsAre("Subject: " + std::to_string(i + 1), ""));
  EXPECT_THAT(log.events, ElementsAre("state 6 Dowloading message nr 2"));
  EXPECT_EQ(popper.BytesReceived, static_cast<int64_t>(Text(2).size())) << "only the whole message counts";
  EXPECT_EQ(Transcript(), kLoginTranscript + "CAPA\r\ntop 1 0\r\ntop 2 0\r\ntop 3 0\r\ntop 4 0\r\nretr 2\r\n");
}

// Cancel in the middle of a text: that transfer ends as it would alone, and before "QUIT" every
// reply asked for is read and dropped, so the server answers "QUIT" and commits the deletion.
TEST_F(PipelineTest, CancelReadsTheRepliesOnTheWayBeforeQuit) {
  // Replies of several megabytes each: a client that closed with them unread would never have
  // its "QUIT" read.
  for (int n = 2; n <= 5; ++n) server.Messages.push_back(testsupport::GenerateMessage(n, 4 << 20));
  server.Messages.insert(server.Messages.begin(), Text(1));
  server.Capabilities = kPipelining;
  StartServer();
  popper.UsePipelining = true;
  ASSERT_TRUE(popper.Login());
  ASSERT_NE(popper.GetMessage(0)->Retrieve(), nullptr);
  ASSERT_TRUE(popper.GetMessage(0)->Delete());
  for (int n = 1; n <= 4; ++n) ASSERT_TRUE(popper.GetMessage(n)->RequestRetrieve());
  popper.SendRequests();
  auto record = popper.OnCommunication;
  int lines = 0;
  popper.OnCommunication = [&](TXnPopper& sender, const std::string& line) {
    record(sender, line);
    if (++lines == 100) sender.Cancel();
  };
  EXPECT_EQ(popper.GetMessage(1)->Retrieve(), nullptr);
  EXPECT_EQ(log.events.back(), "fail 5 User canceled\r\n");
  const auto events = log.events.size();
  const int64_t bytes = popper.BytesReceived;
  popper.Logout();
  EXPECT_EQ(log.events.size(), events) << "the replies read at the end report nothing";
  EXPECT_EQ(popper.BytesReceived, bytes) << "nor count as received";

  TXnPopper again;
  again.Host = server.Host();
  again.Port = server.Port();
  again.UserName = "anna";
  again.Password = "secret";
  ASSERT_TRUE(again.Login());
  EXPECT_EQ(again.MessageCount, 4) << "QUIT was answered: message 1 is gone";
  again.Logout();
  EXPECT_EQ(Transcript(), kLoginTranscript + "CAPA\r\nretr 1\r\ndele 1\r\n" + Retrievals(2, 5) + "QUIT\r\n" +
                              kLoginTranscript + "QUIT\r\n");
}

// Message 1's "dele" needs the replies sent before it: a broken one among them ends the session.
TEST_F(PipelineTest, BrokenReplyReadAheadEndsTheSessionWithoutQuit) {
  server.On("retr 3", {"Subject: the rest of another text\r\n"});
  LoginTo(4);
  ASSERT_NE(Walk(0, Deleting::kAtOnce), nullptr);
  EXPECT_EQ(log.events.back(), "fail 10 Subject: the rest of another text\r\n");
  EXPECT_FALSE(popper.Connected());
  EXPECT_EQ(popper.GetMessage(1)->Retrieve(), nullptr) << "what was read ahead is gone with the session";
  EXPECT_FALSE(popper.Logout());
  EXPECT_EQ(Transcript(), kLoginTranscript + "CAPA\r\nretr 1\r\n" + Retrievals(2, 4) + "dele 1\r\n");
}

TEST_F(PipelineTest, DropWhileRepliesAreReadAheadLeavesTheConnection) {
  server.On("retr 3", {.text = "+OK\r\nSubject: 3\r\n\r\nhalf a li", .close_after = true});
  LoginTo(4);
  ASSERT_NE(popper.GetMessage(0)->Retrieve(), nullptr);
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(popper.GetMessage(n)->RequestRetrieve());
  popper.SendRequests();
  EXPECT_THROW(popper.GetMessage(0)->Delete(), ESocketError);
  EXPECT_FALSE(popper.Connected()) << "nothing more is sent on it";
  EXPECT_THROW(popper.GetMessage(1)->Retrieve(), ESocketError);
  EXPECT_FALSE(popper.Logout()) << "no QUIT went";
  EXPECT_EQ(Transcript(), kLoginTranscript + "CAPA\r\nretr 1\r\n" + Retrievals(2, 4) + "dele 1\r\n");
}

}  // namespace
}  // namespace brivel
