#include "mime/attachment_folder.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/error.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace brivel {

namespace {

// Far more than any folder holds variants of one name; only a guard against an endless search.
constexpr unsigned kMaxCandidates = 100000;

[[noreturn]] void ThrowFileError(const char* what, const std::string& path, int error) {
  throw Error(std::string(what) + " " + path + ": " + std::strerror(error));
}

}  // namespace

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

AttachmentFolder::AttachmentFolder(std::string folder, std::vector<std::string> reserved_paths)
    : folder_(std::move(folder)), reserved_(std::make_shared<ReservedNames>(folder_, std::move(reserved_paths))) {}

AttachmentFolder::AttachmentFolder(std::string folder, std::shared_ptr<ReservedNames> reserved)
    : folder_(std::move(folder)), reserved_(std::move(reserved)) {}

AttachmentFile AttachmentFolder::CreateUnique(std::string_view file_name) {
  for (unsigned n = search_.First(file_name); n < kMaxCandidates; ++n) {
    std::string candidate = CandidateName(file_name, n);
    if (IsReserved(candidate)) continue;
    std::string path = folder_ + candidate;
    bool taken = false;
    UniqueFd fd = CreateExclusive(path, &taken);
    if (fd.Valid()) {
      search_.Claimed(file_name, n);
      return AttachmentFile(std::move(fd), std::move(candidate), std::move(path));
    }
    if (!taken) ThrowFileError("Cannot create", path, errno);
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
    : fd_(std::move(other.fd_)),
      name_(std::move(other.name_)),
      path_(std::move(other.path_)),
      keep_(other.keep_) {
  other.keep_ = true;  // the moved-from object owns no file any more
}

AttachmentFile::~AttachmentFile() {
  if (keep_) return;
  fd_.Reset();
  ::unlink(NativePath(path_).c_str());
}

void AttachmentFile::Write(std::string_view data) {
  errno = 0;
  if (!WriteAll(fd_.Get(), data)) ThrowFileError("Cannot write", path_, errno != 0 ? errno : EIO);
}

void AttachmentFile::Close() {
  if (::close(fd_.Release()) != 0) ThrowFileError("Cannot write", path_, errno);
  keep_ = true;
}

}  // namespace brivel
