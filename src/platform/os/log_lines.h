#pragma once

#include <sysexits.h>

#include <string>
#include <string_view>

namespace brivel {

// One kind of entry in the program's log: its text as the log file holds it, without the line
// end (the numbered ones begin with their decimal code and a tab), and the exit status (sysexits)
// of a run whose first failure it is. People's scripts read these texts: they never change.
struct LogLine {
  std::string_view text;
  int exit_status;
  // The text names something after it (a file, a reason, a line number).
  bool takes_argument = false;

  // The entry as logged: the text, `argument` after it, CR LF.
  std::string Text(std::string_view argument = {}) const;
};

// Every entry the program logs, but for a server's own lines.
namespace log_line {
inline constexpr LogLine kCancelByUser{"1\tCancel by user", EX_TEMPFAIL};
inline constexpr LogLine kIniFileProblem{"2\tProblem while reading ini-file", EX_SOFTWARE};
// (" at line n" after it for a job line.)
inline constexpr LogLine kIniFileMemory{"2\tMemoryproblem while reading ini-file", EX_SOFTWARE, true};
inline constexpr LogLine kConnectionFailed{"6\tConnection failed", EX_UNAVAILABLE};
inline constexpr LogLine kInvalidHost{"7\tInvalid Host", EX_NOHOST};
inline constexpr LogLine kDecodingFailed{"13\tError while decoding message", EX_CANTCREAT};
inline constexpr LogLine kAbnormalTermination{"13\tAbnormal program termination", EX_SOFTWARE};
inline constexpr LogLine kConnectionLost{"15\tConnection to the server lost", EX_UNAVAILABLE};
inline constexpr LogLine kUnexpectedData{"16\tUnexpected data from the server", EX_PROTOCOL};
inline constexpr LogLine kQuitNotConfirmed{"17\tThe server did not confirm QUIT", EX_PROTOCOL};
inline constexpr LogLine kSizeDiffers{"18\tMessage size differs from the listing, kept on the server", EX_PROTOCOL};
inline constexpr LogLine kUniqueIdReused{"19\tUnique id of a stored message given to another message", EX_PROTOCOL};
inline constexpr LogLine kMessageIdReused{
    "20\tMessage-ID of a stored message on another text, stored as a new message", EX_DATAERR};
inline constexpr LogLine kRawCopyFailed{"21\tError while writing the message as received, kept on the server",
                                        EX_CANTCREAT};
inline constexpr LogLine kMaildirFailed{"22\tError while delivering into the Maildir, kept on the server", EX_CANTCREAT};
inline constexpr LogLine kUidListMemory{"23\tMemoryproblem creating uid-list", EX_SOFTWARE};
inline constexpr LogLine kMaildirNeedsWholeMessages{"24\tMaildir delivery needs whole messages, job not run", EX_USAGE};
inline constexpr LogLine kCommandLineUnreadable{"28\tError while reading commandline/file", EX_NOINPUT};
inline constexpr LogLine kTlsHandshakeFailed{"30\tTLS handshake failed: ", EX_UNAVAILABLE, true};
inline constexpr LogLine kCertificateNotTrusted{"31\tServer certificate not trusted: ", EX_UNAVAILABLE, true};
inline constexpr LogLine kStlsRefused{"32\tServer refused STLS", EX_UNAVAILABLE};
inline constexpr LogLine kDataBeforeTls{"33\tUnexpected data before the TLS handshake", EX_UNAVAILABLE};
inline constexpr LogLine kCertificateFileUnreadable{"34\tCan't read the certificate file ", EX_NOINPUT, true};
inline constexpr LogLine kPasswordCommandFailed{"35\tPassword command failed: ", EX_NOPERM, true};
inline constexpr LogLine kOAuth2Refused{"36\tOAuth2 sign-in refused: ", EX_NOPERM, true};
inline constexpr LogLine kSignInNeedsTls{"37\tSign-in needs TLS", EX_USAGE};
inline constexpr LogLine kFolderInUse{"38\tStorage folder in use by another run", EX_TEMPFAIL};
inline constexpr LogLine kCommandLineError{"41\tError in commandline ", EX_USAGE, true};
inline constexpr LogLine kOutOfMemory{"47\tOut of memory - can't create memorystream", EX_SOFTWARE};
inline constexpr LogLine kFollowUpFailed{"56\tFailed to run program ", EX_UNAVAILABLE, true};
inline constexpr LogLine kMemoryReleaseFault{"73\tGeneral protection fault in line ", EX_SOFTWARE, true};
inline constexpr LogLine kTimeout{"77\tTimeout", EX_TEMPFAIL};
inline constexpr LogLine kCommandFileMissing{"78\tCan't find the specified commandfile", EX_NOINPUT};
inline constexpr LogLine kDownloadFailed{"92\tError while downloading a message", EX_UNAVAILABLE};
inline constexpr LogLine kDialFailed{"Can't dial ISP!", EX_UNAVAILABLE};
inline constexpr LogLine kLoginFailed{"Error in login, problem with mailserver, probably to low timeout setting",
                                      EX_UNAVAILABLE};
inline constexpr LogLine kRegisterUnreadable{"Error while reading the uid-list ", EX_IOERR, true};
inline constexpr LogLine kRegisterUnsaved{"Error while saving the uid-list ", EX_CANTCREAT, true};
inline constexpr LogLine kSyncFailed{"Error while writing the stored messages to disk, nothing deleted on the server",
                                     EX_CANTCREAT};
inline constexpr LogLine kLayOutFailed{"Error while laying out the window: ", EX_SOFTWARE, true};
// The POP3 component's own texts.
inline constexpr LogLine kUserCanceled{"User canceled", EX_TEMPFAIL};
inline constexpr LogLine kInvalidUserName{"Invalid character in user name", EX_USAGE};
inline constexpr LogLine kInvalidPassword{"Invalid character in password", EX_USAGE};
inline constexpr LogLine kMemoryProblem{"Memoryproblem", EX_SOFTWARE};
inline constexpr LogLine kListingFailed{"Error while listing mail", EX_SOFTWARE};
inline constexpr LogLine kListFormat{"ListFormat error", EX_SOFTWARE};
}  // namespace log_line

// The entry `log_text` was made from: the one whose text it is (with its line end, or none), or
// for an entry that takes an argument, the one it begins with; null for any other text (a
// server's line).
const LogLine* LogLineOf(std::string_view log_text);

}  // namespace brivel
