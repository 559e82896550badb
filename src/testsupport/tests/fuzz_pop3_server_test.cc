// The fuzzing server's own promises, which the campaign's checks rest on: its mailbox loses a
// message only to a QUIT answered "+OK" after DELE, and a pinned fault shows in every session.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <string>

#include "testsupport/fuzz_pop3_server.h"

namespace brivel::testsupport {
namespace {

// Sends `script` on a connection of its own, closes its sending side and reads every reply until
// the server closes.
std::string Talk(int port, const std::string& script) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::send(fd, script.data(), script.size(), MSG_NOSIGNAL), static_cast<ssize_t>(script.size()));
  ::shutdown(fd, SHUT_WR);
  std::string replies;
  char chunk[65536];
  for (ssize_t n; (n = ::recv(fd, chunk, sizeof chunk, 0)) > 0;) replies.append(chunk, static_cast<size_t>(n));
  ::close(fd);
  return replies;
}

// The text of a multi-line reply with its leading dots undone, as a client reads it.
std::string Unstuffed(const std::string& wire) {
  std::string text;
  size_t begin = 0;
  while (begin < wire.size()) {
    size_t end = wire.find("\r\n", begin) + 2;
    text += wire.substr(begin + (wire.compare(begin, 2, "..") == 0 ? 1 : 0), end - begin - (wire.compare(begin, 2, "..") == 0 ? 1 : 0));
    begin = end;
  }
  return text;
}

TEST(FuzzPop3ServerTest, OnlyAnAnsweredQuitRemovesMarkedMessages) {
  const std::string signin = "user anna\r\npass secret\r\n";
  struct Case {
    const char* name;
    const char* fault;  // pinned; "none" for an honest server
    std::string script;
    size_t left;        // messages of three left afterwards
    std::string ends;   // the last reply
  } cases[] = {
      {"an honest QUIT", "none", signin + "dele 1\r\ndele 3\r\nquit\r\n", 1, "+OK bye\r\n"},
      {"no QUIT", "none", signin + "dele 1\r\n", 3, "+OK message 1 deleted\r\n"},
      {"RSET before QUIT", "none", signin + "dele 1\r\nrset\r\nquit\r\n", 3, "+OK bye\r\n"},
      {"a refused QUIT", "quit-refused", signin + "dele 1\r\nquit\r\n", 3, "-ERR quit refused\r\n"},
      {"a dropped QUIT", "quit-dropped", signin + "dele 1\r\nquit\r\n", 3, "+OK message 1 deleted\r\n"},
      {"QUIT before signing in", "none", "user anna\r\ndele 1\r\nquit\r\n", 3, "+OK bye\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FuzzPop3Server server(7, ParsePop3Faults(c.fault));
    server.Always = ParsePop3Faults(c.fault);
    std::mt19937_64 rng(1);
    for (int i = 0; i < 3; ++i) server.Deliver(rng, 0);
    server.BeginRun(0, KillPoint::kNone, nullptr);
    const std::string replies = Talk(server.Port(), c.script);
    ASSERT_TRUE(server.Settle(std::chrono::seconds(60)));
    EXPECT_TRUE(replies.ends_with(c.ends)) << replies;
    EXPECT_EQ(server.Mailbox().size(), c.left);
    // What is left stays for the next session.
    const std::string again = Talk(server.Port(), signin + "stat\r\nquit\r\n");
    EXPECT_NE(again.find("+OK " + std::to_string(c.left) + " "), std::string::npos) << again;
  }
}

// Each message's body begins and ends with its marker; RETR sends the text with leading dots
// doubled, and with undoubled-dots pinned as it is; the octet count and listed size are the text's.
TEST(FuzzPop3ServerTest, TextsAreMarkedAndStuffedUnlessPinnedOtherwise) {
  for (const char* fault : {"none", "undoubled-dots"}) {
    SCOPED_TRACE(fault);
    FuzzPop3Server server(11, ParsePop3Faults(fault));
    server.Always = ParsePop3Faults(fault);
    std::mt19937_64 rng(3);
    std::string script = "user anna\r\npass secret\r\n";
    for (int i = 0; i < 12; ++i) {
      server.Deliver(rng, 0);
      script += "retr " + std::to_string(i + 1) + "\r\n";
    }
    server.BeginRun(0, KillPoint::kNone, nullptr);
    const std::string replies = Talk(server.Port(), script + "quit\r\n");
    ASSERT_TRUE(server.Settle(std::chrono::seconds(60)));
    bool dotted = false;
    size_t from = 0;
    for (const FuzzMessage& m : server.Delivered()) {
      EXPECT_TRUE(m.body.starts_with(m.marker + "\r\n") && m.body.ends_with("\r\n" + m.marker + "\r\n"));
      EXPECT_TRUE(m.text.ends_with(m.body));
      dotted = dotted || m.body.find("\r\n.") != std::string::npos;
      const std::string status = "+OK " + std::to_string(m.text.size()) + " octets\r\n";
      const size_t at = replies.find(status + (fault == std::string("none") ? "" : m.text), from);
      ASSERT_NE(at, std::string::npos) << m.marker;
      from = at + status.size();
      if (fault == std::string("none")) {
        const size_t end = replies.find("\r\n.\r\n", at + status.size() - 2);
        EXPECT_EQ(Unstuffed(replies.substr(at + status.size(), end + 2 - at - status.size())), m.text);
      }
    }
    EXPECT_TRUE(dotted) << "some texts have lines with leading dots";
  }
}

// "TOP n 0", which a client asks before it deletes a message it knows by its unique id, gives the
// header and its empty line; with top-whole pinned some replies give the whole text instead, as a
// server that ignores the line count would.
TEST(FuzzPop3ServerTest, TopZeroGivesTheHeaderUnlessTheCountIsIgnored) {
  for (const char* fault : {"none", "top-whole"}) {
    SCOPED_TRACE(fault);
    FuzzPop3Server server(13, ParsePop3Faults(fault));
    server.Always = ParsePop3Faults(fault);
    std::mt19937_64 rng(5);
    std::string script = "user anna\r\npass secret\r\n";
    for (int i = 0; i < 8; ++i) {
      server.Deliver(rng, 0);
      script += "top " + std::to_string(i + 1) + " 0\r\n";
    }
    server.BeginRun(0, KillPoint::kNone, nullptr);
    const std::string replies = Talk(server.Port(), script + "quit\r\n");
    ASSERT_TRUE(server.Settle(std::chrono::seconds(60)));
    int whole = 0;
    size_t from = 0;
    for (const FuzzMessage& m : server.Delivered()) {
      const std::string header = m.text.substr(0, m.text.size() - m.body.size());
      ASSERT_TRUE(header.ends_with("\r\n\r\n"));
      const size_t at = replies.find("+OK\r\n" + header, from);
      ASSERT_NE(at, std::string::npos) << m.marker;
      from = at + 5 + header.size();
      if (replies.compare(from, 3, ".\r\n") == 0) continue;
      ++whole;
      const size_t end = replies.find("\r\n" + m.marker + "\r\n.\r\n", from);
      ASSERT_NE(end, std::string::npos) << m.marker;
      from = end;
    }
    EXPECT_EQ(whole > 0, fault == std::string("top-whole")) << whole;
  }
}

}  // namespace
}  // namespace brivel::testsupport
