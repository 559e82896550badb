#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pop3/xn_popper.h"
#include "testsupport/fake_pop3_server.h"

namespace brivel {

// Records what a TXnPopper reports: "state <code> <text>", "fail <code> <text>" in `events` and
// every OnCommunication line in `lines`.
struct EventLog {
  std::vector<std::string> events;
  std::vector<std::string> lines;

  void Attach(TXnPopper& popper) {
    popper.OnState = [this, &popper](TXnPopper& sender, const std::string& line, int code) {
      EXPECT_EQ(&sender, &popper);
      events.push_back("state " + std::to_string(code) + " " + line);
    };
    popper.OnFail = [this, &popper](TXnPopper& sender, const std::string& line, int code) {
      EXPECT_EQ(&sender, &popper);
      events.push_back("fail " + std::to_string(code) + " " + line);
    };
    popper.OnCommunication = [this](TXnPopper&, const std::string& status) {
      lines.push_back(status);
    };
  }
};

// A fake server and a TXnPopper pointed at it, signed in as anna/secret.
class FakeServerTest : public ::testing::Test {
 protected:
  testsupport::FakePop3Server server;
  TXnPopper popper;
  EventLog log;

  void StartServer(bool with_handlers = true) {
    server.Start();
    popper.Host = server.Host();
    popper.Port = server.Port();
    popper.TimeOut = 5000;
    popper.UserName = "anna";
    popper.Password = "secret";
    if (with_handlers) log.Attach(popper);
  }

  // Ends the connection and the server; everything the client sent.
  std::string Transcript() {
    popper.Disconnect();
    server.Stop();
    return server.Received();
  }
};

inline const std::string kLoginTranscript = "user anna\r\npass secret\r\nlist\r\n";

}  // namespace brivel
