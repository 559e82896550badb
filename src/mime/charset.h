#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brivel {

// Text in a named charset turned into UTF-8 (iconv). Names are matched as mail writes them, in any
// letter case, with the aliases mailers use ("latin1", "utf8", "ks_c_5601-1987", "iso-8859-8-i").
//
// Nullopt when the charset is unknown or the bytes are not text of that charset: the caller then
// keeps the bytes as they are and says so. US-ASCII (and no charset at all, which means US-ASCII)
// is a special case: text that is valid UTF-8 is taken as it stands, as mailers that send 8-bit
// text under the default label almost always mean UTF-8.
//
// Any thread; each thread keeps its own converters.
std::optional<std::string> ToUtf8(std::string_view bytes, std::string_view charset);

// Whether `text` is valid UTF-8 (no overlong forms, no surrogates).
bool IsUtf8(std::string_view text);

// `text` cut to at most `limit` bytes without splitting a UTF-8 character.
std::string_view CutUtf8(std::string_view text, size_t limit);

}  // namespace brivel
