// The sign-in step of TXnPopper: "user" and "pass", or AUTH with a SASL mechanism.

#include "platform/os/log_lines.h"
#include "platform/os/secret.h"
#include "pop3/pop3_text.h"
#include "pop3/sasl.h"
#include "pop3/xn_popper.h"

namespace brivel {

namespace {

bool HoldsLineBreak(const std::string& value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
}

// `parts` joined into one string of exactly their size, so that no shorter copy of a secret is
// left behind by a reallocation.
std::string Joined(std::initializer_list<std::string_view> parts) {
  size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  std::string text;
  text.reserve(size);
  for (std::string_view part : parts) text += part;
  return text;
}

}  // namespace

void TXnPopper::WriteSecretPop(std::string& command, const std::string& shown) {
  WipeOnExit wipe(command);
  // Handlers see the command with the secret masked, and PopLine never holds it.
  PopLine = shown;
  if (OnCommunication) OnCommunication(*this, PopLine);
  if (OnTraffic) OnTraffic(*this, true, PopLine);
  Write(command);
}

bool TXnPopper::SignIn() {
  if (Mechanism != SignInMechanism::kUser) return SignInSasl();
  if (HoldsLineBreak(UserName)) {
    RaiseFail(log_line::kInvalidUserName.Text(), 2);
    return false;
  }
  PopLine = "user " + UserName + "\r\n";
  WritePop();
  ReadPop();
  if (!Accepted(2)) return false;

  RaiseState("Passwordcheck...", 3);
  if (HoldsLineBreak(Password)) {
    RaiseFail(log_line::kInvalidPassword.Text(), 3);
    return false;
  }
  std::string command = Joined({"pass ", Password, "\r\n"});
  WriteSecretPop(command, "pass ****\r\n");
  ReadPop();
  return Accepted(3);
}

void TXnPopper::CancelSasl() {
  PopLine = "*\r\n";
  WritePop();
  ReadPop();
}

bool TXnPopper::SignInSasl() {
  RaiseState("Passwordcheck...", 3);
  if (!FitsResponse(Mechanism, UserName)) {
    RaiseFail(log_line::kInvalidUserName.Text(), 2);
    return false;
  }
  if (!FitsResponse(Mechanism, Password)) {
    RaiseFail(log_line::kInvalidPassword.Text(), 3);
    return false;
  }
  const std::string name(MechanismName(Mechanism));
  {
    std::string response = InitialResponse(Mechanism, UserName, Password, Host, Port);
    WipeOnExit wipe_response(response);
    sent_response_ = Base64Encode(response);
  }
  // Failure texts are masked with it until the step ends.
  WipeOnExit wipe_sent(sent_response_);

  std::string command = AuthCommand(Mechanism, sent_response_);
  const bool initial = command.size() > name.size() + 7;  // more than "AUTH " NAME CR LF
  WriteSecretPop(command, "AUTH " + name + (initial ? " ****" : "") + "\r\n");
  ReadPop();
  AuthReply reply = JudgeAuthReply(PopLine);
  if (!initial && reply.kind == AuthReplyKind::kChallenge) {
    std::string line = Joined({sent_response_, "\r\n"});
    WriteSecretPop(line, "****\r\n");
    ReadPop();
    reply = JudgeAuthReply(PopLine);
  }
  switch (reply.kind) {
    case AuthReplyKind::kAccepted:
      return true;
    case AuthReplyKind::kRefused:
      RaiseFail(PopLine, 3);
      return false;
    case AuthReplyKind::kBroken:
      BreakOff(3);
      return false;
    case AuthReplyKind::kChallenge:
      break;
  }
  // A challenge after the response. PLAIN has nothing more to say: the exchange is ended.
  if (Mechanism == SignInMechanism::kPlain) {
    CancelSasl();
    return EndedRefused();
  }
  // The OAuth2 error challenge: the token was not taken. The client answers as the mechanism
  // asks, and the server ends the exchange with its refusal.
  RaiseFail(log_line::kOAuth2Refused.Text(OAuthErrorStatus(reply.challenge)), 3);
  PopLine = std::string(ErrorChallengeAnswer(Mechanism)) + "\r\n";
  WritePop();
  ReadPop();
  if (JudgeAuthReply(PopLine).kind == AuthReplyKind::kChallenge) CancelSasl();
  return EndedRefused();
}

bool TXnPopper::EndedRefused() {
  if (JudgeAuthReply(PopLine).kind == AuthReplyKind::kBroken) {
    BreakOff(3);
  } else {
    RaiseFail(PopLine, 3);
  }
  return false;
}

}  // namespace brivel
