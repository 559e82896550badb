#include "mime/msgdec.h"

#include <algorithm>

#include "mime/header_text.h"
#include "mime/mime.h"
#include "platform/os/local_time.h"
#include "platform/os/paths.h"

namespace brivel {

namespace {

// Part header lines and the values taken from them are read in pieces of at most this size.
constexpr size_t kFieldLimit = 255;

std::string_view Cut(std::string_view text) { return text.substr(0, std::min(text.size(), kFieldLimit)); }

// A name that would leave the storage folder is reduced to its last component; what is left
// of a name made of dots only would name the folder or its parent, so it counts as no name.
// Control characters become "_": a name is shown by whoever lists the folder, and an escape
// sequence in it would reach that terminal.
std::string SafeFileName(std::string_view name) {
  std::string last(FileNamePart(name));
  if (last.find_first_not_of('.') == std::string::npos) return {};
  for (char& c : last) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
  }
  return last;
}

// The lines of `text` without the empty lines at its start and its end. Those are the line ends
// before the first and after the last byte that is no line end; the last line keeps its own.
std::string_view TrimmedContent(std::string_view text) {
  const size_t first = text.find_first_not_of("\r\n");
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of("\r\n");
  size_t end = last + 1;
  if (end < text.size()) end += (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1;
  return text.substr(first, end - first);
}

// Calls `decode` with the lines of `text` in batches of views, so that no table of every line of a
// large part is made.
template <typename Decode>
void ForEachLineBatch(std::string_view text, Decode&& decode) {
  constexpr size_t kBatchLines = 2000;
  std::vector<std::string_view> batch;
  // Room for lines of a common length; a text of shorter lines makes it grow.
  batch.reserve(std::min(kBatchLines, text.size() / 32 + 16));
  for (size_t at = 0; at < text.size();) {
    const LineAtResult line = LineAt(text, at);
    batch.push_back(line.text);
    at = line.next;
    if (batch.size() == kBatchLines) {
      decode(std::span<const std::string_view>(batch));
      batch.clear();
    }
  }
  if (!batch.empty()) decode(std::span<const std::string_view>(batch));
}

// Attachment files are written in pieces of about this size: a small file in one write.
constexpr size_t kWriteBatch = 1 << 20;

}  // namespace

TMsgDecoder::TMsgDecoder(const TMemoryStream& source, const std::string& folder, FileSystem& fs,
                         std::vector<std::string> reserved_paths, NewFileLog* new_files)
    : TimeStamp([] { return TimeStampName(LocalNow()); }),
      source_(source),
      folder_(fs, WithBackslash(folder), std::move(reserved_paths), new_files) {}

TMsgDecoder::TMsgDecoder(const TMemoryStream& source, const std::string& folder, FileSystem& fs,
                         std::shared_ptr<ReservedNames> reserved, NewFileLog* new_files)
    : TimeStamp([] { return TimeStampName(LocalNow()); }),
      source_(source),
      folder_(fs, WithBackslash(folder), std::move(reserved), new_files) {}

bool TMsgDecoder::Decode() {
  file_failure_.reset();
  try {
    if (Reading == MimeReading::Full) {
      RunFull();
    } else {
      Run();
    }
    return true;
  } catch (const FsException& e) {
    file_failure_ = e.error();
    return false;
  } catch (...) {
    return false;
  }
}

void TMsgDecoder::Run() {
  Headers.clear();
  Body.clear();
  Attachments.clear();
  sections_.clear();

  // Headers, the parts and Body view the source: the message is never held as a second copy.
  const std::string_view text = source_.View();
  // The message header's lines are walked once, for its own fields and a single part's.
  const size_t header_end = ViewHeader(text);
  Headers.AppendLines(text.substr(0, header_end));
  const std::string_view content = text.substr(header_end);

  try {
    std::string boundary;
    if (Field(Headers, "Mime-Version", std::string_view::npos) == "1.0") {
      const std::string type = Field(Headers, "Content-Type", std::string_view::npos);
      if (UpperAscii(type).find("MULTIPART") != std::string::npos) {
        boundary = ParamValue("Boundary", type);
        if (boundary == kNotFoundMarker) throw EDecodeError("Multipart message boundary error.");
      }
    }
    if (boundary.empty()) {
      // One part: its header is the message header, its content the message content.
      ParseFields(text, header_end, Headers);
    } else {
      SplitMultipart(content, boundary);
    }
  } catch (...) {
    // Nothing is written yet: the caller keeps the content undecoded.
    sections_.clear();
    Body.AppendLines(content);
    throw;
  }
  SaveSections();
}

void TMsgDecoder::SplitMultipart(std::string_view content, const std::string& boundary) {
  const std::string delimiter = "--" + boundary;
  const std::string closing = delimiter + "--";
  const bool can_match = delimiter.size() <= kFieldLimit;
  auto is_delimiter = [&](std::string_view line) {
    // Most lines fail on their first two characters; test those before the whole delimiter.
    return can_match && line.size() >= delimiter.size() && line[0] == '-' && line[1] == '-' &&
           line.starts_with(delimiter);
  };

  size_t at = 0;
  LineAtResult line{};
  for (; at < content.size(); at = line.next) {
    line = LineAt(content, at);
    if (is_delimiter(line.text)) break;
  }
  if (at == content.size()) throw EDecodeError("Invalid format.");

  for (;;) {
    const size_t part_begin = line.next;
    size_t next = part_begin;
    LineAtResult delimiter_line{};
    for (; next < content.size(); next = delimiter_line.next) {
      delimiter_line = LineAt(content, next);
      if (is_delimiter(delimiter_line.text)) break;
    }
    const bool last = next == content.size() || delimiter_line.text == closing;
    ParseSection(content.substr(part_begin, next - part_begin));
    if (last) break;
    line = delimiter_line;
  }
}

void TMsgDecoder::ParseSection(std::string_view part) {
  const size_t header_end = ViewHeader(part);
  LineText header;
  header.AppendLines(part.substr(0, header_end));
  ParseFields(part, header_end, header);
}

size_t TMsgDecoder::ViewHeader(std::string_view text) {
  // Several fields are searched: the lines of a header of common size are kept as views, from
  // one part to the next, on the walk that finds where the header ends.
  constexpr size_t kViewedLines = 1024;
  header_views_.clear();
  // Room for a header of common length at once: the decoder of each message starts with none.
  header_views_.reserve(std::min(kViewedLines, text.size() / 32 + 16));
  header_viewed_ = true;
  size_t at = 0;
  while (at < text.size()) {
    const LineAtResult line = LineAt(text, at);
    if (!InHeaderBlock(line.text)) break;
    if (header_viewed_ && header_views_.size() == kViewedLines) {
      header_viewed_ = false;  // a larger header is searched where it lies
      header_views_.clear();
    } else if (header_viewed_) {
      header_views_.push_back(line.text);
    }
    at = line.next;
  }
  return at;
}

std::string TMsgDecoder::Field(const LineText& header, std::string_view name, size_t cut) const {
  return header_viewed_ ? HeaderValue(header_views_, name, cut) : HeaderValue(header, name, cut);
}

void TMsgDecoder::ParseFields(std::string_view part, size_t header_end, const LineText& header) {
  const auto field = [&](std::string_view name) { return Field(header, name, kFieldLimit); };

  TSection section;
  const std::string type = std::string(Cut(field("Content-Type")));
  section.ContentType = TrimBlanks(std::string_view(type).substr(0, type.find_first_of(" ;")));
  if (UpperAscii(section.ContentType).find("PARTIAL") != std::string::npos) {
    throw EDecodeError("Error in multipart messages");
  }

  std::string name = ParamValue("name", type);
  if (name != kNotFoundMarker) section.FileName = name;
  const std::string disposition = std::string(Cut(field("Content-Disposition")));
  name = ParamValue("filename", disposition);
  if (name != kNotFoundMarker) section.FileName = name;
  section.FileName = SafeFileName(section.FileName);

  const std::string encoding = UpperAscii(field("Content-Transfer-Encoding"));
  if (encoding == "BASE64") {
    section.Encoding = TSection::Base64;
  } else if (encoding == "QUOTED-PRINTABLE") {
    section.Encoding = TSection::QuotedPrintable;
  }
  section.Content = part.substr(header_end);
  sections_.push_back(std::move(section));
}

void TMsgDecoder::SaveSections() {
  for (size_t i = 0; i < sections_.size(); ++i) {
    const LineText::Mark body_before = Body.Position();
    try {
      SaveSection(sections_[i]);
    } catch (...) {
      // Keep the rest of the message: the message file gets the unsaved parts as they stood.
      Body.Rewind(body_before);
      for (size_t j = i; j < sections_.size(); ++j) Body.AppendLines(sections_[j].Content);
      throw;
    }
  }
}

template <typename Fill>
void TMsgDecoder::WriteAttachment(TSection& section, Fill&& fill) {
  AttachmentFile file = folder_.CreateUnique(section.FileName);
  fill(file);
  file.Close();
  section.FileName = file.Name();
  Attachments.push_back(folder_.Folder() + section.FileName);
}

void TMsgDecoder::SaveSection(TSection& section) {
  switch (section.Encoding) {
    case TSection::None:
      if (section.FileName.empty()) {
        Body.AppendLines(section.Content);
      } else {
        LineText lines;
        lines.AppendLines(section.Content);
        WriteAttachment(section, [&](AttachmentFile& file) {
          WriteBatched(lines, kWriteBatch, [&](std::string_view piece) { file.Write(piece); });
        });
      }
      return;
    case TSection::Base64:
      SaveBase64(section);
      return;
    case TSection::QuotedPrintable:
      SaveQuotedPrintable(section);
      return;
  }
}

void TMsgDecoder::SaveBase64(TSection& section) {
  const std::string_view content = TrimmedContent(section.Content);
  if (section.FileName.empty()) {
    section.FileName = (TimeStamp ? TimeStamp() : TimeStampName(LocalNow())) + ".dat";
  }
  // The bytes go to the file batch by batch, so that a large attachment is never held in memory
  // as a whole. A batch small enough for the heap's reuse keeps the buffer's pages warm.
  WriteAttachment(section, [&](AttachmentFile& file) {
    TMemoryStream bytes;
    ForEachLineBatch(content, [&](std::span<const std::string_view> lines) {
      TBase64 decoder(bytes, lines);
      decoder.ProcessEvents = ProcessEvents;
      decoder.Decode();
      file.Write(bytes.View());
      bytes.Truncate();
    });
  });
}

void TMsgDecoder::SaveQuotedPrintable(TSection& section) {
  const std::string_view content = TrimmedContent(section.Content);
  // The decoded text is split into lines again, each followed by CR LF, as it comes: a paragraph
  // or a CR LF may run across two batches.
  auto decode = [&](auto&& on_text) {
    CrLfLines crlf;
    std::string text;
    TMemoryStream decoded;
    ForEachLineBatch(content, [&](std::span<const std::string_view> lines) {
      TQuotedPrintable decoder(decoded, lines);
      decoder.ProcessEvents = ProcessEvents;
      decoder.Decode();
      crlf.Add(decoded.View(), text);
      decoded.Truncate();
      on_text(text, false);
    });
    crlf.Finish(text);
    on_text(text, true);
  };
  if (section.FileName.empty()) {
    std::string body;
    decode([&](std::string& text, bool last) {
      if (!last) return;
      body = std::move(text);
    });
    Body.AppendOwnedLines(std::move(body));
    return;
  }
  WriteAttachment(section, [&](AttachmentFile& file) {
    decode([&](std::string& text, bool last) {
      if (text.size() < kWriteBatch && !last) return;
      if (!text.empty()) file.Write(text);
      text.clear();
    });
  });
}

}  // namespace brivel
