// Throughput of the transfer decoders on 76-character lines and of a whole message decode.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>

#include "mime/bench/bench_messages.h"
#include "mime/line_text.h"
#include "mime/mime.h"
#include "mime/msgdec.h"

namespace brivel {
namespace {

size_t Characters(const LineList& lines) {
  size_t n = 0;
  for (const auto& l : lines) n += l.size();
  return n;
}

// Arg 1 sets an event hook that does nothing, as the application's does when no event waits.
void BM_Base64(benchmark::State& state) {
  TMemoryStream encoded;
  bench::WriteBase64(bench::Noise(static_cast<size_t>(state.range(0))), encoded);
  const LineList lines = SplitLines(encoded.View());
  int calls = 0;
  for (auto _ : state) {
    TMemoryStream out;
    TBase64 decoder(out, lines);
    if (state.range(1)) decoder.ProcessEvents = [&calls] { benchmark::DoNotOptimize(++calls); };
    decoder.Decode();
    benchmark::DoNotOptimize(out.View().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Characters(lines)));
}
BENCHMARK(BM_Base64)->Args({4 << 20, 0})->Args({4 << 20, 1});

// Quoted-printable text as Western European mail has it: 76-character lines ending in soft
// breaks, an escaped letter now and then, a hard break every few lines.
LineList QuotedText(size_t lines_wanted) {
  LineList lines;
  const std::string words = "Gr=C3=BC=C3=9Fe aus der Stadt, wo das Wetter heute sch=C3=B6n ist und alle ";
  for (size_t i = 0; i < lines_wanted; ++i) {
    std::string line;
    while (line.size() < 75) line += words.substr((i * 7 + line.size()) % 40, 20);
    line.resize(75);
    while (line.size() > 70 && line.find('=', line.size() - 3) != std::string::npos) line.pop_back();
    if (i % 6 != 5) line += '=';
    lines.push_back(line);
  }
  return lines;
}

void BM_QuotedPrintable(benchmark::State& state) {
  const LineList lines = QuotedText(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    TMemoryStream out;
    TQuotedPrintable decoder(out, lines);
    decoder.Decode();
    benchmark::DoNotOptimize(out.View().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Characters(lines)));
}
BENCHMARK(BM_QuotedPrintable)->Arg(50000);

// A whole message taken as lines, as the text of a part is taken into the message's body.
void BM_SplitMessageLines(benchmark::State& state) {
  TMemoryStream source;
  bench::WriteLargeMessage(static_cast<size_t>(state.range(0)), source);
  for (auto _ : state) {
    LineText lines;
    lines.AppendLines(source.View());
    benchmark::DoNotOptimize(lines.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.Size()));
}
BENCHMARK(BM_SplitMessageLines)->Arg(50 << 20)->Unit(benchmark::kMillisecond);

void BM_DecodeMessage(benchmark::State& state) {
  TMemoryStream source;
  bench::WriteLargeMessage(static_cast<size_t>(state.range(0)), source);
  char pattern[] = "/tmp/brivel-bench-XXXXXX";
  const std::string folder = ::mkdtemp(pattern);
  for (auto _ : state) {
    PosixFileSystem files;
    TMsgDecoder decoder(source, folder, files);
    if (!decoder.Decode() || decoder.Attachments.size() != 1) state.SkipWithError("decode failed");
    state.PauseTiming();
    std::filesystem::remove(folder + "/archive.zip");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.Size()));
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_DecodeMessage)->Arg(50 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace brivel

BENCHMARK_MAIN();
