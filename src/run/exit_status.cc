#include "run/exit_status.h"

#include <sysexits.h>

namespace brivel {

namespace {

struct Kind {
  std::string_view prefix;  // the beginning of the log text
  int status;
};

// The first entry whose prefix begins the text decides. Codes are not unique: the longer
// prefix of a shared code stands before the code alone.
constexpr Kind kKinds[] = {
    {"1\t", EX_TEMPFAIL},        // Cancel by user
    {"2\t", EX_SOFTWARE},        // ini-file problems
    {"6\t", EX_UNAVAILABLE},     // Connection failed
    {"7\t", EX_NOHOST},          // Invalid Host
    {"13\tError while decoding message", EX_CANTCREAT},  // a message could not be stored
    {"13\t", EX_SOFTWARE},       // Abnormal program termination
    {"15\t", EX_UNAVAILABLE},    // Connection to the server lost
    {"16\t", EX_PROTOCOL},       // Unexpected data from the server
    {"17\t", EX_PROTOCOL},       // The server did not confirm QUIT
    {"18\t", EX_PROTOCOL},       // Message size differs from the listing
    {"19\t", EX_PROTOCOL},       // Unique id of a stored message given to another message
    {"20\t", EX_DATAERR},        // Message-ID of a stored message on another text
    {"23\t", EX_SOFTWARE},       // Memoryproblem creating uid-list
    {"28\t", EX_NOINPUT},        // Error while reading commandline/file
    {"30\t", EX_UNAVAILABLE},    // TLS handshake failed
    {"31\t", EX_UNAVAILABLE},    // certificate not trusted
    {"32\t", EX_UNAVAILABLE},    // the server refused STLS
    {"33\t", EX_UNAVAILABLE},    // unexpected data before the TLS handshake
    {"34\t", EX_NOINPUT},        // the certificate file cannot be read
    {"35\t", EX_NOPERM},         // the password command failed
    {"36\t", EX_NOPERM},         // OAuth2 sign-in refused
    {"37\t", EX_USAGE},          // sign-in needs TLS: the job must ask for it
    {"38\t", EX_TEMPFAIL},       // storage folder in use by another run
    {"41\t", EX_USAGE},          // Error in commandline n
    {"47\t", EX_SOFTWARE},       // Out of memory - can't create memorystream
    {"56\t", EX_UNAVAILABLE},    // Failed to run program
    {"73\t", EX_SOFTWARE},       // General protection fault ... when memory released
    {"77\t", EX_TEMPFAIL},       // Timeout
    {"78\t", EX_NOINPUT},        // Can't find the specified commandfile
    {"92\t", EX_UNAVAILABLE},    // Error while downloading a message
    {"Can't dial ISP!", EX_UNAVAILABLE},
    {"Error in login, ", EX_UNAVAILABLE},
    {"Error while reading the uid-list ", EX_IOERR},  // the register or its journal cannot be read
    {"Error while saving the uid-list ", EX_CANTCREAT},
    {"Error while writing the stored messages to disk", EX_CANTCREAT},
    {"User canceled\r\n", EX_TEMPFAIL},
    {"Invalid character in user name\r\n", EX_USAGE},
    {"Invalid character in password\r\n", EX_USAGE},
    {"Memoryproblem\r\n", EX_SOFTWARE},
    {"Error while listing mail\r\n", EX_SOFTWARE},
    {"ListFormat error\r\n", EX_SOFTWARE},
};

}  // namespace

int ExitStatusOf(std::string_view log_text) {
  for (const Kind& kind : kKinds) {
    if (log_text.starts_with(kind.prefix)) return kind.status;
  }
  return 0;
}

int RefusalExitStatus(int component_code) {
  return component_code == 2 || component_code == 3 ? EX_NOPERM : EX_UNAVAILABLE;
}

int ExitStatusFor(std::string_view log_text, int given) {
  if (given != 0) return given;
  const int known = ExitStatusOf(log_text);
  return known != 0 ? known : EX_SOFTWARE;
}

}  // namespace brivel
