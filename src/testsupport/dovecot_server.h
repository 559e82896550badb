#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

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

// TLS of an instance: STLS on the plain listener and a pop3s listener for implicit TLS, with a
// certificate (file: the certificate, then its intermediates) and key. The instance may listen on
// further loopback addresses, each with a certificate of its own, so that one instance serves
// several certificates at once.
struct DovecotTls {
  int pop3s_port = 0;
  std::string cert_file, key_file;
  struct Local {
    std::string address;  // 127.0.0.2, ...
    std::string cert_file, key_file;
  };
  std::vector<Local> locals;
};

// OAuth2 sign-in (AUTH XOAUTH2 and OAUTHBEARER): the oauth2 passdb, which asks a token
// introspection service at `introspection_url` with "Authorization: Bearer TOKEN" and takes the
// user from the "username" member of its JSON answer, the token valid when "active" is true.
// PLAIN stays with the passwd-file passdb.
struct DovecotOAuth2 {
  std::string introspection_url;
};

// Creates DIR (and its parts) and writes the configuration for `port` (and TLS, and OAuth2).
// False with `error`.
bool WriteDovecotConfig(const std::string& dir, int port, std::string* error, const DovecotTls* tls = nullptr,
                        const DovecotOAuth2* oauth2 = nullptr);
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

  // Picks a free loopback port (two with TLS), starts the instance. False with `error` (also
  // when Dovecot is not installed).
  bool Start(std::string* error);
  // TLS for the next Start; its pop3s port is picked then.
  void EnableTls(DovecotTls tls) { tls_ = std::move(tls); tls_enabled_ = true; }
  int TlsPort() const { return tls_.pop3s_port; }
  // OAuth2 for the next Start.
  void EnableOAuth2(DovecotOAuth2 oauth2) { oauth2_ = std::move(oauth2); oauth2_enabled_ = true; }
  void Stop();

  bool AddUser(const std::string& user, const std::string& password);
  bool AddMessage(const std::string& user, const std::string& text);

  const std::string& Dir() const { return dir_; }
  int Port() const { return port_; }

 private:
  std::string dir_;
  int port_ = 0;
  bool running_ = false;
  DovecotTls tls_;
  bool tls_enabled_ = false;
  DovecotOAuth2 oauth2_;
  bool oauth2_enabled_ = false;
};

}  // namespace brivel::testsupport
