/*
 * Claims a free name in a folder by trying numbered variants until a create succeeds, and hands
 * out the open file as an object that deletes it unless it was closed successfully. CreateUnique
 * passes over reserved names before any create and records the claimed number in search_, which
 * supplies the starting number for later calls. Failures are thrown, and the AttachmentFile
 * destructor cleans up during unwinding.
 */
#include "mime/attachment_folder.h"

#include "platform/os/error.h"
#include "platform/os/paths.h"

namespace brivel {

namespace {

// Far more than any folder holds variants of one name; only a guard against an endless search.
constexpr unsigned kMaxCandidates = 100000;

}  // namespace

// Only the last dot splits the name: "a.tar.gz" with 2 gives "a.tar(2).gz", "README" with 1 gives
// "README(1)", and ".cfg" with 1 gives "(1).cfg".
std::string CandidateName(std::string_view file_name, unsigned n) {
  if (n == 0) return std::string(file_name);
  const size_t dot = file_name.rfind('.');
  const std::string_view stem = dot == std::string_view::npos ? file_name : file_name.substr(0, dot);
  const std::string_view extension = dot == std::string_view::npos ? std::string_view() : file_name.substr(dot);
  std::string name(stem);
  name += '(';
  name += std::to_string(n);
  name += ')';
  name += extension;
  return name;
}

// reserved_ is built from the member folder_ because the parameter is already moved from, so
// folder_ must stay declared before reserved_.
AttachmentFolder::AttachmentFolder(FileSystem& fs, std::string folder, std::vector<std::string> reserved_paths,
                                   NewFileLog* new_files)
    : fs_(fs),
      new_files_(new_files),
      folder_(std::move(folder)),
      reserved_(std::make_shared<ReservedNames>(fs, folder_, std::move(reserved_paths))) {}

AttachmentFolder::AttachmentFolder(FileSystem& fs, std::string folder, std::shared_ptr<ReservedNames> reserved,
                                   NewFileLog* new_files)
    : fs_(fs), new_files_(new_files), folder_(std::move(folder)), reserved_(std::move(reserved)) {}

AttachmentFile AttachmentFolder::CreateUnique(std::string_view file_name) {
  for (unsigned n = search_.First(file_name); n < kMaxCandidates; ++n) {
    std::string candidate = CandidateName(file_name, n);
    if (IsReserved(candidate)) continue;
    std::string path = folder_ + candidate;
    auto file = CreateNewFile(fs_, new_files_, path);
    if (file) {
      search_.Claimed(file_name, n);
      return AttachmentFile(fs_, std::move(*file), std::move(candidate), std::move(path));
    }
    // Only a taken name moves on to the next number; any other error ends the search at once.
    if (file.error().kind() != FsKind::kExists) throw FsException(file.error());
  }
  throw Error("No free file name for " + folder_ + std::string(file_name));
}

std::string AttachmentFolder::WriteUnique(std::string_view file_name, std::string_view data) {
  AttachmentFile file = CreateUnique(file_name);
  file.Write(data);
  file.Close();
  return file.Name();
}

AttachmentFile::AttachmentFile(AttachmentFile&& other) noexcept
    : fs_(other.fs_),
      file_(std::move(other.file_)),
      name_(std::move(other.name_)),
      path_(std::move(other.path_)),
      keep_(other.keep_) {
  other.keep_ = true;  // the moved-from object owns no file any more
}

AttachmentFile::~AttachmentFile() {
  if (keep_) return;
  // Releases the File object before its path is removed.
  file_.reset();
  (void)fs_->Remove(path_);
}

void AttachmentFile::Write(std::string_view data) {
  if (FsStatus written = file_->Write(data); !written) throw FsException(written.error());
}

void AttachmentFile::Close() {
  FsStatus closed = file_->Close();
  if (!closed) throw FsException(closed.error());
  // Reached only when closing succeeded; after a throw keep_ stays false and the destructor
  // removes the file.
  keep_ = true;
}

}  // namespace brivel
