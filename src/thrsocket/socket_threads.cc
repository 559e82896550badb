// The threads of a listening TThrSocket and the lifetimes of its connection objects.
//
// A connection object is in its owner's list from the moment its thread starts until someone
// claims its destruction under the connection lock by setting its destroying flag: its own
// thread when ThreadStep ended the connection, or the owner's close, or any other destroyer.
// Whoever claims it destroys it; the claim happens once. A thread that destroys its own object
// cannot join itself, so it leaves its thread handle in the owner's list of ended threads, which
// the listening thread and close join. Nobody holds the lock while an event fires or while a
// thread is waited for, so a connection thread can always reach the lock to end itself.

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>

#include "thrsocket/thr_socket.h"

namespace brivel {

namespace {

constexpr long kListenWaitSeconds = 1;
constexpr int kPauseAfterAcceptMs = 1000;

}  // namespace

std::int32_t TThrSocket::listenThread(std::int32_t backlog) {
  if (listen(backlog) != 0) return -1;
  std::thread ended;
  {
    MutexLock lock(listen_mutex_);
    if (listening_) {
      errno = EINVAL;
      return -1;
    }
    ended = std::move(listen_thread_);
  }
  if (ended.joinable()) ended.join();
  MutexLock lock(listen_mutex_);
  stop_listening_ = false;
  listening_ = true;
  try {
    listen_thread_ = std::thread([this] { ListenLoop(); });
  } catch (const std::system_error& e) {
    listening_ = false;
    errno = e.code().value();
    return -1;
  }
  return 0;
}

void TThrSocket::ListenLoop() {
  std::int32_t result = 0;
  while (!StopListeningRequested()) {
    JoinEndedThreads(false);
    try {
      result = select(kListenWaitSeconds, 0);
      if (StopListeningRequested() || result == -1) break;
      if (result == 0) continue;
      acceptNewThread(nullptr);
    } catch (...) {
      if (OnListenException) {
        try {
          OnListenException(nullptr, nullptr, &result);
        } catch (...) {
        }
      }
      if (result != 0) break;
      continue;
    }
    if (PauseListening(kPauseAfterAcceptMs)) break;
  }
  MutexLock lock(listen_mutex_);
  listening_ = false;
}

bool TThrSocket::StopListeningRequested() {
  MutexLock lock(listen_mutex_);
  return stop_listening_;
}

bool TThrSocket::PauseListening(int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  MutexLock lock(listen_mutex_);
  while (!stop_listening_) {
    if (!listen_cv_.WaitUntil(listen_mutex_, until)) return stop_listening_;
  }
  return true;
}

void TThrSocket::StopListening() {
  std::thread listener;
  {
    MutexLock lock(listen_mutex_);
    stop_listening_ = true;
    // Called from a handler on the listening thread itself: it ends once the handler returns.
    if (!listen_thread_.joinable() || listen_thread_.get_id() == std::this_thread::get_id()) return;
    listener = std::move(listen_thread_);
  }
  listen_cv_.NotifyAll();
  WakeHandle();  // ends a wait or an accept in progress
  listener.join();
}

std::int32_t TThrSocket::acceptNewThread(void* initial_user_data) {
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  int fd;
  do {
    fd = ::accept4(Handle(), reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;

  // Until its thread runs, the object belongs to this call: every way out destroys it.
  auto connection = std::make_unique<CSocketThread>(this);
  connection->handle_.store(fd);
  void* data = initial_user_data;
  std::int32_t retval = 0;
  try {
    if (OnCreateThread) OnCreateThread(connection.get(), &data, &retval);
  } catch (...) {
    connection->user_data_ = data;
    throw;
  }
  connection->user_data_ = data;
  if (retval != 0) return 0;

  connection->SetPeerName(LookUpPeerName(peer));
  connection->BeforeThread();
  CSocketThread* raw = connection.get();
  {
    MutexLock lock(connections_mutex_);
    connections_.push_back(raw);
    // The connection's owner is this object: the lock held is the one that guards its thread.
    raw->owner_socket_->connections_mutex_.AssertHeld();
    try {
      raw->thread_ = std::thread([raw] { raw->Run(); });
    } catch (...) {
      connections_.pop_back();
      throw;
    }
  }
  connection.release();
  return 0;
}

std::string TThrSocket::LookUpPeerName(const sockaddr_in& peer) const {
  std::string name;
  if (PeerNameLookup) {
    name = PeerNameLookup(peer);
  } else {
    char host[NI_MAXHOST];
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&peer), sizeof peer, host, sizeof host,
                      nullptr, 0, NI_NAMEREQD) == 0) {
      name = host;
    }
  }
  if (name.empty()) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    name = text;
  }
  return name;
}

void TThrSocket::DestroyConnections() {
  std::vector<CSocketThread*> doomed;
  {
    MutexLock lock(connections_mutex_);
    doomed.swap(connections_);
    for (CSocketThread* connection : doomed) {
      connection->owner_socket_->connections_mutex_.AssertHeld();  // this object is its owner
      connection->destroying_ = true;
    }
  }
  for (CSocketThread* connection : doomed) delete connection;
  JoinEndedThreads(true);
}

void TThrSocket::JoinEndedThreads(bool all) {
  std::list<EndedThread> joinable;
  {
    MutexLock lock(connections_mutex_);
    if (all) {
      joinable.splice(joinable.end(), ended_);
    } else {
      for (auto it = ended_.begin(); it != ended_.end();) {
        auto next = std::next(it);
        if (it->finished.load(std::memory_order_acquire)) joinable.splice(joinable.end(), ended_, it);
        it = next;
      }
    }
  }
  for (EndedThread& ended : joinable) ended.thread.join();
}

CSocketThread::CSocketThread(TComponent* AOwner) : TThrSocket(AOwner) {
  if (owner_socket_ != nullptr) MaxLineLength = owner_socket_->MaxLineLength;
}

CSocketThread::~CSocketThread() {
  TThrSocket* owner = owner_socket_;
  std::thread thread;
  if (owner != nullptr) {
    MutexLock lock(owner_socket_->connections_mutex_);
    destroying_ = true;
    std::erase(owner_socket_->connections_, this);
    thread = std::move(thread_);
  }
  if (owner != nullptr && owner->OnDestroyThread) {
    std::int32_t retval = 0;
    try {
      owner->OnDestroyThread(this, user_data_, &retval);
    } catch (...) {
      // A destructor cannot pass the failure on; the object goes all the same.
    }
  }
  if (thread.joinable()) {
    stop_.store(true);
    WakeHandle();  // ends a receive or send the thread waits in
    thread.join();
  }
  CloseHandle();
}

void CSocketThread::BeforeThread() {}

std::int32_t CSocketThread::ThreadStep() {
  std::int32_t retval = 0;
  TThrSocket* owner = owner_socket_;
  if (owner == nullptr) return retval;
  if (owner->LineMode) {
    std::string line;
    if (GetLine(line) == 0) {
      if (owner->OnLineRecieved) owner->OnLineRecieved(this, user_data_, line, &retval);
    } else if (!StopRequested()) {
      retval = 1;
    }
  } else if (owner->OnDataAvaiable) {
    owner->OnDataAvaiable(this, user_data_, &retval);
  }
  return retval;
}

void CSocketThread::Run() {
  TThrSocket* owner = owner_socket_;
  std::int32_t result = 0;
  while (!StopRequested()) {
    try {
      result = ThreadStep();
    } catch (...) {
      if (owner->OnLineException) {
        try {
          owner->OnLineException(this, user_data_, &result);
        } catch (...) {
        }
      }
    }
    if (result != 0) break;
  }
  if (result != 1 && result != -1) return;

  EndedThread* ended = nullptr;
  {
    MutexLock lock(owner_socket_->connections_mutex_);
    if (destroying_) return;  // a destroyer has claimed the object and waits for this thread
    destroying_ = true;
    std::erase(owner_socket_->connections_, this);
    ended = &owner_socket_->ended_.emplace_back();
    ended->thread = std::move(thread_);
  }
  delete this;
  ended->finished.store(true, std::memory_order_release);
}

void CSocketThread::SetPeerName(const std::string& name) {
  size_t length = std::min(std::strlen(name.c_str()), sizeof peer_name_ - 1);
  std::memcpy(peer_name_, name.data(), length);
  peer_name_[length] = '\0';
}

}  // namespace brivel
