#pragma once

#include <memory>

#include "run/window.h"

namespace brivel {

// What the program's switches ask of the window.
struct WindowChoice {
  bool window = true;         // the X window, when a display can be opened
  bool progress_line = true;  // headless: the progress line on stderr, when it is a terminal
};

// The progress window for this process: the FLTK window when `choice.window` holds and an X
// display can be opened, otherwise the headless window (a terminal line and signals). Main thread
// only; at most one window per process.
std::unique_ptr<ProgressWindow> MakeProgressWindow(const WindowChoice& choice);

}  // namespace brivel
