#pragma once

#include <string>

#include "platform/os/user_dirs.h"
#include "run/settings.h"

namespace brivel {

// Where a run's ini file and default log file are, for the program at `program_path`:
// - the ini file: `ini_switch` when the user named one; else the program's path with ".ini"
//   when that file exists; else `dirs.config_home`/brivel/brivel.ini when that exists; else the
//   program's path with ".ini" again (a missing ini file gives every default).
// - the default log: the program's path with ".log" when that file can be appended to or the
//   program's folder can take a new file; else `dirs.state_home`/brivel/brivel.log, so that an
//   installed program run by an ordinary user keeps its log.
// Nothing is created.
SettingsFiles LocateSettingsFiles(const std::string& program_path, const UserDirs& dirs,
                                  const std::string& ini_switch = {});

}  // namespace brivel
