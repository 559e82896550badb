/*
 * Tests an ini file reader and writer on real files in a temporary folder, and the byte rules
 * behind it on plain strings. A test usually puts down exact bytes, reads or writes through a
 * TIniFile, then compares the bytes on disk and the values read back. Reads go both through the
 * object that wrote and through a new one on the same path, since the writer may answer from what
 * it holds while the new object has nothing but the file. Inode numbers tell a write in place from
 * a rewrite, and a lowered file size limit makes writes fail partway. Names and lengths in the
 * tables are chosen to hit exact byte counts, so count again before changing one.
 */
#include "platform/ini/ini_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/ini/ini_layout.h"
#include "platform/ini/ini_syntax.h"
#include "platform/os/file_system.h"
#include "platform/os/files.h"

namespace brivel {
namespace {

// While it lives, a write that would make a file longer than the limit Set gives fails (EFBIG,
// SIGXFSZ ignored); the old limit and the signal's handler come back when it ends, also when an
// assertion ends the test early.
class FileSizeLimit {
 public:
  // Members are set up in the order they are declared, not in the order written here: old_ is
  // zeroed first, then getrlimit fills it while ok_ is computed. Were ok_ declared before old_,
  // the zeroing would wipe the limit just read, and Lift would later set a limit of 0.
  FileSizeLimit() : old_handler_(std::signal(SIGXFSZ, SIG_IGN)), ok_(::getrlimit(RLIMIT_FSIZE, &old_) == 0) {}
  ~FileSizeLimit() {
    // The limit goes back while SIGXFSZ is still ignored. With the handler restored first, a write
    // past the limit in between could end the process instead of failing with EFBIG.
    Lift();
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool Set(rlim_t bytes) {
    struct rlimit limit = old_;
    // Just the soft limit is lowered. The hard limit stays as it was read, because an ordinary
    // process may raise its soft limit back up to the hard one but may not raise the hard one
    // again, and Lift depends on that.
    limit.rlim_cur = bytes;
    return ok_ && ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  bool Lift() { return ok_ && ::setrlimit(RLIMIT_FSIZE, &old_) == 0; }

 private:
  void (*old_handler_)(int);
  struct rlimit old_ {};
  bool ok_;
};

// Gives each test a folder of its own, so that fixed names such as "full.ini" can be used in
// several tests, and DirEntries can show that a write left no second file behind.
class IniTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the name it chose over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/ini_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // A missing file gives "<missing>", which keeps it apart from an empty file. The batch test
  // counts on this text: its case of an empty batch expects it as the one visible line.
  std::string Slurp(const std::string& path) const { return ReadWholeFile(path).value_or("<missing>"); }
  void Put(const std::string& path, const std::string& bytes) const {
    // A failed ASSERT leaves this helper alone and not the test that called it. The test is still
    // marked as failed but runs on. ASSERT also needs a function that returns void.
    ASSERT_TRUE(WriteWholeFile(path, bytes));
  }
  std::vector<std::string> DirEntries() const {
    std::vector<std::string> names;
    // The iterator gives names in no fixed order, so the tests compare the result with an empty
    // list or with a single name. A test expecting two names would have to sort them first.
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      names.push_back(entry.path().filename());
    }
    return names;
  }

  std::string dir_;
  PosixFileSystem fs;
};

// The lines a reader sees: split at CR LF, LF and CR, without trailing blanks, blank lines left
// out.
std::vector<std::string> VisibleLines(const std::string& bytes) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t eol;
    size_t end = ini::FindLineEnd(bytes, pos, &eol);
    std::string line = bytes.substr(pos, end - pos);
    // For a line of blanks alone find_last_not_of gives npos, and npos + 1 wraps to 0, so the
    // whole line is erased and then left out below. Blanks at the front of a line that holds text
    // are kept.
    line.erase(line.find_last_not_of(" \t") + 1);
    if (!line.empty()) lines.push_back(line);
    // The loop always moves on: FindLineEnd gives an `eol` of 0 just when it found no line end,
    // and then `end` is the size of the text and the loop stops. With "a\r\nb" the positions are
    // 0, 3 and 4.
    pos = end + eol;
  }
  return lines;
}

// Checks both halves of the pair, so that a lone CR, a lone LF and a swapped LF CR all fail. For
// "a\n\r" the LF at 1 has "a" before it, which gives false. A text without line ends passes, as
// does a last line that has none.
bool AllLineEndsCrLf(const std::string& bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' && (i + 1 == bytes.size() || bytes[i + 1] != '\n')) return false;
    if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) return false;
  }
  return true;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The pairs as WriteStrings takes them, viewing `pairs`.
std::vector<TIniFile::KeyValue> KeyValues(const Pairs& pairs) {
  std::vector<TIniFile::KeyValue> keys;
  // Bound by reference on purpose: a copy of the pair would be gone after each round and leave the
  // views pointing at nothing. For the same reason `pairs` must outlive the result.
  for (const auto& [key, value] : pairs) keys.push_back({key, value});
  return keys;
}

// Gives 0 when there is no such file. A file written in place keeps its inode, while one replaced
// by a new file under the same name gets another, so comparing the number before and after a write
// shows whether the file was rewritten.
ino_t InodeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// ---- Reading ----

TEST_F(IniTest, ReadsHandWrittenFilesWithEveryLineEnd) {
  // One file with the odd spellings a person might type. "top" stands before any header, "[setup]"
  // repeats "[ Setup ]" in other letters, "[unclosed" has no bracket at its end, and "[x]" has
  // text after it. The order matters to the expected values, as the first of two equal keys wins.
  const std::vector<std::string> lines = {
      "top=before any section",
      "[ Setup ]",
      "  a   =   spaced value  ",
      "B=Upper",
      "\tquoted = \"  inside  \" ",
      "single='x'",
      "unpaired=\"x",
      "lonequote=\"",
      "emptyquotes=\"\"",
      "mixedquotes=\"x'",
      "empty=",
      ";commented=1",
      "  ; indented=1",
      "no equals sign",
      "",
      "   ",
      "dup=first",
      "dup=second",
      "eq=a=b",
      "long=" + std::string(3000, 'v'),
      "[Other]",
      "only=other",
      "[setup]",
      "dup=third",
      "later=from the later duplicate",
      "[unclosed",
      "u=1",
      "[x] trailing ; text",
      "t=1",
  };
  struct Case {
    const char* section;
    const char* key;
    std::string expected;
  };
  // "<default>" means not found, which sets it apart from "empty" and "emptyquotes", found with an
  // empty value. "dup" gives "first" although two more follow, one of them in the later [setup],
  // yet "later" is found there, so a repeated section adds keys and overrides none. "top" cannot
  // be reached even with an empty section name. A lone quotation mark stays, since a pair needs
  // two characters.
  const Case cases[] = {
      {"Setup", "a", "spaced value"},
      {"SETUP", "A", "spaced value"},
      {"  setup ", " a\t", "spaced value"},
      {"setup", "b", "Upper"},
      {"Setup", "quoted", "  inside  "},
      {"Setup", "single", "x"},
      {"Setup", "unpaired", "\"x"},
      {"Setup", "lonequote", "\""},
      {"Setup", "emptyquotes", ""},
      {"Setup", "mixedquotes", "\"x'"},
      {"Setup", "empty", ""},
      {"Setup", "commented", "<default>"},
      {"Setup", ";commented", "<default>"},
      {"Setup", "indented", "<default>"},
      {"Setup", "no equals sign", "<default>"},
      {"Setup", "dup", "first"},
      {"Setup", "eq", "a=b"},
      {"Setup", "long", std::string(2047, 'v')},
      {"Setup", "later", "from the later duplicate"},
      {"Setup", "top", "<default>"},
      {"", "top", "<default>"},
      {"Other", "only", "other"},
      {"Other", "a", "<default>"},
      {"unclosed", "u", "1"},
      {"x", "t", "1"},
      {"Missing", "a", "<default>"},
  };
  // Three line ends, each with and without one after the last line, make six files with the same
  // expected reads. Without the final one "t=1" runs to the end of the file and must still be
  // found.
  for (std::string eol : {"\r\n", "\n", "\r"}) {
    for (bool final_eol : {true, false}) {
      std::string text;
      for (size_t i = 0; i < lines.size(); ++i) {
        text += lines[i];
        if (i + 1 < lines.size() || final_eol) text += eol;
      }
      Put(Path("hand.ini"), text);
      TIniFile ini(fs, Path("hand.ini"));
      for (const auto& c : cases) {
        EXPECT_EQ(ini.ReadString(c.section, c.key, "<default>"), c.expected)
            << "[" << c.section << "] " << c.key << " eol=" << testing::PrintToString(eol)
            << " final=" << final_eol;
      }
    }
  }
}

TEST_F(IniTest, OddFiles) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* section;
    const char* key;
    const char* expected;
  };
  // The text with a zero byte is given a length because a string made from the bare literal would
  // stop after "k=a". The 15 bytes take in the literal's own closing zero, so the file ends in a
  // line of that single byte, which holds no "=" and is ignored. In the LF CR case each CR ends an
  // empty line of its own, so "k=1" is still a line by itself.
  const Case cases[] = {
      {"empty file", "", "s", "k", "<default>"},
      {"byte-order mark", "\xEF\xBB\xBF[s]\r\nk=1\r\n", "s", "k", "1"},
      {"header without line end", "[s]", "s", "k", "<default>"},
      {"zero byte is an ordinary byte", std::string("[s]\nk=a\0b\nm=2\n", 15), "s", "m", "2"},
      {"CR LF split as LF CR", "[s]\n\rk=1\n\r", "s", "k", "1"},
      {"only sections", "[s]\r\n[t]\r\n", "t", "k", "<default>"},
  };
  for (const auto& c : cases) {
    Put(Path("odd.ini"), c.bytes);
    TIniFile ini(fs, Path("odd.ini"));
    EXPECT_EQ(ini.ReadString(c.section, c.key, "<default>"), c.expected) << c.name;
  }
}

TEST_F(IniTest, MissingFileGivesDefaultsAndIsNotCreated) {
  // Several folders of the path are missing, not just the file. The DirEntries check at the end of
  // the test covers this object too: had it made the folder "no", that name would show up.
  const std::string path = Path("no/such/folder/x.ini");
  TIniFile ini(fs, path);
  EXPECT_EQ(ini.FileName(), path);
  EXPECT_EQ(ini.ReadString("Setup", "a", "dflt"), "dflt");
  EXPECT_EQ(ini.ReadInteger("Setup", "t", 5000), 5000);
  EXPECT_TRUE(ini.ReadBool("Setup", "b", true));
  EXPECT_FALSE(ini.ReadBool("Setup", "b", false));

  TIniFile beside(fs, Path("x.ini"));
  EXPECT_EQ(beside.ReadString("Setup", "a", ""), "");
  EXPECT_TRUE(DirEntries().empty());
}

TEST_F(IniTest, IntegerAndTruthRules) {
  struct Case {
    const char* text;
    int32_t expected;  // with the default 77
  };
  // 77 is the value of no text here, so it always stands for a text that was turned down.
  // "0x0000000010" has more than eight digits but is fine, as the bound is on the value and not on
  // the length. "-0x10" does not begin with "0x", so it is read as decimal and stops at the "x".
  // "-2147483648" passes while "2147483648" does not, because the magnitude 2^31 is allowed just
  // with a minus. "\"42\"" is a number because the quotation marks go before the text is parsed.
  const Case cases[] = {
      {"0x1388", 5000},       {"0X1f", 31},          {"0x0000000010", 16},
      {"0x7FFFFFFF", 2147483647}, {"0x80000000", INT32_MIN}, {"0xFFFFFFFF", -1},
      {"0x100000000", 77},    {"0x", 77},            {"0xG", 77},
      {"0x1G", 77},           {"-0x10", 77},         {"42", 42},
      {"  42  ", 42},         {"\"42\"", 42},        {"+5", 5},
      {"-5", -5},             {"007", 7},            {"-0", 0},
      {"2147483647", 2147483647}, {"2147483648", 77}, {"-2147483648", INT32_MIN},
      {"-2147483649", 77},    {"99999999999999999999", 77}, {"12abc", 77},
      {"30s", 77},            {"1 2", 77},           {"abc", 77},
      {"", 77},               {"-", 77},             {"+", 77},
      {"0", 0},
  };
  std::string text = "[n]\r\n";
  // Each text gets a key named by its number, k0, k1 and so on, so one file serves all cases and
  // the loop below can ask for each by the same number.
  for (size_t i = 0; i < std::size(cases); ++i) {
    text += "k" + std::to_string(i) + "=" + cases[i].text + "\r\n";
  }
  Put(Path("n.ini"), text);
  TIniFile ini(fs, Path("n.ini"));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(ini.ReadInteger("n", "k" + std::to_string(i), 77), cases[i].expected)
        << "text " << testing::PrintToString(cases[i].text);
  }
  EXPECT_EQ(ini.ReadInteger("n", "missing", -3), -3);

  Put(Path("b.ini"), "[s]\r\nzero=0\r\none=1\r\ntwo=2\r\nneg=-1\r\nword=yes\r\nempty=\r\nhex=0x0\r\n");
  TIniFile flags(fs, Path("b.ini"));
  // The default given is the opposite of the expected answer here and in the next four checks;
  // otherwise a value that was not understood would pass unnoticed.
  EXPECT_FALSE(flags.ReadBool("s", "zero", true));
  EXPECT_FALSE(flags.ReadBool("s", "hex", true));
  EXPECT_TRUE(flags.ReadBool("s", "one", false));
  EXPECT_TRUE(flags.ReadBool("s", "two", false));
  EXPECT_TRUE(flags.ReadBool("s", "neg", false));
  // A text that is no number, an empty one and a missing key all give the default. Both defaults
  // are tried, since a single one could not be told from a fixed answer.
  for (const char* key : {"word", "empty", "missing"}) {
    EXPECT_TRUE(flags.ReadBool("s", key, true)) << key;
    EXPECT_FALSE(flags.ReadBool("s", key, false)) << key;
  }
}

// ---- Writing ----

TEST_F(IniTest, WritePlacesSectionsAndKeys) {
  const std::string path = Path("w.ini");
  TIniFile ini(fs, path);
  ASSERT_TRUE(ini.WriteString("a", "x", "1"));
  EXPECT_EQ(Slurp(path), "[a]\r\nx=1\r\n");
  ASSERT_TRUE(ini.WriteString("b", "y", "2"));
  ASSERT_TRUE(ini.WriteString("B", "Z", "3"));
  EXPECT_EQ(Slurp(path), "[a]\r\nx=1\r\n[b]\r\ny=2\r\nZ=3\r\n");

  ASSERT_TRUE(ini.WriteString("A", "X", "10"));      // case-blind replace, longer value; "x" kept
  ASSERT_TRUE(ini.WriteString(" a ", "w", "4"));     // new key after the last key of [a]
  ASSERT_TRUE(ini.WriteInteger("b", "n", -5));
  ASSERT_TRUE(ini.WriteString("b", "y", ""));        // shorter value, in place
  ASSERT_TRUE(ini.WriteString("a", "  spaced  ", "v"));
  // From here on the visible lines are compared and not the exact bytes: a longer value or a new
  // key in the middle section may have left spare blanks, and the shorter value of "y" may be
  // filled up with them.
  const std::string bytes = Slurp(path);
  EXPECT_TRUE(AllLineEndsCrLf(bytes));
  EXPECT_EQ(VisibleLines(bytes),
            (std::vector<std::string>{"[a]", "x=10", "w=4", "spaced=v", "[b]", "y=", "Z=3", "n=-5"}));
  EXPECT_EQ(ini.ReadString("a", "x", "?"), "10");
  EXPECT_EQ(ini.ReadString("a", "SPACED", "?"), "v");
  EXPECT_EQ(ini.ReadInteger("b", "n", 0), -5);
  TIniFile fresh(fs, path);
  EXPECT_EQ(fresh.ReadString("b", "y", "?"), "");
  EXPECT_EQ(fresh.ReadString("a", "w", "?"), "4");
}

TEST_F(IniTest, WritesIntoHandWrittenFilesKeepOtherLines) {
  const std::string path = Path("h.ini");
  Put(path, "; comment\n[Setup]\na = 1\n\n; about next\n[Next]\nb=2");
  TIniFile ini(fs, path);
  // The new key goes right after "a = 1", above the empty line and the comment, so that "; about
  // next" stays next to the section it speaks of. The new line ends in CR LF even though the file
  // uses LF, and the old lines keep theirs.
  ASSERT_TRUE(ini.WriteString("Setup", "c", "3"));
  std::string bytes = Slurp(path);
  // Only the two ends of the file are fixed. Spare room may lie between the new key and the empty
  // line, and its size is left open.
  EXPECT_TRUE(bytes.starts_with("; comment\n[Setup]\na = 1\nc=3\r\n")) << bytes;
  EXPECT_TRUE(bytes.ends_with("\n; about next\n[Next]\nb=2")) << bytes;

  ASSERT_TRUE(ini.WriteString("next", "d", "4"));  // the last line had no line end
  EXPECT_TRUE(Slurp(path).ends_with("\n[Next]\nb=2\r\nd=4\r\n"));
  ASSERT_TRUE(ini.WriteString("New", "e", "5"));
  EXPECT_TRUE(Slurp(path).ends_with("b=2\r\nd=4\r\n[New]\r\ne=5\r\n"));
  ASSERT_TRUE(ini.WriteString("setup", "A", "11"));  // only the value changes, the key stays as written
  // "a = 1" turns into "a =11": the text before the "=" stays with its blank, and everything after
  // the "=" is replaced, including the blank that stood there.
  EXPECT_EQ(VisibleLines(Slurp(path)),
            (std::vector<std::string>{"; comment", "[Setup]", "a =11", "c=3", "; about next", "[Next]",
                                      "b=2", "d=4", "[New]", "e=5"}));

  Put(path, "[s]\rk=1\r[t]\rm=2");  // lone CR lines, no final line end
  TIniFile cr(fs, path);
  ASSERT_TRUE(cr.WriteString("s", "n", "2"));
  ASSERT_TRUE(cr.WriteString("t", "o", "3"));
  ASSERT_TRUE(cr.WriteString("u", "p", "4"));
  // The file now mixes lone CR with the writer's own line ends. VisibleLines splits at either, so
  // the check is about the order of the lines: each new key below the last key of its section, and
  // the new section at the end.
  EXPECT_EQ(VisibleLines(Slurp(path)),
            (std::vector<std::string>{"[s]", "k=1", "n=2", "[t]", "m=2", "o=3", "[u]", "p=4"}));
  TIniFile fresh(fs, path);
  EXPECT_EQ(fresh.ReadString("s", "n", "?"), "2");
  EXPECT_EQ(fresh.ReadString("t", "m", "?"), "2");
  EXPECT_EQ(fresh.ReadString("u", "p", "?"), "4");
}

TEST_F(IniTest, WritesAtAnUnterminatedEnd) {
  struct Write {
    const char* section;
    const char* key;
    const char* value;
  };
  struct Case {
    const char* name;
    std::string initial;
    std::vector<Write> writes;
    std::string expected;
  };
  // The last line of each file has no line end, so whatever is put below it must first finish that
  // line, or "k=1" and "j=2" would run together as "k=1j=2". Exact bytes are compared, which also
  // fixes that the old LF line ends stay and that trailing blanks at the end give way to the new
  // key. In "earlier key grows" the last line is not the one written, yet it comes out with a CR
  // LF.
  const Case cases[] = {
      {"header line", "[s]", {{"s", "k", "1"}}, "[s]\r\nk=1\r\n"},
      {"header line, new section", "[s]", {{"t", "k", "1"}}, "[s]\r\n[t]\r\nk=1\r\n"},
      {"key line", "[s]\nk=1", {{"s", "j", "2"}}, "[s]\nk=1\r\nj=2\r\n"},
      {"key line replaced", "[s]\nk=1", {{"s", "k", "22"}}, "[s]\nk=22\r\n"},
      {"comment line", "[s]\nk=1\n;c", {{"t", "j", "2"}}, "[s]\nk=1\n;c\r\n[t]\r\nj=2\r\n"},
      {"blanks", "[s]\nk=1\n   ", {{"s", "j", "2"}}, "[s]\nk=1\nj=2\r\n"},
      {"earlier key grows", "[s]\nk=1\nm=2", {{"s", "k", "11"}}, "[s]\nk=11\r\nm=2\r\n"},
  };
  for (const auto& c : cases) {
    const std::string path = Path("end.ini");
    Put(path, c.initial);
    TIniFile ini(fs, path);
    for (const auto& w : c.writes) ASSERT_TRUE(ini.WriteString(w.section, w.key, w.value)) << c.name;
    EXPECT_EQ(Slurp(path), c.expected) << c.name;
    TIniFile fresh(fs, path);
    for (const auto& w : c.writes) EXPECT_EQ(fresh.ReadString(w.section, w.key, "?"), w.value) << c.name;
  }
  // The header line gets its line end from a new section; a key written later goes below it.
  const std::string path = Path("later.ini");
  Put(path, "[s]");
  TIniFile ini(fs, path);
  ASSERT_TRUE(ini.WriteString("t", "k", "1"));
  ASSERT_TRUE(ini.WriteString("s", "j", "2"));
  EXPECT_EQ(VisibleLines(Slurp(path)), (std::vector<std::string>{"[s]", "j=2", "[t]", "k=1"}));
}

TEST_F(IniTest, WritesToDuplicatesGoWhereReadsLook) {
  const std::string path = Path("d.ini");
  // A read takes the first match across all sections of that name, so a write has to change that
  // very line. Replacing "k=second" would report success while reads went on giving "first", and
  // adding a "z" to the first [a] would leave a stale one in [A].
  Put(path, "[a]\r\nx=1\r\nk=first\r\nk=second\r\n[b]\r\ny=1\r\n[A]\r\nz=1\r\n");
  TIniFile ini(fs, path);
  ASSERT_TRUE(ini.WriteString("a", "z", "2"));  // only the later [A] holds z
  EXPECT_TRUE(Slurp(path).ends_with("[A]\r\nz=2\r\n"));
  ASSERT_TRUE(ini.WriteString("a", "k", "new"));  // the first k counts
  ASSERT_TRUE(ini.WriteString("a", "w", "3"));    // a new key goes into the first [a]
  EXPECT_EQ(VisibleLines(Slurp(path)),
            (std::vector<std::string>{"[a]", "x=1", "k=new", "k=second", "w=3", "[b]", "y=1", "[A]", "z=2"}));
  TIniFile fresh(fs, path);
  EXPECT_EQ(fresh.ReadString("a", "k", "?"), "new");
  EXPECT_EQ(fresh.ReadString("a", "z", "?"), "2");
  EXPECT_EQ(fresh.ReadString("a", "w", "?"), "3");
}

TEST_F(IniTest, WritesThatWouldChangeTheStructureAreRefused) {
  const std::string path = Path("s.ini");
  const std::string original = "[Messages]\r\nm1=1\r\n[m1]\r\nSubject=Hi\r\n";
  Put(path, original);
  TIniFile ini(fs, path);
  struct Case {
    std::string section, key, value;
  };
  // Each of these would give a reader other lines than the one meant. A blank before "[" or ";"
  // does not help, as a line is judged by its first non-blank byte. A value with a line end would
  // start a new line, here even a header. "a]b" would read back as section "a". The line end in
  // "s\n" is not trimmed away, since only spaces and tabs count as blanks.
  const Case refused[] = {
      {"m1", "[Messages]", "x"},  // a header line "[Messages]: x"
      {"m1", " [x]", "1"},
      {"m1", ";c", "1"},
      {"m1", "  ;c", "1"},
      {"m1", "a\rb", "1"},
      {"m1", "a\nb", "1"},
      {"m1", std::string("k\0", 2), "1"},
      {"m1", "k", "x\r\n[Messages]"},
      {"m1", "k", "x\ny"},
      {"m1", "k", "x\r"},
      {"m1", "k", std::string("v\0w", 3)},
      {"a]b", "k", "1"},
      {"a\r\nb", "k", "1"},
      {"s\n", "k", "1"},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(ini.WriteString(c.section, c.key, c.value))
        << testing::PrintToString(c.section) << " " << testing::PrintToString(c.key);
  }
  EXPECT_EQ(Slurp(path), original);

  // Near misses that must be accepted. A key may hold "]" or ";" as long as it does not begin with
  // "[" or ";", and a value may begin with either, since the key stands before it on the line.
  // Section "[x" is written as "[[x]" and reads back whole, as the name runs from the first "[" to
  // the first "]". An empty key gives the line "=empty key". "'quoted' kept" ends in another
  // character than it begins with, so its marks stay.
  const Case kept[] = {
      {"m1", "Messages]", "x"}, {"m1", "a;b", "1"},       {"m1", "#k", "1"},
      {"m1", "v", "[Messages]"}, {"m1", "w", "=x=;"},     {"m1", "c", ";x"},
      {"m1", "", "empty key"},  {"[x", "k", "1"},         {"m1", "q", "'quoted' kept"},
  };
  for (const auto& c : kept) {
    EXPECT_TRUE(ini.WriteString(c.section, c.key, c.value)) << c.key;
  }
  TIniFile fresh(fs, path);
  for (TIniFile* reader : {&ini, &fresh}) {
    for (const auto& c : kept) {
      EXPECT_EQ(reader->ReadString(c.section, c.key, "<default>"), c.value) << c.key;
    }
    EXPECT_EQ(reader->ReadString("Messages", "m1", "?"), "1");
    EXPECT_EQ(reader->ReadString("m1", "Subject", "?"), "Hi");
  }
  // Collects the lines a reader would take for headers. Reading the values back would not show a
  // stray header at a place where no tested key follows it; this list does.
  std::vector<std::string> section_lines;
  for (const auto& line : VisibleLines(Slurp(path))) {
    if (ini::ClassifyLine(line).kind == ini::LineKind::kSection) section_lines.push_back(line);
  }
  EXPECT_EQ(section_lines, (std::vector<std::string>{"[Messages]", "[m1]", "[[x]"}));
}

TEST(IniSyntax, ControlBytesThatEndNoLineAreWritableInTextsOfAnyLength) {
  // Bytes below CR that end no line (tab among them) make a word looked at byte by byte; they
  // stay writable, and a breaker beside them is still found, in short texts and in the last
  // bytes of long ones.
  const std::string lows = "\t\x01\x0c\x0b\x0e";
  // Texts under 8 bytes are checked byte by byte, 8 and 16 are whole words, and the other lengths
  // end in a word that overlaps the one before. For 20 bytes the words start at 0, 8 and 12, so
  // bytes 12 to 15 are seen twice.
  for (size_t length = 1; length <= 20; ++length) {
    std::string clean;
    for (size_t i = 0; i < length; ++i) clean += lows[i % lows.size()];
    EXPECT_TRUE(ini::IsWritableValue(clean)) << testing::PrintToString(clean);
    for (size_t at = 0; at < length; ++at) {
      std::string text = clean;
      // CR and LF take turns by position, so that both are tried without a second loop. The zero
      // byte has its turn in the next test.
      text[at] = at % 2 == 0 ? '\r' : '\n';
      EXPECT_FALSE(ini::IsWritableValue(text)) << testing::PrintToString(text);
    }
  }
}

TEST(IniSyntax, ALineBreakerCountsWhereverItStandsInALongText) {
  // Texts are looked at eight bytes at a time: a breaker in any byte of a word or of the tail is
  // found, and bytes that differ from one only in their high bit are none.
  const std::string clean = "abcdefghijklmnopqrstuvw\x8a\x8d\x80\xff";
  // The text is 27 bytes long: three words, then a tail looked at as bytes 19 to 26. The four
  // bytes with the high bit set lie at 23 to 26, so one falls in the third word and all four in
  // the tail. The loop below puts a breaker at each position in turn, and at position 0 of a key
  // it must still count, because CR, LF and zero are not blanks that trimming removes.
  EXPECT_TRUE(ini::IsWritableValue(clean));
  EXPECT_TRUE(ini::IsWritableKey(clean));
  EXPECT_TRUE(ini::IsWritableSection(clean));
  for (const char breaker : {'\r', '\n', '\0'}) {
    for (size_t at = 0; at < clean.size(); ++at) {
      std::string text = clean;
      text[at] = breaker;
      EXPECT_FALSE(ini::IsWritableValue(text)) << testing::PrintToString(text);
      EXPECT_FALSE(ini::IsWritableKey(text)) << testing::PrintToString(text);
      EXPECT_FALSE(ini::IsWritableSection(text)) << testing::PrintToString(text);
    }
  }
}

TEST_F(IniTest, LongValuesAreWrittenWholeAndReadCut) {
  const std::string path = Path("l.ini");
  TIniFile ini(fs, path);
  const std::string value(3000, 'q');
  ASSERT_TRUE(ini.WriteString("s", "k", value));
  EXPECT_EQ(Slurp(path), "[s]\r\nk=" + value + "\r\n");
  // The object that wrote all 3000 bytes must give the cut value too, not the one it was handed.
  // Otherwise a program would see one value before a restart and another after it.
  EXPECT_EQ(ini.ReadString("s", "k", ""), value.substr(0, 2047));
  EXPECT_EQ(TIniFile(fs, path).ReadString("s", "k", ""), value.substr(0, 2047));
}

// Many writes of every kind, checked against a model through the writer and through fresh readers.
TEST_F(IniTest, ManyWritesReadBackLikeAModel) {
  const std::string path = Path("model.ini");
  Put(path, "; index\n[Messages]\nold=1\n\n[old]\nX-PSize=10");
  // The model is keyed by folded names, so that "H3" and "h3" share one entry just as they share
  // one line in the file. Any write that goes into the file has to go in here under FoldName, or
  // the two drift apart.
  std::map<std::pair<std::string, std::string>, std::string> model = {
      {{"messages", "old"}, "1"}, {{"old", "x-psize"}, "10"}};
  std::vector<std::string> sections = {"Messages", "old"};
  // A fixed seed, so that a failing run can be repeated with the same steps. Adding or moving a
  // call of pick changes all the choices after it.
  std::mt19937 rng(12345);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto value_of_length = [&](size_t n) {
    std::string v;
    for (size_t i = 0; i < n; ++i) v += static_cast<char>('a' + pick(26));
    return v;
  };
  auto check = [&](TIniFile& reader) {
    for (const auto& [where, value] : model) {
      ASSERT_EQ(reader.ReadString(where.first, where.second, "<default>"), value)
          << "[" << where.first << "] " << where.second;
    }
  };
  TIniFile ini(fs, path);
  for (int step = 0; step < 3000; ++step) {
    std::string section, key;
    switch (pick(4)) {
      case 0:  // a new message: a key in "Messages" and a section of its own at the end
        section = "m" + std::to_string(step);
        ASSERT_TRUE(ini.WriteString("Messages", section, "1"));
        model[{"messages", ini::FoldName(section)}] = "1";
        sections.push_back(section);
        key = "X-PSize";
        break;
      case 1:  // a new or repeated key in the last section
        section = sections.back();
        key = "H" + std::to_string(pick(12));
        break;
      default:  // a key in any section, so values in the middle of the file grow and shrink
        section = sections[pick(sections.size())];
        key = "h" + std::to_string(pick(6));
        if (pick(2)) key[0] = 'H';
        break;
    }
    // A third of the values have up to 39 letters, the others at most 3. Keys are written again
    // and again, so a value often has to grow past its old place or shrink within it.
    std::string value = value_of_length(pick(3) == 0 ? pick(40) : pick(4));
    ASSERT_TRUE(ini.WriteString(section, key, value));
    model[{ini::FoldName(section), ini::FoldName(key)}] = value;
    if (pick(4) == 0) {  // a batch into a new, the last or any section: new, repeated and present keys
      // 0 makes a new section, 1 takes the last one and 2 any. The new name is pushed first, so
      // sections.back() below serves both 0 and 1. It has the step in it and begins with "n", so
      // it cannot meet the "m" names made above.
      const size_t where = pick(3);
      if (where == 0) sections.push_back("n" + std::to_string(step));
      const std::string target = where == 2 ? sections[pick(sections.size())] : sections.back();
      Pairs batch;
      // One to five pairs out of eight possible names, so a name given twice in one batch is
      // common. The "H" names are also written singly above, which mixes present keys with new
      // ones.
      for (size_t n = 1 + pick(5); n > 0; --n) {
        batch.emplace_back((pick(2) ? "b" : "H") + std::to_string(pick(4)),
                           value_of_length(pick(3) == 0 ? pick(40) : pick(4)));
      }
      ASSERT_EQ(ini.WriteStrings(target, KeyValues(batch)), batch.size());
      // Runs in the order of the batch, so for a key given twice the later value stays in the
      // model, as it must in the file.
      for (const auto& [batch_key, batch_value] : batch) {
        model[{ini::FoldName(target), ini::FoldName(batch_key)}] = batch_value;
      }
    }
    // Checked after steps 499, 999 and so on, six times in all. Each check reads the whole model
    // twice, so doing it at every step would cost far more than the writes themselves.
    if (step % 500 == 499) {
      check(ini);
      TIniFile fresh(fs, path);
      check(fresh);
    }
  }
  TIniFile fresh(fs, path);
  check(fresh);
  EXPECT_EQ(fresh.ReadString("Messages", "nothing", "<default>"), "<default>");
}

// The values of a section in use are held one after the other; a value written over and over,
// longer and shorter in turn, leaves old bytes behind that are gathered up now and then. Every
// read must still give each key's last value, from the object that wrote it and from a new one.
TEST_F(IniTest, ValuesWrittenOverAndOverReadBackTheirLastValue) {
  const std::string path = Path("values.ini");
  TIniFile ini(fs, path);
  constexpr int kKeys = 40;
  std::vector<std::string> last(kKeys);
  for (int round = 0; round < 150; ++round) {
    // The lengths climb by 37 a round and then wrap: key 0 has 296 bytes in round 8 and 33 in
    // round 9. So a value mostly outgrows its last place and now and then falls far below it.
    for (int k = 0; k < kKeys; ++k) {
      // Lengths from 0 to 299, a different one for each key and round.
      last[k] = std::string(static_cast<size_t>((round * 37 + k * 11) % 300), static_cast<char>('a' + (round + k) % 26));
      ASSERT_TRUE(ini.WriteString("Section", "key" + std::to_string(k), last[k]));
    }
    if (round % 50 == 49) {
      for (int k = 0; k < kKeys; ++k) ASSERT_EQ(ini.ReadString("Section", "key" + std::to_string(k), "?"), last[k]) << k;
    }
  }
  TIniFile fresh(fs, path);
  for (int k = 0; k < kKeys; ++k) {
    EXPECT_EQ(ini.ReadString("Section", "key" + std::to_string(k), "?"), last[k]) << k;
    EXPECT_EQ(fresh.ReadString("Section", "key" + std::to_string(k), "?"), last[k]) << k;
  }
}

// A batch has the result of its pairs written one by one with WriteString: the same bytes, the
// same answer, the same reads.
TEST_F(IniTest, BatchWritesAsSingleWritesWould) {
  struct Write {
    std::string section, key, value;
  };
  struct Case {
    const char* name;
    std::optional<std::string> initial;  // nullopt: no file
    std::vector<Write> before;           // by the batch's writer, so its layout is warm
    std::vector<Write> by_other;         // then by another writer, unseen by the first
    std::string section;
    Pairs batch;
    size_t written;
    std::vector<std::string> visible;
  };
  // "Messages" with spare room after its keys: its third key came in by a rewrite.
  const std::vector<Write> spare_room = {
      {"Messages", "m1", "1"}, {"m1", "X-PSize", "1"}, {"Messages", "m2", "1"}};
  // `written` counts the accepted pairs, not the lines: k, j, K, i, j gives 5 but three lines,
  // with "k" keeping its first spelling. A key holding "=" goes by the text before its first "=".
  // So "b=" and " b=c" are the same key "b", and the second leaves "b=c=4", which reads as "b"
  // with "c=4". Refused pairs neither count nor stop the pairs after them. The last two cases give
  // the writer a layout that another writer has since made out of date.
  const Case cases[] = {
      {"no file: a new section",
       std::nullopt, {}, {}, "m1", {{"X-PSize", "12"}, {"From", "a@x"}, {"Subject", " Hi "}}, 3,
       {"[m1]", "X-PSize=12", "From=a@x", "Subject= Hi"}},
      {"new section after a last line without line end",
       "[s]\nk=1", {}, {}, " t ", {{" a ", "1"}, {"b", "2"}}, 2, {"[s]", "k=1", "[t]", "a=1", "b=2"}},
      {"new keys at the end of the last section",
       "[a]\r\nx=1\r\n[b]\r\ny=1\r\n", {{"b", "z", "2"}}, {}, "B", {{"w", "3"}, {"v", "4"}}, 2,
       {"[a]", "x=1", "[b]", "y=1", "z=2", "w=3", "v=4"}},
      {"new keys after an unterminated last key",
       "[s]\nk=1", {}, {}, "s", {{"j", "2"}, {"i", "3"}}, 2, {"[s]", "k=1", "j=2", "i=3"}},
      {"new keys in the spare room of a middle section",
       std::nullopt, spare_room, {}, "Messages", {{"m3", "1"}, {"m4", "1"}}, 2,
       {"[Messages]", "m1=1", "m2=1", "m3=1", "m4=1", "[m1]", "X-PSize=1"}},
      {"more new keys than the spare room holds",
       std::nullopt, spare_room, {}, "Messages",
       {{"m3", std::string(100, 'x')}, {"m4", std::string(100, 'y')}, {"m5", "1"}}, 3,
       {"[Messages]", "m1=1", "m2=1", "m3=" + std::string(100, 'x'), "m4=" + std::string(100, 'y'), "m5=1",
        "[m1]", "X-PSize=1"}},
      {"keys present are replaced in place, new ones added",
       "[a]\r\nx=1\r\ny=22\r\n[b]\r\nz=1\r\n", {}, {}, "a", {{"X", "111"}, {"n", "5"}, {"y", ""}}, 3,
       {"[a]", "x=111", "y=", "n=5", "[b]", "z=1"}},
      {"a key of a later section of the same name",
       "[a]\r\nx=1\r\n[b]\r\n[A]\r\nz=1\r\n", {}, {}, "a", {{"z", "2"}, {"w", "3"}}, 2,
       {"[a]", "x=1", "w=3", "[b]", "[A]", "z=2"}},
      {"duplicates: the last value at the first one's place and spelling, new section",
       std::nullopt, {}, {}, "s", {{"k", "1"}, {"j", "2"}, {" K", "3"}, {"i", "4"}, {"j", "5"}}, 5,
       {"[s]", "k=3", "j=5", "i=4"}},
      {"duplicates of long keys, spelt with the case of every letter turned",
       std::nullopt, {}, {}, "s",
       {{"Content-Transfer-Encoding", "1"}, {"x", "2"}, {"cONTENT-tRANSFER-eNCODINg", "3"},
        {"content-transfer-encoding", "4"}, {"\xC1-Transfer-Encoding", "5"}},
       5, {"[s]", "Content-Transfer-Encoding=4", "x=2", "\xC1-Transfer-Encoding=5"}},
      {"duplicates in an existing section",
       "[s]\r\nk=old\r\n", {}, {}, "s", {{"n", "1"}, {"k", "2"}, {"N", "3"}, {"k", "4"}}, 4,
       {"[s]", "k=4", "n=3"}},
      {"keys holding \"=\" read back under the text before it",
       "[s]\r\nk=1\r\n", {}, {}, "s", {{"\th=from", "o:subject"}, {"boundary=\"a", "b:c\""}, {"K", "2"}},
       3, {"[s]", "k=2", "h=from=o:subject", "boundary=\"a=b:c\""}},
      {"keys holding \"=\" given twice in a new section",
       "[s]\r\nk=1\r\n", {}, {}, "n", {{"h=from", "1"}, {"H", "2"}, {"b=", "3"}, {" b=c", "4"}, {"x =y", "5"}},
       5, {"[s]", "k=1", "[n]", "h=2", "b=c=4", "x =y=5"}},
      {"refused pairs are skipped",
       "[m1]\r\nSubject=Hi\r\n", {}, {}, "m1",
       {{"[Messages]", "x"}, {";c", "1"}, {"ok", "1"}, {"k", "x\r\n[Messages]"},
        {std::string("z\0", 2), "1"}, {"Subject", "Ho"}},
       2, {"[m1]", "Subject=Ho", "ok=1"}},
      {"only refused pairs: nothing written",
       "[m1]\r\nSubject=Hi\r\n", {}, {}, "m1", {{"[a", "c"}, {"k", "v\n"}}, 0, {"[m1]", "Subject=Hi"}},
      {"a section that cannot be written",
       "[m1]\r\nSubject=Hi\r\n", {}, {}, "a]b", {{"k", "1"}}, 0, {"[m1]", "Subject=Hi"}},
      {"an empty batch creates no file", std::nullopt, {}, {}, "s", {}, 0, {"<missing>"}},
      {"after another writer added keys at the end",
       "[s]\r\nk=1\r\n", {{"s", "j", "2"}}, {{"s", "o", "other"}, {"t", "p", "3"}}, "s",
       {{"q", "4"}, {"o", "ours"}}, 2, {"[s]", "k=1", "j=2", "o=ours", "q=4", "[t]", "p=3"}},
      {"after another writer grew the key our layout would overwrite",
       "[s]\r\nk=1\r\n[t]\r\nm=1\r\n", {{"t", "n", "2"}}, {{"t", "m", "a longer value"}}, "t",
       {{"l", "5"}}, 1, {"[s]", "k=1", "[t]", "m=a longer value", "n=2", "l=5"}},
  };
  for (const auto& c : cases) {
    const std::string batch_path = Path("batch.ini");
    const std::string single_path = Path("single.ini");
    // Both files must be gone first: a case without initial bytes would otherwise start from what
    // the case before it left behind.
    std::filesystem::remove(batch_path);
    std::filesystem::remove(single_path);
    if (c.initial) {
      Put(batch_path, *c.initial);
      Put(single_path, *c.initial);
    }
    // These two objects live through the whole case. What they learned during `before` is still
    // with them when `by_other` changes the files through short-lived objects, and the batch has
    // to notice that.
    TIniFile batch(fs, batch_path);
    TIniFile single(fs, single_path);
    for (const auto& w : c.before) {
      ASSERT_TRUE(batch.WriteString(w.section, w.key, w.value)) << c.name;
      ASSERT_TRUE(single.WriteString(w.section, w.key, w.value)) << c.name;
    }
    for (const auto& w : c.by_other) {
      ASSERT_TRUE(TIniFile(fs, batch_path).WriteString(w.section, w.key, w.value)) << c.name;
      ASSERT_TRUE(TIniFile(fs, single_path).WriteString(w.section, w.key, w.value)) << c.name;
    }
    EXPECT_EQ(batch.WriteStrings(c.section, KeyValues(c.batch)), c.written) << c.name;
    size_t single_written = 0;
    // WriteString answers whether the pair was accepted, and the bool adds 0 or 1, so the sum can
    // be compared with the single count a batch returns.
    for (const auto& [key, value] : c.batch) single_written += single.WriteString(c.section, key, value);
    EXPECT_EQ(single_written, c.written) << c.name;

    // Being equal is not enough, as both ways could be wrong alike; the visible lines are
    // therefore also held against the table.
    EXPECT_EQ(Slurp(batch_path), Slurp(single_path)) << c.name;
    EXPECT_EQ(VisibleLines(Slurp(batch_path)), c.visible) << c.name;
    TIniFile fresh(fs, batch_path);
    for (const auto& [key, value] : c.batch) {
      // The expected value is what the single writer gives, not the value in the batch. For a
      // refused pair, a repeated key or a key holding "=" those differ, and the batch just has to
      // answer the same.
      const std::string expected = single.ReadString(c.section, key, "<default>");
      EXPECT_EQ(batch.ReadString(c.section, key, "<default>"), expected) << c.name << ": " << key;
      EXPECT_EQ(fresh.ReadString(c.section, key, "<default>"), expected) << c.name << ": " << key;
    }
  }
}

TEST_F(IniTest, AGrowingMiddleSectionIsRarelyRewritten) {
  const std::string path = Path("headers.ini");
  TIniFile ini(fs, path);
  ASSERT_TRUE(ini.WriteString("Messages", "m0", "1"));
  // An unusual mode set before the first rewrite. A rewrite makes a new file, so the check of 0640
  // at the end shows that the mode is carried over to it.
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  int rewrites = 0;
  bool checked_fresh_writer = false;
  for (int i = 0; i < 2000; ++i) {
    const std::string name = "4" + std::to_string(5000 + i) + ".123456789";
    ino_t before = InodeOf(path);
    ASSERT_TRUE(ini.WriteString("Messages", name, "1"));
    // This can change only through the write to [Messages] just above. The two writes further down
    // put a new section at the end of the file, which is also what keeps [Messages] in the middle.
    if (InodeOf(path) != before) {
      ++rewrites;
      if (!checked_fresh_writer) {
        // The spare lines a rewrite left serve a writer that opens the file later, too.
        checked_fresh_writer = true;
        ino_t now = InodeOf(path);
        TIniFile later(fs, path);
        // This also changes the file behind the back of `ini`, which has to take the new line into
        // account in the rounds that follow and not write over it.
        ASSERT_TRUE(later.WriteString("Messages", "from a later writer", "1"));
        EXPECT_EQ(InodeOf(path), now);
      }
    }
    ASSERT_TRUE(ini.WriteString(name, "X-PSize", std::to_string(i)));
    ASSERT_TRUE(ini.WriteString(name, "Subject", "message " + std::to_string(i)));
  }
  EXPECT_TRUE(checked_fresh_writer);
  // The 2000 lines come to 19 bytes each, 38,000 in all. Room added in fixed steps of 1,000 bytes
  // would need about 38 rewrites, so the bound holds just when the room grows with the section.
  EXPECT_LE(rewrites, 12);  // the spare room doubles with each rewrite
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_TRUE(AllLineEndsCrLf(Slurp(path)));
  TIniFile fresh(fs, path);
  EXPECT_EQ(fresh.ReadString("Messages", "45999.123456789", "?"), "1");
  EXPECT_EQ(fresh.ReadString("45999.123456789", "Subject", "?"), "message 999");
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"headers.ini"});
}

TEST_F(IniTest, RoomMadeUpFrontTakesTheKeysThatFollowWithoutARewrite) {
  constexpr int kMessages = 300;
  constexpr int64_t kKeyLine = 24;  // "45000.1234567890.txt=1" and CR LF
  const auto name = [](int i) { return "4" + std::to_string(5000 + i) + ".1234567890.txt"; };
  struct Case {
    const char* what;
    std::optional<std::string> before;  // the index before; none: no file
  };
  const Case cases[] = {
      {"no file yet", std::nullopt},
      {"the section in the middle without spare room",
       "[Messages]\r\nold=1\r\n[old]\r\nX-PSize=1\r\n"},
      {"the section ending the file", "[Other]\r\nk=1\r\n[Messages]\r\nold=1"},
  };
  for (const auto& c : cases) {
    const std::string path = Path("room.ini");
    (void)DeleteFile(path);
    if (c.before) Put(path, *c.before);
    TIniFile ini(fs, path);
    ini.MakeRoom("Messages", kMessages * kKeyLine);
    // Without a file, asking for room must not create one. The inode check in the loop below then
    // demands that the room be there from the first write on, so the request has to outlast this
    // call.
    EXPECT_EQ(std::filesystem::exists(path), c.before.has_value()) << c.what;
    // Asked again with the room there, nothing is written.
    const std::string made = c.before ? Slurp(path) : "";
    // Room for 300 lines of 24 bytes, 7,200 bytes, is there already. A second request that added
    // it again would make the file grow each time a program asks.
    ini.MakeRoom("Messages", kMessages * kKeyLine);
    EXPECT_TRUE(c.before ? Slurp(path) == made : !std::filesystem::exists(path)) << c.what;
    ino_t inode = InodeOf(path);  // 0: none yet; a rewrite would give the index a new one
    for (int i = 0; i < kMessages; ++i) {
      ASSERT_TRUE(ini.WriteString("Messages", name(i), "1")) << c.what;
      const Pairs keys = {{"X-PSize", std::to_string(i)}, {"Subject", "message " + std::to_string(i)}};
      ASSERT_EQ(ini.WriteStrings(name(i), KeyValues(keys)), 2u) << c.what;
      if (inode == 0) inode = InodeOf(path);
      // An ASSERT, since after one rewrite the inode would differ for each remaining message and
      // bury the first failure under hundreds of others.
      ASSERT_EQ(InodeOf(path), inode) << c.what << ": rewritten at message " << i;
    }
    EXPECT_TRUE(AllLineEndsCrLf(Slurp(path))) << c.what;
    TIniFile fresh(fs, path);
    for (int i = 0; i < kMessages; i += 37) {
      EXPECT_EQ(fresh.ReadString("Messages", name(i), "?"), "1") << c.what;
      EXPECT_EQ(fresh.ReadString(name(i), "Subject", "?"), "message " + std::to_string(i)) << c.what;
    }
    if (c.before) {
      EXPECT_EQ(fresh.ReadString("Messages", "old", "?"), "1") << c.what;
    }
  }
}

TEST_F(IniTest, KeysThatFillTheSpareRoomLeaveOnlyWholeLines) {
  // The spare room of [Messages] is cut by a key line of 24 bytes so that 0 to 3 bytes of it are
  // left, as the writer's own blank lines leave them: one line, or two where the key line ends
  // in the line end of the first.
  const std::string key = "45999.12345678901.txt";  // with "=1" and CR LF: 25 bytes
  constexpr int64_t kKeyLine = 25;
  struct Case {
    std::string what;
    std::string spare;
    bool ends_file;
  };
  std::vector<Case> cases;
  for (int64_t left = 0; left <= 3; ++left) {
    for (bool ends_file : {false, true}) {
      const std::string what = std::to_string(left) + " bytes left" + (ends_file ? " at the end of the file" : " in the middle");
      cases.push_back({what, ini::BlankBytes(kKeyLine + left), ends_file});
      // A separate second line needs at least the two bytes of CR LF, so this form exists only for
      // 2 and 3 bytes left. That makes twelve cases: eight with one blank line and four with two.
      if (left >= 2) cases.push_back({what + ", after a first line", ini::BlankBytes(kKeyLine) + ini::BlankBytes(left), ends_file});
    }
  }
  for (const Case& c : cases) {
    const std::string path = Path("headers.ini");
    const std::string after = c.ends_file ? "" : "[45999.1]\r\nX-PSize=10\r\n";
    Put(path, "[Messages]\r\n45999.1=1\r\n" + c.spare + after);
    TIniFile ini(fs, path);
    // With 26 spare bytes and a key line of 25, one byte is left, too few for a CR LF. A writer
    // that simply laid its line over the front would leave that byte stray behind its own line
    // end, and the check of line ends would fail.
    ASSERT_TRUE(ini.WriteString("Messages", key, "1")) << c.what;
    std::string bytes = Slurp(path);
    EXPECT_TRUE(AllLineEndsCrLf(bytes)) << c.what << ": " << bytes;
    // The "=1" is checked without its line end on purpose: the writer may fill up the line with
    // blanks when the bytes left over cannot make a line.
    EXPECT_TRUE(bytes.starts_with("[Messages]\r\n45999.1=1\r\n" + key + "=1")) << c.what << ": " << bytes;
    // The writer's layout still fits the file: the next keys land cleanly, in both sections.
    ASSERT_TRUE(ini.WriteString("Messages", "46000.5.txt", "1")) << c.what;
    ASSERT_TRUE(ini.WriteString("45999.1", "Subject", "hi")) << c.what;
    bytes = Slurp(path);
    EXPECT_TRUE(AllLineEndsCrLf(bytes)) << c.what << ": " << bytes;
    TIniFile fresh(fs, path);
    EXPECT_EQ(fresh.ReadString("Messages", key, "?"), "1") << c.what;
    EXPECT_EQ(fresh.ReadString("Messages", "46000.5.txt", "?"), "1") << c.what;
    EXPECT_EQ(fresh.ReadString("45999.1", "Subject", "?"), "hi") << c.what;
    // Here the new object writes as well, so the place for the key comes from the file as it now
    // stands and not from a layout kept since the earlier writes.
    ASSERT_TRUE(fresh.WriteString("Messages", "46000.6.txt", "1")) << c.what;
    EXPECT_TRUE(AllLineEndsCrLf(Slurp(path))) << c.what;
  }
}

TEST_F(IniTest, ChangesByOthersBetweenWritesAreKept) {
  const std::string path = Path("e.ini");
  TIniFile ours(fs, path);
  ASSERT_TRUE(ours.WriteString("s", "k1", "1"));
  {
    TIniFile other(fs, path);
    ASSERT_TRUE(other.WriteString("s", "k2", "2"));
  }
  // `ours` last saw the file with k1 alone. Working from that old layout it would put k3 where k2
  // now stands.
  ASSERT_TRUE(ours.WriteString("s", "k3", "3"));
  EXPECT_EQ(Slurp(path), "[s]\r\nk1=1\r\nk2=2\r\nk3=3\r\n");
  EXPECT_EQ(ours.ReadString("s", "k2", "?"), "2");
  {
    TIniFile other(fs, path);
    ASSERT_TRUE(other.WriteString("t", "k6", "6"));
  }
  const TIniFile::SectionKey several[] = {{"S", "K1"}, {"t", "k6"}, {"s", "none"}, {"none", "k1"}};
  // The answers come in the order of the questions, one for each. A missing key or section gives
  // an empty text, so here it cannot be told from a key with an empty value.
  EXPECT_EQ(ours.ReadStrings(several), (std::vector<std::string>{"1", "6", "", ""}));

  ASSERT_TRUE(ReplaceAtomic(fs, path, "[s]\r\nother=1\r\n"));  // replaced by another program
  ASSERT_TRUE(ours.WriteString("s", "k4", "4"));
  // The keys k1 to k3 must not come back. What the object remembers of the old file may not be
  // mixed into the new one.
  EXPECT_EQ(Slurp(path), "[s]\r\nother=1\r\nk4=4\r\n");

  ASSERT_TRUE(DeleteFile(path));
  // A deleted file reads like one that never was, although the object wrote this very key a moment
  // ago.
  EXPECT_EQ(ours.ReadString("s", "k4", "<default>"), "<default>");
  ASSERT_TRUE(ours.WriteString("s", "k5", "5"));
  EXPECT_EQ(Slurp(path), "[s]\r\nk5=5\r\n");
}

TEST_F(IniTest, UnusableFilesThrow) {
  TIniFile nowhere(fs, Path("missing/x.ini"));
  EXPECT_THROW(nowhere.WriteString("s", "k", "v"), IniError);
  // The same path that cannot be written still reads as empty: a missing file, even in a missing
  // folder, is no error for a read.
  EXPECT_EQ(nowhere.ReadString("s", "k", "<default>"), "<default>");
  EXPECT_TRUE(DirEntries().empty());

  ASSERT_EQ(::mkdir(Path("folder.ini").c_str(), 0755), 0);
  TIniFile folder(fs, Path("folder.ini"));
  // Something does exist here but cannot be read as a file. Giving the default would hide that, so
  // a read throws as well.
  EXPECT_THROW(folder.ReadString("s", "k", ""), IniError);
  EXPECT_THROW(folder.WriteString("s", "k", "v"), IniError);
}

// Writes that the file system refuses halfway (file size limit) leave the file as it was.
TEST_F(IniTest, RefusedWritesLeaveTheFileAsItWas) {
  const std::string path = Path("full.ini");
  const std::string original = "[Messages]\r\nm1=1\r\n[m1]\r\nX-PSize=12\r\n";
  Put(path, original);
  TIniFile ini(fs, path);
  ASSERT_EQ(ini.ReadString("m1", "X-PSize", ""), "12");

  FileSizeLimit limit;
  // The file has 36 bytes, so the limit is 41. Each write below needs more, if barely: "m2=1" with
  // its line end would bring the file to 42 and the longer X-PSize to 43. As a write that crosses
  // the limit may land in part, a failed one has to take its first bytes back.
  ASSERT_TRUE(limit.Set(original.size() + 5));  // room for part of a line
  EXPECT_THROW(ini.WriteString("m1", "Subject", "does not fit"), IniError);  // append at the end
  EXPECT_THROW(ini.WriteString("m2", "X-PSize", "1"), IniError);             // new section
  EXPECT_THROW(ini.WriteString("Messages", "m2", "1"), IniError);            // rewrite
  EXPECT_THROW(ini.WriteString("m1", "X-PSize", "123456789"), IniError);     // longer value
  ASSERT_TRUE(limit.Lift());

  EXPECT_EQ(Slurp(path), original);
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"full.ini"});
  // The object must forget the refused value too, or it would answer with something the file does
  // not hold. The writes below then show that it can go on after the failures.
  EXPECT_EQ(ini.ReadString("m1", "Subject", "<default>"), "<default>");
  ASSERT_TRUE(ini.WriteString("Messages", "m2", "1"));
  ASSERT_TRUE(ini.WriteString("m1", "X-PSize", "123456789"));
  TIniFile fresh(fs, path);
  EXPECT_EQ(fresh.ReadString("Messages", "m2", "?"), "1");
  EXPECT_EQ(fresh.ReadString("m1", "X-PSize", "?"), "123456789");
}

// A batch that lands in one write and fails leaves the file as it was, where single writes would
// have left its first keys; one written key by key leaves the keys before the failing one.
// A header of many fields: the section goes out in pieces as its lines are made, with the bytes
// one write would give, and a failure in a later piece leaves the file as it was.
TEST_F(IniTest, LargeBatchInPiecesIsWholeOrNotThere) {
  const std::string path = Path("many.ini");
  const std::string original = "[Messages]\r\nm1=1\r\n";
  const std::string value(60, 'v');
  Pairs pairs;
  for (int i = 0; i < 40000; ++i) pairs.emplace_back("Field-" + std::to_string(i), value);
  pairs.emplace_back("field-7", "last");  // given again: the last value at the first one's place
  std::string expected = original + "[m1]\r\n";
  for (int i = 0; i < 40000; ++i) expected += "Field-" + std::to_string(i) + "=" + (i == 7 ? "last" : value) + "\r\n";
  // The lines have about 74 bytes, some 2.9 million in all, against the 2,097,152 checked here.
  // With fewer or shorter fields this could shrink to a single piece, and the failure below would
  // no longer come after others have landed.
  ASSERT_GT(expected.size(), size_t{2} << 20);  // several pieces

  Put(path, original);
  TIniFile ini(fs, path);
  ASSERT_EQ(ini.ReadString("Messages", "m1", ""), "1");
  FileSizeLimit limit;
  // Just 100 bytes short of the whole, so the failure comes when almost everything is in the file.
  // All of that has to be removed again for the comparison with `original` to hold.
  ASSERT_TRUE(limit.Set(expected.size() - 100));  // all pieces but the last fit
  EXPECT_THROW(ini.WriteStrings("m1", KeyValues(pairs)), IniError);
  ASSERT_TRUE(limit.Lift());
  EXPECT_EQ(Slurp(path), original);

  // 40,001 pairs count as written though the file gets 40,000 lines, as "field-7" is accepted and
  // replaces the value of "Field-7".
  EXPECT_EQ(ini.WriteStrings("m1", KeyValues(pairs)), pairs.size());
  // Compared inside EXPECT_TRUE, so that a failure does not print two texts of nearly three
  // million bytes.
  EXPECT_TRUE(Slurp(path) == expected);
  EXPECT_EQ(TIniFile(fs, path).ReadString("m1", "FIELD-7", "?"), "last");
}

TEST_F(IniTest, FailedBatchLeavesTheFileAsItWas) {
  const std::string path = Path("full.ini");
  const std::string original = "[Messages]\r\nm1=1\r\n[m1]\r\nX-PSize=12\r\n";
  Put(path, original);
  TIniFile ini(fs, path);
  ASSERT_EQ(ini.ReadString("m1", "X-PSize", ""), "12");
  // The file may grow by 32 bytes: the first lines of each batch fit, its last one does not.
  const std::string too_long(40, 'v');
  // The views point into `too_long`, which has to stay alive and unchanged while these lists are
  // used, down to the last batch of the test.
  const std::vector<TIniFile::KeyValue> new_section = {
      {"X-PSize", "1"}, {"Subject", "fits"}, {"From", too_long}};
  const std::vector<TIniFile::KeyValue> at_the_end = {{"A", "1"}, {"B", too_long}};
  const std::vector<TIniFile::KeyValue> replacing = {{"X-PSize", "34"}, {"Subject", too_long}};

  FileSizeLimit limit;
  // The file has 36 bytes and may reach 68. The new section's header and first two lines take 6 +
  // 11 + 14 = 31 bytes and would fit, and its last line of 47 does not.
  ASSERT_TRUE(limit.Set(original.size() + 32));
  EXPECT_THROW(ini.WriteStrings("m2", new_section), IniError);
  // Taken down now, because the batch that replaces X-PSize changes the file for good and would
  // blur what the earlier ones left.
  const std::string after_new_section = Slurp(path);
  EXPECT_THROW(ini.WriteStrings("m1", at_the_end), IniError);
  const std::string after_at_the_end = Slurp(path);
  EXPECT_THROW(ini.WriteStrings("m1", replacing), IniError);
  ASSERT_TRUE(limit.Lift());

  EXPECT_EQ(after_new_section, original);
  EXPECT_EQ(after_at_the_end, original);
  // This batch begins with a key already present, so it goes key by key: "34" is as long as "12"
  // and is in place before Subject fails. Unlike the two batches before it, it leaves its first
  // key written.
  EXPECT_EQ(Slurp(path), "[Messages]\r\nm1=1\r\n[m1]\r\nX-PSize=34\r\n");
  EXPECT_EQ(DirEntries(), std::vector<std::string>{"full.ini"});
  EXPECT_EQ(ini.ReadString("m1", "Subject", "<default>"), "<default>");
  EXPECT_EQ(ini.ReadString("m2", "X-PSize", "<default>"), "<default>");
  EXPECT_EQ(ini.WriteStrings("m2", new_section), 3u);
  EXPECT_EQ(TIniFile(fs, path).ReadString("m2", "From", "?"), too_long);
}

}  // namespace
}  // namespace brivel
