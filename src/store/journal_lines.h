#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace brivel {

// The line form of the store's journals: a record's check sum (eight hex digits), a blank, one
// letter and the record's text, LF. The text holds no LF: "\", CR, LF and NUL in it are escaped
// (AppendEscaped). A line whose check sum fails was cut short or damaged and reads as none.

// Begins a record of `tag` at the end of `out`; the caller appends its escaped text, then ends it
// with EndRecord(out, start), `start` being what BeginRecord answered.
size_t BeginRecord(std::string& out, char tag);
void EndRecord(std::string& out, size_t start);

// A whole record of `tag` with `text` escaped.
void AppendRecord(std::string& out, char tag, std::string_view text);
std::string Record(char tag, std::string_view text);

// The tag and the text, still escaped, of one line without its LF; nullopt when its check sum
// fails.
std::optional<std::pair<char, std::string_view>> ParseRecord(std::string_view line);

// Appends `text` with "\", CR, LF and NUL written as "\\", "\r", "\n" and "\0", and with
// `escape_tab` TAB as "\t", so that a text can stand in a field of a TAB-separated line.
void AppendEscaped(std::string& out, std::string_view text, bool escape_tab = false);
// Reads those escapes back; any other byte after "\" stands for itself.
std::string Unescape(std::string_view text);

}  // namespace brivel
