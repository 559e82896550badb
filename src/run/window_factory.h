#pragma once

#include <memory>

#include "run/window.h"

namespace brivel {

// The progress window for this process: the FLTK window when `want_window` holds and an X display
// can be opened, otherwise the headless window (a terminal line and signals). Main thread only;
// at most one window per process.
std::unique_ptr<ProgressWindow> MakeProgressWindow(bool want_window);

}  // namespace brivel
