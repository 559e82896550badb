// Load, look-up and save of a register of a million identifiers.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/os/files.h"
#include "platform/testing/temp_dir.h"
#include "store/uid_register.h"

namespace brivel {
namespace {

PosixFileSystem files;

constexpr int kRegisterSize = 1'000'000;
constexpr int kLookUps = 1'000;

std::string Identifier(int i) {
  return ": <" + std::to_string(i * 7919u % 1000003u) + ".JavaMail." + std::to_string(i) +
         "@mx" + std::to_string(i % 97) + ".example.org>";
}

// Register files of kRegisterSize identifiers, written once per process: one as a save leaves
// it (sorted), one in the order of arrival, as if edited by hand.
const std::string& RegisterFile(bool sorted = true) {
  static testing::TempDir dir;
  static const std::string unsorted_path = [] {
    std::string text;
    for (int i = 0; i < kRegisterSize; ++i) text += Identifier(i) + "\r\n";
    std::string p = dir / "unsorted-uids.dat";
    WriteWholeFile(p, text);
    return p;
  }();
  static const std::string sorted_path = [] {
    UidRegister reg;
    (void)reg.Load(files, unsorted_path);
    std::string p = dir / "uids.dat";
    (void)reg.SaveAndClear(files, p);
    return p;
  }();
  return sorted ? sorted_path : unsorted_path;
}

void BM_Load(benchmark::State& state) {
  const std::string& path = RegisterFile(state.range(0) != 0);
  for (auto _ : state) {
    UidRegister reg;
    benchmark::DoNotOptimize(reg.Load(files, path).ok());
    state.PauseTiming();
    reg.Clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Load)->ArgName("sorted")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_LookUps(benchmark::State& state) {
  UidRegister reg;
  (void)reg.Load(files, RegisterFile());
  std::vector<std::string> probes;
  for (int i = 0; i < kLookUps; ++i) {
    // Half present (in another letter case), half absent.
    std::string id = Identifier(i * 997 % kRegisterSize);
    if (i % 2) id += "x";
    for (char& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    probes.push_back(id);
  }
  for (auto _ : state) {
    int found = 0;
    for (const auto& p : probes) found += reg.Contains(p);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_LookUps)->Unit(benchmark::kMicrosecond);

// What a job does: a look-up of each new identifier, then its add.
void BM_JobOfThousandNew(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    UidRegister reg;
    (void)reg.Load(files, RegisterFile());
    std::vector<std::string> fresh;
    for (int i = 0; i < kLookUps; ++i) fresh.push_back(": <fresh-" + std::to_string(i) + "@example.org>");
    state.ResumeTiming();
    for (const auto& id : fresh) {
      if (!reg.Contains(id)) reg.Add(id);
    }
    state.PauseTiming();
    reg.Clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_JobOfThousandNew)->Iterations(10)->Unit(benchmark::kMicrosecond);

void BM_SaveAndClear(benchmark::State& state) {
  testing::TempDir out;
  const std::string target = out / "uids.dat";
  for (auto _ : state) {
    state.PauseTiming();
    UidRegister reg;
    (void)reg.Load(files, RegisterFile(state.range(0) != 0));
    for (int i = 0; i < 100; ++i) reg.Add(": <new-" + std::to_string(i) + "@example.org>");
    state.ResumeTiming();
    benchmark::DoNotOptimize(reg.SaveAndClear(files, target).ok());
  }
}
// A job's save: the loaded register and the 100 identifiers the job added.
BENCHMARK(BM_SaveAndClear)->ArgName("sorted")->Arg(1)->Arg(0)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brivel

BENCHMARK_MAIN();
