// The fuzzing POP3 server's faults by name, its mailbox (the messages it delivers, what it holds,
// the sessions served) and its small helpers.

#include <algorithm>
#include <cctype>
#include <charconv>

#include "platform/os/mutex.h"
#include "testsupport/fuzz_pop3_mail.h"
#include "testsupport/fuzz_pop3_server.h"

namespace brivel::testsupport {

namespace fuzz_pop3 {

bool Has(const Pop3FaultSet& set, Pop3Fault fault) { return set.test(static_cast<size_t>(fault)); }

std::string Lower(std::string text) {
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char holds for bytes above 0x7f.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// `text` with CR, LF and other control bytes shown, for a transcript line.
std::string Shown(std::string_view text, size_t limit) {
  std::string shown;
  // The limit counts bytes of the input, not of the result: the single byte 0x9f comes out as the
  // four characters \x9f.
  for (size_t i = 0; i < text.size() && i < limit; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r') shown += "\\r";
    else if (c == '\n') shown += "\\n";
    else if (c < 0x20 || c >= 0x7f) {
      static const char* hex = "0123456789abcdef";
      shown += "\\x";
      shown += hex[c >> 4];
      shown += hex[c & 15];
    } else {
      shown += static_cast<char>(c);
    }
  }
  if (text.size() > limit) shown += "...";
  return shown;
}

std::string Stuffed(const std::string& text) {
  std::string wire;
  wire.reserve(text.size() + 64);
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find("\r\n", begin);
    // A last line without CRLF is copied as it stands. Only a dot at the start of a line is
    // doubled: "." goes out as "..", while "a.b" stays.
    end = end == std::string::npos ? text.size() : end + 2;
    if (text[begin] == '.') wire += '.';
    wire.append(text, begin, end - begin);
    begin = end;
  }
  return wire;
}

// The header, the empty line and the first `count` body lines.
std::string TopOf(const std::string& text, int count) {
  const size_t header_end = text.find("\r\n\r\n");
  // Without an empty line there is no body to count lines in, so the whole text is the answer.
  if (header_end == std::string::npos) return text;
  // The 4 covers the CRLF of the last header line and the empty line, so a count of 0 ends right
  // after the empty line.
  size_t end = header_end + 4;
  for (int n = 0; n < count && end < text.size(); ++n) {
    const size_t lf = text.find("\r\n", end);
    end = lf == std::string::npos ? text.size() : lf + 2;
  }
  return text.substr(0, end);
}

bool ParseNumber(std::string_view text, int& value) {
  // from_chars takes a minus sign but no plus sign or leading space, so "-3" passes and callers
  // check the range themselves. Overflow gives false. For "12a" the result is false although value
  // has become 12.
  auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && result.ec == std::errc() && result.ptr == text.data() + text.size();
}

// Takes a number from the generator only when n is not 0. The order of draws fixes what a seed
// produces, so an added or removed draw changes everything after it.
size_t Uniform(std::mt19937_64& rng, size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng() % n); }
// The draw lies in [0, 1), so a p of 0 never hits and a p of 1 always does; both still use up the
// generator.
bool Chance(std::mt19937_64& rng, double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }

std::string Hex(uint64_t value, int digits) {
  std::string text(static_cast<size_t>(digits), '0');
  // Fills from the right and drops higher digits: 0x1a3 with 2 digits gives "a3", with 4 digits
  // "01a3".
  for (int i = digits - 1; i >= 0; --i, value >>= 4) text[static_cast<size_t>(i)] = "0123456789abcdef"[value & 15];
  return text;
}

// One filler line of a body: words, now and then a line that a careless client takes for a
// status line or the end of the text.
std::string FillerLine(std::mt19937_64& rng, size_t most) {
  static const std::string_view kOdd[] = {".", "..", ".hidden dot", "-ERR not a reply", "+OK not a reply", "", " "};
  if (Chance(rng, 0.08)) {
    std::string_view odd = kOdd[Uniform(rng, std::size(kOdd))];
    // An odd line longer than `most` is given up, and an ordinary line of words is made instead.
    if (odd.size() <= most) return std::string(odd);
  }
  std::string line;
  // 20 to 76 characters, or `most` if that is less; the line end is left to the caller.
  const size_t length = std::min(most, 20 + Uniform(rng, 57));
  while (line.size() < length) {
    if (!line.empty()) line += ' ';
    const size_t word = 1 + Uniform(rng, 9);
    for (size_t i = 0; i < word && line.size() < length; ++i) line += static_cast<char>('a' + Uniform(rng, 26));
  }
  return line;
}

}  // namespace fuzz_pop3

namespace {

// Indexed by the value of Pop3Fault, so the order must follow the enum. The assertion below checks
// only the number of names, not their order.
constexpr std::string_view kFaultNames[] = {
    "drop",          "split-writes",    "undoubled-dots", "unsolicited",  "reorder",      "refusals",
    "wrong-list-sizes", "wrong-octets", "reused-ids",     "changing-ids", "shared-message-id",
    "no-message-id", "quit-refused",    "quit-dropped",   "cut-last-line", "capabilities", "top-whole",
};
static_assert(std::size(kFaultNames) == static_cast<size_t>(Pop3Fault::kCount));

// The sizes of the messages: few, so that two messages of one size are common.
constexpr size_t kSizes[] = {600, 600, 1500, 1500, 4000, 20000};

}  // namespace

using fuzz_pop3::Has;
using fuzz_pop3::Uniform;
using fuzz_pop3::Chance;
using fuzz_pop3::Hex;
using fuzz_pop3::FillerLine;

std::string_view Pop3FaultName(Pop3Fault fault) { return kFaultNames[static_cast<size_t>(fault)]; }

std::optional<Pop3Fault> Pop3FaultNamed(std::string_view name) {
  for (size_t i = 0; i < std::size(kFaultNames); ++i) {
    if (kFaultNames[i] == name) return static_cast<Pop3Fault>(i);
  }
  return std::nullopt;
}

Pop3FaultSet AllPop3Faults() { return Pop3FaultSet().set(); }

Pop3FaultSet ParsePop3Faults(std::string_view list) {
  Pop3FaultSet set;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view name = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    // "none" and empty items add nothing and clear nothing: "all,none" is still the full set, and
    // "drop,,reorder" gives two faults.
    if (name.empty() || name == "none") continue;
    if (name == "all") {
      set.set();
      continue;
    }
    const std::optional<Pop3Fault> fault = Pop3FaultNamed(name);
    if (!fault) throw std::invalid_argument("unknown fault: " + std::string(name));
    set.set(static_cast<size_t>(*fault));
  }
  return set;
}

// The text can be read back by ParsePop3Faults, including "none" for an empty set.
std::string Pop3FaultList(const Pop3FaultSet& faults) {
  std::string list;
  for (size_t i = 0; i < faults.size(); ++i) {
    if (!faults.test(i)) continue;
    if (!list.empty()) list += ',';
    list += kFaultNames[i];
  }
  return list.empty() ? "none" : list;
}

uint64_t MixSeed(uint64_t a, uint64_t b) {
  // The + 1 makes a b of 0 change the state too. The shifts and multiplications then spread
  // neighbouring inputs, such as runs 7 and 8, into unrelated seeds.
  uint64_t z = a + 0x9e3779b97f4a7c15ULL * (b + 1);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Builds one message from the generator's draws and puts it into both the delivery history and the
// live mailbox. The history is not shortened here, so later messages can borrow the Message-ID of
// one already removed.
const FuzzMessage& FuzzPop3Server::Deliver(std::mt19937_64& rng, int run) {
  FuzzMessage m;
  const int number = next_message_++;
  // Adding 1000000 and cutting the first digit pads with zeros: message 42 becomes 1000042 and
  // then "000042". The marker identifies the message when deletions are applied, whatever happens
  // to its unique id.
  m.marker = std::string("fz").append(Hex(seed_, 8)).append("n").append(std::to_string(1000000 + number).substr(1));
  m.uid = std::string("u").append(Hex(MixSeed(seed_, static_cast<uint64_t>(number)), 10));
  m.arrived = run;
  size_t size = kSizes[Uniform(rng, std::size(kSizes))];
  std::string message_id = "<" + m.marker + "@fuzz.example>";
  // The faults of the messages themselves come with some of them; pinned, with most.
  const double shared_share = Has(Always, Pop3Fault::kSharedMessageId) ? 0.5 : 0.15;
  const double anonymous_share = Has(Always, Pop3Fault::kNoMessageId) ? 0.6 : 0.15;
  // The chance is drawn only when the fault is enabled and an earlier message exists, so another
  // fault set gives other messages for the same seed.
  if (Has(faults_, Pop3Fault::kSharedMessageId) && !delivered_.empty() && Chance(rng, shared_share)) {
    const FuzzMessage& earlier = delivered_[Uniform(rng, delivered_.size())];
    const size_t at = earlier.text.find("Message-ID: ");
    if (at != std::string::npos) {
      // The 12 is the length of "Message-ID: ". An earlier message without that header leaves this
      // one its own id and size.
      message_id = earlier.text.substr(at + 12, earlier.text.find("\r\n", at) - at - 12);
      size = earlier.text.size();  // the same size too, as a copy would have
    }
  }
  std::string header = "From: sender@fuzz.example\r\nTo: anna@fuzz.example\r\nSubject: fuzz " + m.marker + "\r\n";
  if (!(Has(faults_, Pop3Fault::kNoMessageId) && Chance(rng, anonymous_share))) header += "Message-ID: " + message_id + "\r\n";
  header += "\r\n";
  // The body: the marker, filler lines, a line that makes the size exact, the marker again.
  const std::string marker_line = m.marker + "\r\n";
  // What is left for filler after the header and two marker lines; the min keeps the unsigned
  // subtraction from wrapping. A 600 byte message with its own Message-ID has 131 bytes of header
  // and 38 of markers, which leaves 431.
  size_t room = size - std::min(size, header.size() + 2 * marker_line.size());
  std::string body = marker_line;
  // A filler line takes at most 78 bytes with its CRLF, so the loop stops with 83 to 160 bytes
  // left for the closing line of z, and room cannot go below zero.
  while (room > 160) {
    const std::string line = FillerLine(rng, 76) + "\r\n";
    body += line;
    room -= line.size();
  }
  if (room >= 2) body += std::string(room - 2, 'z') + "\r\n";
  body += marker_line;
  m.body = body;
  m.text = header + body;
  delivered_.push_back(m);
  // The server thread copies and changes the mailbox, hence the lock. A session already past its
  // copy does not see the new message.
  MutexLock lock(mutex_);
  mailbox_.push_back(m);
  return delivered_.back();
}

// Call it before the client of the run connects: the server reads these values once, when a
// session starts. Connections are numbered from 0 again, and number 0 is the one that gets the
// kill.
void FuzzPop3Server::BeginRun(int run, KillPoint kill, std::function<void()> kill_hook) {
  MutexLock lock(mutex_);
  run_ = run;
  connection_in_run_ = 0;
  kill_ = kill;
  kill_hook_ = std::move(kill_hook);
}

std::vector<FuzzMessage> FuzzPop3Server::Mailbox() const {
  MutexLock lock(mutex_);
  return mailbox_;
}

std::vector<FuzzSession> FuzzPop3Server::Sessions() const {
  MutexLock lock(mutex_);
  return sessions_;
}

// Counts finished sessions, since a record is added only after its connection has ended.
int FuzzPop3Server::Connections() const {
  MutexLock lock(mutex_);
  return static_cast<int>(sessions_.size());
}

}  // namespace brivel::testsupport
