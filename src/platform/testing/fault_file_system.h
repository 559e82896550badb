#pragma once

// A file system for tests that fails a chosen operation or "crashes", on top of a real one.
//
// Failing: the operations of the kinds asked for are counted from 1; the n-th fails with the
// errno asked for, without being done (a write may be done in part first), and with `sticky`
// every later one of those kinds fails too, as on a disk that is full.
//
// Crashing models a power loss on a file system that keeps its metadata in order: what a file
// holds survives only as it stood when it was last flushed (File::Sync); a file created and never
// flushed does not survive at all; renames and removes survive as they were made. A file that
// existed before this object first touched it counts as flushed as it then was. Crash() puts every
// file this object touched back into that state on the real file system; from then on every
// operation fails with EIO, as nothing runs after a power loss. A test then makes a new
// FaultFileSystem on the same folder for the "next boot". A kill is the same without the power
// loss: every file stays as it was written, and every operation from then on fails.
//
// One thread uses it.

#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/os/file_system.h"

namespace brivel::testing {

// The kinds of operations a fault counts, combined with |.
enum FaultOps : unsigned {
  kFaultCreate = 1u << 0,  // Open that creates a file
  kFaultWrite = 1u << 1,   // Write, WriteAt, Truncate, CopyFrom, SetMode
  kFaultSync = 1u << 2,
  kFaultRename = 1u << 3,
  kFaultRemove = 1u << 4,
  kFaultClose = 1u << 5,
  kFaultAll = (1u << 6) - 1,
};

class FaultFileSystem final : public FileSystem {
 public:
  explicit FaultFileSystem(FileSystem& real) : real_(real) {}
  ~FaultFileSystem() override;

  // The `n`-th operation (from 1) of `kinds` fails with `error`; with `sticky` every later one
  // of `kinds` too. A failing write first writes `partial` of its bytes (at most).
  void FailAt(unsigned kinds, int n, int error = EIO, bool sticky = false, size_t partial = 0);
  enum class Stop { kPowerLoss, kKill };
  // Crashes (or is killed) just before the `n`-th operation (from 1) of `kinds` would be done.
  void CrashAt(unsigned kinds, int n, Stop how = Stop::kPowerLoss);
  void Crash(Stop how = Stop::kPowerLoss);
  bool Crashed() const { return crashed_; }
  // How many operations of `kinds` were made so far.
  int Count(unsigned kinds) const;

  FsResult<std::unique_ptr<File>> Open(const std::string& path, unsigned flags, unsigned mode = 0666) override;
  FsStatus Rename(const std::string& from, const std::string& to) override;
  FsStatus Remove(const std::string& path) override;
  FsResult<std::vector<std::string>> List(const std::string& folder) override;
  FsResult<FileInfo> Stat(const std::string& path) override;
  FsResult<std::string> ReadLink(const std::string& path) override;
  // A sync (kFaultSync) of `path`; done, it counts every file this object touched as flushed.
  FsStatus SyncAll(const std::string& path) override;
  // Passed on (nothing after a crash); its errors are answered by SyncAll.
  void WriteBackSoon(const std::string& path) override;

 private:
  friend class FaultFile;
  enum class Verdict { kDo, kFail, kCrashed };
  struct Fault {
    unsigned kinds = 0;
    int n = 0;
    int error = EIO;
    bool sticky = false;
    size_t partial = 0;
  };

  // Counts an operation of `kind` and tells whether it may be done.
  Verdict Check(unsigned kind, const std::string& path, FsError* error, size_t* partial = nullptr);
  // Notes the durable state of `path` before this object first changes it.
  void Touch(const std::string& native);
  void Flushed(const std::string& native);

  FileSystem& real_;
  std::map<unsigned, int> counts_;
  std::optional<Fault> fail_;
  bool failing_ = false;  // a sticky fault has begun
  std::optional<Fault> crash_;
  Stop crash_how_ = Stop::kPowerLoss;
  bool crashed_ = false;
  // What survives a crash, by native path; nullopt: the file does not survive.
  std::map<std::string, std::optional<std::string>> durable_;
  std::set<class FaultFile*> open_;
};

}  // namespace brivel::testing
