#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/os/text_lines.h"

namespace brivel {

// The identifier of a message: on the first header line (before the first empty line) whose
// first ten characters are "MESSAGE-ID" in any letter case, the text from the eleventh character
// on, at most 9999 characters; the colon and blank after the name stay. Given in the form the
// register holds (RegisterForm). Nullopt when the header has no such line.
std::optional<std::string> MessageIdentifier(const TextLines& lines);

// An identifier in the one form that a register file line holds and reads back as itself: a zero
// byte becomes "\0", CR "\r", LF "\n", and a backslash that would then read as the start of such
// an escape (one before "0", "r", "n", "R", "N", a backslash or an escaped byte) is doubled;
// everything else stays. So an identifier without zero byte, CR and LF is its own form unless a
// backslash stands before one of those letters, and two identifiers have one form only when they
// are one identifier, also under the register's case-blind comparison.
std::string RegisterForm(std::string_view identifier);

// `text` with every zero byte written as a blank, for the headers index, which cannot hold one.
std::string ZeroBytesAsBlanks(std::string_view text);

// The longest value the headers index holds for a header line.
inline constexpr size_t kMaxIndexValue = 99999;

// One key of the headers index made from a header line.
struct IndexKey {
  std::string_view key;    // the text before the first colon, as it is
  std::string_view value;  // from the second character after the colon, at most 99999 characters
};

// The key of a header line; nullopt when the line holds no colon.
std::optional<IndexKey> HeaderKey(std::string_view line);

// The prefix of the key under which a message's header field is kept in its index section when
// the name it would be read under is one of the index's own: X-PSize, X-PRaw, X-PAttachment<anything>,
// or this prefix itself (in any letter case).
inline constexpr std::string_view kHeaderFieldPrefix = "X-PHeader-";

// The key a header field written under `key` (a HeaderKey's key, zero bytes made blanks) is
// kept under: `kHeaderFieldPrefix` and the key without the blanks around it, when a reader would
// find `key` under one of the index's own names (the text before its first "=", blanks around it
// dropped, letter case ignored); nullopt when the key can stand as it is.
std::optional<std::string> OwnNameHeaderKey(std::string_view key);

}  // namespace brivel
