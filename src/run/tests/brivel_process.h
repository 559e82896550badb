#pragma once

// Runs the brivel program as a process for end-to-end tests: a copy of the built program in a
// temp folder, beside the test's own brivel.ini, headless, with bounded waits.

#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/temp_dir.h"
#include "run/tests/run_testing.h"

namespace brivel::testing {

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

  // Sets an environment variable for the runs that follow (the test's own environment otherwise).
  void SetEnv(const std::string& name, const std::string& value) { env_[name] = value; }

  // Starts the program with `args` (after --no-window). `prefix` runs before it (e.g. unshare).
  void Start(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> words = prefix;
    words.push_back(Program());
    words.push_back("--no-window");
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
    std::vector<std::string> env_words;
    for (char** e = environ; *e; ++e) {
      std::string word = *e;
      if (!env_.count(word.substr(0, word.find('=')))) env_words.push_back(word);
    }
    for (const auto& [name, value] : env_) env_words.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& w : env_words) envp.push_back(w.data());
    envp.push_back(nullptr);
    int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
  }

  // Waits for the end (at most `limit`; then kills it). The exit status, or -1 after a kill.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    if (pid_ <= 0) return -1;
    auto until = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // What the program printed helps to tell why it failed (a sanitizer's report, say).
        if (code != 0) std::cerr << "brivel ended with " << code << ":\n" << Output() << "\n";
        return code;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return -1;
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
};

// Waits (bounded) until `done` holds.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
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
