/*
 * Builds advice for stderr as strings and leaves the printing to the caller. IniCandidates gives
 * the places to search and JobLinesForHints the job lines, the two inputs FirstRunHint weighs.
 * ReadablePasswordWarning stands apart from them: it checks a file's mode first and its contents
 * only if that mode lets others read it.
 */
#include "run/setup_hints.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "platform/ini/ini_syntax.h"
#include "platform/os/files.h"
#include "platform/os/lines.h"
#include "platform/os/paths.h"
#include "run/settings.h"

namespace brivel {

std::vector<std::string> IniCandidates(const std::string& program_path, const std::string& config_home) {
  // This first place is added unconditionally, so the list is never empty; FirstRunHint takes its
  // last element and needs at least one.
  std::vector<std::string> places = {ReplaceExtension(program_path, ".ini")};
  if (!config_home.empty()) places.push_back(config_home + "/brivel/brivel.ini");
  return places;
}

std::string FirstRunHint(const std::vector<std::string>& looked_for, const std::vector<std::string>& job_lines) {
  if (std::any_of(looked_for.begin(), looked_for.end(), [](const std::string& p) { return FileExists(p); })) return {};
  if (std::any_of(job_lines.begin(), job_lines.end(),
                  [](const std::string& line) { return !TextOption(line, 'a', "").empty(); }))
    return {};
  std::string places;
  // Two places come out as "A and B", one as just "A".
  for (const std::string& place : looked_for) places += (places.empty() ? "" : " and ") + NativePath(place);
  // The user's own folder is where an installed program's defaults belong; the program's folder
  // when that is all there is.
  const std::string target = NativePath(looked_for.back());
  return "brivel: no ini file found (looked for " + places + ") and the job names no server (/a:HOST/).\n"
         "brivel: write the defaults into " + target + " and chmod 600 it, for example:\n"
         "    [Setup]\n"
         "    a=mail.example.org\n"
         "    u=anna\n"
         "    o=pass show mail/anna\n"
         "    s=/home/anna/mail/\n"
         "brivel: or name the server on the command line (brivel /a:mail.example.org/u:anna/...);\n"
         "brivel: see \"The ini file\" in the README and FILES in brivel(1).\n";
}

namespace {

// Whether the [Setup] sections of an ini text give w a value, read as the ini reader reads it.
bool IniHoldsPassword(const std::string& text) {
  bool in_setup = false;
  for (std::string_view line : SplitLines(ini::SkipByteOrderMark(text))) {
    const ini::Line parsed = ini::ClassifyLine(line);
    // Each section line sets the flag anew, so another section ends [Setup] and a second [Setup]
    // resumes it; keys before the first section are ignored.
    if (parsed.kind == ini::LineKind::kSection) in_setup = ini::FoldName(parsed.name) == "setup";
    if (parsed.kind != ini::LineKind::kKey || !in_setup || ini::FoldName(parsed.name) != "w") continue;
    std::string_view value = ini::TrimBlanks(parsed.value);
    // The size test keeps a lone quote from counting as both opening and closing: it stays a value
    // of one character, while a pair of quotes with nothing between becomes empty.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return !value.empty();  // the first w counts
  }
  return false;
}

}  // namespace

std::string ReadablePasswordWarning(const std::string& path, bool ini) {
  const std::string native = NativePath(path);
  struct stat info {};
  // Mode 0600 ends here without the file being opened; 0640 and 0604 go on.
  if (::stat(native.c_str(), &info) != 0 || (info.st_mode & (S_IRGRP | S_IROTH)) == 0) return {};
  auto text = ReadWholeFile(path);
  if (!text) return {};
  bool holds = false;
  if (ini) {
    holds = IniHoldsPassword(*text);
  } else {
    for (const std::string& line : SplitLines(*text)) holds = holds || !TextOption(line, 'w', "").empty();
  }
  if (!holds) return {};
  char mode[8];
  // The mask drops the file type bits: 0100644 is shown as 0644. Four octal digits and the
  // terminator fit the buffer.
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
  return "brivel: warning: " + native + " holds a password (w) and other users can read it (mode " + mode +
         "): chmod 600 " + native + ", or let a password command (o) give it\n";
}

std::optional<std::vector<std::string>> JobLinesForHints(const SettingsFiles& files, const std::string& command_line) {
  const std::string command_file = files.command_file.empty() ? TextOption(command_line, 'f', "") : files.command_file;
  // Without a command file the whole command line is one job, even when it is empty.
  if (command_file.empty()) return std::vector<std::string>{command_line};
  auto lines = LoadLines(command_file);
  if (!lines) return std::nullopt;
  return std::vector<std::string>(lines->begin(), lines->end());
}

}  // namespace brivel
