#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace brivel {

// What the progress line shows.
struct ProgressFigures {
  int message = 0;    // the message being fetched, counted from 1; 0 outside the message stage
  int messages = 0;   // messages in the mailbox
  int64_t bytes = 0;  // octets received of whole messages
  int64_t total = 0;  // octets of all listed messages
  double seconds = 0; // since the message stage began
  std::string status; // the POP3 session's progress text
};

// The progress line without line end, at most `width` - 1 characters: in the message stage
// " 42% message 2 of 5, 1.2 MiB of 2.9 MiB, 310.0 KiB/s, 0:05 left" (rate and time left once
// bytes have come in), otherwise the status text. Control characters become blanks.
std::string ProgressLine(const ProgressFigures& figures, size_t width);

// "512 B", "1.5 KiB", "3.0 MiB", "1.2 GiB".
std::string ByteText(int64_t bytes);

}  // namespace brivel
