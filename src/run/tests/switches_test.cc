/*
 * Checks how the program's arguments are split into switches, which set fields of a Switches
 * value, and job text, which is joined with blanks into command_line. Parsing reports a bad switch
 * through the error string, which stays empty on success. A second step, WipePasswordArguments,
 * takes the same argv and the parse result and overwrites passwords in place, so it has to run
 * after ParseSwitches. The last test covers the warning for an /f: option that names no file.
 */
#include "run/switches.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brivel {
namespace {

// Puts a program name in front, as main would get it. The pointer array is gone when this returns,
// so the wiping test builds an argv of its own.
Switches Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "brivel");
  return ParseSwitches(static_cast<int>(args.size()), args.data());
}

TEST(Switches, SwitchesAnywhereAreTakenOutAndTheRestIsTheCommandLine) {
  Switches s = Parse({"/a:host/", "--no-window", "--ini", "/etc/b.ini", "/u:anna/", "--exit-status", "--quiet",
                      "--jobs=/home/anna/jobs.txt", "tail"});
  EXPECT_EQ(s.error, "");
  EXPECT_TRUE(s.no_window);
  EXPECT_TRUE(s.exit_status);
  EXPECT_TRUE(s.quiet);
  EXPECT_FALSE(s.help);
  EXPECT_FALSE(s.version);
  EXPECT_EQ(s.ini_file, "/etc/b.ini");
  EXPECT_EQ(s.jobs_file, "/home/anna/jobs.txt") << "an ordinary path, slashes and all";
  EXPECT_EQ(s.command_line, "/a:host/ /u:anna/ tail");
}

TEST(Switches, NoArgumentsAndPlainWordsChangeNothing) {
  Switches none = Parse({});
  EXPECT_EQ(none.command_line, "");
  EXPECT_EQ(none.error, "");
  // The empty word leaves two blanks in a row in the joined line. The dashes inside /w: start no
  // switch, because the word itself begins with a slash.
  Switches words = Parse({"/a:x/", "", "/w:-secret-/"});
  EXPECT_EQ(words.command_line, "/a:x/  /w:-secret-/") << "empty words keep their blank, as before";
  EXPECT_EQ(words.error, "");
}

// The value of every /w: among the job's arguments is overwritten, wherever it stands and however
// the job is split into arguments; the command line keeps it, and nothing else is touched.
TEST(Switches, PasswordIsWipedFromTheArguments) {
  struct Case {
    std::vector<std::string> args, wiped;
  };
  // One star replaces each character, so lengths stay the same. In the third case the value runs
  // on over the following words until the slash, which is kept. The /w:x/ after --ini is a file
  // name and not job text, so it is left alone, and so is the capital /W:.
  const Case cases[] = {
      {{"/a:x/w:secret/u:anna/"}, {"/a:x/w:******/u:anna/"}},
      {{"/u:anna/", "/w:secret"}, {"/u:anna/", "/w:******"}},
      {{"/w:", "my", "secret/", "/u:anna/"}, {"/w:", "**", "******/", "/u:anna/"}},
      {{"", "/w:a/w:b/"}, {"", "/w:*/w:*/"}},
      {{"--ini", "/w:x/", "--quiet", "/w:pw/"}, {"--ini", "/w:x/", "--quiet", "/w:**/"}},
      {{"--", "--w", "/w:-pw-"}, {"--", "--w", "/w:****"}},
      {{"/a:host/", "/W:keep/"}, {"/a:host/", "/W:keep/"}},
  };
  for (const Case& c : cases) {
    // The wipe writes into the arguments, so it gets a copy. argv points into these strings, which
    // must not be resized or moved afterwards.
    std::vector<std::string> storage = c.args;
    std::vector<char*> argv = {const_cast<char*>("brivel")};
    for (std::string& arg : storage) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const Switches s = ParseSwitches(static_cast<int>(argv.size()) - 1, argv.data());
    const std::string command_line = s.command_line;
    WipePasswordArguments(argv.data(), s);
    std::vector<std::string> now;
    for (size_t i = 1; i + 1 < argv.size(); ++i) now.emplace_back(argv[i]);
    EXPECT_EQ(now, c.wiped) << c.args[0];
    EXPECT_EQ(s.command_line, command_line);
  }
}

TEST(Switches, DoubleDashEndsTheSwitches) {
  Switches s = Parse({"--quiet", "--", "--help", "-x"});
  EXPECT_TRUE(s.quiet);
  EXPECT_FALSE(s.help);
  EXPECT_EQ(s.command_line, "--help -x");
  EXPECT_EQ(s.error, "");
}

TEST(Switches, LookingAtASetup) {
  Switches s = Parse({"/a:x/", "--status", "--debug"});
  EXPECT_TRUE(s.status && s.debug);
  EXPECT_FALSE(s.pretend || s.serverinfo);
  EXPECT_EQ(s.command_line, "/a:x/");
  EXPECT_TRUE(Parse({"--pretend"}).pretend);
  EXPECT_TRUE(Parse({"--serverinfo"}).serverinfo);
}

TEST(Switches, HelpAndVersion) {
  EXPECT_TRUE(Parse({"--help"}).help);
  EXPECT_TRUE(Parse({"/a:x/", "--version"}).version);
}

// name becomes part of the test's name, where GoogleTest accepts only letters, digits and
// underscores.
struct BadCase {
  const char* name;
  std::vector<const char*> args;
  std::string error;
};

class BadSwitches : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadSwitches, AreUsageErrors) { EXPECT_EQ(Parse(GetParam().args).error, GetParam().error); }

INSTANTIATE_TEST_SUITE_P(
    Cases, BadSwitches,
    ::testing::Values(BadCase{"ShortHelp", {"-h"}, "unknown switch \"-h\""},
                      BadCase{"Unknown", {"/a:x/", "--bogus"}, "unknown switch \"--bogus\""},
                      BadCase{"Misspelt", {"--no-windw"}, "unknown switch \"--no-windw\""},
                      BadCase{"PrefixIsNoAbbreviation", {"--no-win"}, "unknown switch \"--no-win\""},
                      BadCase{"LoneDash", {"-"}, "unknown switch \"-\""},
                      BadCase{"ValueOnAFlag", {"--quiet=yes"}, "switch --quiet takes no value"},
                      BadCase{"IniWithoutFile", {"--ini"}, "switch --ini needs a file name"},
                      BadCase{"JobsWithEmptyFile", {"--jobs="}, "switch --jobs needs a file name"},
                      BadCase{"TwoLooks", {"--pretend", "--status"},
                              "--pretend, --serverinfo and --status exclude each other"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandFileWarning, OnlyWhenOptionFNamesNoFile) {
  // A slash ends an option's value, so /f: followed by /home has an empty one. Written with
  // backslashes, the path is taken whole.
  EXPECT_NE(CommandFileWarning("/f:/home/anna/jobs.txt/"), "");
  EXPECT_EQ(CommandFileWarning("/f:\\home\\anna\\jobs.txt/"), "");
  EXPECT_EQ(CommandFileWarning("/a:host/u:anna/"), "");
}

}  // namespace
}  // namespace brivel
