#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "testsupport/wait.h"

namespace brivel {
namespace {

namespace fs = std::filesystem;

TEST(SplitCommandLine, BlanksSeparateWords) {
  EXPECT_EQ(SplitCommandLine("  prog  a b "), (std::vector<std::string>{"prog", "a", "b"}));
  EXPECT_TRUE(SplitCommandLine("").empty());
}

TEST(StartProgram, StartsWithoutWaitingAndLeavesNoZombie) {
  fs::path dir = fs::temp_directory_path() / ("brivel-proc-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path script = dir / "after.sh";
  {
    // The block closes the stream before the script is started: Linux refuses to execute a file
    // still open for writing.
    std::ofstream out(script);
    // Waits for a go file that the test makes only after StartProgram returned; a StartProgram
    // that waited for the program would see it give up after two minutes and write "waited".
    out << "#!/bin/sh\nn=0\nwhile [ ! -e \"$4\" ] && [ $n -lt 1200 ]; do sleep 0.1; n=$((n+1)); done\n"
           "if [ -e \"$4\" ]; then echo \"$1 $2\" > \"$3.part\"; else echo waited > \"$3.part\"; fi\n"
           "mv \"$3.part\" \"$3\"\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  fs::path marker = dir / "marker";

  fs::path go = dir / "go";
  // The script gets hello, world, the marker and the go file as $1 to $4. An empty word from the
  // double blank would shift the two paths to $4 and $5.
  ASSERT_TRUE(StartProgram(script.string() + " hello  world " + marker.string() + " " + go.string()));
  std::ofstream(go) << "";
  // waitpid gives 0 for a child still running and a pid for one that has ended, so -1 rules out
  // both.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "no child of ours may remain";

  // The marker appears whole, renamed into place.
  EXPECT_TRUE(testsupport::WaitUntil([&] { return fs::exists(marker); }));
  std::ifstream in(marker);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "hello world");
  fs::remove_all(dir);
}

TEST(StartProgram, BackslashesInProgramPathAndMissingProgram) {
  EXPECT_TRUE(StartProgram("\\bin\\true"));
  EXPECT_FALSE(StartProgram("/nonexistent/program arg"));
  EXPECT_FALSE(StartProgram(""));
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

}  // namespace
}  // namespace brivel
