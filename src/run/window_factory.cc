/*
 * Chooses the progress window: a null from OpenFltkWindow falls through to the headless one, so
 * callers get a window.
 */
#include "run/window_factory.h"

#include "run/fltk_window.h"
#include "run/headless_window.h"

namespace brivel {

std::unique_ptr<ProgressWindow> MakeProgressWindow(const WindowChoice& choice) {
  if (choice.window) {
    if (std::unique_ptr<ProgressWindow> window = OpenFltkWindow()) return window;
  }
  return std::make_unique<HeadlessWindow>(choice.progress_line);
}

}  // namespace brivel
