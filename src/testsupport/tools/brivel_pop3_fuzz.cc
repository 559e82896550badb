// brivel-pop3-fuzz: runs brivel against the fuzzing POP3 server and checks, after every run, that
// each message gone from the server is stored whole.
//
//   brivel-pop3-fuzz --brivel PROGRAM [--sessions N] [--seed S] [--faults LIST] [--always LIST]
//                    [--replay RUN] [--work DIR] [--keep] [--reports N] [--runs-per-mailbox N]
//                    [--kill-inside P] [--kill-after P] [--kill-timed P] [--hang-bound SECONDS]
//                    [--time-limit MS] [--unique-ids P]
//
// LIST: fault names separated by commas, "all" or "none" (--list-faults prints them). --replay
// runs only the mailbox of RUN, up to it, and prints every session's transcript. Prints the
// figures at the end. --time-limit is the job's own time limit (t) in milliseconds, 30000 unless
// given; --unique-ids the share of runs with unique ids (n=1), 0.7 unless given. The kill options
// are shares of the runs too. Exit status 0 when nothing was lost and no run crashed or hung, 1 otherwise,
// 2 on bad usage.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "testsupport/fuzz_campaign.h"

namespace {

using namespace brivel::testsupport;

int Usage() {
  std::fputs(
      "usage: brivel-pop3-fuzz --brivel PROGRAM [--sessions N] [--seed S] [--faults LIST] [--always LIST]\n"
      "                        [--replay RUN] [--work DIR] [--keep] [--reports N] [--runs-per-mailbox N]\n"
      "                        [--kill-inside P] [--kill-after P] [--kill-timed P] [--hang-bound SECONDS]\n"
      "                        [--time-limit MS] [--unique-ids P]\n"
      "       brivel-pop3-fuzz --list-faults\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  CampaignOptions o;
  o.work = std::filesystem::temp_directory_path();
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
        return argv[++i];
      };
      if (arg == "--list-faults") {
        for (size_t f = 0; f < static_cast<size_t>(Pop3Fault::kCount); ++f) {
          std::cout << Pop3FaultName(static_cast<Pop3Fault>(f)) << "\n";
        }
        return 0;
      }
      if (arg == "--brivel") o.brivel = value();
      else if (arg == "--sessions") o.sessions = std::stoi(value());
      else if (arg == "--seed") o.seed = std::stoull(value());
      else if (arg == "--faults") o.faults = ParsePop3Faults(value());
      else if (arg == "--always") o.always = ParsePop3Faults(value());
      else if (arg == "--replay") o.replay = std::stoi(value());
      else if (arg == "--work") o.work = value();
      else if (arg == "--keep") o.keep = true;
      else if (arg == "--reports") o.reports = std::stoi(value());
      else if (arg == "--runs-per-mailbox") o.runs_per_mailbox = std::max(1, std::stoi(value()));
      else if (arg == "--kill-inside") o.kill_inside = std::stod(value());
      else if (arg == "--kill-after") o.kill_after = std::stod(value());
      else if (arg == "--kill-timed") o.kill_timed = std::stod(value());
      else if (arg == "--unique-ids") o.unique_ids = std::stod(value());
      else if (arg == "--hang-bound") o.hang_bound = std::chrono::seconds(std::stoi(value()));
      else if (arg == "--time-limit") o.time_limit_ms = std::stoi(value());
      else return Usage();
    }
  } catch (const std::exception& e) {
    std::cerr << "brivel-pop3-fuzz: " << e.what() << "\n";
    return Usage();
  }
  if (o.brivel.empty()) return Usage();
  try {
    std::cout << "seed " << o.seed << ", faults " << Pop3FaultList(o.faults) << "\n" << std::flush;
    const auto start = std::chrono::steady_clock::now();
    const CampaignFigures f = RunCampaign(o, std::cout);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::cout << "\n";
    PrintFigures(f, std::cout);
    std::cout << "seconds:       " << static_cast<long>(took.count()) << "\n";
    std::cout << "seed:          " << o.seed << "\n";
    for (const std::string& v : f.violations) std::cout << "violation: " << v << "\n";
    return f.lost == 0 && f.crashes == 0 && f.hangs == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "brivel-pop3-fuzz: " << e.what() << "\n";
    return 1;
  }
}
