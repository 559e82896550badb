#pragma once

#include <string>
#include <string_view>

namespace brivel {

// The exit status (sysexits.h) of the kind of failure that a log text stands for: the status of
// the log line entry it was made from (platform/os/log_lines.h). 0 for a text it does not know,
// such as a server's reply: the caller knows what was refused (RefusalExitStatus).
//
//   EX_USAGE 64        a bad job option or setting
//   EX_DATAERR 65      a registered Message-ID on another text (stored as a new message)
//   EX_NOINPUT 66      a named file is missing or cannot be read
//   EX_NOHOST 68       unknown host
//   EX_UNAVAILABLE 69  no connection or lost, TLS failed, the server failed, no dial-up, no follow-up program
//   EX_SOFTWARE 70     any other failure
//   EX_CANTCREAT 73    the store cannot be written
//   EX_IOERR 74        the store's register cannot be read
//   EX_TEMPFAIL 75     timeout, cancel, storage folder in use: worth another try
//   EX_PROTOCOL 76     the server broke the dialogue's rules: unasked data, QUIT not confirmed,
//                      a size that disagrees, a unique id given to another message
//   EX_NOPERM 77       sign-in refused
int ExitStatusOf(std::string_view log_text);

// The exit status of a server's refusal, by the POP3 component's failure code: the reply to the
// user name or the password (2, 3) is a refused sign-in, any other reply a failed server.
int RefusalExitStatus(int component_code);
// What a server's refusal refused, by the POP3 component's failure code, for the detail of its
// line ("the server refused the password"); empty for a code that tells none.
std::string RefusedStep(int component_code);

// The exit status of a failure whose log text is `log_text`, when the caller gave none: by the
// text, else EX_SOFTWARE.
int ExitStatusFor(std::string_view log_text, int given);

}  // namespace brivel
