// The scheduler's rules on their own, over a connection that records what would go and holds
// what has "arrived": what goes at once, what waits, and within which limits.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "pop3/fetch_ahead.h"
#include "pop3/reply_end.h"
#include "pop3/xn_popper.h"

namespace brivel {
namespace {

using testing::ElementsAre;

class RecordingLink final : public FetchAhead::Link {
 public:
  void SendCommand(TXnPopperMessage& message, FetchCommand command, int top_lines) override {
    const char* verb = command == FetchCommand::kRetrieve ? "retr" : command == FetchCommand::kTop ? "top" : "dele";
    sent.push_back(std::string(verb) + " " + std::to_string(message.Number) +
                   (command == FetchCommand::kTop ? " " + std::to_string(top_lines) : ""));
  }
  void Flush() override { ++writes; }
  std::string_view UnreadBytes() const override { return unread; }
  uint64_t UnreadAt() const override { return 0; }
  void TakeIn(size_t) override {}
  bool MaySend() const override { return may_send; }

  std::vector<std::string> sent;
  int writes = 0;
  std::string unread;
  bool may_send = true;
};

class FetchAheadTest : public ::testing::Test {
 protected:
  // Message n (numbered from 1) of `size` octets.
  TXnPopperMessage& Message(int n, int32_t size = 1000) {
    while (messages.size() < static_cast<size_t>(n)) {
      messages.push_back(std::make_unique<TXnPopperMessage>(nullptr));
      messages.back()->Number = static_cast<int32_t>(messages.size());
    }
    TXnPopperMessage& message = *messages[static_cast<size_t>(n - 1)];
    message.Size = size;
    return message;
  }
  // The entry of message n's "retr", read by its message.
  void Read(int n) {
    FetchAhead::Entry* entry = ahead.Find(Message(n), FetchCommand::kRetrieve);
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(ahead.Due(), entry) << "replies come in the order asked for";
    ahead.Done(*entry);
    ahead.SendWaiting();
  }

  RecordingLink link;
  FetchAhead ahead{link};
  std::deque<std::unique_ptr<TXnPopperMessage>> messages;
};

TEST_F(FetchAheadTest, OneAtATimeEachRequestWaitsForTheWholeReplyBeforeIt) {
  EXPECT_TRUE(ahead.Request(Message(1), FetchCommand::kRetrieve, 0, 10));
  EXPECT_TRUE(ahead.Request(Message(2), FetchCommand::kRetrieve, 0, 10));
  EXPECT_FALSE(ahead.Request(Message(2), FetchCommand::kRetrieve, 0, 10)) << "asked for already";
  EXPECT_FALSE(ahead.Request(Message(3), FetchCommand::kTop, 0, 10)) << "no top ahead one at a time";
  EXPECT_FALSE(ahead.Request(Message(3), FetchCommand::kDelete, 0, 10));
  EXPECT_THAT(link.sent, ElementsAre("retr 1"));

  link.unread = "+OK\r\nhalf a te";
  ahead.SendWaiting();
  EXPECT_THAT(link.sent, ElementsAre("retr 1"));
  link.unread += "xt\r\n.\r\n";  // the reply is whole: the next goes, before it is read
  ahead.SendWaiting();
  EXPECT_THAT(link.sent, ElementsAre("retr 1", "retr 2"));
}

TEST_F(FetchAheadTest, OneAtATimeNoMoreThanThreeWait) {
  ASSERT_TRUE(ahead.Request(Message(1), FetchCommand::kRetrieve, 0, 10));
  for (int n = 2; n <= 4; ++n) EXPECT_TRUE(ahead.Request(Message(n), FetchCommand::kRetrieve, 0, 10)) << n;
  EXPECT_FALSE(ahead.Request(Message(5), FetchCommand::kRetrieve, 0, 10));
}

TEST_F(FetchAheadTest, OneAtATimeABrokenReplyLetsNothingMoreGo) {
  ASSERT_TRUE(ahead.Request(Message(1), FetchCommand::kRetrieve, 0, 10));
  ASSERT_TRUE(ahead.Request(Message(2), FetchCommand::kRetrieve, 0, 10));
  link.unread = "Subject: the rest of another text\r\n.\r\n";
  ahead.SendWaiting();
  EXPECT_THAT(link.sent, ElementsAre("retr 1"));
}

TEST_F(FetchAheadTest, PipelinedSixteenGoAtOnceAndTheWaitingGoTogetherAtHalf) {
  ahead.SetPipelining(true);
  for (int n = 1; n <= 20; ++n) EXPECT_TRUE(ahead.Request(Message(n), FetchCommand::kRetrieve, 0, 1000)) << n;
  EXPECT_TRUE(link.sent.empty()) << "requests made together go together";
  ahead.SendWaiting();
  ASSERT_EQ(link.sent.size(), FetchAhead::kMaxInFlight);
  EXPECT_EQ(link.writes, 1);
  EXPECT_EQ(link.sent.back(), "retr 16");
  for (int n = 1; n < 8; ++n) Read(n);
  EXPECT_EQ(link.sent.size(), FetchAhead::kMaxInFlight) << "nine on the way: the rest waits";
  const int writes = link.writes;
  Read(8);
  EXPECT_EQ(link.sent.back(), "retr 20");
  EXPECT_EQ(link.writes, writes + 1) << "in one write";
  // A "dele" is answered by one line: it goes at once, whatever is on the way.
  ahead.SendNow(nullptr, Message(1), FetchCommand::kDelete, 0, 1000);
  EXPECT_EQ(link.sent.back(), "dele 1");
}

TEST_F(FetchAheadTest, PipelinedTheListedBytesBoundWhatIsOnTheWay) {
  ahead.SetPipelining(true);
  const int32_t mb = 1 << 20;
  // Four of 3 MiB fit twice the largest and the slack of 8 MiB; a fifth does not.
  for (int n = 1; n <= 5; ++n) ahead.Request(Message(n), FetchCommand::kRetrieve, 0, 3 * mb);
  ahead.SendWaiting();
  EXPECT_THAT(link.sent, ElementsAre("retr 1", "retr 2", "retr 3", "retr 4"));
  EXPECT_EQ(ahead.PipelineLimit(), static_cast<size_t>(6 * mb) + FetchAhead::kPipelineSlack);
  EXPECT_EQ(ahead.ReceiveLimit(), static_cast<size_t>(3 * mb) + FetchAhead::kPipelineSlack);
  // Read ahead of its turn, a reply still counts until its message takes it.
  ahead.Due()->phase = FetchAhead::Phase::kArrived;
  ahead.SendWaiting();
  EXPECT_EQ(link.sent.size(), 4u);
  ahead.Done(*ahead.Find(Message(1), FetchCommand::kRetrieve));
  ahead.SendWaiting();
  EXPECT_EQ(link.sent.back(), "retr 5");
  for (int n = 2; n <= 5; ++n) Read(n);
  // Large messages: the next is asked for while one is on the way, not a third.
  for (int n = 6; n <= 8; ++n) ahead.Request(Message(n), FetchCommand::kRetrieve, 0, 20 * mb);
  ahead.SendWaiting();
  EXPECT_EQ(link.sent.back(), "retr 7");
  Read(6);
  EXPECT_EQ(link.sent.back(), "retr 8");
  // Deleting, the replies before each "dele" are read ahead of their turn: one large at a time.
  Read(7);
  ahead.SetDeleting(true);
  ahead.Request(Message(9), FetchCommand::kRetrieve, 0, 20 * mb);
  ahead.SendWaiting();
  EXPECT_EQ(link.sent.back(), "retr 8");
  Read(8);
  EXPECT_EQ(link.sent.back(), "retr 9");
}

TEST_F(FetchAheadTest, NothingGoesAfterACancelOrWithoutAConnection) {
  ahead.SetPipelining(true);
  ASSERT_TRUE(ahead.Request(Message(1), FetchCommand::kTop, 3, 10));
  ahead.SendWaiting();
  link.may_send = false;
  EXPECT_TRUE(ahead.Request(Message(2), FetchCommand::kTop, 3, 10));
  ahead.SendWaiting();
  EXPECT_THAT(link.sent, ElementsAre("top 1 3"));
  EXPECT_TRUE(ahead.Outstanding());
  ahead.Forget();
  EXPECT_FALSE(ahead.Outstanding());
  EXPECT_EQ(ahead.Due(), nullptr);
}

// The end of a reply, as the one-at-a-time rule finds it.
struct ScanCase {
  const char* name;
  std::string reply;
  bool text;
  ReplyScan::State state;
  size_t end;
};

class ReplyEnd : public testing::TestWithParam<ScanCase> {};

TEST_P(ReplyEnd, FoundWholeAndInPiecesAlike) {
  const ScanCase& c = GetParam();
  const ReplyScan whole = ScanReply(c.reply, c.text);
  EXPECT_EQ(whole.state, c.state);
  EXPECT_EQ(whole.end, c.end);
  ReplyScan scan;
  for (size_t cut = 0; cut <= c.reply.size(); ++cut) scan = ScanReply(std::string_view(c.reply).substr(0, cut), c.text, scan);
  EXPECT_EQ(scan.state, c.state) << "a byte at a time";
  EXPECT_EQ(scan.end, c.end);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyEnd,
    testing::Values(ScanCase{"Text", "+OK\r\na\r\n.\r\nnext", true, ReplyScan::State::kComplete, 11},
                    ScanCase{"EmptyText", "+OK 0 octets\r\n.\r\n", true, ReplyScan::State::kComplete, 17},
                    ScanCase{"DoubledDotsAreText", "+OK\r\n..\r\n.x\r\n. \r\n", true, ReplyScan::State::kIncomplete, 0},
                    ScanCase{"DotNotAtALineStart", "+OK\r\nx.\r\n", true, ReplyScan::State::kIncomplete, 0},
                    ScanCase{"LoneLfLines", "+OK\nx\n.\r\n", true, ReplyScan::State::kComplete, 9},
                    ScanCase{"RefusalIsItsLine", "-ERR no\r\n.\r\n", true, ReplyScan::State::kComplete, 9},
                    ScanCase{"NoTextAfterDele", "+OK deleted\r\n+OK\r\n", false, ReplyScan::State::kComplete, 13},
                    ScanCase{"NoStatusLineYet", "+OK", true, ReplyScan::State::kIncomplete, 0},
                    ScanCase{"Broken", "garbage\r\n.\r\n", true, ReplyScan::State::kBroken, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brivel
