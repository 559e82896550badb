/*
 * Turns the figures of a running fetch into one line of text. ProgressLine builds percentage, byte
 * counts, rate and time left with ByteText and DurationText, or takes the status text outside the
 * message stage, then cuts the result to the width. Nothing is kept between calls.
 */
#include "run/progress_line.h"

#include <cmath>
#include <cstdio>

namespace brivel {

namespace {

std::string DurationText(double seconds) {
  // Rounded up, so that 0.2 seconds left shows as 0:01 rather than 0:00.
  const auto whole = static_cast<int64_t>(std::ceil(seconds));
  char text[32];
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(whole / 3600),
                  static_cast<long long>(whole / 60 % 60), static_cast<long long>(whole % 60));
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(whole / 60),
                  static_cast<long long>(whole % 60));
  }
  return text;
}

}  // namespace

std::string ByteText(int64_t bytes) {
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return std::to_string(bytes < 0 ? 0 : bytes) + " B";
  double value = static_cast<double>(bytes) / 1024;
  size_t unit = 0;
  // Stops at the last unit, so a huge count stays in TiB and never indexes past kUnits; 1536 bytes
  // skip the loop and give 1.5 KiB.
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

std::string ProgressLine(const ProgressFigures& f, size_t width) {
  std::string line;
  if (f.message > 0 && f.messages > 0) {
    int percent = 0;
    if (f.total > 0) percent = f.bytes >= f.total ? 100 : static_cast<int>(f.bytes * 100 / f.total);
    char head[64];
    std::snprintf(head, sizeof head, "%3d%% message %d of %d, ", percent < 0 ? 0 : percent, f.message, f.messages);
    line = head + ByteText(f.bytes) + " of " + ByteText(f.total);
    if (f.bytes > 0 && f.seconds > 0) {
      const double rate = static_cast<double>(f.bytes) / f.seconds;
      line += ", " + ByteText(static_cast<int64_t>(rate)) + "/s";
      if (f.total > f.bytes) line += ", " + DurationText(static_cast<double>(f.total - f.bytes) / rate) + " left";
    }
  } else {
    line = f.status;
    for (char& c : line) {
      if (static_cast<unsigned char>(c) < 32 || c == 0x7f) c = ' ';
    }
  }
  // Width 0 means no limit; width 80 keeps at most 79 bytes.
  if (width > 0 && line.size() > width - 1) line.resize(width - 1);
  return line;
}

}  // namespace brivel
