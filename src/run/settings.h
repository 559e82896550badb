#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mime/reserved_names.h"
#include "platform/ini/ini_file.h"
#include "platform/os/error.h"
#include "platform/os/file_system.h"
#include "platform/os/lines.h"
#include "platform/os/mutex.h"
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
  // Also keep each stored message as received, as <stamp>.eml beside its message file (raw):
  // 1 (not 0) yes, 0 no.
  int32_t Raw = 0;
  // A Maildir that each stored message is also delivered into (maildir); empty: none. A program
  // path: on a job line, where "/" ends the value, written with "\" separators.
  std::string Maildir;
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
// The same for a setting with a word name ("/raw:1/", "/maildir:...\/"): the word is matched
// exactly, letter case included, as the letters are.
std::string TextOption(const std::string& line, std::string_view name, const std::string& default_value);
int32_t NumberOption(const std::string& line, std::string_view name, int32_t default_value);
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
// Everything here runs on the main thread except ForWatchdog(), which any thread may call: it
// returns a copy of the TimeOut, LogFile, ResultFile and RunAfter of the record in force, which
// the main thread renews under the settings lock whenever one of them changes or another record
// comes into force, so the watchdog never reads a string that is being replaced.
class Settings {
 public:
  // The ini file and the index writers are reached through `fs`, which must outlive the object.
  // Every failure is logged through `report`, which must outlive the settings too; the result
  // file is removed through the report's file system (RunReport::LogFiles).
  Settings(SettingsFiles files, std::string command_line, FileSystem& fs, RunReport& report);
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // Reads the ini file into DefaultSettings and the job list into JobLines, loads UidList from
  // the default storage folder. False after a failure, which has been logged.
  bool ReadSettings();
  // For a look at the settings without a run: ReadSettings then neither deletes the result file
  // nor loads the register.
  void SetLookOnly(bool on) { look_only_ = on; }
  // Fills JobSettings from job line k (counted from 0). False at the end of the list, or after a
  // failure, which has been logged. The job's register is loaded by the job itself, once it holds
  // its storage folder (StorageFolder), so that it is the folder's own and no other run's.
  bool ReadJobOptions(int k);

  // The files the run itself reads, writes or starts: the ini file, the command file, the
  // executable, and of the defaults and of every job line the log, the result file, the
  // follow-up program, the file of trusted certificates and the store's own files (register,
  // journal, lock file, index). No attachment may take the name of one of them. Made once for
  // what ReadSettings read, on the first call after it, and shared by every job after that: a
  // command file of many jobs costs it once, not once a job.
  std::shared_ptr<SharedReservedPaths> ProgramFiles() const;

  // The record in force; nullptr until ReadSettings starts. Main thread only.
  tsettings* CurrentSettings() const { return current_; }
  WatchdogView ForWatchdog() const EXCLUDES(shared_mutex_);

  // Logs one failure into `log_file` (normally the LogFile in force) through the run's report.
  // Any thread.
  void LogFailure(const std::string& log_file, const Failure& failure) const;

  tsettings DefaultSettings;
  tsettings JobSettings;
  LineList JobLines;
  UidRegister UidList;
  const std::string& CommandLine() const { return command_line_; }

 private:
  // Sets a field that ForWatchdog shows, then renews its copy.
  template <class T>
  void SetShared(T& field, T value) EXCLUDES(shared_mutex_) {
    field = std::move(value);
    PublishForWatchdog();
  }
  // Copies what ForWatchdog shows from the record in force.
  void PublishForWatchdog() EXCLUDES(shared_mutex_);
  void Log(const std::string& text, const std::string& detail = {}) const;
  bool TakeJobList();
  void ReadIniKeys(TIniFile& ini);
  void FillJob(const std::string& line);

  SettingsFiles files_;
  std::string command_line_;
  FileSystem& fs_;
  RunReport& report_;
  tsettings* current_ = nullptr;  // main thread only
  bool look_only_ = false;
  mutable Mutex shared_mutex_;
  WatchdogView watched_ GUARDED_BY(shared_mutex_);
  mutable std::shared_ptr<SharedReservedPaths> program_files_;  // none until asked for; main thread only
};

}  // namespace brivel
