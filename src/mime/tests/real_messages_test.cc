// Decodes messages built by make_fixtures.py in the styles of common mail programs and checks
// that attachments come back byte for byte and the text lands in the body.
#include <gtest/gtest.h>

#include <sstream>

#include "mime/msgdec.h"
#include "mime/tests/test_support.h"
#include "platform/os/paths.h"

namespace brivel {
namespace {

// Runs one test per fixture name, each name standing for a message (.eml) and a list of checks
// (.manifest). The message is decoded into a fresh folder, then the manifest's rows are compared
// with the decoder's attachments, body and headers. Attachment rows are matched by position, so
// they must follow the order of the decoder's list.
const std::string kFixtures = std::string(BRIVEL_SOURCE_DIR) + "/src/mime/tests/fixtures/";

std::string Fixture(const std::string& name) {
  auto text = ReadWholeFile(kFixtures + name);
  // A missing file fails here but reads as empty text, which the body check would find in any
  // body.
  EXPECT_TRUE(text.has_value()) << name;
  return text.value_or("");
}

// Splits each line at tabs: "attachment", a name and a fixture file give three fields. Blank lines
// are skipped.
std::vector<std::vector<std::string>> Manifest(const std::string& message) {
  std::vector<std::vector<std::string>> checks;
  std::istringstream in(Fixture(message + ".manifest"));
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, '\t');) fields.push_back(field);
    if (!fields.empty()) checks.push_back(fields);
  }
  return checks;
}

class RealMessage : public ::testing::TestWithParam<const char*> {};

TEST_P(RealMessage, DecodesAttachmentsAndText) {
  const std::string name = GetParam();
  testing::TempDir dir;
  TMemoryStream source;
  source.Write(Fixture(name + ".eml"));
  TMsgDecoder decoder(source, dir.Path(), testing::TestFiles(), {dir.Path() + "\\uids.dat"});
  decoder.TimeStamp = [] { return std::string("45000.5"); };
  ASSERT_TRUE(decoder.Decode());

  const std::string body = JoinLines(decoder.Body);
  std::vector<std::string> expected_names;
  std::vector<std::string> names;
  for (const auto& path : decoder.Attachments) names.emplace_back(FileNamePart(path));
  size_t attachment = 0;
  for (const auto& check : Manifest(name)) {
    ASSERT_GE(check.size(), 2u);
    const std::string& kind = check[0];
    if (kind == "attachment") {
      ASSERT_EQ(check.size(), 3u);
      expected_names.push_back(check[1]);
      // With too few attachments the index would run past the list; the comparison of names below
      // reports the shortage.
      if (attachment < decoder.Attachments.size()) {
        // EXPECT_TRUE keeps binary content out of the failure output.
        EXPECT_TRUE(testing::FileText(NativePath(decoder.Attachments[attachment])) == Fixture(check[2]))
            << check[1] << " differs from what was encoded";
      }
      ++attachment;
    } else if (kind == "body") {
      EXPECT_NE(body.find(Fixture(check[1])), std::string::npos) << "body lacks " << check[1] << ":\n" << body;
    } else if (kind == "absent") {
      EXPECT_EQ(body.find(check[1]), std::string::npos) << check[1];
    } else if (kind == "header") {
      EXPECT_NE(std::find(decoder.Headers.begin(), decoder.Headers.end(), check[1]), decoder.Headers.end())
          << check[1];
    } else {
      ADD_FAILURE() << "unknown check " << kind;
    }
  }
  EXPECT_EQ(names, expected_names);
  // Sorted only after the ordered comparison, because Names() returns sorted names. Any extra file
  // left in the folder fails the next check.
  std::sort(expected_names.begin(), expected_names.end());
  EXPECT_EQ(dir.Names(), expected_names);
}

// The names become test name suffixes, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Fixtures, RealMessage,
                         ::testing::Values("thunderbird", "outlook", "apple_mail", "python_default", "single_qp",
                                           "single_base64"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace brivel
