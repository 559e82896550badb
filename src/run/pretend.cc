/*
 * Explains a job's settings to a person without carrying them out. SetupKeyLines scans the ini
 * text once for the line number of each [Setup] key; the result travels in PretendSources to
 * PretendJob. PretendJob builds one row for each setting, asks Source where the value came from,
 * and then pads the rows into columns. Source looks in the order in which settings override each
 * other: the job line first, then the ini file, then the fallback text.
 */
#include "run/pretend.h"

#include <vector>

#include "platform/ini/ini_syntax.h"
#include "platform/os/password_command.h"
#include "platform/os/paths.h"

namespace brivel {

std::map<std::string, int> SetupKeyLines(std::string_view text) {
  std::map<std::string, int> lines;
  bool in_setup = false;
  int number = 0;
  bool first = true;
  size_t pos = 0;
  // A NUL ends the text, as it does for the ini reader.
  if (const size_t nul = text.find('\0'); nul != std::string_view::npos) text = text.substr(0, nul);
  while (pos <= text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // A byte order mark can stand only before the first line. Left in place, it would keep a
    // "[Setup]" there from being seen as a section.
    if (first) {
      line = ini::SkipByteOrderMark(line);
      first = false;
    }
    ++number;
    const ini::Line parsed = ini::ClassifyLine(line);
    if (parsed.kind == ini::LineKind::kSection) {
      // Any other section switches the collecting off, and a later [Setup] switches it on again.
      in_setup = ini::FoldName(parsed.name) == "setup";
    } else if (parsed.kind == ini::LineKind::kKey && in_setup) {
      lines.emplace(ini::FoldName(parsed.name), number);
    }
    if (end == text.size()) break;
    pos = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    // A line end at the very end of the text starts no further line.
    if (pos == text.size()) break;
  }
  return lines;
}

namespace {

std::string Shown(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = '?';
  }
  return text.empty() ? "(none)" : text;
}

std::string ShownPath(const std::string& path) { return path.empty() ? "(none)" : Shown(NativePath(path)); }

// Where the option `name` (a letter, or a word) of a job comes from: its job line, the ini key
// `key` (empty: it has none), else `otherwise`.
std::string Source(const PretendSources& sources, std::string_view name, const std::string& key,
                   const std::string& otherwise) {
  // A value can never be a lone control character: the trimmed value of an option that is there
  // is something else.
  if (TextOption(sources.job_line, name, "\x01") != "\x01") return "job line";
  if (!key.empty()) {
    // The map holds folded names, so `key` must be given folded as well. With an empty map the
    // search falls through to `otherwise`.
    if (auto at = sources.ini_lines.find(key); at != sources.ini_lines.end()) {
      return NativePath(sources.ini_file) + ":" + std::to_string(at->second);
    }
  }
  return otherwise;
}

std::string Tls(const tsettings& job) {
  // A mode that was written is shown as it is; an empty one is decided by JobTlsMode, so port 110
  // gives "none (by the port)".
  if (!job.Tls.empty()) return job.Tls;
  return JobTlsMode(job) == TlsMode::kTls ? "tls (by the port 995)" : "none (by the port)";
}

std::string PassCommand(const std::string& command) {
  if (command.empty()) return "(none)";
  return Shown(NativePath(PasswordCommand::ProgramOf(command))) + " (its arguments not shown)";
}

std::string Fetch(int32_t top_lines) {
  // -1 reads "-1 (whole messages)", while 0 still fetches something: "0 (the header and 0 lines)".
  if (top_lines < 0) return std::to_string(top_lines) + " (whole messages)";
  return std::to_string(top_lines) + " (the header and " + std::to_string(top_lines) + " lines)";
}

}  // namespace

std::string PretendJob(const tsettings& job, const PretendSources& sources) {
  struct Row {
    std::string name;
    std::string what;
    std::string value;
    std::string source;
  };
  // For options whose ini key is the same as their name on the job line.
  const auto source = [&](const std::string& name, const std::string& otherwise = "default") {
    return Source(sources, name, name, otherwise);
  };
  // The rows for h and r pass an empty ini key, because FillJob takes neither from [Setup]: a job
  // without h uses headers.ini in its storage folder, and ReadIniKeys reads no r. A new setting
  // needs its row here, with the same fallback as in FillJob.
  const std::vector<Row> rows = {
      {"a", "server", Shown(job.Host), source("a")},
      {"p", "port", std::to_string(job.Port), source("p")},
      {"x", "TLS", Tls(job), source("x")},
      {"k", "trusted CAs", job.CaFile.empty() ? "(the system's store)" : ShownPath(job.CaFile), source("k")},
      {"y", "pinned certificate", Shown(job.Fingerprint), source("y")},
      {"u", "user", Shown(job.User), source("u")},
      {"w", "password", job.Pass.empty() ? "(none)" : "***", source("w")},
      {"o", "password command", PassCommand(job.PassCommand), source("o")},
      {"z", "sign-in", job.Mechanism.empty() ? "user" : job.Mechanism, source("z")},
      {"s", "storage folder", ShownPath(job.StoreDir), source("s")},
      {"h", "headers index", Shown(NormalNativePath(job.HeaderFile)), Source(sources, "h", "", "the storage folder's")},
      {"l", "log file", job.LogFile.empty() ? "(none: nothing is logged)" : ShownPath(job.LogFile), source("l")},
      {"j", "result file", ShownPath(job.ResultFile), source("j")},
      {"r", "follow-up program", Shown(job.RunAfter), Source(sources, "r", "", "default")},
      {"t", "time limit (ms)", std::to_string(job.TimeOut), source("t")},
      {"d", "delete on the server", job.DeleteAfter != 0 ? "1 (yes, once stored)" : "0 (no)", source("d")},
      {"n", "skip by unique id", job.UseUniqueIds != 0 ? "1 (yes)" : "0 (no: fetch every message)", source("n")},
      {"e", "fetch", Fetch(job.TopLines), source("e")},
      {"b", "Cancel button", job.ShowCancel != 0 ? "1 (shown)" : "0 (hidden)", source("b")},
      {"g", "dial-up peer", Shown(job.DialEntry), source("g")},
      {"i", "phone number", Shown(job.DialNumber), source("i")},
      {"raw", "copy as received", job.Raw != 0 ? "1 (yes: <stamp>.eml)" : "0 (no)", source("raw")},
      {"maildir", "Maildir", ShownPath(job.Maildir), source("maildir")},
      {"mime", "MIME reading", job.Mime == "full" ? "full (every level, decoded)" : "outer", source("mime")},
  };
  // The widths must be known over all rows before the first one is written.
  size_t what_width = 0, value_width = 0;
  for (const Row& row : rows) {
    what_width = std::max(what_width, row.what.size());
    value_width = std::max(value_width, row.value.size());
  }
  std::string text;
  for (const Row& row : rows) {
    text += "  " + row.name + "  " + row.what;
    // A word's longer name takes the room from the gap after its text, so the values line up.
    const size_t gap = what_width - row.what.size() + 2;
    // Worked through with the widest text, "delete on the server" (20): the row "a", "server" gets
    // a gap of 16, the row "maildir", "Maildir" a gap of 15 less the 6 extra letters of its name,
    // so 9. Both values start at column 27. At least two blanks remain in any case.
    const size_t taken = row.name.size() - 1;
    text += std::string(gap > taken + 2 ? gap - taken : 2, ' ') + row.value +
            std::string(value_width - row.value.size() + 2, ' ') + row.source + "\n";
  }
  return text;
}

}  // namespace brivel
