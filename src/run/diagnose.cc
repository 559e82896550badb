/*
 * Reads each job's settings as a fetch would, then shows them or questions the job's server, with
 * the findings on stdout. RunDiagnosis builds one report, one Settings and one Look, then walks
 * the jobs: ReadJobOptions refills the settings that Look reads through Job(). A look that
 * connects calls Prepare first, which resets the state of the connection and hooks the POP3
 * callbacks to it. Those callbacks log failures while the dialogue runs; a thrown error is logged
 * where the look catches it.
 */
#include "run/diagnose.h"

#include <sysexits.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include "platform/net/socket_error.h"
#include "platform/os/clock.h"
#include "platform/os/file_system.h"
#include "platform/os/files.h"
#include "platform/os/log_lines.h"
#include "platform/os/password_command.h"
#include "platform/os/paths.h"
#include "platform/os/read_only_file_system.h"
#include "platform/os/secret.h"
#include "pop3/pop3_text.h"
#include "pop3/xn_popper.h"
#include "run/exit_status.h"
#include "run/job_run.h"
#include "run/log.h"
#include "run/pop3_trace.h"
#include "run/pretend.h"
#include "run/stderr_report.h"
#include "store/header_lines.h"
#include "store/store_files.h"
#include "store/uid_register.h"
#include "store/uidl_register.h"

namespace brivel {

namespace {

using Clock = std::chrono::steady_clock;

// Adds no newline, so callers end their own lines. The flush puts a job's heading out before the
// failures that go to stderr.
void Print(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// A server's text on one line, its control characters shown as "?".
std::string OneLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  for (char& c : text) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative and turn
    // into "?". "a\tb\r\n" comes out as "a?b", its line end being gone already.
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = '?';
  }
  return text;
}

std::string TlsWords(TlsMode mode) {
  switch (mode) {
    case TlsMode::kTls: return "TLS from the first byte";
    case TlsMode::kStls: return "STLS";
    case TlsMode::kNone: break;
  }
  return "no TLS";
}

// One look at the jobs of a run.
class Look {
 public:
  Look(Settings& settings, FileSystem& fs, Pop3Trace* trace) : settings_(settings), fs_(fs), trace_(trace) {}

  void Pretend(int k, const PretendSources& common);
  void ServerInfo();
  void Status();

 private:
  const tsettings& Job() const { return settings_.JobSettings; }
  void Log(const std::string& text, const std::string& detail = {}, int exit_status = 0) {
    settings_.LogFailure(Job().LogFile, {text, detail, exit_status});
  }
  // Sets up `pop3` as a fetch of the job would be, with the job's time limit for a silent server.
  void Prepare(TXnPopper& pop3);
  // The password, from w or the password command; false after a failure (logged).
  bool TakePassword(TXnPopper& pop3);
  // Logs what ended a look that met an error: the time limit, or the socket layer's error.
  void LogError(const std::exception& error, const LogLine& line = log_line::kLoginFailed);

  Settings& settings_;
  FileSystem& fs_;
  Pop3Trace* trace_;
  Clock::time_point last_traffic_{};
  // Set before a silent connection is dropped, so that the error this causes is told as a timeout
  // and not as a failed sign-in.
  bool timed_out_ = false;
  std::string greeting_;
};

// The callbacks keep `this` and the address of `pop3`, so both must stay in place while connected.
// They share this object's fields, so only one connection can be prepared at a time.
void Look::Prepare(TXnPopper& pop3) {
  const tsettings& job = Job();
  SetUpForJob(pop3, job);
  pop3.UsePipelining = false;
  pop3.UseUniqueIds = job.UseUniqueIds != 0;
  // One Look serves several jobs, so what the last one left is cleared. The silence is counted
  // from now, as a zero time point could pass for an expired limit.
  last_traffic_ = Clock::now();
  timed_out_ = false;
  greeting_.clear();
  pop3.OnCommunication = [this](auto&&, const std::string&) { last_traffic_ = Clock::now(); };
  pop3.OnTraffic = [this](const TXnPopper& sender, bool sent, const std::string& line) {
    if (!sent && greeting_.empty()) greeting_ = line;
    if (trace_) trace_->Traffic(sender, sent, line);
  };
  if (trace_) {
    pop3.ReportLevel = 1;
    pop3.OnStatus = [this](TPowersock& sender, const std::string& text) { trace_->Status(sender, text); };
  }
  pop3.OnFail = [this](auto&&, const std::string& line, int code) {
    // A text that the log lines know carries its own status. Otherwise the code decides: a refusal
    // with code 3 logs "the server refused the password" with EX_NOPERM, one with code 4 gives
    // EX_UNAVAILABLE. A broken reply refused nothing, so it gets its own wording.
    if (ExitStatusOf(line) != 0) {
      Log(line);
    } else if (StatusOf(line) == ReplyStatus::kBroken) {
      Log(ServerLineForLog(line), "the server's reply was no POP3 status line", RefusalExitStatus(code));
    } else {
      Log(ServerLineForLog(line), RefusedStep(code), RefusalExitStatus(code));
    }
  };
  pop3.OnTlsFailed = [this](auto&&, const std::string& line) { Log(line); };
  pop3.OnInvalidHost = [this](bool&) { Log(log_line::kInvalidHost.Text()); };
  pop3.OnConnectionFailed = [this](auto&&) { Log(log_line::kConnectionFailed.Text()); };
  // The run's watchdog ends a run whose server falls silent for longer than t; here the silent
  // connection is dropped and the job's look ends.
  const int32_t limit = job.TimeOut;
  pop3.ProcessEvents = [this, &pop3, limit] {
    // A limit of 30000 allows 30 seconds; a negative one counts as 0, so any measurable silence
    // ends the look. The flag keeps later calls from disconnecting again.
    if (!timed_out_ && Clock::now() - last_traffic_ > std::chrono::milliseconds(std::max(limit, 0))) {
      timed_out_ = true;
      pop3.Disconnect();
    }
  };
}

void Look::LogError(const std::exception& error, const LogLine& line) {
  if (timed_out_) {
    Log(log_line::kTimeout.Text());
  } else {
    Log(line.Text(), error.what());
  }
}

bool Look::TakePassword(TXnPopper& pop3) {
  const tsettings& job = Job();
  if (job.PassCommand.empty()) {
    pop3.Password = job.Pass;
    return true;
  }
  PasswordCommand command;
  const auto outcome = command.Run(job.PassCommand, std::chrono::milliseconds(job.TimeOut), [] {},
                                   [] { return false; }, pop3.Password);
  if (outcome == PasswordCommand::Outcome::kSecret) return true;
  // The command's own failure is logged first because the first failure gives the exit status; the
  // failed sign-in only follows from it.
  Log(log_line::kPasswordCommandFailed.Text(PasswordCommand::ProgramOf(job.PassCommand)), command.FailureDetail());
  Log(log_line::kLoginFailed.Text(), "the password command gave no password");
  return false;
}

void Look::Pretend(int k, const PretendSources& common) {
  PretendSources sources = common;
  sources.job_line = settings_.JobLines[static_cast<size_t>(k)];
  const std::string& command_file = settings_.DefaultSettings.CommandFile;
  sources.job_place = command_file.empty() ? "the command line" : NativePath(command_file) + " line " + std::to_string(k + 1);
  Print("job " + std::to_string(k + 1) + " (" + sources.job_place + "):\n" + PretendJob(Job(), sources));
}

// The text is gathered first and printed once at the end, also after an error, so that what was
// learnt before a failure still appears.
void Look::ServerInfo() {
  const tsettings& job = Job();
  TXnPopper pop3;
  Prepare(pop3);
  std::string text = "  server:       " + OneLine(job.Host) + ":" + std::to_string(job.Port) + ", " +
                     TlsWords(pop3.Tls) + "\n";
  bool opened = false;
  std::vector<std::string> capabilities;
  bool capa_refused = false;
  const auto tls_lines = [&] {
    const TlsPeerInfo& tls = pop3.LastTlsPeer();
    std::string lines;
    if (!tls.protocol.empty()) lines += "  TLS:          " + tls.protocol + ", " + tls.cipher + "\n";
    if (tls.has_certificate) {
      lines += "  certificate:  subject " + OneLine(tls.subject) + "\n" +
               "                issuer  " + OneLine(tls.issuer) + "\n" +
               "                valid   " + tls.not_before + " to " + tls.not_after + "\n" +
               "                SHA-256 " + tls.fingerprint + "\n";
      if (tls.protocol.empty()) lines += "                (not trusted: see the failure above)\n";
    }
    return lines;
  };
  try {
    if (NeedsTls(pop3.Mechanism) && pop3.Tls == TlsMode::kNone) {
      // Logged, but the look goes on, since it never signs in; Status stops at the same test.
      Log(log_line::kSignInNeedsTls.Text(), "z=" + job.Mechanism + " is sent only over TLS: set x to tls or stls");
    }
    opened = pop3.OpenSessionOnly();
    text += "  greeting:     " + OneLine(greeting_) + "\n" + tls_lines();
    if (opened) {
      // PopLine carries both directions: WritePop sends it, line end included, and ReadPop puts
      // the reply in its place. A reply must therefore be read before the next command is set.
      pop3.PopLine = "CAPA\r\n";
      pop3.WritePop();
      pop3.ReadPop();
      if (StatusOf(pop3.PopLine) == ReplyStatus::kOk) {
        size_t received = 0;
        for (;;) {
          pop3.ReadPop();
          if (IsEndOfText(pop3.PopLine)) break;
          received += pop3.PopLine.size();
          // Bounds what an endless list can make this look hold. The throw skips QUIT; the
          // Disconnect below still closes the connection.
          if (received > TXnPopper::kMaxCapabilities) throw Error("the capability list is too long");
          capabilities.push_back(OneLine(pop3.PopLine));
        }
      } else {
        capa_refused = true;
      }
      pop3.PopLine = "QUIT\r\n";
      pop3.WritePop();
      pop3.ReadPop();
    }
  } catch (const std::exception& e) {
    if (greeting_.empty()) text += tls_lines();
    LogError(e);
  }
  pop3.Disconnect();
  // False when OpenSessionOnly threw or failed, so nothing is said of capabilities that were never
  // asked for.
  if (opened) {
    std::string sasl;
    bool stls = false;
    for (const std::string& line : capabilities) {
      if (line.size() > 5 && (line.compare(0, 5, "SASL ") == 0 || line.compare(0, 5, "sasl ") == 0)) sasl += line.substr(5);
      stls = stls || NamesCapability(line, "STLS");
    }
    if (capa_refused) {
      text += "  capabilities: (CAPA refused: none told)\n";
    } else {
      for (size_t i = 0; i < capabilities.size(); ++i) {
        text += (i == 0 ? "  capabilities: " : "                ") + capabilities[i] + "\n";
      }
      if (capabilities.empty()) text += "  capabilities: (none)\n";
    }
    text += "  SASL:         " + (sasl.empty() ? std::string("(none offered)") : sasl) + "\n";
    // "In use" is decided before the list is consulted, because a server may stop naming STLS once
    // the connection is encrypted.
    text += std::string("  STLS:         ") +
            (pop3.Tls == TlsMode::kStls ? "in use (x=stls)" : stls ? "offered" : "not offered") + "\n";
  }
  Print(text);
}

// Prints its counts only when the dialogue ends without an exception; the earlier exits leave just
// the job's heading on stdout, and the log lines say why.
void Look::Status() {
  const tsettings& job = Job();
  TXnPopper pop3;
  Prepare(pop3);
  std::string text;
  try {
    if (NeedsTls(pop3.Mechanism) && pop3.Tls == TlsMode::kNone) {
      Log(log_line::kSignInNeedsTls.Text(), "z=" + job.Mechanism + " is sent only over TLS: set x to tls or stls");
      Log(log_line::kLoginFailed.Text(), "the sign-in mechanism needs TLS");
      return;
    }
    // Login makes the connection, so a failed password command leaves no session to close.
    if (!TakePassword(pop3)) return;
    const bool signed_in = pop3.Login();
    // Wiped as soon as Login is done with it, refused or not; the catch below does the same when
    // Login throws.
    WipeSecret(pop3.Password);
    if (!signed_in) {
      // As a fetch does, the server is told goodbye when the refusal left the session open; what
      // failed is logged already, so a failing goodbye adds nothing.
      try {
        pop3.Logout();
      } catch (const std::exception&) {
      }
      pop3.Disconnect();
      return;
    }
    // What the folder holds, read as it is: the register and the unique ids of this mailbox.
    UidRegister identifiers;
    (void)identifiers.Load(fs_, RegisterPath(job.StoreDir));
    // Empty when unique ids are off or their register fails to load; messages are then matched by
    // Message-ID alone. The key names the mailbox because a unique id is unique only within one.
    std::optional<UidlRegister> unique_ids;
    if (job.UseUniqueIds != 0) {
      unique_ids.emplace(fs_, job.StoreDir, MailboxKey{job.Host, job.Port, job.User});
      if (!unique_ids->Load()) unique_ids.reset();
    }
    int by_unique_id = 0, by_message_id = 0;
    for (int i = 0; i < pop3.MessageCount; ++i) {
      TXnPopperMessage& message = *pop3.GetMessage(i);
      // A known unique id settles the message without fetching its header. The `continue` keeps it
      // out of the second count, so the two add up: 4 and 3 of 10 messages make 7 held and 3 new.
      if (unique_ids && !message.UniqueId().empty() && unique_ids->Knows(message.UniqueId(), message.Size)) {
        ++by_unique_id;
        continue;
      }
      TextLines* header = message.Top(0);
      if (header == nullptr) {
        Log(log_line::kDownloadFailed.Text(), "the header of message " + std::to_string(message.Number));
        break;
      }
      if (auto identifier = MessageIdentifier(*header); identifier && identifiers.Contains(*identifier)) ++by_message_id;
      // Drops the header before the next is fetched, so memory does not grow with the mailbox.
      message.ReleaseText();
    }
    const int held = by_unique_id + by_message_id;
    text = "  messages:     " + std::to_string(pop3.MessageCount) + " (" + std::to_string(pop3.TotalSize) +
           " octets)\n"
           "  held already: " + std::to_string(held) + " (" + std::to_string(by_unique_id) + " by unique id, " +
           std::to_string(by_message_id) + " by Message-ID)\n"
           "  new:          " + std::to_string(pop3.MessageCount - held) + "\n"
           "  storage:      " + NativePath(job.StoreDir) + "\n";
    // A QUIT sent but not confirmed is logged and the counts are still printed; a Logout that
    // throws goes to the catch, which prints none.
    if (!pop3.Logout() && pop3.QuitSent()) {
      const std::string& reply = pop3.QuitReply();
      Log(log_line::kQuitNotConfirmed.Text(),
          reply.empty() ? "the connection was lost before its reply" : "its reply: " + ServerLineInDetail(reply));
    }
  } catch (const std::exception& e) {
    WipeSecret(pop3.Password);
    // The timeout is ruled out first, since dropping a silent connection can surface as a socket
    // error too. The pointer form of dynamic_cast gives null for other exception types, which go
    // to LogError.
    if (!timed_out_ && pop3.SignedIn() && dynamic_cast<const ESocketError*>(&e) != nullptr) {
      // Signed in, then lost: no matter of the sign-in, as a fetch tells it.
      Log(log_line::kConnectionLost.Text(), e.what());
    } else {
      LogError(e);
    }
    pop3.Disconnect();
    return;
  }
  Print(text);
}

}  // namespace

int RunDiagnosis(const Switches& switches, SettingsFiles files) {
  PosixFileSystem posix;
  ReadOnlyFileSystem fs(posix);
  // A look writes no log entry: the report's file system is the read-only one.
  const SystemClock clock{};
  RunReport report(fs, clock);
  StderrReporter stderr_reporter;
  report.SetReporter(switches.quiet ? nullptr : &stderr_reporter);
  report.SetExitStatus(true);
  report.SetLogging(false);
  PretendSources common;
  common.ini_file = files.ini_file;
  common.default_log_file = files.default_log_file;
  if (auto text = ReadWholeFile(NativePath(files.ini_file))) common.ini_lines = SetupKeyLines(*text);

  Settings settings(files, switches.command_line, fs, report);
  // Set before ReadSettings, so that it already holds while the settings are read.
  settings.SetLookOnly(true);
  if (!settings.ReadSettings()) return report.ExitCode();
  if (switches.pretend) {
    const std::string& command_file = settings.DefaultSettings.CommandFile;
    Print("ini file:     " + NativePath(files.ini_file) +
          (FileExists(files.ini_file) ? "" : " (not found: every setting has its default)") + "\n" +
          "command file: " + (command_file.empty() ? "(none: the command line is the one job)" : NativePath(command_file)) +
          "\n");
  }
  // Handed on only with --debug, and declared before `look`, which keeps its address.
  Pop3Trace trace([](const std::string& line) { std::fprintf(stderr, "brivel: %s\n", line.c_str()); });
  Look look(settings, fs, switches.debug ? &trace : nullptr);
  // Ends at the first k for which ReadJobOptions answers false; a failed look does not stop the
  // walk.
  for (int k = 0;; ++k) {
    if (!settings.ReadJobOptions(k)) break;
    if (switches.pretend) {
      look.Pretend(k, common);
      continue;
    }
    const tsettings& job = settings.JobSettings;
    Print("job " + std::to_string(k + 1) + " (" + OneLine(job.User) + " at " + OneLine(job.Host) + ":" +
          std::to_string(job.Port) + "):\n");
    if (switches.serverinfo) {
      look.ServerInfo();
    } else {
      look.Status();
    }
  }
  return report.ExitCode();
}

}  // namespace brivel
