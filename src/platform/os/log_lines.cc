#include "platform/os/log_lines.h"

namespace brivel {

namespace {

using namespace log_line;

// Each once. Where one entry's text begins another's (none do now), the longer stands first.
constexpr const LogLine* kAll[] = {
    &kCancelByUser, &kIniFileProblem, &kIniFileMemory, &kConnectionFailed, &kInvalidHost, &kDecodingFailed,
    &kAbnormalTermination, &kConnectionLost, &kUnexpectedData, &kQuitNotConfirmed, &kSizeDiffers,
    &kUniqueIdReused, &kMessageIdReused, &kRawCopyFailed, &kMaildirFailed, &kUidListMemory, &kMaildirNeedsWholeMessages, &kCommandLineUnreadable, &kTlsHandshakeFailed,
    &kCertificateNotTrusted, &kStlsRefused, &kDataBeforeTls, &kCertificateFileUnreadable,
    &kPasswordCommandFailed, &kOAuth2Refused, &kSignInNeedsTls, &kFolderInUse, &kCommandLineError,
    &kOutOfMemory, &kFollowUpFailed, &kMemoryReleaseFault, &kTimeout, &kCommandFileMissing, &kDownloadFailed,
    &kDialFailed, &kLoginFailed, &kRegisterUnreadable, &kRegisterUnsaved, &kSyncFailed, &kLayOutFailed,
    &kUserCanceled, &kInvalidUserName, &kInvalidPassword, &kMemoryProblem, &kListingFailed, &kListFormat,
};

}  // namespace

std::string LogLine::Text(std::string_view argument) const {
  std::string out;
  out.reserve(text.size() + argument.size() + 2);
  out += text;
  out += argument;
  out += "\r\n";
  return out;
}

const LogLine* LogLineOf(std::string_view log_text) {
  std::string_view bare = log_text;
  if (bare.ends_with("\r\n")) bare.remove_suffix(2);
  for (const LogLine* line : kAll) {
    if (line->takes_argument ? bare.starts_with(line->text) : bare == line->text) return line;
  }
  return nullptr;
}

}  // namespace brivel
