/*
 * Builds reproducible mail data from a seed: GenerateMessage writes the text of one message, while
 * MixedSizes and MailboxSizes give lists of message sizes that can be passed to it.
 */
#include "testsupport/mailbox_generator.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <string_view>

namespace brivel::testsupport {

namespace {

constexpr const char* kWords[] = {
    "the",    "mailbox", "server", "message", "line",   "fetch", "store",   "header",
    "body",   "with",    "from",   "every",   "octet",  "dial",  "folder",  "index",
    "report", "session", "which",  "after",   "before", "about", "quickly", "slowly"};
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// Draws come straight from mt19937_64, whose sequence the C++ standard fixes. Adding or reordering
// a draw changes all the random text after it.
std::string GenerateMessage(uint64_t seed, size_t size) {
  std::mt19937_64 random(seed);
  std::string text;
  text.reserve(size + 200);
  const std::string id = std::to_string(seed);
  const std::string sender = std::to_string(seed % 97);
  for (std::string_view part :
       {"Return-Path: <sender", sender.c_str(), "@example.org>\r\nFrom: Sender ", sender.c_str(),
        " <sender@example.org>\r\nTo: anna@example.org\r\nSubject: Generated message ", id.c_str(),
        "\r\nDate: Mon, 3 Mar 2025 10:15:00 +0100\r\nMessage-ID: <", id.c_str(),
        ".generated@example.org>\r\nMIME-Version: 1.0\r\n"
        "Content-Type: text/plain; charset=us-ascii\r\n"}) {
    text.append(part);
  }
  text += "\r\n";
  // A size of 20000 gives text up to about 5000 bytes and Base64 lines for the rest. Below 16 KiB
  // the text fills the whole size and the second loop adds nothing.
  const size_t text_part = size >= 16 * 1024 ? size / 4 : size;
  while (text.size() < text_part) {
    std::string line;
    if (random() % 23 == 0) line.push_back('.');
    // A threshold of 40 to 78 at which no more words are added, not a cap on the line.
    size_t width = 40 + random() % 39;
    while (line.size() < width) {
      line += kWords[random() % std::size(kWords)];
      line += ' ';
    }
    line.pop_back();
    text.append(line).append("\r\n");
  }
  // Each line takes 78 bytes with its CR LF, so a large message ends at most 77 bytes short of
  // `size`.
  while (text.size() + 78 <= size) {
    std::string line(76, 'A');
    for (char& c : line) c = kBase64[random() % 64];
    text.append(line).append("\r\n");
  }
  return text;
}

std::vector<size_t> MixedSizes(size_t count, size_t total, uint64_t seed) {
  std::vector<double> raw(count);
  const double low = std::log(1024.0), high = std::log(2.0 * 1024 * 1024);
  double sum = 0;
  for (size_t i = 0; i < count; ++i) {
    // Three sizes get positions 0, 0.5 and 1, hence 1024, about 46341 and 2097152 before scaling.
    // A single size takes the middle.
    double position = count > 1 ? static_cast<double>(i) / static_cast<double>(count - 1) : 0.5;
    raw[i] = std::exp(low + (high - low) * position);
    sum += raw[i];
  }
  std::vector<size_t> sizes(count);
  for (size_t i = 0; i < count; ++i) {
    // Scaling those three to a total of 1000000 turns 1024 into 477, which the floor raises to
    // 600, so the sum can exceed `total` a little.
    sizes[i] = std::max<size_t>(600, static_cast<size_t>(raw[i] * static_cast<double>(total) / sum));
  }
  std::shuffle(sizes.begin(), sizes.end(), std::mt19937_64(seed));
  return sizes;
}

std::vector<size_t> MailboxSizes(const std::string& kind) {
  if (kind == "mixed") return MixedSizes(1000, 100'000'000, 1);
  if (kind == "large") return std::vector<size_t>(5, 10'000'000);
  return {};
}

}  // namespace brivel::testsupport
