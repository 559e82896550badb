/*
 * Runs logins against the scripted fake server with UseUniqueIds on and checks which ids the
 * popper keeps. Login finishes the listing first, then asks CAPA and, unless the capabilities
 * leave UIDL out, asks UIDL. The parameterized cases compare the ids, the UniqueIdsListed flag,
 * the connection and the exact commands sent. The single tests cover a stray status line in the
 * capabilities, an overlong id line, and messages held across Logout and a second Login.
 */
#include <gtest/gtest.h>

#include "pop3/tests/pop3_test_util.h"
#include "pop3/xn_popper.h"
#include "testsupport/fake_pop3_server.h"

namespace brivel {
namespace {

using testsupport::FakeReply;

std::string Repeated(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

struct UidlCase {
  const char* name;
  int messages;
  std::vector<std::string> capabilities;  // empty: "capa" is refused
  std::string uidl;                       // the reply to "uidl"; empty: not scripted (refused)
  std::string commands;                   // what follows the listing
  std::vector<std::string> unique_ids;    // of each message after Login
  // False as soon as one line of the reply was bad, even though ids from good lines are kept; a
  // message that is simply absent from the reply leaves it true.
  bool listed;                            // UniqueIdsListed
  // Also the expected Connected(): a refused CAPA or UIDL leaves the session usable, while the
  // replies that fail Login here also drop the connection.
  bool login = true;
  std::string last_event = "";            // the last event when not the listing's
};

class UniqueIds : public FakeServerTest, public testing::WithParamInterface<UidlCase> {};

TEST_P(UniqueIds, AreAskedAfterTheListingAndTakenOnlyWhenTheyCanBeTrusted) {
  const UidlCase& c = GetParam();
  for (int i = 1; i <= c.messages; ++i) server.Messages.push_back("Subject: " + std::to_string(i) + "\r\n\r\nx\r\n");
  server.Capabilities = c.capabilities;
  if (!c.uidl.empty()) server.On("uidl", {c.uidl});
  StartServer();
  popper.UseUniqueIds = true;
  EXPECT_EQ(popper.Login(), c.login);
  std::vector<std::string> ids;
  // GetMessage returns null at MessageCount, which ends the loop; a negative index would throw
  // instead.
  for (int i = 0; TXnPopperMessage* m = popper.GetMessage(i); ++i) ids.emplace_back(m->UniqueId());
  EXPECT_EQ(ids, c.unique_ids);
  EXPECT_EQ(popper.UniqueIdsListed(), c.listed);
  if (!c.last_event.empty()) {
    ASSERT_FALSE(log.events.empty());
    EXPECT_EQ(log.events.back(), c.last_event);
  }
  EXPECT_EQ(popper.Connected(), c.login);
  EXPECT_EQ(Transcript(), kLoginTranscript + c.commands);
}

// Made for a mailbox of eight, of which only message 1 keeps an id. The id of 3 is 71 octets, one
// over the limit of 70; 9 is past the last message; 5 is listed twice; 6 and 7 claim the same id,
// so neither gets it; 8 has none.
const std::string kBadLines =
    "+OK\r\n"
    "1 good-id\r\n"
    "2 has blank\r\n"
    "3 " + std::string(71, 'x') + "\r\n"
    "4 ctl\x01id\r\n"
    "9 no-such-message\r\n"
    "x not-a-number\r\n"
    "5 first\r\n"
    "5 again\r\n"
    "6 shared\r\n"
    "7 shared\r\n"
    "\r\n"
    "8\r\n"
    ".\r\n";

// "UIDL-NOT" shows that a capability counts only by its whole name. With an empty mailbox Login
// sets the flag without sending CAPA. In the endless listing each line is 6 octets, so 20000 of
// them make 120000, which must overrun the listing's budget and end in failure 6.
INSTANTIATE_TEST_SUITE_P(
    Cases, UniqueIds,
    testing::Values(
        UidlCase{"CapaListsUidl", 2, {"TOP", "UIDL"}, "+OK\r\n1 a1\r\n2 b2\r\n.\r\n", "CAPA\r\nUIDL\r\n", {"a1", "b2"}, true},
        UidlCase{"OneMessageIsWorthItsId", 1, {"UIDL"}, "+OK\r\n1 a1\r\n.\r\n", "CAPA\r\nUIDL\r\n", {"a1"}, true},
        UidlCase{"CapaWithoutUidl", 2, {"TOP", "UIDL-NOT"}, "+OK\r\n1 a1\r\n2 b2\r\n.\r\n", "CAPA\r\n", {"", ""}, false},
        UidlCase{"CapaRefusedStillAsks", 2, {}, "+OK\r\n2 b2\r\n1 a1\r\n.\r\n", "CAPA\r\nUIDL\r\n", {"a1", "b2"}, true},
        UidlCase{"UidlRefusedMeansNone", 2, {"UIDL"}, "-ERR not here\r\n", "CAPA\r\nUIDL\r\n", {"", ""}, false},
        UidlCase{"EmptyMailboxAsksNothing", 0, {"UIDL"}, "", "", {}, true},
        UidlCase{"BadLinesAreLeftOut", 8, {"UIDL"}, kBadLines, "CAPA\r\nUIDL\r\n",
                 {"good-id", "", "", "", "", "", "", ""}, false},
        UidlCase{"AMessageLeftOutIsNoBadLine", 2, {"UIDL"}, "+OK\r\n2 b2\r\n.\r\n", "CAPA\r\nUIDL\r\n", {"", "b2"}, true},
        UidlCase{"EndlessListingIsAMemoryProblem", 2, {"UIDL"},
                 "+OK\r\n" + Repeated("1 a1\r\n", 20000) + ".\r\n", "CAPA\r\nUIDL\r\n", {"", ""}, false, false,
                 "fail 6 Memoryproblem\r\n"},
        UidlCase{"BrokenReplyBreaksOff", 2, {"UIDL"}, "hello\r\n", "CAPA\r\nUIDL\r\n", {"", ""}, false, false,
                 "fail 4 hello\r\n"},
        // A line sent unasked is taken for the reply's status line, and the refusal that follows
        // for a listing line: the listing would wait for its end for ever.
        UidlCase{"AStatusLineInTheListingIsAReplyOutOfStep", 2, {}, "+OK unasked\r\n-ERR unknown command\r\n",
                 "CAPA\r\nUIDL\r\n", {"", ""}, false, false, "fail 4 16\tUnexpected data from the server\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The same in the capabilities: a refusal read as a capability after a line sent unasked.
TEST_F(FakeServerTest, AStatusLineInTheCapabilitiesIsAReplyOutOfStep) {
  server.Messages = {"Subject: 1\r\n\r\nx\r\n", "Subject: 2\r\n\r\nx\r\n"};
  server.On("capa", {"+OK unasked\r\n-ERR unknown command\r\n"});
  StartServer();
  popper.UseUniqueIds = true;
  EXPECT_FALSE(popper.Login());
  EXPECT_FALSE(popper.Connected());
  ASSERT_FALSE(log.events.empty());
  EXPECT_EQ(log.events.back(), "fail 4 16\tUnexpected data from the server\r\n");
  // Neither UIDL nor QUIT follows: QUIT would commit deletions in a session whose replies are out
  // of step.
  EXPECT_EQ(Transcript(), kLoginTranscript + "CAPA\r\n");
}

TEST_F(FakeServerTest, AUniqueIdLineBeyondTheLineLimitEndsTheSession) {
  server.Messages = {"Subject: 1\r\n\r\nx\r\n"};
  server.Capabilities = {"UIDL"};
  server.On("uidl", {"+OK\r\n1 " + std::string(TXnPopper::kMaxReplyLine + 10, 'u') + "\r\n.\r\n"});
  StartServer();
  popper.UseUniqueIds = true;
  // An overlong line surfaces as an exception from Login, unlike a listing over its budget, which
  // makes Login return false.
  EXPECT_THROW(popper.Login(), ESocketError);
  EXPECT_EQ(popper.GetMessage(0)->UniqueId(), "");
  EXPECT_FALSE(popper.UniqueIdsListed());
  server.Stop();
}

// The run reads the ids after Logout (the ids no longer listed go), and a second Login appends:
// neither may move a message or its id.
TEST_F(FakeServerTest, MessagesAndTheirIdsStayPutAfterLogoutAndASecondListing) {
  for (int i = 1; i <= 3; ++i) server.Messages.push_back("Subject: " + std::to_string(i) + "\r\n\r\nx\r\n");
  server.Capabilities = {"UIDL"};
  // The ids share one pool and each message holds an offset into it. A session adds 6 + 67 + 8 =
  // 81 octets, so the second listing makes the pool grow while the first ids must still read the
  // same.
  server.On("uidl", {"+OK\r\n1 id-one\r\n2 id-two-" + std::string(60, 'x') + "\r\n3 id-three\r\n.\r\n"});
  StartServer();
  popper.UseUniqueIds = true;
  ASSERT_TRUE(popper.Login());
  TXnPopperMessage* first = popper.GetMessage(0);
  TXnPopperMessage* second = popper.GetMessage(1);
  EXPECT_EQ(first->Popper(), &popper);
  popper.Logout();
  EXPECT_EQ(first->Popper(), nullptr);
  EXPECT_EQ(first->UniqueId(), "id-one");
  ASSERT_TRUE(popper.Login());
  // Login does not reset MessageCount, only Clear does, so the second listing's three messages
  // follow the first three.
  ASSERT_EQ(popper.MessageCount, 6);
  // Callers hold raw message pointers, so appending must not relocate the elements already there.
  EXPECT_EQ(popper.GetMessage(0), first);
  EXPECT_EQ(popper.GetMessage(1), second);
  EXPECT_EQ(first->Popper(), nullptr) << "a message of the first session stays detached";
  EXPECT_EQ(popper.GetMessage(3)->Popper(), &popper);
  std::vector<std::string> ids;
  for (int i = 0; TXnPopperMessage* m = popper.GetMessage(i); ++i) ids.emplace_back(m->UniqueId());
  const std::string two = "id-two-" + std::string(60, 'x');
  EXPECT_EQ(ids, (std::vector<std::string>{"id-one", two, "id-three", "id-one", two, "id-three"}));
  // From here on first and second dangle, as Clear destroys the messages.
  popper.Clear();
  EXPECT_EQ(popper.GetMessage(0), nullptr);
  server.Stop();
}

}  // namespace
}  // namespace brivel
