// brivel-test-dovecot: runs a private Dovecot POP3 server in a folder, for scripts.
//
//   brivel-test-dovecot start DIR PORT [USER PASSWORD]   configure (user anna/secret by default)
//                                                         and start on 127.0.0.1:PORT
//   brivel-test-dovecot add DIR USER FILE...              deliver message files to USER
//   brivel-test-dovecot generate DIR USER mixed|large     deliver a generated benchmark mailbox
//   brivel-test-dovecot stop DIR                          stop the instance and wait until gone
//
// Exit status 0 on success, 1 on failure (with a message on stderr), 2 on bad usage.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "testsupport/dovecot_server.h"
#include "testsupport/mailbox_generator.h"

namespace {

using namespace brivel::testsupport;

int Usage() {
  std::fputs(
      "usage: brivel-test-dovecot start DIR PORT [USER PASSWORD]\n"
      "       brivel-test-dovecot add DIR USER FILE...\n"
      "       brivel-test-dovecot generate DIR USER mixed|large\n"
      "       brivel-test-dovecot stop DIR\n",
      stderr);
  return 2;
}

int Failed(const std::string& error) {
  std::fprintf(stderr, "brivel-test-dovecot: %s\n", error.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  std::string command = argv[1];
  std::string dir = argv[2];
  std::string error;

  if (command == "start" && (argc == 4 || argc == 6)) {
    int port = std::atoi(argv[3]);
    if (port <= 0 || port > 65535) return Usage();
    std::string user = argc == 6 ? argv[4] : "anna";
    std::string password = argc == 6 ? argv[5] : "secret";
    if (!WriteDovecotConfig(dir, port, &error) || !AddDovecotUser(dir, user, password, &error) ||
        !StartDovecot(dir, &error)) {
      return Failed(error);
    }
    std::printf("dovecot %d on 127.0.0.1:%d\n", static_cast<int>(DovecotPid(dir)), port);
    return 0;
  }
  if (command == "add" && argc >= 5) {
    for (int i = 4; i < argc; ++i) {
      std::ifstream in(argv[i], std::ios::binary);
      if (!in) return Failed(std::string("cannot read ") + argv[i]);
      std::stringstream text;
      text << in.rdbuf();
      if (!AddDovecotMessage(dir, argv[3], text.str(), &error)) return Failed(error);
    }
    return 0;
  }
  if (command == "generate" && argc == 5) {
    std::vector<size_t> sizes = MailboxSizes(argv[4]);
    if (sizes.empty()) return Usage();
    for (size_t i = 0; i < sizes.size(); ++i) {
      if (!AddDovecotMessage(dir, argv[3], GenerateMessage(i + 1, sizes[i]), &error)) {
        return Failed(error);
      }
    }
    return 0;
  }
  if (command == "stop" && argc == 3) {
    return StopDovecot(dir) ? 0 : Failed("the instance in " + dir + " does not stop");
  }
  return Usage();
}
