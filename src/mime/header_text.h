#pragma once

#include <span>
#include <string>
#include <string_view>

#include "mime/line_text.h"
#include "platform/os/lines.h"

namespace brivel {

// Small text rules on which the message decoder reads message and part headers. They are plain text
// rules, not a header grammar: field names are matched as prefixes, parameters are found anywhere in
// a value. Case-blind comparisons fold ASCII letters only. Blanks are the space and the tab.

// What ParamValue answers for a parameter that does not occur.
inline constexpr std::string_view kNotFoundMarker = "$$Unable to Get$$";

// `text` without blanks at its start and its end.
std::string TrimBlanks(std::string_view text);

// Removes the empty lines (length zero) at the start and at the end of `lines`. A line of blanks is
// not empty and stops the removal.
void TrimEmptyLines(LineList& lines);

// The value of the field `name` in `lines`: the first line whose upper-case form begins with the
// upper-case `name` (nothing after the name is checked, so "Content-Type" also matches a longer
// field name) gives the text after its first ":" and the one character after it, trimmed. Each
// following line without any ":" is appended, trimmed, after one space. The empty text when no line
// matches; a matching line without ":" contributes nothing of its own.
std::string HeaderValue(const LineList& lines, std::string_view name);
// The same over lines each taken with at most their first `cut` characters.
std::string HeaderValue(const LineText& lines, std::string_view name, size_t cut = std::string_view::npos);
// The same over views of the lines, for a header searched for several fields: walking a list of
// views costs less than walking the text's lines each time.
std::string HeaderValue(std::span<const std::string_view> lines, std::string_view name,
                        size_t cut = std::string_view::npos);

// The value of the parameter `name` in the field value `value`: the upper-case `name` is searched
// anywhere in the upper-case value (first occurrence, no word boundaries); the name and the one
// character after it (normally "=") are skipped, the rest is trimmed. A value in double quotes runs
// to the next double quote or the end; any other runs to the first space or the end. A final ";" is
// removed and the result trimmed. kNotFoundMarker when the name does not occur; an empty text is a
// valid value.
std::string ParamValue(std::string_view name, std::string_view value);

// Whether `line` belongs to a header block: a field (it holds a ":") or the continuation of one (it
// begins with a blank). Any other line ends the block, the empty line that normally does so too.
bool InHeaderBlock(std::string_view line);

// `folder` ending in "\": the empty text and a text already ending in "\" are returned unchanged.
std::string WithBackslash(std::string_view folder);

// The ASCII upper-case form of `text`.
std::string UpperAscii(std::string_view text);

}  // namespace brivel
