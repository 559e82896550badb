#pragma once

// WriteBack: flushes file systems to stable storage on a thread of its own, so that a flush the
// program must wait for later (before the server deletes what was stored) finds little left to
// write. A flush asked for while one is under way follows it once; nothing is queued beyond that.
//
// A background flush may be the first to meet a write-back error of its file system, and the
// kernel reports such an error once per open descriptor: whatever error a background flush met
// is kept for the file system until Settle takes it, so that the flush that counts still fails.

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <thread>

#include "platform/os/files.h"
#include "platform/os/mutex.h"

namespace brivel {

class WriteBack {
 public:
  // `flush` flushes the file system of a descriptor and answers 0 or an errno value; syncfs(2)
  // unless a test puts another in its place. It runs on the thread.
  using Flush = std::function<int(int fd)>;
  WriteBack();
  explicit WriteBack(Flush flush);
  // Waits for a flush under way; flushes asked for and not begun are dropped.
  ~WriteBack() EXCLUDES(mutex_);
  WriteBack(const WriteBack&) = delete;
  WriteBack& operator=(const WriteBack&) = delete;

  // Asks for a flush of the file system that holds the native path `path`, and returns at once.
  // The thread starts with the first request. A path that cannot be opened is passed over: the
  // flush that counts meets it again.
  void Start(const std::string& path) EXCLUDES(mutex_);

  // For the flush that counts, of the file system `device`: drops a request for it that has not
  // begun, waits while one is under way, and answers the error (an errno value) that a
  // background flush of it met since the last Settle, or 0.
  int Settle(dev_t device) EXCLUDES(mutex_);

  // Background flushes done so far (for tests).
  unsigned Flushes() const EXCLUDES(mutex_);

 private:
  struct Target {
    UniqueFd folder;  // a descriptor on the file system, opened before its first flush
    bool requested = false;
    int error = 0;
  };
  void Run() EXCLUDES(mutex_);

  const Flush flush_;
  mutable Mutex mutex_;
  CondVar changed_;  // any change of the fields below
  std::map<dev_t, Target> targets_ GUARDED_BY(mutex_);
  std::map<std::string, dev_t> devices_ GUARDED_BY(mutex_);  // the file system of each path asked for
  bool stopping_ GUARDED_BY(mutex_) = false;
  bool busy_ GUARDED_BY(mutex_) = false;
  dev_t busy_device_ GUARDED_BY(mutex_) = 0;
  unsigned flushes_ GUARDED_BY(mutex_) = 0;
  std::thread thread_ GUARDED_BY(mutex_);  // started by the first Start; joined by the destructor
};

}  // namespace brivel
