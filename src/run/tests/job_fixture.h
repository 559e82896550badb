#pragma once

// What the tests that run jobs through the program as a process share: test messages for the
// scripted fake server, job lines, and a fixture with a fresh folder for the program, its
// storage folder, log and result file.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/testing/temp_dir.h"
#include "run/tests/brivel_process.h"
#include "run/tests/run_testing.h"
#include "testsupport/fake_pop3_server.h"

namespace brivel::testing {

// Message n: a sender, "Subject: Message n", "Message-ID: <mn@example.org>" and `body` (by default
// one line naming the message).
inline std::string Message(int n, const std::string& body = "") {
  return "From: sender@example.org\r\nSubject: Message " + std::to_string(n) + "\r\nMessage-ID: <m" +
         std::to_string(n) + "@example.org>\r\n\r\n" +
         (body.empty() ? "Body of message " + std::to_string(n) + "\r\n" : body);
}

// A message without Message-ID: only its unique id, or its text, tells it from another.
inline std::string Anonymous(int n) {
  return "From: sender@example.org\r\nSubject: Anonymous " + std::to_string(n) + "\r\n\r\nNo id " +
         std::to_string(n) + "\r\n";
}

// A positive reply to "retr" carrying `text`.
inline std::string Wire(const std::string& text) { return "+OK\r\n" + testsupport::StuffText(text) + ".\r\n"; }

// The time limit of a job that is not about time limits: it only ends a run that hangs.
inline constexpr const char* kNoTimeLimit = "t:60000/";

// A job line for user anna on `server`, storing into `store` and logging into `log`, followed by
// `more` options. `more` comes first, so that its options count; no run waits for the time limit
// unless `more` sets one of its own.
inline std::string JobLine(testsupport::FakePop3Server& server, const std::filesystem::path& store,
                           const std::string& log, const std::string& more = "") {
  return "/a:" + server.Host() + "/p:" + std::to_string(server.Port()) + "/u:anna/w:secret/s:" +
         JobPath(store.string()) + "\\/l:" + JobPath(log) + "/" + more + kNoTimeLimit;
}

class JobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    brivel = std::make_unique<BrivelProcess>(dir.path());
    std::filesystem::create_directories(store);
  }
  std::string Job(testsupport::FakePop3Server& server, const std::string& more = "") const {
    return JobLine(server, store, log, more);
  }

  TempDir dir;
  std::filesystem::path store = dir.path() / "store";
  std::string log = dir / "run.log";
  std::string result = dir / "result.txt";
  std::unique_ptr<BrivelProcess> brivel;
};

}  // namespace brivel::testing
