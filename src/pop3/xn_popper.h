#pragma once

// XnPopper: the POP3 client component (TXnPopper) and the messages of its listing
// (TXnPopperMessage).
//
// Everything runs on the caller's thread; the socket layer runs ProcessEvents during its waits, and
// OnCommunication fires for every line, so the application's event handlers (a Cancel button)
// run in the middle of a dialogue. A handler may call Cancel; it must not destroy the component.
//
// Failures of the dialogue are reported through OnFail with a code and a text ending in CR LF, and
// a false or null result. Errors of the socket layer (ESocketError: no connection, connection
// lost, a reply line beyond kMaxReplyLine) are not caught and leave the operation. Nothing is
// rolled back after a failure.
//
// Replies. A status line is success only when it begins with "+OK" as a word of its own and a
// refusal when it begins with "-ERR" (either in any letter case; see StatusOf). Anything else
// where a status line is due (the greeting, the replies to "user", "pass", "list", "retr", "top"
// and "dele") is a broken dialogue: a server that, say, sent a lone "." inside a text without
// doubling it, so that the rest of that text would be read as the next replies. The line is reported through OnFail with the code of the
// step, the connection is dropped without "QUIT" (so no deletion of the session takes effect) and
// the messages are detached, as after Logout.
//
// Memory limits: a server cannot make the client hold much more than it announced.
// - A reply line (greeting, status, listing line) may be kMaxReplyLine bytes long; a longer one
//   raises ESocketError(kLineTooLong).
// - The text of a message (the lines of a "retr" or "top" reply, line ends and doubled dots
//   included) may take 2 * Size + kTextSlack bytes, Size being the message's listed size; no single
//   line is limited further. The factor covers servers that list sizes counted with LF line ends.
//   Beyond that the message fails with OnFail("Memoryproblem\r\n", 6), its lines are dropped and
//   the connection is closed (the rest of the reply is unread, so the dialogue cannot go on).
// - A listing may hold kMaxListedMessages messages; one more fails Login with
//   OnFail("Memoryproblem\r\n", 6).
// A text is held as one buffer of its lines (each followed by CR LF) and a table of where each
// ends. After ReleaseText the component keeps the storage of one list (at most kSpareBytes, no
// lines) for the next fetch, until Clear.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/powersock.h"
#include "platform/os/error.h"
#include "platform/os/text_lines.h"
#include "pop3/fetch_ahead.h"
#include "pop3/pop3_text.h"
#include "pop3/sasl.h"
#include "pop3/tls_mode.h"

namespace brivel {

class TXnPopper;

// GetMessage with a negative index.
class EListIndexError : public Error {
 public:
  using Error::Error;
};

// One message of the mailbox as the listing gave it. Created, owned and destroyed by its
// TXnPopper. Its commands use the TXnPopper's connection and raise its events.
//
// The lists that Retrieve and Top return are the message's own: the caller reads them and never
// frees them. A list stays valid until ReleaseText or the message's destruction. A failed or
// cancelled transfer keeps none of its lines, so a later call never hands out a partial text.
class TXnPopperMessage {
 public:
  // `popper` owns the message; a null one makes a message that has no connection to ask.
  explicit TXnPopperMessage(TXnPopper* popper);
  virtual ~TXnPopperMessage();
  TXnPopperMessage(const TXnPopperMessage&) = delete;
  TXnPopperMessage& operator=(const TXnPopperMessage&) = delete;

  // The whole message, one entry per line without line ends. Fetched once with "retr"; later
  // calls return the same list without traffic. Null when there is no connection to ask (after
  // Logout) or on failure: "retr" refused or a broken reply (OnFail with the server's line, code
  // 10), cancelled (code 5), too large or out of memory (code 6).
  virtual TextLines* Retrieve();

  // Asks for the message ahead and leaves the reply to its Retrieve, so that the server can send
  // the text while the caller is still busy with earlier messages. When nothing asked for is due,
  // "retr" goes now. Otherwise the request waits and goes as the session's way of going ahead
  // allows (pop3/fetch_ahead.h): one at a time, once the reply to the last command sent lies
  // whole in the receive buffer and less than the limit lies unread (up to kMaxWaitingRequests
  // wait, in order), so that the server never gets two at once; or, with a server that pipelines,
  // up to FetchAhead::kMaxInFlight at once within the limit of bytes, sent together by the next
  // SendRequests (or the next Retrieve, Top or Delete). The caller reads the
  // replies in the order asked for (Retrieve of each message). OnState code 6 is raised when
  // "retr" goes (pipelined: when its Retrieve takes the reply), not twice. False, and nothing
  // asked, without a connection, when the whole text is held already, when the message is asked
  // for already or when as many requests wait as may.
  bool RequestRetrieve();
  // The same for "top" with `lines`, with a server that pipelines only (false otherwise, and
  // when the top or the whole text is held already). Top then takes the reply.
  bool RequestTop(int lines);
  // Whether the text that RequestRetrieve (`whole`) or RequestTop asks for is held already, or
  // its command asked for already: the request would then ask for nothing. A cheap look, for a
  // caller that goes again over messages it asked for on an earlier turn.
  bool AskedFor(bool whole) const;

  // The header, the empty line after it and the first `lines` body lines (a negative `lines`: the
  // header lines only). Cut afresh from the whole text when that is held; else fetched once with
  // "top" and then returned as fetched whatever `lines` is. A server that refuses "top" gets
  // "retr" instead (Retrieve's reports) and the top is cut from the whole text; when that fails
  // too: OnFail("Memoryproblem\r\n", 6). A broken reply to "top" is reported with code 10. Null on
  // failure or without a connection.
  TextLines* Top(int lines);

  // Marks the message deleted on the server ("dele"). False without a connection, or when the
  // server refuses or gives a broken reply (OnFail with its line, code 9). The server removes it at
  // the end of the session. With a server that pipelines, "dele" goes behind the commands already
  // on the way, whose replies are then read ahead of their turn and kept for their messages.
  bool Delete();

  // With a server that pipelines: asks for the deletion and leaves its reply for later. The
  // "dele" goes with the next requests that go together (or at the latest at SettleDeletes or
  // Logout, also after a cancel), and its reply is judged when it is read: a refusal is reported
  // with OnFail code 9 then, and always before any later failure of the session
  // (TXnPopper::SettleDeletes), so that the reports come in the order of the messages. Otherwise
  // the same as Delete. False when there is no connection or the message has a "dele" on the way.
  // `vouched`: the deletion rests on a comparison with what was stored of this message (its
  // header's Message-ID, its text's sum), not only on a text received in its place (see
  // TXnPopper::Logout).
  bool RequestDelete(bool vouched = false);

  // Frees the fetched lists. HeaderLines stays.
  void ReleaseText();

  // Index in the whole text of the empty line that ends the header (the first empty line at index
  // 1 or higher); 0 while none was found.
  int32_t HeaderLines = 0;
  // Size in octets and number on the server, as listed.
  int32_t Size = 0;
  int32_t Number = 0;
  // The server's unique id of the message (UIDL), when it listed one that can be trusted: 1 to 70
  // printable characters, given to no other message of the listing. Empty otherwise. Valid until
  // the next Login or Clear (also after Logout).
  std::string_view UniqueId() const;
  // Whether the last whole text received ("retr") is as long as the listing and the "+OK" (when
  // it stated a count) said, counting its octets as the server meant them (each line with CR LF,
  // a doubled leading dot once): a text cut short by a lone "." the server failed to double, or
  // the text of another message, seldom is. False while no whole text was received.
  bool SizeAgrees() const { return whole_text_ended_ && size_agrees_; }
  // Whether its deletion, asked for in this session, was taken back before "QUIT" (see Logout):
  // the message stays on the server.
  bool DeletionUndone() const { return deletion_undone_; }

  // The component whose connection the commands use; null after its Logout.
  TXnPopper* Popper() const { return detached_ ? nullptr : owner_; }
  const TextLines* FullText() const { return full_text_.get(); }
  const TextLines* TopText() const { return top_text_.get(); }

 private:
  friend class TXnPopper;

  TextLines* CutTop(const TextLines& source, int lines);

  // A listing can hold a million messages, so a message keeps only this much while it holds no
  // text: the texts are allocated when fetched and freed by ReleaseText, and the unique id lies
  // in its component's pool of ids.
  TXnPopper* owner_;
  // How many status lines the session had read when the last text of this message ended; 0: no
  // text ended.
  uint64_t text_end_mark_ = 0;
  std::unique_ptr<TextLines> full_text_;
  std::unique_ptr<TextLines> top_text_;
  // Where the unique id lies in the owner's pool, and its length (0: none).
  uint32_t id_at_ = 0;
  uint8_t id_length_ = 0;
  // Flags in bits: a listing of a million messages holds them a million times.
  bool detached_ : 1 = false;
  bool whole_text_ended_ : 1 = false;
  bool size_agrees_ : 1 = false;
  bool delete_asked_ : 1 = false;     // "dele" was sent or asked for in this session
  bool delete_vouched_ : 1 = false;   // by a comparison with what was stored of it
  bool deletion_undone_ : 1 = false;  // and taken back by "RSET" before "QUIT"
};

// The POP3 client: signs in, lists the mailbox, signs out. Set Host, Port, TimeOut, UserName and
// Password (and Tls with CaFile or Fingerprint, and UsePipelining), then Login; walk the
// messages with GetMessage; then Logout and Clear.
class TXnPopper : public TPowersock {
 public:
  static constexpr size_t kMaxReplyLine = 64 * 1024;
  static constexpr int64_t kTextSlack = 1 << 20;
  static constexpr int32_t kMaxListedMessages = 1'000'000;
  // Room (in bytes) of a released list that is kept for reuse.
  static constexpr size_t kSpareBytes = 1 << 20;
  // The capability list may take this much; beyond it: OnFail("Memoryproblem\r\n", 6) and the
  // connection is closed.
  static constexpr size_t kMaxCapabilities = 64 * 1024;
  // The unique-id listing may take this much per listed message, plus kMaxReplyLine; beyond it:
  // OnFail("Memoryproblem\r\n", 6) and the connection is closed.
  static constexpr size_t kUniqueIdBytesPerMessage = 128;

  // The steps of the dialogue, each with the OnFail code that its refusal or broken reply gets.
  enum class Step : int {
    kGreeting = 1,
    kUser = 2,
    kPassword = 3,
    kList = 4,  // the listing, and the capabilities asked for after it
    kDelete = 9,
    kRetrieve = 10,  // "retr", and "top"
  };

  TXnPopper();
  // Destroys the messages and drops the connection; nothing is sent to the server.
  ~TXnPopper() override;

  // Connects (with TLS as Tls asks), reads the greeting, signs in (as Mechanism says), lists the
  // mailbox with "list" and appends one message per listing line (a second Login without Clear
  // appends to the first listing). With UsePipelining and two messages or more listed, then asks
  // for the server's capabilities ("CAPA"): a refusal means none, and PIPELINING among them lets
  // the messages' commands go pipelined (Pipelining()). True when the listing (and the
  // capabilities) were read to their end. With UseUniqueIds and a message or more listed, the
  // capabilities are asked for too, and when they name UIDL, or "CAPA" is refused, "UIDL" follows:
  // each message gets the UniqueId its line gives (a refusal means the server has none; a line
  // that does not read as one, names no listed message, or gives a number or an id a second time
  // leaves the messages concerned without). On a refusal or a bad listing: OnFail and false; the
  // connection stays open and the messages listed so far stay. On a broken reply the connection
  // is dropped (see Replies above). Connection errors leave as ESocketError, after OnInvalidHost
  // or OnConnectionFailed; TLS errors (the certificate file, the handshake, the certificate, STLS
  // refused, data before the handshake) after OnTlsFailed, with the connection dropped and
  // nothing signed in. A Mechanism that needs TLS with Tls kNone throws Error before anything is
  // connected.
  virtual bool Login();
  // The first steps of Login alone: connects, secures the connection as Tls asks (STLS included)
  // and reads the greeting, into PopLine. Reports and throws as Login does; false after
  // OnFail(greeting, 1). For a look at what a server offers without signing in.
  bool OpenSessionOnly() { return OpenSession(); }
  // Ends the session: the replies still due are read first and dropped (a refused "dele" among
  // them reported), so that the server answers "QUIT" after them; a broken one drops the
  // connection without "QUIT". Bytes the server sent unasked (anything after the last reply) end
  // the session without "QUIT" too: OnFail("16\tUnexpected data from the server\r\n", 4), since
  // the replies may have been taken for other commands' than they were. Otherwise "QUIT\r\n" is
  // sent and its reply awaited (the server removes the deleted messages at "QUIT" and answers
  // it). A session whose pipelined replies are in doubt (a refused "retr" or "top", a text of
  // another size than its message's, DoubtReplies) first takes back ("RSET") the deletions that
  // rest only on a text received in the message's place, and asks again for the vouched ones
  // (RequestDelete), one at a time: a server that answered a later command in the
  // refused one's place may have given this message's place another message's text of the same
  // size, and the deletion would remove a message never received whole. Their deletion waits
  // for the next session (DeletionUndone). A refused "RSET" ends the session without "QUIT".
  // Then the connection is dropped and the messages detached (they keep what they fetched
  // and make no more traffic). True only when "QUIT" was answered "+OK"; QuitReply() then holds
  // that line, and after a refusal or a reply that is none the server's line (empty when no
  // reply came or no "QUIT" went). Without a connection nothing is sent: false. A failure to
  // send, or to read a reply due before "QUIT", leaves as ESocketError after the connection is
  // dropped and the messages detached; a connection lost while "QUIT" waits for its reply is a
  // false result.
  virtual bool Logout();
  const std::string& QuitReply() const { return quit_reply_; }
  // Whether the last Logout sent "QUIT".
  bool QuitSent() const { return quit_sent_; }
  // Whether a status line came in order after the message's last text ended: the reply to the
  // next command, or the "+OK" to "QUIT". Only then is the text known to have ended where the
  // server meant it to (a text that ran into the next reply breaks the dialogue instead). False
  // for a message whose text never ended whole.
  bool Followed(const TXnPopperMessage& message) const {
    return message.text_end_mark_ != 0 && status_lines_ > message.text_end_mark_;
  }
  // True once the server accepted the sign-in (until the next Login or Clear).
  bool SignedIn() const { return signed_in_; }
  // Asks the listing or transfer in progress to stop after its next line; stays set until Clear.
  virtual void Cancel();

  // The message at `index` in listing order; null from MessageCount on. Throws EListIndexError
  // for a negative index. The message lives until Clear or the component's destruction.
  TXnPopperMessage* GetMessage(int index);
  // Empties PopLine, sets the counters to 0 and destroys the messages (and the spare list
  // storage). Always true.
  bool Clear();

  // True after a Login whose server listed PIPELINING (with UsePipelining).
  bool Pipelining() const { return ahead_.Pipelining(); }
  // The caller found a reply that is not its message's (a header with another Message-ID than
  // the one stored for the message's unique id): pipelined, the replies of the session are in
  // doubt from then on, as after a refusal (see Logout).
  void DoubtReplies() {
    if (ahead_.Pipelining()) order_in_doubt_ = true;
  }
  // True after a Login that read the unique-id listing to its end, every line of it taken (or
  // listed no message at all): a unique id the server does not list is no longer in the mailbox.
  // False until then, and after Clear.
  bool UniqueIdsListed() const { return unique_ids_listed_; }
  // Tells the session how its messages are walked (whole texts or tops; each deleted once stored
  // or not) and answers how many messages after the one in hand may be asked for ahead
  // (RequestRetrieve, RequestTop): pipelined, FetchAhead::kMaxInFlight for any job; one at a
  // time, four when whole messages are fetched and nothing deleted (a "dele" must not go while a
  // text is on the way), else none. Deleting, less is on the way at once (FetchAhead::SetDeleting).
  int PlanAhead(bool whole, bool deleting);

  // Sends the requests that wait (RequestRetrieve, RequestTop, RequestDelete) as far as the rules
  // allow, the pipelined ones together in one write. Throws the socket layer's errors.
  void SendRequests() { ahead_.SendWaiting(); }
  // Reads the replies to every "dele" asked for ahead (RequestDelete), with the replies before
  // them kept for their messages, and reports the refusals. Raised by the component before any
  // failure report of a message; a caller that reports failures of its own during the walk calls
  // it first, so that a refused deletion of an earlier message is reported before them. Throws the
  // socket layer's errors (after dropping the connection).
  void SettleDeletes();

  // While commands went ahead, takes in what the server has sent so far, up to the limit of
  // unread bytes, without waiting, and sends waiting requests as far as allowed; otherwise
  // nothing. Cheap when called often: it looks at the connection at most every
  // kReceiveAheadInterval. For the application's event processing while it stores the previous
  // message.
  void ReceiveAhead() { ahead_.ReceiveAhead(); }
  static constexpr size_t kReceiveAheadLimit = FetchAhead::kAheadLimit;
  static constexpr size_t kReceiveWholeLimit = FetchAhead::kWholeLimit;
  static constexpr std::chrono::microseconds kReceiveAheadInterval = FetchAhead::kReceiveInterval;
  // Requests that may wait at once, one at a time (RequestRetrieve).
  static constexpr size_t kMaxWaitingRequests = FetchAhead::kMaxWaiting;

  // Reports PopLine through OnCommunication, then sends it unchanged.
  void WritePop();
  // Reads one line (at most kMaxReplyLine bytes) into PopLine, then reports it. A line the
  // connection cut off before its line end is no line: ESocketError(kClosed), nothing reported.
  void ReadPop();

  // Every line sent (before it leaves) and received, with its CR LF. The "pass" command is
  // reported as "pass ****\r\n": the password never reaches a handler.
  std::function<void(TXnPopper& Sender, const std::string& Status)> OnCommunication;
  // The same lines with their direction (`sent`), raised just after OnCommunication, for a trace
  // of the dialogue. Lines that hold a secret are masked as for OnCommunication; a received line
  // is as it came (a server may echo the password: the handler masks it).
  std::function<void(TXnPopper& Sender, bool sent, const std::string& Line)> OnTraffic;
  // Progress texts, codes 1-6.
  std::function<void(TXnPopper& Sender, const std::string& Line, int i)> OnState;
  // Failure texts ending in CR LF, codes 1-10. A server's line has every occurrence of Password,
  // and of the encoded response that carried it, replaced by "***": a server that echoes the
  // command it refuses must not put the secret into the log.
  std::function<void(TXnPopper& Sender, const std::string& Line, int i)> OnFail;
  // A TLS failure of Login, as one numbered log line ending in CR LF, raised just before its
  // ESocketError leaves:
  //   "30\tTLS handshake failed: REASON"          the handshake failed (REASON from OpenSSL)
  //   "31\tServer certificate not trusted: REASON"  expired, unknown CA, name or fingerprint
  //                                                 mismatch, ...
  //   "32\tServer refused STLS"                     the reply to "STLS" was not "+OK"
  //   "33\tUnexpected data before the TLS handshake" bytes after the "+OK" to "STLS"
  //   "34\tCan't read the certificate file FILE"    CaFile
  // The texts never hold bytes of the conversation.
  std::function<void(TXnPopper& Sender, const std::string& Line)> OnTlsFailed;

  // TLS of the session: kTls speaks TLS from the first byte, kStls sends "STLS" after the
  // greeting and requires the upgrade before anything else is sent. Trust: CaFile and
  // Fingerprint of the socket layer.
  TlsMode Tls = TlsMode::kNone;
  // Ask for the capabilities after the listing and pipeline when the server offers it (see Login).
  bool UsePipelining = false;
  // Ask for the messages' unique ids after the listing (see Login).
  bool UseUniqueIds = false;

  // The command sent next, or the line just received with its CR LF.
  std::string PopLine;
  // Sent as they are. A value holding CR, LF or NUL is never sent, since it would smuggle further
  // commands into the dialogue: Login fails with OnFail code 2 or 3 instead.
  std::string UserName;
  // The password, or the OAuth2 access token for the OAuth2 mechanisms.
  std::string Password;
  // How the session signs in, after the greeting (and STLS):
  //   kUser         "user" and "pass"; refusals are OnFail code 2 and 3
  //   kPlain, kXoauth2, kOauthbearer
  //                 "AUTH" with the mechanism's response (pop3/sasl.h), on the AUTH line when it
  //                 fits in 255 octets, else after the server's empty challenge. Every refusal is
  //                 OnFail code 3 with the server's line. An OAuth2 error challenge is answered
  //                 as the mechanism asks, reported as OnFail("36\tOAuth2 sign-in refused: STATUS",
  //                 3) and followed by the server's final line (OnFail code 3).
  // OnCommunication sees the AUTH line and the response as "AUTH NAME ****" and "****". The
  // server's host name (Host) and Port go into the OAUTHBEARER response.
  SignInMechanism Mechanism = SignInMechanism::kUser;
  int32_t MessageCount = 0;
  // Sum of the listed sizes.
  int64_t TotalSize = 0;
  int32_t CancelRequested = 0;
  // Octets of message lines received by Retrieve, CR LF included; grows until Clear. A text read
  // ahead of its turn counts as it is read.
  int64_t BytesReceived = 0;

 private:
  friend class TXnPopperMessage;

  // What a message gets for its command.
  struct Reply {
    enum class Outcome {
      kText,     // "+OK" and the whole text (none for "dele")
      kRefused,  // "-ERR": `status` is the server's line, not reported yet
      kFailed,   // reported already (broken, cancelled, too large); nothing to hand out
    };
    Outcome outcome = Outcome::kFailed;
    std::string status;
    std::unique_ptr<TextLines> text;
  };
  enum class TextResult {
    kComplete,
    kCancelled,       // the rest of the text is still due
    kCancelledAtEnd,  // cancelled as its last line came: nothing of it is due
    kTooLarge,
    kOutOfStep,       // its first line is a status line: another reply, read as this text
  };
  enum class ReadMode {
    kLive,   // for its message, which asked: a cancel ends it, failures are reported
    kEarly,  // ahead of its turn, kept for its message: refusals are kept, other failures reported
    kDrop,   // read and dropped (Logout): nothing kept or counted
  };

  // The scheduler's view of the session.
  class AheadLink final : public FetchAhead::Link {
   public:
    explicit AheadLink(TXnPopper& popper) : popper_(popper) {}
    void SendCommand(TXnPopperMessage& message, FetchCommand command, int top_lines) override;
    void Flush() override;
    std::string_view UnreadBytes() const override { return popper_.Unread(); }
    uint64_t UnreadAt() const override { return popper_.UnreadOffset(); }
    void TakeIn(size_t limit) override { popper_.TPowersock::ReceiveAhead(limit); }
    bool MaySend() const override { return popper_.Connected() && !popper_.CancelRequested; }

   private:
    TXnPopper& popper_;
    std::string queued_;
  };

  void ReadPop(size_t max_length);
  // Sends `command` and reads its status line: kOk; kRefused after OnFail(PopLine, code of
  // `step`) when `report_refusal`; kBroken after BreakOff.
  ReplyStatus Exchange(std::string command, Step step, bool report_refusal = true);
  // Connects, secures the connection as Tls asks and reads the greeting. False after
  // OnFail(greeting, 1).
  bool OpenSession();
  // "STLS" and the handshake after its "+OK".
  void StartStls();
  // Raises OnTlsFailed with the line for a TLS fault; nothing for any other.
  void ReportTlsFailure(const ESocketError& error);
  // The sign-in step, between the greeting (and STLS) and the listing: "user" and "pass", or AUTH
  // (SignInSasl) as Mechanism asks. True when the server accepted; false after OnFail code 2 or 3.
  bool SignIn();
  bool SignInSasl();
  // Sends `command`, which holds a secret, reporting `shown` in its place; wipes `command` and
  // leaves `shown` in PopLine.
  void WriteSecretPop(std::string& command, const std::string& shown);
  // Ends a SASL exchange the server still holds open ("*", RFC 5034) and reads its reply.
  void CancelSasl();
  // The refusal that ends a SASL exchange, in PopLine: OnFail code 3, or BreakOff(3) when it is no
  // status line. Always false.
  bool EndedRefused();
  bool ListMessages();
  // "CAPA" after the listing of the messages from index `first` on: whether the server pipelines,
  // and "UIDL" when unique ids are wanted and may be asked. False
  // when the dialogue broke off.
  bool AskCapabilities(int32_t first);
  // "UIDL": the unique ids of the messages from index `first` on (the messages of this listing). False when the dialogue broke
  // off or the listing was too long.
  bool ListUniqueIds(int32_t first);
  // An empty line list, with the capacity of one given back earlier when there is one.
  std::unique_ptr<TextLines> NewLineList();
  // Frees the lines of `lines` and keeps its room for the next text (up to kSpareBytes).
  void GiveBack(std::unique_ptr<TextLines> lines);
  void RaiseState(const std::string& line, int code);
  void RaiseFail(const std::string& line, int code);
  // Judges the status line in PopLine: true for "+OK"; for "-ERR" OnFail(PopLine, code) and false;
  // for anything else BreakOff(code) and false.
  bool Accepted(int code);
  // A status line that is none: OnFail(PopLine, code), then the connection is dropped without
  // "QUIT", so that no deletion of the session takes effect, and the messages are detached.
  void BreakOff(int code);
  // Drops the connection and every command on the way.
  void DropConnection();
  // Bytes came that no command asked for: OnFail("16\tUnexpected data from the server\r\n", code),
  // then as BreakOff.
  void BreakOffUnasked(int code);
  // Counts a status line read in order (not a broken one).
  void CountStatus(ReplyStatus status) {
    if (status != ReplyStatus::kBroken) ++status_lines_;
  }
  void Detach();
  // Reads the next line of a listing (CAPA, UIDL) into PopLine, adding its size to `received`.
  // False at the listing's end, and when the session is broken off (`*broken` tells which): when
  // the listing has run past `budget` bytes ("Memoryproblem"), or when a line is a status line,
  // which no listing line is: the reply of another command read as this listing, after a line
  // the server sent unasked ("Unexpected data"; a listing could otherwise wait for an end that
  // never comes). The connection is then dropped and the messages detached.
  bool ReadBoundedLine(size_t& received, size_t budget, bool* broken);
  // Before "QUIT" of a session whose pipelined replies are in doubt (see Logout): "RSET",
  // then "dele" again, one at a time, for the vouched deletions.
  // False when the session must end without "QUIT".
  bool TakeBackTextDeletions();

  // The reply to `command` of `message`: sends the command unless it went ahead, reads the
  // replies due before it ahead of their turn (kept for their messages), then its own; or takes
  // it as read ahead. OnState code 6 for "retr" when pipelined.
  Reply AwaitReply(TXnPopperMessage& message, FetchCommand command, int top_lines);
  // Reads the reply of `entry`, which is next in the stream. A broken or too large reply is
  // reported at once and drops the connection (kFailed). kEarly keeps the reply in the entry
  // (kText, nothing handed out); kLive and kDrop end the entry (a live one cancelled in the middle
  // of its text stays, its rest due).
  Reply ReadReply(FetchAhead::Entry& entry, ReadMode mode);
  // ReadReply of an entry whose message stopped reading its text: the rest is read and dropped.
  Reply ReadAbandonedRest(FetchAhead::Entry& entry);
  // ReadReply's text after a "+OK" (in PopLine) into `reply`, with what the message learns of it
  // (whether it ended, whether its size agrees). False when it failed (reported).
  bool ReadReplyText(FetchAhead::Entry& entry, ReadMode mode, Step step, Reply& reply);
  // ReadReply(entry, kEarly); false when it failed (reported). A socket error drops the
  // connection before it leaves.
  bool ReadEarly(FetchAhead::Entry& entry);
  // Reads the lines of a text reply after its "+OK" into `text` (none: they are dropped), within
  // 2 x `message`'s listed size + kTextSlack. With `whole`, they count toward BytesReceived,
  // `message`'s HeaderLines and `octets` (each line as the server meant it, with CR LF); with
  // `live`, a cancel ends the text. `from_start`: the first line read is the text's first, and a
  // status line there ends the reading at once (kOutOfStep).
  TextResult ReadText(TextLines* text, TXnPopperMessage& message, bool whole, bool live, int64_t& octets,
                      bool from_start = true);
  // Gives `message` the unique id `id` (empty: none), kept in unique_id_pool_.
  void SetUniqueId(TXnPopperMessage& message, std::string_view id);
  // Reports a text transfer that did not end whole: cancelled (code 5) or too large (code 6, and the
  // connection is dropped: the rest of the reply could not be told from later replies).
  void FailText(TextResult result);
  // Sends the deletions that wait and reads every reply still due, dropping what it holds but
  // judging the "dele" replies (Logout).
  void ReadRepliesDue();

  // The encoded SASL response sent last, masked like Password in failure texts; wiped when the
  // sign-in step ends.
  std::string sent_response_;
  // The listed messages, in listing order. A deque: a message stays where it is while later ones
  // are appended, and no message costs an allocation of its own.
  std::deque<TXnPopperMessage> messages_;
  // The unique ids of the listed messages, one after the other (TXnPopperMessage::UniqueId).
  std::string unique_id_pool_;
  bool unique_ids_listed_ = false;
  bool signed_in_ = false;
  // Status lines read in order in this session (every "+OK" or "-ERR" where one was due), from 1.
  uint64_t status_lines_ = 1;
  // A "retr" or "top" was refused, a text came of another size than its message's, or the caller
  // found another message's header (DoubtReplies), while commands went pipelined: replies may
  // stand in others' places, and the deletions that rest only on a text received are taken back
  // before "QUIT".
  bool order_in_doubt_ = false;
  std::string quit_reply_;
  bool quit_sent_ = false;
  // The list storage of a released text, reused by the next fetch: growing a fresh list for every
  // message costs more than receiving it.
  std::unique_ptr<TextLines> spare_lines_;
  AheadLink link_{*this};
  FetchAhead ahead_{link_};
};

// Records TXnPopper on the component palette page "Internet".
void RegisterXnPopper();

}  // namespace brivel
