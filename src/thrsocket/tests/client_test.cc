// TThrSocket as a client and its socket operations, against plain loopback peers.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "platform/os/component_registry.h"
#include "platform/os/files.h"
#include "thrsocket/tests/loopback.h"
#include "thrsocket/thr_socket.h"

namespace brivel {
namespace {

using test::ConnectTo;
using test::RawListener;
using test::ReadToEnd;
using test::ReadUpTo;
using test::SendAll;

// Asks the kernel for the local address, so a test compares what was really bound and not what it
// passed in. A failed query gives "", which matches no expected address.
std::string BoundAddress(const TThrSocket& s) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(s.Handle(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return "";
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
  return text;
}

// A TThrSocket client connected to a plain peer socket.
struct Connection {
  explicit Connection(TComponent* owner = nullptr) : client(owner) {
    EXPECT_EQ(client.socket(SOCK_STREAM, 0, AF_INET), 0);
    // The kernel completes the handshake for a listening socket by itself, so connect can return
    // before Accept is called on this same thread.
    EXPECT_EQ(client.connect("127.0.0.1", listener.Port()), 0);
    peer = listener.Accept();
    EXPECT_TRUE(peer.Valid());
  }
  RawListener listener;
  TThrSocket client;
  UniqueFd peer;
};

TEST(Bind, AddressTextDecidesWhatIsBound) {
  const struct {
    const char* address;
    std::int32_t result;
    const char* bound;
  } cases[] = {
      {nullptr, 0, "0.0.0.0"},  // bound only, never listened on
      {"127.0.0.1", 0, "127.0.0.1"},
      {"300.1.1.1", -1, nullptr},
      {"localhost", -1, nullptr},  // names are not looked up
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address ? c.address : "(none)");
    TThrSocket s;
    ASSERT_EQ(s.socket(SOCK_STREAM, 0, AF_INET), 0);
    // Cleared so that the EINVAL checked below must come from this bind and not from an earlier
    // call.
    errno = 0;
    // Port 0 lets the system choose a free port, so the rows cannot clash with other programs, and
    // a nonzero LocalPort afterwards shows that the bind took place.
    EXPECT_EQ(s.bind(0, c.address), c.result);
    if (c.result == 0) {
      EXPECT_EQ(BoundAddress(s), c.bound);
      EXPECT_NE(s.LocalPort(), 0);
    } else {
      EXPECT_EQ(errno, EINVAL);
      EXPECT_EQ(s.LocalPort(), 0) << "nothing may be bound";
    }
  }
}

TEST(Create, OpensAndBindsOrClosesAgainKeepingTheCause) {
  TThrSocket good;
  ASSERT_EQ(good.create(0, SOCK_STREAM, "127.0.0.1"), 0);
  EXPECT_TRUE(TThrSocket::bInitialized.load());
  EXPECT_GE(good.Handle(), 0);
  EXPECT_NE(good.LocalPort(), 0);

  // Stays open through the loop, which keeps its port in use and makes the first row fail with
  // EADDRINUSE.
  RawListener taken;
  const struct {
    std::uint16_t port;
    const char* address;
    int error;
  } cases[] = {{taken.Port(), "127.0.0.1", EADDRINUSE}, {0, "300.1.1.1", EINVAL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    TThrSocket s;
    errno = 0;
    EXPECT_EQ(s.create(c.port, SOCK_STREAM, c.address), -1);
    // create closes its socket after a failed bind; that close must leave errno as the bind set
    // it, or the caller loses the cause.
    EXPECT_EQ(errno, c.error);
    EXPECT_EQ(s.Handle(), -1);
  }
}

TEST(Connect, DottedAddressOrHostNameAndFailures) {
  RawListener listener;
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    TThrSocket s;
    ASSERT_EQ(s.socket(SOCK_STREAM, 0, AF_INET), 0);
    EXPECT_EQ(s.connect(host, listener.Port()), 0);
    EXPECT_TRUE(listener.Accept().Valid());
  }

  // The temporary listener is destroyed at the end of this statement, which leaves a port number
  // where nobody listens.
  std::uint16_t closed_port = RawListener().Port();
  TThrSocket refused;
  ASSERT_EQ(refused.socket(SOCK_STREAM, 0, AF_INET), 0);
  EXPECT_EQ(refused.connect("127.0.0.1", closed_port), -1);
  EXPECT_EQ(errno, ECONNREFUSED);

  // The socket is opened first, so the EINVAL comes from the null host and not from a missing
  // descriptor.
  TThrSocket no_host;
  ASSERT_EQ(no_host.socket(SOCK_STREAM, 0, AF_INET), 0);
  EXPECT_EQ(no_host.connect(nullptr, listener.Port()), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(GetLine, JoinedInputGivesLineByLineWithoutCarriageReturns) {
  const struct {
    std::string input;
    std::vector<std::string> lines;
  } cases[] = {
      {"one\r\ntwo\n\nthree\r\n", {"one", "two", "", "three"}},
      {"x\ry\r\r\nz\n", {"xy", "z"}},  // a lone CR ends nothing
      {std::string(20000, 'x') + "\r\ntail\n", {std::string(20000, 'x'), "tail"}},  // many refills
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    Connection connection;
    // The whole input is sent before the first GetLine, so one receive can bring several lines and
    // the object must keep the surplus for the next call. Even the row of 20,007 bytes has to fit
    // into the socket buffers, as nobody reads meanwhile.
    ASSERT_TRUE(SendAll(connection.peer.Get(), c.input));
    for (const std::string& expected : c.lines) {
      // A fresh string for each line, because GetLine appends to what it is given.
      std::string line;
      ASSERT_EQ(connection.client.GetLine(line), 0);
      EXPECT_EQ(line, expected);
    }
  }
}

TEST(GetLine, AppendsALineThatArrivesInPieces) {
  Connection connection;
  // The prefix must survive, which shows that GetLine appends and does not clear the string.
  std::string line = "pre:";
  std::int32_t result = 99;
  std::thread reader([&] { result = connection.client.GetLine(line); });
  // The CR arrives alone, so GetLine has to drop it without seeing what follows: "a", "b", "c"
  // remain.
  for (std::string_view piece : {"a", "b", "\r", "c", "\n"}) {
    ASSERT_TRUE(SendAll(connection.peer.Get(), piece));
    // Each piece is taken by its own receive before the next one is sent.
    ASSERT_TRUE(test::WaitUntilConsumed(connection.peer.Get(), connection.client.Handle()));
  }
  // The reader thread writes result and line, so both may be read only after the join.
  reader.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(line, "pre:abc");
}

TEST(GetLine, ALineBeyondTheLimitIsRefusedAndTheRestStaysUnread) {
  Connection connection;
  connection.client.MaxLineLength = 10;
  // The second line holds ten counted bytes around its CR, "0123" and "456789". The X would be the
  // eleventh, so GetLine gives -3 there and leaves "X tail" for the next call.
  ASSERT_TRUE(SendAll(connection.peer.Get(), "0123456789\r\n0123\r456789X tail\n"));
  std::string line;
  ASSERT_EQ(connection.client.GetLine(line), 0) << "ten bytes and the CR that is dropped";
  EXPECT_EQ(line, "0123456789");
  line.clear();
  ASSERT_EQ(connection.client.GetLine(line), -3);
  EXPECT_EQ(line, "0123456789") << "the dropped CR does not count";
  // 0 switches the limit off; taken as a limit of zero bytes it would refuse this line at once.
  connection.client.MaxLineLength = 0;
  line.clear();
  EXPECT_EQ(connection.client.GetLine(line), 0);
  EXPECT_EQ(line, "X tail");
}

TEST(GetLine, PeerCloseAndReceiveErrorsKeepWhatWasTaken) {
  {
    Connection connection;
    ASSERT_TRUE(SendAll(connection.peer.Get(), "ab"));
    // An orderly close: the two bytes are still delivered, then the stream ends without a line
    // feed and GetLine gives -1.
    connection.peer.Reset();
    std::string line = "x";
    EXPECT_EQ(connection.client.GetLine(line), -1);
    EXPECT_EQ(line, "xab");
    // The end of the stream is lasting: a second call gives -1 again and adds nothing.
    EXPECT_EQ(connection.client.GetLine(line), -1);
    EXPECT_EQ(line, "xab");
  }
  {
    Connection connection;
    // Lingering for zero seconds makes the close send a reset in place of a normal end, so the
    // client's receive fails and GetLine gives -2, not the -1 of an orderly close.
    linger reset_on_close{1, 0};
    ::setsockopt(connection.peer.Get(), SOL_SOCKET, SO_LINGER, &reset_on_close, sizeof reset_on_close);
    connection.peer.Reset();
    std::string line;
    EXPECT_EQ(connection.client.GetLine(line), -2);
  }
  // Without a descriptor the receive fails as well, so the result is again -2.
  TThrSocket unopened;
  std::string line;
  EXPECT_EQ(unopened.GetLine(line), -2);
}

TEST(OnCommunication, ReportsTheLinesOfObjectsOwnedByATThrSocket) {
  struct Report {
    TThrSocket* sender;
    void* userdata;
    std::string line;
    std::int32_t retval;
  };
  std::vector<Report> reports;
  TThrSocket owner;
  owner.OnCommunication = [&](TThrSocket* sender, void* userdata, std::string& line, std::int32_t* retval) {
    reports.push_back({sender, userdata, line, *retval});
    // Changing the text shows who sees the handler's edit: the caller of GetLine does, the peer of
    // SendLine does not.
    line = "changed " + line;
  };
  int marker = 0;
  // Declared after the owner and the reports, so the client is destroyed while both still exist.
  Connection connection(&owner);
  connection.client.SetUserData(&marker);

  ASSERT_TRUE(SendAll(connection.peer.Get(), "received\r\n"));
  std::string line;
  ASSERT_EQ(connection.client.GetLine(line), 0);
  EXPECT_EQ(line, "changed received") << "GetLine hands the handler's text to its caller";
  // Four bytes and CR LF. The count belongs to the unchanged text; "changed sent" would give 14.
  EXPECT_EQ(connection.client.SendLine("sent"), 6);
  EXPECT_EQ(ReadUpTo(connection.peer.Get(), 6), "sent\r\n") << "SendLine reports a copy";

  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].line, "received");
  EXPECT_EQ(reports[1].line, "sent");
  for (const Report& r : reports) {
    EXPECT_EQ(r.sender, &connection.client);
    EXPECT_EQ(r.userdata, &marker);
    EXPECT_EQ(r.retval, 0);
  }

  // An object whose owner is no TThrSocket reports nothing, not even through its own event.
  TComponent form(nullptr);
  Connection lone(&form);
  int fired = 0;
  lone.client.OnCommunication = [&](TThrSocket*, void*, std::string&, std::int32_t*) { ++fired; };
  ASSERT_TRUE(SendAll(lone.peer.Get(), "x\n"));
  // The string still holds the earlier line and GetLine appends to it; only the result matters
  // here.
  ASSERT_EQ(lone.client.GetLine(line), 0);
  EXPECT_EQ(lone.client.SendLine("y"), 3);
  EXPECT_EQ(fired, 0);
}

TEST(SendString, StopsAtNulAndSendLineAddsCrLf) {
  Connection connection;
  EXPECT_EQ(connection.client.SendLine(""), 2);
  // The explicit length puts the NUL and "cd" into the string, yet only "ab" goes out and is
  // counted.
  EXPECT_EQ(connection.client.SendString(std::string("ab\0cd", 5)), 2);
  EXPECT_EQ(connection.client.SendLine("x"), 3);
  // Closing ends the stream; without it ReadToEnd would wait for more.
  connection.client.close();
  EXPECT_EQ(ReadToEnd(connection.peer.Get()), "\r\nabx\r\n");
}

TEST(SendString, SendErrorEndsWithTheBytesSentSoFar) {
  TThrSocket unconnected;
  ASSERT_EQ(unconnected.socket(SOCK_STREAM, 0, AF_INET), 0);
  EXPECT_EQ(unconnected.SendString("abc"), 0);
  // SendLine gives 0 as well, so no CR LF is counted after text that failed.
  EXPECT_EQ(unconnected.SendLine("abc"), 0);
}

TEST(SendString, WaitsOutAFullSendBufferInNonBlockingMode) {
  Connection connection;
  ASSERT_EQ(connection.client.nonblockingmode(), 0);
  // 4 << 20 is 4,194,304 bytes. A non-blocking send takes only what the buffer has room for, so
  // SendString must cope with partial and refused sends.
  std::string text(4 << 20, '\0');
  // The repeating alphabet makes lost, doubled or reordered pieces show up in the comparison.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  std::string received;
  // The peer must read at the same time, or SendString could wait forever for room once the
  // buffers are full.
  std::thread reader([&] { received = ReadUpTo(connection.peer.Get(), text.size()); });
  EXPECT_EQ(connection.client.SendString(text), static_cast<std::int32_t>(text.size()));
  reader.join();
  // A plain truth check, because EXPECT_EQ would print megabytes of text on a mismatch.
  EXPECT_TRUE(received == text);
}

// Gives each test its own temporary folder, with helpers that open a file in it and collect what
// SendBinaryFile puts on the wire.
class SendBinaryFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/brivel-thrsocket-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Each call rewrites the same path and opens it anew, so the returned descriptor starts at the
  // beginning of the file. The caller owns it.
  UniqueFd FileWith(const std::string& content) {
    std::string path = dir_ + "/data.bin";
    EXPECT_TRUE(WriteWholeFile(path, content));
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  }

  // Sends the file with `limit` on a new connection; what the peer received.
  std::string Transcript(int fd, std::int32_t limit, std::int32_t* result) {
    // One thread can send first and read afterwards because the longest transcript here is 84
    // bytes, which the socket buffers hold.
    Connection connection;
    *result = connection.client.SendBinaryFile(fd, limit);
    connection.client.close();
    return ReadToEnd(connection.peer.Get());
  }

  std::string dir_;
};

// 48 bytes that encode to the whole alphabet, 9 more for a full line of 57, and one left over.
const std::string k58Bytes =
    std::string("\x00\x10\x83\x10\x51\x87\x20\x92\x8b\x30\xd3\x8f\x41\x14\x93\x51"
                "\x55\x97\x61\x96\x9b\x71\xd7\x9f\x82\x18\xa3\x92\x59\xa7\xa2\x9a"
                "\xab\xb2\xdb\xaf\xc3\x1c\xb3\xd3\x5d\xb7\xe3\x9e\xbb\xf3\xdf\xbf",
                48) +
    "\x01\x02\x03\x04\x05\x06\x07\x08\x09\xff";
// 57 bytes make 19 groups, so 76 characters before CR LF: 64 from the first 48 bytes and 12 from
// the next nine.
const std::string kFirstLine =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/AQIDBAUGBwgJ\r\n";
// The leftover byte 0xff gives the indexes 63 and 48, so "/w" and two padding characters.
const std::string kLastLine = "/w==\r\n";

TEST_F(SendBinaryFileTest, SendsBase64LinesUpToTheLineLimit) {
  ASSERT_EQ(k58Bytes.size(), 58u);
  // A positive limit caps the number of lines: 58 bytes need two, so 1 cuts the last line off
  // while 2 and 9 send both. -2 means no limit, 0 and -1 send nothing, and the result is 1 in each
  // case.
  const struct {
    std::string content;
    std::int32_t limit;
    std::string sent;
  } cases[] = {
      {k58Bytes, -2, kFirstLine + kLastLine}, {k58Bytes, 2, kFirstLine + kLastLine},
      {k58Bytes, 9, kFirstLine + kLastLine},  {k58Bytes, 1, kFirstLine},
      {k58Bytes, 0, ""},                      {k58Bytes, -1, ""},
      {"", -2, ""},                           {"", 3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.content.size() << " bytes, limit " << c.limit);
    UniqueFd file = FileWith(c.content);
    ASSERT_TRUE(file.Valid());
    std::int32_t result = -9;
    EXPECT_EQ(Transcript(file.Get(), c.limit, &result), c.sent);
    EXPECT_EQ(result, 1);
  }
}

TEST_F(SendBinaryFileTest, FillsShortReadsSoOnlyTheLastLineIsShorter) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);
  // A pipe read returns what is there, here 30 bytes. Encoding them at once would give a line of
  // 40 characters, so SendBinaryFile must read on until it has 57 bytes or the input ends.
  ASSERT_TRUE(WriteAll(write_end.Get(), k58Bytes.substr(0, 30)));
  std::int32_t result = -9;
  std::string sent;
  std::thread sender([&] { sent = Transcript(read_end.Get(), -2, &result); });
  // The first read has taken the 30 bytes before the rest arrives.
  ASSERT_TRUE(test::WaitUntil([&] {
    // FIONREAD counts the bytes still in the pipe; zero means that the sender has taken the first
    // part.
    int queued = -1;
    return ::ioctl(read_end.Get(), FIONREAD, &queued) == 0 && queued == 0;
  }));
  ASSERT_TRUE(WriteAll(write_end.Get(), k58Bytes.substr(30)));
  // Closing the write end gives the sender its end of file; otherwise it would wait for more input
  // and the join would hang.
  write_end.Reset();
  sender.join();
  EXPECT_EQ(sent, kFirstLine + kLastLine);
  EXPECT_EQ(result, 1);
}

TEST_F(SendBinaryFileTest, LineThatCannotBeSentGivesZero) {
  UniqueFd file = FileWith(k58Bytes);
  TThrSocket unconnected;
  ASSERT_EQ(unconnected.socket(SOCK_STREAM, 0, AF_INET), 0);
  // The failed send turns the result into 0, where a finished or limited transfer gives 1.
  EXPECT_EQ(unconnected.SendBinaryFile(file.Get(), -2), 0);
}

TEST(Select, CountsConditionsTimesOutAndFailsWithoutSocket) {
  TThrSocket server;
  ASSERT_EQ(server.create(0, SOCK_STREAM, "127.0.0.1"), 0);
  ASSERT_EQ(server.listen(5), 0);
  // Nobody has connected yet, so the wait runs out and no condition is counted.
  EXPECT_EQ(server.select(0, 1000), 0);
  UniqueFd peer = ConnectTo(server.LocalPort());
  ASSERT_TRUE(peer.Valid());
  EXPECT_EQ(server.select(30, 0), 1);  // readable: a connection waits

  // The listening socket counted as readable without the connection being taken, so it is still
  // there to accept.
  TThrSocket accepted;
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ASSERT_EQ(server.accept(accepted, reinterpret_cast<sockaddr*>(&address), &length), 0);
  EXPECT_EQ(accepted.select(0, 0), 1);  // writable only
  ASSERT_TRUE(SendAll(peer.Get(), "x"));
  // Writable holds at once and ends the wait: the byte must be there before it is counted.
  ASSERT_TRUE(test::WaitUntil([&] { return accepted.bytes() == 1; }));
  EXPECT_EQ(accepted.select(30, 0), 2);  // readable and writable

  TThrSocket unopened;
  EXPECT_EQ(unopened.select(0, 0), -1);
  EXPECT_EQ(errno, EBADF);
}

// An fd_set has room for descriptors 0 to 1023 only, so a wait built on it could not watch the
// sockets opened here.
TEST(Select, WorksOnDescriptorsAbove1023) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < 1100) GTEST_SKIP() << "descriptor limit too low";
  rlimit raised = saved;
  // Leaves the numbers 1024 to 1099 for the server and its peer once the lower ones are filled.
  raised.rlim_cur = 1100;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  // Fill every descriptor below 1024 so that the component's socket lands above.
  UniqueFd null_device(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(null_device.Valid());
  std::vector<UniqueFd> fillers;
  int fd;
  while ((fd = ::fcntl(null_device.Get(), F_DUPFD_CLOEXEC, 0)) >= 0 && fd < 1024) fillers.emplace_back(fd);
  // The loop also ends when fcntl fails with -1, so this tells a full lower range from a
  // descriptor limit hit too early.
  ASSERT_GE(fd, 1024);
  ::close(fd);
  {
    TThrSocket server;
    ASSERT_EQ(server.create(0, SOCK_STREAM, "127.0.0.1"), 0);
    ASSERT_GE(server.Handle(), 1024);
    ASSERT_EQ(server.listen(5), 0);
    EXPECT_EQ(server.select(0, 1000), 0);
    UniqueFd peer = ConnectTo(server.LocalPort());
    ASSERT_TRUE(peer.Valid());
    EXPECT_EQ(server.select(30, 0), 1);
  }
  // The sockets above are closed by now; the fillers go before the old limit returns.
  fillers.clear();
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

TEST(Accept, HandsTheConnectionToTheTarget) {
  TThrSocket server;
  ASSERT_EQ(server.create(0, SOCK_STREAM, "127.0.0.1"), 0);
  ASSERT_EQ(server.listen(5), 0);
  UniqueFd peer = ConnectTo(server.LocalPort());
  TThrSocket target;
  ASSERT_EQ(target.socket(SOCK_STREAM, 0, AF_INET), 0);  // closed when the connection comes
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ASSERT_EQ(server.accept(target, reinterpret_cast<sockaddr*>(&address), &length), 0);
  // The address filled in is that of the connecting peer, in network byte order, hence the
  // conversion.
  EXPECT_EQ(ntohl(address.sin_addr.s_addr), INADDR_LOOPBACK);
  ASSERT_TRUE(SendAll(peer.Get(), "hello\r\n"));
  std::string line;
  EXPECT_EQ(target.GetLine(line), 0);
  EXPECT_EQ(line, "hello");

  TThrSocket not_listening;
  ASSERT_EQ(not_listening.socket(SOCK_STREAM, 0, AF_INET), 0);
  // The target still holds the connection from before. The failed accept closes it too and leaves
  // the target without a descriptor.
  EXPECT_EQ(not_listening.accept(target, nullptr, nullptr), -1);
  EXPECT_EQ(target.Handle(), -1);
}

TEST(SocketModes, NonBlockingReceiveAndPendingBytes) {
  Connection connection;
  TThrSocket& client = connection.client;
  EXPECT_EQ(client.bytes(), 0);
  ASSERT_EQ(client.nonblockingmode(), 0);
  char buffer[16];
  // Nothing has been sent, so a blocking receive would hang here; in non-blocking mode it fails at
  // once.
  EXPECT_EQ(client.receive(buffer, sizeof buffer, 0), -1);
  EXPECT_TRUE(errno == EWOULDBLOCK || errno == EAGAIN);
  ASSERT_TRUE(SendAll(connection.peer.Get(), "hello"));
  // Waits until all five bytes are queued, so the single receive below cannot return a part of
  // them.
  ASSERT_TRUE(test::WaitUntil([&] { return client.bytes() == 5; }));
  ASSERT_EQ(client.blockingmode(), 0);
  EXPECT_EQ(client.receive(buffer, sizeof buffer, 0), 5);

  TThrSocket unopened;
  EXPECT_EQ(unopened.bytes(), -1);
  EXPECT_EQ(unopened.nonblockingmode(), -1);
  EXPECT_EQ(unopened.blockingmode(), -1);
}

TEST(Register, ListsBothClassesOnTheInternetPage) {
  Register();
  // The second call must add no duplicates; the exact comparison below would show them, and it
  // fixes the order as well.
  Register();
  std::vector<std::string> on_internet;
  for (const RegisteredComponent& c : RegisteredComponents()) {
    // The registry is shared by the whole process, so entries on other pages are left out.
    if (c.page == "Internet") on_internet.push_back(c.class_name);
  }
  EXPECT_EQ(on_internet, (std::vector<std::string>{"TThrSocket", "CSocketThread"}));
}

}  // namespace
}  // namespace brivel
