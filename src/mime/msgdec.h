#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mime/attachment_folder.h"
#include "mime/line_text.h"
#include "platform/os/error.h"
#include "platform/os/event_hook.h"
#include "platform/os/file_system.h"
#include "platform/os/lines.h"
#include "platform/os/memory_stream.h"

namespace brivel {

// A message that cannot be decoded: a multipart type without boundary, multipart content without a
// delimiter line, or a part of a "partial" media type.
class EDecodeError : public Error {
 public:
  using Error::Error;
};

// How a message is read. Outer: only the outermost multipart level is split, names are taken as
// written, texts stay in their charset (the reading stored folders and the scripts that read them
// were made for). Full: every level, as mail readers read it (see Decode).
enum class MimeReading { Outer, Full };

// A header field of the message as the full reading gives it to the index. Views the source
// message, or texts the decoder holds (TMsgDecoder::FieldTexts): valid while both are.
struct TIndexField {
  std::string_view Name;
  std::string_view Value;  // unfolded, trimmed, encoded words decoded to UTF-8
  std::string_view Raw;    // the unfolded value as written when it differs from Value, else empty
};

// One MIME part of a message.
struct TSection {
  enum TEncoding { None = 0, Base64 = 1, QuotedPrintable = 2 };

  TEncoding Encoding = None;
  // The name the part is written under; empty for a part without a name. After the part is saved,
  // the name actually used (with its "(n)" when the first choice was taken).
  std::string FileName;
  // The part's media type as written ("text/plain"), case kept.
  std::string ContentType;
  // The part's content lines as they stand in the message text, normally beginning with the empty
  // line that ended the part's header. A view of the decoder's source.
  std::string_view Content;
};

// Turns the text of one message into its header lines, its readable text and attachment files.
//
// The text is bytes: a zero byte is an ordinary byte of its line. Decode splits the header from
// the content at the first line that is neither a field (it holds a ":") nor a continuation (it
// begins with a blank): normally the empty line after the header, but a header that runs straight
// into the text ends there too, and that line begins the content. A message with
// "Mime-Version: 1.0" and a multipart Content-Type with a boundary is split at its delimiter lines
// (outermost level only); any other message is one part. Each part's own header (ended by the same
// rule) gives its media type, its name (Content-Type "name", replaced by Content-Disposition
// "filename"; only the text after the last "\", "/" or ":" is kept, control characters become
// "_", and a name of dots only counts as none) and its transfer encoding. Then, in part order: a Base64 part is decoded and always written as a file (named by
// TimeStamp() + ".dat" when it has no name); a named part is written as a text file; every other
// part (quoted-printable decoded) is appended to Body.
//
// One decoder serves one message: construct, call Decode once, read the lists. Runs on the calling
// thread; ProcessEvents is run between the lines of encoded content.
//
// Memory: the message is never copied whole. Headers, Sections and the text parts in Body view the
// source; attachments are written to their files as they are decoded, in batches; only the decoded
// text of quoted-printable parts is held (in Body) until the caller writes it.
class TMsgDecoder {
 public:
  // `source` holds the message text and is read from its start; it must stay unchanged and alive
  // as long as Headers, Body or Sections are read. `folder` is the storage folder; attachments go to WithBackslash(folder) +
  // file name. `reserved_paths` are paths of files the program reads or writes (the register, the
  // headers index, the ini file, the log, ...): the name of one that lies in the folder is never
  // given to an attachment (see ReservedNames). The attachment files are created through `fs` and
  // announced to `new_files` (when given) before they are; both must outlive the decoder.
  TMsgDecoder(const TMemoryStream& source, const std::string& folder, FileSystem& fs,
              std::vector<std::string> reserved_paths = {}, NewFileLog* new_files = nullptr);
  // The same with reserved names kept from one message to the next (resolved once for a job).
  TMsgDecoder(const TMemoryStream& source, const std::string& folder, FileSystem& fs,
              std::shared_ptr<ReservedNames> reserved, NewFileLog* new_files = nullptr);
  virtual ~TMsgDecoder() = default;
  TMsgDecoder(const TMsgDecoder&) = delete;
  TMsgDecoder& operator=(const TMsgDecoder&) = delete;

  // Decodes the message. True when every step completed. False after any failure, which no
  // exception leaves:
  // - a failure before any part is written (an undecodable structure, a "partial" part): Headers
  //   complete, Body the content lines as received (from the line that ended the header on),
  //   Attachments empty, no file written;
  // - a failure while parts are written (an invalid Base64 character, a file that cannot be
  //   created or written): Body holds the text of the earlier parts, then the lines of the failing
  //   part and of every later part undecoded as they stood in the message; Attachments lists the
  //   files written before, which stay. The failing part leaves no file.
  //
  // With Reading set to MimeReading::Full, the message is read as mail readers read it instead:
  // multiparts are split at every level (to kMaxMimeDepth; a deeper one is kept whole as a file),
  // whatever its MIME-Version says; Base64 and quoted-printable are decoded as streams; header
  // fields are unfolded and their encoded words decoded (Fields). Body gets, in order, every
  // unnamed text/plain part not marked as an attachment, of a multipart/alternative only the last
  // alternative holding plain text (else the last holding HTML, rendered as text), each converted
  // from its charset to UTF-8 (a text of an unknown or unfitting charset is kept as sent and
  // noted in Notes), with CR LF line ends. Every other leaf part becomes a file (an HTML part that
  // was rendered too), named from its RFC 2231 or RFC 2047 name made safe, else by TimeStamp()
  // and its media type; AttachmentTypes gives each file's media type. A failure leaves the whole
  // message as received in Body; the files written before stay and are listed.
  bool Decode();

  // The file-system failure that stopped the last Decode (an attachment that could not be
  // created or written), if that is what stopped it.
  const std::optional<FsError>& FileFailure() const { return file_failure_; }

  // The message's header lines as received, one entry per physical line. Views the source.
  LineText Headers;
  // The readable text: the unnamed text parts in order. Views the source.
  LineText Body;
  // The full path (Folder() + name) of each file written, in part order.
  LineList Attachments;

  // Which reading Decode makes; Outer unless the caller sets it.
  MimeReading Reading = MimeReading::Outer;
  // The full reading's results (empty with the outer reading): the message's header fields, the
  // media type of each entry of Attachments, what could not be read as sent.
  std::vector<TIndexField> Fields;
  // The texts of Fields that are not in the message as it stands (folded or decoded values). A
  // deque, so that each stays where it is as more come.
  std::deque<std::string> FieldTexts;
  LineList AttachmentTypes;
  std::vector<std::string> Notes;

  // Run by the transfer decoders after every Base64 line and quoted-printable paragraph.
  ProcessEventsHook ProcessEvents;
  // The name (without extension) of an unnamed Base64 part; the local time-stamp name by default.
  std::function<std::string()> TimeStamp;

  // The storage folder ending in "\".
  const std::string& Folder() const { return folder_.Folder(); }
  // The parsed parts of the last Decode.
  const std::deque<TSection>& Sections() const { return sections_; }

 private:
  void Run();
  void RunFull();  // full_reading.cc
  void SplitMultipart(std::string_view content, const std::string& boundary);
  void ParseSection(std::string_view part);
  // Takes the section whose header is `header`, the first `header_end` bytes of `part`.
  void ParseFields(std::string_view part, size_t header_end, const LineText& header);
  // Where the header block at the start of `text` ends: the start of its first line that is
  // neither a field nor a continuation (the end of the text when there is none). Its lines go
  // into header_views_ when there are not too many of them (header_viewed_).
  size_t ViewHeader(std::string_view text);
  // The value of field `name` in `header`, searched in header_views_ when ViewHeader put it there.
  std::string Field(const LineText& header, std::string_view name, size_t cut) const;
  void SaveSections();
  void SaveSection(TSection& section);
  void SaveBase64(TSection& section);
  void SaveQuotedPrintable(TSection& section);
  // Claims the section's file and keeps its name in Attachments once `write` has filled it.
  template <typename Fill>
  void WriteAttachment(TSection& section, Fill&& fill);

  const TMemoryStream& source_;
  AttachmentFolder folder_;
  std::deque<TSection> sections_;  // a deque: a message of many parts is never moved whole
  std::optional<FsError> file_failure_;
  std::vector<std::string_view> header_views_;  // the header lines of the part being parsed
  bool header_viewed_ = false;                  // header_views_ holds them
};

}  // namespace brivel
