#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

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
    std::ofstream out(script);
    // Waits (at most 10 s) for a go file that the test makes only after StartProgram returned.
    out << "#!/bin/sh\nn=0\nwhile [ ! -e \"$4\" ] && [ $n -lt 200 ]; do sleep 0.05; n=$((n+1)); done\n"
           "if [ -e \"$4\" ]; then echo \"$1 $2\" > \"$3\"; else echo waited > \"$3\"; fi\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  fs::path marker = dir / "marker";

  fs::path go = dir / "go";
  ASSERT_TRUE(StartProgram(script.string() + " hello  world " + marker.string() + " " + go.string()));
  std::ofstream(go) << "";
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "no child of ours may remain";

  for (int i = 0; i < 200 && (!fs::exists(marker) || fs::file_size(marker) == 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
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
