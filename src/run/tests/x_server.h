#pragma once

// A real X server for the window's tests: Xvfb on a display number of its own choosing, reachable
// only through its local socket (no TCP), optionally with openbox as its window manager, and the
// X client tools (xdotool, xwininfo, xprop, wmctrl, import) run against it with bounded waits.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/temp_dir.h"

extern char** environ;

namespace brivel::testing {

// The environment of this process with `name` set to `value`, or without `name` when `value` is
// empty.
inline std::vector<std::string> EnvironmentWith(const std::string& name, const std::string& value) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (std::strncmp(*e, name.c_str(), name.size()) != 0 || (*e)[name.size()] != '=') env.emplace_back(*e);
  }
  if (!value.empty()) env.push_back(name + "=" + value);
  return env;
}

inline std::vector<char*> CStrings(std::vector<std::string>& words) {
  std::vector<char*> pointers;
  for (auto& w : words) pointers.push_back(w.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Waits for `pid` at most `limit`, then kills it. Its exit status, or -1 when it was killed or
// did not end normally.
inline int WaitForProcess(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  for (auto until = std::chrono::steady_clock::now() + limit;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0 || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

struct ToolResult {
  int status = -1;  // exit status; -1 when the tool could not run, hung or was killed
  std::string out;  // what it wrote to stdout
  bool ok() const { return status == 0; }
};

// Runs `args` with the environment `env`, stdin from /dev/null, stderr discarded; ends it after
// `limit`.
inline ToolResult RunTool(std::vector<std::string> args, std::vector<std::string> env,
                          std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  ToolResult result;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv = CStrings(args), envp = CStrings(env);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return result;
  }
  const auto until = std::chrono::steady_clock::now() + limit;
  char buffer[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd entry{pipe_fds[0], POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    result.out.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipe_fds[0]);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  result.status = WaitForProcess(pid, std::max(left, std::chrono::milliseconds(1)));
  return result;
}

class XServer {
 public:
  // Starts Xvfb with one screen of `screen` pixels and depth ("1024x768x24") and returns once it
  // accepts clients. Throws std::runtime_error when it cannot be started.
  explicit XServer(const std::string& screen = "1024x768x24") {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Xvfb picks a free display number and writes it to this descriptor once it accepts clients.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::string log = dir_ / "xvfb.log";
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
    std::vector<char*> argv = CStrings(args);
    int rc = posix_spawnp(&xvfb_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(ready[1]);
    if (rc != 0) {
      ::close(ready[0]);
      xvfb_ = -1;
      throw std::runtime_error("Xvfb cannot be started (install xvfb: scripts/install-deps)");
    }
    std::string number;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd entry{ready[0], POLLIN, 0};
      if (::poll(&entry, 1, 100) <= 0) continue;
      char c[16];
      ssize_t n = ::read(ready[0], c, sizeof c);
      if (n <= 0) break;
      number.append(c, static_cast<size_t>(n));
    }
    ::close(ready[0]);
    if (number.find('\n') == std::string::npos) {
      Stop();
      throw std::runtime_error("Xvfb did not start: " + ReadFile(log));
    }
    display_ = ":" + number.substr(0, number.find('\n'));
  }
  ~XServer() { Stop(); }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  const std::string& Display() const { return display_; }

  // Starts openbox and returns once it takes on new windows. (A window mapped while openbox is
  // still starting up may stay unmapped; openbox runs its startup command once it is ready.)
  void StartWindowManager() {
    const std::string ready = dir_ / "window-manager-ready";
    std::vector<std::string> env = Environment();
    env.push_back("HOME=" + dir_.path().string());
    env.push_back("XDG_CONFIG_HOME=" + (dir_ / "config"));
    env.push_back("XDG_CACHE_HOME=" + (dir_ / "cache"));
    std::vector<std::string> args = {"openbox", "--sm-disable", "--startup", "touch " + ready};
    std::vector<char*> argv = CStrings(args), envp = CStrings(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::string log = dir_ / "openbox.log";
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int rc = posix_spawnp(&window_manager_, "openbox", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      window_manager_ = -1;
      throw std::runtime_error("openbox cannot be started (install openbox: scripts/install-deps)");
    }
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < until;) {
      if (std::filesystem::exists(ready)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    throw std::runtime_error("openbox did not start: " + ReadFile(log));
  }

  // Ends the window manager and the server. Idempotent.
  void Stop() {
    for (pid_t* pid : {&window_manager_, &xvfb_}) {
      if (*pid <= 0) continue;
      ::kill(*pid, SIGTERM);
      WaitForProcess(*pid, std::chrono::seconds(10));
      *pid = -1;
    }
  }

  pid_t WindowManagerPid() const { return window_manager_; }
  pid_t ServerPid() const { return xvfb_; }

  // This process's environment with DISPLAY naming this server.
  std::vector<std::string> Environment() const { return EnvironmentWith("DISPLAY", display_); }

  // Runs an X client tool against this server.
  ToolResult Tool(std::vector<std::string> args) const { return RunTool(std::move(args), Environment()); }

 private:
  TempDir dir_;
  pid_t xvfb_ = -1;
  pid_t window_manager_ = -1;
  std::string display_;
};

}  // namespace brivel::testing
