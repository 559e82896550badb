#pragma once

#include <string>
#include <vector>

namespace brivel {

// What the program's switches ask for, and the command line that is left for the job list.
//
// Switches are GNU long options: "--ini FILE" or "--ini=FILE", "--jobs FILE", "--exit-status",
// "--quiet", "--no-window", "--pretend", "--serverinfo", "--status", "--debug", "--help",
// "--version"; "--" ends them. They may stand anywhere among
// the other arguments, which are joined with one blank between them into the command line, in
// their order. An argument that begins with "-" and is no known switch is a usage error: nothing
// may run then, since the user meant something the program cannot tell.
struct Switches {
  bool help = false;
  bool version = false;
  bool no_window = false;
  bool exit_status = false;
  bool quiet = false;
  // Looking at a setup instead of fetching (run/diagnose.h): at most one of them.
  bool pretend = false;     // --pretend: each job's settings and where they come from
  bool serverinfo = false;  // --serverinfo: what each job's server offers
  bool status = false;      // --status: each job's mailbox, signed in, nothing fetched
  // --debug: the POP3 dialogue on stderr as it goes, secrets and message texts left out.
  bool debug = false;
  std::string ini_file;   // --ini; empty: the usual places
  std::string jobs_file;  // --jobs; empty: the command line says where the jobs are
  std::string command_line;
  // The index in argv of each argument that went into command_line, in order.
  std::vector<int> job_arguments;
  // Not empty after a usage error: what was wrong, one line without line end.
  std::string error;
};

Switches ParseSwitches(int argc, const char* const* argv);

// Overwrites with "*", in the program's own argument memory, the value of every password option
// ("/w:" up to the next "/") among the job's arguments, so that ps and /proc/PID/cmdline no
// longer show it to other users. The command line taken into `switches` keeps the password.
void WipePasswordArguments(char** argv, const Switches& switches);

// A warning for a command line whose option f names no file because its value began with "/"
// ("/f:/home/anna/jobs.txt/"), so that the command line itself would be run as the job; empty
// when there is nothing to warn of.
std::string CommandFileWarning(const std::string& command_line);

// The full text of --help.
const char* HelpText();
// The short usage printed after a usage error.
const char* UsageText();

}  // namespace brivel
