#pragma once

#include "dialup/dialer.h"
#include "platform/os/clock.h"
#include "platform/os/file_system.h"

namespace brivel {

// What a run reaches the system through besides its window: built once in main and handed to the
// form, so that a test can put a failing file system, a fixed clock or a recording dialer in
// place of each. Every part outlives the form.
struct RunEnvironment {
  FileSystem& files;      // the storage, the ini file, the index files and the registers
  FileSystem& log_files;  // the log and the result file; written from the watchdog's thread too
  const Clock& clock;     // the time stamps of the log's and the result file's entries
  Dialer& dialer;         // dial-up links
};

}  // namespace brivel
