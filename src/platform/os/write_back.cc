/*
 * Flushes file systems on one background thread, from a table with one entry per device. Start
 * marks an entry and wakes the thread; Run takes marked entries one by one, flushes with the mutex
 * released and stores the outcome. Settle withdraws a mark, waits out a running flush and collects
 * the error.
 */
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
    // Released before the join: Run needs the mutex to see stopping_ and return.
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  changed_.NotifyAll();
  if (thread_.joinable()) thread_.join();
}

void WriteBack::Start(const std::string& path) {
  MutexLock lock(mutex_);
  auto known = devices_.find(path);
  if (known == devices_.end()) {
    // Opened once for each path: later requests cost no system call.
    lock.Unlock();
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0) return;
    lock.Lock();
    known = devices_.emplace(path, st.st_dev).first;
    Target& target = targets_[st.st_dev];
    // Another request for the same device may have filled the entry while the mutex was free; its
    // descriptor then stays and this one closes.
    if (!target.folder.Valid()) target.folder = std::move(fd);
  }
  targets_[known->second].requested = true;
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  lock.Unlock();
  changed_.NotifyAll();
}

int WriteBack::Settle(dev_t device) {
  MutexLock lock(mutex_);
  auto target = targets_.find(device);
  if (target == targets_.end()) return 0;
  target->second.requested = false;
  while (busy_ && busy_device_ == device) changed_.Wait(mutex_);
  const int error = target->second.error;
  target->second.error = 0;
  return error;
}

unsigned WriteBack::Flushes() const {
  MutexLock lock(mutex_);
  return flushes_;
}

void WriteBack::Run() {
  MutexLock lock(mutex_);
  for (;;) {
    auto next = targets_.end();
    for (;;) {
      if (stopping_) return;
      for (next = targets_.begin(); next != targets_.end() && !next->second.requested; ++next) {
      }
      if (next != targets_.end()) break;
      changed_.Wait(mutex_);
    }
    Target& target = next->second;
    // Cleared before the flush, so that a Start arriving during it marks the entry again.
    target.requested = false;
    busy_ = true;
    busy_device_ = next->first;
    const int fd = target.folder.Get();
    // Entries are never erased and map nodes stay in place, so target remains valid without the
    // mutex.
    lock.Unlock();
    const int error = flush_(fd);
    lock.Lock();
    // The first error stays until it is taken: it is the one the program must hear of.
    if (error != 0 && target.error == 0) target.error = error;
    busy_ = false;
    ++flushes_;
    changed_.NotifyAll();
  }
}

}  // namespace brivel
