/*
 * Plays a scriptable POP3 server over a loopback connection. Serve reads a connection line by line
 * and looks for a scripted reply first; failing that, it routes the command to StartTls,
 * Authenticate or MailboxReply, and Answer sends the result with the delays or cuts the reply asks
 * for. A bool result of false from Answer, Authenticate or StartTls tells Serve to end the
 * connection. The sign-in and the deletion marks start afresh with each connection, while live_,
 * the messages still in the mailbox, lasts from one session to the next.
 */
#include "testsupport/fake_pop3_server.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>

namespace brivel::testsupport {

namespace {

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Ends a non-empty text with CR LF so that the "." closing a reply stands on a line of its own. An
// empty text stays empty and so has size 0.
std::string Normalized(const std::string& text) {
  if (text.empty() || text.ends_with("\r\n")) return text;
  return text + "\r\n";
}

// A final CR LF does not yield an extra empty line: "a\r\n\r\nb\r\n" gives "a", "" and "b". A lone
// LF stays inside its line.
std::vector<std::string> SplitCrLf(const std::string& text) {
  std::vector<std::string> lines;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find("\r\n", begin);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 2;
  }
  return lines;
}

// The header, the empty line and the first `count` body lines.
std::string TopOf(const std::string& text, int count) {
  std::string top;
  bool in_body = false;
  int body_lines = 0;
  for (const std::string& line : SplitCrLf(Normalized(text))) {
    // The empty line is added before in_body is set, so it does not count: a count of 0 gives the
    // header and the empty line.
    if (in_body && body_lines++ >= count) break;
    top += line + "\r\n";
    if (line.empty()) in_body = true;
  }
  return top;
}

bool ParseNumber(const std::string& text, int& value) {
  auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text, so "", "2x" and "+2" fail. "-1" passes, and callers check
  // the range themselves.
  return result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// Strict Base64 (the client must send nothing else); none for anything that is not.
std::optional<std::string> DecodeBase64(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // EVP_DecodeBlock skips white space at the ends, so the alphabet is checked here first.
  if (text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") !=
      std::string::npos) {
    return std::nullopt;
  }
  std::string data(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(data.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes. "QQ==" gives n = 3, less 2 for the
  // padding, which leaves the one byte "A".
  data.resize(static_cast<size_t>(n) - (text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0));
  return data;
}

}  // namespace

std::string StuffText(const std::string& text) {
  std::string wire;
  wire.reserve(text.size() + 64);
  for (const std::string& line : SplitCrLf(Normalized(text))) {
    // A line that starts with "." gets a second one, so that ".x" goes out as "..x" and a lone "."
    // cannot pass for the end of the reply. The callers add the closing "." themselves.
    if (line.starts_with('.')) wire += '.';
    wire += line;
    wire += "\r\n";
  }
  return wire;
}

void FakePop3Server::On(const std::string& command, FakeReply reply) {
  // Keys are kept in lower case because Serve looks up the lowered line; a second script for the
  // same command replaces the first.
  scripted_[Lower(command)] = std::move(reply);
}

void FakePop3Server::SetPace(size_t chunk, std::chrono::milliseconds pause) {
  chunk_ = chunk;
  pause_ = pause;
}

void FakePop3Server::Start(LoopbackServer::Family family, int port) {
  if (server_) throw std::logic_error("fake POP3 server started twice");
  // live_ holds indices into Messages, not copies, so Messages must keep its order while the
  // server is in use.
  live_.clear();
  for (size_t i = 0; i < Messages.size(); ++i) live_.push_back(i);
  // The TLS context must exist before the server does, since Serve uses it as soon as a client
  // connects.
  if (Tls != FakeTls::kNone) tls_ = std::make_unique<ServerTls>(CertFile, KeyFile);
  server_ = std::make_unique<LoopbackServer>([this](Peer& peer) { Serve(peer); }, family, port);
}

void FakePop3Server::Stop() {
  // server_ is kept after the stop, so what was received can still be read and a second Start
  // still throws.
  if (server_) server_->Stop();
}

// Host, Port and Release need a started server; the getters after them give an empty result or 0
// before Start.
std::string FakePop3Server::Host() const { return server_->Host(); }
int FakePop3Server::Port() const { return server_->Port(); }
void FakePop3Server::Release() { server_->Release(); }
std::string FakePop3Server::Received() const { return server_ ? server_->Received() : ""; }
std::string FakePop3Server::ReceivedOnTheWire() const { return server_ ? server_->ReceivedOnTheWire() : ""; }
std::vector<std::string> FakePop3Server::ServerNames() const {
  return server_ ? server_->ServerNames() : std::vector<std::string>{};
}
int FakePop3Server::Connections() const { return server_ ? server_->Connections() : 0; }

// Sends one reply the way its fields ask and returns false when the connection is to end, be it by
// script or because sending failed.
bool FakePop3Server::Answer(Peer& peer, const FakeReply& reply) {
  std::string_view text = reply.text;
  if (reply.hold) {
    // What goes before the hold goes at once, in one piece.
    const size_t before = std::min(reply.hold_at, text.size());
    if (before > 0 && !peer.Send(text.substr(0, before))) return false;
    if (!peer.WaitForRelease()) return false;
    text.remove_prefix(before);
  }
  if (reply.silent) {
    peer.WaitForStop();
    return false;
  }
  if (reply.cut_record && peer.Secure()) {
    peer.SendCutRecord(reply.text);
    return false;
  }
  if (reply.close_after) peer.EndAbruptly();
  // A chunk set on the reply brings its own pause with it; otherwise both come from SetPace.
  size_t chunk = reply.chunk != 0 ? reply.chunk : chunk_;
  auto pause = reply.chunk != 0 ? reply.pause : pause_;
  // The last piece goes on its own, after a look whether the client has spoken already.
  const size_t last = chunk == 0 || text.size() <= chunk ? 0 : (text.size() - 1) / chunk * chunk;
  // For 10 bytes in chunks of 4 `last` is 8 and the last piece has 2 bytes; for 8 bytes it is 4,
  // so the last piece is never empty. A reply that fits one chunk has `last` 0 and goes out whole.
  if (last > 0) {
    if (!peer.Send(text.substr(0, last), chunk, pause) || (pause.count() > 0 && !peer.Pause(pause))) return false;
    // Input at this point means that the client spoke before it had the whole reply.
    if (peer.HasInput()) ++early_commands_;
  }
  if (!peer.Send(text.substr(last), chunk, pause)) return false;
  return !reply.close_after;
}

std::string FakePop3Server::MailboxReply(const std::string& command, bool& quit) {
  size_t space = command.find(' ');
  std::string verb = Lower(command.substr(0, space));
  std::string argument = space == std::string::npos ? "" : command.substr(space + 1);

  if (verb == "quit") {
    quit = true;
    // Deletions take effect only here, at a signed-in QUIT. A connection that just drops leaves
    // live_ as it was, and Serve clears the marks for the next one.
    if (logged_in_) {
      std::vector<size_t> kept;
      for (size_t n = 0; n < live_.size(); ++n) {
        if (!deleted_[n]) kept.push_back(live_[n]);
      }
      live_ = kept;
    }
    return "+OK bye\r\n";
  }
  if (verb == "user") {
    // The name is not refused here; a wrong one shows only at PASS, with the same error as a wrong
    // password.
    user_ok_ = argument == User;
    return "+OK\r\n";
  }
  if (verb == "pass") {
    logged_in_ = user_ok_ && argument == Password;
    return logged_in_ ? "+OK logged in\r\n" : "-ERR invalid login\r\n";
  }
  // As on a real server, the capabilities are told before the sign-in too.
  if (verb == "capa") {
    if (Capabilities.empty()) return "-ERR unknown command\r\n";
    std::string reply = "+OK capability list follows\r\n";
    for (const std::string& capability : Capabilities) reply += capability + "\r\n";
    return reply + ".\r\n";
  }
  if (!logged_in_) return "-ERR not logged in\r\n";
  return SignedInReply(verb, argument);
}

// Maps a message number, counted from 1, to its text, or to null when it is malformed, out of
// range or marked deleted. With live_ = {0, 2}, number 2 is Messages[2].
const std::string* FakePop3Server::LiveMessage(const std::string& number_text) const {
  int number = 0;
  if (!ParseNumber(number_text, number) || number < 1 || static_cast<size_t>(number) > live_.size() ||
      deleted_[static_cast<size_t>(number - 1)]) {
    return nullptr;
  }
  return &Messages[live_[static_cast<size_t>(number - 1)]];
}

std::string FakePop3Server::SignedInReply(const std::string& verb, const std::string& argument) {
  const std::string first = argument.substr(0, argument.find(' '));

  if (verb == "list") {
    std::string reply = "+OK\r\n";
    for (size_t n = 0; n < live_.size(); ++n) {
      // Deleted messages are skipped but keep their place, so the numbers of the others do not
      // shift within a session.
      if (deleted_[n]) continue;
      reply += std::to_string(n + 1) + " " +
               std::to_string(Normalized(Messages[live_[n]]).size()) + "\r\n";
    }
    return reply + ".\r\n";
  }
  if (verb == "retr") {
    const std::string* text = LiveMessage(first);
    if (!text) return "-ERR no such message\r\n";
    // The size told is that of the text before dot-stuffing, the same as LIST gives.
    return "+OK " + std::to_string(Normalized(*text).size()) + " octets\r\n" +
           (StuffDots ? StuffText(*text) : Normalized(*text)) + ".\r\n";
  }
  if (verb == "top") {
    const std::string* text = LiveMessage(first);
    int count = 0;
    size_t second = argument.find(' ');
    if (!text || second == std::string::npos || !ParseNumber(argument.substr(second + 1), count) ||
        count < 0) {
      return "-ERR bad top command\r\n";
    }
    const std::string top = TopOf(*text, count);
    return "+OK\r\n" + (StuffDots ? StuffText(top) : top) + ".\r\n";
  }
  // With no UniqueIds set the command falls through to the unknown-command error, like a server
  // without UIDL.
  if (verb == "uidl" && !UniqueIds.empty()) {
    std::string reply = "+OK\r\n";
    for (size_t n = 0; n < live_.size(); ++n) {
      // UniqueIds goes by the index in Messages, so an id stays with its message after others are
      // deleted; messages beyond its end are left out.
      if (deleted_[n] || live_[n] >= UniqueIds.size()) continue;
      reply += std::to_string(n + 1) + " " + UniqueIds[live_[n]] + "\r\n";
    }
    return reply + ".\r\n";
  }
  if (verb == "dele") {
    if (!LiveMessage(first)) return "-ERR no such message\r\n";
    int number = 0;
    // LiveMessage has just parsed and checked the same text, so this cannot fail and the index
    // below is in range.
    ParseNumber(first, number);
    deleted_[static_cast<size_t>(number - 1)] = true;
    return "+OK deleted\r\n";
  }
  if (verb == "rset" && logged_in_) {
    deleted_.assign(deleted_.size(), false);
    return "+OK\r\n";
  }
  return "-ERR unknown command\r\n";
}

bool FakePop3Server::Authenticate(Peer& peer, const std::string& argument) {
  size_t space = argument.find(' ');
  std::string mechanism = Lower(argument.substr(0, space));
  std::string response = space == std::string::npos ? "" : argument.substr(space + 1);
  const bool oauth = mechanism == "xoauth2" || mechanism == "oauthbearer";
  if (mechanism != "plain" && !oauth) return Answer(peer, FakeReply{"-ERR Unsupported authentication mechanism.\r\n"});
  // Reads the client's next line without its line end; false when there is none to read.
  auto next_line = [&peer](std::string& line) {
    std::optional<std::string> got = peer.ReadLine();
    if (!got) return false;
    line = *got;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return true;
  };
  // Without an initial response the client is prompted with an empty challenge, and may answer "*"
  // to call the sign-in off.
  if (space == std::string::npos) {
    if (!Answer(peer, FakeReply{"+ \r\n"}) || !next_line(response)) return false;
    if (response == "*") return Answer(peer, FakeReply{"-ERR Authentication aborted\r\n"});
  }
  const std::optional<std::string> decoded = DecodeBase64(response);
  bool signed_in = false;
  if (decoded && mechanism == "plain") {
    // The message is an empty authorization identity, the user and the password, parted by NUL
    // bytes. The length is given for the first one because a plain literal would end at the NUL.
    signed_in = *decoded == std::string("\0", 1) + User + '\0' + Password;
  } else if (decoded && mechanism == "xoauth2") {
    // The literal is split after \x01 because the "a" of "auth" would otherwise be read as a
    // further hex digit.
    signed_in = *decoded == "user=" + User + "\x01" "auth=Bearer " + Password + "\x01\x01";
  } else if (decoded) {
    // Only the start and the end are compared, so the client may put other fields, such as host
    // and port, in between.
    signed_in = decoded->starts_with("n,a=" + User + ",\x01") &&
                decoded->ends_with("\x01" "auth=Bearer " + Password + "\x01\x01");
  }
  if (signed_in) {
    logged_in_ = true;
    return Answer(peer, FakeReply{"+OK Logged in.\r\n"});
  }
  // A refused bearer token is first answered with an error challenge, and the client's reply to it
  // is read and dropped. Left unread, that line would be taken for the next command.
  if (oauth) {
    std::string answer;
    if (!Answer(peer, FakeReply{"+ " + OAuthErrorChallenge + "\r\n"}) || !next_line(answer)) return false;
  }
  return Answer(peer, FakeReply{"-ERR [AUTH] Authentication failed.\r\n"});
}

bool FakePop3Server::StartTls(Peer& peer, const FakeReply* scripted) {
  // STLS is refused once the connection is secure. The test also guards the use of tls_ below,
  // which is not created when Tls is kNone.
  const bool offered = Tls == FakeTls::kStls && !peer.Secure();
  FakeReply own{offered ? "+OK Begin TLS negotiation\r\n" : "-ERR unknown command\r\n"};
  const FakeReply& reply = scripted ? *scripted : own;
  if (!Answer(peer, reply)) return false;
  // The handshake starts only after a +OK has gone out, so a scripted refusal leaves the
  // connection in plain text.
  if (offered && reply.text.starts_with("+OK")) return peer.StartTls(*tls_);
  return true;
}

void FakePop3Server::Serve(Peer& peer) {
  user_ok_ = logged_in_ = false;
  // The marks are sized to live_ as it is now, since an earlier session may have removed messages.
  deleted_.assign(live_.size(), false);
  // With implicit TLS the handshake comes before the greeting.
  if (Tls == FakeTls::kImplicit && !peer.StartTls(*tls_)) return;
  if (!Answer(peer, Greeting)) return;
  // Replies of a burst not sent yet, and how many commands they answer.
  std::string burst;
  size_t in_burst = 0;
  auto send_burst = [&] {
    const bool sent = burst.empty() || Answer(peer, FakeReply{burst});
    burst.clear();
    in_burst = 0;
    return sent;
  };
  while (std::optional<std::string> line = peer.ReadLine()) {
    std::string command = *line;
    if (command.ends_with('\n')) command.pop_back();
    if (command.ends_with('\r')) command.pop_back();
    std::string lower = Lower(command);
    std::string verb = lower.substr(0, lower.find(' '));
    auto scripted = scripted_.find(lower);
    // The whole line wins over the verb: a script for "retr 2" is used for that message and one
    // for "retr" for the rest.
    if (scripted == scripted_.end()) scripted = scripted_.find(verb);
    const bool bursts = Burst > 1 && (verb == "retr" || verb == "top" || verb == "dele");
    // Replies held back must leave before the reply to any other command, or the client would
    // match them to the wrong commands.
    if (!bursts && !send_burst()) return;
    if (verb == "stls") {
      if (!StartTls(peer, scripted != scripted_.end() ? &scripted->second : nullptr)) return;
      continue;
    }
    if (bursts) {
      bool quit = false;
      // Only the text of a scripted reply joins a burst; its hold, pace and closing fields have no
      // effect here.
      burst += scripted != scripted_.end() ? scripted->second.text : MailboxReply(command, quit);
      // A client that waits for the replies before it sends more gets a short burst.
      if (++in_burst < Burst && !peer.HasInput() && peer.Pause(std::chrono::milliseconds(20)) && peer.HasInput()) continue;
      if (!send_burst()) return;
      continue;
    }
    if (scripted != scripted_.end()) {
      // A scripted QUIT ends the connection without going through MailboxReply, so marked messages
      // stay in live_.
      if (!Answer(peer, scripted->second) || verb == "quit") return;
      continue;
    }
    if (verb == "auth") {
      // The argument starts after the five characters of "auth "; a bare "auth" passes an empty
      // one.
      if (!Authenticate(peer, command.size() > 5 ? command.substr(5) : "")) return;
      continue;
    }
    bool quit = false;
    std::string reply = MailboxReply(command, quit);
    if (!Answer(peer, FakeReply{reply}) || quit) return;
  }
  // The client may stop sending while replies are still held back; they go out before the
  // connection ends.
  send_burst();
}

}  // namespace brivel::testsupport
