/*
 * Turns raw header text into fields, and field values into media types, dispositions, transfer
 * encodings and readable text. ReadHeaderBlock splits the text into views, and FindField picks a
 * value from them. That value can go to ParseMediaType, ParseDisposition or TransferEncoding, or
 * straight to DecodeEncodedWords. The two parsers that take parameters share ParseParams, which
 * gathers RFC 2231 sections first and joins them once the whole value is read. Malformed input
 * raises no error here: a piece that does not parse is passed over, kept as written or replaced by
 * a default.
 */
#include "mime/header_fields.h"

#include <algorithm>

#include "mime/charset.h"
#include "mime/transfer_stream.h"

namespace brivel {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (IsBlank(text.front()) || text.front() == '\r' || text.front() == '\n')) text.remove_prefix(1);
  while (!text.empty() && (IsBlank(text.back()) || text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

// The length of the field name at the start of `line` including its colon, or 0 when the line is
// no field line.
size_t FieldNameLength(std::string_view line) {
  for (size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    // The result counts the colon, so 0 is free to mean "no field": "To:x" gives 3, while ":x"
    // gives 0.
    if (c == ':') return i == 0 ? 0 : i + 1;
    // A blank before the colon also fails here, so "Subject : x" is no field line.
    if (c < 0x21 || c > 0x7E) return 0;
  }
  return 0;
}

struct Line {
  std::string_view text;
  size_t next;
};

// CR LF counts as one line end, a lone CR or LF as one too. At the end of the text the line is
// empty and `next` stays at text.size(), so looking one line ahead needs no check of its own.
Line LineAt(std::string_view text, size_t at) {
  size_t end = at;
  while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
  size_t next = end;
  if (end < text.size()) next += (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1;
  return {text.substr(at, end - at), next};
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// One encoded word at the start of `text`: its length and decoded UTF-8 text, or length 0.
struct EncodedWord {
  size_t length = 0;
  std::string text;
};

EncodedWord ReadEncodedWord(std::string_view text) {
  if (text.size() < 8 || text[0] != '=' || text[1] != '?') return {};
  const size_t q1 = text.find('?', 2);
  if (q1 == std::string_view::npos || q1 == 2 || q1 + 2 >= text.size() || text[q1 + 2] != '?') return {};
  const char encoding = LowerAscii(text[q1 + 1]);
  if (encoding != 'b' && encoding != 'q') return {};
  // The search starts behind the "?" that follows the encoding letter, because a Q payload may
  // itself begin with "=". In "=?utf-8?Q?=41?=" q1 is 7, the search starts at 10 and finds 13, the
  // payload is "=41" and the length 15; a search from 9 would stop at once on "?=".
  const size_t end = text.find("?=", q1 + 3);
  if (end == std::string_view::npos) return {};
  const std::string_view payload = text.substr(q1 + 3, end - q1 - 3);
  if (payload.find_first_of(" \t\r\n") != std::string_view::npos) return {};
  std::string_view charset = text.substr(2, q1 - 2);
  if (charset.find_first_of(" \t\r\n") != std::string_view::npos) return {};
  // "utf-8*en" names the charset "utf-8".
  if (const size_t star = charset.find('*'); star != std::string_view::npos) charset = charset.substr(0, star);  // language
  std::string bytes;
  if (encoding == 'b') {
    DecodeBase64Stream(payload, bytes);
  } else {
    for (size_t i = 0; i < payload.size(); ++i) {
      const char c = payload[i];
      if (c == '_') {
        bytes += ' ';
      } else if (c == '=' && i + 2 < payload.size() && HexValue(payload[i + 1]) >= 0 && HexValue(payload[i + 2]) >= 0) {
        bytes += static_cast<char>(HexValue(payload[i + 1]) * 16 + HexValue(payload[i + 2]));
        i += 2;
      } else {
        bytes += c;
      }
    }
  }
  auto utf8 = ToUtf8(bytes, charset);
  // Length 0 makes the caller copy the word as it is written.
  if (!utf8) return {};
  return {end + 2, std::move(*utf8)};
}

// Percent escapes of an RFC 2231 extended value.
std::string PercentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Skips blanks and comments ("(...)", nested, with "\" escapes) from `at`.
size_t SkipBlanksAndComments(std::string_view text, size_t at) {
  while (at < text.size()) {
    const char c = text[at];
    if (IsBlank(c) || c == '\r' || c == '\n') {
      ++at;
    } else if (c == '(') {
      int depth = 0;
      for (; at < text.size(); ++at) {
        // An escaped parenthesis does not count towards the depth: "(a\)b)" is one comment. A
        // comment that is never closed runs to the end of the text.
        if (text[at] == '\\' && at + 1 < text.size()) {
          ++at;
        } else if (text[at] == '(') {
          ++depth;
        } else if (text[at] == ')' && --depth == 0) {
          ++at;
          break;
        }
      }
    } else {
      break;
    }
  }
  return at;
}

// A parameter value from `at`: a quoted string (escapes undone) or a token up to ";" or a blank.
// `quoted` tells which.
std::string ReadValue(std::string_view text, size_t& at, bool& quoted) {
  std::string value;
  quoted = at < text.size() && text[at] == '"';
  if (quoted) {
    for (++at; at < text.size() && text[at] != '"'; ++at) {
      if (text[at] == '\\' && at + 1 < text.size()) ++at;
      value += text[at];
    }
    if (at < text.size()) ++at;  // the closing quote
    return value;
  }
  // Blanks inside an unquoted value are kept: name=my file.txt gives "my file.txt".
  const size_t begin = at;
  while (at < text.size() && text[at] != ';') ++at;
  return std::string(Trim(text.substr(begin, at - begin)));
}

// The sections of one RFC 2231 parameter: number -> (text, extended).
struct Pieces {
  // Ordered by number, so sections are joined in sequence whatever order the header lists them in.
  // Gaps in the numbering are not checked.
  std::map<int, std::pair<std::string, bool>> sections;
};

// The value of an RFC 2231 parameter from its sections in order: the first extended section's
// charset, percent escapes decoded, converted to UTF-8 (kept as written when it cannot be); a
// parameter without extended sections has its encoded words decoded instead.
std::string JoinedValue(const Pieces& pieces) {
  std::string charset;
  std::string bytes;
  bool first = true;
  bool any_extended = false;
  for (const auto& [number, section] : pieces.sections) {
    const auto& [text_value, is_extended] = section;
    std::string_view piece = text_value;
    // Only the first section can carry the charset. In "utf-8'en'a%20b" the quotes are at 5 and 8,
    // so nine characters go and "a%20b" remains.
    if (first && is_extended) {
      // charset'language'text; a value without both quotes is taken as text.
      const size_t q1 = piece.find('\'');
      const size_t q2 = q1 == std::string_view::npos ? q1 : piece.find('\'', q1 + 1);
      if (q2 != std::string_view::npos) {
        charset = std::string(piece.substr(0, q1));
        piece.remove_prefix(q2 + 1);
      }
    }
    first = false;
    if (is_extended) {
      any_extended = true;
      bytes += PercentDecoded(piece);
    } else {
      bytes += piece;
    }
  }
  std::string value;
  // Conversion waits until the bytes of all sections are joined, since a character may be split
  // between two: "%C3" in one section and "%A9" in the next make a single UTF-8 letter.
  if (auto utf8 = ToUtf8(bytes, charset)) {
    value = std::move(*utf8);
  } else {
    value = bytes;  // kept as written
  }
  if (!any_extended) value = DecodeEncodedWords(value);
  return value;
}

// Reads ";"-separated parameters from `at` into `media`. Each round ends at a ";" or at the end of
// the text, whatever it found, so a malformed parameter costs only itself and the loop always
// advances.
void ParseParams(std::string_view text, size_t at, MediaType& media) {
  std::map<std::string, std::string> plain;
  std::map<std::string, Pieces> extended;
  while (at < text.size()) {
    at = SkipBlanksAndComments(text, at);
    if (at < text.size() && text[at] == ';') {
      ++at;
      continue;
    }
    const size_t name_begin = at;
    while (at < text.size() && text[at] != '=' && text[at] != ';' && !IsBlank(text[at])) ++at;
    std::string name = Lower(text.substr(name_begin, at - name_begin));
    at = SkipBlanksAndComments(text, at);
    if (at >= text.size() || text[at] != '=') {
      while (at < text.size() && text[at] != ';') ++at;  // a word without value: passed over
      continue;
    }
    at = SkipBlanksAndComments(text, at + 1);
    bool quoted = false;
    std::string value = ReadValue(text, at, quoted);
    while (at < text.size() && text[at] != ';') ++at;  // anything after the value, up to the next
    // Tested only after the value is read, so that a stray "=x" is still stepped over.
    if (name.empty()) continue;
    const size_t star = name.find('*');
    if (star == std::string::npos) {
      // The first plain parameter of a name wins. Encoded words are decoded only in quoted values.
      if (!plain.count(name)) plain.emplace(name, quoted ? DecodeEncodedWords(value) : value);
      continue;
    }
    // "name*1*" splits into the base "name" and the rest "1*", which gives number 1 and, from the
    // remaining "*", an extended section.
    const std::string base = name.substr(0, star);
    std::string_view rest = std::string_view(name).substr(star + 1);
    int number = 0;
    bool is_extended = false;
    // Number 0 is kept here, the same as for "name*0"; whichever of the two comes first is the one
    // stored.
    if (rest.empty()) {
      is_extended = true;  // name*=charset'lang'text
    } else {
      size_t digits = 0;
      while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9' && digits < 6) ++digits;
      if (digits == 0) continue;
      // At most six digits get here, so std::stoi cannot overflow. A seventh digit stays in `rest`
      // and the parameter is passed over.
      number = std::stoi(std::string(rest.substr(0, digits)));
      rest.remove_prefix(digits);
      if (rest == "*") {
        is_extended = true;
      } else if (!rest.empty()) {
        continue;
      }
    }
    // emplace keeps the first section of a number and ignores repeats.
    extended[base].sections.emplace(number, std::make_pair(std::move(value), is_extended));
  }
  for (const auto& [base, pieces] : extended) media.params[base] = JoinedValue(pieces);
  // emplace leaves existing entries alone, so the joined values must be stored before this loop
  // for them to win.
  for (auto& [name, value] : plain) media.params.emplace(name, std::move(value));
}

}  // namespace

HeaderBlock ReadHeaderBlock(std::string_view text) {
  HeaderBlock block;
  size_t at = 0;
  bool ended_by_empty_line = false;
  while (at < text.size()) {
    const Line line = LineAt(text, at);
    if (line.text.empty()) {
      block.header_end = at;
      block.body_begin = line.next;
      ended_by_empty_line = true;
      break;
    }
    // A line of blanks only is a continuation too, not the end of the header. A continuation
    // before the first field is dropped.
    if (IsBlank(line.text[0])) {
      if (!block.fields.empty()) {
        // Unfolding removes only the line end; the joined value is the block's own.
        HeaderField& field = block.fields.back();
        // Equal data pointers mean this field already owns the last joined string. Further lines
        // are then appended in place instead of copying the value again for each one.
        if (block.unfolded.empty() || field.value.data() != block.unfolded.back().data()) {
          block.unfolded.emplace_back(field.value);
        }
        block.unfolded.back() += line.text;
        // The append may have moved the string's buffer, so the view is taken anew.
        field.value = block.unfolded.back();
      }
      at = line.next;
      continue;
    }
    const size_t name = FieldNameLength(line.text);
    if (name == 0) {
      // An mbox separator line ("From sender date") that a forwarding step left among the fields
      // is no field and no text: it is passed over, as mail readers do. Right before the blank
      // line it is the first line of the text instead.
      if (line.text.starts_with("From ") && !LineAt(text, line.next).text.empty()) {
        at = line.next;
        continue;
      }
      break;
    }
    block.fields.push_back({line.text.substr(0, name - 1), line.text.substr(name)});
    at = line.next;
  }
  // The line that stopped the loop belongs to the content, so both offsets point at its start.
  if (!ended_by_empty_line) {
    block.header_end = at;
    block.body_begin = at;
  }
  // Trimming waits until here because it can move the start of a view, and the pointer comparison
  // above relies on a joined value starting exactly at its string.
  for (auto& field : block.fields) field.value = Trim(field.value);
  return block;
}

// The pointer leads into `fields` and holds only while that vector is unchanged. A field that is
// present but empty gives a pointer to an empty view, not nullptr.
const std::string_view* FindField(const std::vector<HeaderField>& fields, std::string_view name) {
  for (const auto& field : fields) {
    if (EqualNoCase(field.name, name)) return &field.value;
  }
  return nullptr;
}

std::string DecodeEncodedWords(std::string_view value) {
  if (value.find("=?") == std::string_view::npos) return std::string(value);
  std::string out;
  out.reserve(value.size());
  size_t at = 0;
  while (at < value.size()) {
    if (value[at] == '=' && at + 1 < value.size() && value[at + 1] == '?') {
      EncodedWord word = ReadEncodedWord(value.substr(at));
      if (word.length > 0) {
        out += word.text;
        at += word.length;
        // The blanks are skipped first and put back unless another decodable word follows:
        // "=?utf-8?Q?a?= =?utf-8?Q?b?=" gives "ab", but "=?utf-8?Q?a?= b" gives "a b".
        const size_t after = at;
        while (at < value.size() && IsBlank(value[at])) ++at;
        // Blanks between two encoded words go; before other text they stay.
        if (!(at + 1 < value.size() && value[at] == '=' && value[at + 1] == '?' &&
              ReadEncodedWord(value.substr(at)).length > 0)) {
          out.append(value.substr(after, at - after));
        }
        continue;
      }
    }
    out += value[at++];
  }
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

std::string MediaType::Param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

MediaType ParseMediaType(std::string_view value, std::string_view default_type) {
  MediaType media;
  size_t at = SkipBlanksAndComments(value, 0);
  const size_t begin = at;
  while (at < value.size() && value[at] != ';' && value[at] != '(' && !IsBlank(value[at])) ++at;
  const std::string word = Lower(value.substr(begin, at - begin));
  const size_t slash = word.find('/');
  std::string full = word;
  // "text", "/png" and "image/" all fall back to the default, which must itself hold a "/" for the
  // split below.
  if (slash == std::string::npos || slash == 0 || slash + 1 == word.size()) {
    full = std::string(default_type);
  }
  const size_t s = full.find('/');
  media.type = full.substr(0, s);
  media.subtype = full.substr(s + 1);
  while (at < value.size() && value[at] != ';') ++at;
  ParseParams(value, at, media);
  return media;
}

// Unlike a media type, the word has no default: a value that starts with ";" leaves `type` empty
// and still yields its parameters.
MediaType ParseDisposition(std::string_view value) {
  MediaType media;
  size_t at = SkipBlanksAndComments(value, 0);
  const size_t begin = at;
  while (at < value.size() && value[at] != ';' && value[at] != '(' && !IsBlank(value[at])) ++at;
  media.type = Lower(value.substr(begin, at - begin));
  while (at < value.size() && value[at] != ';') ++at;
  ParseParams(value, at, media);
  return media;
}

// " Base64 (x)" gives "base64"; a value without a word gives the empty text.
std::string TransferEncoding(std::string_view value) {
  size_t at = SkipBlanksAndComments(value, 0);
  const size_t begin = at;
  while (at < value.size() && value[at] != '(' && !IsBlank(value[at]) && value[at] != ';') ++at;
  return Lower(value.substr(begin, at - begin));
}

}  // namespace brivel
