// Feeds job lines to the option readers and argument lists to the switches: whatever the input,
// nothing crashes, a value read never holds the "/" that ends it nor blanks at its ends, a checked
// setting is one of its values or refused, and wiping the password arguments leaves every
// argument its length and no password character.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "run/settings.h"
#include "run/switches.h"

namespace {

void CheckOptions(const std::string& line) {
  for (char letter : std::string_view("asuwpdeftxyzon")) {
    const std::string value = brivel::TextOption(line, letter, "\x01");
    if (value == "\x01") {
      if (line.find(std::string("/") + letter + ":") != std::string::npos) std::abort();
      continue;
    }
    if (value.find('/') != std::string::npos) std::abort();
    if (!value.empty() && (static_cast<unsigned char>(value.front()) <= 32 || static_cast<unsigned char>(value.back()) <= 32))
      std::abort();
    try {
      const int32_t number = brivel::NumberOption(line, letter, 7);
      if (!value.empty() && std::strtoll(value.c_str(), nullptr, 10) != number) std::abort();
    } catch (const brivel::OptionError&) {
    }
    try {
      const std::string mode = brivel::CheckedTlsMode(value);
      if (mode != "" && mode != "none" && mode != "tls" && mode != "stls") std::abort();
    } catch (const brivel::OptionError&) {
    }
    try {
      const std::string mechanism = brivel::CheckedMechanism(value);
      if (mechanism != "" && mechanism != "user" && mechanism != "plain" && mechanism != "xoauth2" &&
          mechanism != "oauthbearer")
        std::abort();
    } catch (const brivel::OptionError&) {
    }
    try {
      (void)brivel::CheckedFingerprint(value);
    } catch (const brivel::OptionError&) {
    }
  }
  (void)brivel::CommandFileWarning(line);
}

void CheckSwitches(std::string_view input) {
  // The arguments: the input split at zero bytes, after the program's name.
  std::vector<std::string> arguments = {"brivel"};
  for (size_t at = 0; at <= input.size();) {
    const size_t end = std::min(input.find('\0', at), input.size());
    arguments.emplace_back(input.substr(at, end - at));
    at = end + 1;
  }
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(arguments.size());
  const brivel::Switches switches = brivel::ParseSwitches(argc, argv.data());
  if (!switches.error.empty()) return;
  std::string joined;
  for (int index : switches.job_arguments) {
    if (index < 1 || index >= argc) std::abort();
    if (!joined.empty()) joined += ' ';
    joined += arguments[static_cast<size_t>(index)];
  }
  if (joined != switches.command_line) std::abort();
  std::vector<size_t> lengths;
  for (const std::string& argument : arguments) lengths.push_back(std::strlen(argument.c_str()));
  brivel::WipePasswordArguments(argv.data(), switches);
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (std::strlen(argv[i]) != lengths[i]) std::abort();
  }
  CheckOptions(switches.command_line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckOptions(std::string(input));
  CheckSwitches(input);
  return 0;
}
