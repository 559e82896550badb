/*
 * The status word decides first; trailing bytes matter only once it is accepted.
 */
#include "pop3/stls_reply.h"

namespace brivel {

StlsReply JudgeStlsReply(std::string_view line, std::string_view after) {
  // The size test keeps line[3] in range.
  const bool ok = line.starts_with("+OK") &&
                  (line.size() == 3 || line[3] == ' ' || line[3] == '\r' || line[3] == '\n');
  if (!ok) return StlsReply::kRefused;
  return after.empty() ? StlsReply::kGoAhead : StlsReply::kInjected;
}

}  // namespace brivel
