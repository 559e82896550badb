/*
 * Answers changing calls itself with EROFS, so that they never reach the wrapped file system.
 */
#include "platform/os/read_only_file_system.h"

#include <cerrno>

namespace brivel {

FsResult<std::unique_ptr<File>> ReadOnlyFileSystem::Open(const std::string& path, unsigned flags, unsigned mode) {
  // Any one of these bits refuses the open: kOpenRead | kOpenWrite fails although it also reads.
  if ((flags & (kOpenWrite | kOpenCreate | kOpenTruncate | kOpenAppend)) != 0) return FsError{FsOp::kOpen, EROFS, path};
  return base_.Open(path, flags, mode);
}

FsStatus ReadOnlyFileSystem::Rename(const std::string& from, const std::string&) {
  return FsError{FsOp::kRename, EROFS, from};
}

FsStatus ReadOnlyFileSystem::Remove(const std::string& path) { return FsError{FsOp::kRemove, EROFS, path}; }

}  // namespace brivel
