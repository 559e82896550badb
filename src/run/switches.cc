/*
 * Sorts the program's arguments into switches and job text, and holds the help and usage texts.
 * ParseSwitches joins the job words into one command line and records which argument each came
 * from. WipePasswordArguments depends on that record to find password characters in argv and
 * overwrite them, so it has to run after the parsing and on the same argv. CommandFileWarning
 * looks at the joined line for an option f that came out empty.
 */
#include "run/switches.h"

#include <algorithm>
#include <string_view>

#include "run/settings.h"

namespace brivel {

namespace {

// The same two lines open kHelp, so a change to the calling form belongs in both.
const char kUsage[] =
    "Usage: brivel [SWITCH]... [JOB]\n"
    "       brivel [SWITCH]... --jobs FILE\n";

// The switch names listed here are matched by TakesFile and the comparisons in ParseSwitches; a
// new switch needs an entry in both places.
const char kHelp[] =
    "Usage: brivel [SWITCH]... [JOB]\n"
    "       brivel [SWITCH]... --jobs FILE\n"
    "\n"
    "Fetches every message of a POP3 mailbox and stores it as files, unattended.\n"
    "A job is written as options /letter:value/, for example\n"
    "  brivel /a:mail.example.org/u:anna/w:secret/s:\\home\\anna\\mail\\/\n"
    "A value cannot hold \"/\": paths in a job are written with \"\\\" instead.\n"
    "/f:FILE/ in the job, or --jobs FILE, names a file with one job per line.\n"
    "\n"
    "Switches:\n"
    "  --ini FILE     the defaults (section [Setup]); default: brivel.ini beside the\n"
    "                 program, else $XDG_CONFIG_HOME/brivel/brivel.ini\n"
    "  --jobs FILE    run the jobs of FILE, one per line (an ordinary path)\n"
    "  --exit-status  exit with the status of the first failure (below) instead of 0\n"
    "  --quiet        no failure lines and no progress line on stderr\n"
    "  --no-window    run without the progress window\n"
    "  --debug        fetch as usual, with the POP3 dialogue on stderr (password,\n"
    "                 tokens and AUTH as ***, message texts as their octet counts)\n"
    "\n"
    "Looking at a setup (nothing is fetched, stored or deleted, no storage folder,\n"
    "register, result file or follow-up program is touched, the log is not written):\n"
    "  --pretend      print each job's settings and where each came from; no network\n"
    "  --serverinfo   connect as each job would and print what the server offers:\n"
    "                 greeting, TLS and certificate, CAPA, SASL, STLS; no sign-in\n"
    "  --status       sign in as each job would and print the messages waiting and\n"
    "                 how many of them the storage folder holds\n"
    "  (each exits with the status of its first failure, as with --exit-status)\n"
    "\n"
    "  --help         show this text\n"
    "  --version      show the version\n"
    "  --             end of the switches; what follows belongs to the job\n"
    "\n"
    "Every failure is a line in the log file (default: brivel.log beside the\n"
    "program, else $XDG_STATE_HOME/brivel/brivel.log) and, unless --quiet, a line\n"
    "on stderr.\n"
    "\n"
    "Exit status: 64 for a bad switch, 66 for an --ini file that does not exist;\n"
    "otherwise 0, or with --exit-status the kind of the run's first failure\n"
    "(log line codes in parentheses):\n"
    "   0  no failure\n"
    "  64  bad job option or setting (41, 37, 24, a user or password with CR or LF)\n"
    "  65  a stored message's Message-ID on another text (20)\n"
    "  66  a named file is missing or unreadable (78, 28, 34)\n"
    "  68  unknown host (7)\n"
    "  69  no connection, or it was lost; TLS failed, the server refused or failed,\n"
    "      no dial-up (6, 15, 30-33, 56, 92, the server's reply to anything but\n"
    "      the sign-in)\n"
    "  70  any other failure (2, 13, 23, 47, 73, a bad listing, out of memory)\n"
    "  73  the store cannot be written (13 while storing, 21, 22, register, flush)\n"
    "  74  the storage folder's register or its journal cannot be read\n"
    "  75  temporary: timeout, cancel, storage folder in use (77, 1, 38)\n"
    "  76  the server broke the rules of the dialogue (16-19)\n"
    "  77  sign-in refused (the server's reply to the user or password, 35, 36)\n"
    "\n"
    "See brivel(1).\n";

bool TakesFile(std::string_view name) { return name == "--ini" || name == "--jobs"; }

}  // namespace

std::string CommandFileWarning(const std::string& command_line) {
  // With "/f:/home/anna/jobs/" the value ends at the slash right after the colon, so TextOption
  // returns an empty string although the option is there. "/f:jobs.txt/" has a value and gives no
  // warning.
  if (command_line.find("/f:") == std::string::npos || !TextOption(command_line, 'f', "").empty()) return {};
  return "brivel: /f: names no file, since a value cannot hold \"/\": the command line is run as the job"
         " (write the path with \"\\\", or use --jobs FILE)\n";
}

const char* HelpText() { return kHelp; }
const char* UsageText() { return kUsage; }

Switches ParseSwitches(int argc, const char* const* argv) {
  Switches s;
  bool switches_ended = false;
  // A blank goes in only when the line already has text, so empty leading words add nothing to it;
  // their index is still recorded. WipePasswordArguments repeats this arithmetic, and the two must
  // change together.
  auto add_word = [&s](int index, std::string_view word) {
    if (!s.command_line.empty()) s.command_line += ' ';
    s.command_line += word;
    s.job_arguments.push_back(index);
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Job words may stand between switches. The empty test comes before front(), which is
    // undefined on an empty view.
    if (switches_ended || arg.empty() || arg.front() != '-') {
      add_word(i, arg);
      continue;
    }
    std::string_view name = arg;
    std::string_view value;
    bool has_value = false;
    // Only the first "=" splits, so "--jobs=a=b" names the file "a=b". An argument with a single
    // dash is kept whole and ends up as an unknown switch.
    if (size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    if (TakesFile(name)) {
      if (!has_value) {
        if (i + 1 >= argc) {
          s.error = "switch " + std::string(name) + " needs a file name";
          return s;
        }
        // Takes the next argument as it is, even one that starts with a dash, and moves i past it
        // so that it is not parsed again.
        value = argv[++i];
      }
      // Catches both "--jobs=" and a separate empty argument.
      if (value.empty()) {
        s.error = "switch " + std::string(name) + " needs a file name";
        return s;
      }
      (name == "--ini" ? s.ini_file : s.jobs_file) = value;
      continue;
    }
    bool* flag = nullptr;
    if (name == "--") {
      // "--=x" does not end the switches: it falls through with no flag set and is reported as
      // unknown.
      switches_ended = !has_value;
      if (switches_ended) continue;
    } else if (name == "--help") {
      flag = &s.help;
    } else if (name == "--version") {
      flag = &s.version;
    } else if (name == "--no-window") {
      flag = &s.no_window;
    } else if (name == "--exit-status") {
      flag = &s.exit_status;
    } else if (name == "--quiet") {
      flag = &s.quiet;
    } else if (name == "--pretend") {
      flag = &s.pretend;
    } else if (name == "--serverinfo") {
      flag = &s.serverinfo;
    } else if (name == "--status") {
      flag = &s.status;
    } else if (name == "--debug") {
      flag = &s.debug;
    }
    if (!flag) {
      s.error = "unknown switch \"" + std::string(arg) + "\"";
      return s;
    }
    if (has_value) {
      s.error = "switch " + std::string(name) + " takes no value";
      return s;
    }
    *flag = true;
  }
  // Each flag adds 1, so a sum above 1 means at least two were given. This is checked after the
  // loop because they may come in any order.
  if (s.pretend + s.serverinfo + s.status > 1) s.error = "--pretend, --serverinfo and --status exclude each other";
  return s;
}

void WipePasswordArguments(char** argv, const Switches& switches) {
  // Where each job argument begins in the command line, joined as ParseSwitches joins them.
  std::vector<size_t> begins;
  // For "/a:h/" and "/w:pw/" the beginnings are 0 and 6, the joining blank being at 5.
  size_t length = 0;
  for (int index : switches.job_arguments) {
    if (length > 0) ++length;
    begins.push_back(length);
    length += std::string_view(argv[index]).size();
  }
  const std::string& line = switches.command_line;
  // Goes through every "/w:" in the line, not just the first one, which is the one TextOption
  // would read.
  for (size_t marker = line.find("/w:"); marker != std::string::npos; marker = line.find("/w:", marker + 1)) {
    const size_t begin = marker + 3;
    // Without a closing slash find gives npos, and the minimum makes the value run to the end of
    // the line.
    const size_t end = std::min(line.find('/', begin), line.size());
    // A password with blanks may be spread over several arguments, so each one is checked for
    // overlap. For "/w:my" and "secret/" the value covers 3 to 11: the first argument loses its
    // characters 3 and 4, the second its first six, and the blank at 5 belongs to neither.
    for (size_t k = 0; k < begins.size(); ++k) {
      char* arg = argv[switches.job_arguments[k]];
      const size_t size = std::string_view(arg).size();
      for (size_t pos = std::max(begin, begins[k]); pos < end && pos < begins[k] + size; ++pos) {
        arg[pos - begins[k]] = '*';
      }
    }
  }
}

}  // namespace brivel
