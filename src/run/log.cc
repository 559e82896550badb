/*
 * Appends stamped entries to the log and result files, and makes server lines fit to be logged.
 * WriteResult reads the verdict from the log's existence, so it must run before RunFollowUp, whose
 * failure entry could create that file.
 */
#include "run/log.h"

#include <cerrno>

#include "platform/os/clock.h"
#include "platform/os/local_time.h"
#include "platform/os/log_lines.h"
#include "platform/os/process.h"
#include "run/settings.h"

namespace brivel {

FsStatus AppendLog(FileSystem& fs, const Clock& clock, const std::string& file, const std::string& text) noexcept {
  try {
    if (file.empty()) return FsError{FsOp::kOpen, ENOENT, file};
    const std::string entry = LogStamp(ToLocalTime(clock.Now())) + text;
    FsResult<std::unique_ptr<File>> opened = fs.Open(file, kOpenWrite | kOpenCreate | kOpenAppend | kOpenAnyKind);
    if (!opened) return opened.error();
    const FsStatus written = (*opened)->Write(entry);
    const FsStatus closed = (*opened)->Close();
    // Close runs even after a failed write, whose error then takes precedence.
    return written ? closed : written;
  } catch (...) {
    // Out of memory while building the entry: the entry is lost, the caller goes on.
    return FsError{FsOp::kWrite, ENOMEM, file};
  }
}

std::string ServerLineForLog(std::string_view line) {
  if (line.ends_with("\r\n")) {
    line.remove_suffix(2);
  } else if (line.ends_with('\n')) {
    line.remove_suffix(1);
  }
  constexpr size_t kRoom = kMaxLoggedServerLine - 2;  // for the CR LF
  const bool cut = line.size() > kRoom;
  // With kRoom at 510, a 600-byte line keeps 505 bytes; the mark's 5 and CR LF make 512.
  if (cut) line = line.substr(0, kRoom - kCutMark.size());
  std::string text(line);
  for (char& c : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and become "?".
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') c = '?';
  }
  if (cut) text += kCutMark;
  text += "\r\n";
  return text;
}

std::string ServerLineInDetail(std::string_view line) {
  std::string text = ServerLineForLog(line);
  // Even an empty line comes back with CR LF, so the size is at least 2.
  text.resize(text.size() - 2);
  return text;
}

void WriteResult(FileSystem& fs, const Clock& clock, const tsettings& settings, bool entry_lost) noexcept {
  if (settings.ResultFile.empty()) return;
  const bool failed = entry_lost || fs.Stat(settings.LogFile).ok();
  (void)AppendLog(fs, clock, settings.ResultFile, failed ? "FAIL" : "OK");
}

void RunFollowUp(const tsettings& settings, const std::function<void(const std::string&)>& log) noexcept {
  if (settings.RunAfter.empty()) return;
  bool started = false;
  try {
    // A throw leaves `started` false, so it is logged like a refused start.
    started = StartProgram(settings.RunAfter);
  } catch (...) {
  }
  if (started) return;
  try {
    log(log_line::kFollowUpFailed.Text(settings.RunAfter));
  } catch (...) {
  }
}

}  // namespace brivel
