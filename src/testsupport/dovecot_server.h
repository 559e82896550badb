#pragma once

#include <sys/types.h>

#include <string>

namespace brivel::testsupport {

// A private Dovecot POP3 server for tests and benchmarks, living in one folder:
//   DIR/dovecot.conf   the configuration (listen 127.0.0.1:PORT, pop3 only, plain passwords)
//   DIR/users/USER     a passwd-file per user, every user mapped to uid/gid 65534
//   DIR/mail/USER/     each user's maildir (new/ cur/ tmp/), owned by 65534
//   DIR/run, DIR/state, DIR/dovecot.log   base_dir, state_dir and log of the instance
// The instance never flags or renames messages on RETR (pop3_no_flag_updates), so a mailbox stays
// the same across sessions until a message is deleted. Written for root (as the tests run here and
// in CI): DIR is made passable (0711) for Dovecot's own users.
//
// The free functions work on a folder and are what the brivel-test-dovecot tool calls, so a
// shell script can run the same instance (see docs/pop3-client.md).

// The dovecot program, or empty when Dovecot is not installed.
std::string DovecotBinary();

// Creates DIR (and its parts) and writes the configuration for `port`. False with `error`.
bool WriteDovecotConfig(const std::string& dir, int port, std::string* error);
// Adds (or replaces) a user with its password and creates its maildir.
bool AddDovecotUser(const std::string& dir, const std::string& user, const std::string& password,
                    std::string* error);
// Puts one message (LF or CR LF line ends) into the user's maildir new/. Messages are listed in
// the order they were added.
bool AddDovecotMessage(const std::string& dir, const std::string& user, const std::string& text,
                       std::string* error);
// Starts the instance configured in DIR and returns once it accepts connections (the wait is
// bounded only against a hang).
bool StartDovecot(const std::string& dir, std::string* error);
// The pid of the instance running in DIR, or 0.
pid_t DovecotPid(const std::string& dir);
// Stops the instance running in DIR: SIGTERM, then waits until the process is gone (SIGKILL when
// it hangs). True when no instance runs afterwards.
bool StopDovecot(const std::string& dir);

// An instance in a fresh temporary folder, stopped and removed on destruction.
class DovecotServer {
 public:
  DovecotServer();
  ~DovecotServer();
  DovecotServer(const DovecotServer&) = delete;
  DovecotServer& operator=(const DovecotServer&) = delete;

  // Picks a free loopback port, starts the instance. False with `error` (also when Dovecot is
  // not installed).
  bool Start(std::string* error);
  void Stop();

  bool AddUser(const std::string& user, const std::string& password);
  bool AddMessage(const std::string& user, const std::string& text);

  const std::string& Dir() const { return dir_; }
  int Port() const { return port_; }

 private:
  std::string dir_;
  int port_ = 0;
  bool running_ = false;
};

}  // namespace brivel::testsupport
