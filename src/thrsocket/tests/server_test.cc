// Listening components: the listening thread, connection objects and their threads, events and
// lifetimes, over real loopback connections. Each test starts its own component on a free port;
// a component accepts its first connection at once and one more per second after that.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <vector>

#include "thrsocket/tests/loopback.h"
#include "thrsocket/thr_socket.h"

namespace brivel {
namespace {

using test::ConnectTo;
using test::Counter;
using test::ReadToEnd;
using test::ReadUpTo;
using test::SendAll;

std::uint16_t StartListening(TThrSocket& server) {
  EXPECT_EQ(server.create(0, SOCK_STREAM, "127.0.0.1"), 0);
  EXPECT_EQ(server.listenThread(5), 0);
  return server.LocalPort();
}

// What handlers saw, written on the component's threads and read by the test.
class Log {
 public:
  void Add(std::string entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  // Returns a copy, so the caller compares entries without holding the lock.
  std::vector<std::string> Entries() {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> entries_;
};

// A thread id kept by one thread and read by another.
class ThreadMark {
 public:
  void Set() {
    std::lock_guard lock(mutex_);
    id_ = std::this_thread::get_id();
  }
  std::thread::id Get() {
    std::lock_guard lock(mutex_);
    return id_;
  }

 private:
  std::mutex mutex_;
  // Until Set runs this is the id of no thread, which differs from the id of any running thread.
  std::thread::id id_;
};

// The line arrives without its line ending and SendLine adds CR LF, so "up\n" comes back as
// "up\r\n".
void Echo(TThrSocket* sender, void*, std::string& line, std::int32_t*) { sender->SendLine(line); }

// Follows one connection from creation to destruction and compares the whole event log, so a
// missing, repeated or misplaced event fails the test.
TEST(LineMode, ServesLinesWithUserDataAndReportsEveryEvent) {
  TThrSocket server;
  server.LineMode = true;
  int marker = 0;
  Log log;
  // Written in OnCreateThread and read by handlers on other threads, hence atomic.
  std::atomic<TThrSocket*> connection{nullptr};
  auto data = [&](void* userdata) { return userdata == &marker ? " +data" : " -data"; };
  server.OnCreateThread = [&](TThrSocket* sender, void* userdata, std::int32_t* retval) {
    // In OnCreateThread userdata points to the connection's data slot, while the later handlers
    // get the value stored there. Writing &marker into the slot is what makes them log "+data".
    void** slot = static_cast<void**>(userdata);
    log.Add(std::string("create initial ") + (*slot == nullptr ? "none" : "set") + " retval " +
            std::to_string(*retval));
    *slot = &marker;
    connection = sender;
  };
  server.OnLineRecieved = [&](TThrSocket* sender, void* userdata, std::string& line, std::int32_t*) {
    log.Add("line " + line + data(userdata) + (sender == connection ? "" : " other sender") + " peer " +
            static_cast<CSocketThread*>(sender)->PeerName());
    sender->SendLine("echo " + line);
  };
  server.OnCommunication = [&](TThrSocket* sender, void* userdata, std::string& line, std::int32_t*) {
    log.Add("communication " + line + data(userdata) + (sender == connection ? "" : " other sender"));
  };
  ThreadMark destroyed_on;
  server.OnDestroyThread = [&](TThrSocket* sender, void* userdata, std::int32_t*) {
    log.Add(std::string("destroy") + data(userdata) + (sender == connection ? "" : " other sender"));
    destroyed_on.Set();
  };

  UniqueFd client = ConnectTo(StartListening(server));
  ASSERT_TRUE(SendAll(client.Get(), "hello\r\nworld\n"));
  // Each reply is 10 characters plus CR LF, so two replies make 24 bytes. Reading them all first
  // ensures both lines were handled before close.
  EXPECT_EQ(ReadUpTo(client.Get(), 24), "echo hello\r\necho world\r\n");
  server.close();
  EXPECT_EQ(ReadToEnd(client.Get()), "") << "close ends the connection";

  // "communication" precedes "line" because GetLine reports a line before it returns it. The echo
  // is reported from within SendLine, after the handler has logged its own entry.
  EXPECT_EQ(log.Entries(), (std::vector<std::string>{
                               "create initial none retval 0",
                               "communication hello +data",
                               "line hello +data peer localhost",
                               "communication echo hello +data",
                               "communication world +data",
                               "line world +data peer localhost",
                               "communication echo world +data",
                               "destroy +data",
                           }));
  // The connection was still running, so close destroyed it on the thread that called close.
  EXPECT_EQ(destroyed_on.Get(), std::this_thread::get_id());
}

// The client leaves in the middle of a line: the unfinished text must not reach OnLineRecieved,
// and the connection must destroy its own object without help from close.
TEST(LineMode, PeerCloseEndsTheConnectionAndDestroysItsObjectOnce) {
  TThrSocket server;
  server.LineMode = true;
  Counter lines;
  Counter destroyed;
  ThreadMark created_on;
  ThreadMark destroyed_on;
  server.OnCreateThread = [&](TThrSocket*, void*, std::int32_t*) { created_on.Set(); };
  server.OnLineRecieved = [&](TThrSocket*, void*, std::string&, std::int32_t*) { lines.Add(); };
  server.OnDestroyThread = [&](TThrSocket*, void*, std::int32_t*) {
    destroyed_on.Set();
    destroyed.Add();
  };
  UniqueFd client = ConnectTo(StartListening(server));
  ASSERT_TRUE(SendAll(client.Get(), "partial"));
  client.Reset();
  // Waiting before close matters: otherwise close could destroy the object first, and the thread
  // checks below would see the test's thread.
  ASSERT_TRUE(destroyed.WaitFor(1));
  server.close();
  // Checked after close, which would have raised the count to 2 if it destroyed the object again.
  EXPECT_EQ(destroyed.Get(), 1);
  EXPECT_EQ(lines.Get(), 0);
  // Destroyed by its own connection thread: neither the listening thread nor the test's.
  EXPECT_NE(destroyed_on.Get(), created_on.Get());
  EXPECT_NE(destroyed_on.Get(), std::this_thread::get_id());
}

// Checks both sides of MaxLineLength: 1000 characters pass and 1001 end the connection.
TEST(LineMode, AnEndlessLineEndsTheConnectionInsteadOfGrowingWithoutBound) {
  TThrSocket server;
  server.LineMode = true;
  server.MaxLineLength = 1000;
  std::vector<std::string> received;
  std::mutex received_mutex;
  Counter destroyed;
  server.OnLineRecieved = [&](TThrSocket*, void*, std::string& line, std::int32_t*) {
    std::lock_guard lock(received_mutex);
    received.push_back(line);
  };
  server.OnDestroyThread = [&](TThrSocket*, void*, std::int32_t*) { destroyed.Add(); };
  UniqueFd client = ConnectTo(StartListening(server));
  // CR and LF do not count towards the limit, so the first line fits exactly. The second has no
  // line feed; GetLine gives up with -3 on its 1001st character instead of waiting for more.
  ASSERT_TRUE(SendAll(client.Get(), std::string(1000, 'a') + "\r\n" + std::string(1001, 'b')));
  ASSERT_TRUE(destroyed.WaitFor(1)) << "the connection ends while the client still holds it open";
  server.close();
  // Taken although close has ended the threads, to keep to the rule that received is used under
  // its mutex.
  std::lock_guard lock(received_mutex);
  EXPECT_EQ(received, std::vector<std::string>{std::string(1000, 'a')}) << "a line at the limit is served";
}

// A handler that sets retval to 1 turns the client away: the socket closes, no line is served, and
// the object still gets its OnDestroyThread event.
TEST(OnCreateThread, RetvalNotZeroRefusesTheConnection) {
  TThrSocket server;
  server.LineMode = true;
  Counter destroyed;
  Counter lines;
  ThreadMark created_on;
  ThreadMark destroyed_on;
  // A start value that PeerName would not give, so the final comparison with "" also proves that
  // the handler ran.
  std::string peer_name = "unset";
  server.OnCreateThread = [&](TThrSocket*, void*, std::int32_t* retval) {
    created_on.Set();
    *retval = 1;
  };
  server.OnLineRecieved = [&](TThrSocket*, void*, std::string&, std::int32_t*) { lines.Add(); };
  server.OnDestroyThread = [&](TThrSocket* sender, void*, std::int32_t*) {
    // Read inside the event, while the object still exists.
    peer_name = static_cast<CSocketThread*>(sender)->PeerName();
    destroyed_on.Set();
    destroyed.Add();
  };
  UniqueFd client = ConnectTo(StartListening(server));
  EXPECT_EQ(ReadToEnd(client.Get()), "") << "the refused socket is closed";
  ASSERT_TRUE(destroyed.WaitFor(1));
  server.close();
  EXPECT_EQ(destroyed.Get(), 1);
  EXPECT_EQ(lines.Get(), 0);
  EXPECT_EQ(destroyed_on.Get(), created_on.Get()) << "destroyed at once on the listening thread";
  EXPECT_EQ(peer_name, "") << "a refused connection is never started";
}

// The three cases are an answer over the limit (100 cut to 79), one exactly at it (79 kept whole)
// and an empty one, which falls back to the dotted address.
TEST(PeerName, IsTheLookupAnswerCutTo79CharactersElseTheDottedAddress) {
  const struct {
    std::string answer;
    std::string name;
  } cases[] = {
      {std::string(100, 'n'), std::string(79, 'n')},
      {std::string(79, 'm'), std::string(79, 'm')},
      {"", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TThrSocket server;
    server.LineMode = true;
    Log log;
    Counter lines;
    // Receives the peer's address and logs it, so the test also sees that the lookup was asked
    // about the client.
    server.PeerNameLookup = [&](const sockaddr_in& peer) {
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
      log.Add(std::string("lookup ") + text);
      return c.answer;
    };
    server.OnLineRecieved = [&](TThrSocket* sender, void*, std::string&, std::int32_t*) {
      log.Add(static_cast<CSocketThread*>(sender)->PeerName());
      lines.Add();
    };
    UniqueFd client = ConnectTo(StartListening(server));
    ASSERT_TRUE(SendAll(client.Get(), "x\n"));
    ASSERT_TRUE(lines.WaitFor(1));
    server.close();
    // Two entries in this order mean one lookup for the connection, finished before the first line
    // was handled.
    EXPECT_EQ(log.Entries(), (std::vector<std::string>{"lookup 127.0.0.1", c.name}));
  }
}

// LineMode is left unset, so the handler reads the connection itself. Leaving retval at 0 keeps
// the connection going, and -1 ends it after "bye".
TEST(DataMode, HandlerServesTheConnectionAndEndsItWithMinusOne) {
  TThrSocket server;
  Counter destroyed;
  ThreadMark served_on;
  ThreadMark destroyed_on;
  server.OnDataAvaiable = [&](TThrSocket* sender, void*, std::int32_t* retval) {
    std::string line;
    // GetLine returns nonzero when the peer has closed, on a receive error or on an overlong line;
    // no further line can be served then.
    if (sender->GetLine(line) != 0) {
      *retval = 1;
      return;
    }
    sender->SendLine("got " + line);
    if (line == "bye") {
      served_on.Set();
      *retval = -1;
    }
  };
  server.OnDestroyThread = [&](TThrSocket*, void*, std::int32_t*) {
    destroyed_on.Set();
    destroyed.Add();
  };
  UniqueFd client = ConnectTo(StartListening(server));
  // Both lines may arrive in one receive. "bye" then sits in the connection's own buffer, and the
  // handler has to be called again although the socket has nothing new to read.
  ASSERT_TRUE(SendAll(client.Get(), "a\nbye\n"));
  // Reading to the end also proves that -1 closed the socket, as the client did not close its
  // side.
  EXPECT_EQ(ReadToEnd(client.Get()), "got a\r\ngot bye\r\n");
  ASSERT_TRUE(destroyed.WaitFor(1));
  server.close();
  EXPECT_EQ(destroyed.Get(), 1);
  EXPECT_EQ(destroyed_on.Get(), served_on.Get()) << "the connection thread destroys its object";
}

// A result of 2 stops the connection's thread but keeps the object and its socket until the
// component closes. The test shows this by sending a second line that stays unread.
TEST(ThreadStep, OtherResultEndsTheThreadAndLeavesTheObjectToItsOwner) {
  TThrSocket server;
  server.LineMode = true;
  std::atomic<TThrSocket*> connection{nullptr};
  Counter lines;
  Counter destroyed;
  ThreadMark destroyed_on;
  server.OnLineRecieved = [&](TThrSocket* sender, void*, std::string&, std::int32_t* retval) {
    // Stored before lines is raised, so the test finds the pointer set once WaitFor returns.
    connection = sender;
    lines.Add();
    *retval = 2;
  };
  server.OnDestroyThread = [&](TThrSocket*, void*, std::int32_t*) {
    destroyed_on.Set();
    destroyed.Add();
  };
  UniqueFd client = ConnectTo(StartListening(server));
  ASSERT_TRUE(SendAll(client.Get(), "first\n"));
  ASSERT_TRUE(lines.WaitFor(1));
  // Sent only after the first line was handled. Sent together, both could land in the connection's
  // buffer with one receive, and bytes() would not show the 7 bytes of "second\n".
  ASSERT_TRUE(SendAll(client.Get(), "second\n"));
  // Nobody reads any more, yet the connection stays open.
  ASSERT_TRUE(test::WaitUntil([&] { return connection.load()->bytes() == 7; }));
  EXPECT_EQ(lines.Get(), 1);
  // The thread has ended, yet nothing is destroyed until close does it on the test's thread.
  EXPECT_EQ(destroyed.Get(), 0);
  server.close();
  EXPECT_EQ(destroyed.Get(), 1);
  EXPECT_EQ(destroyed_on.Get(), std::this_thread::get_id());
}

// An exception thrown by a line handler reaches OnLineException with the same sender and user data
// as the other events, and the retval set there decides what becomes of the connection.
TEST(OnLineException, FailureInThreadStepGoesToTheHandler) {
  TThrSocket server;
  server.LineMode = true;
  int marker = 0;
  std::atomic<TThrSocket*> connection{nullptr};
  Log log;
  Counter destroyed;
  server.OnCreateThread = [&](TThrSocket* sender, void* userdata, std::int32_t*) {
    *static_cast<void**>(userdata) = &marker;
    connection = sender;
  };
  server.OnLineRecieved = [](TThrSocket* sender, void*, std::string& line, std::int32_t*) {
    if (line == "boom") throw std::runtime_error("boom");
    sender->SendLine(line);
  };
  server.OnLineException = [&](TThrSocket* sender, void* userdata, std::int32_t* retval) {
    log.Add(std::string(sender == connection ? "sender" : "other") + (userdata == &marker ? " data" : " no data") +
            " retval " + std::to_string(*retval));
    *retval = 1;  // ends the connection
  };
  server.OnDestroyThread = [&](TThrSocket*, void*, std::int32_t*) { destroyed.Add(); };
  UniqueFd client = ConnectTo(StartListening(server));
  ASSERT_TRUE(SendAll(client.Get(), "ok\nboom\n"));
  // The line before the failure was answered normally; the end of the stream follows from the
  // handler's retval of 1.
  EXPECT_EQ(ReadToEnd(client.Get()), "ok\r\n");
  ASSERT_TRUE(destroyed.WaitFor(1));
  server.close();
  EXPECT_EQ(destroyed.Get(), 1);
  // A single entry with retval 0: the handler ran once and found the value not yet changed.
  EXPECT_EQ(log.Entries(), (std::vector<std::string>{"sender data retval 0"}));
}

// With no OnLineException set, the failing line is dropped without an answer and the next one is
// served on the same connection.
TEST(OnLineException, WithoutHandlerTheConnectionGoesOn) {
  TThrSocket server;
  server.LineMode = true;
  server.OnLineRecieved = [](TThrSocket* sender, void*, std::string& line, std::int32_t*) {
    if (line == "boom") throw std::runtime_error("boom");
    sender->SendLine(line);
  };
  UniqueFd client = ConnectTo(StartListening(server));
  ASSERT_TRUE(SendAll(client.Get(), "boom\nnext\n"));
  EXPECT_EQ(ReadUpTo(client.Get(), 6), "next\r\n");
}

// OnCreateThread throws for the first client only. OnListenException sets retval to 0, so the
// second client must be served by the same listening thread.
TEST(OnListenException, HandlerDecidesWhetherListeningGoesOn) {
  TThrSocket server;
  server.LineMode = true;
  server.OnLineRecieved = Echo;
  std::atomic<int> creations{0};
  Counter destroyed;
  Log log;
  server.OnCreateThread = [&](TThrSocket*, void*, std::int32_t*) {
    // The post-increment gives 0 on the first call only, so later connections are created
    // normally.
    if (creations++ == 0) throw std::runtime_error("first one fails");
  };
  // The failure belongs to the listening step and not to a running connection, so there is neither
  // a sender nor user data.
  server.OnListenException = [&](TThrSocket* sender, void* userdata, std::int32_t* retval) {
    log.Add(std::string(sender == nullptr ? "no sender" : "sender") + (userdata == nullptr ? " no data" : " data") +
            " retval " + std::to_string(*retval));
    *retval = 0;  // go on listening
  };
  server.OnDestroyThread = [&](TThrSocket*, void*, std::int32_t*) { destroyed.Add(); };
  std::uint16_t port = StartListening(server);

  UniqueFd first = ConnectTo(port);
  EXPECT_EQ(ReadToEnd(first.Get()), "") << "the failed connection's object is destroyed";
  ASSERT_TRUE(destroyed.WaitFor(1));
  UniqueFd second = ConnectTo(port);
  ASSERT_TRUE(SendAll(second.Get(), "still here\n"));
  // "still here" has 10 characters; with CR LF the reply is 12 bytes.
  EXPECT_EQ(ReadUpTo(second.Get(), 12), "still here\r\n");
  server.close();
  // One object is the failed first connection, the other the second one, which close destroyed.
  EXPECT_EQ(destroyed.Get(), 2);
  EXPECT_EQ(creations.load(), 2);
  // The last wait result: one condition (readable) held.
  EXPECT_EQ(log.Entries(), (std::vector<std::string>{"no sender no data retval 1"}));
}

// Three handlers are waiting for input when close is called. It must wake them, wait until they
// have returned, and destroy each object exactly once on the calling thread.
TEST(Close, DestroysThreeRunningConnectionsAndWaitsForTheirThreads) {
  TThrSocket server;
  std::atomic<int> handlers_left{0};
  Counter destroyed;
  Log destroyed_on;
  const std::thread::id test_thread = std::this_thread::get_id();
  server.OnDataAvaiable = [&](TThrSocket* sender, void*, std::int32_t* retval) {
    std::string line;
    // Waits here for a line; when close stops the connection, GetLine returns nonzero and the code
    // below runs.
    if (sender->GetLine(line) == 0) {
      sender->SendLine("hi " + line);
      return;
    }
    // Stopped by close. Linger so that a close that does not wait for this thread shows.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ++handlers_left;
    // Asks for the object's destruction, which close has begun already: it must not happen twice.
    *retval = 1;
  };
  server.OnDestroyThread = [&](TThrSocket*, void*, std::int32_t*) {
    destroyed_on.Add(std::this_thread::get_id() == test_thread ? "closing thread" : "other thread");
    destroyed.Add();
  };
  std::uint16_t port = StartListening(server);
  std::vector<UniqueFd> clients;
  // The system completes these connects before the component accepts them. With one accept per
  // second after the first, the last client may wait about two seconds for its answer.
  for (int i = 0; i < 3; ++i) clients.push_back(ConnectTo(port));
  for (int i = 0; i < 3; ++i) {
    std::string n = std::to_string(i);
    ASSERT_TRUE(SendAll(clients[i].Get(), n + "\n"));
    // "hi ", one digit and CR LF make 6 bytes. The reply proves that this connection's thread is
    // running before close is called.
    EXPECT_EQ(ReadUpTo(clients[i].Get(), 6), "hi " + n + "\r\n");
  }
  server.close();
  EXPECT_EQ(destroyed.Get(), 3);
  // Raised after the 50 ms pause, so a count below 3 means that close did not wait.
  EXPECT_EQ(handlers_left.load(), 3) << "close returned before the connection threads ended";
  EXPECT_EQ(destroyed_on.Entries(), std::vector<std::string>(3, "closing thread"));
  for (UniqueFd& client : clients) EXPECT_EQ(ReadToEnd(client.Get()), "");
}

TEST(Lifetime, ConnectionEndingItselfWhileItsOwnerClosesIsDestroyedOnce) {
  // Two components at once: one whose connection ends itself while the component is closed,
  // one destroyed without close while its connection runs. Repeated to meet the race often.
  struct Side {
    std::atomic<TThrSocket*> connection{nullptr};
    std::atomic<int> destroyed{0};
    std::atomic<int> other_senders{0};
    UniqueFd client;
    // Declared last, so destroyed first: its handlers write to the members above, which must still
    // exist while it shuts down.
    std::unique_ptr<TThrSocket> server = std::make_unique<TThrSocket>();  // goes first

    // Returns only after an echo has come back, so connection is set and the connection's thread
    // is running when the race begins.
    Side() {
      server->LineMode = true;
      server->OnCreateThread = [this](TThrSocket* sender, void*, std::int32_t*) { connection = sender; };
      server->OnLineRecieved = Echo;
      server->OnDestroyThread = [this](TThrSocket* sender, void*, std::int32_t*) {
        // Counted here and checked later by the test thread, so a wrong sender fails the test
        // whichever thread reports it.
        if (sender != connection) ++other_senders;
        ++destroyed;
      };
      client = ConnectTo(StartListening(*server));
      EXPECT_TRUE(SendAll(client.Get(), "up\n"));
      EXPECT_EQ(ReadUpTo(client.Get(), 4), "up\r\n");
    }
  };
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    Side ending;
    Side running;
    // The client's close makes the connection end itself, while the next line closes its
    // component. Either side may get to the object first.
    ending.client.Reset();
    ending.server->close();
    // Destroys the component without a call to close, so the destructor has to stop the running
    // connection.
    running.server.reset();
    for (Side* side : {&ending, &running}) {
      // Exactly 1 whichever thread won: 0 would be a lost object, 2 a double destruction.
      EXPECT_EQ(side->destroyed.load(), 1);
      EXPECT_EQ(side->other_senders.load(), 0);
    }
  }
}

// A second listenThread on a listening component fails with EINVAL. After close the same object
// can be created again and serves clients with the handlers it already has.
TEST(ListenThread, OnePerComponentAndAgainAfterClose) {
  TThrSocket server;
  server.LineMode = true;
  server.OnLineRecieved = Echo;
  StartListening(server);
  EXPECT_EQ(server.listenThread(5), -1);
  EXPECT_EQ(errno, EINVAL);
  server.close();

  // StartListening binds port 0 again, so the port may differ from the first one.
  UniqueFd client = ConnectTo(StartListening(server));
  ASSERT_TRUE(SendAll(client.Get(), "again\n"));
  EXPECT_EQ(ReadUpTo(client.Get(), 7), "again\r\n");
}

}  // namespace
}  // namespace brivel
