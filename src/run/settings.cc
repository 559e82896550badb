/*
 * Builds the settings in layers: built-in defaults, then the ini file's [Setup] keys, then the
 * options of a job line. ReadSettings runs first: it takes the job list, fills DefaultSettings and
 * opens the headers index. ReadJobOptions then fills JobSettings from one job line, with
 * DefaultSettings as the fallback. current_ points to the record in force; it decides which log
 * file a failure goes to, and a copy of some of its fields is published for the watchdog. Bad
 * values are thrown as OptionError and end in those two methods as a log entry and a false result.
 */
#include "run/settings.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <new>
#include <optional>

#include "platform/net/tls_transport.h"
#include "platform/os/files.h"
#include "platform/os/log_lines.h"
#include "platform/os/paths.h"
#include "platform/os/process.h"
#include "run/log.h"

namespace brivel {

namespace {

// The most characters looked at after an option's marker; a longer value is cut there.
constexpr size_t kMaxOptionText = 9999;

// The cast matters where char is signed: the bytes of UTF-8 letters would be negative there and be
// trimmed like blanks.
bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= 32; }

// The trimmed value of option `name` (a letter or a word), or nothing when the option is not in
// `line`.
std::optional<std::string> FindOption(const std::string& line, std::string_view name) {
  std::string marker;
  marker.reserve(name.size() + 2);
  marker += '/';
  marker += name;
  marker += ':';
  // Case counts, and the first occurrence wins: "/p:110 /p:995" gives "110" for p.
  size_t at = line.find(marker);
  if (at == std::string::npos) return std::nullopt;
  std::string_view value = std::string_view(line).substr(at + marker.size(), kMaxOptionText);
  // The next slash ends a value whatever follows it, so no value can contain one. "/a: host
  // /p:110" gives "host" for a once the blanks are trimmed.
  if (size_t slash = value.find('/'); slash != std::string_view::npos) value = value.substr(0, slash);
  while (!value.empty() && IsBlankOrControl(value.front())) value.remove_prefix(1);
  while (!value.empty() && IsBlankOrControl(value.back())) value.remove_suffix(1);
  return std::string(value);
}

}  // namespace

// Gives the value in lower case, which later comparisons with "full" rely on. Empty means "outer";
// anything unknown throws.
std::string CheckedMime(const std::string& value) {
  std::string mime = value;
  for (char& c : mime) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (mime.empty()) return "outer";
  if (mime == "outer" || mime == "full") return mime;
  throw OptionError("mime is not outer or full");
}

std::string TextOption(const std::string& line, char letter, const std::string& default_value) {
  return TextOption(line, std::string_view(&letter, 1), default_value);
}

int32_t NumberOption(const std::string& line, char letter, int32_t default_value) {
  return NumberOption(line, std::string_view(&letter, 1), default_value);
}

std::string TextOption(const std::string& line, std::string_view name, const std::string& default_value) {
  auto value = FindOption(line, name);
  return value ? *value : default_value;
}

int32_t NumberOption(const std::string& line, std::string_view name, int32_t default_value) {
  auto value = FindOption(line, name);
  if (!value) return default_value;
  // An option that is there without a value means 0 and not the default: "/d:" switches deletion
  // off even when the ini file has it on.
  if (value->empty()) return 0;
  const char* first = value->data();
  const char* last = first + value->size();
  if (*first == '+') ++first;  // from_chars takes "-" but not "+"
  int32_t result = 0;
  auto [end, ec] = std::from_chars(first, last, result);
  // Refuses what from_chars alone would let pass: "12x" stops before the end, and "+-5" would read
  // as -5 once the plus is skipped. A value beyond 32 bits, such as 2147483648, is reported
  // through ec.
  if (ec != std::errc() || end != last || first == last || (first != value->data() && *first == '-'))
    throw OptionError("option /" + std::string(name) + ": is not an integer");
  return result;
}

std::string CheckedTlsMode(const std::string& value) {
  std::string mode = value;
  for (char& c : mode) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Empty is kept apart from "none", because JobTlsMode lets the port decide for an empty mode.
  if (mode.empty() || mode == "none" || mode == "tls" || mode == "stls") return mode;
  throw OptionError("TLS mode is not none, tls or stls");
}

std::string CheckedFingerprint(const std::string& value) {
  if (!value.empty() && !ParseFingerprint(value)) throw OptionError("fingerprint is not 64 hex digits");
  // Checked but returned as written, unlike the modes above, which come back in lower case.
  return value;
}

std::string CheckedMechanism(const std::string& value) {
  std::string mechanism = value;
  for (char& c : mechanism) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (mechanism.empty() || mechanism == "user" || mechanism == "plain" || mechanism == "xoauth2" ||
      mechanism == "oauthbearer")
    return mechanism;
  throw OptionError("sign-in mechanism is not user, plain, xoauth2 or oauthbearer");
}

// Counts on the lower case that CheckedMechanism gives. Both "user" and an empty value end in
// kUser.
SignInMechanism JobMechanism(const tsettings& settings) {
  if (settings.Mechanism == "plain") return SignInMechanism::kPlain;
  if (settings.Mechanism == "xoauth2") return SignInMechanism::kXoauth2;
  if (settings.Mechanism == "oauthbearer") return SignInMechanism::kOauthbearer;
  return SignInMechanism::kUser;
}

// Port 995 matters just for an empty mode: with "none" it stays without TLS, and with "stls" it
// starts in the clear and changes over.
TlsMode JobTlsMode(const tsettings& settings) {
  if (settings.Tls == "tls") return TlsMode::kTls;
  if (settings.Tls == "stls") return TlsMode::kStls;
  if (settings.Tls.empty() && settings.Port == 995) return TlsMode::kTls;
  return TlsMode::kNone;
}

SettingsFiles SettingsFiles::ForProgram(const std::string& program_path) {
  return {ReplaceExtension(program_path, ".ini"), ReplaceExtension(program_path, ".log")};
}

Settings::Settings(SettingsFiles files, std::string command_line, FileSystem& fs, RunReport& report)
    : files_(std::move(files)), command_line_(std::move(command_line)), fs_(fs), report_(report) {}

// Hands out a copy made under the lock, so the watchdog never follows current_ into a record that
// the main thread is filling.
WatchdogView Settings::ForWatchdog() const {
  MutexLock lock(shared_mutex_);
  return watched_;
}

void Settings::PublishForWatchdog() {
  WatchdogView view;
  // Built before the lock is taken, so the lock covers just the move. Without a record in force
  // the view keeps its initial values.
  if (current_) view = {true, current_->TimeOut, current_->LogFile, current_->ResultFile, current_->RunAfter};
  MutexLock lock(shared_mutex_);
  watched_ = std::move(view);
}

// The list is built on first use from DefaultSettings and JobLines and then shared by later
// callers. ReadSettings drops it before it fills these two anew.
std::shared_ptr<SharedReservedPaths> Settings::ProgramFiles() const {
  if (program_files_) return program_files_;
  std::vector<std::string> files = {files_.ini_file, files_.default_log_file, ProgramPath(), DefaultSettings.CommandFile};
  const auto add_job = [&files](const std::string& log, const std::string& result, const std::string& run_after,
                                const std::string& ca_file, const std::string& store_dir,
                                const std::string& header_file) {
    files.push_back(log);
    files.push_back(result);
    files.push_back(ca_file);
    // RunAfter is a whole command line; its first word is the program, the file to reserve.
    const std::vector<std::string> follow_up = SplitCommandLine(run_after);
    if (!follow_up.empty()) files.push_back(follow_up.front());
    for (auto& own : StoreOwnFiles(store_dir, header_file)) files.push_back(std::move(own));
  };
  const tsettings& d = DefaultSettings;
  add_job(d.LogFile, d.ResultFile, d.RunAfter, d.CaFile, d.StoreDir, d.HeaderFile);
  // Every job's files, as FillJob takes them: an attachment stored by one job must not become the
  // log, the result file, the trusted certificates, the index or the register of a later one.
  for (const std::string& line : JobLines) {
    // These fallbacks must change together with those in FillJob, or the list would name other
    // files than the job uses. A line without "h" reserves headers.ini in that line's own storage
    // folder.
    const std::string store_dir = StoragePrefix(TextOption(line, 's', d.StoreDir));
    add_job(TextOption(line, 'l', d.LogFile), TextOption(line, 'j', d.ResultFile), TextOption(line, 'r', d.RunAfter),
            TextOption(line, 'k', d.CaFile), store_dir, TextOption(line, 'h', store_dir + "\\headers.ini"));
  }
  // Settings left empty come in as empty names and are dropped here. The sort is needed because
  // unique removes just neighbouring duplicates.
  std::erase(files, std::string());
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  program_files_ = std::make_shared<SharedReservedPaths>(std::move(files));
  return program_files_;
}

void Settings::LogFailure(const std::string& log_file, const Failure& failure) const {
  report_.Log(log_file, failure);
}

// Writes to the log of the record in force. Before ReadSettings has set current_ there is none,
// and the failure is dropped.
void Settings::Log(const std::string& text, const std::string& detail) const {
  if (current_) LogFailure(current_->LogFile, {text, detail});
}

// Fills JobLines with one job per line of the command file, or with the command line itself as the
// single job. A command file given in files_ goes before the option f. On failure the reason is
// logged here, so the caller just passes the false on.
bool Settings::TakeJobList() {
  try {
    DefaultSettings.CommandFile =
        files_.command_file.empty() ? TextOption(command_line_, 'f', "") : files_.command_file;
    if (!DefaultSettings.CommandFile.empty()) {
      if (!FileExists(DefaultSettings.CommandFile)) {
        Log(log_line::kCommandFileMissing.Text(), NativePath(DefaultSettings.CommandFile));
        return false;
      }
      auto lines = LoadLines(DefaultSettings.CommandFile);
      // Goes to the handler below, which logs it with the file's path.
      if (!lines) throw Error("command file cannot be read");
      JobLines = std::move(*lines);
    } else {
      JobLines.push_back(command_line_);
    }
    return true;
  } catch (...) {
    // Empty when the failure came before a command file was known; then there is no path to name.
    const std::string& file = DefaultSettings.CommandFile;
    Log(log_line::kCommandLineUnreadable.Text(), file.empty() ? "" : "cannot read " + NativePath(file));
    return false;
  }
}

// Overwrites DefaultSettings key by key and throws at the first bad value, which leaves the later
// keys as they were. Because l is read before the checked keys x, y, z and mime, a bad value among
// those is logged in the log file that the ini file names. The option r has no key here, and the
// headers file is read by ReadSettings.
void Settings::ReadIniKeys(TIniFile& ini) {
  tsettings& d = DefaultSettings;
  const std::string setup = "Setup";
  d.Host = ini.ReadString(setup, "a", "");
  d.User = ini.ReadString(setup, "u", "");
  d.Pass = ini.ReadString(setup, "w", "");
  d.OptionC = ini.ReadString(setup, "c", "");
  SetShared(d.LogFile, ini.ReadString(setup, "l", files_.default_log_file));
  d.OptionM = ini.ReadString(setup, "m", "Brivel");
  d.DialEntry = ini.ReadString(setup, "g", "");
  d.DialNumber = ini.ReadString("setup", "i", "");
  SetShared<int32_t>(d.TimeOut, ini.ReadInteger(setup, "t", 5000));
  d.Port = ini.ReadInteger(setup, "p", 110);
  d.DeleteAfter = ini.ReadInteger(setup, "d", 0);
  d.TopLines = ini.ReadInteger(setup, "e", -1);
  d.ShowCancel = ini.ReadBool(setup, "b", true) ? 1 : 0;
  d.OptionV = ini.ReadBool(setup, "v", true) ? 1 : 0;
  d.StoreDir = StoragePrefix(ini.ReadString(setup, "s", ".\\"));
  SetShared(d.ResultFile, ini.ReadString(setup, "j", ""));
  d.Tls = CheckedTlsMode(ini.ReadString(setup, "x", ""));
  d.CaFile = ini.ReadString(setup, "k", "");
  d.Fingerprint = CheckedFingerprint(ini.ReadString(setup, "y", ""));
  d.PassCommand = ini.ReadString(setup, "o", "");
  d.Mechanism = CheckedMechanism(ini.ReadString(setup, "z", ""));
  d.UseUniqueIds = ini.ReadInteger(setup, "n", 1);
  d.Raw = ini.ReadInteger(setup, "raw", 0);
  d.Maildir = ini.ReadString(setup, "maildir", "");
  d.Mime = CheckedMime(ini.ReadString(setup, "mime", "outer"));
}

// The order counts: a log file and a time limit first, then the job list, then the ini keys, then
// what depends on them. Each false result has been logged by then.
bool Settings::ReadSettings() {
  tsettings& d = DefaultSettings;
  {
    // The record comes into force with its time limit in one step: the watchdog must never see
    // it with the limit of a record not yet filled.
    d.TimeOut = 5000;
    current_ = &d;
    PublishForWatchdog();
  }
  d.Port = 110;
  d.DeleteAfter = 0;
  d.TopLines = 0;
  program_files_.reset();
  try {
    // Gives failures a log file until the ini file names one; those of TakeJobList go there too.
    SetShared(d.LogFile, files_.default_log_file);
    UidList.Clear();
    // TakeJobList appends the command line to this list, so a second call would otherwise keep the
    // old jobs.
    JobLines.clear();
    if (!TakeJobList()) return false;

    std::unique_ptr<TIniFile> ini;
    try {
      // Running out of memory has its own log text; any other exception goes on to the outer
      // handlers as a problem with the ini file.
      ini = std::make_unique<TIniFile>(fs_, files_.ini_file);
    } catch (const std::bad_alloc&) {
      Log(log_line::kIniFileMemory.Text());
      return false;
    }
    ReadIniKeys(*ini);
    // An earlier run's result file is removed before this run can be mistaken for it, and the
    // register is loaded from the storage folder of the ini file. Neither outcome stops the run.
    // With look_only_ both steps are left out.
    if (!look_only_) {
      if (!d.ResultFile.empty()) (void)report_.LogFiles().Remove(d.ResultFile);
      (void)UidList.Load(fs_, RegisterPath(d.StoreDir));
    }
    // Needs the StoreDir that ReadIniKeys has just set, for the fallback headers.ini.
    d.HeaderFile = ini->ReadString("Setup", "Header File", d.StoreDir + "\\" + "headers.ini");
    try {
      d.HeaderIndex = std::make_unique<TIniFile>(fs_, d.HeaderFile);
    } catch (const std::bad_alloc&) {
      Log(log_line::kIniFileMemory.Text());
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    Log(log_line::kIniFileProblem.Text(), e.what());
    return false;
  } catch (...) {
    Log(log_line::kIniFileProblem.Text());
    return false;
  }
}

// Lays the options of one job line over DefaultSettings. A bad value throws midway, with the
// fields before it already changed, so JobSettings is usable only after a full pass.
void Settings::FillJob(const std::string& line) {
  tsettings& j = JobSettings;
  const tsettings& d = DefaultSettings;
  j.Port = NumberOption(line, 'p', d.Port);
  j.OptionC = TextOption(line, 'c', d.OptionC);
  SetShared(j.LogFile, TextOption(line, 'l', d.LogFile));
  SetShared(j.RunAfter, TextOption(line, 'r', d.RunAfter));
  SetShared<int32_t>(j.TimeOut, NumberOption(line, 't', d.TimeOut));
  j.OptionM = TextOption(line, 'm', d.OptionM);
  j.DeleteAfter = NumberOption(line, 'd', d.DeleteAfter);
  j.ShowCancel = NumberOption(line, 'b', d.ShowCancel);
  j.OptionV = NumberOption(line, 'v', d.OptionV);
  j.TopLines = NumberOption(line, 'e', d.TopLines);
  j.StoreDir = StoragePrefix(TextOption(line, 's', d.StoreDir));
  // Built from the job's own StoreDir, which must be set before it: a job with another storage
  // folder gets the headers index there.
  j.HeaderFile = TextOption(line, 'h', j.StoreDir + "\\headers.ini");
  j.Host = TextOption(line, 'a', d.Host);
  j.User = TextOption(line, 'u', d.User);
  j.Pass = TextOption(line, 'w', d.Pass);
  j.PassCommand = TextOption(line, 'o', d.PassCommand);
  j.DialEntry = TextOption(line, 'g', d.DialEntry);
  j.DialNumber = TextOption(line, 'i', d.DialNumber);
  SetShared(j.ResultFile, TextOption(line, 'j', d.ResultFile));
  j.Tls = CheckedTlsMode(TextOption(line, 'x', d.Tls));
  j.CaFile = TextOption(line, 'k', d.CaFile);
  j.Fingerprint = CheckedFingerprint(TextOption(line, 'y', d.Fingerprint));
  j.Mechanism = CheckedMechanism(TextOption(line, 'z', d.Mechanism));
  j.UseUniqueIds = NumberOption(line, 'n', d.UseUniqueIds);
  j.Raw = NumberOption(line, "raw", d.Raw);
  j.Maildir = TextOption(line, "maildir", d.Maildir);
  j.Mime = CheckedMime(TextOption(line, "mime", d.Mime));
  // A trust named for a job that runs in the clear would leave the password unprotected while the
  // user believes the server checked: refused like a bad value, so that x says what is meant.
  if (JobTlsMode(j) == TlsMode::kNone && j.Tls.empty() && (!j.CaFile.empty() || !j.Fingerprint.empty())) {
    // Port 110 with a certificate file and no x ends here; the same with x as "none" passes, and
    // so does port 995, where the empty mode means TLS.
    throw OptionError("a certificate file or fingerprint without TLS");
  }
}

// `k` counts from 0, while the log and the failure context count from 1. A `k` outside the list
// gives false without a log entry, though JobSettings is already in force by then.
bool Settings::ReadJobOptions(int k) {
  {
    // The first job's record is still empty: until its own options are read it keeps the
    // limit that was in force, not 0, or the watchdog could end the run before it starts.
    if (current_ != &JobSettings) JobSettings.TimeOut = current_ ? current_->TimeOut : DefaultSettings.TimeOut;
    current_ = &JobSettings;
    PublishForWatchdog();
  }
  const std::string n = std::to_string(k + 1);
  try {
    if (k < 0 || static_cast<size_t>(k) >= JobLines.size()) return false;
    // Set before the options are read, so that a bad option is reported under its own job and not
    // with the server of the job before. Host, port and user follow once they are known.
    report_.SetContext({k + 1});
    FillJob(JobLines[static_cast<size_t>(k)]);
    report_.SetContext({k + 1, JobSettings.Host, JobSettings.Port, JobSettings.User});
    // Both old indexes are let go before the new one is opened. Assigning alone would open the new
    // one first, and two objects could then stand for the same headers file.
    DefaultSettings.HeaderIndex.reset();
    JobSettings.HeaderIndex.reset();
    try {
      JobSettings.HeaderIndex = std::make_unique<TIniFile>(fs_, JobSettings.HeaderFile);
    } catch (...) {
      Log(log_line::kIniFileMemory.Text(" at line " + n));
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    Log(log_line::kCommandLineError.Text(n), e.what());
    return false;
  } catch (...) {
    Log(log_line::kCommandLineError.Text(n));
    return false;
  }
}

}  // namespace brivel
