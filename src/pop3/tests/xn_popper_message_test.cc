#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "pop3/tests/pop3_test_util.h"
#include "pop3/xn_popper.h"
#include "testsupport/fake_pop3_server.h"
#include "testsupport/mailbox_generator.h"
#include "testsupport/wait.h"

namespace brivel {
namespace {

using testing::ElementsAre;
using testsupport::FakeReply;

class MessageTest : public FakeServerTest {
 protected:
  // Starts the server and signs in; the events of the login are dropped from the log.
  TXnPopperMessage& LoginAndTake(int index) {
    StartServer();
    EXPECT_TRUE(popper.Login());
    log.events.clear();
    log.lines.clear();
    TXnPopperMessage* message = popper.GetMessage(index);
    EXPECT_NE(message, nullptr);
    return *message;
  }
};

const std::string kFiveLines = "Subject: a\r\n\r\nb1\r\nb2\r\nb3\r\n";

// One look of ReceiveAhead at the connection, as a caller busy with a message makes them: it
// calls often and looks only now and then (every 64th call, kReceiveAheadInterval apart).
void ReceiveAheadOnce(TXnPopper& popper) {
  std::this_thread::sleep_for(TXnPopper::kReceiveAheadInterval);
  for (int call = 0; call < 64; ++call) popper.ReceiveAhead();
}

// Looks ahead until `done`; false when the hang guard runs out.
template <typename Done>
bool ReceiveAheadUntil(TXnPopper& popper, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + testsupport::kHangGuard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    ReceiveAheadOnce(popper);
  }
  return true;
}

TEST_F(MessageTest, RetrieveOnceThenTopsAreCutWithoutTraffic) {
  server.Messages = {kFiveLines};
  TXnPopperMessage& m = LoginAndTake(0);

  TextLines* text = m.Retrieve();
  ASSERT_NE(text, nullptr);
  EXPECT_THAT(*text, ElementsAre("Subject: a", "", "b1", "b2", "b3"));
  EXPECT_EQ(m.HeaderLines, 1);
  EXPECT_EQ(popper.BytesReceived, static_cast<int64_t>(kFiveLines.size()));
  EXPECT_THAT(log.events, ElementsAre("state 6 Dowloading message nr 1"));
  EXPECT_THAT(log.lines, ElementsAre("retr 1\r\n", "+OK 26 octets\r\n", "Subject: a\r\n", "\r\n",
                                     "b1\r\n", "b2\r\n", "b3\r\n", ".\r\n"));

  EXPECT_EQ(m.Retrieve(), text) << "the second call is served from the cache";
  EXPECT_THAT(*m.Top(1), ElementsAre("Subject: a", "", "b1"));
  TextLines* top = m.Top(0);
  EXPECT_THAT(*top, ElementsAre("Subject: a", ""));
  EXPECT_EQ(m.Top(-1), top) << "the top list is rebuilt in place";
  EXPECT_THAT(*top, ElementsAre("Subject: a"));
  EXPECT_THAT(*m.Top(99), ElementsAre("Subject: a", "", "b1", "b2", "b3"));
  EXPECT_EQ(log.events.size(), 1u);
  EXPECT_EQ(Transcript(), kLoginTranscript + "retr 1\r\n");
}

// What a text line becomes, given as the server sends it.
TEST_F(MessageTest, TextLinesAreUnstuffedAndEndAtTheDotLine) {
  server.Messages = {"x\r\n"};
  server.On("retr 1", {"+OK\r\n"
                       "..two dots\r\n"
                       ". \r\n"
                       "..\r\n"
                       "\r\n"
                       "bare lf\n"
                       "cr\rinside\r\n"
                       ".\r\n"});
  TXnPopperMessage& m = LoginAndTake(0);
  TextLines* text = m.Retrieve();
  ASSERT_NE(text, nullptr);
  EXPECT_THAT(*text, ElementsAre(".two dots", " ", ".", "", "bare lf", "cr\rinside"));
  EXPECT_EQ(m.HeaderLines, 3);
  EXPECT_EQ(popper.BytesReceived, 12 + 4 + 4 + 2 + 8 + 11) << "as received, doubled dots included";
}

TEST_F(MessageTest, WholeDialogueWithAServerThatSendsAByteAtATime) {
  server.Messages = {kFiveLines, "Subject: b\r\n\r\n.hidden\r\n"};
  server.SetPace(1);
  TXnPopperMessage& first = LoginAndTake(0);
  EXPECT_EQ(popper.MessageCount, 2);
  ASSERT_NE(first.Retrieve(), nullptr);
  EXPECT_THAT(*first.Retrieve(), ElementsAre("Subject: a", "", "b1", "b2", "b3"));
  TXnPopperMessage& second = *popper.GetMessage(1);
  ASSERT_NE(second.Top(5), nullptr);
  EXPECT_THAT(*second.Top(5), ElementsAre("Subject: b", "", ".hidden"));
  EXPECT_TRUE(second.Delete());
  popper.Logout();
  EXPECT_EQ(Transcript(), kLoginTranscript + "retr 1\r\ntop 2 5\r\ndele 2\r\nQUIT\r\n");
}

struct HeaderCase {
  const char* name;
  std::string text;
  int header_lines;
  int top_lines;
  LineList top;
};

class HeaderEnd : public MessageTest, public testing::WithParamInterface<HeaderCase> {};

TEST_P(HeaderEnd, FoundAtTheFirstEmptyLineAfterTheFirst) {
  const HeaderCase& c = GetParam();
  server.Messages = {c.text};
  TXnPopperMessage& m = LoginAndTake(0);
  ASSERT_NE(m.Retrieve(), nullptr);
  EXPECT_EQ(m.HeaderLines, c.header_lines);
  EXPECT_EQ(*m.Top(c.top_lines), c.top);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderEnd,
    testing::Values(HeaderCase{"NoEmptyLine", "a\r\nb\r\nc\r\nd\r\n", 0, 2, {"a", "b", "c"}},
                    HeaderCase{"NoEmptyLineNegativeTop", "a\r\nb\r\n", 0, -1, {}},
                    HeaderCase{"EmptyFirstLine", "\r\nh: 1\r\n\r\nbody\r\n", 2, 0, {"", "h: 1", ""}},
                    HeaderCase{"OnlyTheFirstEmptyLineCounts", "h\r\n\r\nb\r\n\r\nc\r\n", 1, 2,
                               {"h", "", "b", ""}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MessageTest, TopFromTheServerIsKeptAsFetchedAndCountsNoBytes) {
  server.Messages = {"ab\r\n\r\nc\r\nd\r\n"};
  server.On("top 1 5", {"+OK\r\nh\r\n\r\n.\r\n"});
  TXnPopperMessage& m = LoginAndTake(0);
  TextLines* top = m.Top(5);
  ASSERT_NE(top, nullptr);
  EXPECT_THAT(*top, ElementsAre("h", ""));
  EXPECT_EQ(m.Top(10), top);
  EXPECT_THAT(*top, ElementsAre("h", ""));
  EXPECT_EQ(popper.BytesReceived, 0);
  EXPECT_EQ(m.HeaderLines, 0);
  EXPECT_TRUE(log.events.empty());

  // Retrieve counts every line as received; Top now cuts from the whole text.
  EXPECT_THAT(*m.Retrieve(), ElementsAre("ab", "", "c", "d"));
  EXPECT_EQ(popper.BytesReceived, 4 + 2 + 3 + 3);
  EXPECT_THAT(*m.Top(0), ElementsAre("ab", ""));
  EXPECT_EQ(Transcript(), kLoginTranscript + "top 1 5\r\nretr 1\r\n");
}

TEST_F(MessageTest, RefusedTopFallsBackToRetrieve) {
  server.Messages = {kFiveLines, kFiveLines};
  server.On("top", {"-ERR no top here\r\n"});
  server.On("retr 2", {"-ERR gone\r\n"});
  TXnPopperMessage& m = LoginAndTake(0);
  EXPECT_THAT(*m.Top(1), ElementsAre("Subject: a", "", "b1"));
  EXPECT_THAT(log.events, ElementsAre("state 6 Dowloading message nr 1"));

  log.events.clear();
  EXPECT_EQ(popper.GetMessage(1)->Top(2), nullptr);
  EXPECT_THAT(log.events, ElementsAre("state 6 Dowloading message nr 2", "fail 10 -ERR gone\r\n",
                                      "fail 6 Memoryproblem\r\n"));
  EXPECT_EQ(Transcript(), kLoginTranscript + "top 1 1\r\nretr 1\r\ntop 2 2\r\nretr 2\r\n");
}

TEST_F(MessageTest, RefusedRetrieveKeepsTheSession) {
  server.Messages = {"a\r\n", "b\r\n"};
  server.On("retr 1", {"-err locked\r\n"});
  LoginAndTake(0);
  EXPECT_EQ(popper.GetMessage(0)->Retrieve(), nullptr);
  EXPECT_EQ(popper.GetMessage(0)->FullText(), nullptr);
  EXPECT_NE(popper.GetMessage(1)->Retrieve(), nullptr);
  EXPECT_THAT(log.events, ElementsAre("state 6 Dowloading message nr 1", "fail 10 -err locked\r\n",
                                      "state 6 Dowloading message nr 2"));
}

struct BrokenCase {
  const char* name;
  const char* command;  // scripted with the broken reply
  std::string reply;
  std::string sent;  // after the login
  std::string fail;  // the failure reported
};

class BrokenReply : public MessageTest, public testing::WithParamInterface<BrokenCase> {};

// A reply that is no status line ends the session where it stands: the first message's step
// fails, the second message makes no traffic, and no "QUIT" commits a deletion.
TEST_P(BrokenReply, EndsTheSessionWithoutQuit) {
  const BrokenCase& c = GetParam();
  server.Messages = {kFiveLines, kFiveLines};
  server.On(c.command, {c.reply});
  TXnPopperMessage& m = LoginAndTake(0);
  if (std::string(c.command) == "dele") {
    ASSERT_NE(m.Retrieve(), nullptr);
    EXPECT_FALSE(m.Delete());
  } else if (std::string(c.command) == "top") {
    EXPECT_EQ(m.Top(1), nullptr);
  } else {
    EXPECT_EQ(m.Retrieve(), nullptr);
  }
  EXPECT_EQ(log.events.back(), c.fail);
  EXPECT_FALSE(popper.Connected());
  TXnPopperMessage& next = *popper.GetMessage(1);
  EXPECT_EQ(next.Retrieve(), nullptr);
  EXPECT_EQ(next.Top(1), nullptr);
  EXPECT_FALSE(next.Delete());
  EXPECT_FALSE(popper.Logout());
  EXPECT_EQ(Transcript(), kLoginTranscript + c.sent);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenReply,
    testing::Values(BrokenCase{"RetrieveTextLine", "retr", "Subject: the rest of another text\r\n", "retr 1\r\n",
                               "fail 10 Subject: the rest of another text\r\n"},
                    BrokenCase{"RetrievePlusWithoutOk", "retr", "+\r\nSubject: a\r\n.\r\n", "retr 1\r\n", "fail 10 +\r\n"},
                    BrokenCase{"TopDotLine", "top", ".\r\n", "top 1 1\r\n", "fail 10 .\r\n"},
                    BrokenCase{"DeleteTextLine", "dele", "b2\r\n", "retr 1\r\ndele 1\r\n", "fail 9 b2\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MessageTest, NoRequestGoesAheadOfABrokenReply) {
  server.Messages = {kFiveLines, kFiveLines, kFiveLines};
  server.On("retr 2", {"garbage\r\n"});
  TXnPopperMessage& first = LoginAndTake(0);
  ASSERT_NE(first.Retrieve(), nullptr);
  TXnPopperMessage& second = *popper.GetMessage(1);
  EXPECT_TRUE(second.RequestRetrieve());
  EXPECT_TRUE(popper.GetMessage(2)->RequestRetrieve());
  // The broken reply lies whole in the receive buffer: a reply ahead that were judged complete
  // now would let "retr 3" go.
  ASSERT_TRUE(ReceiveAheadUntil(popper, [&] { return popper.Unread().find("garbage\r\n") != std::string_view::npos; }));
  popper.ReceiveAhead();
  EXPECT_EQ(second.Retrieve(), nullptr);
  EXPECT_EQ(log.events.back(), "fail 10 garbage\r\n");
  EXPECT_EQ(popper.GetMessage(2)->Retrieve(), nullptr);
  EXPECT_EQ(Transcript(), kLoginTranscript + "retr 1\r\nretr 2\r\n");
}

TEST_F(MessageTest, DeleteSucceedsOnlyOnPlusOk) {
  server.Messages = {"a\r\n", "b\r\n", "c\r\n", "d\r\n"};
  server.On("dele 1", {"+ok\r\n"});
  server.On("dele 2", {"-ERR no\r\n"});
  server.On("dele 3", {"what?\r\n"});
  LoginAndTake(0);
  EXPECT_TRUE(popper.GetMessage(0)->Delete());
  EXPECT_FALSE(popper.GetMessage(1)->Delete());
  EXPECT_TRUE(popper.Connected()) << "a refusal keeps the session";
  EXPECT_FALSE(popper.GetMessage(2)->Delete());
  EXPECT_THAT(log.events, ElementsAre("fail 9 -ERR no\r\n", "fail 9 what?\r\n"));
  EXPECT_FALSE(popper.Connected()) << "a broken reply ends the session";
  EXPECT_FALSE(popper.GetMessage(3)->Delete());
  EXPECT_FALSE(popper.Logout());
  EXPECT_EQ(Transcript(), kLoginTranscript + "dele 1\r\ndele 2\r\ndele 3\r\n") << "no QUIT: nothing is deleted";
}

TEST_F(MessageTest, ReleaseTextFetchesAgain) {
  server.Messages = {kFiveLines};
  TXnPopperMessage& m = LoginAndTake(0);
  ASSERT_NE(m.Retrieve(), nullptr);
  ASSERT_NE(m.Top(0), nullptr);
  m.ReleaseText();
  EXPECT_EQ(m.FullText(), nullptr);
  EXPECT_EQ(m.TopText(), nullptr);
  EXPECT_EQ(m.HeaderLines, 1);
  ASSERT_NE(m.Retrieve(), nullptr);
  EXPECT_EQ(popper.BytesReceived, 2 * static_cast<int64_t>(kFiveLines.size()));
  EXPECT_EQ(log.events.size(), 2u);
  EXPECT_EQ(Transcript(), kLoginTranscript + "retr 1\r\nretr 1\r\n");
}

TEST_F(MessageTest, RequestedRetrieveSendsEarlyAndReadsTheReplyLater) {
  server.Messages = {kFiveLines, "Subject: b\r\n\r\nx\r\n"};
  TXnPopperMessage& first = LoginAndTake(0);
  TXnPopperMessage& second = *popper.GetMessage(1);
  ASSERT_NE(first.Retrieve(), nullptr);
  EXPECT_TRUE(second.RequestRetrieve());
  EXPECT_FALSE(second.RequestRetrieve()) << "one request at a time";
  EXPECT_FALSE(first.RequestRetrieve()) << "the text is held already";
  // Only the command has gone out; the reply waits until the text is asked for.
  EXPECT_THAT(log.lines.back(), "retr 2\r\n");
  TextLines* text = second.Retrieve();
  ASSERT_NE(text, nullptr);
  EXPECT_THAT(*text, ElementsAre("Subject: b", "", "x"));
  EXPECT_THAT(log.events, ElementsAre("state 6 Dowloading message nr 1", "state 6 Dowloading message nr 2"));
  EXPECT_EQ(Transcript(), kLoginTranscript + "retr 1\r\nretr 2\r\n");
}

TEST_F(MessageTest, WaitingRequestsGoOneByOneOnceTheReplyBeforeIsWhole) {
  // Paced replies: a client that sent a command before the reply ahead of it was whole would be
  // seen by the server.
  // Lines of dots, which the server doubles, must not pass for the end of a reply.
  for (int n = 0; n < 6; ++n) {
    std::string text = "Subject: dots " + std::to_string(n) + "\r\n\r\n";
    for (int k = 0; k < 60; ++k) {
      text += k % 3 == 0 ? ".\r\n" : k % 3 == 1 ? "..\r\n" : "a dot at the end.\r\n";
      text += std::string(40, static_cast<char>('a' + n)) + "\r\n";
    }
    server.Messages.push_back(text);
  }
  server.SetPace(700, std::chrono::milliseconds(2));
  TXnPopperMessage& first = LoginAndTake(0);
  ASSERT_NE(first.Retrieve(), nullptr);
  for (int n = 1; n <= 4; ++n) EXPECT_TRUE(popper.GetMessage(n)->RequestRetrieve()) << n;
  EXPECT_FALSE(popper.GetMessage(5)->RequestRetrieve()) << "three requests wait at most";
  EXPECT_EQ(log.lines.back(), "retr 2\r\n") << "the others wait for its reply";

  ASSERT_TRUE(ReceiveAheadUntil(popper, [&] { return server.Received().ends_with("retr 5\r\n"); }))
      << "the waiting requests went while the caller was busy";
  EXPECT_THAT(log.events, ElementsAre("state 6 Dowloading message nr 1", "state 6 Dowloading message nr 2",
                                      "state 6 Dowloading message nr 3", "state 6 Dowloading message nr 4",
                                      "state 6 Dowloading message nr 5"));
  for (int n = 1; n <= 4; ++n) {
    TextLines* text = popper.GetMessage(n)->Retrieve();
    ASSERT_NE(text, nullptr) << n;
    EXPECT_EQ(text->Text(), server.Messages[static_cast<size_t>(n)]) << n;
  }
  EXPECT_EQ(server.EarlyCommands(), 0);
  EXPECT_EQ(Transcript(), kLoginTranscript + "retr 1\r\nretr 2\r\nretr 3\r\nretr 4\r\nretr 5\r\n");
}

TEST_F(MessageTest, NoRequestGoesWhileTheUnreadRepliesFillTheReceiveLimit) {
  // Two replies of 5 MB fill the limit: the third request waits until the caller reads.
  for (int n = 0; n < 4; ++n) server.Messages.push_back(testsupport::GenerateMessage(n, n == 0 ? 100 : 5 << 20));
  TXnPopperMessage& first = LoginAndTake(0);
  ASSERT_NE(first.Retrieve(), nullptr);
  for (int n = 1; n <= 3; ++n) EXPECT_TRUE(popper.GetMessage(n)->RequestRetrieve()) << n;
  ASSERT_TRUE(ReceiveAheadUntil(popper, [&] { return server.Received().ends_with("retr 3\r\n"); }));
  // The limit fills up with what has come of the two replies; from then on the caller may stay
  // busy as long as it likes, nothing more is taken in or asked for.
  ASSERT_TRUE(ReceiveAheadUntil(popper, [&] { return popper.Unread().size() >= TXnPopper::kReceiveAheadLimit; }));
  for (int look = 0; look < 50; ++look) ReceiveAheadOnce(popper);
  EXPECT_TRUE(server.Received().ends_with("retr 3\r\n")) << "retr 4 went with 10 MB unread";

  for (int n = 1; n <= 3; ++n) {
    TextLines* text = popper.GetMessage(n)->Retrieve();
    ASSERT_NE(text, nullptr) << n;
    EXPECT_TRUE(text->Text() == server.Messages[static_cast<size_t>(n)]) << n;
  }
  EXPECT_EQ(Transcript(), kLoginTranscript + "retr 1\r\nretr 2\r\nretr 3\r\nretr 4\r\n");
}

// "retr 3" waits while the reply to "retr 2" is held back by the server. A Cancel made now keeps
// it unsent for good, and the reply already asked for is read and dropped; without the Cancel the
// same steps send it, so the steps reach every point where it could go.
class WaitingRequests : public MessageTest, public testing::WithParamInterface<bool> {};

TEST_P(WaitingRequests, StayUnsentAfterCancelAndGoWithout) {
  const bool cancel = GetParam();
  server.Messages = {kFiveLines, kFiveLines, "Subject: c\r\n\r\nc\r\n"};
  server.On("retr 2", {.text = "+OK\r\n" + testsupport::StuffText(kFiveLines) + ".\r\n", .hold = true});
  TXnPopperMessage& first = LoginAndTake(0);
  ASSERT_NE(first.Retrieve(), nullptr);
  TXnPopperMessage& second = *popper.GetMessage(1);
  EXPECT_TRUE(second.RequestRetrieve());
  EXPECT_TRUE(popper.GetMessage(2)->RequestRetrieve());
  EXPECT_EQ(log.lines.back(), "retr 2\r\n") << "retr 3 waits for the reply to retr 2";
  if (cancel) popper.Cancel();
  server.Release();
  // Reading the reply to "retr 2" takes it in whole and then finds none ahead: a waiting request
  // goes at one of those two points unless the Cancel holds it back.
  TextLines* text = second.Retrieve();
  if (cancel) {
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(second.FullText(), nullptr);
    EXPECT_EQ(log.events.back(), "fail 5 User canceled\r\n");
    popper.Logout();
    EXPECT_EQ(Transcript(), kLoginTranscript + "retr 1\r\nretr 2\r\nQUIT\r\n");
  } else {
    ASSERT_NE(text, nullptr);
    EXPECT_THAT(*text, ElementsAre("Subject: a", "", "b1", "b2", "b3"));
    EXPECT_THAT(*popper.GetMessage(2)->Retrieve(), ElementsAre("Subject: c", "", "c"));
    EXPECT_EQ(Transcript(), kLoginTranscript + "retr 1\r\nretr 2\r\nretr 3\r\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, WaitingRequests, testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Cancel" : "NoCancel"; });

struct CancelCase {
  const char* name;
  bool top;
  std::string cancel_at;  // Cancel is pressed while this line is being read
};

class CancelTransfer : public MessageTest, public testing::WithParamInterface<CancelCase> {};

TEST_P(CancelTransfer, EndsAfterTheNextLineAndKeepsNoPartialText) {
  const CancelCase& c = GetParam();
  server.Messages = {kFiveLines};
  TXnPopperMessage& m = LoginAndTake(0);
  auto record = popper.OnCommunication;
  popper.OnCommunication = [&](TXnPopper& sender, const std::string& line) {
    record(sender, line);
    if (line == c.cancel_at) sender.Cancel();
  };
  EXPECT_EQ(c.top ? m.Top(9) : m.Retrieve(), nullptr);
  EXPECT_EQ(log.events.back(), "fail 5 User canceled\r\n");
  EXPECT_EQ(m.FullText(), nullptr);
  EXPECT_EQ(m.TopText(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CancelTransfer,
    testing::Values(CancelCase{"RetrieveMidText", false, "\r\n"},
                    CancelCase{"RetrieveEvenWhenTheEndArrives", false, ".\r\n"},
                    CancelCase{"Top", true, "b1\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MessageTest, ServerClosingMidLineLeavesTheLayersErrorAndNoText) {
  server.Messages = {kFiveLines};
  server.On("retr 1", {.text = "+OK\r\nSubject: a\r\n\r\nhalf a li", .close_after = true});
  TXnPopperMessage& m = LoginAndTake(0);
  try {
    m.Retrieve();
    ADD_FAILURE() << "Retrieve returned";
  } catch (const ESocketError& error) {
    EXPECT_EQ(error.Fault(), SocketFault::kClosed);
  }
  EXPECT_EQ(log.lines.back(), "\r\n") << "a line cut short is no line: it is not handed out";
  EXPECT_EQ(m.FullText(), nullptr);
}

// A text may take twice its listed size plus a slack; beyond it the message fails and the
// connection closes, since the rest of the reply could not be told from later replies.
struct LimitCase {
  const char* name;
  std::string text;  // sent after "+OK\r\n" with the listed size 10
  bool fits;
};

class TextLimit : public MessageTest, public testing::WithParamInterface<LimitCase> {};

TEST_P(TextLimit, BoundsWhatAServerCanMakeTheClientHold) {
  const LimitCase& c = GetParam();
  server.On("list", {"+OK\r\n1 10\r\n.\r\n"});
  server.On("retr 1", {"+OK\r\n" + c.text + ".\r\n"});
  TXnPopperMessage& m = LoginAndTake(0);
  TextLines* text = m.Retrieve();
  if (c.fits) {
    ASSERT_NE(text, nullptr);
    EXPECT_TRUE(popper.Connected());
    return;
  }
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(log.events.back(), "fail 6 Memoryproblem\r\n");
  EXPECT_EQ(m.FullText(), nullptr);
  EXPECT_FALSE(popper.Connected());
  EXPECT_THROW(popper.GetMessage(0)->Retrieve(), ESocketError);
}

const int64_t kBudget = 2 * 10 + TXnPopper::kTextSlack;

std::string Lines(int64_t bytes) {
  std::string text;
  while (static_cast<int64_t>(text.size()) + 1000 <= bytes) text += std::string(998, 'x') + "\r\n";
  return text + std::string(static_cast<size_t>(bytes) - text.size() - 2, 'y') + "\r\n";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TextLimit,
    testing::Values(LimitCase{"FarBeyondTheListedSizeButWithinTheSlack", Lines(kBudget - 3), true},
                    LimitCase{"ManyLinesBeyondTheLimit", Lines(kBudget + 1), false},
                    LimitCase{"OneLongLineBeyondTheLimit",
                              std::string(static_cast<size_t>(kBudget) + 10, 'z') + "\r\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MessageTest, EventsRunWhileATransferWaits) {
  server.Messages = {kFiveLines};
  server.On("retr 1", {.text = "+OK\r\n" + kFiveLines + ".\r\n", .hold = true});
  TXnPopperMessage& m = LoginAndTake(0);
  int hook_calls = 0;
  popper.ProcessEvents = [&] {
    if (++hook_calls == 3) server.Release();
  };
  ASSERT_NE(m.Retrieve(), nullptr);
  EXPECT_GE(hook_calls, 3);
}

}  // namespace
}  // namespace brivel
