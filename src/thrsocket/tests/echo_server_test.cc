// The example echo server, started and stopped by the test.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <vector>

#include "thrsocket/tests/loopback.h"

// Runs the example server as a child process and checks its behaviour from outside, through its
// standard output, a loopback connection and its exit status. EchoServer spawns the program and
// owns the process and the read end of its output pipe. A test checks Started, reads the output in
// order, then calls Wait for the exit status.
extern char** environ;

namespace brivel {
namespace {

using test::kHangGuard;

class EchoServer {
 public:
  // The argument pointers are taken after the insert, because inserting moves the strings.
  explicit EchoServer(std::vector<std::string> args) {
    args.insert(args.begin(), ECHO_SERVER_PATH);
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 makes on standard
    // output stays open.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    output_.Reset(fds[0]);
    // Closed when the constructor returns, so the parent holds no write end and ReadRest can see
    // the end of output.
    UniqueFd write_end(fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, write_end.Get(), STDOUT_FILENO);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~EchoServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  bool Started() const { return pid_ > 0; }
  // The program's output up to and including the next line feed (or its end).
  std::string ReadLine() {
    std::string line;
    while (line.empty() || line.back() != '\n') {
      // One byte at a time, so nothing after the line feed is taken from later reads.
      std::string byte = test::ReadUpTo(output_.Get(), 1);
      if (byte.empty()) break;
      line += byte;
    }
    return line;
  }
  std::string ReadRest() { return test::ReadToEnd(output_.Get()); }
  void Signal(int signal_number) { ::kill(pid_, signal_number); }
  // The exit status, or -1 when the program did not end within the hang guard (it is killed).
  int Wait() {
    auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      // pid_ stays set here, so the destructor kills and reaps the process.
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Already reaped: the destructor must not signal a number the system may reuse.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  UniqueFd output_;
};

TEST(EchoServerExample, HelpPrintsUsage) {
  EchoServer server({"--help"});
  ASSERT_TRUE(server.Started());
  EXPECT_EQ(server.ReadLine(), "Usage: thrsocket_echo_server [--address A] [--port N]\n");
  server.ReadRest();
  EXPECT_EQ(server.Wait(), 0);
}

TEST(EchoServerExample, EchoesLinesUntilQuitAndStopsOnSigterm) {
  // Port 0 lets the system choose; the banner tells which port it was.
  EchoServer server({"--port", "0"});
  ASSERT_TRUE(server.Started());
  std::string banner = server.ReadLine();
  const std::string prefix = "listening on 127.0.0.1:";
  ASSERT_EQ(banner.rfind(prefix, 0), 0u) << banner;
  int port = std::stoi(banner.substr(prefix.size()));
  UniqueFd client = test::ConnectTo(static_cast<std::uint16_t>(port));
  ASSERT_TRUE(test::SendAll(client.Get(), "hello\r\nquit\r\n"));
  EXPECT_EQ(test::ReadToEnd(client.Get()), "hello\r\n");
  EXPECT_EQ(server.ReadLine(), "localhost: hello\n");
  EXPECT_EQ(server.ReadLine(), "localhost: quit\n");
  EXPECT_EQ(server.ReadLine(), "localhost gone\n");
  server.Signal(SIGTERM);
  EXPECT_EQ(server.ReadRest(), "stopped\n");
  EXPECT_EQ(server.Wait(), 0);
}

}  // namespace
}  // namespace brivel
