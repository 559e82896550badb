#pragma once

#include <functional>

namespace brivel {

// Called by long-running work (socket waits, decoders) so that the application can handle its
// pending events: repaints, the Cancel button, signals. An empty hook is skipped. The hook runs on
// the calling thread and must return quickly when nothing is pending.
using ProcessEventsHook = std::function<void()>;

inline void RunHook(const ProcessEventsHook& hook) {
  if (hook) hook();
}

}  // namespace brivel
