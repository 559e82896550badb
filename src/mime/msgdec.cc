#include "mime/msgdec.h"

#include <algorithm>

#include "mime/header_text.h"
#include "mime/line_views.h"
#include "mime/mime.h"
#include "platform/local_time.h"
#include "platform/paths.h"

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
    Run();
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

  // The lines stay views into the source until the parts are written; Body is filled only with
  // what the message file gets, so the message is never held as a second list of lines.
  std::vector<std::string_view> lines = SplitLineViews(source_.View());
  size_t header_end = 0;
  while (header_end < lines.size() && InHeaderBlock(lines[header_end])) ++header_end;
  Headers.assign(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(header_end));
  const std::span<const std::string_view> content(lines.data() + header_end, lines.size() - header_end);

  try {
    std::string boundary;
    if (HeaderValue(Headers, "Mime-Version") == "1.0") {
      const std::string type = HeaderValue(Headers, "Content-Type");
      if (UpperAscii(type).find("MULTIPART") != std::string::npos) {
        boundary = ParamValue("Boundary", type);
        if (boundary == kNotFoundMarker) throw EDecodeError("Multipart message boundary error.");
      }
    }
    if (boundary.empty()) {
      std::vector<std::string_view> whole(Headers.begin(), Headers.end());
      whole.insert(whole.end(), content.begin(), content.end());
      ParseSection(whole);
    } else {
      SplitMultipart(content, boundary);
    }
  } catch (...) {
    // Nothing is written yet: the caller keeps the content undecoded.
    sections_.clear();
    Body.assign(content.begin(), content.end());
    throw;
  }
  lines = {};
  SaveSections();
}

void TMsgDecoder::SplitMultipart(std::span<const std::string_view> content, const std::string& boundary) {
  const std::string delimiter = "--" + boundary;
  const std::string closing = delimiter + "--";
  const bool can_match = delimiter.size() <= kFieldLimit;
  auto is_delimiter = [&](std::string_view line) {
    // Most lines fail on their first two characters; test those before the whole delimiter.
    return can_match && line.size() >= delimiter.size() && line[0] == '-' && line[1] == '-' &&
           line.starts_with(delimiter);
  };

  size_t at = 0;
  while (at < content.size() && !is_delimiter(content[at])) ++at;
  if (at == content.size()) throw EDecodeError("Invalid format.");

  for (;;) {
    size_t next = at + 1;
    while (next < content.size() && !is_delimiter(content[next])) ++next;
    const bool last = next == content.size() || content[next] == closing;
    ParseSection(content.subspan(at + 1, next - at - 1));
    if (last) break;
    at = next;
  }
}

void TMsgDecoder::ParseSection(std::span<const std::string_view> lines) {
  LineList header;
  size_t k = 0;
  for (; k < lines.size() && InHeaderBlock(lines[k]); ++k) header.emplace_back(Cut(lines[k]));

  TSection section;
  const std::string type = std::string(Cut(HeaderValue(header, "Content-Type")));
  section.ContentType = TrimBlanks(std::string_view(type).substr(0, type.find_first_of(" ;")));
  if (UpperAscii(section.ContentType).find("PARTIAL") != std::string::npos) {
    throw EDecodeError("Error in multipart messages");
  }

  std::string name = ParamValue("name", type);
  if (name != kNotFoundMarker) section.FileName = name;
  const std::string disposition = std::string(Cut(HeaderValue(header, "Content-Disposition")));
  name = ParamValue("filename", disposition);
  if (name != kNotFoundMarker) section.FileName = name;
  section.FileName = SafeFileName(section.FileName);

  const std::string encoding = UpperAscii(HeaderValue(header, "Content-Transfer-Encoding"));
  if (encoding == "BASE64") {
    section.Encoding = TSection::Base64;
  } else if (encoding == "QUOTED-PRINTABLE") {
    section.Encoding = TSection::QuotedPrintable;
  }

  const auto body = lines.subspan(k);
  if (section.Encoding == TSection::Base64) {
    section.DataLines.assign(body.begin(), body.end());
  } else {
    size_t total = 0;
    for (std::string_view line : body) total += line.size() + 2;
    section.Data.Reserve(total);
    AppendLinesCrLf(source_.View(), body, section.Data);
  }
  sections_.push_back(std::move(section));
}

void TMsgDecoder::SaveSections() {
  for (size_t i = 0; i < sections_.size(); ++i) {
    const size_t body_before = Body.size();
    try {
      SaveSection(sections_[i]);
    } catch (...) {
      // Keep the rest of the message: the message file gets the unsaved parts as they stood.
      Body.resize(body_before);
      for (size_t j = i; j < sections_.size(); ++j) {
        const TSection& unsaved = sections_[j];
        if (unsaved.Encoding == TSection::Base64) {
          Body.insert(Body.end(), unsaved.DataLines.begin(), unsaved.DataLines.end());
        } else {
          AppendSplitLines(unsaved.Data.View(), Body, ZeroByte::kIsText);
        }
      }
      throw;
    }
    sections_[i].Data.Clear();
    sections_[i].DataLines = {};
  }
}

void TMsgDecoder::SaveSection(TSection& section) {
  switch (section.Encoding) {
    case TSection::None:
      if (section.FileName.empty()) {
        AppendSplitLines(section.Data.View(), Body, ZeroByte::kIsText);
      } else {
        AddAttachment(section, section.Data.View());
      }
      return;
    case TSection::Base64: {
      const std::span<const std::string_view> content = TrimEmptyLineViews(section.DataLines);
      if (section.FileName.empty()) {
        section.FileName = (TimeStamp ? TimeStamp() : TimeStampName(LocalNow())) + ".dat";
      }
      // The bytes go to the file in batches, so that a large attachment is never held in memory
      // as a whole. A batch small enough for the heap's reuse keeps the buffer's pages warm.
      AttachmentFile file = folder_.CreateUnique(section.FileName);
      constexpr size_t kBatchLines = 2000;
      TMemoryStream bytes;
      for (size_t at = 0; at < content.size(); at += kBatchLines) {
        TBase64 decoder(bytes, content.subspan(at, std::min(kBatchLines, content.size() - at)));
        decoder.ProcessEvents = ProcessEvents;
        decoder.Decode();
        file.Write(bytes.View());
        bytes.Release();
      }
      file.Close();
      section.FileName = file.Name();
      Attachments.push_back(folder_.Folder() + section.FileName);
      return;
    }
    case TSection::QuotedPrintable: {
      const std::vector<std::string_view> lines = SplitCrLfViews(section.Data.View());
      TMemoryStream text;
      TQuotedPrintable decoder(text, TrimEmptyLineViews(lines));
      decoder.ProcessEvents = ProcessEvents;
      decoder.Decode();
      if (section.FileName.empty()) {
        AppendSplitLines(text.View(), Body, ZeroByte::kIsText);
      } else {
        AddAttachment(section, TextWithCrLf(text.View()));
      }
      return;
    }
  }
}

void TMsgDecoder::AddAttachment(TSection& section, std::string_view data) {
  section.FileName = folder_.WriteUnique(section.FileName, data);
  Attachments.push_back(folder_.Folder() + section.FileName);
}

}  // namespace brivel
