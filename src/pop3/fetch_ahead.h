#pragma once

// FetchAhead: which commands of a POP3 session go to the server ahead of their message's turn,
// and when. The session (TXnPopper) reads the replies; this unit decides what may be on the way.
//
// Two ways to go ahead:
// - One at a time (a server that does not list PIPELINING): a request waits until the reply to
//   the command before it lies whole in the receive buffer, so the server never has a second
//   command while it answers one; at most kMaxWaiting requests wait, and what lies unread is
//   bounded by AheadLimit().
// - Pipelined (the server lists PIPELINING): up to kMaxInFlight commands of messages ("retr",
//   "top") are on the way at once, while the listed sizes of the replies due and of those read
//   ahead of their turn stay within PipelineLimit(), and no more than ReceiveLimit() is taken in
//   from the connection while the caller is busy. Waiting requests go together, in one write,
//   once no more than kRefillAt are on the way. A "dele" of Delete goes at once, behind them; one
//   asked for ahead (Request) goes with the next write, and its reply is judged when it is read
//   (TXnPopper::SettleDeletes).
//
// Replies come in the order the commands went; each request is an entry that passes from
// waiting to sent, then to read (by its own message, or ahead of its turn into an EarlyReply that
// waits for its message). Everything runs on the session's thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>

#include "platform/text_lines.h"
#include "pop3/reply_end.h"

namespace brivel {

class TXnPopperMessage;

// The commands of a message that may go ahead of its turn.
enum class FetchCommand { kRetrieve, kTop, kDelete };

// A reply read before its message asked for it, kept until it does.
struct EarlyReply {
  std::string status;               // the status line as received
  std::unique_ptr<TextLines> text;  // the text after "+OK" to "retr" or "top"
};

class FetchAhead {
 public:
  // What the scheduler needs of the session.
  class Link {
   public:
    // Queues the command of `message`, with its events, for the next Flush.
    virtual void SendCommand(TXnPopperMessage& message, FetchCommand command, int top_lines) = 0;
    // Sends the commands queued since the last Flush in one write; may throw the socket layer's
    // errors.
    virtual void Flush() = 0;
    // The received bytes not handed out yet, and where they begin in the stream.
    virtual std::string_view UnreadBytes() const = 0;
    virtual uint64_t UnreadAt() const = 0;
    // Takes in what has arrived, without waiting, while fewer than `limit` bytes lie unread.
    virtual void TakeIn(size_t limit) = 0;
    // Connected, and no cancel asked for.
    virtual bool MaySend() const = 0;

   protected:
    ~Link() = default;
  };

  enum class Phase {
    kWaiting,    // not sent yet
    kSent,       // its reply is due
    kReading,    // its message is reading the reply
    kAbandoned,  // its message stopped reading in the middle of the text: the rest is due
    kArrived,    // read ahead of its turn: `early` holds the reply
  };

  struct Entry {
    TXnPopperMessage* message = nullptr;
    FetchCommand command = FetchCommand::kRetrieve;
    int top_lines = 0;
    int32_t size = 0;  // the message's listed size
    Phase phase = Phase::kWaiting;
    // When the command went, bytes lay unread beyond every reply due: the server sent something
    // unasked, and what is read as this command's reply may be no reply to it.
    bool unasked_before = false;
    EarlyReply early;
  };

  static constexpr size_t kMaxWaiting = 3;
  static constexpr size_t kMaxInFlight = 16;
  static constexpr size_t kRefillAt = kMaxInFlight / 2;
  // Bounds of AheadLimit().
  static constexpr size_t kAheadLimit = (8 << 20) - (128 << 10);
  static constexpr size_t kWholeLimit = 64 << 20;
  // PipelineLimit() beyond the largest reply.
  static constexpr size_t kPipelineSlack = 8 << 20;
  static constexpr std::chrono::microseconds kReceiveInterval{100};

  explicit FetchAhead(Link& link) : link_(link) {}
  FetchAhead(const FetchAhead&) = delete;
  FetchAhead& operator=(const FetchAhead&) = delete;

  // Pipelined or one at a time; set when the server's capabilities are known.
  void SetPipelining(bool on) { pipelining_ = on; }
  bool Pipelining() const { return pipelining_; }
  // Whether each message gets a "dele" once stored. A "dele" has the replies sent before it read
  // ahead of their turn, so then no more than about one largest message is asked for at once.
  void SetDeleting(bool on) { deleting_ = on; }

  // Asks for `command` of `message` ahead of its turn ("top" and "dele" only when pipelined).
  // One at a time it goes at once when nothing is due, and otherwise when the rules above allow;
  // pipelined it waits for the next SendWaiting, so that requests made together go together. False,
  // and nothing asked, when the message has that command asked for already, or when as many
  // requests wait as may (kMaxWaiting, or twice kMaxInFlight when pipelined; a "dele" always
  // waits its turn). May throw the socket
  // layer's errors when the command goes at once.
  bool Request(TXnPopperMessage& message, FetchCommand command, int top_lines, int32_t size);

  // The entry of `message` for `command`, or null. Valid until the next call that changes the
  // entries.
  Entry* Find(const TXnPopperMessage& message, FetchCommand command);
  // The first entry whose reply is due (sent, being read or abandoned), or null: its reply is the
  // next in the stream.
  Entry* Due();
  // Sends `entry` now (a new entry for `message` when null), whatever the limits, behind every
  // command sent already and before those that wait. Returns the entry, now kSent.
  Entry& SendNow(Entry* entry, TXnPopperMessage& message, FetchCommand command, int top_lines, int32_t size);
  // The entry's message is done with it (read, or its early reply taken): it is removed.
  void Done(Entry& entry);
  // Sends what waits, as far as the rules allow (nothing after a cancel or without a connection).
  void SendWaiting();
  // For the application's event processing while it stores a message: takes in what has
  // arrived (up to the limit) and sends what may go. Cheap when called often: it looks at the
  // connection at most every kReceiveInterval. Never throws.
  void ReceiveAhead();

  // Sends every "dele" that waits, now, also after a cancel: they are for stored messages.
  void SendDeletes();
  // True while a "dele" asked for ahead has not had its reply read.
  bool DeletesOutstanding() const;

  // Forgets every entry (a new connection, a dropped one, Clear).
  void Forget();
  // True while a reply is due or read ahead.
  bool Outstanding() const;

  // How much may lie unread one at a time: room for the largest reply due (its listed size and a
  // sixteenth), at least kAheadLimit and at most kWholeLimit.
  size_t AheadLimit() const;
  // The listed bytes that may be due or held read ahead when pipelined: twice the largest listed
  // size among them and the first waiting request (so that the next large message is asked for
  // while one is read), once when deleting, and kPipelineSlack.
  size_t PipelineLimit() const;
  // How much is taken in unread ahead of its reader when pipelined: the largest listed size among
  // the replies due and kPipelineSlack. The server holds the rest of what was asked for.
  size_t ReceiveLimit() const;

 private:
  using Entries = std::list<Entry>;

  // Whether the reply to the last command sent lies whole in the receive buffer.
  bool LastReplyReceived();
  bool MayGo(const Entry& entry) const;
  // Commands of texts whose replies are due.
  size_t TextsInFlight() const;
  void Send(Entries::iterator entry);
  Entries::iterator FirstWaiting();

  Link& link_;
  bool pipelining_ = false;
  bool deleting_ = false;
  Entries entries_;  // in the order the commands went (or will go): sent first, then waiting
  // Where the reply to the last command sent begins in the stream, and how far its end is found
  // (one at a time only).
  uint64_t last_begin_ = 0;
  bool last_known_ = false;  // false: where it begins is not known (it went while others were due)
  ReplyScan last_scan_;
  bool last_text_ = true;
  std::chrono::steady_clock::time_point last_receive_{};
  unsigned receive_calls_ = 0;
};

}  // namespace brivel
