/*
 * Starts from the paths beside the program and replaces each one on its own, so the ini file can
 * come from the user's folder while the log stays beside the program.
 */
#include "run/program_files.h"

#include "platform/os/files.h"
#include "platform/os/paths.h"

namespace brivel {

SettingsFiles LocateSettingsFiles(const std::string& program_path, const UserDirs& dirs,
                                  const std::string& ini_switch) {
  SettingsFiles files = SettingsFiles::ForProgram(program_path);
  if (!ini_switch.empty()) {
    files.ini_file = ini_switch;
  } else if (!FileExists(files.ini_file) && !dirs.config_home.empty()) {
    const std::string user_ini = dirs.config_home + "/brivel/brivel.ini";
    if (FileExists(user_ini)) files.ini_file = user_ini;
  }
  const std::string beside = NativePath(files.default_log_file);
  // An existing log is judged by itself: a folder that takes no new file may still hold one that
  // can be written.
  const bool beside_works = FileExists(beside) ? FileWritable(beside) : FolderWritable(FolderOf(beside));
  if (!beside_works && !dirs.state_home.empty()) files.default_log_file = dirs.state_home + "/brivel/brivel.log";
  return files;
}

}  // namespace brivel
