// A line-mode echo server on TThrSocket: every line a client sends comes back to it, "quit" ends
// the client's connection. Runs until SIGINT or SIGTERM, then closes the component, which ends
// every connection.

#include <signal.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

#include "thrsocket/thr_socket.h"

namespace {

constexpr const char* kUsage =
    "Usage: thrsocket_echo_server [--address A] [--port N]\n"
    "A line-mode echo server: each line a client sends is sent back; \"quit\" ends the\n"
    "connection. At most one new connection is accepted per second.\n"
    "  --address A  the IPv4 address to listen on (default 127.0.0.1)\n"
    "  --port N     the port (default 0: any free port; the one chosen is printed)\n"
    "  --help       this text\n"
    "Stops on SIGINT or SIGTERM.\n";

// Print runs on the main thread and, through the handlers, on connection threads; the lock keeps
// each output line whole.
std::mutex output_mutex;

void Print(const std::string& text) {
  std::lock_guard lock(output_mutex);
  std::cout << text << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  std::string address = "127.0.0.1";
  long port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    // An option that comes last without a value skips this block and ends in the error below.
    if ((arg == "--address" || arg == "--port") && i + 1 < argc) {
      std::string value = argv[++i];
      if (arg == "--address") {
        address = value;
        continue;
      }
      char* end = nullptr;
      port = std::strtol(value.c_str(), &end, 10);
      // strtol gives 0 for text without digits, so the value alone proves nothing: "80x" leaves
      // end at the x and is refused.
      if (*end == '\0' && !value.empty() && port >= 0 && port <= 65535) continue;
    }
    std::cerr << "thrsocket_echo_server: bad argument " << arg << "\n" << kUsage;
    return 2;
  }

  // The component's threads inherit this mask, so the signals reach sigwait below only.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  brivel::TThrSocket server;
  server.LineMode = true;
  server.OnLineRecieved = [](brivel::TThrSocket* sender, void*, std::string& line, std::int32_t* retval) {
    // ThreadStep passes the connection itself as sender, so the downcast holds.
    auto* connection = static_cast<brivel::CSocketThread*>(sender);
    Print(std::string(connection->PeerName()) + ": " + line);
    if (line == "quit") {
      *retval = 1;  // ends the connection; its object destroys itself
      return;
    }
    // The count includes CR LF: "abc" must give 5. A smaller count means the line did not go out
    // whole, and the connection ends.
    if (sender->SendLine(line) != static_cast<std::int32_t>(line.size()) + 2) *retval = 1;
  };
  // Fires from the connection's destructor before its members are gone, so the peer name can still
  // be read.
  server.OnDestroyThread = [](brivel::TThrSocket* sender, void*, std::int32_t*) {
    Print(std::string(static_cast<brivel::CSocketThread*>(sender)->PeerName()) + " gone");
  };

  // The handlers are set before this point because connection threads read them without a lock
  // once listening starts.
  if (server.create(static_cast<std::uint16_t>(port), SOCK_STREAM, address.c_str()) != 0 ||
      server.listenThread(5) != 0) {
    std::cerr << "thrsocket_echo_server: cannot listen on " << address << ":" << port << ": "
              << std::strerror(errno) << "\n";
    return 1;
  }
  // With port 0 the system picks the port, so the number must come from the bound socket.
  Print("listening on " + address + ":" + std::to_string(server.LocalPort()));

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  // Connections still open are destroyed here, so their "gone" lines come before "stopped".
  server.close();
  Print("stopped");
  return 0;
}
