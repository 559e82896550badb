/*
 * Fixes the text rules by which header lines are trimmed, a field's value is found, a parameter is
 * taken from that value and a folder gets its final backslash. The two lookups are tested by
 * tables whose label is printed when a row fails. Several rows hold results that a stricter header
 * parser would not give; callers get exactly these. One test feeds HeaderValue into ParamValue,
 * the path a multipart boundary takes.
 */
#include "mime/header_text.h"

#include <gtest/gtest.h>

namespace brivel {
namespace {

TEST(TrimBlanks, SpacesAndTabsOnly) {
  EXPECT_EQ(TrimBlanks(" \t a b \t "), "a b");
  // CR and LF are no blanks, so they stay and also shield the spaces inside them.
  EXPECT_EQ(TrimBlanks("\r a \n"), "\r a \n");
  EXPECT_EQ(TrimBlanks(" \t "), "");
}

TEST(TrimEmptyLines, RemovesEmptyLinesAtBothEnds) {
  // The line of one space is not empty: it stops the trimming from the end, and the empty line
  // before it stays.
  LineList lines = {"", "", "a", "", " ", "", ""};
  TrimEmptyLines(lines);
  EXPECT_EQ(lines, (LineList{"a", "", " "}));
  LineList empty_only = {"", "", ""};
  TrimEmptyLines(empty_only);
  EXPECT_TRUE(empty_only.empty());
}

// The value starts two characters after the colon begins, whatever the second one is, so
// "Content-Type:text/plain" gives "ext/plain". A continuation is joined by one space: the tab
// before boundary= becomes a space.
TEST(HeaderValue, FindsFieldsByTextRules) {
  struct Case {
    const char* name;
    LineList lines;
    const char* field;
    const char* value;
  } cases[] = {
      {"plain", {"From: a", "Content-Type: text/plain"}, "content-type", "text/plain"},
      {"first of two", {"Received: one", "Received: two"}, "Received", "one"},
      {"absent", {"From: a"}, "Subject", ""},
      {"folded with a tab",
       {"Content-Type: multipart/mixed;", "\tboundary=\"b1\"", "Subject: x"},
       "Content-Type",
       "multipart/mixed; boundary=\"b1\""},
      {"continuation with a colon ends the value",
       {"Content-Type: application/pdf;", " name=\"C:\\x.pdf\""},
       "Content-Type",
       "application/pdf;"},
      {"no space after the colon loses a character", {"Content-Type:text/plain"}, "Content-Type", "ext/plain"},
      {"name is matched as a prefix", {"Content-Typeface: bold"}, "Content-Type", "bold"},
      {"colon at the end of the line", {"Subject:"}, "Subject", ""},
      {"blanks trimmed", {"Subject:  \t hi \t"}, "Subject", "hi"},
      {"value folded from its first line", {"Subject: ", "  hi"}, "Subject", " hi"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HeaderValue(c.lines, c.field), c.value) << c.name;
  }
}

// The name is searched as plain text, so "name" matches inside "filename=a.pdf". One character
// after it is skipped, normally the "="; in "boundary =" that is the space, and the "=" becomes
// part of the value.
TEST(ParamValue, FindsParametersByTextRules) {
  struct Case {
    const char* name;
    const char* param;
    const char* value;
    // A missing parameter gives kNotFoundMarker, one that is there without a value gives an empty
    // string.
    std::string result;
  } cases[] = {
      {"quoted", "boundary", "multipart/mixed; boundary=\"b1 x\"", "b1 x"},
      {"case blind", "Boundary", "multipart/mixed; BOUNDARY=abc", "abc"},
      {"ends at the space, final ; removed", "Boundary", "multipart/mixed; boundary=abc; charset=x", "abc"},
      {"runs on without a space", "Boundary", "multipart/mixed; boundary=abc;charset=x", "abc;charset=x"},
      {"unclosed quote runs to the end", "boundary", "multipart/mixed; boundary=\"abc;", "abc"},
      {"name found inside filename", "name", "attachment; filename=a.pdf; name=b.pdf", "a.pdf"},
      {"empty quoted value", "name", "text/plain; name=\"\"", ""},
      {"absent", "name", "text/plain; charset=us-ascii", std::string(kNotFoundMarker)},
      {"tab does not end the value", "name", "x; name=a\tb c", "a\tb"},
      {"space before = shifts the value", "boundary", "multipart/mixed; boundary =\"b1\"", "=\"b1\""},
      {"name at the very end", "name", "x; name", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParamValue(c.param, c.value), c.result) << c.name;
  }
}

TEST(ParamValue, WorksOnAFoldedHeaderValue) {
  const LineList lines = {"Content-Type: multipart/alternative;", "\tboundary=\"----=_Part_1\""};
  EXPECT_EQ(ParamValue("Boundary", HeaderValue(lines, "Content-Type")), "----=_Part_1");
}

TEST(WithBackslash, AppendsOnlyWhenMissing) {
  // An empty folder stays empty, so that folder + name is then just the name.
  EXPECT_EQ(WithBackslash(""), "");
  EXPECT_EQ(WithBackslash("mail"), "mail\\");
  EXPECT_EQ(WithBackslash("mail\\"), "mail\\");
  EXPECT_EQ(WithBackslash("/var/mail/"), "/var/mail/\\");
}

}  // namespace
}  // namespace brivel
