#pragma once

#include "platform/os/file_system.h"

namespace brivel {

// A file system that reads through another and refuses every change with EROFS: opening for
// writing, creating, truncating, renaming, removing. For a look at a setup that must leave every
// file as it found it, whatever the code it runs would otherwise tidy up. `base` must outlive it.
class ReadOnlyFileSystem final : public FileSystem {
 public:
  explicit ReadOnlyFileSystem(FileSystem& base) : base_(base) {}
  FsResult<std::unique_ptr<File>> Open(const std::string& path, unsigned flags, unsigned mode = 0666) override;
  FsStatus Rename(const std::string& from, const std::string& to) override;
  FsStatus Remove(const std::string& path) override;
  FsResult<std::vector<std::string>> List(const std::string& folder) override { return base_.List(folder); }
  FsResult<FileInfo> Stat(const std::string& path) override { return base_.Stat(path); }
  FsResult<std::string> ReadLink(const std::string& path) override { return base_.ReadLink(path); }
  // Nothing was written: nothing to flush.
  FsStatus SyncAll(const std::string&) override { return {}; }
  void WriteBackSoon(const std::string&) override {}

 private:
  FileSystem& base_;
};

}  // namespace brivel
