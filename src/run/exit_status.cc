/*
 * Turns a failure's log text or POP3 failure code into an exit status, and a code into words for
 * the log.
 */
#include "run/exit_status.h"

#include <sysexits.h>

#include "platform/os/log_lines.h"

namespace brivel {

int ExitStatusOf(std::string_view log_text) {
  const LogLine* line = LogLineOf(log_text);
  return line ? line->exit_status : 0;
}

std::string RefusedStep(int component_code) {
  switch (component_code) {
    case 1: return "the server refused the session";
    case 2: return "the server refused the user name";
    case 3: return "the server refused the password";
    case 4: return "the server refused the listing";
    case 9: return "the server refused to delete a message";
    case 10: return "the server refused to send a message";
    default: return {};
  }
}

int RefusalExitStatus(int component_code) {
  // Code 3 gives EX_NOPERM; 4, or a code without words in RefusedStep, gives EX_UNAVAILABLE.
  return component_code == 2 || component_code == 3 ? EX_NOPERM : EX_UNAVAILABLE;
}

// 0 counts as "none given", so a caller cannot use it to report success for a failure.
int ExitStatusFor(std::string_view log_text, int given) {
  if (given != 0) return given;
  const int known = ExitStatusOf(log_text);
  return known != 0 ? known : EX_SOFTWARE;
}

}  // namespace brivel
