#include "run/log.h"

#include "platform/os/files.h"
#include "platform/os/local_time.h"
#include "platform/os/log_lines.h"
#include "platform/os/process.h"
#include "run/settings.h"

namespace brivel {

bool AppendLog(const std::string& file, const std::string& text) noexcept {
  if (file.empty()) return false;
  try {
    return AppendToFile(file, LogStamp(LocalNow()) + text);
  } catch (...) {
    // Out of memory while building the entry: the entry is lost, the caller goes on.
    return false;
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
  if (cut) line = line.substr(0, kRoom - kCutMark.size());
  std::string text(line);
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') c = '?';
  }
  if (cut) text += kCutMark;
  text += "\r\n";
  return text;
}

std::string ServerLineInDetail(std::string_view line) {
  std::string text = ServerLineForLog(line);
  text.resize(text.size() - 2);
  return text;
}

void WriteResult(const tsettings& settings, bool entry_lost) noexcept {
  if (settings.ResultFile.empty()) return;
  AppendLog(settings.ResultFile, entry_lost || FileExists(settings.LogFile) ? "FAIL" : "OK");
}

void RunFollowUp(const tsettings& settings, const std::function<void(const std::string&)>& log) noexcept {
  if (settings.RunAfter.empty()) return;
  bool started = false;
  try {
    started = StartProgram(settings.RunAfter);
  } catch (...) {
  }
  if (started) return;
  try {
    const std::string text = log_line::kFollowUpFailed.Text(settings.RunAfter);
    if (log) {
      log(text);
    } else {
      AppendLog(settings.LogFile, text);
    }
  } catch (...) {
  }
}

}  // namespace brivel
