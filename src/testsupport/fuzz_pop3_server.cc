/*
 * Serves POP3 on a loopback port, one connection at a time on a single thread, and misbehaves
 * according to a plan drawn from the seed, the run and the connection number. Each session works
 * on its own copy of the mailbox: commands are read, answered and then sent through one function
 * that applies drops, cuts and kills. Deletions reach the shared mailbox only at QUIT. The mutex
 * guards what the thread shares with its callers, and an eventfd wakes the thread's waits when the
 * server stops. Callers wait for the server to settle before they read the results of a run.
 */
#include "testsupport/fuzz_pop3_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "testsupport/fuzz_pop3_mail.h"

namespace brivel::testsupport {

using fuzz_pop3::Has;
using fuzz_pop3::Lower;
using fuzz_pop3::Shown;
using fuzz_pop3::Stuffed;
using fuzz_pop3::TopOf;
using fuzz_pop3::ParseNumber;
using fuzz_pop3::Uniform;
using fuzz_pop3::Chance;
using fuzz_pop3::Hex;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A client that falls silent while the server waits for it to close is killed by the campaign;
// this bound only keeps a forgotten connection from holding the thread for ever.
constexpr std::chrono::seconds kDrainBound{300};

}  // namespace

// --- one connection ---

struct FuzzPop3Server::Connection {
  Connection(FuzzPop3Server& owner, int socket, uint64_t seed) : server(owner), fd(socket), rng(seed) {}

  FuzzPop3Server& server;
  int fd;
  std::mt19937_64 rng;
  FuzzSession record;
  std::string input;
  // Set at the end of input or on a receive error; it ends both the command loop and the final
  // draining.
  bool client_closed = false;
  bool dropped = false;
  int reply = 0;  // the number of the next reply (the greeting is 0)

  // The session's plan.
  Pop3FaultSet on;
  bool capa = true, pipelining = true, uidl = true, top = true;
  // Reply numbers at which something happens; -1 matches no reply, since numbers start at 0.
  int drop_reply = -1, cut_reply = -1, kill_reply = -1;
  bool cut_at_dele = false;
  double drop_at = 0, kill_at = 0;
  bool kill_after = false;
  bool byte_at_a_time = false;
  std::function<void()> kill_hook;  // the run's, taken when the session began

  // The mailbox as the session sees it.
  std::vector<FuzzMessage> live;
  // The ids that UIDL lists, by position in `live`. They are kept apart from live[n].uid so that
  // an id can be wrong for one session without touching the mailbox.
  std::vector<std::string> uids;
  // Marks by position, so message numbers stay the same for the whole session, as POP3 requires.
  std::vector<bool> deleted;
  bool user_ok = false, signed_in = false;

  bool Active(Pop3Fault fault) const { return Has(on, fault); }
  void Note(std::string line) { record.transcript.push_back(std::move(line)); }

  bool Stopping() const {
    MutexLock lock(server.mutex_);
    return server.stopping_;
  }

  // Reads what the client sent into `input`; false at its end or when the server stops.
  bool Receive() {
    pollfd entries[2] = {{fd, POLLIN, 0}, {server.wake_fd_, POLLIN, 0}};
    const int ready = ::poll(entries, 2, 100);
    // An interrupted wait counts as nothing received yet, and the caller tries again.
    if (ready < 0) return errno == EINTR;
    // Checked before the client's data, so a client that keeps sending cannot hold up a stop. The
    // eventfd is not read anywhere here, so after one write it stays readable for the later waits
    // too.
    if (entries[1].revents != 0) return false;
    // 100 ms without data is no end: true with unchanged input lets the caller check its own
    // conditions and wait again.
    if (entries[0].revents == 0) return true;
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      input.append(chunk, static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    client_closed = true;
    return false;
  }

  // The next command line without its line end; none when the client closed or the server stops.
  std::optional<std::string> ReadCommand() {
    for (;;) {
      const size_t lf = input.find('\n');
      if (lf != std::string::npos) {
        std::string line = input.substr(0, lf);
        input.erase(0, lf + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      // A last line that came without its line feed is dropped here when the client closes.
      if (client_closed || !Receive()) return std::nullopt;
    }
  }
  // True when a whole further command has come already (a pipelining client).
  bool CommandWaiting() {
    char chunk[65536];
    // Takes only what has already arrived and does not wait. An end of input is ignored here; the
    // next Receive meets it again and sets client_closed.
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) input.append(chunk, static_cast<size_t>(n));
    return input.find('\n') != std::string::npos;
  }

  bool SendRaw(std::string_view data) {
    size_t sent = 0;
    while (sent < data.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could
      // end the whole process. MSG_DONTWAIT keeps a client that does not read from blocking the
      // thread beyond the reach of Stop.
      const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        // The send buffer is full: wait until there is room, but leave at once when the server
        // stops.
        pollfd entries[2] = {{fd, POLLOUT, 0}, {server.wake_fd_, POLLIN, 0}};
        if (::poll(entries, 2, 100) < 0 && errno != EINTR) return false;
        if (entries[1].revents != 0) return false;
        continue;
      }
      return false;
    }
    return true;
  }

  // Sends `data` in the session's pieces.
  bool SendPieces(std::string_view data) {
    if (!Active(Pop3Fault::kSplitWrites)) return SendRaw(data);
    while (!data.empty()) {
      // One byte in at least nine of ten pieces for a byte-at-a-time session, otherwise 1 to 700
      // bytes. Line ends and the final dot can thus fall into different reads of the client.
      const size_t piece = byte_at_a_time && Chance(rng, 0.9) ? 1 : 1 + Uniform(rng, 700);
      if (!SendRaw(data.substr(0, std::min(piece, data.size())))) return false;
      data.remove_prefix(std::min(piece, data.size()));
    }
    return true;
  }

  void Drop(const std::string& why) {
    Note("! " + why + ": connection dropped");
    // Only a mark: Emit refuses further replies, and the socket itself is shut down in Finish.
    dropped = true;
  }

  // Sends one reply (unless the session has ended), with the session's drops, cuts and kill. False
  // when the connection has ended.
  bool Emit(std::string bytes, bool is_dele = false) {
    if (dropped) return false;
    // Counted once per reply, before anything can fail. An unsolicited line joins the bytes of its
    // reply and has no number of its own, so the planned reply numbers do not shift.
    const int number = reply++;
    if (Active(Pop3Fault::kUnsolicited) && Chance(rng, 0.12)) {
      const std::string extra = Chance(rng, 0.5) ? "-ERR unsolicited\r\n" : "+OK unsolicited\r\n";
      if (Chance(rng, 0.5)) bytes = extra + bytes;
      else bytes += extra;
      Note("! unsolicited " + Shown(extra));
    }
    const bool cut = Active(Pop3Fault::kCutLastLine) && (cut_at_dele ? is_dele : number == cut_reply);
    if (cut) {
      const size_t line_end = bytes.find("\r\n");
      // Keeps at least one byte and at most the whole first line without its CRLF: of "+OK\r\n" 1
      // to 3 bytes go out. In a longer reply everything after the first line is lost too.
      const size_t keep = 1 + Uniform(rng, line_end == std::string::npos ? bytes.size() : line_end);
      bytes.resize(std::min(keep, bytes.size()));
      Note("S: " + Shown(bytes));
      SendPieces(bytes);
      Drop("the line above cut without its line end");
      return false;
    }
    Note("S: " + Shown(bytes.substr(0, bytes.find("\r\n") + 2)) +
         (bytes.find("\r\n") + 2 < bytes.size() ? " [+" + std::to_string(bytes.size()) + " bytes in all]" : ""));
    size_t stop = bytes.size();
    bool drop = false;
    if (Active(Pop3Fault::kDrop) && number == drop_reply) {
      // drop_at is below 1, so at least one byte is held back. With 0.5 the 28 byte greeting stops
      // after 14 bytes; a very small value sends nothing.
      stop = static_cast<size_t>(drop_at * static_cast<double>(bytes.size()));
      drop = true;
    }
    if (kill_reply == number) {
      // Never beyond the point of a drop in the same reply. The hook runs between the two sends,
      // so the bytes before it are already with the kernel, though the client need not have read
      // them.
      const size_t at = std::min(stop, static_cast<size_t>(kill_at * static_cast<double>(bytes.size())));
      SendPieces(std::string_view(bytes).substr(0, at));
      Note("! client killed after " + std::to_string(at) + " bytes of the reply above");
      if (kill_hook) kill_hook();
      if (!SendPieces(std::string_view(bytes).substr(at, stop - at))) return false;
    } else if (!SendPieces(std::string_view(bytes).substr(0, stop))) {
      return false;
    }
    if (drop) {
      Drop("after " + std::to_string(stop) + " of " + std::to_string(bytes.size()) + " bytes of the reply above");
      return false;
    }
    return true;
  }

  const FuzzMessage* Message(std::string_view argument) const {
    int number = 0;
    // Null for anything but the number of a message still present. The range test must come before
    // the look into `deleted`, which would otherwise be read out of bounds for 0 or a number too
    // high.
    if (!ParseNumber(argument, number) || number < 1 || static_cast<size_t>(number) > live.size() ||
        deleted[static_cast<size_t>(number - 1)]) {
      return nullptr;
    }
    return &live[static_cast<size_t>(number - 1)];
  }

  std::string TextReply(const std::string& text, const std::string& marker, std::string status) {
    std::string reply = std::move(status) + "\r\n";
    // Undoubled, a body line of a single dot looks like the end of the text, and the client takes
    // the rest for further replies. The closing dot below needs a text that ends in CRLF, which
    // delivered messages do.
    reply += Active(Pop3Fault::kUndoubledDots) ? text : Stuffed(text);
    reply += ".\r\n";
    Note("  [text of " + marker + ", " + std::to_string(text.size()) + " bytes" +
         (Active(Pop3Fault::kUndoubledDots) ? ", dots not doubled]" : "]"));
    return reply;
  }

  size_t ListedSize(size_t n) {
    size_t size = live[n].text.size();
    if (Active(Pop3Fault::kWrongListSizes) && Chance(rng, 0.4)) {
      static const long kDeltas[] = {-1, 1, -7, 13, 200};
      // For 600 bytes the list may say 599, 601, 593, 613, 800 or, doubled, 1200; the next line
      // can replace that by half, 300. Each LIST draws anew, so two lists in one session can
      // differ.
      long delta = Chance(rng, 0.3) ? static_cast<long>(size) : kDeltas[Uniform(rng, std::size(kDeltas))];
      if (Chance(rng, 0.2)) delta = -static_cast<long>(size / 2);
      size = static_cast<size_t>(std::max(1L, static_cast<long>(size) + delta));
    }
    return size;
  }

  // The reply to one command; `quit` is set for QUIT. Applies the command to the session's state.
  std::string Answer(const std::string& command, bool& quit, bool& is_dele) {
    const size_t space = command.find(' ');
    const std::string verb = Lower(command.substr(0, space));
    const std::string argument = space == std::string::npos ? "" : command.substr(space + 1);
    const std::string first = argument.substr(0, argument.find(' '));
    // Set before a possible refusal, so the caller knows a refused QUIT as one; the -ERR then
    // keeps Commit from removing anything and the session goes on.
    if (verb == "quit") quit = true;
    // Comes before the command is carried out, so a refused DELE marks nothing and a refused PASS
    // leaves the sign-in as it was.
    if (Active(Pop3Fault::kRefusals) && Chance(rng, 0.1)) {
      Note("! refused");
      return "-ERR refused\r\n";
    }
    if (verb == "quit") {
      if (Active(Pop3Fault::kQuitRefused)) return "-ERR quit refused\r\n";
      return "+OK bye\r\n";
    }
    if (verb == "capa") {
      if (!capa) return "-ERR unknown command\r\n";
      return std::string("+OK capabilities\r\nUSER\r\n") + (top ? "TOP\r\n" : "") + (uidl ? "UIDL\r\n" : "") +
             (pipelining ? "PIPELINING\r\n" : "") + ".\r\n";
    }
    if (verb == "user") {
      user_ok = argument == "anna";
      // A wrong user name gets +OK as well; it shows only in the answer to PASS.
      return "+OK\r\n";
    }
    if (verb == "pass") {
      signed_in = user_ok && argument == "secret";
      return signed_in ? "+OK signed in\r\n" : "-ERR invalid login\r\n";
    }
    if (!signed_in) return "-ERR not signed in\r\n";
    if (verb == "noop" || verb == "rset") {
      // Takes back the marks of this session. The mailbox needs no repair, because nothing is
      // removed from it before QUIT.
      if (verb == "rset") deleted.assign(live.size(), false);
      return "+OK\r\n";
    }
    return MailboxAnswer(verb, argument, first, is_dele);
  }

  // The reply to a command on the mailbox of a signed-in session.
  std::string MailboxAnswer(const std::string& verb, const std::string& argument, const std::string& first,
                            bool& is_dele) {
    if (verb == "stat") {
      size_t count = 0, total = 0;
      for (size_t n = 0; n < live.size(); ++n) {
        // The true sizes, even in a session whose LIST gives wrong ones.
        if (!deleted[n]) ++count, total += live[n].text.size();
      }
      return "+OK " + std::to_string(count) + " " + std::to_string(total) + "\r\n";
    }
    if (verb == "list") {
      std::string reply = "+OK\r\n";
      for (size_t n = 0; n < live.size(); ++n) {
        if (!deleted[n]) reply += std::to_string(n + 1) + " " + std::to_string(ListedSize(n)) + "\r\n";
      }
      return reply + ".\r\n";
    }
    if (verb == "uidl") {
      if (!uidl) return "-ERR unknown command\r\n";
      std::string reply = "+OK\r\n";
      for (size_t n = 0; n < live.size(); ++n) {
        if (!deleted[n]) reply += std::to_string(n + 1) + " " + uids[n] + "\r\n";
      }
      return reply + ".\r\n";
    }
    if (verb == "retr") {
      const FuzzMessage* message = Message(first);
      if (!message) return "-ERR no such message\r\n";
      size_t octets = message->text.size();
      // Only the announced number is wrong, the text is sent whole: for 600 bytes the status line
      // says 300 or 601 to 700.
      if (Active(Pop3Fault::kWrongOctets) && Chance(rng, 0.5)) octets = Chance(rng, 0.5) ? octets / 2 : octets + 1 + Uniform(rng, 100);
      return TextReply(message->text, message->marker, "+OK " + std::to_string(octets) + " octets");
    }
    if (verb == "top") {
      const FuzzMessage* message = Message(first);
      int count = 0;
      const size_t second = argument.find(' ');
      if (!top) return "-ERR unknown command\r\n";
      // The line count is required and must be a whole number from 0 up; ParseNumber lets negative
      // ones through, so they are refused here.
      if (!message || second == std::string::npos || !ParseNumber(argument.substr(second + 1), count) || count < 0) {
        return "-ERR bad top command\r\n";
      }
      // As some servers do: the line count ignored, the whole text sent.
      if (Active(Pop3Fault::kTopWhole) && Chance(rng, 0.5)) {
        Note("! the line count of the top ignored");
        return TextReply(message->text, message->marker, "+OK");
      }
      return TextReply(TopOf(message->text, count), message->marker, "+OK");
    }
    if (verb == "dele") {
      // Set before the number is checked, so a cut planned for the first dele reply also strikes
      // the -ERR for a bad number.
      is_dele = true;
      if (!Message(first)) return "-ERR no such message\r\n";
      int number = 0;
      // The result needs no check, since Message has just accepted the same argument.
      ParseNumber(first, number);
      deleted[static_cast<size_t>(number - 1)] = true;
      return "+OK message " + first + " deleted\r\n";
    }
    return "-ERR unknown command\r\n";
  }

  // QUIT: the deletions take effect, unless the reply is refused or dropped before its first byte
  // (the reply is the next one emitted). A reply cut later was begun: the server has removed them.
  void Commit(const std::string& reply_text) {
    // Repeats the sum Emit will do for a drop. For the 9 bytes of "+OK bye" with CRLF, drop_at 0.1
    // gives 0.9, so no byte is sent and nothing is removed; 0.2 gives 1.8, so one byte is sent and
    // the deletions count.
    const bool dropped_unanswered =
        Active(Pop3Fault::kQuitDropped) ||
        (Active(Pop3Fault::kDrop) && drop_reply == reply && drop_at * static_cast<double>(reply_text.size()) < 1);
    if (!reply_text.starts_with("+OK") || dropped_unanswered || !signed_in) return;
    MutexLock lock(server.mutex_);
    for (size_t n = 0; n < live.size(); ++n) {
      if (!deleted[n]) continue;
      // Found by marker, since positions in the copy need not match the shared mailbox and unique
      // ids can be swapped or repeated.
      auto it = std::find_if(server.mailbox_.begin(), server.mailbox_.end(),
                             [&](const FuzzMessage& m) { return m.marker == live[n].marker; });
      if (it == server.mailbox_.end()) continue;
      // Keeps the id from the mailbox, not the one listed this session. Later sessions draw from
      // these to give a removed message's id to another one.
      server.removed_uids_.push_back(it->uid);
      record.removed.push_back(it->marker);
      server.mailbox_.erase(it);
    }
    record.quit_answered = true;
  }

  void Plan(const Pop3FaultSet& enabled, const Pop3FaultSet& always) {
    std::vector<Pop3Fault> candidates;
    for (size_t i = 0; i < enabled.size(); ++i) {
      const auto fault = static_cast<Pop3Fault>(i);
      // These two act when a message is delivered and a session cannot do anything with them, so
      // drawing them here would waste a pick.
      if (enabled.test(i) && fault != Pop3Fault::kSharedMessageId && fault != Pop3Fault::kNoMessageId) {
        candidates.push_back(fault);
      }
    }
    // One session in five gets no random fault, and the others get one or two; the same fault
    // drawn twice counts once.
    if (!candidates.empty() && !Chance(rng, 0.2)) {
      const size_t count = 1 + Uniform(rng, 2);
      for (size_t i = 0; i < count; ++i) on.set(static_cast<size_t>(candidates[Uniform(rng, candidates.size())]));
    }
    // Pinned faults are added even to a session that drew none, but only those that are enabled.
    on |= always & enabled;
    // A rough length of a session, used to place events: with 4 messages it is 18, so numbers 0 to
    // 17 are drawn. A number the session does not reach simply has no effect.
    const int replies = 6 + 3 * static_cast<int>(live.size());
    if (Active(Pop3Fault::kCapabilities)) {
      capa = Chance(rng, 0.7);
      pipelining = Chance(rng, 0.5);
      uidl = Chance(rng, 0.7);
      top = Chance(rng, 0.7);
    }
    // Overrides the draw above: replies can be swapped only when the client sends a second command
    // before it has the first answer, which it should do only if PIPELINING is offered.
    if (Active(Pop3Fault::kReorder)) pipelining = true;
    drop_reply = static_cast<int>(Uniform(rng, static_cast<size_t>(replies)));
    drop_at = std::uniform_real_distribution<double>(0, 1)(rng);
    cut_at_dele = Chance(rng, 0.5);
    cut_reply = static_cast<int>(Uniform(rng, static_cast<size_t>(replies)));
    byte_at_a_time = Chance(rng, 0.3);
    std::string text = Pop3FaultList(on) + "; capa " + (capa ? "offered" : "refused") + " (" +
                       (pipelining ? "PIPELINING " : "") + (uidl ? "UIDL " : "") + (top ? "TOP" : "") + ")";
    if (Active(Pop3Fault::kDrop)) text += "; drop at reply " + std::to_string(drop_reply);
    if (Active(Pop3Fault::kCutLastLine)) {
      text += cut_at_dele ? "; cut at the first dele reply" : "; cut at reply " + std::to_string(cut_reply);
    }
    record.plan = text;
    record.faults = on;
  }

  // Must come after Plan, which sets record.plan anew; the text here is added to it.
  void PlanKill(KillPoint kill) {
    const int replies = 6 + 3 * static_cast<int>(live.size());
    if (kill == KillPoint::kInside) {
      kill_reply = static_cast<int>(Uniform(rng, static_cast<size_t>(replies)));
      kill_at = std::uniform_real_distribution<double>(0, 1)(rng);
      record.plan += "; kill at reply " + std::to_string(kill_reply);
    } else if (kill == KillPoint::kAfter) {
      kill_after = true;
      record.plan += "; kill after the session";
    }
  }

  // Ids given anew for good (kChangingIds) and for this session only (kReusedIds).
  void GiveIds() {
    auto same_size_partner = [&](size_t n) {
      std::vector<size_t> same;
      for (size_t k = 0; k < live.size(); ++k) {
        if (k != n && live[k].text.size() == live[n].text.size()) same.push_back(k);
      }
      if (!same.empty()) return same[Uniform(rng, same.size())];
      // Picks one of the others evenly by stepping over n: with 4 messages and n = 1 the draws 0,
      // 1, 2 give 0, 2, 3. Needs at least two messages, which both callers check.
      size_t k = Uniform(rng, live.size() - 1);
      return k >= n ? k + 1 : k;
    };
    if (Active(Pop3Fault::kChangingIds) && !live.empty()) {
      MutexLock lock(server.mutex_);
      const size_t n = Uniform(rng, live.size());
      const size_t how = Uniform(rng, 3);
      // Used only here, under the lock.
      std::vector<FuzzMessage>* const mailbox = &server.mailbox_;
      auto at = [&](size_t k) { return std::find_if(mailbox->begin(), mailbox->end(), [&](const FuzzMessage& m) { return m.marker == live[k].marker; }); };
      // A swap needs two messages and a reused id needs a removed one. Where that is missing, the
      // last branch gives a new id instead.
      if (how == 0 && live.size() >= 2) {
        const size_t k = same_size_partner(n);
        std::swap(at(n)->uid, at(k)->uid);
        Note("! ids of messages " + std::to_string(n + 1) + " and " + std::to_string(k + 1) + " swapped");
      } else if (how == 1 && !server.removed_uids_.empty()) {
        at(n)->uid = server.removed_uids_[Uniform(rng, server.removed_uids_.size())];
        Note("! message " + std::to_string(n + 1) + " given the id of a removed message: " + at(n)->uid);
      } else {
        at(n)->uid = "new" + Hex(rng(), 12);
        Note("! message " + std::to_string(n + 1) + " given a new id " + at(n)->uid);
      }
      // The whole copy is refreshed, because a swap changes two messages. Without this, the
      // session would still list the old ids.
      for (size_t k = 0; k < live.size(); ++k) live[k].uid = at(k)->uid;
    }
    uids.clear();
    for (const FuzzMessage& m : live) uids.push_back(m.uid);
    if (Active(Pop3Fault::kReusedIds) && !live.empty()) {
      const size_t n = Uniform(rng, live.size());
      MutexLock lock(server.mutex_);
      // Either two messages share an id in this session or one carries the id of a removed
      // message. A lone message keeps its own id as long as nothing has been removed.
      if (live.size() >= 2 && (server.removed_uids_.empty() || Chance(rng, 0.5))) {
        uids[n] = uids[same_size_partner(n)];
      } else if (!server.removed_uids_.empty()) {
        uids[n] = server.removed_uids_[Uniform(rng, server.removed_uids_.size())];
      }
      Note("! message " + std::to_string(n + 1) + " listed with the id " + uids[n] + " this session");
    }
  }

  void Serve() {
    if (!Emit("+OK fuzz POP3 server ready\r\n")) return;
    while (std::optional<std::string> command = ReadCommand()) {
      std::vector<std::string> commands = {*command};
      // At most two commands are taken together, and only if the second has already arrived;
      // waiting for it would hang with a client that sends one at a time.
      if (Active(Pop3Fault::kReorder) && pipelining && CommandWaiting() && Chance(rng, 0.5)) {
        if (std::optional<std::string> next = ReadCommand()) commands.push_back(*next);
      }
      struct Reply {
        std::string bytes;
        bool quit = false;
        bool dele = false;
      };
      std::vector<Reply> replies;
      // The commands take effect in the order they came; only their replies change places
      // afterwards.
      for (const std::string& c : commands) {
        Note("C: " + (Lower(c).starts_with("pass ") ? std::string("pass ****") : Shown(c)));
        Reply r;
        r.bytes = Answer(c, r.quit, r.dele);
        replies.push_back(std::move(r));
      }
      if (replies.size() == 2) {
        std::swap(replies[0], replies[1]);
        Note("! the replies to the two commands above sent in swapped order");
      }
      for (Reply& r : replies) {
        if (r.quit) {
          if (Active(Pop3Fault::kQuitDropped) && r.bytes.starts_with("+OK")) {
            // Returns before Commit, so the messages marked as deleted stay in the mailbox.
            Drop("QUIT read, not answered");
            return;
          }
          // Directly before Emit, because Commit compares the planned drop with the number the
          // next reply will get.
          Commit(r.bytes);
        }
        if (!Emit(std::move(r.bytes), r.dele)) return;
      }
      for (const Reply& r : replies) {
        // Checked only after both replies are out, so a swapped partner of QUIT is still answered.
        // After a refused QUIT the session reads on.
        if (r.quit && r.bytes.starts_with("+OK")) return;
      }
    }
    Note(client_closed ? "! the client closed the connection" : "! the server stops");
  }

  // Ends the connection: no more bytes from the server, then what the client still sends, until
  // it closes.
  void Finish() {
    ::shutdown(fd, SHUT_WR);
    // Closing a socket with unread input can reset the connection and cost the client replies it
    // has not read yet. So input is read and thrown away until the client closes, the bound passes
    // or the server stops.
    const auto until = Clock::now() + kDrainBound;
    while (!client_closed && Clock::now() < until && Receive()) input.clear();
  }
};

// --- the server ---

FuzzPop3Server::FuzzPop3Server(uint64_t seed, Pop3FaultSet faults, int first_message)
    : seed_(seed), faults_(faults), next_message_(first_message) {
  // Non-blocking, so that accept4 returns an error instead of waiting when a connection seen by
  // poll is gone again.
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The zeroed address asks for port 0, for which the kernel picks a free port; getsockname then
  // puts the real one into `address`.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 || ::listen(listen_fd_, 16) != 0) {
    // Taken before close, which could change errno.
    const std::string error = std::strerror(errno);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    throw std::runtime_error("cannot listen on a loopback port: " + error);
  }
  port_ = ntohs(address.sin_port);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Started last, since the thread uses both descriptors at once.
  thread_ = std::thread([this] { Run(); });
}

FuzzPop3Server::~FuzzPop3Server() { Stop(); }

void FuzzPop3Server::Stop() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
  }
  // The thread must have ended before the descriptors are closed, or it could poll a number
  // already reused for something else. A second Stop, such as the destructor's, finds no thread
  // and descriptors of -1 and does nothing more.
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  listen_fd_ = wake_fd_ = -1;
}

// True once no session runs and no connection waits to be accepted; false when the bound passes
// first. The state is looked at once even with a bound of 0.
bool FuzzPop3Server::Settle(std::chrono::milliseconds bound) {
  const auto until = Clock::now() + bound;
  MutexLock lock(mutex_);
  for (;;) {
    pollfd entry{listen_fd_, POLLIN, 0};
    if (!in_session_ && ::poll(&entry, 1, 0) == 0) return true;
    if (Clock::now() > until) return false;
    // A connection waiting to be accepted wakes nobody: the listening socket is looked at again.
    changed_.WaitUntil(mutex_, std::min(until, Clock::now() + milliseconds(2)));
  }
}

void FuzzPop3Server::Run() {
  for (;;) {
    pollfd entries[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(entries, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (entries[1].revents != 0) return;
    {
      MutexLock lock(mutex_);
      in_session_ = true;  // before the accept, so that Settle never sees neither
    }
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      // Without TCP_NODELAY the kernel could join small writes, and the split replies would reach
      // the client in larger pieces.
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      Serve(fd);
      ::close(fd);
    }
    MutexLock lock(mutex_);
    // Cleared also when the accept failed, or Settle would wait for a session that does not exist.
    in_session_ = false;
    changed_.NotifyAll();
  }
}

void FuzzPop3Server::Serve(int fd) {
  int run, number;
  KillPoint kill;
  std::function<void()> kill_hook;
  {
    MutexLock lock(mutex_);
    run = run_;
    number = connection_in_run_++;
    // Only the first connection of a run gets the kill; a client that connects again within the
    // run is left alone.
    kill = number == 0 ? kill_ : KillPoint::kNone;
    kill_hook = kill_hook_;
  }
  // The same server seed, run and connection number start the generator alike, which lets a replay
  // draw the same plan for the same mailbox.
  Connection c(*this, fd, MixSeed(MixSeed(seed_, static_cast<uint64_t>(run)), static_cast<uint64_t>(number)));
  c.record.run = run;
  c.record.connection = number;
  c.kill_hook = std::move(kill_hook);
  {
    MutexLock lock(mutex_);
    c.live = mailbox_;
  }
  c.deleted.assign(c.live.size(), false);
  // The order matters: Plan needs the size of `live`, PlanKill adds to the plan's text, and
  // GiveIds needs the chosen faults and must fill `uids` before the first UIDL.
  c.Plan(faults_, Always);
  c.PlanKill(kill);
  c.GiveIds();
  c.Serve();
  c.Finish();
  // Finish has waited for the client to close, so this kill falls after the session, while the
  // program may still be working on what it received.
  if (c.kill_after) {
    c.Note("! client killed after the session");
    if (c.kill_hook) c.kill_hook();
  }
  MutexLock lock(mutex_);
  // Stored before Run clears in_session_, so a caller for whom Settle returned true finds this
  // session in Sessions.
  sessions_.push_back(std::move(c.record));
}

}  // namespace brivel::testsupport
