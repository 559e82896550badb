#pragma once

#include <functional>
#include <string>

namespace brivel {

struct tsettings;

// Appends one entry to `file`: the local time stamp "YYYY-MM-DD hh:mm", a tab, and `text` byte for
// byte. The entry is one write on a descriptor opened for appending, so entries of two threads
// never mix. An empty file name does nothing. Never throws: an entry that cannot be written is
// lost, and the result tells (false, also for an empty name).
bool AppendLog(const std::string& file, const std::string& text) noexcept;

// The result step of the close path: appends "FAIL" to the settings' ResultFile when a file named
// LogFile exists or when `entry_lost` (a failure of this run could not be written into its log),
// "OK" otherwise; nothing when ResultFile is empty.
void WriteResult(const tsettings& settings, bool entry_lost = false) noexcept;

// The follow-up step of the close path: starts RunAfter without waiting for it; when it cannot be
// started, logs "56\tFailed to run program " + RunAfter + "\r\n" with `log` (by default into
// the settings' LogFile). Nothing when RunAfter is empty.
void RunFollowUp(const tsettings& settings, const std::function<void(const std::string&)>& log = {}) noexcept;

}  // namespace brivel
