// The unique-id register and the message sums of a mailbox of a million messages: the adds of a
// first run, the load, look-ups and drop of a second run, and the saves.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/testing/temp_dir.h"
#include "store/message_sums.h"
#include "store/uidl_register.h"

namespace brivel {
namespace {

PosixFileSystem files;

constexpr int kMessages = 1'000'000;
const MailboxKey kMailbox{"mail.example.org", 110, "anna"};

std::string Uid(int i) { return "000" + std::to_string(100000 + i) + "5c6a1b2e"; }
std::string Identifier(int i) { return ": <" + std::to_string(i) + ".JavaMail@mx.example.org>"; }

// A storage folder whose register holds kMessages ids, made once per process.
const std::string& Folder() {
  static testing::TempDir dir;
  static const std::string prefix = [] {
    const std::string p = dir.path().string() + "/";
    UidlRegister reg(files, p, kMailbox);
    (void)reg.Load();
    for (int i = 0; i < kMessages; ++i) reg.Remember(Uid(i), 250 + i % 100, Identifier(i));
    (void)reg.Save();
    return p;
  }();
  return prefix;
}

// A first run: every listed message remembered as it is stored (the journal written as well).
void BM_RememberAll(benchmark::State& state) {
  std::vector<std::string> uids, identifiers;
  for (int i = 0; i < kMessages; ++i) {
    uids.push_back(Uid(i));
    identifiers.push_back(Identifier(i));
  }
  for (auto _ : state) {
    state.PauseTiming();
    testing::TempDir dir;
    UidlRegister reg(files, dir.path().string() + "/", kMailbox);
    (void)reg.Load();
    state.ResumeTiming();
    for (int i = 0; i < kMessages; ++i) reg.Remember(uids[i], 250, identifiers[i]);
    benchmark::DoNotOptimize(reg.Size());
  }
}
BENCHMARK(BM_RememberAll)->Iterations(3)->Unit(benchmark::kMillisecond);

// A second run: the load, a look-up of every listed message, the drop of the unlisted.
void BM_LoadKnowsDrop(benchmark::State& state) {
  const std::string& prefix = Folder();
  std::vector<std::string> uids;
  for (int i = 0; i < kMessages; ++i) uids.push_back(Uid(i));
  const std::vector<std::string_view> listed(uids.begin(), uids.end());
  for (auto _ : state) {
    UidlRegister reg(files, prefix, kMailbox);
    benchmark::DoNotOptimize(reg.Load().ok());
    int known = 0;
    for (int i = 0; i < kMessages; ++i) known += reg.Knows(listed[i], 250 + i % 100);
    reg.DropUnlisted(listed);
    benchmark::DoNotOptimize(known);
  }
}
BENCHMARK(BM_LoadKnowsDrop)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Save(benchmark::State& state) {
  testing::TempDir out;
  const std::string prefix = out.path().string() + "/";
  for (auto _ : state) {
    state.PauseTiming();
    UidlRegister reg(files, prefix, kMailbox);
    (void)reg.Load();
    for (int i = 0; i < kMessages; ++i) reg.Remember(Uid(i), 250, Identifier(i));
    state.ResumeTiming();
    benchmark::DoNotOptimize(reg.Save().ok());
  }
}
BENCHMARK(BM_Save)->Iterations(3)->Unit(benchmark::kMillisecond);

// The sums of a first run: a look-up and an add for each stored message, then the save.
void BM_SumsAddAndSave(benchmark::State& state) {
  std::vector<MessageSums::Sum> sums;
  for (int i = 0; i < kMessages; ++i) sums.push_back(MessageSums::Of(Identifier(i), Uid(i)));
  testing::TempDir out;
  const std::string path = out / "uids.sums";
  for (auto _ : state) {
    MessageSums reg;
    (void)reg.Load(files, path);
    for (const auto& sum : sums) {
      if (reg.Find(sum) != MessageSums::Match::kSame) reg.Add(sum);
    }
    benchmark::DoNotOptimize(reg.SaveAndClear(files, path).ok());
    state.PauseTiming();
    std::filesystem::remove(path);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SumsAddAndSave)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brivel

BENCHMARK_MAIN();
