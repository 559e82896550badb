// Fetch throughput of TXnPopper against a private Dovecot on loopback, beside the bare-socket
// client (bare_pop3_fetch, which writes the raw texts to files) on the same mailboxes in the same
// run. Two mailboxes: "mixed" (1000 messages, about 100 MB) and "large" (5 messages of 10 MB).
//
//   pop3_fetch_bench --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
//
// bytes_per_second counts the listed sizes of the mailbox, the same figure for both clients.
//   BareClient/M/disk      the bare client writes each text to a file in an empty folder
//   BareClient/M/nodisk    it only counts the bytes: server and loopback alone
//   XnPopper/M/kept        the texts stay until Clear, which runs outside the measured time
//   XnPopper/M/released    each message's lines are released right after its Retrieve
//   BareClient/M/tls       the bare client over implicit TLS (one blocking SSL_read per record),
//                          writing each text to a file
//   XnPopper/M/ahead       released, and the next four messages asked for ahead of each, as
//                          the run does it
//   XnPopper/M/tls         released, over implicit TLS
//   XnPopper/M/tls-ahead   ahead, over implicit TLS
// The server's certificate is made for the run by a test CA, which both clients verify.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <filesystem>
#include <memory>
#include <string>

#include "pop3/xn_popper.h"
#include "testsupport/dovecot_server.h"
#include "testsupport/mailbox_generator.h"
#include "testsupport/test_certificates.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using brivel::TXnPopper;
using brivel::testsupport::DovecotServer;

constexpr const char* kPassword = "bench";
std::unique_ptr<DovecotServer> g_server;
std::string g_out_dir;
std::string g_ca_file;
int64_t g_mailbox_bytes[2];

const char* Mailbox(int index) { return index == 0 ? "mixed" : "large"; }

// One fetch of the whole mailbox: the listing and Retrieve of every message, then "QUIT". With
// `release` each message's lines are released once taken, as the store step does; without, they
// stay until Clear, which `after_fetch` runs outside the measured time. The OnCommunication
// handler does per line what the run's does to the watchdog.
int64_t FetchWithXnPopper(const std::string& user, bool release, bool tls, bool ahead,
                          const std::function<void(TXnPopper&)>& after_fetch) {
  static std::atomic<int> idle_ticks = 0;
  TXnPopper popper;
  popper.Host = "127.0.0.1";
  popper.Port = tls ? g_server->TlsPort() : g_server->Port();
  if (tls) {
    popper.Tls = brivel::TlsMode::kTls;
    popper.CaFile = g_ca_file;
  }
  popper.TimeOut = 5000;
  popper.UserName = user;
  popper.Password = kPassword;
  popper.OnCommunication = [](TXnPopper&, const std::string&) { idle_ticks.store(0); };
  if (!popper.Login()) return -1;
  for (int i = 0; i < popper.MessageCount; ++i) {
    brivel::TXnPopperMessage* message = popper.GetMessage(i);
    if (message->Retrieve() == nullptr) return -1;
    // The run asks for the next messages while it stores one.
    if (ahead) {
      for (int next = i + 1; next <= i + 4 && next < popper.MessageCount; ++next) {
        popper.GetMessage(next)->RequestRetrieve();
      }
    }
    benchmark::DoNotOptimize(message->Retrieve()->size());
    if (release) message->ReleaseText();
  }
  int64_t total = popper.TotalSize;
  popper.Logout();
  after_fetch(popper);
  return total;
}

// The bare client writing the texts into an empty folder, or (`to_disk` false) only counting them.
bool FetchWithBareClient(const std::string& user, bool to_disk, bool tls = false) {
  std::string port = std::to_string(tls ? g_server->TlsPort() : g_server->Port());
  std::vector<const char*> argv = {BARE_POP3_FETCH};
  if (tls) argv.insert(argv.end(), {"--tls", g_ca_file.c_str()});
  argv.insert(argv.end(), {"127.0.0.1", port.c_str(), user.c_str(), kPassword,
                           to_disk ? g_out_dir.c_str() : "-", nullptr});
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, BARE_POP3_FETCH, &actions, nullptr, const_cast<char**>(argv.data()),
                       environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_XnPopper(benchmark::State& state, int mailbox, bool release, bool tls, bool ahead) {
  for (auto _ : state) {
    int64_t total = FetchWithXnPopper(Mailbox(mailbox), release, tls, ahead, [&](TXnPopper& popper) {
      state.PauseTiming();
      popper.Clear();
      state.ResumeTiming();
    });
    if (total != g_mailbox_bytes[mailbox]) state.SkipWithError("fetch failed");
  }
  state.SetBytesProcessed(state.iterations() * g_mailbox_bytes[mailbox]);
}

void BM_BareClient(benchmark::State& state, int mailbox, bool to_disk, bool tls) {
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(g_out_dir, ec);
    fs::create_directories(g_out_dir, ec);
    state.ResumeTiming();
    if (!FetchWithBareClient(Mailbox(mailbox), to_disk, tls)) state.SkipWithError("bare fetch failed");
  }
  state.SetBytesProcessed(state.iterations() * g_mailbox_bytes[mailbox]);
}

void RegisterBenchmarks() {
  for (int mailbox : {0, 1}) {
    const std::string name = Mailbox(mailbox);
    for (auto* b : {benchmark::RegisterBenchmark(("BareClient/" + name + "/disk").c_str(),
                                                 BM_BareClient, mailbox, true, false),
                    benchmark::RegisterBenchmark(("BareClient/" + name + "/nodisk").c_str(),
                                                 BM_BareClient, mailbox, false, false),
                    benchmark::RegisterBenchmark(("BareClient/" + name + "/tls").c_str(),
                                                 BM_BareClient, mailbox, true, true),
                    benchmark::RegisterBenchmark(("XnPopper/" + name + "/kept").c_str(),
                                                 BM_XnPopper, mailbox, false, false, false),
                    benchmark::RegisterBenchmark(("XnPopper/" + name + "/released").c_str(),
                                                 BM_XnPopper, mailbox, true, false, false),
                    benchmark::RegisterBenchmark(("XnPopper/" + name + "/ahead").c_str(),
                                                 BM_XnPopper, mailbox, true, false, true),
                    benchmark::RegisterBenchmark(("XnPopper/" + name + "/tls").c_str(),
                                                 BM_XnPopper, mailbox, true, true, false),
                    benchmark::RegisterBenchmark(("XnPopper/" + name + "/tls-ahead").c_str(),
                                                 BM_XnPopper, mailbox, true, true, true)}) {
      b->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RegisterBenchmarks();
  if (brivel::testsupport::DovecotBinary().empty()) {
    std::fprintf(stderr, "dovecot is not installed: nothing to measure\n");
    return 0;
  }
  g_server = std::make_unique<DovecotServer>();
  const std::string pki_dir = g_server->Dir() + "/pki";
  fs::create_directories(pki_dir);
  const brivel::testsupport::TestCertificates certificates =
      brivel::testsupport::TestCertificates::Make(pki_dir);
  g_ca_file = certificates.ca.CertFile();
  brivel::testsupport::DovecotTls tls;
  tls.cert_file = certificates.server.CertFile();
  tls.key_file = certificates.server.KeyFile();
  g_server->EnableTls(tls);
  for (int index : {0, 1}) {
    const std::string user = Mailbox(index);
    g_server->AddUser(user, kPassword);
    std::vector<size_t> sizes = brivel::testsupport::MailboxSizes(user);
    for (size_t i = 0; i < sizes.size(); ++i) {
      std::string text = brivel::testsupport::GenerateMessage(i + 1, sizes[i]);
      g_mailbox_bytes[index] += static_cast<int64_t>(text.size());
      g_server->AddMessage(user, text);
    }
  }
  std::string error;
  if (!g_server->Start(&error)) {
    std::fprintf(stderr, "cannot start dovecot: %s\n", error.c_str());
    return 1;
  }
  g_out_dir = g_server->Dir() + "/bare-out";
  fs::create_directories(g_out_dir);
  // Dovecot builds its index at the first session; neither client should pay for that.
  for (int index : {0, 1}) {
    if (!FetchWithBareClient(Mailbox(index), true)) {
      std::fprintf(stderr, "the bare client cannot fetch the %s mailbox\n", Mailbox(index));
      return 1;
    }
  }

  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_server.reset();
  return 0;
}
