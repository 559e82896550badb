#include "testsupport/fuzz_campaign.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "platform/os/mutex.h"

extern char** environ;

namespace brivel::testsupport {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string ReadWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A path as a job line writes it: backslashes for slashes.
std::string JobPath(std::string path) {
  std::replace(path.begin(), path.end(), '/', '\\');
  return path;
}

// The message files the headers index lists, in order.
std::vector<std::string> IndexedFiles(const fs::path& index) {
  std::vector<std::string> names;
  const std::string text = ReadWhole(index);
  size_t at = text.find("[Messages]\r\n");
  if (at == std::string::npos) return names;
  at += 12;
  while (at < text.size() && text[at] != '[') {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) break;
    const std::string line = text.substr(at, end - at);
    const size_t equals = line.find('=');
    if (equals != std::string::npos && equals > 0) names.push_back(line.substr(0, equals));
    at = end + 2;
  }
  return names;
}

// The running program, killed at most once, and only while it has not been reaped: a pid that
// has been waited for may already belong to another process.
class Child {
 public:
  bool Start(const std::vector<std::string>& words, const fs::path& output) EXCLUDES(mutex_) {
    std::vector<std::string> copy = words;
    std::vector<char*> argv;
    for (auto& w : copy) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    MutexLock lock(mutex_);
    pid_ = rc == 0 ? pid : -1;
    killed_ = false;
    return rc == 0;
  }
  void Kill() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    if (pid_ > 0 && !killed_) {
      ::kill(pid_, SIGKILL);
      killed_ = true;
    }
  }
  // True once it has ended (left as a zombie, so that Kill stays harmless).
  bool Ended() EXCLUDES(mutex_) {
    siginfo_t info{};
    pid_t pid;
    {
      MutexLock lock(mutex_);
      pid = pid_;
    }
    if (pid <= 0) return true;
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  }
  // Reaps it: its wait status.
  int Reap() EXCLUDES(mutex_) {
    pid_t pid;
    {
      MutexLock lock(mutex_);
      pid = pid_;
      pid_ = -1;
    }
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    return status;
  }

 private:
  Mutex mutex_;
  pid_t pid_ GUARDED_BY(mutex_) = -1;
  bool killed_ GUARDED_BY(mutex_) = false;
};

struct RunRecord {
  int run = 0;
  std::string flags;
  std::string outcome;
};

std::string Describe(const FuzzSession& s) {
  std::string text = "  session of run " + std::to_string(s.run) +
                     (s.connection > 0 ? " (connection " + std::to_string(s.connection + 1) + ")" : "") + ": " + s.plan +
                     "\n";
  for (const std::string& line : s.transcript) text += "    " + line + "\n";
  if (!s.removed.empty()) {
    text += "    removed by its QUIT:";
    for (const std::string& m : s.removed) text += " " + m;
    text += "\n";
  }
  return text;
}

// One mailbox and its storage folder: a run of the campaign's runs.
class Epoch {
 public:
  Epoch(const CampaignOptions& o, const fs::path& folder, int number, const fs::path& program, std::ostream& out,
        CampaignFigures& figures)
      : o_(o),
        folder_(folder),
        store_(folder / "store"),
        log_(folder / "run.log"),
        program_(program),
        out_(out),
        figures_(figures),
        server_(MixSeed(o.seed, static_cast<uint64_t>(number)), o.faults, number * 100000) {
    fs::create_directories(store_);
    server_.Always = o.always;
  }

  // One run: deliveries, the program, the checks. False when the campaign should stop (a hang
  // of the server itself).
  bool Run(int run) {
    std::mt19937_64 rng(MixSeed(o_.seed ^ 0x5eed, static_cast<uint64_t>(run)));
    Deliver(rng, run);
    const RunPlan plan = Plan(rng);
    RunRecord record{run, std::string("d=") + (plan.deleting ? "1" : "0") + " n=" + (plan.unique_ids ? "1" : "0") +
                              (plan.timed ? " timed kill" : ""), ""};
    std::error_code no_log;
    const auto logged_before = fs::file_size(log_, no_log);
    const size_t logged_from = no_log ? 0 : static_cast<size_t>(logged_before);
    const fs::path output = folder_ / "output.txt";
    // Lives until the server's session has ended: the session's kill hook names it.
    Child child;
    const Ending ending = RunProgram(run, plan, output, child);
    const std::string problem = Judge(ending, plan, record);
    if (!server_.Settle(std::chrono::duration_cast<std::chrono::milliseconds>(o_.hang_bound))) {
      Violation("the server's session did not end", run, "", 0);
      return false;
    }
    server_.BeginRun(run, KillPoint::kNone, nullptr);  // the hook names this run's child
    runs_.push_back(record);
    const std::vector<FuzzSession> sessions = server_.Sessions();
    std::vector<std::string> removed;
    figures_.sessions += static_cast<int>(sessions.size()) - sessions_seen_;
    for (size_t i = static_cast<size_t>(sessions_seen_); i < sessions.size(); ++i) {
      for (size_t f = 0; f < sessions[i].faults.size(); ++f) figures_.sessions_with[f] += sessions[i].faults.test(f) ? 1 : 0;
      removed.insert(removed.end(), sessions[i].removed.begin(), sessions[i].removed.end());
    }
    LookAtTheLog(sessions, record, logged_from, ending.took);
    sessions_seen_ = static_cast<int>(sessions.size());
    if (!problem.empty()) Violation(problem + "\n" + ReadWhole(output), run, "", 0);
    CheckRemoved(removed, run);
    if (o_.replay && run == *o_.replay) {
      out_ << "replay of run " << run << " (" << record.flags << ", " << record.outcome << "), seed " << o_.seed << ":\n";
      for (const FuzzSession& s : sessions) out_ << Describe(s);
    }
    return true;
  }

 private:
  // How one run goes: the job's switches and where, if anywhere, the program is killed.
  struct RunPlan {
    bool deleting = false;
    bool unique_ids = false;
    KillPoint kill = KillPoint::kNone;
    std::optional<double> timed;  // killed at this share of a typical run's time
  };
  // How the program ended.
  struct Ending {
    int status = 0;  // its wait status
    bool hung = false;
    std::chrono::duration<double> took{};
  };

  // Delivers a few messages when the mailbox runs low, and notes the bodies to look for.
  void Deliver(std::mt19937_64& rng, int run) {
    const size_t held = server_.Mailbox().size();
    const size_t deliveries = held == 0 ? 2 + rng() % 3 : held < 10 ? rng() % 4 : 0;
    for (size_t i = 0; i < deliveries; ++i) {
      const FuzzMessage& m = server_.Deliver(rng, run);
      // The message file holds the text after the header, the empty line that ends it included.
      bodies_[m.body] = m.marker;
      bodies_["\r\n" + m.body] = m.marker;
      ++figures_.messages;
      const size_t id = m.text.find("\r\nMessage-ID: ");
      if (id == std::string::npos || id > m.text.find("\r\n\r\n")) ++figures_.without_message_id;
      else if (m.text.compare(id + 14, m.marker.size() + 1, "<" + m.marker) != 0) ++figures_.shared_message_id;
    }
  }

  RunPlan Plan(std::mt19937_64& rng) const {
    RunPlan plan;
    plan.deleting = rng() % 2 == 1;
    plan.unique_ids = static_cast<double>(rng() % 1000) < o_.unique_ids * 1000;
    const double draw = std::uniform_real_distribution<double>(0, 1)(rng);
    if (draw < o_.kill_inside) plan.kill = KillPoint::kInside;
    else if (draw < o_.kill_inside + o_.kill_after) plan.kill = KillPoint::kAfter;
    else if (draw < o_.kill_inside + o_.kill_after + o_.kill_timed) plan.timed = std::uniform_real_distribution<double>(0, 1.2)(rng);
    return plan;
  }

  // Runs the program on the job until it ends, killing it as planned or when it hangs.
  Ending RunProgram(int run, const RunPlan& plan, const fs::path& output, Child& child) {
    server_.BeginRun(run, plan.kill, [&child] { child.Kill(); });
    const std::string job = "/a:127.0.0.1/p:" + std::to_string(server_.Port()) + "/u:anna/w:secret/s:" +
                            JobPath(store_.string()) + "\\/l:" + JobPath(log_.string()) + "/d:" + (plan.deleting ? "1" : "0") +
                            "/n:" + (plan.unique_ids ? "1" : "0") + "/t:" + std::to_string(o_.time_limit_ms) + "/";
    const auto start = Clock::now();
    if (!child.Start({program_.string(), "--no-window", job}, output)) throw std::runtime_error("cannot start " + program_.string());
    const auto typical = durations_.empty() ? std::chrono::duration<double>(0.2)
                                            : durations_[durations_.size() / 2];
    const auto kill_time = plan.timed ? start + std::chrono::duration_cast<Clock::duration>(typical * *plan.timed) : Clock::time_point::max();
    Ending ending;
    while (!child.Ended()) {
      const auto now = Clock::now();
      if (now >= kill_time) child.Kill();
      if (now - start > o_.hang_bound) {
        ending.hung = true;
        child.Kill();
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    ending.status = child.Reap();
    ending.took = Clock::now() - start;
    return ending;
  }

  // Counts how the run ended into the figures and the record; the problem it shows, if any.
  std::string Judge(const Ending& ending, const RunPlan& plan, RunRecord& record) {
    const int status = ending.status;
    ++figures_.runs;
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    std::string problem;
    if (ending.hung) {
      ++figures_.hangs;
      problem = "hang: still running after " + std::to_string(o_.hang_bound.count()) + " s";
      record.outcome = "hung";
    } else if (killed && (plan.kill != KillPoint::kNone || plan.timed)) {
      ++figures_.kills;
      record.outcome = "killed";
    } else if (WIFSIGNALED(status)) {
      ++figures_.crashes;
      problem = "crash: ended by signal " + std::to_string(WTERMSIG(status));
    } else if (WEXITSTATUS(status) != 0) {
      ++figures_.crashes;
      problem = "crash: exit status " + std::to_string(WEXITSTATUS(status));
    } else {
      record.outcome = "ended";
      if (!plan.timed && plan.kill == KillPoint::kNone) {
        durations_.push_back(ending.took);
        std::sort(durations_.begin(), durations_.end());
      }
    }
    return problem;
  }

  // What the log says of this run's sessions (from `logged_from` on): a break it does not
  // mention, and a run the job's time limit ended.
  void LookAtTheLog(const std::vector<FuzzSession>& sessions, const RunRecord& record, size_t logged_from,
                    std::chrono::duration<double> took) {
    // A session the server broke off (a drop, a cut line, QUIT refused or unanswered) that the
    // log does not mention: a failure the user is not told of.
    bool broken = false;
    for (size_t i = static_cast<size_t>(sessions_seen_); i < sessions.size(); ++i) {
      for (const std::string& line : sessions[i].transcript) {
        broken = broken || line.ends_with("connection dropped") || line.starts_with("S: -ERR quit refused");
      }
    }
    std::error_code no_log_after;
    const auto logged_after = fs::file_size(log_, no_log_after);
    if (broken && record.outcome == "ended" && (no_log_after ? 0 : logged_after) == logged_from) {
      if (++figures_.unlogged_breaks <= o_.reports) {
        out_ << "\nunlogged break: run " << record.run << " (seed " << o_.seed << ", " << record.flags
             << "): the server broke the session off, and the log says nothing\n";
        for (size_t i = static_cast<size_t>(sessions_seen_); i < sessions.size(); ++i) out_ << Describe(sessions[i]);
      }
    }
    // A run the job's time limit ended: the program waited for bytes that were not coming. Not a
    // loss, but a sign of a dialogue the client and the server both wait in; the first ones are
    // shown with their sessions.
    const std::string log_text = ReadWhole(log_);
    if (logged_from < log_text.size() && log_text.find("\t77\t", logged_from) != std::string::npos) {
      if (++figures_.timeouts <= o_.reports) {
        out_ << "\ntime limit: run " << record.run << " (seed " << o_.seed << ", " << record.flags << ", took "
             << static_cast<int>(took.count()) << " s) ended by the job's time limit\n";
        for (size_t i = static_cast<size_t>(sessions_seen_); i < sessions.size(); ++i) out_ << Describe(sessions[i]);
      }
    }
  }

  // Every message this run's QUIT removed must be stored whole.
  void CheckRemoved(const std::vector<std::string>& removed, int run) {
    ScanStore();
    for (const std::string& marker : removed) {
      ++figures_.removed;
      removed_.push_back(marker);
      if (stored_[marker] == 0) {
        ++figures_.lost;
        lost_.insert(marker);
        Violation("lost: " + marker + " was removed from the server by the QUIT of this run, and no stored file holds its body whole",
                  run, marker, ArrivalOf(marker));
      }
    }
  }

 public:
  // The checks at the end of the mailbox: files that went after their message was removed, messages
  // stored twice, files that hold no message whole, runs the time limit ended.
  void Finish(int last_run) {
    cache_.clear();
    ScanStore();
    for (const std::string& marker : removed_) {
      if (stored_[marker] == 0 && !lost_.count(marker)) {
        ++figures_.lost;
        lost_.insert(marker);
        Violation("lost: " + marker + "'s stored file went after its removal from the server", last_run, marker, ArrivalOf(marker));
      }
    }
    for (const auto& [marker, count] : stored_) {
      if (count > 1) ++figures_.stored_twice;
    }
    figures_.cut_files += cut_files_;
    server_.Stop();
    if (!o_.keep && !violated_) fs::remove_all(folder_);
    else out_ << "kept: " << folder_.string() << "\n";
  }

 private:
  int ArrivalOf(const std::string& marker) const {
    for (const FuzzMessage& m : server_.Delivered()) {
      if (m.marker == marker) return m.arrived;
    }
    return 0;
  }

  // Reads the message files the index lists (each once), and counts the whole bodies in them.
  void ScanStore() {
    stored_.clear();
    cut_files_ = 0;
    for (const std::string& name : IndexedFiles(store_ / "headers.ini")) {
      auto it = cache_.find(name);
      if (it == cache_.end()) {
        const fs::path file = store_ / name;
        if (!fs::exists(file)) continue;
        auto body = bodies_.find(ReadWhole(file));
        it = cache_.emplace(name, body == bodies_.end() ? std::string() : body->second).first;
      } else if (!fs::exists(store_ / name)) {
        continue;
      }
      if (it->second.empty()) ++cut_files_;
      else ++stored_[it->second];
    }
  }

  void Violation(const std::string& what, int run, const std::string& marker, int since) {
    const std::vector<FuzzSession> sessions = server_.Sessions();
    std::string summary = "run " + std::to_string(run) + " (seed " + std::to_string(o_.seed) + "): " +
                          what.substr(0, what.find('\n'));
    figures_.violations.push_back(summary);
    if (static_cast<int>(figures_.violations.size()) > o_.reports) return;
    violated_ = true;  // the folder of a violation reported in full is kept
    out_ << "\nVIOLATION " << what << "\n";
    out_ << "  seed " << o_.seed << ", run (session) " << run << ", faults " << Pop3FaultList(o_.faults)
         << "; replay: pop3-fuzz-campaign --seed " << o_.seed << " --faults " << Pop3FaultList(o_.faults)
         << (o_.always.any() ? " --always " + Pop3FaultList(o_.always) : "") << " --replay " << run << "\n";
    out_ << "  runs since the message came:\n";
    for (const RunRecord& r : runs_) {
      if (r.run >= since) out_ << "    run " << r.run << ": " << r.flags << ", " << r.outcome << "\n";
    }
    out_ << "  the sessions of those runs:\n";
    for (const FuzzSession& s : sessions) {
      if (s.run >= since && s.run <= run) out_ << Describe(s);
    }
    if (!marker.empty()) {
      for (const auto& [name, holder] : cache_) {
        const std::string text = ReadWhole(store_ / name);
        if (text.find(marker) != std::string::npos) {
          out_ << "  stored file " << name << " (" << text.size() << " bytes) holds the marker"
               << (holder.empty() ? ", not as a whole message" : ", as the body of " + holder) << "\n";
        }
      }
    }
    out_ << "  the log of this mailbox:\n";
    std::istringstream log(ReadWhole(log_));
    for (std::string line; std::getline(log, line);) out_ << "    " << line << "\n";
  }

  const CampaignOptions& o_;
  fs::path folder_, store_, log_, program_;
  std::ostream& out_;
  CampaignFigures& figures_;
  FuzzPop3Server server_;
  std::unordered_map<std::string, std::string> bodies_;  // body -> marker
  std::map<std::string, std::string> cache_;              // stored file -> marker ("" for none)
  std::map<std::string, int> stored_;                     // marker -> whole stored files
  std::vector<std::string> removed_;
  std::set<std::string> lost_;
  std::vector<RunRecord> runs_;
  std::vector<std::chrono::duration<double>> durations_;
  int sessions_seen_ = 0;
  int cut_files_ = 0;
  bool violated_ = false;
};

}  // namespace

CampaignFigures RunCampaign(const CampaignOptions& o, std::ostream& out) {
  std::string templ = (o.work / "brivel-pop3-fuzz-XXXXXX").string();
  if (!mkdtemp(templ.data())) throw std::runtime_error("cannot make a folder in " + o.work.string());
  const fs::path root = templ;
  fs::create_directories(root / "bin");
  const fs::path program = root / "bin" / "brivel";
  fs::copy_file(o.brivel, program);
  // Settings of the campaign's own beside the program: none but the job line's.
  std::ofstream(root / "bin" / "brivel.ini", std::ios::binary) << "[Setup]\r\n";

  CampaignFigures figures;
  const int first = o.replay ? *o.replay / o.runs_per_mailbox * o.runs_per_mailbox : 0;
  const int run_limit = o.replay ? *o.replay + 1 : std::max(1, o.sessions) * 3;
  int run = first;
  while (run < run_limit && (o.replay || figures.sessions < o.sessions)) {
    const int number = run / o.runs_per_mailbox;
    Epoch epoch(o, root / ("mailbox-" + std::to_string(number)), number, program, out, figures);
    bool going = true;
    const int epoch_end = std::min(run_limit, (number + 1) * o.runs_per_mailbox);
    for (; going && run < epoch_end && (o.replay || figures.sessions < o.sessions); ++run) {
      going = epoch.Run(run);
      if (figures.runs % 500 == 0) {
        out << "progress: " << figures.runs << " runs, " << figures.sessions << " sessions, " << figures.lost << " lost\n";
      }
    }
    epoch.Finish(run - 1);
    if (!going) break;
  }
  std::error_code ignored;
  fs::remove(program, ignored);
  fs::remove(root / "bin" / "brivel.ini", ignored);
  fs::remove(root / "bin", ignored);
  fs::remove(root, ignored);  // only when empty: kept mailboxes stay
  return figures;
}

void PrintFigures(const CampaignFigures& f, std::ostream& out) {
  out << "sessions:      " << f.sessions << "\n"
      << "runs:          " << f.runs << "\n"
      << "kills:         " << f.kills << "\n"
      << "messages:      " << f.messages << "\n"
      << "removed:       " << f.removed << "\n"
      << "lost:          " << f.lost << "\n"
      << "stored twice:  " << f.stored_twice << "\n"
      << "cut files:     " << f.cut_files << "\n"
      << "crashes:       " << f.crashes << "\n"
      << "hangs:         " << f.hangs << "\n"
      << "time limits:   " << f.timeouts << "\n"
      << "unlogged breaks: " << f.unlogged_breaks << "\n"
      << "messages without Message-ID: " << f.without_message_id << "\n"
      << "messages with a shared Message-ID: " << f.shared_message_id << "\n";
  for (size_t i = 0; i < f.sessions_with.size(); ++i) {
    if (f.sessions_with[i] != 0) out << "sessions with " << Pop3FaultName(static_cast<Pop3Fault>(i)) << ": " << f.sessions_with[i] << "\n";
  }
}

}  // namespace brivel::testsupport
