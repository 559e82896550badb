#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brivel {

// Every function here takes program paths ("\" separators allowed, see NativePath) and retries
// EINTR. None throws.

// Owns one file descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1) noexcept;
  // Closes the descriptor (none is held afterwards, whatever the answer): 0, or the errno of a
  // close that reported a failure (a delayed write error, say). EINTR is not retried: the
  // descriptor is gone either way. 0 when none was held.
  int Close() noexcept;

 private:
  int fd_ = -1;
};

// open(2) of a native path (already "/"-separated) with O_CLOEXEC added, EINTR retried. The raw
// descriptor or -1 with errno set.
int OpenNative(const std::string& native_path, int flags, unsigned mode = 0666);

bool FileExists(const std::string& path);
bool DeleteFile(const std::string& path);

std::optional<std::string> ReadWholeFile(const std::string& path);

// Creates or truncates `path` and writes `data`. False when any write or the close fails.
bool WriteWholeFile(const std::string& path, std::string_view data);

// Writes all of `data` to `fd`, looping over partial writes.
bool WriteAll(int fd, std::string_view data);

// The folder part of a path ("." for a bare name).
std::string FolderOf(const std::string& native_path);

}  // namespace brivel
