#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dialup/dialer.h"
#include "platform/os/mutex.h"
#include "platform/os/network_interfaces.h"
#include "platform/os/process.h"

namespace brivel {

// The environment variable that carries a job's number to the peer's connect script, set with
// pppd's own "set" option; the chat script reads it with `chat -T "$BRIVEL_NUMBER"`.
inline constexpr char kDialNumberVariable[] = "BRIVEL_NUMBER";

// A pppd peer name (the file /etc/ppp/peers/NAME): 1 to 256 letters, digits, ".", "_" or "-".
bool IsPeerName(const std::string& entry);
// A number made of dial characters only (digits, blank, + * # , ; W P T w p t -), at most 128 of
// them; empty is a number too (the entry's own is dialled). pppd hands it to a shell.
bool IsDialNumber(const std::string& number);

struct PppDialerOptions {
  // The pppd program; empty: "pppd" on the PATH, else /usr/sbin/pppd.
  std::string program;
  // Where pppd writes its pid files.
  std::string run_folder = "/run";
  // Name the link "brivel-PID" (pppd's linkname option, which only root may give), so that its
  // pid file is the program's own; otherwise the pid file of the link's interface is read.
  // Unset: named when running as root.
  std::optional<bool> name_the_link;
  // A dial that has not ended by then is ended (the watchdog normally ends the run long before).
  std::chrono::milliseconds dial_limit = std::chrono::hours(1);
  // How long pppd may take to end after SIGTERM (it tells the peer first), and again after
  // SIGKILL when it did not.
  std::chrono::milliseconds hang_up_limit = std::chrono::seconds(15);
  // The pause after a successful hang-up.
  std::chrono::milliseconds pause_after_hang_up = std::chrono::milliseconds(1000);
  // Sleeps for the pause; default std::this_thread::sleep_for.
  std::function<void(std::chrono::milliseconds)> sleep;
};

// Dial-up links made by pppd. A dial-up link is a point-to-point interface named "ppp*"; the
// first of them (by interface index) decides IsOnline: up when IFF_UP and IFF_RUNNING are set.
//
// DialUp runs `pppd call ENTRY updetach [linkname brivel-PID] [set BRIVEL_NUMBER=NUMBER]`
// without a shell, with this process's environment less BRIVEL_NUMBER, and waits for it: pppd
// returns once the link is up (exit 0) or the dial has failed. The daemon that stays behind is
// taken from its pid file and kept as the connection; HangUp sends it SIGTERM, waits until it has
// ended and pauses. A peer name or number that fails the checks above dials nothing.
//
// IsOnline and DialUp on the main thread; HangUp and FreeDialUp on any thread, also while DialUp
// waits (the pppd still dialling is then ended too) and from inside DialUp's event hook.
class PppDialer final : public Dialer {
 public:
  explicit PppDialer(PppDialerOptions options = {});
  ~PppDialer() override = default;
  PppDialer(const PppDialer&) = delete;
  PppDialer& operator=(const PppDialer&) = delete;

  // Finds pppd first (until it is found, DialUp and HangUp do nothing and IsOnline is false).
  bool IsOnline() override EXCLUDES(mutex_);
  std::string DialUp(const std::string& entry, const std::string& number,
                     const ProcessEventsHook& process_events) override EXCLUDES(mutex_);
  std::string HangUp() override EXCLUDES(mutex_);
  void FreeDialUp() override EXCLUDES(mutex_);

  // "brivel-" and this process's pid.
  const std::string& LinkName() const { return link_name_; }

 private:
  // The ppp* point-to-point interfaces in index order; nullopt when they cannot be listed.
  static std::optional<std::vector<NetworkInterface>> DialUpLinks();
  // The pppd daemon of the link just made, from its pid file; invalid when there is none, or
  // when the process named there is not `program_name`.
  ProcessHandle FindDaemon(const std::string& program_name) const;
  std::string LinkPidFile() const;
  // Ends `process`: SIGTERM, then SIGKILL when it is still there after hang_up_limit. True when
  // the SIGTERM ended it.
  bool EndProcess(const ProcessHandle& process) const;

  const PppDialerOptions options_;
  const bool name_the_link_;
  const std::string link_name_;

  Mutex mutex_;
  std::string program_ GUARDED_BY(mutex_);  // found by IsOnline; empty until then
  std::shared_ptr<ChildProcess> dialling_ GUARDED_BY(mutex_);  // the pppd of a dial in progress
  ProcessHandle DialHandle GUARDED_BY(mutex_);  // the pppd daemon of the link this program dialled
  bool Dialled GUARDED_BY(mutex_) = false;
  bool closed_ GUARDED_BY(mutex_) = false;  // HangUp has run: no more dials
};

}  // namespace brivel
