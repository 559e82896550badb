/*
 * Works out the per-user folders from the environment, with the user database as the last resort
 * for the home folder, and checks or creates folders and files by system calls whose failure is
 * answered with false.
 */
#include "platform/os/user_dirs.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace brivel {

namespace {

std::string AbsoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  if (!value || value[0] != '/') return {};
  return value;
}

std::string HomeFolder() {
  std::string home = AbsoluteVariable("HOME");
  if (!home.empty()) return home;
  // The entry lies in storage that a later getpwuid call may overwrite, so the path is copied into
  // the result at once.
  if (const passwd* entry = ::getpwuid(::geteuid()); entry && entry->pw_dir && entry->pw_dir[0] == '/')
    return entry->pw_dir;
  return {};
}

std::string Below(const std::string& folder, const char* relative) {
  // An unknown home stays empty; joined anyway, it would give "/.config" at the root.
  return folder.empty() ? std::string() : folder + relative;
}

}  // namespace

UserDirs UserDirs::FromEnvironment() {
  UserDirs dirs;
  dirs.config_home = AbsoluteVariable("XDG_CONFIG_HOME");
  dirs.state_home = AbsoluteVariable("XDG_STATE_HOME");
  if (dirs.config_home.empty() || dirs.state_home.empty()) {
    const std::string home = HomeFolder();
    if (dirs.config_home.empty()) dirs.config_home = Below(home, "/.config");
    if (dirs.state_home.empty()) dirs.state_home = Below(home, "/.local/state");
  }
  return dirs;
}

bool FolderWritable(const std::string& folder) {
  struct stat st;
  // Creating an entry in a folder takes search permission as well as write permission.
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(folder.c_str(), W_OK | X_OK) == 0;
}

bool FileWritable(const std::string& file) {
  struct stat st;
  return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), W_OK) == 0;
}

bool MakeFolders(const std::string& folder) {
  if (folder.empty()) return false;
  // Starting at 1 skips the leading slash: "/a/b" makes "/a" first, then, with no slash left, the
  // whole path.
  for (size_t at = folder.find('/', 1);; at = folder.find('/', at + 1)) {
    const std::string part = folder.substr(0, at);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (at == std::string::npos) break;
  }
  // EEXIST is also given for a plain file of that name, so the last part is checked to be a
  // folder.
  struct stat st;
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace brivel
