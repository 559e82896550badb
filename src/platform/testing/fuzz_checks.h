#pragma once

// Helpers of the fuzz targets that write into folders.

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

namespace brivel::testing {

// The names in `folder`, without "." and "..".
inline std::set<std::string> FolderEntries(const std::string& folder) {
  std::set<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    ::closedir(dir);
  }
  return names;
}

// Ends the run with `what` when `condition` does not hold: the fuzzer keeps the input.
inline void FuzzCheck(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "violated: %s\n", what);
    std::abort();
  }
}

}  // namespace brivel::testing
