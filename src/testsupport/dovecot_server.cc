/*
 * Sets up, runs and stops a private Dovecot instance whose whole state lies in one folder.
 * WriteDovecotConfig writes the settings and a port file, AddDovecotUser and AddDovecotMessage
 * fill in accounts and maildirs, and StartDovecot spawns the daemon and polls until it answers.
 * The functions share no memory: they find the instance again through the port file and the pid
 * file in the folder. DovecotServer wraps them around a temporary folder, and tries other ports
 * when a start fails.
 */
#include "testsupport/dovecot_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "testsupport/loopback_server.h"
#include "testsupport/wait.h"

extern char** environ;

namespace brivel::testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The uid and gid that Dovecot runs the mail processes of every test user as.
constexpr uid_t kMailUid = 65534;
constexpr gid_t kMailGid = 65534;

// Returns false so that a caller can report and leave in one statement; a null `error` drops the
// text.
bool Fail(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

// A file that cannot be opened reads as empty text, which the callers below take as "no pid",
// "port 0" or an empty log.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool WriteText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing before the check flushes the buffer, so a write that fails only then (a full disk,
  // say) still counts as a failure.
  out.close();
  return static_cast<bool>(out);
}

bool Chown(const fs::path& path) { return ::chown(path.c_str(), kMailUid, kMailGid) == 0; }

fs::path MailDir(const std::string& dir, const std::string& user) {
  return fs::path(dir) / "mail" / user;
}

bool ProcessGone(pid_t pid) {
  // Signal 0 only probes. Any error other than ESRCH, such as EPERM, means that the process
  // exists.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  // A daemon whose parent does not reap it stays as a zombie: it is gone all the same.
  std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  // The state letter stands two characters after the ")" that closes the command name, as in "42
  // (dovecot) Z 1". The name may itself hold ")", hence the search from the end. If the process
  // vanished meanwhile the text is empty, the answer is false, and the next poll sees ESRCH.
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

bool PortAccepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// 0 when the port file is missing or holds no number.
int ConfiguredPort(const std::string& dir) {
  return std::atoi(ReadText(fs::path(dir) / "port").c_str());
}

}  // namespace

std::string DovecotBinary() {
  for (const char* candidate : {"/usr/sbin/dovecot", "/usr/local/sbin/dovecot"}) {
    if (::access(candidate, X_OK) == 0) return candidate;
  }
  return "";
}

namespace {

// The parts of the configuration that TLS and OAuth2 change.
struct ConfigParts {
  // The defaults give a plain-text server on one address; the empty strings add nothing to the
  // configuration.
  std::string listen = "127.0.0.1";
  std::string ssl = "ssl = no\n";
  std::string pop3s, locals;
  std::string mechanisms = "plain";
  std::string oauth2_passdb, plain_only;
};

void AddTls(ConfigParts& parts, const DovecotTls& tls) {
  // The "<" before a path makes Dovecot take the contents of that file as the value of the
  // setting.
  parts.ssl = "ssl = yes\nssl_min_protocol = TLSv1.2\nssl_cert = <" + tls.cert_file + "\nssl_key = <" +
              tls.key_file + "\n";
  parts.pop3s = "  inet_listener pop3s {\n    port = " + std::to_string(tls.pop3s_port) + "\n    ssl = yes\n  }\n";
  for (const DovecotTls::Local& local : tls.locals) {
    // A local block only picks the certificate for an address; the address must also be in
    // `listen` for Dovecot to bind it.
    parts.listen += ", " + local.address;
    parts.locals += "local " + local.address + " {\n  ssl_cert = <" + local.cert_file + "\n  ssl_key = <" +
                    local.key_file + "\n}\n";
  }
}

bool AddOAuth2(ConfigParts& parts, const std::string& dir, const DovecotOAuth2& oauth2, std::string* error) {
  const std::string args = dir + "/oauth2.conf.ext";
  if (!WriteText(args, "introspection_mode = auth\n"
                       "introspection_url = " + oauth2.introspection_url + "\n"
                       "force_introspection = yes\n"
                       "username_attribute = username\n"
                       "active_attribute = active\n"
                       "active_value = true\n")) {
    return Fail(error, "cannot write " + args);
  }
  // The two passdb blocks are kept apart by mechanism: bearer tokens go to the oauth2 one, and
  // plain_only limits the passwd-file one to PLAIN. Without OAuth2 plain_only stays empty and the
  // passwd-file block has no limit.
  parts.mechanisms += " xoauth2 oauthbearer";
  parts.oauth2_passdb = "passdb {\n  driver = oauth2\n  mechanisms = xoauth2 oauthbearer\n  args = " + args + "\n}\n";
  parts.plain_only = "  mechanisms = plain\n";
  return true;
}

}  // namespace

bool WriteDovecotConfig(const std::string& dir, int port, std::string* error, const DovecotTls* tls,
                        const DovecotOAuth2* oauth2) {
  std::error_code ec;
  fs::create_directories(fs::path(dir) / "mail", ec);
  if (ec) return Fail(error, "cannot create " + dir + ": " + ec.message());
  // Dovecot's unprivileged processes must pass through the folder.
  ::chmod(dir.c_str(), 0711);
  ::chmod((fs::path(dir) / "mail").c_str(), 0711);
  // Dovecot replaces %u with the login name, so each user is looked up in a file of their own, the
  // one AddDovecotUser writes.
  const std::string passwd = dir + "/users/%u";

  std::string name = fs::path(dir).filename().string();
  ConfigParts parts;
  if (tls) AddTls(parts, *tls);
  if (oauth2 && !AddOAuth2(parts, dir, *oauth2, error)) return false;
  std::string conf =
      "instance_name = brivel-" + name + "\n"
      "base_dir = " + dir + "/run\n"
      "state_dir = " + dir + "/state\n"
      "log_path = " + dir + "/dovecot.log\n"
      "listen = " + parts.listen + "\n"
      "protocols = pop3\n" +
      parts.ssl +
      "disable_plaintext_auth = no\n"
      "auth_mechanisms = " + parts.mechanisms + "\n"
      "auth_failure_delay = 0\n"
      "auth_username_format = %u\n"
      "auth_verbose = yes\n"
      "pop3_no_flag_updates = yes\n"
      "mail_location = maildir:" + dir + "/mail/%u\n"
      // No growing delay after failed logins from one address (the tests fail some on purpose).
      "service anvil {\n"
      "  unix_listener anvil-auth-penalty {\n"
      "    mode = 0\n"
      "  }\n"
      "}\n"
      "service pop3-login {\n"
      "  inet_listener pop3 {\n"
      "    port = " + std::to_string(port) + "\n"
      "  }\n" +
      parts.pop3s +
      "}\n" +
      parts.locals + parts.oauth2_passdb +
      "passdb {\n"
      "  driver = passwd-file\n" + parts.plain_only +
      "  args = scheme=PLAIN username_format=%u " + passwd + "\n"
      "}\n"
      "userdb {\n"
      "  driver = passwd-file\n"
      "  args = username_format=%u " + passwd + "\n"
      "}\n";
  // StartDovecot gets only the folder, so the port is stored beside the configuration for it to
  // read back.
  if (!WriteText(fs::path(dir) / "dovecot.conf", conf) ||
      !WriteText(fs::path(dir) / "port", std::to_string(port) + "\n")) {
    return Fail(error, "cannot write the configuration in " + dir);
  }
  return true;
}

bool AddDovecotUser(const std::string& dir, const std::string& user, const std::string& password,
                    std::string* error) {
  for (const std::string* value : {&user, &password}) {
    // ":" and line breaks would split the passwd entry into other fields or lines, and "/" would
    // let the user name, which becomes a path component, point into another folder.
    if (value->empty() || value->find_first_of(":\r\n/") != std::string::npos) {
      return Fail(error, "user names and passwords must be non-empty and hold no ':', '/' or line break");
    }
  }
  fs::path maildir = MailDir(dir, user);
  std::error_code ec;
  for (const char* part : {"new", "cur", "tmp"}) fs::create_directories(maildir / part, ec);
  if (ec) return Fail(error, "cannot create " + maildir.string() + ": " + ec.message());
  // The mail processes run as kMailUid and must be able to move and delete files in these folders.
  Chown(maildir);
  for (const char* part : {"new", "cur", "tmp"}) Chown(maildir / part);

  // One passwd file per user, which Dovecot reads at the user's first login: a user added while
  // the instance runs is known at once.
  fs::path users = fs::path(dir) / "users";
  fs::create_directories(users, ec);
  ::chmod(users.c_str(), 0755);
  fs::path passwd = users / user;
  // The fields are name, password, uid, gid, an empty comment, home, and two empty ones. User
  // "ann" with password "pw" in /d gives "ann:{PLAIN}pw:65534:65534::/d/mail/ann::".
  std::string entry = user + ":{PLAIN}" + password + ":" + std::to_string(kMailUid) + ":" +
                      std::to_string(kMailGid) + "::" + maildir.string() + "::\n";
  if (!WriteText(passwd, entry)) return Fail(error, "cannot write " + passwd.string());
  ::chmod(passwd.c_str(), 0644);
  return true;
}

bool AddDovecotMessage(const std::string& dir, const std::string& user, const std::string& text,
                       std::string* error) {
  fs::path maildir = MailDir(dir, user);
  if (!fs::is_directory(maildir / "new")) return Fail(error, "no maildir for user " + user);
  // Names carry a sequence number above every name present, so the listing keeps the order in
  // which the messages were added.
  long long next = 1;
  // cur/ counts too, because Dovecot moves messages there from new/. atoll reads the leading
  // digits of a name and gives 0 when there are none, so a foreign name cannot lower `next`; with
  // 0000000002 as the highest, `next` becomes 3.
  for (const char* part : {"new", "cur"}) {
    for (const auto& entry : fs::directory_iterator(maildir / part)) {
      next = std::max(next, std::atoll(entry.path().filename().c_str()) + 1);
    }
  }
  char name[64];
  // Padding to ten digits makes the order of the names as text the same as their order as numbers.
  std::snprintf(name, sizeof name, "%010lld.M%lldP%d.brivel", next, next, static_cast<int>(getpid()));
  fs::path temporary = maildir / "tmp" / name;
  // The message is written and given its owner in tmp/, then renamed within the same maildir, so a
  // running server never sees it half written or unreadable.
  if (!WriteText(temporary, text) || !Chown(temporary)) {
    return Fail(error, "cannot write " + temporary.string());
  }
  std::error_code ec;
  fs::rename(temporary, maildir / "new" / name, ec);
  if (ec) return Fail(error, "cannot deliver " + temporary.string() + ": " + ec.message());
  return true;
}

pid_t DovecotPid(const std::string& dir) {
  // A missing pid file gives 0 through atoi, and a file left behind by a dead instance is caught
  // by ProcessGone; both mean that nothing runs.
  pid_t pid = static_cast<pid_t>(std::atoi(ReadText(fs::path(dir) / "run" / "master.pid").c_str()));
  if (pid <= 0 || ProcessGone(pid)) return 0;
  return pid;
}

bool StartDovecot(const std::string& dir, std::string* error) {
  std::string binary = DovecotBinary();
  if (binary.empty()) return Fail(error, "dovecot is not installed");
  if (DovecotPid(dir) != 0) return Fail(error, "an instance already runs in " + dir);
  std::string conf = dir + "/dovecot.conf";
  std::string output = dir + "/dovecot.stderr";

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard output is opened on the file first and standard error then duplicated from it, so
  // both share one file offset and do not overwrite each other.
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // argv points into `conf`, which must therefore outlive the spawn; the null pointer ends the
  // list.
  std::vector<char*> argv = {const_cast<char*>("dovecot"), const_cast<char*>("-c"),
                             const_cast<char*>(conf.c_str()), nullptr};
  pid_t parent = 0;
  int rc = posix_spawn(&parent, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Fail(error, "cannot start dovecot: " + std::string(std::strerror(rc)));

  // The started process daemonises and exits; its status tells whether the configuration held.
  // On a busy machine starting takes a while: the bounds only end a start that hangs.
  int status = 0;
  pid_t waited = 0;
  // With WNOHANG waitpid gives 0 while the process still runs, so both its pid and -1 for an error
  // end the wait.
  WaitUntil([&] { return (waited = ::waitpid(parent, &status, WNOHANG)) != 0; }, 20ms);
  if (waited != parent || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // 0 here means that the wait ran out: the process is killed, then reaped so that no zombie
    // stays behind.
    if (waited == 0) {
      ::kill(parent, SIGKILL);
      ::waitpid(parent, &status, 0);
    }
    return Fail(error, "dovecot did not start: " + ReadText(output) + ReadText(dir + "/dovecot.log"));
  }

  int port = ConfiguredPort(dir);
  // The port alone is not proof, as another program might be listening on it; the pid file must
  // name a live process as well.
  if (WaitUntil([&] { return DovecotPid(dir) != 0 && PortAccepts(port); }, 20ms)) return true;
  // The daemon may be up without answering, and would otherwise keep running after the failure is
  // reported.
  StopDovecot(dir);
  return Fail(error, "dovecot does not answer on port " + std::to_string(port) + ": " +
                         ReadText(dir + "/dovecot.log"));
}

bool StopDovecot(const std::string& dir) {
  pid_t pid = DovecotPid(dir);
  if (pid == 0) return true;
  ::kill(pid, SIGTERM);
  // ProcessGone is polled instead of waitpid because the daemon has detached and is not a child of
  // this process.
  if (WaitUntil([&] { return ProcessGone(pid); }, 20ms)) return true;
  ::kill(pid, SIGKILL);
  return WaitUntil([&] { return ProcessGone(pid); }, 20ms);
}

DovecotServer::DovecotServer() {
  // mkdtemp replaces the X's in place, so the name must be a writable array. On failure dir_ stays
  // empty, which Start reports.
  char name[] = "/tmp/brivel-dovecot-XXXXXX";
  if (::mkdtemp(name) != nullptr) dir_ = name;
}

DovecotServer::~DovecotServer() {
  // The instance must be gone before its folder is removed, or it could still write files there.
  Stop();
  if (!dir_.empty()) {
    // The overload with an error code does not throw for file system errors, which would end the
    // program inside a destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

bool DovecotServer::Start(std::string* error) {
  if (dir_.empty()) return Fail(error, "cannot create a temporary folder");
  if (DovecotBinary().empty()) return Fail(error, "dovecot is not installed");
  std::string last_error;
  // The port is free when picked but may be taken before Dovecot binds it: try a few.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = FreeLoopbackPort();
    if (tls_enabled_) {
      tls_.pop3s_port = FreeLoopbackPort();
      // The first port is not bound yet, so the second pick may return the same one; it is drawn
      // again up to ten times.
      for (int again = 0; again < 10 && tls_.pop3s_port == port_; ++again) tls_.pop3s_port = FreeLoopbackPort();
    }
    // The configuration is written anew for each attempt since the ports change; users and
    // messages already added stay, as they lie in other files.
    if (WriteDovecotConfig(dir_, port_, &last_error, tls_enabled_ ? &tls_ : nullptr,
                           oauth2_enabled_ ? &oauth2_ : nullptr) &&
        StartDovecot(dir_, &last_error)) {
      running_ = true;
      return true;
    }
  }
  // Only the error of the last of the three attempts is reported.
  return Fail(error, last_error);
}

void DovecotServer::Stop() {
  if (running_) StopDovecot(dir_);
  running_ = false;
}

bool DovecotServer::AddUser(const std::string& user, const std::string& password) {
  // Users may be added before Start. Port 0 is then only a placeholder, as Start writes the
  // configuration again with the real port.
  if (!fs::exists(fs::path(dir_) / "dovecot.conf") && !WriteDovecotConfig(dir_, 0, nullptr)) {
    return false;
  }
  return AddDovecotUser(dir_, user, password, nullptr);
}

bool DovecotServer::AddMessage(const std::string& user, const std::string& text) {
  return AddDovecotMessage(dir_, user, text, nullptr);
}

}  // namespace brivel::testsupport
