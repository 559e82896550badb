#pragma once

// A POP3 server for fuzzing the client's dialogue: a mailbox that lasts across sessions and a
// server that misbehaves at random, each session by a plan drawn from a seed. Messages leave the
// mailbox only when a session's QUIT is answered "+OK" after their DELE; a session that drops, or
// whose QUIT is refused or dropped, removes nothing. Every message carries a marker of its own (in
// its Message-ID, as its first and last body lines), so a checker can tell whether a stored file
// holds one message's whole body.

#include <bitset>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/os/mutex.h"

namespace brivel::testsupport {

// The ways the server misbehaves. Each one can be switched on or off on its own.
enum class Pop3Fault {
  kDrop,             // the connection dropped at a random byte of a reply
  kSplitWrites,      // replies written a byte at a time or in random pieces
  kUndoubledDots,    // texts sent without doubling their leading dots
  kUnsolicited,      // "-ERR" or "+OK" lines that answer no command, before or after a reply
  kReorder,          // two pipelined replies sent in swapped order (PIPELINING offered)
  kRefusals,         // any command refused with "-ERR", QUIT included
  kWrongListSizes,   // LIST gives sizes that are not the texts' own
  kWrongOctets,      // "+OK n octets" of RETR with a wrong n
  kReusedIds,        // UIDL gives one message the unique id of another, for this session
  kChangingIds,      // unique ids given anew before a session, and kept so (swapped, fresh, reused)
  kSharedMessageId,  // a new message that carries the Message-ID of an earlier one
  kNoMessageId,      // a new message without Message-ID
  kQuitRefused,      // QUIT answered "-ERR": nothing removed
  kQuitDropped,      // QUIT read, then the connection dropped unanswered: nothing removed
  kCutLastLine,      // a status line cut without its line end (e.g. "+OK de"), then dropped
  kCapabilities,     // CAPA, PIPELINING, UIDL and TOP offered or not at random
  kTopWhole,         // TOP answered with the whole text, whatever line count was asked for
  kCount
};
using Pop3FaultSet = std::bitset<static_cast<size_t>(Pop3Fault::kCount)>;

std::string_view Pop3FaultName(Pop3Fault fault);
std::optional<Pop3Fault> Pop3FaultNamed(std::string_view name);
Pop3FaultSet AllPop3Faults();
// "drop,reorder": the set; throws std::invalid_argument for an unknown name. "all" and "none".
Pop3FaultSet ParsePop3Faults(std::string_view list);
std::string Pop3FaultList(const Pop3FaultSet& faults);

// splitmix64 of `a` and `b`: the seed of one part of a campaign.
uint64_t MixSeed(uint64_t a, uint64_t b);

struct FuzzMessage {
  std::string marker;  // unique; also in the Message-ID, unless the message has none
  std::string text;    // the whole message, CR LF line ends
  std::string body;    // what follows the header's empty line: what a stored file must hold
  std::string uid;     // the unique id the server keeps for it (kChangingIds changes it)
  int arrived = 0;     // the run before which it was delivered
};

// Where the server calls its kill hook in a session (the campaign kills the client there).
enum class KillPoint {
  kNone,
  kInside,  // at a random byte of a random reply
  kAfter,   // once the connection is closed: while the client finishes its run
};

// What one session did, for reports and replays.
struct FuzzSession {
  int run = 0;
  int connection = 0;  // within its run
  std::string plan;    // the faults and choices of the session
  Pop3FaultSet faults;  // the faults of its plan
  std::vector<std::string> transcript;
  std::vector<std::string> removed;  // markers removed by its QUIT
  bool quit_answered = false;
};

// The server on 127.0.0.1, a port of its own, one connection at a time on its own thread. Started
// by the constructor, stopped by Stop or the destructor. The mailbox is changed (Deliver) only
// between sessions, from the thread that owns the server, after Settle.
class FuzzPop3Server {
 public:
  // `first_message` numbers the markers, so that servers of one campaign never share one.
  FuzzPop3Server(uint64_t seed, Pop3FaultSet faults, int first_message = 0);
  ~FuzzPop3Server();
  FuzzPop3Server(const FuzzPop3Server&) = delete;
  FuzzPop3Server& operator=(const FuzzPop3Server&) = delete;

  int Port() const { return port_; }
  void Stop() EXCLUDES(mutex_);

  // Adds a new message drawn from `rng`, of one of a few sizes (so that messages of equal size
  // are common), now and then with the Message-ID of an earlier one or without one, as the
  // faults allow.
  const FuzzMessage& Deliver(std::mt19937_64& rng, int run) EXCLUDES(mutex_);
  // The connections from now on belong to run `run`, with the plan of seed, run and connection,
  // and `kill` as the session's kill point. The hook is called on the server's thread.
  void BeginRun(int run, KillPoint kill, std::function<void()> kill_hook) EXCLUDES(mutex_);
  // Waits until no connection is served and none is waiting to be accepted; false when the
  // bound ran out.
  bool Settle(std::chrono::milliseconds bound) EXCLUDES(mutex_);

  // The messages still in the mailbox, in order.
  std::vector<FuzzMessage> Mailbox() const EXCLUDES(mutex_);
  // Every message delivered, by marker order of delivery.
  const std::vector<FuzzMessage>& Delivered() const { return delivered_; }
  // The sessions served so far.
  std::vector<FuzzSession> Sessions() const EXCLUDES(mutex_);
  int Connections() const EXCLUDES(mutex_);

  // Session behaviour that a test may pin: forced on for every session (the other faults of the
  // set still come at random). The faults of messages (shared-message-id, no-message-id) pinned
  // come with most messages delivered instead of a few.
  Pop3FaultSet Always;

 private:
  struct Connection;
  void Run() EXCLUDES(mutex_);
  void Serve(int fd) EXCLUDES(mutex_);

  uint64_t seed_;
  Pop3FaultSet faults_;
  int next_message_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  int port_ = 0;
  std::vector<FuzzMessage> delivered_;

  mutable Mutex mutex_;
  CondVar changed_;  // a session ended
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool in_session_ GUARDED_BY(mutex_) = false;
  int run_ GUARDED_BY(mutex_) = 0;
  int connection_in_run_ GUARDED_BY(mutex_) = 0;
  KillPoint kill_ GUARDED_BY(mutex_) = KillPoint::kNone;
  std::function<void()> kill_hook_ GUARDED_BY(mutex_);
  std::vector<FuzzMessage> mailbox_ GUARDED_BY(mutex_);
  std::vector<std::string> removed_uids_ GUARDED_BY(mutex_);  // the ids of removed messages, for reuse
  std::vector<FuzzSession> sessions_ GUARDED_BY(mutex_);
  std::thread thread_;
};

}  // namespace brivel::testsupport
