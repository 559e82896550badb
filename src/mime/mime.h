#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "platform/os/error.h"
#include "platform/os/event_hook.h"
#include "platform/os/lines.h"
#include "platform/os/memory_stream.h"

namespace brivel {

// Raised for a quoted-printable paragraph that is too large. TQuotedPrintable sets no limit on a
// paragraph, so it never raises this; the class stays for callers that catch it.
class EMIMEError : public Error {
 public:
  EMIMEError() : Error("Paragraph is too large") {}
};

// Raised by TBase64 for a character outside the Base64 alphabet (blanks included).
class EUUInvalidCharacter : public Error {
 public:
  EUUInvalidCharacter() : Error("Invalid character in the input file") {}
};

// Decodes Base64 lines into bytes. Each line is decoded on its own, whatever its length: no bits are
// carried from one line to the next. Every character of the alphabet gives 6 bits and "=" counts as
// 0 wherever it stands; a line of L characters ending in P "=" yields floor(3L/4) - P bytes (never
// fewer than zero), bits left over are dropped. An empty line yields nothing.
//
// Lines and Output belong to the caller and must outlive the decoder. Create one decoder per part,
// call Decode once. Runs on the caller's thread.
class TBase64 {
 public:
  static constexpr std::string_view Alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

  TBase64(TMemoryStream& output, const LineList& lines);
  TBase64(TMemoryStream& output, std::span<const std::string_view> lines);

  // Appends the bytes of every line to Output, whose position is left at its end. ProcessEvents is
  // run after every line. Throws EUUInvalidCharacter at the first line holding a character outside
  // the alphabet; the bytes of the lines before it are in Output then, nothing of that line.
  void Decode();

  ProcessEventsHook ProcessEvents;

 private:
  TMemoryStream& output_;
  std::vector<std::string_view> owned_lines_;
  std::span<const std::string_view> lines_;
};

// Decodes quoted-printable lines into text. "=" and two hexadecimal digits (either case) become one
// byte; an "=" that does not start such an escape stays. The last character of a line never starts
// an escape, and an "=" as the second-to-last character reads one digit only. A line whose last
// character is "=" ends in a soft line break (the "=" is dropped, the paragraph continues); every
// other line gets CR LF. A zero byte, decoded (=00) or raw, is a byte of the text like any other.
// Paragraphs may be of any size.
//
// Lines and Output belong to the caller and must outlive the decoder. Create one decoder per part,
// call Decode once. Runs on the caller's thread.
class TQuotedPrintable {
 public:
  TQuotedPrintable(TMemoryStream& output, const LineList& lines);
  TQuotedPrintable(TMemoryStream& output, std::span<const std::string_view> lines);

  // Appends the text of every line to Output, whose position is left at its end; ProcessEvents is
  // run after every paragraph (a run of soft-broken lines and the hard line that ends it). Text
  // whose last line ends in a soft break ends without CR LF. Throws nothing but std::bad_alloc.
  void Decode();

  ProcessEventsHook ProcessEvents;

 private:
  TMemoryStream& output_;
  std::vector<std::string_view> owned_lines_;
  std::span<const std::string_view> lines_;
};

}  // namespace brivel
