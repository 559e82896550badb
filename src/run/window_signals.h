#pragma once

#include <atomic>
#include <functional>

namespace brivel {

// Signals that stand for the progress window's controls, for a window with a display and one
// without alike: SIGINT for the Cancel button, SIGTERM and SIGHUP for the close box.
//
// The handlers only count; the window acts on them on the main thread with Dispatch. The first
// SIGINT is a click of Cancel while the button is shown; a second one, while the cancelled run
// still waits (for a silent server, say), is the close box, so a person can always end the run
// at once; with the button hidden the first SIGINT is the close box already. Installed by the
// constructor, the old handlers restored by the destructor. At most one at a time.
class WindowSignals {
 public:
  WindowSignals();
  ~WindowSignals();
  WindowSignals(const WindowSignals&) = delete;
  WindowSignals& operator=(const WindowSignals&) = delete;

  // True when a signal waits for Dispatch: two plain reads.
  bool Pending() const {
    return interrupts_.load(std::memory_order_relaxed) != 0 || close_.load(std::memory_order_relaxed) != 0;
  }
  // Acts on the signals that came since the last call: `cancel_click` for a click of Cancel,
  // `close` (once) for the close box.
  void Dispatch(bool cancel_visible, const std::function<void()>& cancel_click, const std::function<void()>& close);

 private:
  static void OnInterrupt(int);
  static void OnCloseSignal(int);

  // Written by the signal handlers.
  static inline std::atomic<int> interrupts_{0};
  static inline std::atomic<int> close_{0};
  bool cancel_clicked_ = false;
};

}  // namespace brivel
