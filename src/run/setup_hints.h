#pragma once

#include <optional>
#include <string>
#include <vector>

#include "run/settings.h"

namespace brivel {

// What a new user is told on stderr about a setup that cannot work or is unsafe. Each answer is
// whole lines ending in "\n", or empty when there is nothing to say.

// The places the ini file is looked for when no --ini names one, in the order they are tried:
// the program's path with ".ini", then `config_home`/brivel/brivel.ini (when it is known).
std::vector<std::string> IniCandidates(const std::string& program_path, const std::string& config_home);

// The hint for a first run: no ini file exists at any of `looked_for` and none of `job_lines`
// names a server (a: with a value), so every job would fail for want of a host. It says where the
// ini file was looked for, where to write it and what it holds at least. Empty otherwise (an ini
// file exists, or a job line names a server).
std::string FirstRunHint(const std::vector<std::string>& looked_for, const std::vector<std::string>& job_lines);

// A warning for a file that holds a password and that other users may read, as ssh warns of a
// key: `path` (a program path) is an ini file whose [Setup] holds a w with a value (`ini`), or a
// command file of which a line holds a w with a value. Other users may read it when its group or
// others have the read permission. Empty when there is nothing to warn of, or the file cannot be
// read. The run goes on either way.
std::string ReadablePasswordWarning(const std::string& path, bool ini);

// The job lines the hint looks at: those of the command file (--jobs, else the command line's
// option f), else the command line itself. None when the command file cannot be read (the run
// says so itself).
std::optional<std::vector<std::string>> JobLinesForHints(const SettingsFiles& files, const std::string& command_line);

}  // namespace brivel
