/*
 * Turns a failure into one printable line and writes it to a descriptor, giving up when the reader
 * is stuck. Report runs the steps in order: FailureLine composes the text, passing the outside
 * strings through AppendVisible, and WriteSoon sends it.
 */
#include "run/stderr_report.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace brivel {

namespace {

// Counted in input bytes for each string separately, before escaping: 512 control bytes become
// 2048 characters.
constexpr size_t kMaxText = 512;
constexpr int kWriteWaitMs = 100;

// `text` on one line: control characters as \xNN, at most kMaxText bytes of it.
void AppendVisible(std::string& out, std::string_view text) {
  if (text.size() > kMaxText) text = text.substr(0, kMaxText);
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the test below 0x20; the
    // cast keeps UTF-8 text unescaped.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
}

// Loops because a write may take only part of the line. The wait limit applies to each poll, not
// to the whole line, and false can mean that a part has already gone out.
bool WriteSoon(int fd, const std::string& line) {
  std::string_view rest = line;
  while (!rest.empty()) {
    pollfd ready{fd, POLLOUT, 0};
    int n = ::poll(&ready, 1, kWriteWaitMs);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || (ready.revents & (POLLERR | POLLHUP | POLLNVAL))) return false;
    ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (written <= 0) return false;
    rest.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

}  // namespace

std::string FailureLine(const FailureContext& where, const Failure& failure) {
  std::string line = "brivel: ";
  if (where.job > 0) {
    line += "job ";
    line += std::to_string(where.job);
    if (!where.host.empty()) {
      line += " (";
      if (!where.user.empty()) {
        AppendVisible(line, where.user);
        line += " at ";
      }
      AppendVisible(line, where.host);
      line += ':';
      line += std::to_string(where.port);
      line += ')';
    }
    line += ": ";
  }
  // A view, so the trimming below leaves the failure itself unchanged. Line ends left on would be
  // shown as \x0d\x0a.
  std::string_view text = failure.text;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // "77\tTimeout" reads "77 Timeout": the code stays, for finding the line in the log.
  if (size_t tab = text.find('\t'); tab != std::string_view::npos && tab > 0 &&
                                    text.substr(0, tab).find_first_not_of("0123456789") == std::string_view::npos) {
    line += text.substr(0, tab);
    line += ' ';
    text.remove_prefix(tab + 1);
  }
  AppendVisible(line, text);
  if (!failure.detail.empty()) {
    line += " (";
    AppendVisible(line, failure.detail);
    line += ")";
  }
  // Added after the escaping, so it is the only line feed in the result.
  line += '\n';
  return line;
}

StderrReporter::StderrReporter(int fd) : fd_(fd), terminal_(isatty(fd) == 1) {}

void StderrReporter::Report(const FailureContext& where, const Failure& failure) noexcept {
  try {
    std::string line = FailureLine(where, failure);
    // Inserted after FailureLine, which would have escaped these control characters: return to
    // column one, then erase to the end of the line.
    if (terminal_) line.insert(0, "\r\x1b[K");
    WriteSoon(fd_, line);
  } catch (...) {
    // Out of memory: the line is lost; the log entry is written already.
  }
}

}  // namespace brivel
