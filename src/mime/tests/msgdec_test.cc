/*
 * Feeds messages held in memory to TMsgDecoder and compares what it leaves behind: the body lines,
 * the header lines, the attachments and the files that really lie in the storage folder. Small
 * builders put a message together from header and content strings, one helper decodes it into a
 * temporary folder and copies the results out, and a table checks most message shapes through that
 * helper. The tests after the table set up what a row cannot express, such as names already taken,
 * reserved paths, failing writes and very long parts. Some of them drive the decoder directly to
 * reach its sections, its event hook or its own clock.
 */
#include "mime/msgdec.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <utility>

#include "mime/tests/test_support.h"
#include "platform/os/paths.h"

namespace brivel {
namespace {

using testing::Base64Lines;
using testing::Crlf;
using testing::FileText;
using testing::TempDir;

using Files = std::vector<std::pair<std::string, std::string>>;  // name, content

// Holds copies, so a test can look at the results after the decoder and its source stream are
// gone. The contents of the files are read while the temporary folder still exists.
struct DecodeResult {
  bool ok = false;
  std::string body;  // Body as the message file would hold it
  LineList headers;
  Files files;       // Attachments in order, with what each file holds
  // Read from the folder itself and not from the decoder's list, so a file that was written but
  // not reported, or left over after a failure, shows up here.
  std::vector<std::string> folder_names;
};

// Decodes one message into an existing folder. A test may call it several times with the same
// folder to see how names taken by an earlier message affect a later one. Paths may be reserved by
// the list, by the shared object, or by neither.
DecodeResult DecodeInto(const TempDir& dir, const std::string& message, std::vector<std::string> reserved = {},
                        std::shared_ptr<SharedReservedPaths> shared = nullptr) {
  TMemoryStream source;
  source.Write(message);
  // ReservedNames gets the same file system and the same folder as the decoder, because the names
  // it withholds are those of this one folder.
  TMsgDecoder decoder(source, dir.Path(), testing::TestFiles(),
                      std::make_shared<ReservedNames>(testing::TestFiles(), dir.Path(), std::move(reserved), std::move(shared)));
  // A fixed stamp makes the name of an unnamed attachment predictable: the first one in an empty
  // folder becomes 45000.5.dat.
  decoder.TimeStamp = [] { return std::string("45000.5"); };
  DecodeResult r;
  r.ok = decoder.Decode();
  r.body = JoinLines(decoder.Body);
  r.headers = decoder.Headers;
  for (const auto& path : decoder.Attachments) {
    // Attachment paths are joined with a backslash even here, on a POSIX system. The length plus
    // one takes in that separator, and NativePath has to turn the path into one the system can
    // open before the file is read.
    EXPECT_EQ(path.substr(0, dir.Path().size() + 1), dir.Path() + "\\");
    r.files.emplace_back(std::string(FileNamePart(path)), FileText(NativePath(path)));
  }
  r.folder_names = dir.Names();
  return r;
}

// This constant and the ones below are built in the order they are written: the Base64 lines need
// the bytes, and the named part further down needs the lines, so they cannot be reordered.
const std::string kPdf = testing::AllBytes(700);
// A full line carries 57 bytes as 76 characters plus CR LF, 78 in all. The row for a message cut
// short relies on this: the first 78 * 6 characters decode to exactly the first 57 * 6 = 342
// bytes.
const std::string kPdfLines = Base64Lines(kPdf);

// The header is given with plain LF and without a line end after its last field; the two CR LF
// added here end that field and make the empty line. The content goes in untouched, so a caller
// can pass zero bytes or odd line ends, and must bring its own CR LF otherwise.
std::string Part(const std::string& header, const std::string& content) {
  return Crlf(header) + "\r\n\r\n" + content;
}

// A multipart/mixed message with boundary "b1" around `parts`, closed properly.
std::string Mixed(const std::vector<std::string>& parts, const std::string& closing = "--b1--\r\n") {
  // The line of text before the first delimiter is the preamble. It must not reach the body of a
  // message that decodes, but it does appear there when a message is refused as a whole, as in the
  // row with the partial part.
  std::string m = Crlf("From: a@example.org\nMime-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b1\"\n\n"
                       "This is a MIME message.\n");
  // No line end is added after a part, so each part must end with its own; otherwise the next
  // delimiter would not stand at the start of a line. An empty closing string gives a message that
  // breaks off in its last part.
  for (const auto& p : parts) m += "--b1\r\n" + p;
  return m + closing;
}

// In the body this part reads as an empty line, Hello and another empty line. The first of them is
// the line that separates header and content, which is kept for a part without transfer encoding;
// quoted-printable text loses its empty lines at both ends.
const std::string kText = Part("Content-Type: text/plain; charset=us-ascii", Crlf("Hello\n\n"));
const std::string kNamedPdf =
    Part("Content-Type: application/pdf; name=\"report.pdf\"\nContent-Transfer-Encoding: base64", kPdfLines);

// One row of the table. The files are listed in the order of their parts, since they are compared
// with the attachments in order and only then, by name, with the folder.
struct Case {
  const char* name;
  std::string message;
  bool ok;
  std::string body;
  Files files;
};

// A row with ok false still states a body: a message that cannot be decoded must keep its content
// readable, so the expected text is the undecoded one, delimiter lines and part headers included.
TEST(MsgDecoder, DecodesMessagesByTheirStructure) {
  // Two rows depend on lengths. A boundary of 254 characters makes a delimiter of 256 with its two
  // hyphens, just over the limit of 255. In the row for cut header lines, 28 characters up to "x="
  // and 230 more make 258, so the name parameter begins beyond the cut and the part counts as
  // unnamed text.
  const Case cases[] = {
      {"plain message without MIME fields",
       Crlf("From: a\nSubject: s\n\nHello\nWorld\n"), true, Crlf("\nHello\nWorld\n"), {}},
      {"no empty line: everything is header",
       Crlf("From: a\nSubject: s\n"), true, "", {}},
      {"text part and named Base64 part",
       Mixed({kText, kNamedPdf}), true, Crlf("\nHello\n\n"), {{"report.pdf", kPdf}}},
      {"version with a comment takes the single-part path",
       Crlf("Mime-Version: 1.0 (mailer)\nContent-Type: multipart/mixed; boundary=b1\n\npre\n--b1\n\nx\n--b1--\n"),
       true, Crlf("\npre\n--b1\n\nx\n--b1--\n"), {}},
      {"MIME single part with quoted-printable text",
       Crlf("Mime-Version: 1.0\nContent-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n\n"
            "\nCaf=E9 au =\nlait\n\n"),
       true, "Caf\xE9 au lait\r\n", {}},
      {"single part Base64 text goes to a time-stamp file",
       Crlf("Mime-Version: 1.0\nContent-Type: text/plain\nContent-Transfer-Encoding: base64\n\nSGVsbG8=\n"),
       true, "", {{"45000.5.dat", "Hello"}}},
      {"part without header is text",
       Mixed({Crlf("\nfirst\n"), kText}), true, Crlf("\nfirst\n\nHello\n\n"), {}},
      {"preamble and epilogue ignored",
       Mixed({kText}, Crlf("--b1--\nepilogue\n")), true, Crlf("\nHello\n\n"), {}},
      {"closing delimiter with a blank is an ordinary one",
       Mixed({kText}, Crlf("--b1-- \n\nafter\n")), true, Crlf("\nHello\n\n\nafter\n"), {}},
      {"delimiter lines match by their start",
       Mixed({kText}, Crlf("--b1xyz\n\nmore\n--b1--\n")), true, Crlf("\nHello\n\n\nmore\n"), {}},
      {"lines before the empty line of a part are its header",
       Mixed({Part("X-Note: n", Crlf("t\n"))}), true, Crlf("\nt\n"), {}},
      {"a line that is no field ends a part's header",
       Mixed({kText}, Crlf("--b1-- \nX-Note: n\nafter\n\nmore\n")), true, Crlf("\nHello\n\nafter\n\nmore\n"), {}},
      {"unnamed Base64 text part is a file",
       Mixed({kText, Part("Content-Type: text/plain\nContent-Transfer-Encoding: BASE64", Crlf("SGk=\n"))}),
       true, Crlf("\nHello\n\n"), {{"45000.5.dat", "Hi"}}},
      {"disposition filename replaces the type's name",
       Mixed({Part("Content-Type: application/pdf; name=a.pdf\nContent-Disposition: attachment; filename=b.pdf\n"
                   "Content-Transfer-Encoding: base64",
                   Crlf("SGk=\n"))}),
       true, "", {{"b.pdf", "Hi"}}},
      {"same name three times", Mixed({kNamedPdf, kNamedPdf, kNamedPdf}), true, "",
       {{"report.pdf", kPdf}, {"report(1).pdf", kPdf}, {"report(2).pdf", kPdf}}},
      {"folder parts are cut from names",
       Mixed({Part("Content-Type: text/plain; name=\"../../etc/passwd\"", Crlf("a\n")),
              Part("Content-Type: text/plain; name=\"C:\\Windows\\win.ini\"", Crlf("b\n")),
              Part("Content-Disposition: attachment; filename=\"/tmp/x/..\"", Crlf("c\n"))}),
       true, Crlf("\nc\n"), {{"passwd", Crlf("\na\n")}, {"win.ini", Crlf("\nb\n")}}},
      {"a name of dots is no name",
       Mixed({Part("Content-Type: application/octet-stream; name=\"...\"\nContent-Transfer-Encoding: base64",
                   Crlf("SGk=\n"))}),
       true, "", {{"45000.5.dat", "Hi"}}},
      {"named quoted-printable part is a CR LF text file",
       Mixed({Part("Content-Type: text/plain; name=n.txt\nContent-Transfer-Encoding: quoted-printable",
                   Crlf("\none=0Atwo=\n three\n\n"))}),
       true, "", {{"n.txt", Crlf("one\ntwo three\n")}}},
      {"nested alternative stays raw in the body",
       Mixed({Part("Content-Type: multipart/alternative; boundary=\"b2\"",
                   Crlf("--b2\nContent-Type: text/plain\n\nplain\n--b2\nContent-Type: text/html\n\n<p>x</p>\n--b2--\n")),
              kNamedPdf}),
       true,
       Crlf("\n--b2\nContent-Type: text/plain\n\nplain\n--b2\nContent-Type: text/html\n\n<p>x</p>\n--b2--\n"),
       {{"report.pdf", kPdf}}},
      {"only attachments leave an empty body", Mixed({kNamedPdf}), true, "", {{"report.pdf", kPdf}}},
      {"cut short: the last part runs to the end",
       Mixed({kText, Part("Content-Type: application/pdf; name=report.pdf\nContent-Transfer-Encoding: base64",
                          kPdfLines.substr(0, 78 * 6))},
             ""),
       true, Crlf("\nHello\n\n"), {{"report.pdf", kPdf.substr(0, 57 * 6)}}},
      {"partial part: nothing written, content raw",
       Mixed({kText, Part("Content-Type: message/partial; id=x", Crlf("x\n"))}), false,
       Crlf("\nThis is a MIME message.\n--b1\nContent-Type: text/plain; charset=us-ascii\n\nHello\n\n"
            "--b1\nContent-Type: message/partial; id=x\n\nx\n--b1--\n"),
       {}},
      {"multipart without boundary",
       Crlf("Mime-Version: 1.0\nContent-Type: multipart/mixed\n\nx\n"), false, Crlf("\nx\n"), {}},
      {"multipart without delimiter line",
       Crlf("Mime-Version: 1.0\nContent-Type: multipart/mixed; boundary=zz\n\nx\n"), false, Crlf("\nx\n"), {}},
      {"space before = in the boundary parameter",
       Crlf("Mime-Version: 1.0\nContent-Type: multipart/mixed; boundary =\"b1\"\n\n--b1\n\nx\n--b1--\n"),
       false, Crlf("\n--b1\n\nx\n--b1--\n"), {}},
      {"empty boundary takes the single-part path",
       Crlf("Mime-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"\"\n\n--\nx\n"), true,
       Crlf("\n--\nx\n"), {}},
      {"delimiter over 255 characters never matches",
       Crlf("Mime-Version: 1.0\nContent-Type: multipart/mixed; boundary=" + std::string(254, 'q') + "\n\n--" +
            std::string(254, 'q') + "\n\nx\n"),
       false, Crlf("\n--" + std::string(254, 'q') + "\n\nx\n"), {}},
      {"part header lines are cut at 255 characters",
       Mixed({Part("Content-Type: text/plain; x=" + std::string(230, 'x') + "; name=lost.txt", Crlf("t\n"))}),
       true, Crlf("\nt\n"), {}},
      {"lone LF and CR line ends become CR LF",
       "Mime-Version: 1.0\nContent-Type: multipart/mixed; boundary=b1\n\n--b1\rContent-Type: text/plain; "
       "name=t.txt\n\none\rtwo\n--b1\n\nthree\r\n--b1--\n",
       true, Crlf("\nthree\n"), {{"t.txt", Crlf("\none\ntwo\n")}}},
      {"a header that runs straight into its text keeps the text",
       Crlf("From: a\nSubject: s\nHello there,\nMessage-ID: <in-the-text@x>\n\nbye\n"), true,
       Crlf("Hello there,\nMessage-ID: <in-the-text@x>\n\nbye\n"), {}},
      {"a continuation without colon stays in the header", Crlf("Subject: s\n folded\n\nbody\n"), true,
       Crlf("\nbody\n"), {}},
      {"a zero byte is text: the text and the attachment after it are kept",
       Mixed({Part("Content-Type: text/plain", std::string("be\0fore\r\n\0\r\n", 11)), kNamedPdf}), true,
       std::string("\r\nbe\0fore\r\n\0\r\n", 14), {{"report.pdf", kPdf}}},
      {"a zero byte in a named text part and in its name",
       Mixed({Part(std::string("Content-Type: text/plain; name=\"z\0.txt\"", 38), std::string("a\0b\r\n", 5))}),
       true, "", {{"z_.txt", std::string("\r\na\0b\r\n", 7)}}},
      {"control characters in a name become _",
       Mixed({Part("Content-Type: text/plain; name=\"a\x1b]0;owned\x07\x7f.txt\"", Crlf("a\n"))}), true, "",
       {{"a_]0;owned__.txt", Crlf("\na\n")}}},
      {"a name that is the variant of another",
       Mixed({Part("Content-Type: text/plain; name=x.bin", Crlf("1\n")),
              Part("Content-Type: text/plain; name=x(1).bin", Crlf("2\n")),
              Part("Content-Type: text/plain; name=x.bin", Crlf("3\n"))}),
       true, "", {{"x.bin", Crlf("\n1\n")}, {"x(1).bin", Crlf("\n2\n")}, {"x(2).bin", Crlf("\n3\n")}}},
      {"other transfer encodings are left as they are",
       Mixed({Part("Content-Type: text/plain\nContent-Transfer-Encoding: base64 (really)", Crlf("SGk=\n")),
              Part("Content-Transfer-Encoding: 8bit", Crlf("=41\n"))}),
       true, Crlf("\nSGk=\n\n=41\n"), {}},
  };
  for (const auto& c : cases) {
    // Each row gets its own folder. Several rows expect 45000.5.dat or report.pdf, and in a shared
    // folder the later ones would get a numbered name instead.
    TempDir dir;
    const DecodeResult r = DecodeInto(dir, c.message);
    EXPECT_EQ(r.ok, c.ok) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.files, c.files) << c.name;
    // The folder must hold the listed files and nothing else. For the rows that fail the list is
    // empty, so this also shows that no partly written file stays behind.
    std::vector<std::string> expected_names;
    for (const auto& f : c.files) expected_names.push_back(f.first);
    std::sort(expected_names.begin(), expected_names.end());
    EXPECT_EQ(r.folder_names, expected_names) << c.name;
  }
}

// Folded header lines stay separate in Headers, with their leading blank or tab, yet the fields
// are read across the fold: the boundary and the name p.png both stand on continuation lines. The
// media type keeps the case it was written in, while the encoding is recognized in any case used
// here.
TEST(MsgDecoder, KeepsHeaderLinesAsReceivedAndReadsPartFields) {
  const std::string message =
      Crlf("Received: from x\n\tby y\nMime-Version: 1.0\nContent-Type: multipart/mixed;\n boundary=b1\n\n"
           "--b1\nContent-Type: Text/Plain;charset=x\nContent-Transfer-Encoding: Quoted-Printable\n\nq\n"
           "--b1\nContent-Type: image/png\n  ; name=\"p.png\"\nContent-Transfer-Encoding: base64\n\nSGk=\n--b1--\n");
  TempDir dir;
  TMemoryStream source;
  source.Write(message);
  TMsgDecoder decoder(source, dir.Path(), testing::TestFiles());
  ASSERT_TRUE(decoder.Decode());
  EXPECT_EQ(decoder.Headers, (LineList{"Received: from x", "\tby y", "Mime-Version: 1.0",
                                       "Content-Type: multipart/mixed;", " boundary=b1"}));
  ASSERT_EQ(decoder.Sections().size(), 2u);
  EXPECT_EQ(decoder.Sections()[0].ContentType, "Text/Plain");
  EXPECT_EQ(decoder.Sections()[0].Encoding, TSection::QuotedPrintable);
  EXPECT_EQ(decoder.Sections()[1].ContentType, "image/png");
  EXPECT_EQ(decoder.Sections()[1].FileName, "p.png");
  EXPECT_EQ(decoder.Sections()[1].Encoding, TSection::Base64);
  EXPECT_EQ(decoder.Body, (LineList{"q"}));
  EXPECT_EQ(decoder.Attachments, (LineList{dir.Path() + "\\p.png"}));
  EXPECT_EQ(decoder.Folder(), dir.Path() + "\\");
}

TEST(MsgDecoder, FieldsAfterManyHeaderLinesAreFound) {
  // A header of common size is searched as views of its lines, a larger one where it lies: the
  // fields after its other lines are found either way, in the message header and in a part's.
  for (const int lines : {1, 1022, 1023, 1024, 1025, 3000}) {
    std::string filler;
    // Two fields follow the filler in each header built below, so the loop makes two lines fewer
    // than the wanted count: 1022 fillers for 1024. For a count of 1 it does not run, and the
    // header has just its two fields.
    for (int i = 0; i < lines - 2; ++i) filler += "X-Filler-" + std::to_string(i) + ": f\n";
    const std::string single =
        Crlf(filler + "Mime-Version: 1.0\nContent-Transfer-Encoding: quoted-printable\n\nCaf=E9\n");
    const std::string multi =
        Crlf(filler + "Mime-Version: 1.0\nContent-Type: multipart/mixed; boundary=b1\n\n--b1\n") +
        Part(filler + "Content-Type: text/plain; name=\"n.txt\"\nContent-Transfer-Encoding: base64", Crlf("SGk=\n")) +
        "--b1--\r\n";
    TempDir dir;
    const DecodeResult one = DecodeInto(dir, single);
    EXPECT_TRUE(one.ok) << lines;
    EXPECT_EQ(one.body, "Caf\xE9\r\n") << lines;
    // The same folder can serve again because the first message has only body text and writes no
    // file, so n.txt is still free.
    const DecodeResult parts = DecodeInto(dir, multi);
    EXPECT_TRUE(parts.ok) << lines;
    EXPECT_EQ(parts.files, (Files{{"n.txt", "Hi"}})) << lines;
  }
}

// Nothing moves the stream back after the write, so the decoder itself must begin at the start of
// the data.
TEST(MsgDecoder, ReadsTheSourceFromItsStartAndKeepsZeroBytes) {
  TempDir dir;
  TMemoryStream source;
  using namespace std::string_literals;
  // The s suffix matters: it makes a string of the literal's full length, where a plain C string
  // would end at the first zero byte and the rest of the message would be lost before decoding.
  source.Write("Subject: s\0t\r\n\r\nkept\r\n\0kept too\r\n"s);
  TMsgDecoder decoder(source, dir.Path(), testing::TestFiles());
  EXPECT_TRUE(decoder.Decode());
  EXPECT_EQ(decoder.Headers, (LineList{"Subject: s\0t"s}));
  EXPECT_EQ(decoder.Body, (LineList{"", "kept", "\0kept too"s}));
}

TEST(MsgDecoder, RunsTheEventHookWhileDecoding) {
  const std::string message = Mixed({kNamedPdf, Part("Content-Transfer-Encoding: quoted-printable", Crlf("a=\nb\nc\n"))});
  TempDir dir;
  TMemoryStream source;
  source.Write(message);
  TMsgDecoder decoder(source, dir.Path(), testing::TestFiles());
  int calls = 0;
  decoder.ProcessEvents = [&] { ++calls; };
  ASSERT_TRUE(decoder.Decode());
  // The Base64 part accounts for one call per encoded line. The quoted-printable part adds two
  // although it has three lines, because the soft break joins a and b into one line, followed by
  // c.
  EXPECT_EQ(calls, static_cast<int>(SplitLines(kPdfLines).size()) + 2);
}

TEST(MsgDecoder, NeverReplacesOrFollowsExistingNames) {
  TempDir dir;
  TempDir outside;
  ASSERT_TRUE(WriteWholeFile(dir.File("report.pdf"), "OLD"));
  std::filesystem::create_directory(dir.File("report(1).pdf"));
  // The link points to a file that does not exist. A check that follows links would take notes.txt
  // for free, and opening it would create planted.txt in the other folder, which the last
  // expectation rules out.
  std::filesystem::create_symlink(outside.File("planted.txt"), dir.File("notes.txt"));
  const std::string message =
      Mixed({kNamedPdf, Part("Content-Type: text/plain; name=notes.txt", Crlf("n\n"))});
  const DecodeResult r = DecodeInto(dir, message);
  EXPECT_TRUE(r.ok);
  // report.pdf is taken by a file and report(1).pdf by a directory, so the first free variant is
  // number 2. For notes.txt the link alone counts as taken, which leaves number 1.
  EXPECT_EQ(r.files, (Files{{"report(2).pdf", kPdf}, {"notes(1).txt", Crlf("\nn\n")}}));
  EXPECT_EQ(FileText(dir.File("report.pdf")), "OLD");
  EXPECT_TRUE(outside.Names().empty());
}

TEST(MsgDecoder, NeverGivesTheProgramsFilesToAnAttachment) {
  // The reserved paths given to the one decoder, and shared by decoders of several folders (the
  // files of all the jobs of a command file, resolved once): the same names are reserved.
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "shared" : "given to the decoder");
    TempDir dir;
    TempDir other;
    auto named = [](const std::string& name) {
      return Part("Content-Type: application/octet-stream; name=\"" + name + "\"\nContent-Transfer-Encoding: base64",
                  Crlf("SGk=\n"));
    };
    std::filesystem::create_directory_symlink(dir.Path(), other.File("link"));
    // A log file named through a link elsewhere whose file in the storage folder does not exist yet,
    // and one through two links.
    std::filesystem::create_symlink(dir.File("real.log"), other.File("run.log"));
    // Reserving second.log has to lead through run.log to real.log in the storage folder, a file
    // that does not exist yet. Only the final target is withheld there: an attachment called
    // run.log keeps its name.
    std::filesystem::create_symlink(other.File("run.log"), other.File("second.log"));
    // This link has a relative target, which counts from the folder of the link and not from the
    // current folder. It leads to deep.log beside it and from there to deep-target.log in the
    // storage folder.
    std::filesystem::create_symlink("deep.log", other.File("relative.log"));
    std::filesystem::create_symlink(dir.File("deep-target.log"), other.File("deep.log"));
    const std::string relative = std::filesystem::relative(dir.Path(), std::filesystem::current_path()).string();
    const std::string message =
        Mixed({named("uids.dat"), named("headers.ini"), named("index.ini"), named("linked.ini"), named("brivel.ini"),
               named("other.ini"), named("real.log"), named("run.log"), named("deep-target.log")});
    // Written the way the store joins them: the register directly after the folder, the index after
    // a separator (here a doubled one); the folder also reached through a link and by a path relative
    // to the current folder; one reserved file in another folder.
    const std::vector<std::string> reserved = {dir.Path() + "/" + "uids.dat", dir.Path() + "/\\headers.ini",
                                               dir.Path() + "/./index.ini",   other.File("link") + "\\linked.ini",
                                               relative + "/brivel.ini",      other.Path() + "/other.ini",
                                               other.File("second.log"),      other.File("relative.log")};
    DecodeResult r;
    if (shared) {
      auto paths = std::make_shared<SharedReservedPaths>(reserved);
      // A decoder of the other folder asks first, as an earlier job's would.
      const DecodeResult earlier = DecodeInto(other, Mixed({named("other.ini"), named("fresh.bin")}), {}, paths);
      EXPECT_EQ(earlier.files, (Files{{"other(1).ini", "Hi"}, {"fresh.bin", "Hi"}}));
      // The reserved list stays empty here, so every withheld name comes from the shared object,
      // which has by now already answered for another folder.
      r = DecodeInto(dir, message, {}, paths);
    } else {
      r = DecodeInto(dir, message, reserved);
    }
    EXPECT_TRUE(r.ok);
    // Only other.ini and run.log keep their names, since the reserved files called that lie in the
    // other folder. The remaining seven are reached in the storage folder by a doubled separator,
    // a dot, a link or a relative path.
    EXPECT_EQ(r.files, (Files{{"uids(1).dat", "Hi"},
                              {"headers(1).ini", "Hi"},
                              {"index(1).ini", "Hi"},
                              {"linked(1).ini", "Hi"},
                              {"brivel(1).ini", "Hi"},
                              {"other.ini", "Hi"},
                              {"real(1).log", "Hi"},
                              {"run.log", "Hi"},
                              {"deep-target(1).log", "Hi"}}));
  }
}

TEST(MsgDecoder, SharedReservedPathsSeeAFolderMadeAfterThemAtEachQuestion) {
  // The run's paths are resolved at the first attachment of the run; a folder of one of them that
  // is made later (here a link to the storage folder of a later job) still reserves its names.
  TempDir dir;
  TempDir other;
  auto named = [](const std::string& name) {
    return Part("Content-Type: application/octet-stream; name=\"" + name + "\"\nContent-Transfer-Encoding: base64",
                Crlf("SGk=\n"));
  };
  auto paths = std::make_shared<SharedReservedPaths>(std::vector<std::string>{other.File("later") + "/late.log"});
  // The reserved path lies in a folder that does not exist yet, so late.log directly in the other
  // folder is free. This call must come before the link is made, as it is the first question put
  // to the shared paths.
  EXPECT_EQ(DecodeInto(other, Mixed({named("late.log")}), {}, paths).files, (Files{{"late.log", "Hi"}}));
  std::filesystem::create_directory_symlink(dir.Path(), other.File("later"));
  // The same shared object is asked again. The link now leads into this folder, so late.log is
  // withheld although it was not at the first question.
  EXPECT_EQ(DecodeInto(dir, Mixed({named("late.log")}), {}, paths).files, (Files{{"late(1).log", "Hi"}}));
}

TEST(MsgDecoder, UnnamedBase64PartIsNamedByTheClock) {
  TempDir dir;
  TMemoryStream source;
  source.Write(Crlf("Mime-Version: 1.0\nContent-Transfer-Encoding: base64\n\nSGk=\n"));
  // TimeStamp is not replaced here, so the name comes from the decoder's own clock and only its
  // form and range can be checked.
  TMsgDecoder decoder(source, dir.Path(), testing::TestFiles());
  ASSERT_TRUE(decoder.Decode());
  ASSERT_EQ(decoder.Attachments.size(), 1u);
  const std::string name(FileNamePart(decoder.Attachments[0]));
  // A day count after the year 2020 (43831), with or without a fraction.
  EXPECT_TRUE(name.ends_with(".dat")) << name;
  // The conversion stops at the first character that cannot belong to the number, so the ending
  // does no harm: 45000.5.dat gives 45000.5.
  EXPECT_GT(std::stod(name), 43831.0) << name;
  EXPECT_EQ(name.substr(0, name.size() - 4).find_first_not_of("0123456789.,"), std::string::npos) << name;
}

// Long parts are decoded a batch of lines at a time; what a batch leaves open (a soft-broken
// paragraph, a CR whose LF comes with the next batch) is joined as in one piece.
TEST(MsgDecoder, LongPartsDecodeAlikeAcrossTheirBatches) {
  std::string qp;
  std::string text;  // what the quoted-printable lines decode to, as lines with CR LF
  for (int i = 1; i <= 4001; ++i) {
    if (i == 2000) {
      qp += "end of a batch=0D=\r\n";  // decodes to a CR, continued by the next batch
    } else if (i == 2001) {
      qp += "=0Anext batch\r\n";
      text += "end of a batch\r\nnext batch\r\n";
    } else if (i == 4000) {
      qp += "soft=\r\n";
    } else if (i == 4001) {
      qp += "continued\r\n";
      text += "softcontinued\r\n";
    } else {
      qp += "line " + std::to_string(i) + " caf=C3=A9\r\n";
      text += "line " + std::to_string(i) + " caf\xC3\xA9\r\n";
    }
  }
  // At 57 bytes a line this gives 4500 full Base64 lines and a last one with 5 bytes, which needs
  // padding.
  const std::string data = testing::AllBytes(4500 * 57 + 5);
  const std::string message =
      Mixed({Part("Content-Type: text/plain\nContent-Transfer-Encoding: quoted-printable", qp),
             Part("Content-Type: text/plain; name=\"notes.txt\"\nContent-Transfer-Encoding: quoted-printable", qp),
             Part("Content-Type: application/octet-stream; name=\"big.bin\"\nContent-Transfer-Encoding: base64",
                  Base64Lines(data))});
  TempDir dir;
  const DecodeResult r = DecodeInto(dir, message);
  EXPECT_TRUE(r.ok);
  // Compared as a truth value, so that a difference prints the short note and not the whole text.
  EXPECT_TRUE(r.body == text) << "the body differs";
  ASSERT_EQ(r.files.size(), 2u);
  EXPECT_EQ(r.files[0].first, "notes.txt");
  EXPECT_TRUE(r.files[0].second == text) << "the text attachment differs";
  EXPECT_EQ(r.files[1].first, "big.bin");
  EXPECT_TRUE(r.files[1].second == data) << "the Base64 attachment differs";
}

TEST(MsgDecoder, FailedPartAndLaterPartsStayInTheBody) {
  // An invalid Base64 character in the second attachment: the first stays written, the rest of the
  // message reaches the body undecoded.
  const std::string bad = Part("Content-Type: image/gif; name=bad.gif\nContent-Transfer-Encoding: base64",
                               Crlf("R0lG\nR0l*\n"));
  const std::string tail = Part("Content-Type: text/plain", Crlf("bye\n"));
  TempDir dir;
  const DecodeResult r = DecodeInto(dir, Mixed({kText, kNamedPdf, bad, tail}));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.files, (Files{{"report.pdf", kPdf}}));
  // The first line of the bad part is valid and the error comes in the second, yet no bad.gif may
  // remain in the folder.
  EXPECT_EQ(r.folder_names, (std::vector<std::string>{"report.pdf"}));
  // The parts before the error are handled as usual, so the decoded attachment is absent from the
  // body. From the failed part on, the raw content of each part follows its separating empty line,
  // without delimiter lines or part headers.
  EXPECT_EQ(r.body, Crlf("\nHello\n\n\nR0lG\nR0l*\n\nbye\n"));
}

TEST(MsgDecoder, AttachmentThatCannotBeWrittenLeavesNoFileAndKeepsTheRest) {
  // A file-size limit makes the large second attachment fail half-way, as a full disk would.
  const std::string large = testing::AllBytes(20000);
  const std::string large_lines = Base64Lines(large);
  const std::string big_part =
      Part("Content-Type: application/zip; name=big.zip\nContent-Transfer-Encoding: base64", large_lines);
  const std::string tail = Part("Content-Type: text/plain", Crlf("bye\n"));
  const std::string message = Mixed({kText, kNamedPdf, big_part, tail});

  TempDir dir;
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default this signal ends the process when a write goes past the limit. Ignored, it lets the
  // write fail with an error that the decoder can handle.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = saved;
  // The limit lies between the two attachments: 700 bytes fit, 20000 do not. Only the soft limit
  // is lowered, so the process may raise it again afterwards.
  limited.rlim_cur = 8192;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  const DecodeResult r = DecodeInto(dir, message);
  // Both settings hold for the whole process, so they are put back before the first check and
  // before other tests write files.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);

  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.files, (Files{{"report.pdf", kPdf}}));
  EXPECT_EQ(r.folder_names, (std::vector<std::string>{"report.pdf"}));
  EXPECT_EQ(r.body, Crlf("\nHello\n\n") + "\r\n" + large_lines + Crlf("\nbye\n"));
}

TEST(MsgDecoder, FolderIsJoinedAsTextWithABackslash) {
  TempDir dir;
  std::filesystem::create_directory(dir.File("in"));
  const std::string message =
      Crlf("Mime-Version: 1.0\nContent-Type: text/plain; name=a.txt\n\nx\n");
  // All three spellings name the same directory, so the attachments of the three rounds compete
  // for a.txt.
  for (const std::string& folder : {dir.Path() + "/in", dir.Path() + "\\in\\", dir.Path() + "/in/"}) {
    TMemoryStream source;
    source.Write(message);
    TMsgDecoder decoder(source, folder, testing::TestFiles());
    ASSERT_TRUE(decoder.Decode()) << folder;
    ASSERT_EQ(decoder.Attachments.size(), 1u);
    EXPECT_EQ(decoder.Attachments[0].substr(0, folder.size()), folder);
    // From the second round on this also shows that the section's FileName holds the name finally
    // chosen, such as a(1).txt, and not the one in the message.
    EXPECT_TRUE(decoder.Attachments[0].ends_with("\\" + decoder.Sections()[0].FileName)) << folder;
    EXPECT_EQ(FileText(NativePath(decoder.Attachments[0])), Crlf("\nx\n"));
  }
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.File("in"))) names.push_back(e.path().filename());
  // A directory is listed in no fixed order. Sorted by character, the opening parenthesis comes
  // before the dot, so a.txt is last.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a(1).txt", "a(2).txt", "a.txt"}));
}

}  // namespace
}  // namespace brivel
