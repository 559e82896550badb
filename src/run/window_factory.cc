#include "run/window_factory.h"

#include "run/fltk_window.h"
#include "run/headless_window.h"

namespace brivel {

std::unique_ptr<ProgressWindow> MakeProgressWindow(bool want_window) {
  if (want_window) {
    if (std::unique_ptr<ProgressWindow> window = OpenFltkWindow()) return window;
  }
  return std::make_unique<HeadlessWindow>();
}

}  // namespace brivel
