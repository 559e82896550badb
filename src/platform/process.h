#pragma once

#include <string>
#include <vector>

namespace brivel {

// Splits a command line at blanks into the program and its arguments (empty words dropped).
std::vector<std::string> SplitCommandLine(const std::string& command_line);

// Starts the program of `command_line` (the program's path, then its arguments, separated by
// blanks) without a shell and without waiting for it. The program's path is a program path ("\"
// separators allowed); a bare name is looked up on PATH. The arguments are passed as written. The started program is detached: it
// is never left behind as a zombie of this process. True when the program was started (its
// executable was found and exec succeeded).
bool StartProgram(const std::string& command_line);

}  // namespace brivel
