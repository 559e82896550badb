#pragma once

#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace brivel {

// The header grammar of the full reading: fields unfolded, media types and their parameters
// (quoted strings, comments, RFC 2231 continuations and charsets), RFC 2047 encoded words.

// One header field. `value` is the field's text after the colon, unfolded (the line ends of its
// continuation lines removed) and trimmed of blanks. Both view the text read, or for a folded
// field's value the block's `unfolded`: a header of very many fields, or of a very long one, is
// not held a second time.
struct HeaderField {
  std::string_view name;
  std::string_view value;
};

struct HeaderBlock {
  std::vector<HeaderField> fields;
  size_t header_end = 0;  // where the header's lines end (before the empty line, if any)
  size_t body_begin = 0;  // where the content begins: after the empty line that ends the header
  // The values of folded fields, joined. A deque keeps each where it is when the block is moved
  // (a moved deque hands over its blocks) or grows; a copy would view the original's, so there
  // is none.
  std::deque<std::string> unfolded;

  HeaderBlock() = default;
  HeaderBlock(HeaderBlock&&) = default;
  HeaderBlock& operator=(HeaderBlock&&) = default;
  HeaderBlock(const HeaderBlock&) = delete;
  HeaderBlock& operator=(const HeaderBlock&) = delete;
};

// Reads the header block at the start of `text`. A field line is a name of printable characters
// other than ":" (no blanks) and a ":"; a line beginning with a blank or tab continues the field
// before it. The empty line ends the header, and the content begins after it; any other line ends
// it too (a header that runs straight into its text) and begins the content itself.
HeaderBlock ReadHeaderBlock(std::string_view text);

// The value of the first field named `name` (any case), or nullptr.
const std::string_view* FindField(const std::vector<HeaderField>& fields, std::string_view name);

// A field value with its RFC 2047 encoded words ("=?charset?B?...?=", "=?charset?Q?...?=")
// decoded to UTF-8; blanks between two encoded words go. An encoded word of an unknown charset,
// or whose text is not of its charset, stays as it is written. CR, LF and zero bytes that a word
// decodes to become blanks, so that a value stays one line.
std::string DecodeEncodedWords(std::string_view value);

// A media type with its parameters: type and subtype in lower case, parameter names in lower
// case, values unquoted. RFC 2231 parameters ("name*", "name*0", "name*1*", ...) are joined and
// decoded to UTF-8 under their plain name, and win over a plain parameter of that name; encoded
// words in a plain quoted value are decoded too, as mailers write names that way.
struct MediaType {
  std::string type;
  std::string subtype;
  std::map<std::string, std::string> params;

  std::string Full() const { return type + "/" + subtype; }
  // The parameter's value, or the empty text.
  std::string Param(const std::string& name) const;
  bool HasParam(const std::string& name) const { return params.count(name) != 0; }
};

// Parses a Content-Type value; a value without a valid "type/subtype" gives `default_type`
// ("text/plain" normally) with whatever parameters it carries.
MediaType ParseMediaType(std::string_view value, std::string_view default_type = "text/plain");

// Parses a Content-Disposition value: the disposition word (lower case) in `type`, nothing in
// `subtype`, the parameters as ParseMediaType reads them.
MediaType ParseDisposition(std::string_view value);

// A Content-Transfer-Encoding value: the word in lower case, without blanks and comments.
std::string TransferEncoding(std::string_view value);

}  // namespace brivel
