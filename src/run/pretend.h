#pragma once

#include <map>
#include <string>
#include <string_view>

#include "run/settings.h"

namespace brivel {

// The first line of each key of the ini file's [Setup] sections, by its folded name ("a",
// "header file"), counted from 1: the line whose value a read gives (the first occurrence counts;
// several [Setup] sections read as one, in file order). Read with the ini file's own line rules.
std::map<std::string, int> SetupKeyLines(std::string_view ini_text);

// Where a job's settings come from, for --pretend.
struct PretendSources {
  std::string ini_file;                 // its path, as the run reads it
  std::map<std::string, int> ini_lines;  // SetupKeyLines of it; empty when it is missing
  std::string job_line;                 // the job line as written
  std::string job_place;                // "the command line", or "FILE line N"
  std::string default_log_file;
};

// One job's effective settings (`job`, as ReadJobOptions filled them), one line each: the option
// letter, what it is, the value, and where it came from (the job line, "FILE:LINE" of the ini
// file, or the default). The password is shown as "***", a password command by its program
// alone; paths as the file system sees them; control characters as "?". Lines end in "\n".
std::string PretendJob(const tsettings& job, const PretendSources& sources);

}  // namespace brivel
