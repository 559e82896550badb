#pragma once

// A campaign of real brivel runs against the fuzzing POP3 server (fuzz_pop3_server.h): runs that
// keep and runs that delete, with and without unique ids, some killed at random moments, and
// after every run the check that each message gone from the server is stored whole.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "testsupport/fuzz_pop3_server.h"

namespace brivel::testsupport {

struct CampaignOptions {
  std::string brivel;                  // the program to run
  std::filesystem::path work;          // a folder of the campaign's own is made inside
  uint64_t seed = 1;
  int sessions = 200;                  // runs until this many sessions were served
  Pop3FaultSet faults = AllPop3Faults();
  Pop3FaultSet always;                 // faults in every session (of those in `faults`)
  int runs_per_mailbox = 40;           // then a fresh mailbox and storage folder
  double kill_inside = 0.08;           // of the runs: killed at a byte of a reply
  double kill_after = 0.04;            // killed once the session has closed
  double kill_timed = 0.04;            // killed after a random part of a run's usual time
  double unique_ids = 0.7;             // of the runs: with unique ids (n=1)
  int time_limit_ms = 30000;           // the job's own time limit (t)
  std::chrono::seconds hang_bound{120};  // a run still going then is a hang and is killed
  std::optional<int> replay;           // only the mailbox of this run, up to it, with transcripts
  int reports = 3;                     // violations reported in full
  bool keep = false;                   // keep the folders (otherwise only those with violations)
};

struct CampaignFigures {
  int sessions = 0;
  int runs = 0;
  int kills = 0;          // runs that a kill ended
  int messages = 0;       // delivered
  int removed = 0;        // gone from the server
  int lost = 0;           // gone from the server, not stored whole
  int stored_twice = 0;   // messages with more than one stored file
  int cut_files = 0;      // stored files that hold no message whole
  int crashes = 0;        // a signal or an exit status other than 0
  int hangs = 0;
  int timeouts = 0;       // runs whose log tells of the time limit
  int unlogged_breaks = 0;  // runs whose session the server broke off, with nothing logged
  int without_message_id = 0;  // messages delivered without Message-ID
  int shared_message_id = 0;   // messages delivered with the Message-ID of an earlier one
  std::array<int, static_cast<size_t>(Pop3Fault::kCount)> sessions_with{};  // sessions by fault
  // First run (by fault active between delivery and removal) of each lost message, for replays.
  std::vector<std::string> violations;
};

// Runs the campaign, reports violations and progress to `out`. Throws std::runtime_error when the
// program cannot be run at all.
CampaignFigures RunCampaign(const CampaignOptions& options, std::ostream& out);

// The figures, one per line.
void PrintFigures(const CampaignFigures& figures, std::ostream& out);

}  // namespace brivel::testsupport
