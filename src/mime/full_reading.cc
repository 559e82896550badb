// The full reading of a message: every multipart level, transfer encodings as streams, header
// fields unfolded and decoded, texts converted to UTF-8, HTML rendered.
#include "mime/full_reading.h"

#include <map>
#include <vector>

#include "mime/charset.h"
#include "mime/header_fields.h"
#include "mime/html_text.h"
#include "mime/msgdec.h"
#include "mime/transfer_stream.h"
#include "platform/os/local_time.h"
#include "platform/os/paths.h"

namespace brivel {

std::string SafePartName(std::string_view name) {
  std::string last(FileNamePart(name));
  std::string safe;
  safe.reserve(last.size());
  for (size_t i = 0; i < last.size(); ++i) {
    const auto c = static_cast<unsigned char>(last[i]);
    if (c < 0x20 || c == 0x7F) {
      safe += '_';
    } else if (c == 0xC2 && i + 1 < last.size() && static_cast<unsigned char>(last[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(last[i + 1]) <= 0x9F) {
      safe += '_';  // a C1 control character, which terminals read as escapes too
      ++i;
    } else {
      safe += static_cast<char>(c);
    }
  }
  if (safe.find_first_not_of('.') == std::string::npos) return {};
  if (safe.size() <= kMaxNameBytes) return safe;
  const size_t dot = safe.rfind('.');
  std::string_view extension;
  if (dot != std::string::npos && dot > 0 && safe.size() - dot <= 32) extension = std::string_view(safe).substr(dot);
  std::string cut(CutUtf8(std::string_view(safe).substr(0, safe.size() - extension.size()), kMaxNameBytes - extension.size()));
  cut += extension;
  return cut;
}

std::string_view ExtensionFor(std::string_view type) {
  static const std::map<std::string_view, std::string_view> kExtensions = {
      {"text/plain", ".txt"},
      {"text/html", ".html"},
      {"text/csv", ".csv"},
      {"text/calendar", ".ics"},
      {"text/xml", ".xml"},
      {"text/x-vcard", ".vcf"},
      {"text/vcard", ".vcf"},
      {"text/rfc822-headers", ".txt"},
      {"text/enriched", ".txt"},
      {"message/rfc822", ".eml"},
      {"message/global", ".eml"},
      {"message/delivery-status", ".txt"},
      {"message/disposition-notification", ".txt"},
      {"image/png", ".png"},
      {"image/jpeg", ".jpg"},
      {"image/jpg", ".jpg"},
      {"image/pjpeg", ".jpg"},
      {"image/gif", ".gif"},
      {"image/webp", ".webp"},
      {"image/bmp", ".bmp"},
      {"image/tiff", ".tif"},
      {"image/svg+xml", ".svg"},
      {"image/heic", ".heic"},
      {"audio/mpeg", ".mp3"},
      {"audio/wav", ".wav"},
      {"audio/ogg", ".ogg"},
      {"video/mp4", ".mp4"},
      {"video/mpeg", ".mpg"},
      {"application/pdf", ".pdf"},
      {"application/zip", ".zip"},
      {"application/gzip", ".gz"},
      {"application/x-gzip", ".gz"},
      {"application/x-tar", ".tar"},
      {"application/json", ".json"},
      {"application/xml", ".xml"},
      {"application/rtf", ".rtf"},
      {"application/ics", ".ics"},
      {"application/msword", ".doc"},
      {"application/vnd.ms-excel", ".xls"},
      {"application/vnd.ms-powerpoint", ".ppt"},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", ".docx"},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", ".xlsx"},
      {"application/vnd.openxmlformats-officedocument.presentationml.presentation", ".pptx"},
      {"application/vnd.oasis.opendocument.text", ".odt"},
      {"application/vnd.oasis.opendocument.spreadsheet", ".ods"},
      {"application/pgp-signature", ".asc"},
      {"application/pgp-encrypted", ".asc"},
      {"application/pgp-keys", ".asc"},
      {"application/pkcs7-signature", ".p7s"},
      {"application/x-pkcs7-signature", ".p7s"},
      {"application/pkcs7-mime", ".p7m"},
      {"application/x-pkcs7-mime", ".p7m"},
      {"application/ms-tnef", ".dat"},
      {"application/vnd.ms-tnef", ".dat"},
  };
  if (auto it = kExtensions.find(type); it != kExtensions.end()) return it->second;
  if (type.starts_with("text/")) return ".txt";
  if (type.starts_with("multipart/")) return ".eml";
  return ".bin";
}

namespace {

enum class Transfer { Plain, Base64, QuotedPrintable };

// One part of the message, parsed before anything is written. Views the source.
struct Node {
  std::string_view entity;  // its header and content
  std::string_view body;    // its content
  std::string type;         // "text/plain", lower case
  std::string charset;
  std::string name;  // as the message gives it, decoded; empty for none
  Transfer transfer = Transfer::Plain;
  bool attachment = false;  // named, or its disposition says so
  bool whole = false;       // kept as it stands: too deep, or beyond the count of parts
  bool has_plain = false;   // it is, or holds, a text/plain part for the message file
  bool has_html = false;
  std::vector<Node> children;
};

// Whether `line` is a delimiter line of `delimiter` ("--" + boundary): the delimiter, perhaps
// "--" (then `closing`), then nothing but blanks.
bool IsDelimiter(std::string_view line, std::string_view delimiter, bool& closing) {
  if (line.size() < delimiter.size() || line[0] != '-' || line[1] != '-' || !line.starts_with(delimiter)) return false;
  std::string_view rest = line.substr(delimiter.size());
  closing = rest.starts_with("--");
  if (closing) rest.remove_prefix(2);
  return rest.find_first_not_of(" \t") == std::string_view::npos;
}

class FullReader {
 public:
  FullReader(TMsgDecoder& decoder, AttachmentFolder& folder) : d_(decoder), folder_(folder) {}

  void Run(std::string_view text) {
    HeaderBlock header = ReadHeaderBlock(text);
    d_.Headers.AppendLines(text.substr(0, header.header_end));
    Node root = Parse(text, header, 0, "text/plain");
    // The index's list views the message and the joined values of folded fields, which the
    // decoder keeps: a header of very many fields, or of a very long one, is held once.
    d_.FieldTexts = std::move(header.unfolded);
    d_.Fields.reserve(header.fields.size());
    for (const auto& field : header.fields) {
      if (field.value.find("=?") == std::string_view::npos) {
        d_.Fields.push_back({field.name, field.value, {}});  // nothing to decode
        continue;
      }
      std::string decoded = DecodeEncodedWords(field.value);
      if (decoded == field.value) {
        d_.Fields.push_back({field.name, field.value, {}});
      } else {
        d_.Fields.push_back({field.name, d_.FieldTexts.emplace_back(std::move(decoded)), field.value});
      }
    }
    header.fields = {};
    Emit(root, true);
    if (!body_.empty()) d_.Body.AppendOwnedLines(std::move(body_));
  }

 private:
  Node Parse(std::string_view entity, const HeaderBlock& header, int depth, std::string_view default_type) {
    ++parts_;
    Node node;
    node.entity = entity;
    node.body = entity.substr(header.body_begin);
    const std::string_view* content_type = FindField(header.fields, "Content-Type");
    const MediaType type = ParseMediaType(content_type ? std::string_view(*content_type) : std::string_view(), default_type);
    node.type = type.Full();
    node.charset = type.Param("charset");
    const std::string_view* disposition_field = FindField(header.fields, "Content-Disposition");
    const MediaType disposition = ParseDisposition(disposition_field ? std::string_view(*disposition_field) : "");
    node.name = disposition.Param("filename");
    if (node.name.empty()) node.name = type.Param("name");
    node.attachment = disposition.type == "attachment" || !SafePartName(node.name).empty();
    if (const std::string_view* cte = FindField(header.fields, "Content-Transfer-Encoding")) {
      const std::string word = TransferEncoding(*cte);
      if (word == "base64") node.transfer = Transfer::Base64;
      if (word == "quoted-printable") node.transfer = Transfer::QuotedPrintable;
    }
    if (type.type == "multipart") {
      const std::string boundary = type.Param("boundary");
      if (depth >= kMaxMimeDepth) {
        node.whole = true;
      } else if (!boundary.empty()) {
        Split(node, boundary, depth, type.subtype == "digest" ? "message/rfc822" : "text/plain");
      }
      if (node.children.empty() && !node.whole) {
        // No delimiter to split at: its content is read as text, so nothing of it is lost.
        node.type = "text/plain";
      }
    }
    if (node.children.empty()) {
      node.has_plain = !node.whole && !node.attachment && node.type == "text/plain";
      node.has_html = !node.whole && !node.attachment && node.type == "text/html";
    } else {
      for (const auto& child : node.children) {
        node.has_plain = node.has_plain || child.has_plain;
        node.has_html = node.has_html || child.has_html;
      }
    }
    return node;
  }

  void Split(Node& node, const std::string& boundary, int depth, std::string_view default_type) {
    const std::string delimiter = "--" + boundary;
    const std::string_view body = node.body;
    size_t at = 0;
    bool closing = false;
    // The first delimiter line; the preamble before it is no part.
    LineAtResult line{};
    for (; at < body.size(); at = line.next) {
      line = LineAt(body, at);
      if (IsDelimiter(line.text, delimiter, closing)) break;
    }
    if (at >= body.size()) return;
    std::vector<std::string_view> parts;
    size_t part_begin = line.next;
    while (!closing) {
      // The line end before a delimiter line belongs to the delimiter.
      size_t next = part_begin;
      size_t content_end = body.size();
      bool found = false;
      for (; next < body.size(); next = line.next) {
        line = LineAt(body, next);
        if (IsDelimiter(line.text, delimiter, closing)) {
          found = true;
          content_end = next;
          break;
        }
      }
      if (found && content_end > part_begin) {
        if (body[content_end - 1] == '\n') --content_end;
        if (content_end > part_begin && body[content_end - 1] == '\r') --content_end;
      }
      if (content_end < part_begin) content_end = part_begin;
      if (parts_ + parts.size() + 1 >= kMaxMimeParts) {
        // Bookkeeping is bounded: the rest of the content is one part, kept as it stands.
        Node rest;
        rest.entity = rest.body = body.substr(part_begin);
        rest.type = "multipart/" + std::string(node.type.substr(node.type.find('/') + 1));
        rest.whole = true;
        AddChildren(node, parts, depth, default_type);
        node.children.push_back(std::move(rest));
        return;
      }
      parts.push_back(body.substr(part_begin, content_end - part_begin));
      if (!found) break;
      part_begin = line.next;
    }
    AddChildren(node, parts, depth, default_type);
  }

  void AddChildren(Node& node, const std::vector<std::string_view>& parts, int depth, std::string_view default_type) {
    node.children.reserve(parts.size());
    for (std::string_view part : parts) {
      const HeaderBlock header = ReadHeaderBlock(part);
      node.children.push_back(Parse(part, header, depth + 1, default_type));
    }
  }

  void Emit(const Node& node, bool for_text) {
    if (!node.children.empty()) {
      if (for_text && node.type == "multipart/alternative") {
        // The last alternative that holds plain text, else the last that holds HTML, is read;
        // the others are kept as files.
        size_t chosen = node.children.size();
        for (size_t i = node.children.size(); i-- > 0 && chosen == node.children.size();) {
          if (node.children[i].has_plain) chosen = i;
        }
        for (size_t i = node.children.size(); i-- > 0 && chosen == node.children.size();) {
          if (node.children[i].has_html) chosen = i;
        }
        for (size_t i = 0; i < node.children.size(); ++i) {
          Emit(node.children[i], chosen == node.children.size() || i == chosen);
        }
        return;
      }
      for (const auto& child : node.children) Emit(child, for_text);
      return;
    }
    if (for_text && node.has_plain) {
      if (node.transfer == Transfer::Plain) {
        AddText(node.body, node.charset);  // the text as it stands: no copy of it is made
      } else {
        AddText(Decoded(node), node.charset);
      }
    } else if (for_text && node.has_html) {
      std::string html = Decoded(node);
      if (html.size() <= kMaxRenderedHtml) {
        AppendCrLfText(HtmlToText(ToUtf8Kept(html, node.charset)), body_);
      } else {
        Note("HTML of " + std::to_string(html.size()) + " bytes kept as a file, not rendered");
      }
      Save(node, html);
    } else if (node.whole) {
      Save(node, node.entity);
    } else if (node.transfer == Transfer::Base64) {
      SaveBase64(node);
    } else {
      Save(node, Decoded(node));
    }
    if (d_.ProcessEvents) d_.ProcessEvents();
  }

  // A part's content with its transfer encoding undone.
  std::string Decoded(const Node& node) {
    std::string out;
    switch (node.transfer) {
      case Transfer::Base64:
        if (!DecodeBase64IfBase64(node.body, out, d_.ProcessEvents)) {
          Note("a part labelled Base64 that is not Base64, kept as sent");
          out.assign(node.body);
        }
        break;
      case Transfer::QuotedPrintable:
        DecodeQuotedPrintableStream(node.body, out, d_.ProcessEvents);
        break;
      case Transfer::Plain:
        out.assign(node.body);
        break;
    }
    return out;
  }

  // The text in UTF-8; text of an unknown charset, or not of its charset, is kept as it is, and
  // that is noted.
  std::string ToUtf8Kept(std::string_view bytes, const std::string& charset) {
    if (auto utf8 = ToUtf8(bytes, charset)) return std::move(*utf8);
    NoteKept(charset);
    return std::string(bytes);
  }

  void NoteKept(const std::string& charset) {
    Note("text kept as sent: " + (charset.empty() ? std::string("us-ascii") : charset) +
         (charset.empty() ? " (no charset) with 8-bit bytes" : " unknown or not matching the text"));
  }

  // Notes are told once each, and a message holds at most a few.
  void Note(std::string note) {
    for (const auto& kept : d_.Notes) {
      if (kept == note) return;
    }
    if (d_.Notes.size() < 16) d_.Notes.push_back(std::move(note));
  }

  // Appends a text part to the message file's text, in UTF-8 with CR LF line ends.
  void AddText(std::string_view bytes, const std::string& charset) {
    if (IsUtf8Label(charset) && IsUtf8(bytes)) {
      AppendCrLfText(bytes, body_);  // the common case, without a copy
      return;
    }
    if (auto utf8 = ToUtf8(bytes, charset)) {
      AppendCrLfText(*utf8, body_);
      return;
    }
    NoteKept(charset);
    AppendCrLfText(bytes, body_);
  }

  static bool IsUtf8Label(const std::string& charset) {
    std::string label;
    for (char c : charset) label += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return label.empty() || label == "utf-8" || label == "utf8" || label == "us-ascii" || label == "ascii";
  }

  // A Base64 part that is a file: decoded and written piece by piece, so that a large
  // attachment is never held decoded. Its first piece tells whether it is Base64 at all.
  void SaveBase64(const Node& node) {
    constexpr size_t kPiece = 1 << 20;  // encoded characters
    Base64Stream stream;
    stream.count_stray = true;
    std::string out;
    std::string_view rest = node.body;
    std::string_view piece = rest.substr(0, kPiece);
    rest.remove_prefix(piece.size());
    DecodeBase64Piece(stream, piece, out, rest.empty(), d_.ProcessEvents);
    if (!stream.LooksLikeBase64()) {
      Note("a part labelled Base64 that is not Base64, kept as sent");
      Save(node, node.body);
      return;
    }
    AttachmentFile file = Open(node);
    file.Write(out);
    while (!rest.empty() && !stream.ended) {
      piece = rest.substr(0, kPiece);
      rest.remove_prefix(piece.size());
      out.clear();
      DecodeBase64Piece(stream, piece, out, rest.empty(), d_.ProcessEvents);
      file.Write(out);
    }
    Close(node, file);
  }

  void Save(const Node& node, std::string_view bytes) {
    AttachmentFile file = Open(node);
    constexpr size_t kPiece = 1 << 20;
    for (size_t at = 0; at < bytes.size(); at += kPiece) file.Write(bytes.substr(at, kPiece));
    Close(node, file);
  }

  AttachmentFile Open(const Node& node) {
    std::string name = SafePartName(node.name);
    if (name.empty()) {
      if (stamp_.empty()) stamp_ = d_.TimeStamp ? d_.TimeStamp() : TimeStampName(LocalNow());
      ++unnamed_;
      name = stamp_;
      if (unnamed_ > 1) name.append("-").append(std::to_string(unnamed_));
      name += ExtensionFor(node.whole ? "multipart/" : node.type);
    }
    return folder_.CreateUnique(name);
  }

  void Close(const Node& node, AttachmentFile& file) {
    file.Close();
    d_.Attachments.push_back(folder_.Folder() + file.Name());
    d_.AttachmentTypes.push_back(node.type);
  }

  TMsgDecoder& d_;
  AttachmentFolder& folder_;
  std::string body_;
  std::string stamp_;
  size_t unnamed_ = 0;
  size_t parts_ = 0;
};

}  // namespace

void TMsgDecoder::RunFull() {
  Headers.clear();
  Body.clear();
  Attachments.clear();
  AttachmentTypes.clear();
  Fields.clear();
  FieldTexts.clear();
  Notes.clear();
  sections_.clear();
  const std::string_view text = source_.View();
  try {
    FullReader(*this, folder_).Run(text);
  } catch (...) {
    // The message file gets the whole message as received: nothing of it is lost.
    Body.clear();
    Body.AppendLines(text);
    throw;
  }
}

}  // namespace brivel
