// A short fuzzing campaign against the program as built: runs that keep and runs that delete,
// with and without unique ids, some killed, against a server that misbehaves at random. After
// every run each message gone from the server must be stored whole, and no run may crash or hang.
// The long campaign is scripts/pop3-fuzz-campaign.

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "platform/testing/temp_dir.h"
#include "testsupport/fuzz_campaign.h"
#include "testsupport/wait.h"

namespace brivel::testsupport {
namespace {

// Each fault of the server pinned into every session, and the pairs of faults that meet in a way
// of their own, with whether the program withstands them today. A case marked with what goes
// wrong keeps its fault `left_out` of the mixed campaign, and is skipped itself unless
// BRIVEL_FUZZ_KNOWN=1 is set; its seed shows it (scripts/pop3-fuzz-campaign --seed SEED --faults
// FAULTS --always ALWAYS). Once the program withstands it, clear its mark.
// Whether the server removes anything at all under a case's faults.
enum class Removes { kSome, kNone, kEither };

struct FaultCase {
  const char* name;
  const char* faults;       // the faults of the campaign
  const char* always;       // those of them in every session
  const char* fails_today;  // nullptr: withstood
  const char* left_out;     // while marked: the fault the mixed campaign goes without
  uint64_t seed;
  Removes removes = Removes::kSome;
};
const FaultCase kFaults[] = {
    {"drop", "drop", "drop", nullptr, nullptr, 1},
    {"splitwrites", "split-writes", "split-writes", nullptr, nullptr, 1},
    // A lone dot line sent as it is ends a text early, and the rest of the text breaks the
    // session before QUIT: a mailbox that holds one such message is never emptied.
    {"undoubleddots", "undoubled-dots", "undoubled-dots", nullptr, nullptr, 11, Removes::kEither},
    {"unsolicited", "unsolicited", "unsolicited", nullptr, nullptr, 1},
    {"reorder", "reorder", "reorder", nullptr, nullptr, 4},
    {"refusals", "refusals", "refusals", nullptr, nullptr, 1},
    {"wronglistsizes", "wrong-list-sizes", "wrong-list-sizes", nullptr, nullptr, 1},
    {"wrongoctets", "wrong-octets", "wrong-octets", nullptr, nullptr, 1},
    {"reusedids", "reused-ids", "reused-ids", nullptr, nullptr, 1},
    {"changingids", "changing-ids", "changing-ids", nullptr, nullptr, 2},
    {"sharedmessageid", "shared-message-id", "shared-message-id", nullptr, nullptr, 1},
    {"nomessageid", "no-message-id", "no-message-id", nullptr, nullptr, 1},  // stored twice after kills: counted, not failed
    {"quitrefused", "quit-refused", "quit-refused", nullptr, nullptr, 1, Removes::kNone},
    {"quitdropped", "quit-dropped", "quit-dropped", nullptr, nullptr, 1, Removes::kNone},
    {"cutlastline", "cut-last-line", "cut-last-line", nullptr, nullptr, 1},
    {"capabilities", "capabilities", "capabilities", nullptr, nullptr, 1},
    {"topwhole", "top-whole", "top-whole", nullptr, nullptr, 1},
    // A message without Message-ID given the unique id of a stored one without Message-ID, of the
    // same size: its "TOP n 0" shows no Message-ID, as the stored one had none.
    {"changingidsnomessageid", "changing-ids,no-message-id", "changing-ids,no-message-id", nullptr, nullptr, 11},
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.name; }

bool RunKnownFailures() {
  const char* value = std::getenv("BRIVEL_FUZZ_KNOWN");
  return value != nullptr && std::string(value) == "1";
}

CampaignFigures Campaign(uint64_t seed, int sessions, Pop3FaultSet faults, Pop3FaultSet always,
                         const std::filesystem::path& work, std::string& report) {
  CampaignOptions o;
  o.brivel = BRIVEL_BINARY_DIR "/src/run/brivel";
  o.work = work;
  o.seed = seed;
  o.sessions = sessions;
  o.faults = faults;
  o.always = always;
  o.hang_bound = kHangGuard;
  // Swapped replies can leave the program waiting for a reply the server never sends, until the
  // job's time limit ends the run: a short one keeps those runs short. A run it ends on a slow
  // machine deletes nothing, which the checks allow.
  o.time_limit_ms = 4000;
  std::ostringstream out;
  CampaignFigures figures = RunCampaign(o, out);
  PrintFigures(figures, out);
  report = out.str();
  return figures;
}

// `removes`: whether the server removes messages at all (a QUIT refused or dropped in every
// session removes none).
void ExpectNothingLost(const CampaignFigures& f, const std::string& report, Removes removes = Removes::kSome) {
  EXPECT_EQ(f.lost, 0) << report;
  EXPECT_EQ(f.crashes, 0) << report;
  EXPECT_EQ(f.hangs, 0) << report;
  // The campaign did what it is for: messages removed, runs killed.
  if (removes != Removes::kEither) {
    EXPECT_EQ(f.removed > 0, removes == Removes::kSome) << report;
  }
  EXPECT_GT(f.kills, 0) << report;
}

TEST(Pop3FuzzCampaignTest, MixedFaultsLoseNothing) {
  Pop3FaultSet faults = AllPop3Faults();
  for (const FaultCase& c : kFaults) {
    if (c.fails_today != nullptr && !RunKnownFailures()) faults &= ~ParsePop3Faults(c.left_out);
  }
  testing::TempDir dir;
  std::string report;
  const CampaignFigures f = Campaign(20270104, 200, faults, {}, dir.path(), report);
  EXPECT_GE(f.sessions, 200) << report;
  ExpectNothingLost(f, report);
}

class PinnedFaultTest : public ::testing::TestWithParam<FaultCase> {};

// One fault in every session (the others off), so that a failure names its cause.
TEST_P(PinnedFaultTest, LosesNothing) {
  const FaultCase& c = GetParam();
  if (c.fails_today != nullptr && !RunKnownFailures()) GTEST_SKIP() << "fails today: " << c.fails_today;
  testing::TempDir dir;
  std::string report;
  const CampaignFigures f = Campaign(c.seed, 60, ParsePop3Faults(c.faults), ParsePop3Faults(c.always), dir.path(), report);
  ExpectNothingLost(f, report, c.removes);
}

INSTANTIATE_TEST_SUITE_P(Faults, PinnedFaultTest, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brivel::testsupport
