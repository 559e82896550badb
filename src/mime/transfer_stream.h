#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/os/event_hook.h"

namespace brivel {

// Transfer decoders of the full reading, which read a part's content as one stream rather than
// line by line.

// Base64 across lines: every character outside the alphabet (line ends, blanks, anything else) is
// passed over, so lines of any length and groups split across lines decode as the sender meant.
// Padding that completes a group ends the data (what follows it is not decoded); an "=" that
// cannot complete one is passed over. A group left incomplete at the end gives the whole bytes it
// holds (one lone character gives none). Appends to `out`; runs `events` (when set) after every
// 64 KiB of input.
void DecodeBase64Stream(std::string_view text, std::string& out, const ProcessEventsHook& events = {});

// The state of a Base64 stream decoded in pieces (DecodeBase64Piece), so that a large part need
// not be decoded whole: the group that a piece leaves incomplete goes on in the next.
struct Base64Stream {
  uint32_t bits = 0;
  int count = 0;  // characters of the current group
  int pads = 0;   // "=" seen in the current group
  bool ended = false;  // the padding that ends the data was read
  // When set, `stray` counts the characters that cannot be Base64: those outside the alphabet
  // other than "=" and line ends, and each run of blanks inside a line.
  bool count_stray = false;
  size_t stray = 0;
  size_t read = 0;  // characters read, up to the padding that ends the data
  // About one stray character a line is allowed (transport damage); words with blanks between
  // them have one every few characters.
  bool LooksLikeBase64() const { return stray * 64 <= read; }
};

// Decodes the next piece of a stream as DecodeBase64Stream does, appending to `out`; `last` says
// it is the last piece (a group left incomplete then gives its whole bytes). Nothing is read once
// the data has ended.
void DecodeBase64Piece(Base64Stream& stream, std::string_view text, std::string& out, bool last,
                       const ProcessEventsHook& events = {});

// DecodeBase64Stream for a part that says it is Base64, which it may not be: when, up to the
// padding that ends its data, characters outside the alphabet other than "=" and line ends, and
// runs of blanks inside a line, are more than one in 64 characters, it is text that a sender
// labelled Base64 by mistake (words with blanks between them), better kept as it is than decoded
// into noise. Then `out` is left as it was and the answer is false. The count costs nothing on
// whole groups of four letters, which are most of any Base64.
bool DecodeBase64IfBase64(std::string_view text, std::string& out, const ProcessEventsHook& events = {});

// Whether DecodeBase64IfBase64 takes `text` for Base64.
bool LooksLikeBase64(std::string_view text);

// Quoted-printable: "=" and two hexadecimal digits (either case) give one byte, an "=" at the end of
// a line is a soft break, blanks at the end of a line are dropped (they were added in transport),
// any other "=" stays as it is. Hard line ends become CR LF; a last line without line end gets
// none. Appends to `out`.
void DecodeQuotedPrintableStream(std::string_view text, std::string& out, const ProcessEventsHook& events = {});

// `text` with every line end (CR LF, lone CR, lone LF) made CR LF and a CR LF after the last line
// when it has none; the empty text stays empty. Appends to `out`.
void AppendCrLfText(std::string_view text, std::string& out);

}  // namespace brivel
