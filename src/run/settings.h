#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/file_system.h"
#include "platform/ini_file.h"
#include "platform/lines.h"
#include "pop3/sasl.h"
#include "pop3/tls_mode.h"
#include "run/report.h"
#include "store/store_files.h"
#include "store/uid_register.h"

namespace brivel {

// The settings of a run or of one job. Fields in their fixed order; integers 32-bit signed.
struct tsettings {
  int32_t Port = 0;
  std::string OptionC;
  std::string LogFile;
  std::string RunAfter;
  int32_t TimeOut = 0;
  std::string OptionM;
  int32_t DeleteAfter = 0;
  int32_t ShowCancel = 0;
  int32_t OptionV = 0;
  int32_t TopLines = 0;
  std::string StoreDir;
  std::string HeaderFile;
  std::string CommandFile;
  std::string ResultFile;
  std::string Host;
  std::string User;
  std::string Pass;
  std::string DialEntry;
  std::string DialNumber;
  std::unique_ptr<TIniFile> HeaderIndex;
  // TLS of the job (option and key x): "none", "tls" or "stls", in lower case; empty: by the port
  // (see JobTlsMode).
  std::string Tls;
  // A PEM file of trusted certificates (k); empty: the system store.
  std::string CaFile;
  // The SHA-256 fingerprint of the server's certificate (y), as given; empty: none.
  std::string Fingerprint;
  // The password command (o): a program and its arguments whose first line of output is the
  // password or token, in place of Pass. Empty: Pass is the password.
  std::string PassCommand;
  // The sign-in mechanism (z): "user", "plain", "xoauth2" or "oauthbearer", in lower case; empty:
  // "user".
  std::string Mechanism;
  // Whether the server's unique ids of the messages (UIDL) keep messages that the storage folder
  // holds from being fetched again (n): 1 (not 0) yes, 0 every message is fetched.
  int32_t UseUniqueIds = 1;
  // How stored messages are read (word setting "mime"): "outer" (only the outermost multipart
  // level, names and texts as written) or "full" (every level, decoded names, texts in UTF-8).
  std::string Mime = "outer";
};

// The TLS mode a job asks for: its x, or with x empty TLS from the first byte on port 995 and
// plain POP3 on any other. (ReadJobOptions refuses a job with x empty on another port that names
// a certificate file or a fingerprint: "none" must then be written out.)
TlsMode JobTlsMode(const tsettings& settings);

// The sign-in mechanism a job asks for (its z).
SignInMechanism JobMechanism(const tsettings& settings);

// Raised by NumberOption for a value that is not a 32-bit decimal integer.
class OptionError : public Error {
 public:
  using Error::Error;
};

// The value of the word option `word` ("/" word ":" value "/") in `line`, or `default_value`:
// found and trimmed as a letter option is, so it never collides with one.
std::string WordOption(const std::string& line, const std::string& word, const std::string& default_value);
// The mime setting checked: "outer" or "full" (any case; the result is in lower case; empty is
// "outer"). Anything else raises OptionError.
std::string CheckedMime(const std::string& value);

// The value of option `letter` ("/" letter ":" value "/") in `line`, or `default_value` when the
// option is not there. The first occurrence counts; the value ends at the next "/" and is trimmed
// of characters with codes 32 or lower.
std::string TextOption(const std::string& line, char letter, const std::string& default_value);
// The same for an integer option: missing gives `default_value`, an empty value 0; anything but a
// decimal integer with an optional sign in the 32-bit range raises OptionError.
int32_t NumberOption(const std::string& line, char letter, int32_t default_value);
// The TLS settings x and y checked: x must be empty, "none", "tls" or "stls" (any case; the
// result is in lower case), y empty or 64 hex digits (colons and case ignored). Anything else
// raises OptionError: a TLS setting never falls back to less protection.
std::string CheckedTlsMode(const std::string& value);
std::string CheckedFingerprint(const std::string& value);
// The sign-in mechanism z checked: empty, "user", "plain", "xoauth2" or "oauthbearer" (any case;
// the result is in lower case). Anything else raises OptionError.
std::string CheckedMechanism(const std::string& value);

// What the watchdog thread needs of the settings in force (its time limit, and what the close
// path reads when it runs there), copied under the settings lock.
struct WatchdogView {
  bool in_force = false;  // false until the settings are first read
  int32_t TimeOut = 0;
  std::string LogFile;
  std::string ResultFile;
  std::string RunAfter;
};

// Where the settings come from: the ini file and the log file used before the ini file names one.
struct SettingsFiles {
  std::string ini_file;
  std::string default_log_file;
  // The command file named by the program's --jobs switch, an ordinary path; it takes the place
  // of the command line's option f. Empty: the command line says.
  std::string command_file = {};

  // Both derived from the program's own path: its extension replaced by ".ini" and ".log".
  static SettingsFiles ForProgram(const std::string& program_path);
};

// The settings of the run: the ini defaults, the job in force, the job list and the register.
//
// Everything here runs on the main thread except ForWatchdog(), which any thread may call: the
// main thread changes CurrentSettings and the TimeOut, LogFile, ResultFile and RunAfter of either
// record only under the lock that ForWatchdog() takes, so the watchdog never reads a string that
// is being replaced.
class Settings {
 public:
  // The ini file and the index writers are reached through `fs`, which must outlive the object.
  // Every failure is logged through `report` when one is given (it must outlive the settings),
  // else straight into the log file.
  Settings(SettingsFiles files, std::string command_line, FileSystem& fs, RunReport* report = nullptr);
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // Reads the ini file into DefaultSettings and the job list into JobLines, loads UidList from
  // the default storage folder. False after a failure, which has been logged.
  bool ReadSettings();
  // Fills JobSettings from job line k (counted from 0). False at the end of the list, or after a
  // failure, which has been logged. The job's register is loaded by the job itself, once it holds
  // its storage folder (StorageFolder), so that it is the folder's own and no other run's.
  bool ReadJobOptions(int k);

  // The files the run itself reads, writes or starts: the ini file, the command file, the
  // executable, and of the defaults and of every job line the log, the result file, the
  // follow-up program, the file of trusted certificates and the store's own files (register,
  // journal, lock file, index). No attachment may take the name of one of them.
  std::vector<std::string> ProgramFiles() const;

  // The record in force; nullptr until ReadSettings starts. Main thread only.
  tsettings* CurrentSettings() const { return current_; }
  WatchdogView ForWatchdog() const;

  // Logs one failure into `log_file` (normally the LogFile in force) through the run's report.
  // Any thread.
  void LogFailure(const std::string& log_file, const Failure& failure) const;

  tsettings DefaultSettings;
  tsettings JobSettings;
  LineList JobLines;
  UidRegister UidList;
  const std::string& CommandLine() const { return command_line_; }

 private:
  template <class T>
  void SetShared(T& field, T value) {
    std::lock_guard lock(shared_mutex_);
    field = std::move(value);
  }
  void Log(const std::string& text, const std::string& detail = {}) const;
  bool TakeJobList();
  void ReadIniKeys(TIniFile& ini);
  void FillJob(const std::string& line);

  SettingsFiles files_;
  std::string command_line_;
  FileSystem& fs_;
  RunReport* report_;
  tsettings* current_ = nullptr;
  mutable std::mutex shared_mutex_;
};

}  // namespace brivel
