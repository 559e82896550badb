#include "run/log.h"

#include "platform/files.h"
#include "platform/local_time.h"
#include "platform/process.h"
#include "run/settings.h"

namespace brivel {

void AppendLog(const std::string& file, const std::string& text) noexcept {
  if (file.empty()) return;
  try {
    AppendToFile(file, LogStamp(LocalNow()) + text);
  } catch (...) {
    // Out of memory while building the entry: the entry is lost, the caller goes on.
  }
}

void WriteResult(const tsettings& settings) noexcept {
  if (settings.ResultFile.empty()) return;
  AppendLog(settings.ResultFile, FileExists(settings.LogFile) ? "FAIL" : "OK");
}

void RunFollowUp(const tsettings& settings) noexcept {
  if (settings.RunAfter.empty()) return;
  bool started = false;
  try {
    started = StartProgram(settings.RunAfter);
  } catch (...) {
  }
  if (!started) AppendLog(settings.LogFile, "56\tFailed to run program " + settings.RunAfter + "\r\n");
}

}  // namespace brivel
