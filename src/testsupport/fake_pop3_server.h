#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/loopback_server.h"

namespace brivel::testsupport {

// How the fake server answers one command (or greets).
struct FakeReply {
  std::string text;  // sent byte for byte
  // Pieces of this many bytes with `pause` between them; 0 takes the server's pace.
  size_t chunk = 0;
  std::chrono::milliseconds pause{0};
  bool hold = false;         // wait for the server's Release before answering (see hold_at)
  bool silent = false;       // never answer: wait until the client closes or the server stops
  bool close_after = false;  // drop the connection after the text (a text without CR LF at its
                             // end is a connection closed in the middle of a line); over TLS
                             // without close_notify
  bool cut_record = false;   // over TLS: send the text as one record cut in half, then drop the
                             // connection
  // With `hold`: the bytes of `text` sent at once, before the wait (a reply cut off in its
  // middle until the test lets the rest go).
  size_t hold_at = 0;
};

// Whether and how the fake server speaks TLS.
enum class FakeTls {
  kNone,      // never; "STLS" is an unknown command
  kImplicit,  // from the first byte: the handshake comes before the greeting
  kStls,      // plain greeting; "STLS" is answered "+OK Begin TLS" and the handshake follows
};

// A scripted POP3 server on loopback for tests: a small mailbox that answers "user", "pass",
// "auth", "list", "retr", "top", "dele", "capa", "uidl" and "quit" (any case) from `Messages`, where
// scripted replies (On) take precedence. Commands are answered in the order they come, also when
// a client sends several at once. Every byte a client sends is recorded. Connections are served one after
// the other; deletions take effect at "quit", as on a real server.
//
// Configure, then Start; Stop (or the destructor) ends it. Configuration is read by the server's
// thread, so change it only before Start.
class FakePop3Server {
 public:
  FakePop3Server() = default;
  ~FakePop3Server() { Stop(); }

  std::string User = "anna";
  // The password, and the access token of AUTH XOAUTH2 and OAUTHBEARER.
  std::string Password = "secret";
  // AUTH PLAIN, XOAUTH2 and OAUTHBEARER, with the response on the AUTH line or after an empty
  // "+ " challenge ("*" there cancels). A response that does not sign in User with Password is
  // refused with "-ERR [AUTH] Authentication failed."; for the OAuth2 mechanisms only after
  // the error challenge "+ " OAuthErrorChallenge and one line of the client's.
  std::string OAuthErrorChallenge = "eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiYmVhcmVyIiwic2NvcGUiOiJtYWlsIn0=";
  // Message texts with CR LF line ends (a last line without one gets it). The server doubles a
  // leading "." of a line; the listed size is the text's length as given.
  std::vector<std::string> Messages;
  FakeReply Greeting{"+OK fake POP3 server ready\r\n"};
  // The answer to "capa": "+OK", one line per entry, ".". Empty: "capa" is an unknown command.
  std::vector<std::string> Capabilities;
  // The unique id of each of Messages, by index: "uidl" (without argument) lists those of the
  // messages not removed. Empty: "uidl" is an unknown command.
  std::vector<std::string> UniqueIds;
  // With a number above 1: the replies to "retr", "top" and "dele" go in bursts, those of
  // `Burst` commands in a row together in one piece (fewer when another command comes between
  // them, or none comes for a moment), as a server does that reads a pipeline before it answers.
  size_t Burst = 0;
  // False: a broken server that sends texts without doubling their leading dots, so that a text
  // line "." ends the reply early and the rest of the text is read as the next replies.
  bool StuffDots = true;
  // TLS with the certificate file (the certificate, then its intermediates) and key. A scripted
  // "stls" reply takes the place of the server's own; the handshake follows it when it begins
  // with "+OK" and the connection is not secure yet.
  FakeTls Tls = FakeTls::kNone;
  std::string CertFile;
  std::string KeyFile;

  // Answers `command` with `reply`, every time. `command` is a whole command line without CR LF
  // ("retr 2", matched first) or a bare command word ("retr", any argument); case is ignored.
  void On(const std::string& command, FakeReply reply);
  // The pace of every reply that sets none of its own: pieces of `chunk` bytes, `pause` apart.
  void SetPace(size_t chunk, std::chrono::milliseconds pause = {});

  // On `port`, or a free one for 0 (a server that stands in for one stopped before it, as the same
  // mailbox).
  void Start(LoopbackServer::Family family = LoopbackServer::Family::kIPv4, int port = 0);
  void Stop();
  std::string Host() const;
  int Port() const;
  // Lets one held reply go.
  void Release();
  // Everything the clients sent, byte for byte; over TLS, as decrypted.
  std::string Received() const;
  // The same as it came over the wire (over TLS, encrypted).
  std::string ReceivedOnTheWire() const;
  // The server name each TLS handshake got ("" for none).
  std::vector<std::string> ServerNames() const;
  int Connections() const;
  // Commands that arrived while the reply before them was still being sent (seen for replies of
  // more than one piece, just before their last piece goes): a client that waits for each reply
  // before its next command makes none.
  int EarlyCommands() const { return early_commands_.load(); }

 private:
  void Serve(Peer& peer);
  // Answers "STLS" (scripted or not) and begins TLS when the answer says so. False when the
  // session ends.
  bool StartTls(Peer& peer, const FakeReply* scripted);
  bool Answer(Peer& peer, const FakeReply& reply);
  // The mailbox's own answer to a command line (lower-cased, without CR LF).
  std::string MailboxReply(const std::string& command, bool& quit);
  // MailboxReply's commands that need a signed-in session.
  std::string SignedInReply(const std::string& verb, const std::string& argument);
  // The message of the session's list numbered `number_text`, or null (no such number, deleted).
  const std::string* LiveMessage(const std::string& number_text) const;
  // The exchange of "AUTH " + `argument`. False when the session ends.
  bool Authenticate(Peer& peer, const std::string& argument);

  std::map<std::string, FakeReply> scripted_;
  size_t chunk_ = 0;
  std::chrono::milliseconds pause_{0};
  // State of the session in progress (server thread only).
  bool user_ok_ = false;
  bool logged_in_ = false;
  std::vector<bool> deleted_;
  std::vector<size_t> live_;  // indexes into Messages of the messages not yet removed
  std::unique_ptr<ServerTls> tls_;
  std::unique_ptr<LoopbackServer> server_;
  std::atomic<int> early_commands_{0};
};

// The wire form of a message text: CR LF line ends, leading dots doubled, no final ".".
std::string StuffText(const std::string& text);

}  // namespace brivel::testsupport
