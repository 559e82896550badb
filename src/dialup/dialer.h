#pragma once

#include <string>

#include "platform/os/event_hook.h"

namespace brivel {

// The dial-up connection: tests whether a dial-up link is up, dials a phonebook entry when none
// is, and hangs up at the end the link that it dialled itself.
//
// No operation throws or shows anything; the texts returned describe what happened for a reader
// and decide nothing. IsOnline and DialUp run on the main thread. HangUp and FreeDialUp run in the
// close path, which may begin on another thread (the watchdog's) while DialUp is still waiting, or
// on the main thread from inside DialUp's event hook.
class Dialer {
 public:
  virtual ~Dialer() = default;

  // True when the first dial-up link is up.
  virtual bool IsOnline() = 0;
  // Dials `entry`, with `number` in place of the entry's own number when it is not empty. Makes
  // no dial while any dial-up link exists, in whatever state. Synchronous: returns when the link
  // is up or the dial has failed, running `process_events` about every 10 ms meanwhile.
  virtual std::string DialUp(const std::string& entry, const std::string& number,
                             const ProcessEventsHook& process_events) = 0;
  // Hangs up the link that DialUp made, and ends a dial still in progress; a link that was up
  // before, or that someone else made, is left alone. Once it has run, DialUp dials no more.
  virtual std::string HangUp() = 0;
  // Releases what the dialer holds; safe to call when nothing was loaded, and more than once.
  virtual void FreeDialUp() = 0;
};

}  // namespace brivel
