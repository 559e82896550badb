#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "pop3/xn_popper.h"
#include "store/uidl_register.h"

namespace brivel {

// What one POP3 session owes the unique-id register. A message's unique id is entered only once
// its text is known to have been its own and whole: the server went on with a status line in
// order after it (the reply to the next command, or to "QUIT"). A text that ran into the next
// reply, or a session that broke before the next status line, leaves the id out: the next run
// fetches the message again, and the Message-ID register with its sums keeps it from being
// stored twice. The id of a message deleted on the server is given up only once "QUIT" was
// answered "+OK": until then the server may still hold the message.
//
// The messages must outlive this object (they live until the component's Clear). One thread.
class MessageCredits {
 public:
  // `unique_ids` may be null (no unique ids kept): then nothing is owed.
  explicit MessageCredits(UidlRegister* unique_ids) : unique_ids_(unique_ids) {}

  // `message` was stored, or found stored already; its id is entered once it is followed.
  void Owe(const TXnPopperMessage& message, std::optional<std::string> identifier);
  // Enters the ids of the owed messages that `popper` has seen followed by now.
  void Settle(const TXnPopper& popper);
  // The deletion of `message` was asked for.
  void Deleting(const TXnPopperMessage& message);
  // The session is over: the ids still owed are entered when followed now (by the "+OK" to
  // "QUIT"), the others never; with `quit_confirmed` the ids of the deleted messages are given
  // up.
  void End(const TXnPopper& popper, bool quit_confirmed);

 private:
  struct Owed {
    const TXnPopperMessage* message;
    std::optional<std::string> identifier;
  };
  UidlRegister* unique_ids_;
  std::deque<Owed> owed_;
  std::vector<const TXnPopperMessage*> deleted_;  // alive until the session's Clear
};

}  // namespace brivel
