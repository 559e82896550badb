#pragma once

// ThrSocket: a TCP/IPv4 client and server component. One TThrSocket is either a client socket
// (socket/create, connect, send and receive lines) or a listening component: listenThread starts
// a listening thread that accepts each incoming connection into a CSocketThread owned by the
// component and runs one connection thread per connection. The traffic of a connection is
// reported through the events of the listening component, line by line (LineMode set) or as
// calls that tell the handler to serve the connection (LineMode clear).
//
// Results follow the socket layer: 0 or a count on success, -1 on failure with errno telling the
// cause. Nothing is shown or logged by the component.
//
// Threads and lifetimes:
// - The thread that makes a component sets its events, LineMode, MaxLineLength and
//   PeerNameLookup before listenThread (or connect) and leaves them alone while the component's
//   threads run; that same thread calls close and destroys the component.
// - Events fire on the listening thread (OnCreateThread, OnListenException, OnDestroyThread of a
//   refused connection), on connection threads (OnDataAvaiable, OnLineRecieved, OnLineException,
//   OnCommunication of their traffic, OnDestroyThread of a connection that ends itself) and on the
//   thread that destroys a connection object (OnDestroyThread). Handlers must be safe there.
// - A handler never destroys the connection object it was called for, and never closes or
//   destroys the listening component (both would wait for the handler's own thread). It ends a
//   connection by setting *retval to 1 or -1.
// - close and destruction of a listening component stop its listening thread, destroy every
//   connection object it owns and return only when all of its threads have ended: the component
//   outlives every use of it by its threads. Each connection object is destroyed exactly once,
//   either by its own thread (result 1 or -1) or by its owner.

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/mutex.h"

namespace brivel {

// The owner relation of components. An owner does not destroy the components it owns in
// general; a listening TThrSocket destroys its connection objects itself (see close).
class TComponent {
 public:
  explicit TComponent(TComponent* AOwner) : owner_(AOwner) {}
  virtual ~TComponent() = default;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const { return owner_; }

 private:
  TComponent* const owner_;
};

class TThrSocket;
class CSocketThread;

// Plain event: Sender (the TThrSocket or CSocketThread concerned, or none), userdata, retval
// (points at a result the handler may set; it holds 0 unless the event says otherwise).
using TThrSocketEvent = std::function<void(TThrSocket* Sender, void* userdata, std::int32_t* retval)>;
// Line event: as above with the text line, which the handler may change.
using TThrSocketLineEvent =
    std::function<void(TThrSocket* Sender, void* userdata, std::string& line, std::int32_t* retval)>;

class TThrSocket : public TComponent {
 public:
  // Opens nothing: the socket handle is -1 until socket or create.
  explicit TThrSocket(TComponent* AOwner = nullptr);
  // close when a socket is open; waits for every thread of the component (see the top).
  ~TThrSocket() override;

  // The socket library start-up has succeeded in this process (always, once create ran: the
  // socket layer needs no start-up).
  static inline std::atomic<bool> bInitialized{false};

  // Opens a socket of that family, type and protocol. An open socket is closed first.
  std::int32_t socket(int type, int protocol, int family);
  // Binds to `address` in dotted form ("127.0.0.1"), or to every local address when none is
  // given, at `port`. An address text that does not convert: -1 with errno EINVAL, nothing bound.
  std::int32_t bind(std::uint16_t port, const char* address = nullptr);
  std::int32_t listen(std::int32_t backlog);
  // listen, then starts the listening thread: it waits at most 1 s at a time for a connection,
  // accepts it with acceptNewThread and then pauses 1 s, so at most one connection is accepted
  // per second and others wait in the backlog. -1 when listen fails, when a listening thread of
  // this component runs already (errno EINVAL), or when no thread can be started.
  std::int32_t listenThread(std::int32_t backlog);
  // Accepts one pending connection and hands its handle to `target` (whose open socket is closed
  // first); on failure the target's handle is -1. `address` and `length` may be null.
  std::int32_t accept(TThrSocket& target, sockaddr* address, socklen_t* length);
  // Accepts one connection into a new CSocketThread owned by this component, fires
  // OnCreateThread (a retval other than 0 refuses the connection: its object is destroyed at
  // once), looks up the peer's name and starts the connection thread. 0, or -1 when accepting
  // fails. Runs on the listening thread, or on the owning thread of a component without one.
  std::int32_t acceptNewThread(void* initial_user_data);
  // Connects to `host` (dotted address, else a host name whose first IPv4 address is used) at
  // `port`. A host that neither converts nor resolves: -1 with errno EINVAL.
  std::int32_t connect(const char* host, std::uint16_t port);
  // Start-up, socket(type, 0, AF_INET) and bind in one. When binding fails the socket is closed
  // again and errno tells the bind's cause.
  std::int32_t create(std::uint16_t port, int type, const char* address = nullptr);
  // Nothing when no socket is open. Else stops the listening thread, destroys the connection
  // objects this component owns one after the other (each fires OnDestroyThread and is waited
  // for), waits for connection threads that are ending themselves, then closes the socket.
  void close();

  // Once, as the socket layer's send (never raises SIGPIPE) and recv; EINTR is retried.
  std::int32_t send(const void* data, std::int32_t length, int flags);
  std::int32_t receive(void* buffer, std::int32_t length, int flags);
  // Waits at most that long until the socket is readable, writable or in error; the number of
  // these conditions that hold, 0 on time-out, -1 on failure (no socket open: EBADF). Any
  // descriptor number works.
  std::int32_t select(long seconds, long microseconds);

  // Sends `text` up to its first NUL byte, retrying partial sends, and after would-block or
  // no-buffer-space results, 100 ms apart. The number of bytes sent: less than the length only
  // when another send error ended the loop.
  std::int32_t SendString(const std::string& text);
  // Reports a copy of `line` through the owner's OnCommunication (when the owner is a
  // TThrSocket), then sends it followed by CR LF. The result of SendString.
  std::int32_t SendLine(const std::string& line);
  // Sends the rest of the file open on descriptor `fd` as Base64 lines of 76 characters (57
  // bytes each, the last line shorter and padded with "="), each through SendLine. `limit` is
  // the number of lines that may be sent, -2 for no limit. 1 when the file's end, the limit or
  // a read error was reached; 0 when a line could not be sent whole. The caller opens, positions
  // and closes the file.
  std::int32_t SendBinaryFile(int fd, std::int32_t limit);
  // Appends the next received line to `line`: bytes up to a line feed, every CR dropped (a lone
  // CR ends nothing). Fires the owner's OnCommunication with `line` (when the owner is a
  // TThrSocket); what the handler leaves there is what the caller gets. 0; -1 when the peer closed
  // the connection, -2 on a receive error; in both cases the bytes taken so far stay appended and
  // the receive buffer is emptied. -3 when the line would grow beyond MaxLineLength: what it
  // holds so far stays appended, the rest stays unread, and the connection is of no further use
  // (in line mode it ends, as after -1).
  std::int32_t GetLine(std::string& line);

  // FIONBIO 0 and 1: the socket layer's result.
  std::int32_t blockingmode();
  std::int32_t nonblockingmode();
  // How many received bytes can be read without blocking; -1 when the query fails.
  std::int32_t bytes();

  int Handle() const { return handle_.load(); }
  // The port the socket is bound to (0 when it is not bound or none is open).
  std::uint16_t LocalPort() const;
  void* UserData() const { return user_data_; }
  void SetUserData(void* data) { user_data_ = data; }

  // Events; an unset one is skipped. A connection object fires its owner's events, never its own.
  // - OnCreateThread (listening thread): a connection object was made; userdata is a void**
  //   holding the initial user data, through which the handler may store the connection's user
  //   data; a retval other than 0 refuses the connection.
  // - OnDataAvaiable (connection thread, LineMode clear): serve Sender, normally by GetLine or
  //   receive on it; retval is ThreadStep's result. Without a handler the connection thread
  //   calls ThreadStep over and over until it is stopped.
  // - OnLineRecieved (connection thread, LineMode set): one received line; retval as above.
  // - OnLineException (connection thread): ThreadStep raised; retval points at the thread's
  //   current result, which the handler may change.
  // - OnDestroyThread: a connection object is being destroyed; retval is ignored. When another
  //   thread destroys a running connection, this fires before the connection thread is stopped,
  //   so that thread may still be inside a handler.
  // - OnListenException (listening thread): waiting or accepting raised; Sender and userdata
  //   none; retval holds the last wait result, and not 0 afterwards ends the listening thread.
  // - OnCommunication (thread of the traffic): every line that SendLine sends (a copy, without
  //   CR LF) and every line that GetLine receives (the caller's text) by objects this one owns.
  TThrSocketEvent OnDataAvaiable;
  TThrSocketEvent OnDestroyThread;
  TThrSocketEvent OnCreateThread;
  TThrSocketEvent OnListenException;
  TThrSocketEvent OnLineException;
  TThrSocketLineEvent OnLineRecieved;
  TThrSocketLineEvent OnCommunication;
  // On a listening component: connections are served line by line.
  bool LineMode = false;
  // The longest line GetLine hands out (the CRs it drops do not count), so that a peer cannot
  // make the program hold an endless line; 0 or less: no limit. A connection object takes the
  // value of its listening component when it is made.
  std::int32_t MaxLineLength = 1 << 20;
  // The address-to-name lookup for the peers of this listening component, run on the listening
  // thread; an empty answer means no name (the dotted address is used). Unset: the system's
  // reverse lookup.
  std::function<std::string(const sockaddr_in& peer)> PeerNameLookup;

 private:
  friend class CSocketThread;

  // Closes the socket descriptor only.
  void CloseHandle() EXCLUDES(handle_mutex_);
  // Shuts the socket down in both directions, which wakes a thread waiting in it.
  void WakeHandle() EXCLUDES(handle_mutex_);
  // Fires the owner's OnCommunication with `line` when the owner is a TThrSocket.
  void ReportLine(std::string& line);

  // A connection thread that destroyed its own object; joined once it has finished.
  struct EndedThread {
    std::thread thread;
    std::atomic<bool> finished{false};
  };

  void ListenLoop() EXCLUDES(listen_mutex_);
  bool StopListeningRequested() EXCLUDES(listen_mutex_);
  // Pauses up to `ms`; true when the listening thread is asked to stop.
  bool PauseListening(int ms) EXCLUDES(listen_mutex_);
  void StopListening() EXCLUDES(listen_mutex_);
  void DestroyConnections() EXCLUDES(connections_mutex_);
  // Joins every ended thread (all = true) or those that have finished.
  void JoinEndedThreads(bool all) EXCLUDES(connections_mutex_);
  std::string LookUpPeerName(const sockaddr_in& peer) const;

  std::atomic<int> handle_{-1};
  Mutex handle_mutex_;  // pairs a handle's shutdown or close with its current value
  TThrSocket* const owner_socket_;  // the owner when it is a TThrSocket: whose events fire
  char buffer_[8000];
  std::int32_t fill_ = 0;
  std::int32_t position_ = 0;
  void* user_data_ = nullptr;

  // The connection lock: guards connections_, ended_ and the connection objects' destroying
  // flag and thread handle. Never held while an event fires or a thread is waited for.
  Mutex connections_mutex_;
  std::vector<CSocketThread*> connections_ GUARDED_BY(connections_mutex_);
  std::list<EndedThread> ended_ GUARDED_BY(connections_mutex_);

  Mutex listen_mutex_;
  CondVar listen_cv_;  // stop_listening_ set
  std::thread listen_thread_ GUARDED_BY(listen_mutex_);
  bool stop_listening_ GUARDED_BY(listen_mutex_) = false;
  bool listening_ GUARDED_BY(listen_mutex_) = false;
};

// One accepted connection, owned by the listening TThrSocket that accepted it; every event it
// fires is an event of that owner. Made by acceptNewThread; destroyed by its own thread when
// ThreadStep gives 1 or -1, else by its owner's close or destruction. (An object made by hand
// has no thread and is not among the owner's connections; its maker destroys it.)
class CSocketThread : public TThrSocket {
 public:
  explicit CSocketThread(TComponent* AOwner);
  // Fires the owner's OnDestroyThread; when the connection thread runs, stops it (its socket is
  // shut down, which ends a receive it waits in) and waits for it to end; closes the socket.
  // Never called from a handler on the object's own connection thread (it would wait for
  // itself); a handler ends its connection through retval.
  ~CSocketThread() override;

  // Called once on the listening thread right before the connection thread starts.
  virtual void BeforeThread();
  // Serves the connection once; the connection thread calls it until it gives a result other
  // than 0 or is stopped. Line mode: one line through OnLineRecieved; a failed GetLine gives 1
  // (0 once the thread is asked to stop). Data mode: OnDataAvaiable serves the connection. The
  // result is the handler's retval: 1 or -1 end the connection and destroy this object, any
  // other value but 0 ends the thread and leaves the object to its owner.
  virtual std::int32_t ThreadStep();

  // The peer's host name, else its dotted address; at most 79 characters.
  const char* PeerName() const { return peer_name_; }
  // The connection thread has been asked to stop (its object is being destroyed): a handler
  // whose GetLine or receive failed can tell a stop from the peer's close.
  bool StopRequested() const { return stop_.load(); }

 private:
  friend class TThrSocket;

  void Run();
  void SetPeerName(const std::string& name);

  std::atomic<bool> stop_{false};
  bool destroying_ GUARDED_BY(owner_socket_->connections_mutex_) = false;
  std::thread thread_ GUARDED_BY(owner_socket_->connections_mutex_);
  char peer_name_[80] = {};
};

// Records TThrSocket and CSocketThread on the component page "Internet".
void Register();

}  // namespace brivel
