#pragma once

// Reading what the stand-in pppd (fake_pppd.cc) recorded, and cleaning up after a test that broke
// off with a stand-in daemon still holding its link.

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.h"

namespace brivel::testing {

using Words = std::vector<std::string>;

// The records of one kind ("args", "env", "up", "term", "gone") in the stand-in's log, each split
// at its tabs, the kind left out.
inline std::vector<Words> FakePppdEvents(const std::string& log, const std::string& kind) {
  std::vector<Words> events;
  std::istringstream lines(ReadFile(log));
  for (std::string line; std::getline(lines, line);) {
    Words words;
    std::istringstream fields(line);
    for (std::string word; std::getline(fields, word, '\t');) words.push_back(word);
    if (!words.empty() && words[0] == kind) events.push_back(Words(words.begin() + 1, words.end()));
  }
  return events;
}

// Kills every stand-in daemon of `log` that has not ended and removes its pid file.
inline void EndLeftoverFakePppds(const std::string& log) {
  const std::vector<Words> gone = FakePppdEvents(log, "gone");
  for (const auto& up : FakePppdEvents(log, "up")) {
    if (std::find(gone.begin(), gone.end(), Words{up.at(1)}) == gone.end()) ::kill(std::stoi(up.at(1)), SIGKILL);
    std::error_code ignored;
    std::filesystem::remove(up.at(2), ignored);
  }
}

}  // namespace brivel::testing
