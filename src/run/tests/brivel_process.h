#pragma once

// Runs the brivel program as a process for end-to-end tests: a copy of the built program in a
// temp folder, beside the test's own brivel.ini, headless unless asked for a window, with bounded
// waits.

#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.h"
#include "run/tests/run_testing.h"
#include "testsupport/wait.h"

namespace brivel::testing {

using testsupport::WaitUntil;

class BrivelProcess {
 public:
  // Copies the program into `dir`/bin; the ini file is `dir`/bin/brivel.ini, the default log
  // `dir`/bin/brivel.log.
  explicit BrivelProcess(const std::filesystem::path& dir) : bin_(dir / "bin") {
    std::filesystem::create_directories(bin_);
    std::filesystem::copy_file(BRIVEL_BINARY_DIR "/src/run/brivel", bin_ / "brivel",
                               std::filesystem::copy_options::overwrite_existing);
  }
  ~BrivelProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  std::string Ini() const { return (bin_ / "brivel.ini").string(); }
  std::string DefaultLog() const { return (bin_ / "brivel.log").string(); }
  std::string Program() const { return (bin_ / "brivel").string(); }
  std::string Folder() const { return bin_.string(); }

  // The folder the program starts in; empty: the test's own.
  std::string WorkingFolder;

  // Sets an environment variable for the runs that follow (the test's own environment otherwise).
  void SetEnv(const std::string& name, const std::string& value) { env_[name] = value; }

  // From now on the program starts without --no-window, with DISPLAY set to `display` (or
  // without DISPLAY when it is empty).
  void WithWindow(const std::string& display) {
    window_ = true;
    if (display.empty()) {
      env_.erase("DISPLAY");
      unset_display_ = true;
    } else {
      env_["DISPLAY"] = display;
      unset_display_ = false;
    }
  }

  // Starts the program with `args` (after --no-window, unless WithWindow). `prefix` runs before
  // it (e.g. unshare).
  void Start(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> words = prefix;
    words.push_back(Program());
    if (!window_) words.push_back("--no-window");
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::string out = (bin_ / "stderr.txt").string();
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (!WorkingFolder.empty()) posix_spawn_file_actions_addchdir_np(&actions, WorkingFolder.c_str());
    std::vector<std::string> env_words;
    for (char** e = environ; *e; ++e) {
      std::string word = *e;
      const std::string name = word.substr(0, word.find('='));
      if (!env_.count(name) && !(unset_display_ && name == "DISPLAY")) env_words.push_back(word);
    }
    for (const auto& [name, value] : env_) env_words.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& w : env_words) envp.push_back(w.data());
    envp.push_back(nullptr);
    int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
  }

  // Waits for the end; the exit status. -1 when it does not end within the hang guard (it is
  // killed then).
  int Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    if (!WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::milliseconds(5))) {
      std::cerr << "brivel did not end:\n" << Output() << "\n";
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return -1;
    }
    pid_ = -1;
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // What the program printed helps to tell why it failed (a sanitizer's report, say).
    if (code != 0) std::cerr << "brivel ended with " << code << ":\n" << Output() << "\n";
    return code;
  }

  int Run(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {}) {
    Start(args, prefix);
    return Wait();
  }

  std::string Output() const { return ReadFile((bin_ / "stderr.txt").string()); }
  // The running program's pid; -1 when none runs.
  pid_t Pid() const { return pid_; }

  void Signal(int signal_number) {
    if (pid_ > 0) ::kill(pid_, signal_number);
  }

 private:
  std::filesystem::path bin_;
  std::map<std::string, std::string> env_;
  pid_t pid_ = -1;
  bool window_ = false;
  bool unset_display_ = false;
};

// Waits until no process runs whose command line mentions `text` (a test's own folder): the
// program, what it forked and the programs it started, which outlive it. False when the hang
// guard ran out.
inline bool WaitUntilNoProcessMentions(const std::string& text) {
  return WaitUntil([&] {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string command_line = ReadFile((entry.path() / "cmdline").string());
      if (command_line.find(text) == std::string::npos) continue;
      // A process that has ended but is not reaped yet runs no more.
      std::string stat = ReadFile((entry.path() / "stat").string());
      size_t paren = stat.rfind(')');
      if (paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z') continue;
      return false;
    }
    return true;
  }, std::chrono::milliseconds(5));
}

// The names of the files in `folder` whose name ends with `suffix`.
inline std::vector<std::string> FilesEndingWith(const std::filesystem::path& folder, const std::string& suffix) {
  std::vector<std::string> names;
  if (!std::filesystem::exists(folder)) return names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    std::string n = e.path().filename().string();
    if (n.size() >= suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
      names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace brivel::testing
