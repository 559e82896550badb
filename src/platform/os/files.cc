#include "platform/os/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os/paths.h"

namespace brivel {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

void UniqueFd::Reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::Close() noexcept {
  const int fd = Release();
  if (fd < 0) return 0;
  return ::close(fd) == 0 ? 0 : errno;
}

int OpenNative(const std::string& native_path, int flags, unsigned mode) {
  int fd;
  do {
    fd = ::open(native_path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(NativePath(path).c_str(), &st) == 0;
}

bool DeleteFile(const std::string& path) { return ::unlink(NativePath(path).c_str()) == 0; }

std::optional<std::string> ReadWholeFile(const std::string& path) {
  UniqueFd fd(OpenNative(NativePath(path), O_RDONLY));
  if (!fd.Valid()) return std::nullopt;
  struct stat st;
  if (::fstat(fd.Get(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  std::string data;
  if (st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    data.append(buffer, static_cast<size_t>(n));
  }
  return data;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool WriteWholeFile(const std::string& path, std::string_view data) {
  UniqueFd fd(OpenNative(NativePath(path), O_WRONLY | O_CREAT | O_TRUNC));
  if (!fd.Valid()) return false;
  bool ok = WriteAll(fd.Get(), data);
  return fd.Close() == 0 && ok;
}

std::string FolderOf(const std::string& native_path) {
  size_t slash = native_path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return native_path.substr(0, slash);
}

}  // namespace brivel
