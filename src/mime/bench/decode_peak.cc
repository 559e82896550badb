// Peak memory of one Decode of a 50 MB message with a Base64 attachment, on top of the source
// stream: the growth of the process's maximum resident set size across the call.
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "mime/bench/bench_messages.h"
#include "mime/msgdec.h"

namespace {

long MaxRssKiB() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The resident set size now, from /proc/self/statm.
long RssKiB() {
  long pages_total = 0, pages_resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages_total, &pages_resident) != 2) pages_resident = 0;
    std::fclose(f);
  }
  return pages_resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t size = (argc > 1 ? static_cast<size_t>(atol(argv[1])) : 50) << 20;
  brivel::TMemoryStream source;
  brivel::bench::WriteLargeMessage(size, source);
  char pattern[] = "/tmp/brivel-peak-XXXXXX";
  const std::string folder = ::mkdtemp(pattern);

  // The peak before the call must not hide the growth: building the source stays below it.
  const long before = RssKiB();
  if (MaxRssKiB() > before + 1024) std::printf("warning: earlier peak %ld KiB above the baseline\n", MaxRssKiB() - before);
  bool ok;
  {
    brivel::PosixFileSystem files;
    brivel::TMsgDecoder decoder(source, folder, files);
    ok = decoder.Decode();
  }
  const long after = MaxRssKiB();
  std::filesystem::remove_all(folder);

  const double message_mib = static_cast<double>(source.Size()) / (1 << 20);
  const double extra_mib = static_cast<double>(after - before) / 1024;
  std::printf("decode %s; message %.1f MiB; RSS before %.1f MiB, peak after %.1f MiB; "
              "peak on top of the source %.1f MiB = %.2f x the message\n",
              ok ? "ok" : "FAILED", message_mib, before / 1024.0, after / 1024.0, extra_mib,
              extra_mib / message_mib);
  return ok ? 0 : 1;
}
