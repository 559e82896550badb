#include "platform/os/write_back.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace brivel {

WriteBack::WriteBack() : WriteBack([](int fd) { return ::syncfs(fd) == 0 ? 0 : errno; }) {}

WriteBack::WriteBack(Flush flush) : flush_(std::move(flush)) {}

WriteBack::~WriteBack() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void WriteBack::Start(const std::string& path) {
  std::unique_lock lock(mutex_);
  auto known = devices_.find(path);
  if (known == devices_.end()) {
    // Opened once for each path: later requests cost no system call.
    lock.unlock();
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0) return;
    lock.lock();
    known = devices_.emplace(path, st.st_dev).first;
    Target& target = targets_[st.st_dev];
    if (!target.folder.Valid()) target.folder = std::move(fd);
  }
  targets_[known->second].requested = true;
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  lock.unlock();
  changed_.notify_all();
}

int WriteBack::Settle(dev_t device) {
  std::unique_lock lock(mutex_);
  auto target = targets_.find(device);
  if (target == targets_.end()) return 0;
  target->second.requested = false;
  changed_.wait(lock, [&] { return !(busy_ && busy_device_ == device); });
  const int error = target->second.error;
  target->second.error = 0;
  return error;
}

unsigned WriteBack::Flushes() const {
  std::lock_guard lock(mutex_);
  return flushes_;
}

void WriteBack::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    auto next = targets_.end();
    changed_.wait(lock, [&] {
      if (stopping_) return true;
      for (next = targets_.begin(); next != targets_.end() && !next->second.requested; ++next) {
      }
      return next != targets_.end();
    });
    if (stopping_) return;
    Target& target = next->second;
    target.requested = false;
    busy_ = true;
    busy_device_ = next->first;
    const int fd = target.folder.Get();
    lock.unlock();
    const int error = flush_(fd);
    lock.lock();
    // The first error stays until it is taken: it is the one the program must hear of.
    if (error != 0 && target.error == 0) target.error = error;
    busy_ = false;
    ++flushes_;
    changed_.notify_all();
  }
}

}  // namespace brivel
