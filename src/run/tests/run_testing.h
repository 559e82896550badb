#pragma once

// Helpers shared by the run's tests: job-line paths and the entries of log and result files.

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.h"

namespace brivel::testing {

// Base64 (RFC 4648), written here apart from the program's own.
inline std::string Base64(const std::string& bytes) {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t group = 0;
    for (size_t k = 0; k < 3; ++k) group = group << 8 | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    for (size_t k = 0; k < 4; ++k) text += k <= n ? kLetters[(group >> (18 - 6 * k)) & 63] : '=';
  }
  return text;
}

// A path as a job line writes it: a value cannot hold "/", so the separators are backslashes.
inline std::string JobPath(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// The texts of a log file's entries, time stamps cut off ("YYYY-MM-DD hh:mm" and a tab).
inline std::vector<std::string> LogEntries(const std::string& path) {
  std::vector<std::string> entries;
  std::string all = ReadFile(path);
  size_t pos = 0;
  while (pos < all.size()) {
    if (all.size() - pos < 17) break;
    size_t text = pos + 17;
    size_t end = all.find("\r\n", text);
    end = end == std::string::npos ? all.size() : end + 2;
    entries.push_back(all.substr(text, end - text));
    pos = end;
  }
  return entries;
}

// The words of a result file ("OK", "FAIL"), each entry's stamp cut off.
inline std::vector<std::string> ResultWords(const std::string& path) {
  std::vector<std::string> words;
  std::string all = ReadFile(path);
  for (size_t pos = 0; pos + 17 <= all.size();) {
    size_t text = pos + 17;
    size_t next = all.find_first_of("0123456789", text);
    if (next == std::string::npos) next = all.size();
    words.push_back(all.substr(text, next - text));
    pos = next;
  }
  return words;
}

}  // namespace brivel::testing
