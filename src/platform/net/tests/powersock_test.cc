/*
 * Exercises the line socket against loopback servers whose behaviour each test scripts, and
 * against replaced name lookups. A typical test connects, lets the peer send or stay silent, and
 * compares the lines, faults, events or received bytes with exact expectations. Faults are
 * compared as values, by running the failing call through a helper that catches the exception.
 * Where timing matters, the application hook or a flag releases the other side, so the order of
 * steps does not hang on sleeps. Variables shared with a lookup's thread are atomic and must
 * outlive it.
 */
#include "platform/net/powersock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testsupport/loopback_server.h"
#include "testsupport/wait.h"

namespace brivel {
namespace {

using testsupport::LoopbackServer;
using testsupport::Peer;
using testsupport::WaitUntil;
using testing::ElementsAre;

// Connects a fresh socket to `server`.
void ConnectTo(TPowersock& sock, const LoopbackServer& server) {
  sock.Host = server.Host();
  sock.Port = server.Port();
  // Bounds the lookup and the connection attempt only; the reads that follow have no limit of
  // their own.
  sock.TimeOut = 5000;
  sock.Connect();
}

// Reads lines until the layer reports the closed connection; the list ends with "<closed>".
std::vector<std::string> ReadUntilClosed(TPowersock& sock) {
  std::vector<std::string> lines;
  // The bound keeps the loop finite if the close is never reported; the list then lacks its
  // "<closed>" entry and the comparison fails.
  for (int i = 0; i < 10000; ++i) {
    try {
      lines.push_back(sock.ReadLn());
    } catch (const ESocketError& error) {
      // Another fault is recorded as a test failure but still ends the loop.
      EXPECT_EQ(error.Fault(), SocketFault::kClosed);
      lines.push_back("<closed>");
      break;
    }
  }
  return lines;
}

// Runs `action` and returns the fault it raised. Without an ESocketError the failure is already
// recorded, and kIo is returned merely because a value is needed. Exceptions of other types pass
// through.
SocketFault FaultOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const ESocketError& error) {
    return error.Fault();
  }
  ADD_FAILURE() << "no ESocketError";
  return SocketFault::kIo;
}

// The parameter is the piece size handed to Peer::Send, with 0 for sending the text whole.
class ReadLnPace : public testing::TestWithParam<size_t> {};

// Lines come out whole however the bytes are cut on the way; the last piece without LF is handed
// out as it is, and only then does the layer report the closed connection.
TEST_P(ReadLnPace, LinesSurviveAnyCutAndTheTailComesBeforeTheClose) {
  const size_t chunk = GetParam();
  LoopbackServer server([chunk](Peer& peer) {
    peer.Send("+OK hello\r\n\r\nbare lf\nx\r\n.\r\nno line end", chunk);
  });
  TPowersock sock;
  ConnectTo(sock, server);
  // The terminators are part of the lines: a bare LF ends a line just as CR LF does, an empty line
  // is still handed out, and a lone dot gets no special treatment.
  EXPECT_THAT(ReadUntilClosed(sock), ElementsAre("+OK hello\r\n", "\r\n", "bare lf\n", "x\r\n",
                                                 ".\r\n", "no line end", "<closed>"));
  EXPECT_EQ(FaultOf([&] { sock.ReadLn(); }), SocketFault::kClosed) << "stays closed";
}

// Size 1 parts each CR from its LF. With 7 the second piece is "lo\r\n\r\nb": the end of one line,
// a whole empty line and the start of the next. The lambda builds the names because test names may
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Pieces, ReadLnPace, testing::Values(0, 1, 2, 7), [](const auto& info) {
  return info.param == 0 ? std::string("Whole") : "BytesAtATime" + std::to_string(info.param);
});

TEST(TPowersock, LinesLongerThanTheBufferAndManyLinesInOneRead) {
  // 700 * 1024 + 2 = 716802 bytes, still under the 1048576 that ReadLn() allows by default.
  const std::string long_line = std::string(700 * 1024, 'a') + "\r\n";
  std::string many;
  // These lines come to 128890 bytes in all, from 3 bytes for "0\r\n" up to 7 for "19999\r\n".
  for (int i = 0; i < 20000; ++i) many += std::to_string(i) + "\r\n";
  LoopbackServer server([&](Peer& peer) { peer.Send(long_line + many + long_line); });
  TPowersock sock;
  ConnectTo(sock, server);
  EXPECT_EQ(sock.ReadLn(), long_line);
  // ASSERT stops at the first wrong line; after one bad cut the remaining thousands would fail
  // too.
  for (int i = 0; i < 20000; ++i) ASSERT_EQ(sock.ReadLn(), std::to_string(i) + "\r\n");
  EXPECT_EQ(sock.ReadLn(), long_line);
}

TEST(TPowersock, ReceiveAheadNeverWaitsAndHandsOutWhatItTookIn) {
  std::string lines;
  for (int i = 0; i < 50000; ++i) lines += "line " + std::to_string(i) + "\r\n";
  LoopbackServer server([&](Peer& peer) {
    // Nothing until the client says so, then the lines and the close.
    if (!peer.ReadLine()) return;
    // The tail has no LF, so it can be handed out only once the close is known.
    peer.Send(lines + "tail");
  });
  TPowersock sock;
  ConnectTo(sock, server);
  sock.ReceiveAhead(1 << 20);  // nothing has come: returns at once
  sock.Write("go\r\n");
  // Take in ahead until the whole text is buffered; the reads below then come from the buffer.
  const size_t sent = lines.size() + 4;
  ASSERT_TRUE(WaitUntil([&] {
    // The text is 588894 bytes, well below this limit of 4194304, so the limit does not stop the
    // intake early. The call is repeated because a single one takes in just what has arrived so
    // far.
    sock.ReceiveAhead(4 << 20);
    return sock.Unread().size() == sent;
  }));
  for (int i = 0; i < 50000; ++i) ASSERT_EQ(sock.ReadLn(), "line " + std::to_string(i) + "\r\n");
  EXPECT_EQ(sock.ReadLn(), "tail");
  EXPECT_EQ(FaultOf([&] { sock.ReadLn(); }), SocketFault::kClosed);
}

TEST(TPowersock, LineLengthLimit) {
  LoopbackServer server([](Peer& peer) { peer.Send("0123456789\r\nabc"); });
  TPowersock sock;
  ConnectTo(sock, server);
  std::string line = "old";
  // The line is 12 bytes with its CR LF, so 11 is one too few. The failed read must leave both
  // `line` and the buffered bytes alone, or the retry with 12 could not return the whole line.
  EXPECT_EQ(FaultOf([&] { sock.ReadLn(line, 11); }), SocketFault::kLineTooLong);
  EXPECT_EQ(line, "old");
  sock.ReadLn(line, 12);  // exactly the limit, LF included
  EXPECT_EQ(line, "0123456789\r\n");
  // "abc" fills the limit of 3 without an LF, so the fault comes before the question of a last
  // line without LF arises.
  EXPECT_EQ(FaultOf([&] { sock.ReadLn(line, 3); }), SocketFault::kLineTooLong)
      << "an unfinished line at the limit is too long as well";
}

TEST(TPowersock, WritesExactlyWhatItIsGiven) {
  std::string big(4 << 20, 'x');
  // Line ends every 1000 bytes give the server's ReadLine something to return. The last one is at
  // index 4194000, so 303 bytes follow it without an LF and must arrive as well.
  for (size_t i = 0; i < big.size(); i += 1000) big[i] = '\n';
  LoopbackServer server([](Peer& peer) {
    while (peer.ReadLine()) {
    }
  });
  TPowersock sock;
  ConnectTo(sock, server);
  sock.Write("user anna\r\n");
  // An empty write must add nothing to the stream.
  sock.Write("");
  sock.Write(big);
  // Closing ends the stream, which lets the server's ReadLine loop finish before the received
  // bytes are compared.
  sock.Disconnect();
  server.Stop();
  EXPECT_EQ(server.Received(), "user anna\r\n" + big);
}

TEST(TPowersock, IPv6LiteralAndNamesFromTheHostsFile) {
  auto greet = [](Peer& peer) { peer.Send("+OK\r\n"); };
  if (LoopbackServer::IPv6Available()) {
    LoopbackServer server6(greet, LoopbackServer::Family::kIPv6);
    TPowersock sock;
    ConnectTo(sock, server6);
    EXPECT_EQ(sock.ReadLn(), "+OK\r\n");
  }
  LoopbackServer server(greet);
  TPowersock sock;
  sock.Host = "localhost";  // /etc/hosts
  sock.Port = server.Port();
  // The name may also stand for ::1, where this server does not listen; the connector then moves
  // on to the next address.
  sock.Connect();
  EXPECT_EQ(sock.ReadLn(), "+OK\r\n");
}

TEST(TPowersock, UsageErrors) {
  LoopbackServer server([](Peer& peer) { peer.WaitForStop(); });
  TPowersock sock;
  EXPECT_EQ(FaultOf([&] { sock.Write("x"); }), SocketFault::kNotConnected);
  EXPECT_EQ(FaultOf([&] { sock.ReadLn(); }), SocketFault::kNotConnected);
  // Disconnect must be harmless before the first connection, and again when repeated below.
  sock.Disconnect();
  ConnectTo(sock, server);
  EXPECT_TRUE(sock.Connected());
  EXPECT_EQ(FaultOf([&] { sock.Connect(); }), SocketFault::kAlreadyConnected);
  sock.Disconnect();
  sock.Disconnect();
  EXPECT_FALSE(sock.Connected());
}

// --- name lookup ---

std::vector<SocketAddress> Loopback(int port) { return SystemResolve("127.0.0.1", port); }

// One way for the OnInvalidHost handler to answer, with the number of events and lookups it should
// lead to. `handled` is what the handler sets, and `connects` tells whether Connect succeeds in
// the end.
struct InvalidHostCase {
  const char* name;
  bool handled;
  bool fix_host;  // the handler points Host at the server
  int expected_events;
  int expected_lookups;
  bool connects;
};

class InvalidHost : public testing::TestWithParam<InvalidHostCase> {};

TEST_P(InvalidHost, EventAndOneRetry) {
  const InvalidHostCase& c = GetParam();
  LoopbackServer server([](Peer& peer) { peer.Send("+OK\r\n"); });
  TPowersock sock;
  // Atomic because the resolver runs on the lookup's helper thread while the test's thread waits.
  std::atomic<int> lookups = 0;
  sock.SetHostResolver([&](const std::string& host, int port) {
    ++lookups;
    return host == "mail.test" ? Loopback(port) : std::vector<SocketAddress>{};
  });
  int events = 0;
  sock.OnInvalidHost = [&](bool& handled) {
    // Must hold for the second event too, although the handler set the flag to true in the first.
    EXPECT_FALSE(handled);
    ++events;
    handled = c.handled;
    if (c.fix_host) sock.Host = "mail.test";
  };
  bool failed_connection_event = false;
  sock.OnConnectionFailed = [&](TPowersock&) { failed_connection_event = true; };
  sock.Host = "no.such.host.test";
  sock.Port = server.Port();
  if (c.connects) {
    sock.Connect();
    EXPECT_EQ(sock.ReadLn(), "+OK\r\n");
  } else {
    EXPECT_EQ(FaultOf([&] { sock.Connect(); }), SocketFault::kInvalidHost);
    EXPECT_FALSE(sock.Connected());
  }
  EXPECT_EQ(events, c.expected_events);
  EXPECT_EQ(lookups, c.expected_lookups);
  // A failed lookup raises OnInvalidHost alone; no address was ever tried.
  EXPECT_FALSE(failed_connection_event);
}

// In HandledOnceOnly the second lookup fails as well and raises a second event, but its `handled`
// earns no third lookup: 2 events, 2 lookups. In HandlerFixesHost the retry reads the changed Host
// and succeeds: 1 event, 2 lookups.
INSTANTIATE_TEST_SUITE_P(
    Cases, InvalidHost,
    testing::Values(InvalidHostCase{"NotHandled", false, false, 1, 1, false},
                    InvalidHostCase{"HandledOnceOnly", true, false, 2, 2, false},
                    InvalidHostCase{"HandlerFixesHost", true, true, 1, 2, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TPowersock, EventsRunWhileTheLookupWaits) {
  LoopbackServer server([](Peer& peer) { peer.Send("+OK\r\n"); });
  TPowersock sock;
  std::atomic<int> hook_calls = 0;
  sock.ProcessEvents = [&] { ++hook_calls; };
  // The lookup answers only after the application's events ran three times.
  sock.SetHostResolver([&hook_calls](const std::string&, int port) {
    // Blocks the helper thread while the test's thread, waiting in Connect, runs the hook that
    // raises the count.
    WaitUntil([&] { return hook_calls >= 3; });
    return Loopback(port);
  });
  sock.Host = "slow.test";
  sock.Port = server.Port();
  sock.TimeOut = 0;  // no limit of its own
  sock.Connect();
  EXPECT_GE(hook_calls, 3);
  EXPECT_EQ(sock.ReadLn(), "+OK\r\n");
}

TEST(TPowersock, LookupBeyondTimeOutIsAnInvalidHost) {
  std::atomic<bool> release = false;
  std::atomic<bool> finished = false;
  TPowersock sock;
  sock.SetHostResolver([&](const std::string&, int) {
    WaitUntil([&] { return release.load(); });
    finished = true;
    return std::vector<SocketAddress>{};
  });
  int events = 0;
  // Leaves `handled` false, so there is no second lookup and just one helper thread to wait for at
  // the end.
  sock.OnInvalidHost = [&](bool&) { ++events; };
  sock.Host = "hanging.test";
  sock.Port = 110;
  // The caller wakes after about 20, 40 and 50 ms and then gives up, while the resolver is still
  // held back by `release`.
  sock.TimeOut = 50;
  EXPECT_EQ(FaultOf([&] { sock.Connect(); }), SocketFault::kInvalidHost);
  EXPECT_EQ(events, 1);
  // The lookup's thread uses this test's variables: it must be done before they go.
  release = true;
  EXPECT_TRUE(WaitUntil([&] { return finished.load(); }));
}

// --- connecting ---

TEST(TPowersock, RefusedOrImpossibleConnections) {
  testsupport::RefusingPort refusing;
  // The first port is refused by the system. The other two fail the connector's range check before
  // a socket is made, yet must raise the same event and fault; cut to 16 bits they would turn into
  // 65535 and 0.
  for (int port : {refusing.Port(), -1, 65536}) {
    SCOPED_TRACE(port);
    TPowersock sock;
    int events = 0;
    sock.OnConnectionFailed = [&](TPowersock& sender) {
      EXPECT_EQ(&sender, &sock);
      ++events;
    };
    sock.Host = "127.0.0.1";
    sock.Port = port;
    sock.TimeOut = 5000;
    EXPECT_EQ(FaultOf([&] { sock.Connect(); }), SocketFault::kConnectionFailed);
    EXPECT_EQ(events, 1);
    EXPECT_FALSE(sock.Connected());
  }
}

// A listener whose accept queue is full: further connection attempts stay pending.
struct FullBacklog {
  int listener = -1;
  int filler = -1;
  int port = 0;
  // Binds to port 0, so the system picks a free port, which getsockname then reads back. The
  // filler is never accepted and keeps its place in the queue; on Linux a backlog of 0 still has
  // room for one connection.
  FullBacklog() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(listener, 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::connect(filler, reinterpret_cast<sockaddr*>(&address), length);
    // The queue is full once the filler waits in it to be accepted (the listener is readable);
    // a connection attempt before that could still be taken in.
    pollfd queued{listener, POLLIN, 0};
    ::poll(&queued, 1, 120'000);
  }
  ~FullBacklog() {
    ::close(filler);
    ::close(listener);
  }
};

TEST(TPowersock, ConnectionAttemptEndsAtTimeOutWithEventsRunning) {
  FullBacklog backlog;
  {
    // A first attempt finds out whether the full queue really holds connections back here. If it
    // connects, the timeout cannot be shown and the test is skipped.
    TPowersock probe;
    probe.Host = "127.0.0.1";
    probe.Port = backlog.port;
    probe.TimeOut = 100;
    try {
      probe.Connect();
      GTEST_SKIP() << "this kernel accepts connections beyond a full backlog";
    } catch (const ESocketError&) {
    }
  }
  TPowersock sock;
  // Plain ints suffice: the connector runs its tick on the waiting thread, which is the test's
  // own.
  int hook_calls = 0;
  int events = 0;
  sock.ProcessEvents = [&] { ++hook_calls; };
  sock.OnConnectionFailed = [&](TPowersock&) { ++events; };
  sock.Host = "127.0.0.1";
  sock.Port = backlog.port;
  sock.TimeOut = 200;
  EXPECT_EQ(FaultOf([&] { sock.Connect(); }), SocketFault::kConnectionFailed);
  EXPECT_EQ(events, 1);
  // 200 ms leave room for about ten slices of 20 ms, but one call is enough, so a slow machine
  // does not fail the test.
  EXPECT_GT(hook_calls, 0);
}

// --- waiting ---

TEST(TPowersock, EventsRunWhileAReadWaits) {
  LoopbackServer server([](Peer& peer) {
    if (peer.WaitForRelease()) peer.Send("+OK late\r\n");
  });
  TPowersock sock;
  int hook_calls = 0;
  sock.ProcessEvents = [&] {
    // The server sends nothing before the third call, so the read can finish only if it keeps
    // running the hook.
    if (++hook_calls == 3) server.Release();
  };
  ConnectTo(sock, server);
  EXPECT_EQ(sock.ReadLn(), "+OK late\r\n");
  EXPECT_GE(hook_calls, 3);
}

TEST(TPowersock, HookThatDisconnectsEndsTheWait) {
  LoopbackServer server([](Peer& peer) { peer.WaitForStop(); });
  TPowersock sock;
  // The peer stays silent, so nothing but this hook can end the read. It drops the connection from
  // inside the waiting call, which must notice that on return from the hook.
  sock.ProcessEvents = [&] { sock.Disconnect(); };
  ConnectTo(sock, server);
  EXPECT_EQ(FaultOf([&] { sock.ReadLn(); }), SocketFault::kNotConnected);
  EXPECT_FALSE(sock.Connected());
}

TEST(TPowersock, StatusReportsOnlyFromReportLevelOneAndNeverWithData) {
  for (int level : {0, 1}) {
    LoopbackServer server([](Peer& peer) {
      peer.Send("+OK secret-greeting\r\n");
      peer.ReadLine();
    });
    TPowersock sock;
    sock.ReportLevel = level;
    std::vector<std::string> reports;
    sock.OnStatus = [&](TPowersock&, const std::string& text) { reports.push_back(text); };
    ConnectTo(sock, server);
    sock.Write("pass hunter2\r\n");
    sock.ReadLn();
    sock.Disconnect();
    if (level == 0) {
      EXPECT_TRUE(reports.empty());
    } else {
      std::string peer = "127.0.0.1:" + std::to_string(server.Port());
      // The exact list leaves no place for the greeting or the "pass" line, so it also shows that
      // transferred data stays out of the reports.
      EXPECT_THAT(reports, ElementsAre("Resolving 127.0.0.1", "Connecting to " + peer,
                                       "Connected to " + peer, "Closed the connection to " + peer));
    }
  }
}

}  // namespace
}  // namespace brivel
