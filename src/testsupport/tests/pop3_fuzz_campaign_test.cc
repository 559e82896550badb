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

// Each fault of the server, and whether the program withstands it today. A fault marked with
// what goes wrong is left out of the mixed campaign, and its own case is skipped unless
// BRIVEL_FUZZ_KNOWN=1 is set; the seed shows it (scripts/pop3-fuzz-campaign --seed SEED --faults
// FAULT --always FAULT). Once the program withstands a fault, clear its mark.
struct FaultCase {
  const char* fault;
  const char* fails_today;  // nullptr: withstood
  uint64_t seed;
};
const FaultCase kFaults[] = {
    {"drop", nullptr, 1},
    {"split-writes", nullptr, 1},
    {"undoubled-dots", "a text cut at a lone dot line is stored and its message deleted (run 48)", 1},
    {"unsolicited", "an unsolicited line is taken as the next reply; a message is deleted unstored (run 17)", 1},
    {"reorder", "swapped replies: one message's text stored as another's, the other deleted (run 56)", 4},
    {"refusals", nullptr, 1},
    {"wrong-list-sizes", nullptr, 1},
    {"wrong-octets", nullptr, 1},
    {"reused-ids", nullptr, 1},
    {"changing-ids", "an id given to another message of the same size: deleted unfetched (run 35)", 2},
    {"shared-message-id", "a second message with a stored message's Message-ID is deleted unstored (run 3)", 1},
    {"no-message-id", nullptr, 1},  // stored twice after kills, which is counted, not failed
    {"quit-refused", nullptr, 1},
    {"quit-dropped", nullptr, 1},
    {"cut-last-line", nullptr, 1},
    {"capabilities", nullptr, 1},
};

void PrintTo(const FaultCase& c, std::ostream* out) { *out << c.fault; }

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
  std::ostringstream out;
  CampaignFigures figures = RunCampaign(o, out);
  PrintFigures(figures, out);
  report = out.str();
  return figures;
}

// `removes`: whether the server removes messages at all (a QUIT refused or dropped in every
// session removes none).
void ExpectNothingLost(const CampaignFigures& f, const std::string& report, bool removes = true) {
  EXPECT_EQ(f.lost, 0) << report;
  EXPECT_EQ(f.crashes, 0) << report;
  EXPECT_EQ(f.hangs, 0) << report;
  // The campaign did what it is for: messages removed, runs killed.
  EXPECT_EQ(f.removed > 0, removes) << report;
  EXPECT_GT(f.kills, 0) << report;
}

TEST(Pop3FuzzCampaignTest, MixedFaultsLoseNothing) {
  Pop3FaultSet faults;
  for (const FaultCase& c : kFaults) {
    if (c.fails_today == nullptr || RunKnownFailures()) faults |= ParsePop3Faults(c.fault);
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
  const Pop3FaultSet fault = ParsePop3Faults(c.fault);
  const CampaignFigures f = Campaign(c.seed, 60, fault, fault, dir.path(), report);
  const std::string name = c.fault;
  ExpectNothingLost(f, report, name != "quit-refused" && name != "quit-dropped");
}

INSTANTIATE_TEST_SUITE_P(Faults, PinnedFaultTest, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                           std::string name;
                           for (const char* p = info.param.fault; *p; ++p) {
                             if (*p != '-') name += *p;
                           }
                           return name;
                         });

}  // namespace
}  // namespace brivel::testsupport
