#pragma once

#include <string>

namespace brivel {

// The per-user folders of the XDG base directory scheme that the program uses when its own
// folder cannot hold its files (an installed program in a folder owned by root).
struct UserDirs {
  std::string config_home;  // $XDG_CONFIG_HOME, else $HOME/.config; empty when neither is known
  std::string state_home;   // $XDG_STATE_HOME, else $HOME/.local/state; empty when neither is known

  // From the environment. A variable that is unset, empty or not an absolute path is ignored, as
  // the scheme asks; without $HOME the home folder comes from the user database.
  static UserDirs FromEnvironment();
};

// True when a file can be created in `folder` (a native path) by this process.
bool FolderWritable(const std::string& folder);

// True when `file` (a native path) exists and this process may append to it.
bool FileWritable(const std::string& file);

// Creates `folder` (a native path) and the folders above it that are missing, each with mode 0700
// (private: a log may name servers and users). True when the folder exists afterwards.
bool MakeFolders(const std::string& folder);

}  // namespace brivel
