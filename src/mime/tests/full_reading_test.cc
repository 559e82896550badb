// The full reading: structure at any depth, stream decoding, names, charsets, HTML, the index
// fields, and what a failure keeps.
#include "mime/full_reading.h"

#include <gtest/gtest.h>

#include <utility>

#include "mime/charset.h"
#include "mime/header_fields.h"
#include "mime/html_text.h"
#include "mime/msgdec.h"
#include "mime/tests/test_support.h"
#include "mime/transfer_stream.h"
#include "platform/os/paths.h"
#include "platform/testing/fault_file_system.h"

namespace brivel {
namespace {

using testing::AllBytes;
using testing::Base64Lines;
using testing::Crlf;
using testing::FileText;
using testing::TempDir;

// One written attachment as the tests compare it: the name without its folder, the media type, the
// bytes on disk. The defaulted comparison lets a whole vector of files be checked in one
// EXPECT_EQ, order included.
struct File {
  std::string name;
  std::string type;
  std::string content;
  friend bool operator==(const File&, const File&) = default;
};
// Used by the test framework when a comparison fails. It prints the size instead of the content,
// which may be binary and long.
std::ostream& operator<<(std::ostream& os, const File& f) {
  return os << "{" << f.name << ", " << f.type << ", " << f.content.size() << " bytes}";
}

// A field of the index, held beyond the decoder's life.
struct Field {
  std::string Name;
  std::string Value;
  std::string Raw;
};

// What one decode gave, in strings of its own. The decoder's Body and Fields are views into the
// source or the decoder, and both are gone once ReadFull returns.
struct Read {
  bool ok = false;
  std::string body;
  std::vector<File> files;
  std::vector<Field> fields;
  std::vector<std::string> notes;
};

// Decodes `message` with the full reading in a temporary folder of its own, so names taken by one
// call do not change those of the next. A test passes its own `fs` to make file operations fail.
Read ReadFull(const std::string& message, FileSystem& fs = testing::TestFiles()) {
  TempDir dir;
  TMemoryStream source;
  source.Write(message);
  TMsgDecoder decoder(source, dir.Path(), fs);
  decoder.Reading = MimeReading::Full;
  // A fixed stamp makes the names of unnamed parts predictable, such as "45000.5.html".
  decoder.TimeStamp = [] { return std::string("45000.5"); };
  Read r;
  r.ok = decoder.Decode();
  r.body = JoinLines(decoder.Body);
  // The two lists run in parallel, and the loop below reads both with one index.
  EXPECT_EQ(decoder.Attachments.size(), decoder.AttachmentTypes.size());
  for (size_t i = 0; i < decoder.Attachments.size(); ++i) {
    r.files.push_back({std::string(FileNamePart(decoder.Attachments[i])), decoder.AttachmentTypes[i],
                       FileText(NativePath(decoder.Attachments[i]))});
  }
  for (const auto& f : decoder.Fields) r.fields.push_back({std::string(f.Name), std::string(f.Value), std::string(f.Raw)});
  r.notes = decoder.Notes;
  return r;
}

// A message of `header` lines (written with "\n") and `content` (taken as it is).
std::string Message(const std::string& header, const std::string& content) {
  // Without fields a lone CR LF is the blank line that ends the empty header. The other branch
  // would put two of them before the content.
  return header.empty() ? "\r\n" + content : Crlf(header) + "\r\n\r\n" + content;
}

std::string Entity(const std::string& header, const std::string& content) { return Message(header, content); }

// Builds a multipart entity with its own Content-Type header, so the result can serve as a whole
// message, follow further header lines, or be a part of another multipart. The preamble and
// epilogue are there to be ignored: neither may turn up in a body or a file.
std::string Multipart(const std::string& subtype, const std::string& boundary, const std::vector<std::string>& parts) {
  std::string m = "Content-Type: multipart/" + subtype + "; boundary=\"" + boundary + "\"\r\n\r\npreamble\r\n";
  // The CR LF added after a part belongs to the next delimiter. A part ending in "world\r\n"
  // therefore reads back with exactly that one line end.
  for (const auto& p : parts) m += "--" + boundary + "\r\n" + p + "\r\n";
  return m + "--" + boundary + "--\r\nepilogue\r\n";
}

const std::string kPlain = Entity("Content-Type: text/plain; charset=utf-8", "Hello\r\nworld\r\n");
const std::string kHtml =
    Entity("Content-Type: text/html; charset=utf-8", "<html><head><style>p{}</style></head><body><p>Hello <b>world</b></p></body></html>\r\n");
// Must stand before kImage, which encodes it: the constants of one source file are initialized in
// the order they are written.
const std::string kImageBytes = AllBytes(300);
// Has a Content-ID but no name, so its file name has to come from the time stamp and the media
// type.
const std::string kImage = Entity("Content-Type: image/png\nContent-Transfer-Encoding: base64\nContent-ID: <i1>",
                                  Base64Lines(kImageBytes, 60));
const std::string kPdfBytes = AllBytes(1000);
// Carries two different names on purpose. Wherever "report.pdf" is expected, the disposition's
// filename has won over the name "r.pdf" in the media type.
const std::string kPdf = Entity("Content-Type: application/pdf; name=\"r.pdf\"\nContent-Disposition: attachment; filename=\"report.pdf\"\n"
                                "Content-Transfer-Encoding: base64",
                                Base64Lines(kPdfBytes));

TEST(FullReading, SplitsEveryLevelAsMailReadersDo) {
  struct Case {
    const char* name;
    std::string message;
    std::string body;
    std::vector<File> files;
  };
  // The HTML part's content as stored, without its last line end, which the cases add. The file
  // keeps the markup as sent even when the body shows it rendered as "Hello world".
  const std::string html_file = "<html><head><style>p{}</style></head><body><p>Hello <b>world</b></p></body></html>";
  // In the "related" case the image becomes "45000.5-2.png": the stamp is already used by
  // "45000.5.html", and the second unnamed file gets "-2" although its extension differs. In the
  // delimiter case "ab\r\n\r\n--b--" keeps the first line end as content and gives the second to
  // the delimiter. The message cut short ends in "partial" without a line end, yet the body has
  // one, since text lines are given CR LF ends.
  const Case cases[] = {
      {"mixed around alternative: the plain text read, HTML and attachment kept",
       "From: a@example.org\r\nMIME-Version: 1.0\r\n" +
           Multipart("mixed", "outer", {Multipart("alternative", "inner", {kPlain, kHtml}), kPdf}),
       "Hello\r\nworld\r\n",
       {{"45000.5.html", "text/html", html_file + "\r\n"}, {"report.pdf", "application/pdf", kPdfBytes}}},
      {"MIME-Version with a comment, and none at all, split the same",
       "MIME-Version: 1.0 (Apple Message framework v1283)\r\n" + Multipart("mixed", "b", {kPlain, kPdf}),
       "Hello\r\nworld\r\n",
       {{"report.pdf", "application/pdf", kPdfBytes}}},
      {"no MIME-Version", Multipart("mixed", "b", {kPlain, kPdf}), "Hello\r\nworld\r\n",
       {{"report.pdf", "application/pdf", kPdfBytes}}},
      {"alternative of HTML only: rendered into the message file and kept",
       Multipart("alternative", "b", {kHtml}), "Hello world\r\n", {{"45000.5.html", "text/html", html_file + "\r\n"}}},
      {"related inside alternative: the image is a file of its own with a typed name",
       Multipart("alternative", "a", {kPlain, Multipart("related", "r", {kHtml, kImage})}), "Hello\r\nworld\r\n",
       {{"45000.5.html", "text/html", html_file + "\r\n"}, {"45000.5-2.png", "image/png", kImageBytes}}},
      {"every unnamed text/plain part, in order; a named one is a file",
       Multipart("mixed", "b",
                 {kPlain, Entity("Content-Type: text/plain", "second\r\n"),
                  Entity("Content-Type: text/plain; name=notes.txt", "kept\r\n")}),
       "Hello\r\nworld\r\nsecond\r\n", {{"notes.txt", "text/plain", "kept\r\n"}}},
      {"an unnamed part marked as attachment is a file", Multipart("mixed", "b", {Entity("Content-Type: text/plain\nContent-Disposition: attachment", "x\r\n")}),
       "", {{"45000.5.txt", "text/plain", "x\r\n"}}},
      {"a forwarded message is one .eml file, not opened",
       Multipart("mixed", "b", {kPlain, Entity("Content-Type: message/rfc822", "Subject: inner\r\n\r\nInner text\r\n")}),
       "Hello\r\nworld\r\n", {{"45000.5.eml", "message/rfc822", "Subject: inner\r\n\r\nInner text\r\n"}}},
      {"single-part Base64 text goes to the message file",
       Message("Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: base64", Base64Lines("caf\xC3\xA9\n", 76)),
       "caf\xC3\xA9\r\n", {}},
      {"the line end before a delimiter belongs to it; a delimiter may end in blanks",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b  \r\nContent-Type: application/octet-stream; name=x.bin\r\n\r\nab\r\n\r\n--b--\r\n",
       "", {{"x.bin", "application/octet-stream", "ab\r\n"}}},
      {"a line that merely starts with the delimiter is content",
       Multipart("mixed", "b", {Entity("Content-Type: text/plain", "--bx\r\n")}), "--bx\r\n", {}},
      {"a multipart without its delimiter is read as text",
       Message("Content-Type: multipart/mixed; boundary=zz", "just text\r\n"), "just text\r\n", {}},
      {"a message cut short: the last part runs to the end",
       "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\npartial",
       "partial\r\n", {}},
      {"digest parts default to message/rfc822",
       Multipart("digest", "d", {Entity("", "Subject: one\r\n\r\nbody\r\n")}), "",
       {{"45000.5.eml", "message/rfc822", "Subject: one\r\n\r\nbody\r\n"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Read r = ReadFull(c.message);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.files, c.files);
  }
}

TEST(FullReading, DepthIsFollowedToTheLimitAndTheRestIsKeptWhole) {
  // A plain text at the bottom of n nested multiparts.
  const auto nested = [](int n) {
    std::string entity = Entity("Content-Type: text/plain", "deep\r\n");
    // Wraps from the inside out, so the last multipart made is the outermost. Each level has its
    // own boundary ("b0", "b1", ...), which keeps an inner delimiter from being taken for an outer
    // one.
    for (int i = 0; i < n; ++i) entity = Multipart(i % 2 ? "mixed" : "alternative", "b" + std::to_string(i), {entity});
    return "Subject: deep\r\n" + entity;
  };
  // The limit itself is included: a text under exactly kMaxMimeDepth multiparts is still read into
  // the body.
  for (int n : {1, 2, 10, kMaxMimeDepth}) {
    SCOPED_TRACE(n);
    const Read r = ReadFull(nested(n));
    EXPECT_EQ(r.body, "deep\r\n");
    EXPECT_TRUE(r.files.empty());
  }
  // One level too many and far too many must end alike, in a single file, however much nesting
  // lies below the limit.
  for (int n : {kMaxMimeDepth + 1, kMaxMimeDepth + 50}) {
    SCOPED_TRACE(n);
    const std::string message = nested(n);
    const Read r = ReadFull(message);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.body, "");
    ASSERT_EQ(r.files.size(), 1u);
    EXPECT_EQ(r.files[0].name, "45000.5.eml");
    // The level below the limit is kept with its header: the text is in it.
    EXPECT_NE(r.files[0].content.find("deep\r\n"), std::string::npos);
    // The file is a verbatim stretch of the message: the level that is not opened is neither
    // decoded nor given new line ends.
    EXPECT_NE(message.find(r.files[0].content), std::string::npos);
  }
}

TEST(FullReading, CountlessPartsKeepTheRestWhole) {
  std::vector<std::string> parts(kMaxMimeParts + 5, Entity("Content-Type: text/plain", "p\r\n"));
  const Read r = ReadFull(Multipart("mixed", "b", parts));
  EXPECT_TRUE(r.ok);
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.files[0].name, "45000.5.eml");
  // Every part is in the message file or in the file kept whole.
  size_t in_body = 0;
  // Each part read as text adds one "p" line to the body, so counting those lines counts the
  // parts.
  for (size_t at = r.body.find("p\r\n"); at != std::string::npos; at = r.body.find("p\r\n", at + 1)) ++in_body;
  size_t in_file = 0;
  // In the file the parts stand undecoded, so one is recognized by the blank line ending its
  // header with the "p" right after it. The word "preamble" after the multipart's own header would
  // match as well and make the sum one too high.
  for (size_t at = r.files[0].content.find("\r\n\r\np"); at != std::string::npos; at = r.files[0].content.find("\r\n\r\np", at + 1)) ++in_file;
  // The sum shows that no part is lost or kept twice where the reading stops splitting.
  EXPECT_EQ(in_body + in_file, parts.size());
}

TEST(FullReading, NamesFromEveryEncodingMadeSafe) {
  struct Case {
    const char* fields;
    std::string name;
  };
  const std::string long_stem(300, 'a');
  // In the three-piece name only the pieces marked "*" are percent-decoded; "e long" is taken
  // literally. The blank between two encoded words is dropped, giving "ab.pdf". A filename beats a
  // name even when the name is the extended form, and "filename*" beats "filename" though it comes
  // first here. "..%2F..%2Fetc%2Fpasswd" gives "passwd", so the folder is cut off after decoding.
  // "%C2%9B" is one control character in two bytes and becomes one "_". A name of dots counts as
  // none and falls back to the stamp.
  const Case cases[] = {
      {"Content-Disposition: attachment; filename*=UTF-8''%C3%A9t%C3%A9%202024.pdf", "\xC3\xA9t\xC3\xA9 2024.pdf"},
      {"Content-Disposition: attachment;\n filename*0*=UTF-8''%C3%A9t;\n filename*1=\"e long\";\n filename*2*=%2Epdf",
       "\xC3\xA9te long.pdf"},
      {"Content-Disposition: attachment; filename*=iso-8859-1'fr'%E9t%E9.txt", "\xC3\xA9t\xC3\xA9.txt"},
      {"Content-Disposition: attachment; filename=\"=?UTF-8?B?w6l0w6kucGRm?=\"", "\xC3\xA9t\xC3\xA9.pdf"},
      {"Content-Type: application/pdf; name=\"=?iso-8859-1?Q?=E9t=E9_2024.pdf?=\"", "\xC3\xA9t\xC3\xA9 2024.pdf"},
      {"Content-Type: application/pdf; name=\"=?utf-8?q?a?= =?utf-8?q?b.pdf?=\"", "ab.pdf"},
      {"Content-Type: application/pdf; name*=UTF-8''n.pdf\nContent-Disposition: attachment; filename=f.pdf", "f.pdf"},
      {"Content-Type: application/pdf; name=n.pdf\nContent-Disposition: attachment; filename*=UTF-8''star.pdf; filename=plain.pdf",
       "star.pdf"},
      {"Content-Disposition: attachment; filename=\"..\\\\..\\\\evil.exe\"", "evil.exe"},
      {"Content-Disposition: attachment; filename*=UTF-8''..%2F..%2Fetc%2Fpasswd", "passwd"},
      {"Content-Disposition: attachment; filename*=UTF-8''%1B%5B2Jx%C2%9B.txt", "_[2Jx_.txt"},
      {"Content-Disposition: attachment; filename=\"...\"", "45000.5.bin"},
      {"Content-Disposition: attachment; filename=\"a\\\"b.txt\"; size=3", "a\"b.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    // A part without a Content-Type would default to text/plain, and the name made of dots would
    // then end in ".txt" instead of the ".bin" expected for application/octet-stream.
    const std::string fields = std::string(c.fields).starts_with("Content-Type")
                                   ? std::string(c.fields)
                                   : std::string("Content-Type: application/octet-stream\n") + c.fields;
    const Read r = ReadFull(Multipart("mixed", "b", {Entity(fields, "x")}));
    ASSERT_EQ(r.files.size(), 1u);
    EXPECT_EQ(r.files[0].name, c.name);
  }
  // A long name is cut on a character boundary, its extension kept.
  std::string stem;
  // Gives 400 bytes of two-byte characters, 404 with the extension. A cut that only counted bytes
  // could leave half a character before ".pdf".
  for (int i = 0; i < 200; ++i) stem += "\xC3\xA9";
  const Read r = ReadFull(Multipart("mixed", "b", {Entity("Content-Type: application/pdf; name=\"" + stem + ".pdf\"", "x")}));
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_LE(r.files[0].name.size(), kMaxNameBytes);
  EXPECT_TRUE(r.files[0].name.ends_with("\xC3\xA9.pdf"));
  EXPECT_TRUE(IsUtf8(r.files[0].name));
}

TEST(FullReading, TextsAreConvertedToUtf8) {
  struct Case {
    const char* charset;
    std::string bytes;
    std::string utf8;
  };
  // Chosen so that a wrong table shows. Byte A4 is the euro sign in ISO-8859-15 but another sign
  // in ISO-8859-1; 80, 93 and 94 are printable in windows-1252 and control codes in ISO-8859-1.
  // ISO-2022-JP is all seven-bit and switches character sets by escape sequences. The quoted
  // "utf-8" shows that the quotes are not part of the charset's name.
  const Case cases[] = {
      {"iso-8859-1", "caf\xE9", "caf\xC3\xA9"},
      {"ISO-8859-15", "\xA4", "\xE2\x82\xAC"},
      {"windows-1252", "\x80 \x93q\x94", "\xE2\x82\xAC \xE2\x80\x9Cq\xE2\x80\x9D"},
      {"koi8-r", "\xD0\xD2\xC9\xD7\xC5\xD4", "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {"shift_jis", "\x93\xFA\x96\x7B", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"iso-2022-jp", "\x1B$BF|K\\\x1B(B", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"\"utf-8\"", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"ks_c_5601-1987", "\xC7\xD1", "\xED\x95\x9C"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.charset);
    // The expected text is the same for every transfer encoding, because the charset conversion
    // has to work on the decoded bytes.
    for (const char* encoding : {"8bit", "base64", "quoted-printable"}) {
      SCOPED_TRACE(encoding);
      std::string content = c.bytes + "\n";
      // Eight characters a line carry six bytes, so characters are split between lines. In the
      // ISO-2022-JP sample the second character is the pair "K\", with "K" ending the first line
      // and "\" beginning the next. Converting line by line would break it.
      if (std::string(encoding) == "base64") content = Base64Lines(content, 8);
      if (std::string(encoding) == "quoted-printable") {
        std::string qp;
        for (unsigned char ch : c.bytes) {
          // Room for "=E9" and the terminating zero.
          char hex[4];
          snprintf(hex, sizeof hex, "=%02X", ch);
          // Escapes high bytes, "=" and control codes, among them the escape bytes of ISO-2022-JP.
          // Blanks stay as they are, which works because none of the samples ends in one.
          qp += (ch >= 0x80 || ch == '=' || ch < 0x20) ? std::string(hex) : std::string(1, static_cast<char>(ch));
        }
        content = qp + "\r\n";
      }
      const Read r = ReadFull(Message(std::string("Content-Type: text/plain; charset=") + c.charset +
                                          "\nContent-Transfer-Encoding: " + encoding,
                                      content));
      EXPECT_EQ(r.body, c.utf8 + "\r\n");
      EXPECT_TRUE(r.notes.empty());
    }
  }
  // Unknown or unfitting: the bytes are kept and the note says so.
  for (const char* charset : {"x-no-such-charset", "utf-8", ""}) {
    SCOPED_TRACE(charset);
    // In UTF-8 the byte E9 opens a three-byte sequence that the following CR cannot continue, so
    // the text does not fit even a charset that is known.
    const Read r = ReadFull(Message(std::string("Content-Type: text/plain; charset=") + charset, "caf\xE9\r\n"));
    EXPECT_EQ(r.body, "caf\xE9\r\n");
    ASSERT_EQ(r.notes.size(), 1u);
  }
  // Line ends of every kind become CR LF.
  EXPECT_EQ(ReadFull(Message("Content-Type: text/plain", "a\nb\rc\r\nd")).body, "a\r\nb\r\nc\r\nd\r\n");
}

TEST(FullReading, IndexFieldsAreUnfoldedAndDecoded) {
  const Read r = ReadFull(Message(
      "Subject: =?UTF-8?B?w6l0w6k=?= =?iso-8859-1?q?_r=E9sum=E9?=\n"
      "From: =?utf-8?q?Ren=C3=A9?= <r@example.org>\n"
      "DKIM-Signature: v=1;\n\th=from:to:subject; b=x\n"
      "X-Bad: =?x-unknown?q?abc?= =?utf-8?q?a=0D=0Ab?=\n"
      "To: plain@example.org",
      "text\r\n"));
  ASSERT_EQ(r.fields.size(), 5u);
  EXPECT_EQ(r.fields[0].Name, "Subject");
  // The blank between the two encoded words is dropped. The one before the second word comes from
  // its leading "_", which stands for a blank in the "q" encoding.
  EXPECT_EQ(r.fields[0].Value, "\xC3\xA9t\xC3\xA9 r\xC3\xA9sum\xC3\xA9");
  // Filled because decoding changed the value. It is the form for a reader who needs the field as
  // it was sent.
  EXPECT_EQ(r.fields[0].Raw, "=?UTF-8?B?w6l0w6k=?= =?iso-8859-1?q?_r=E9sum=E9?=");
  EXPECT_EQ(r.fields[1].Value, "Ren\xC3\xA9 <r@example.org>");
  EXPECT_EQ(r.fields[2].Name, "DKIM-Signature");
  // Unfolding removes only the line end and keeps the tab that began the continuation. Unfolding
  // alone does not fill Raw, as the next check shows.
  EXPECT_EQ(r.fields[2].Value, "v=1;\th=from:to:subject; b=x");
  EXPECT_EQ(r.fields[2].Raw, "");
  // A word in an unknown charset stays as written, along with the blank after it. The encoded CR
  // and LF of the second word each become a blank, so a decoded value cannot start a new line in
  // the index.
  EXPECT_EQ(r.fields[3].Value, "=?x-unknown?q?abc?= a  b");
  EXPECT_EQ(r.fields[4].Value, "plain@example.org");
  EXPECT_EQ(r.fields[4].Raw, "");

  // Folded fields one after another, each joined on its own, and still so once the block moves.
  const std::string header = "A: one\r\n two\r\nB: three\r\n\tfour\r\n five\r\nC: six\r\n seven\r\n\r\nbody";
  HeaderBlock read = ReadHeaderBlock(header);
  std::vector<std::string> padding(100, std::string(64, 'x'));  // the block's old place is written over
  // The joined values are views into text the block itself holds, so that text must keep its
  // address when the block is moved.
  const HeaderBlock block = std::move(read);
  ASSERT_EQ(block.fields.size(), 3u);
  EXPECT_EQ(block.fields[0].value, "one two");
  EXPECT_EQ(block.fields[1].value, "three\tfour five");
  EXPECT_EQ(block.fields[2].value, "six seven");
  EXPECT_EQ(block.fields[2].name, "C");
  // body_begin is an offset into the text that was read, here just past the blank line.
  EXPECT_EQ(header.substr(block.body_begin), "body");

  // An mbox separator line among the fields is passed over; the fields after it are read. Any
  // other line that is no field ends the header there, and so does a separator line right before
  // the blank line, which then begins the text.
  struct Case {
    std::string header;
    std::vector<std::string> names;
    std::string body;
  };
  const Case cases[] = {
      {"Forwarded: x\r\nFrom a@b.c  Wed Oct  9 10:55:17 2002\r\nSubject: s\r\n\r\nbody", {"Forwarded", "Subject"}, "body"},
      {"Subject: s\r\nnot a field\r\nTo: t\r\n\r\nbody", {"Subject"}, "not a field\r\nTo: t\r\n\r\nbody"},
      {"Subject: s\r\nFrom a@b.c  Wed Oct  9 10:55:17 2002\r\n\r\nbody", {"Subject"},
       "From a@b.c  Wed Oct  9 10:55:17 2002\r\n\r\nbody"},
  };
  for (const auto& c : cases) {
    const HeaderBlock b = ReadHeaderBlock(c.header);
    std::vector<std::string> names;
    for (const auto& f : b.fields) names.emplace_back(f.name);
    EXPECT_EQ(names, c.names) << c.header;
    // In the first case the offset lies after the blank line. In the other two it points at the
    // line that ended the header, so that line and all that follows stay in the text.
    EXPECT_EQ(c.header.substr(b.body_begin), c.body) << c.header;
  }
}

TEST(FullReading, HtmlIsRenderedAsText) {
  struct Case {
    const char* html;
    const char* text;
  };
  // Paragraphs are set apart by one blank line, and closing several nested blocks at once still
  // gives only one. List items take a line each, table cells are joined by a blank and rows end
  // the line. A link's target follows its text in angle brackets unless it would repeat the text,
  // also with "mailto:" before it. Script, style and title leave no text. Only "pre" keeps its
  // line breaks and blanks; elsewhere a run of them shrinks to one blank.
  const Case cases[] = {
      {"<p>One</p><p>Two</p>", "One\n\nTwo\n"},
      {"a<br>b<br><br>c", "a\nb\n\nc\n"},
      {"<ul><li>x</li><li>y</li></ul><ol><li>first</li><li>second</li></ol>", "* x\n* y\n\n1. first\n2. second\n"},
      {"See <a href=\"https://example.org/x\">the page</a>.", "See the page <https://example.org/x>.\n"},
      {"<a href=\"https://example.org\">https://example.org</a>", "https://example.org\n"},
      {"<a href=\"mailto:a@example.org\">a@example.org</a>", "a@example.org\n"},
      {"<script>alert(1)</script><style>p{}</style>x &amp; y &eacute; &#8364;", "x & y \xC3\xA9 \xE2\x82\xAC\n"},
      {"<head><title>T</title></head><body>  lots   of\n  space </body>", "lots of space\n"},
      {"<pre>a\n  b</pre>", "a\n  b\n"},
      {"<table><tr><td>1</td><td>2</td></tr><tr><td>3</td></tr></table>", "1 2\n3\n"},
      {"<div><div><p>nested</p></div></div>after", "nested\n\nafter\n"},
      {"<p>unclosed <b>bold <i>both", "unclosed bold both\n"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(HtmlToText(c.html), c.text);
  }
  // Deep nesting costs no call stack.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<div>";
  deep += "x";
  // Asks only that the text inside 100000 unclosed elements comes out, not how it is laid out.
  EXPECT_NE(HtmlToText(deep).find('x'), std::string::npos);
}

TEST(FullReading, Base64AndQuotedPrintableAreStreams) {
  struct Case {
    const char* text;
    std::string bytes;
  };
  // In "SGVsbA=x=" the group "SGVs" gives "Hel". The first "=" cannot end the next group, because
  // "x" follows it, so "b", "A", "x" and the last "=" form the group and give "l" and 0C. An
  // unpadded tail still yields its whole bytes: "QQ" holds twelve bits and gives "A", while "Q"
  // holds six, too few for a byte.
  const Case base64[] = {
      {"SGVsbG8=", "Hello"},
      {"SGVs\r\nbG8=", "Hello"},
      {"SGV\r\nsbG8", "Hello"},          // lines of any length
      {"S G V s b G 8 =", "Hello"},      // blanks passed over
      {"SGVsbA==\r\n--b-->\r\nmore", "Hell"},  // padding ends the data
      {"SGVsbA=x=", "Hell\x0c"},               // a lone "=" inside a group is passed over
      {"=SGVs=bG8=", "Hello"},                 // an "=" that completes nothing is passed over
      {"SGVsbG8*!", "Hello"},
      {"QQ", "A"},
      {"Q", ""},
      {"", ""},
  };
  for (const auto& c : base64) {
    SCOPED_TRACE(c.text);
    std::string out;
    DecodeBase64Stream(c.text, out);
    EXPECT_EQ(out, c.bytes);
  }
  // Every length and line length agrees with the encoding.
  for (size_t size : {0u, 1u, 2u, 3u, 57u, 58u, 1000u}) {
    // 57 bytes fill exactly one line of 76 characters and 58 spill into a second. The sizes also
    // leave each remainder modulo 3, which covers every kind of padding.
    for (size_t line : {4u, 60u, 76u, 1000u}) {
      std::string out;
      DecodeBase64Stream(Base64Lines(AllBytes(size), line), out);
      EXPECT_EQ(out, AllBytes(size)) << size << " " << line;
    }
  }
  // In two pieces, split anywhere (inside a group, a line end, the padding), as in one.
  for (const std::string& text : {Base64Lines(AllBytes(100), 7), std::string("SGVsbA=\r\n=more"), std::string("SGVsbG8")}) {
    std::string whole;
    DecodeBase64Stream(text, whole);
    // Runs up to and including the full length, so the first or the second piece may also be
    // empty.
    for (size_t cut = 0; cut <= text.size(); ++cut) {
      Base64Stream stream;
      std::string pieces;
      // The stream object carries an unfinished group from one piece to the next, and both calls
      // append to the same output. The last argument tells whether the input ends here: "SGVsbG8"
      // has no padding, so its last two bytes can only be released once the end is known.
      DecodeBase64Piece(stream, std::string_view(text).substr(0, cut), pieces, false);
      DecodeBase64Piece(stream, std::string_view(text).substr(cut), pieces, true);
      EXPECT_EQ(pieces, whole) << text << " cut at " << cut;
    }
  }
  // Text labelled Base64 by mistake is told from Base64, which may carry a stray character.
  EXPECT_TRUE(LooksLikeBase64(Base64Lines(AllBytes(3000))));
  // Blanks before a line end do not count against Base64.
  EXPECT_TRUE(LooksLikeBase64("SGVs  \r\nbG8=\r\n"));
  EXPECT_TRUE(LooksLikeBase64("SGVsbG8="));
  // Eight letters, all from the Base64 alphabet and making two whole groups, so neither foreign
  // characters nor the length would tell this text from Base64.
  EXPECT_FALSE(LooksLikeBase64("two words"));
  // One stray character in some 4000 is tolerated; the sentences below are not Base64 at all.
  EXPECT_TRUE(LooksLikeBase64(Base64Lines(AllBytes(3000)) + "*"));
  EXPECT_FALSE(LooksLikeBase64("plain words with blanks between them\r\nand a second line\r\n"));
  EXPECT_FALSE(LooksLikeBase64("caf\xC3\xA9 <b>x</b>"));
  // The words are kept as sent rather than decoded into noise, and the single note records that
  // the label did not fit.
  const Read mislabelled = ReadFull(Message("Content-Type: text/plain\nContent-Transfer-Encoding: base64", "just words here\r\n"));
  EXPECT_EQ(mislabelled.body, "just words here\r\n");
  EXPECT_EQ(mislabelled.notes.size(), 1u);

  // Blanks at a line's end are dropped, but in "=G1 =" the blank survives because the closing "="
  // is a soft line break after it. "=G1" is no valid escape and stays as written. Hex digits count
  // in either case, and a bare LF comes out as CR LF.
  const Case qp[] = {
      {"a=3Db", "a=b"},        {"soft=\r\nbreak", "softbreak"}, {"trailing  \r\nnext", "trailing\r\nnext"},
      {"=4a=4A", "JJ"},        {"=G1 =", "=G1 "},               {"x=\r\n", "x"},
      {"line\r\n", "line\r\n"}, {"a\nb", "a\r\nb"},
  };
  for (const auto& c : qp) {
    SCOPED_TRACE(c.text);
    std::string out;
    DecodeQuotedPrintableStream(c.text, out);
    EXPECT_EQ(out, c.bytes);
  }
}

TEST(FullReading, MediaTypesAndParameters) {
  // Packs several rules into one value: the comment is skipped, the type is lowered while a
  // parameter's value keeps its case, blanks around "=" do not matter, and a ";" inside quotes
  // does not end the parameter.
  const MediaType t = ParseMediaType("Text/HTML (comment); Charset=\"ISO-8859-1\"; format = flowed ;x=\"a;b\"");
  EXPECT_EQ(t.Full(), "text/html");
  EXPECT_EQ(t.Param("charset"), "ISO-8859-1");
  EXPECT_EQ(t.Param("format"), "flowed");
  EXPECT_EQ(t.Param("x"), "a;b");
  // A value without a "/" is no media type and falls back to the default.
  EXPECT_EQ(ParseMediaType("garbage").Full(), "text/plain");
  EXPECT_EQ(ParseMediaType("").Full(), "text/plain");
  // The second argument replaces that default, as the parts of a multipart/digest need.
  EXPECT_EQ(ParseMediaType("", "message/rfc822").Full(), "message/rfc822");
  EXPECT_EQ(ParseMediaType("multipart/mixed;\tboundary=\"=_x y\"").Param("boundary"), "=_x y");
  EXPECT_EQ(TransferEncoding(" Base64 (sent by x)"), "base64");
  // A comment cut short by the end of the value, on an escape.
  EXPECT_EQ(ParseMediaType("text/html; (comment \\").Full(), "text/html");
  // The value is nothing but an unclosed comment ending in a backslash. No character follows for
  // the backslash to escape, so the scan has to stop at the end of the value.
  EXPECT_EQ(ParseMediaType("text/html; charset=(\\").Param("charset"), "");
}

TEST(FullReading, FailureKeepsTheWholeMessage) {
  // The second attachment cannot be created: the message file holds the message as received.
  testing::FaultFileSystem fs(testing::TestFiles());
  // The PDF is the first file created and the image the second, so the failure comes with one
  // attachment complete and the plain text not yet reached.
  fs.FailAt(testing::kFaultCreate, 2);
  const std::string message = "Subject: x\r\n" + Multipart("mixed", "b", {kPdf, kImage, kPlain});
  const Read r = ReadFull(message, fs);
  EXPECT_FALSE(r.ok);
  // The whole message comes back, header and delimiters included, not just the parts left over as
  // in the outer reading.
  EXPECT_EQ(r.body, message);
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.files[0].name, "report.pdf");
}

TEST(FullReading, ReservedAndTakenNamesAreAvoided) {
  TempDir dir;
  const auto named = [](const std::string& name) {
    return Entity("Content-Type: application/octet-stream\nContent-Disposition: attachment; filename=\"" + name + "\"", "Hi");
  };
  // Two of the parts sit in an inner multipart. The "same.bin" there takes the name first, and the
  // outer one that follows must give way, so all levels share one set of taken names.
  const std::string message = Multipart(
      "mixed", "b", {named("headers.ini"), Multipart("related", "r", {named("uids.dat"), named("same.bin")}), named("same.bin")});
  TMemoryStream source;
  source.Write(message);
  // The test creates neither reserved file, so only the list handed over here can make the first
  // two names change.
  TMsgDecoder decoder(source, dir.Path(), testing::TestFiles(),
                      std::vector<std::string>{dir.Path() + "/headers.ini", dir.Path() + "/uids.dat"});
  decoder.Reading = MimeReading::Full;
  ASSERT_TRUE(decoder.Decode());
  std::vector<std::string> names;
  for (const auto& path : decoder.Attachments) {
    names.emplace_back(FileNamePart(path));
    EXPECT_EQ(FileText(NativePath(path)), "Hi");
  }
  // The number goes before the extension, and the files are listed in part order across both
  // levels.
  EXPECT_EQ(names, (std::vector<std::string>{"headers(1).ini", "uids(1).dat", "same.bin", "same(1).bin"}));
}

TEST(FullReading, EventHookRunsWhileLargePartsAreDecoded) {
  // 1 MiB of Base64 and 1 MiB of quoted-printable: the hook runs every 64 KiB of input of each.
  const std::string bytes = AllBytes(768 * 1024);
  std::string qp;
  for (int i = 0; i < 16 * 1024; ++i) qp += "a line of text =3D sixty-four bytes long, more or less.....\r\n";
  const std::string message = Multipart(
      "mixed", "b",
      {Entity("Content-Type: application/octet-stream; name=a.bin\nContent-Transfer-Encoding: base64", Base64Lines(bytes)),
       Entity("Content-Type: text/plain\nContent-Transfer-Encoding: quoted-printable", qp)});
  TempDir dir;
  TMemoryStream source;
  source.Write(message);
  TMsgDecoder decoder(source, dir.Path(), testing::TestFiles());
  decoder.Reading = MimeReading::Full;
  size_t calls = 0;
  decoder.ProcessEvents = [&] { ++calls; };
  ASSERT_TRUE(decoder.Decode());
  // Each of the two parts may end in an incomplete block that brings no call, hence the 2. The
  // message is far larger than two blocks; with a small one the unsigned subtraction would wrap
  // around.
  EXPECT_GE(calls, message.size() / (64 * 1024) - 2);
  // The quoted-printable part is unnamed plain text and goes to the body, leaving one file.
  ASSERT_EQ(decoder.Attachments.size(), 1u);
  EXPECT_EQ(FileText(NativePath(decoder.Attachments[0])), bytes);
}

TEST(FullReading, OuterReadingIsTheDefault) {
  TempDir dir;
  TMemoryStream source;
  // There is no MIME-Version line here, so the outer reading takes the message as one part. Decode
  // still succeeds, and the results that belong to the full reading stay empty.
  source.Write(Multipart("mixed", "b", {kPlain}));
  TMsgDecoder decoder(source, dir.Path(), testing::TestFiles());
  EXPECT_EQ(decoder.Reading, MimeReading::Outer);
  ASSERT_TRUE(decoder.Decode());
  EXPECT_TRUE(decoder.Fields.empty());
  EXPECT_TRUE(decoder.AttachmentTypes.empty());
}

}  // namespace
}  // namespace brivel
