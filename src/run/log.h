#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/os/file_system.h"

namespace brivel {

class Clock;
class FileSystem;
struct tsettings;

// Appends one entry to `file` through `fs`: the local time stamp "YYYY-MM-DD hh:mm" of `clock`,
// a tab, and `text` byte for byte. The entry is one write on a file opened for appending (of any
// kind: a terminal, a pipe, /dev/null), so entries of two threads never mix. An empty file name
// writes nothing and answers a kNotFound error. Never throws: an entry that cannot be written is
// lost, and the error tells why.
FsStatus AppendLog(FileSystem& fs, const Clock& clock, const std::string& file, const std::string& text) noexcept;

// The longest text, its CR LF included, that a server line becomes in the log.
inline constexpr size_t kMaxLoggedServerLine = 512;
// Ends a server line that was cut for the log.
inline constexpr std::string_view kCutMark = "[cut]";

// A line that came from the server (or a fixed text in its place) as it is written into the log,
// so that no server can flood the disk or forge entries: its line end (CR LF or LF) is taken off,
// every byte below 0x20 other than TAB is shown as "?", a text longer than the room is cut and
// ends in kCutMark, and CR LF ends it, so that the whole is at most kMaxLoggedServerLine bytes.
std::string ServerLineForLog(std::string_view line);
// The same without its CR LF, for the detail of a line that quotes the server.
std::string ServerLineInDetail(std::string_view line);

// The result step of the close path: appends "FAIL" to the settings' ResultFile (an entry as
// AppendLog writes it) when a file named LogFile exists or when `entry_lost` (a failure of this
// run could not be written into its log), "OK" otherwise; nothing when ResultFile is empty.
void WriteResult(FileSystem& fs, const Clock& clock, const tsettings& settings, bool entry_lost = false) noexcept;

// The follow-up step of the close path: starts RunAfter without waiting for it; when it cannot be
// started, hands "56\tFailed to run program " + RunAfter + "\r\n" to `log`. Nothing when RunAfter
// is empty.
void RunFollowUp(const tsettings& settings, const std::function<void(const std::string&)>& log) noexcept;

}  // namespace brivel
