/*
 * Wraps a real file system and makes chosen operations fail, or simulates a crash, at a chosen
 * count. Operations that change or flush something pass through Check, which counts them and
 * decides; the rest are refused only after a crash. Beside the real files, durable_ holds for each
 * touched name the content that would survive a loss of unflushed data: Touch records it before
 * the first change, and a successful sync renews it. Crash writes that state back unless only a
 * kill is simulated. Open files are listed in open_, so that renames and removals can update the
 * name each one syncs under.
 */
#include "platform/testing/fault_file_system.h"

#include <utility>

#include "platform/os/paths.h"

namespace brivel::testing {

namespace {

std::string Normal(const std::string& path) { return NormalNativePath(path); }

}  // namespace

// An open file that asks its FaultFileSystem before it passes a call on to the real file. It
// enters itself in open_ and leaves it in its destructor, so it must not outlive the file system.
class FaultFile final : public File {
 public:
  FaultFile(FaultFileSystem& fs, std::string native, std::unique_ptr<File> inner)
      : File(inner->path()), fs_(fs), native_(std::move(native)), inner_(std::move(inner)) {
    fs_.open_.insert(this);
  }
  ~FaultFile() override { fs_.open_.erase(this); }

  FsStatus Write(std::string_view data) override {
    size_t partial = 0;
    FsError error;
    switch (fs_.Check(kFaultWrite, path_, &error, &partial)) {
      case FaultFileSystem::Verdict::kDo: return inner_->Write(data);
      case FaultFileSystem::Verdict::kFail:
        // A torn write: with partial 3 and the data "abcdef", "abc" reaches the real file and the
        // caller still gets the error. A partial beyond the end of the data writes all of it.
        if (partial > 0) (void)inner_->Write(data.substr(0, std::min(partial, data.size())));
        return error;
      case FaultFileSystem::Verdict::kCrashed: return error;
    }
    return error;
  }
  FsStatus WriteAt(std::string_view data, int64_t offset) override {
    size_t partial = 0;
    FsError error;
    switch (fs_.Check(kFaultWrite, path_, &error, &partial)) {
      case FaultFileSystem::Verdict::kDo: return inner_->WriteAt(data, offset);
      case FaultFileSystem::Verdict::kFail:
        if (partial > 0) (void)inner_->WriteAt(data.substr(0, std::min(partial, data.size())), offset);
        return error;
      case FaultFileSystem::Verdict::kCrashed: return error;
    }
    return error;
  }
  FsResult<size_t> ReadAt(char* data, size_t length, int64_t offset) override {
    // Reads are neither counted nor made to fail by a plan; they stop only once the crash has
    // happened.
    if (fs_.crashed_) return FsError{FsOp::kRead, EIO, path_};
    return inner_->ReadAt(data, length, offset);
  }
  FsStatus Truncate(int64_t size) override {
    FsError error;
    if (fs_.Check(kFaultWrite, path_, &error) != FaultFileSystem::Verdict::kDo) return error;
    return inner_->Truncate(size);
  }
  FsStatus Sync() override {
    FsError error;
    if (fs_.Check(kFaultSync, path_, &error) != FaultFileSystem::Verdict::kDo) return error;
    FsStatus synced = inner_->Sync();
    // A file whose name was removed or replaced records nothing: the name may now belong to
    // another file, whose durable content must not change.
    if (synced && !native_.empty()) fs_.Flushed(native_);
    return synced;
  }
  FsResult<FileInfo> Info() override {
    if (fs_.crashed_) return FsError{FsOp::kStat, EIO, path_};
    return inner_->Info();
  }
  FsStatus SetMode(unsigned mode) override {
    FsError error;
    if (fs_.Check(kFaultWrite, path_, &error) != FaultFileSystem::Verdict::kDo) return error;
    return inner_->SetMode(mode);
  }
  FsStatus CopyFrom(File& source, int64_t offset, int64_t length) override {
    FsError error;
    if (fs_.Check(kFaultWrite, path_, &error) != FaultFileSystem::Verdict::kDo) return error;
    // Unwrapped, so that the real file copies from a real file and not from this wrapper. The
    // whole copy counts as one write.
    auto* fault_source = dynamic_cast<FaultFile*>(&source);
    return inner_->CopyFrom(fault_source ? *fault_source->inner_ : source, offset, length);
  }
  FsStatus TryLock() override {
    if (fs_.crashed_) return FsError{FsOp::kLock, EIO, path_};
    return inner_->TryLock();
  }
  FsStatus Close() override {
    FsError error;
    // The real file is closed even when an error is reported, so an injected failure leaks no
    // descriptor.
    if (fs_.Check(kFaultClose, path_, &error) != FaultFileSystem::Verdict::kDo) {
      (void)inner_->Close();
      return error;
    }
    return inner_->Close();
  }

  const std::string& native() const { return native_; }
  void Moved(std::string native) { native_ = std::move(native); }

 private:
  FaultFileSystem& fs_;
  std::string native_;  // the file's name now; empty once the name was removed or replaced
  std::unique_ptr<File> inner_;
};

FaultFileSystem::~FaultFileSystem() = default;

// Counting starts with this call: n = 1 hits the very next operation of the given kinds. A new
// plan replaces the old one and ends a sticky failure.
void FaultFileSystem::FailAt(unsigned kinds, int n, int error, bool sticky, size_t partial) {
  fail_ = Fault{kinds, n, error, sticky, partial};
  failing_ = false;
}

void FaultFileSystem::CrashAt(unsigned kinds, int n, Stop how) {
  crash_ = Fault{kinds, n};
  crash_how_ = how;
}

// Takes a mask, so kinds can be added up in one call. Operations that were made to fail are
// included, as is the one that crashed; those refused afterwards are not.
int FaultFileSystem::Count(unsigned kinds) const {
  int total = 0;
  for (const auto& [kind, count] : counts_) {
    if (kind & kinds) total += count;
  }
  return total;
}

// Fills in error whatever the verdict, so callers can return it as it stands. The crash plan goes
// first: if both plans fall due at the same operation, the crash wins.
FaultFileSystem::Verdict FaultFileSystem::Check(unsigned kind, const std::string& path, FsError* error,
                                                size_t* partial) {
  const FsOp op = kind == kFaultSync     ? FsOp::kSync
                  : kind == kFaultRename ? FsOp::kRename
                  : kind == kFaultRemove ? FsOp::kRemove
                  : kind == kFaultClose  ? FsOp::kClose
                  : kind == kFaultCreate ? FsOp::kOpen
                                         : FsOp::kWrite;
  *error = FsError{op, EIO, NativePath(path)};
  if (crashed_) return Verdict::kCrashed;
  const int count = ++counts_[kind];
  (void)count;
  if (crash_ && (kind & crash_->kinds) && --crash_->n == 0) {
    Crash(crash_how_);
    return Verdict::kCrashed;
  }
  if (fail_ && (kind & fail_->kinds)) {
    // With n = 3 two matching operations pass and the third fails. A plan that is not sticky is
    // then dropped and the fourth passes; a sticky one sets failing_, and matching operations go
    // on failing without a countdown.
    if (failing_ || --fail_->n == 0) {
      failing_ = fail_->sticky;
      error->error = fail_->error;
      if (partial) *partial = fail_->partial;
      if (!failing_) fail_.reset();
      return Verdict::kFail;
    }
  }
  return Verdict::kDo;
}

// Must run before the real change, as it reads the old content from the real file. A name already
// known is left alone, because its entry describes an earlier, durable state. An empty optional
// means that a crash leaves no file under the name.
void FaultFileSystem::Touch(const std::string& native) {
  if (durable_.count(native)) return;
  auto info = real_.Stat(native);
  if (!info || !info->IsRegular()) {
    durable_[native] = std::nullopt;
    return;
  }
  auto content = ReadAll(real_, native);
  durable_[native] = content ? std::optional<std::string>(std::move(*content)) : std::nullopt;
}

void FaultFileSystem::Flushed(const std::string& native) {
  auto info = real_.Stat(native);
  if (!info || !info->IsRegular()) return;  // a folder's entries: metadata survives as made
  auto content = ReadAll(real_, native);
  if (content) durable_[native] = std::move(*content);
}

void FaultFileSystem::Crash(Stop how) {
  crashed_ = true;
  // A killed process loses nothing it has already handed to the system, so the real files stay as
  // they are.
  if (how == Stop::kKill) return;
  for (const auto& [native, content] : durable_) {
    if (!content) {
      (void)real_.Remove(native);
      continue;
    }
    // Goes to real_ directly, since this object refuses everything once crashed_ is set.
    // Truncation matters when the durable content is shorter than the present one.
    auto file = real_.Open(native, kOpenWrite | kOpenCreate | kOpenTruncate);
    if (file) {
      (void)(*file)->Write(*content);
      (void)(*file)->Close();
    }
  }
}

FsResult<std::unique_ptr<File>> FaultFileSystem::Open(const std::string& path, unsigned flags, unsigned mode) {
  const std::string native = Normal(path);
  if (crashed_) return FsError{FsOp::kOpen, EIO, NativePath(path)};
  if (flags & kOpenCreate) {
    // Only an open that would make a new file counts as a creation; kOpenCreate on an existing one
    // does not.
    if (!real_.Stat(native)) {
      FsError error;
      if (Check(kFaultCreate, path, &error) != Verdict::kDo) return error;
    }
  }
  // Before the real open, because kOpenTruncate would destroy the content that has to be recorded.
  if (flags & (kOpenWrite | kOpenCreate | kOpenTruncate)) Touch(native);
  auto inner = real_.Open(path, flags, mode);
  if (!inner) return inner.error();
  return std::unique_ptr<File>(std::make_unique<FaultFile>(*this, native, std::move(*inner)));
}

FsStatus FaultFileSystem::Rename(const std::string& from, const std::string& to) {
  FsError error;
  if (Check(kFaultRename, from, &error) != Verdict::kDo) return error;
  const std::string native_from = Normal(from);
  const std::string native_to = Normal(to);
  Touch(native_from);
  Touch(native_to);
  FsStatus renamed = real_.Rename(from, to);
  if (!renamed) return renamed;
  // The new name takes over what was durable of the moved file, not its present content. If a
  // fresh file is written and renamed over an old one without a sync, the entry is empty and a
  // crash leaves neither version; after a sync the new content survives.
  durable_[native_to] = std::move(durable_[native_from]);
  durable_[native_from] = std::nullopt;
  // Files open on the replaced target lose their name first. In the opposite order this loop would
  // also blank the files just moved to native_to.
  for (FaultFile* file : open_) {
    if (file->native() == native_to) file->Moved("");
  }
  for (FaultFile* file : open_) {
    if (file->native() == native_from) file->Moved(native_to);
  }
  return {};
}

FsStatus FaultFileSystem::Remove(const std::string& path) {
  FsError error;
  if (Check(kFaultRemove, path, &error) != Verdict::kDo) return error;
  const std::string native = Normal(path);
  Touch(native);
  FsStatus removed = real_.Remove(path);
  if (!removed) return removed;
  // A removal counts as durable at once, without a sync of the folder.
  durable_[native] = std::nullopt;
  for (FaultFile* file : open_) {
    if (file->native() == native) file->Moved("");
  }
  return {};
}

FsResult<std::vector<std::string>> FaultFileSystem::List(const std::string& folder) {
  if (crashed_) return FsError{FsOp::kList, EIO, NativePath(folder)};
  return real_.List(folder);
}

FsResult<FileInfo> FaultFileSystem::Stat(const std::string& path) {
  if (crashed_) return FsError{FsOp::kStat, EIO, NativePath(path)};
  return real_.Stat(path);
}

FsStatus FaultFileSystem::SyncAll(const std::string& path) {
  FsError error;
  if (Check(kFaultSync, path, &error) != Verdict::kDo) return error;
  FsStatus synced = real_.SyncAll(path);
  if (!synced) return synced;
  // The names are copied first, so that Flushed does not write to durable_ while it is being
  // walked. Names without a regular file keep their entries.
  std::vector<std::string> touched;
  for (const auto& [native, content] : durable_) touched.push_back(native);
  for (const auto& native : touched) Flushed(native);
  return {};
}

// Neither counted nor noted in durable_: a background flush gives no guarantee, so a crash still
// takes back what was not synced.
void FaultFileSystem::WriteBackSoon(const std::string& path) {
  if (!crashed_) real_.WriteBackSoon(path);
}

FsResult<std::string> FaultFileSystem::ReadLink(const std::string& path) {
  if (crashed_) return FsError{FsOp::kStat, EIO, NativePath(path)};
  return real_.ReadLink(path);
}

}  // namespace brivel::testing
