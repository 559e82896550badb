// brivel-test-dovecot: runs a private Dovecot POP3 server in a folder, for scripts.
//
//   brivel-test-dovecot start DIR PORT [USER PASSWORD] [--tls TLSPORT]
//                                                         configure (user anna/secret by default)
//                                                         and start on 127.0.0.1:PORT; with --tls
//                                                         also pop3s on TLSPORT and STLS on PORT,
//                                                         with a certificate for localhost and
//                                                         127.0.0.1 by a test CA made in
//                                                         DIR/pki (its file: DIR/pki/test-ca.pem)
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

#include <filesystem>

#include "testsupport/dovecot_server.h"
#include "testsupport/mailbox_generator.h"
#include "testsupport/test_certificates.h"

namespace {

using namespace brivel::testsupport;

int Usage() {
  std::fputs(
      "usage: brivel-test-dovecot start DIR PORT [USER PASSWORD] [--tls TLSPORT]\n"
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

  if (command == "start") {
    int tls_port = 0;
    if (argc >= 6 && std::string(argv[argc - 2]) == "--tls") {
      tls_port = std::atoi(argv[argc - 1]);
      if (tls_port <= 0 || tls_port > 65535) return Usage();
      argc -= 2;
    }
    if (argc != 4 && argc != 6) return Usage();
    int port = std::atoi(argv[3]);
    if (port <= 0 || port > 65535) return Usage();
    std::string user = argc == 6 ? argv[4] : "anna";
    std::string password = argc == 6 ? argv[5] : "secret";
    DovecotTls tls;
    if (tls_port != 0) {
      const std::string pki = dir + "/pki";
      std::error_code ec;
      std::filesystem::create_directories(pki, ec);
      try {
        TestCertificates certificates = TestCertificates::Make(pki);
        tls = {tls_port, certificates.server.CertFile(), certificates.server.KeyFile(), {}};
      } catch (const std::exception& e) {
        return Failed(e.what());
      }
    }
    if (!WriteDovecotConfig(dir, port, &error, tls_port != 0 ? &tls : nullptr) ||
        !AddDovecotUser(dir, user, password, &error) || !StartDovecot(dir, &error)) {
      return Failed(error);
    }
    std::printf("dovecot %d on 127.0.0.1:%d\n", static_cast<int>(DovecotPid(dir)), port);
    if (tls_port != 0) std::printf("pop3s on 127.0.0.1:%d, CA file %s/pki/test-ca.pem\n", tls_port, dir.c_str());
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
