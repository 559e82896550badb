// Where the ini file and the default log are: beside the program, else in the user's folders.

#include "run/program_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/testing/temp_dir.h"

namespace brivel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteFile;

// Creates the program's folder and the user's config folder, but neither the program nor the state
// folder: the lookup works on the paths alone, so each test writes just the ini files it is about.
class ProgramFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.path() / "bin");
    fs::create_directories(dir.path() / "config/brivel");
  }
  UserDirs Dirs() const { return {dir / "config", dir / "state"}; }
  std::string Program() const { return dir / "bin/brivel"; }
  TempDir dir;
};

// Both ini files exist, so this settles which one is preferred. The log is placed beside the
// program although no log exists there yet.
TEST_F(ProgramFiles, BesideTheProgramWhenTheFilesAreThere) {
  WriteFile(dir / "bin/brivel.ini", "[Setup]\r\n");
  WriteFile(dir / "config/brivel/brivel.ini", "[Setup]\r\n");
  SettingsFiles files = LocateSettingsFiles(Program(), Dirs());
  EXPECT_EQ(files.ini_file, dir / "bin/brivel.ini");
  EXPECT_EQ(files.default_log_file, dir / "bin/brivel.log");
}

TEST_F(ProgramFiles, UserIniWhenNoneIsBesideTheProgram) {
  WriteFile(dir / "config/brivel/brivel.ini", "[Setup]\r\n");
  // The removal below leaves no ini at all, and the answer falls back to a path where no file
  // exists.
  EXPECT_EQ(LocateSettingsFiles(Program(), Dirs()).ini_file, dir / "config/brivel/brivel.ini");
  fs::remove(dir / "config/brivel/brivel.ini");
  EXPECT_EQ(LocateSettingsFiles(Program(), Dirs()).ini_file, dir / "bin/brivel.ini")
      << "neither: the one beside the program, which gives the defaults";
}

TEST_F(ProgramFiles, IniSwitchWins) {
  WriteFile(dir / "bin/brivel.ini", "[Setup]\r\n");
  // The test does not create this file: the name given is returned as it is, ahead of the existing
  // one beside the program.
  EXPECT_EQ(LocateSettingsFiles(Program(), Dirs(), "/etc/brivel.ini").ini_file, "/etc/brivel.ini");
}

TEST_F(ProgramFiles, LogGoesToTheUsersStateFolderWhenTheProgramsFolderTakesNoFile) {
  // A folder that does not exist takes no file, as one owned by root takes none of a user's.
  SettingsFiles files = LocateSettingsFiles(dir / "gone/brivel", Dirs());
  // The state folder does not exist either, and is still the answer. The ini path stays beside the
  // program, as the two are chosen separately.
  EXPECT_EQ(files.default_log_file, dir / "state/brivel/brivel.log");
  EXPECT_EQ(files.ini_file, dir / "gone/brivel.ini");
  EXPECT_EQ(LocateSettingsFiles(dir / "gone/brivel", UserDirs{}).default_log_file, dir / "gone/brivel.log")
      << "without a home there is nowhere else to go";
}

// Sets a variable, or unsets it for a null value, and puts the former state back at the end of the
// scope, so that one test's environment does not leak into the next. The name is kept as a pointer
// and must outlive the object, as a literal does.
class EnvironmentVariable {
 public:
  EnvironmentVariable(const char* name, const char* value) : name_(name) {
    // Copied before setenv can invalidate it. An empty optional means the variable was not set,
    // which is different from set to "".
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvironmentVariable() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(UserDirs, VariablesThenTheHomeFolder) {
  // Stays in force for both blocks, while the XDG variables are restored at the end of each.
  EnvironmentVariable home("HOME", "/home/anna");
  {
    EnvironmentVariable config("XDG_CONFIG_HOME", "/cfg");
    EnvironmentVariable state("XDG_STATE_HOME", "/st");
    UserDirs dirs = UserDirs::FromEnvironment();
    EXPECT_EQ(dirs.config_home, "/cfg");
    EXPECT_EQ(dirs.state_home, "/st");
  }
  {
    EnvironmentVariable config("XDG_CONFIG_HOME", "");
    EnvironmentVariable state("XDG_STATE_HOME", "relative/state");
    UserDirs dirs = UserDirs::FromEnvironment();
    EXPECT_EQ(dirs.config_home, "/home/anna/.config") << "empty is unset";
    EXPECT_EQ(dirs.state_home, "/home/anna/.local/state") << "a relative path is ignored";
  }
}

}  // namespace
}  // namespace brivel
