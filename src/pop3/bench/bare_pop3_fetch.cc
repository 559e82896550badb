// bare_pop3_fetch: the plainest POP3 fetch, as a yardstick for the client's throughput.
//
//   bare_pop3_fetch [--tls CAFILE] [--pipeline N] [--delete] [--sync] HOST PORT USER PASSWORD OUTDIR
//   bare_pop3_fetch [--tls CAFILE] --uidl-only HOST PORT USER PASSWORD
//
// With --tls the connection is TLS from the first byte (a pop3s port), the server's certificate
// verified against CAFILE and HOST, with OpenSSL's defaults otherwise: one blocking SSL_read per
// record, as a straightforward client would do it.
//
// Signs in, lists the mailbox, sends "retr" for each message and writes the bytes of each text
// (as received, up to the final "." line) to OUTDIR/N.eml; then "QUIT". With OUTDIR "-" the
// bytes are only counted, which measures server and loopback without the disk. Nothing is parsed
// beyond the status lines and the end of each text. With --delete each message gets "dele" once
// its file is written. By default one command at a time: each waits for the reply before it.
// With --pipeline N (a server that pipelines), N "retr" are on the way at once, sent together,
// and each "dele" goes behind them. With --sync the files are flushed to disk before "QUIT", with
// one syncfs of OUTDIR's file system (as brivel flushes what it stored before the server deletes
// it). Prints the message count, the bytes received and the seconds taken. Exit status 0 on
// success, 1 on any failure.
//
// With --uidl-only it fetches nothing: it signs in, lists, asks for "uidl", sends "QUIT" and reads
// its reply, the least a client does to learn that every message is known already.

#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bare_pop3_fetch: %s\n", what.c_str());
  std::exit(1);
}

class Connection {
 public:
  // `ca_file` non-null: TLS, verified against it and `host`.
  Connection(const char* host, const char* port, const char* ca_file) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host, port, &hints, &list) != 0) Die("cannot resolve host");
    for (addrinfo* a = list; a && fd_ < 0; a = a->ai_next) {
      fd_ = socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd_ >= 0 && connect(fd_, a->ai_addr, a->ai_addrlen) != 0) {
        close(fd_);
        fd_ = -1;
      }
    }
    freeaddrinfo(list);
    if (fd_ < 0) Die("cannot connect");
    buffer_.resize(256 * 1024);
    if (ca_file) StartTls(host, ca_file);
  }

  void Send(const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
      ssize_t n = 0;
      if (ssl_) {
        size_t written = 0;
        if (SSL_write_ex(ssl_, text.data() + sent, text.size() - sent, &written) != 1) Die("TLS send failed");
        n = static_cast<ssize_t>(written);
      } else {
        n = send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      }
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Die("send failed");
      sent += static_cast<size_t>(n);
    }
  }

  // One status line; dies unless it begins with "+".
  std::string Status() {
    for (;;) {
      void* lf = std::memchr(buffer_.data() + begin_, '\n', end_ - begin_);
      if (lf) {
        size_t length = static_cast<size_t>(static_cast<char*>(lf) - (buffer_.data() + begin_)) + 1;
        std::string line(buffer_.data() + begin_, length);
        begin_ += length;
        if (line.empty() || line[0] != '+') Die("refused: " + line);
        return line;
      }
      Fill();
    }
  }

  // Passes the bytes of a multi-line reply to `sink` until the line ".", which is dropped.
  template <typename Sink>
  void Text(Sink&& sink) {
    // A text ends at CR LF "." CR LF; its first line starts right after the status line.
    static const char kEnd[] = "\r\n.\r\n";
    std::string carry = "\r\n";  // the line end before the first line
    for (;;) {
      if (begin_ == end_) Fill();
      const char* data = buffer_.data() + begin_;
      size_t size = end_ - begin_;
      // An end marker spanning the previous bytes and these.
      std::string joint = carry + std::string(data, std::min<size_t>(size, 4));
      size_t at = joint.find(kEnd);
      if (at != std::string::npos && at < carry.size()) {
        size_t used = at + 5 - carry.size();
        size_t keep = at + 2 > carry.size() ? at + 2 - carry.size() : 0;
        sink(data, keep);
        begin_ += used;
        return;
      }
      const void* found = memmem(data, size, kEnd, 5);
      if (found) {
        size_t at_data = static_cast<size_t>(static_cast<const char*>(found) - data);
        sink(data, at_data + 2);
        begin_ += at_data + 5;
        return;
      }
      sink(data, size);
      carry = size >= 4 ? std::string(data + size - 4, 4) : (carry + std::string(data, size));
      if (carry.size() > 4) carry.erase(0, carry.size() - 4);
      begin_ = end_;
    }
  }

 private:
  void StartTls(const char* host, const char* ca_file) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx || SSL_CTX_load_verify_file(ctx, ca_file) != 1) Die("cannot load the CA file");
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx);
    SSL_CTX_free(ctx);
    SSL_set_fd(ssl_, fd_);
    SSL_set1_host(ssl_, host);
    if (SSL_connect(ssl_) != 1) Die("TLS handshake failed");
  }

  void Fill() {
    if (begin_ == end_) begin_ = end_ = 0;
    if (end_ == buffer_.size()) {
      std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    }
    for (;;) {
      ssize_t n = 0;
      if (ssl_) {
        size_t got = 0;
        if (SSL_read_ex(ssl_, buffer_.data() + end_, buffer_.size() - end_, &got) != 1) Die("connection closed");
        n = static_cast<ssize_t>(got);
      } else {
        n = recv(fd_, buffer_.data() + end_, buffer_.size() - end_, 0);
      }
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) Die("connection closed");
      end_ += static_cast<size_t>(n);
      return;
    }
  }

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::vector<char> buffer_;
  size_t begin_ = 0, end_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const char* ca_file = nullptr;
  int pipeline = 1;
  bool deleting = false;
  bool sync = false;
  bool uidl_only = false;
  std::vector<const char*> args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--tls" && i + 1 < argc) {
      ca_file = argv[++i];
    } else if (arg == "--pipeline" && i + 1 < argc) {
      pipeline = std::atoi(argv[++i]);
    } else if (arg == "--delete") {
      deleting = true;
    } else if (arg == "--sync") {
      sync = true;
    } else if (arg == "--uidl-only") {
      uidl_only = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  if (args.size() != (uidl_only ? 4u : 5u) || pipeline < 1) {
    std::fputs(
        "usage: bare_pop3_fetch [--tls CAFILE] [--pipeline N] [--delete] [--sync] HOST PORT USER PASSWORD OUTDIR\n"
        "       bare_pop3_fetch [--tls CAFILE] --uidl-only HOST PORT USER PASSWORD\n",
        stderr);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  const std::string out_dir = uidl_only ? "-" : args[4];
  auto start = std::chrono::steady_clock::now();
  Connection pop(args[0], args[1], ca_file);
  pop.Status();
  pop.Send(std::string("user ") + args[2] + "\r\n");
  pop.Status();
  pop.Send(std::string("pass ") + args[3] + "\r\n");
  pop.Status();
  pop.Send("list\r\n");
  pop.Status();
  int count = 0;
  pop.Text([&](const char* data, size_t size) {
    for (size_t i = 0; i < size; ++i) count += data[i] == '\n';
  });
  if (uidl_only) {
    pop.Send("uidl\r\n");
    pop.Status();
    long long listed = 0;
    pop.Text([&](const char*, size_t size) { listed += static_cast<long long>(size); });
    pop.Send("QUIT\r\n");
    pop.Status();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%d messages listed, %lld bytes of unique ids, %.3f s\n", count, listed, seconds);
    return 0;
  }

  long long total = 0;
  const bool discard = out_dir == "-";
  auto fetch = [&](int n) {
    pop.Status();
    if (discard) {
      pop.Text([&](const char*, size_t size) { total += static_cast<long long>(size); });
      return;
    }
    std::string path = out_dir + "/" + std::to_string(n) + ".eml";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) Die("cannot create " + path);
    pop.Text([&](const char* data, size_t size) {
      while (size > 0) {
        ssize_t written = write(fd, data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) Die("cannot write " + path);
        data += written;
        size -= static_cast<size_t>(written);
        total += written;
      }
    });
    if (close(fd) != 0) Die("cannot write " + path);
  };
  if (pipeline == 1) {
    for (int n = 1; n <= count; ++n) {
      pop.Send("retr " + std::to_string(n) + "\r\n");
      fetch(n);
      if (deleting) {
        pop.Send("dele " + std::to_string(n) + "\r\n");
        pop.Status();
      }
    }
  } else {
    // The replies due, in the order the commands went: a message number, negative for "dele".
    std::deque<int> due;
    int next = 1, in_flight = 0;
    auto ask = [&] {
      std::string commands;
      for (; next <= count && in_flight < pipeline; ++next, ++in_flight) {
        commands += "retr " + std::to_string(next) + "\r\n";
        due.push_back(next);
      }
      if (!commands.empty()) pop.Send(commands);
    };
    ask();
    while (!due.empty()) {
      const int n = due.front();
      due.pop_front();
      if (n < 0) {
        pop.Status();
        continue;
      }
      fetch(n);
      --in_flight;
      if (deleting) {
        pop.Send("dele " + std::to_string(n) + "\r\n");
        due.push_back(-n);
      }
      ask();
    }
  }
  if (sync && !discard) {
    const int folder = open(out_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0 || syncfs(folder) != 0) Die("cannot flush " + out_dir);
    close(folder);
  }
  // As brivel does: the answer to QUIT is not awaited (the server removes what was deleted after).
  pop.Send("QUIT\r\n");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%d messages, %lld bytes, %.3f s, %.1f MB/s\n", count, total, seconds,
              static_cast<double>(total) / seconds / 1e6);
  return 0;
}
