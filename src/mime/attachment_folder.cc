#include "mime/attachment_folder.h"

#include <sys/stat.h>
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

// A native folder path in one spelling: separators collapsed, "." components dropped, no trailing
// separator; "." for the current folder.
std::string NormalFolder(std::string_view native) {
  const bool absolute = !native.empty() && native.front() == '/';
  std::string out = absolute ? "/" : "";
  size_t pos = 0;
  while (pos < native.size()) {
    size_t slash = native.find('/', pos);
    if (slash == std::string_view::npos) slash = native.size();
    std::string_view part = native.substr(pos, slash - pos);
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out += '/';
      out += part;
    }
    pos = slash + 1;
  }
  if (out.empty()) out = ".";
  return out;
}

bool SameFolderOnDisk(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && S_ISDIR(sa.st_mode) &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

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

AttachmentFolder::AttachmentFolder(std::string folder, const std::vector<std::string>& reserved_paths)
    : folder_(std::move(folder)) {
  const std::string own = NormalFolder(NativePath(folder_));
  for (const std::string& path : reserved_paths) {
    const std::string native = NativePath(path);
    const size_t slash = native.rfind('/');
    const std::string name = slash == std::string::npos ? native : native.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") continue;
    const std::string dir = NormalFolder(slash == std::string::npos ? "" : native.substr(0, slash));
    if (dir == own || SameFolderOnDisk(dir, own)) reserved_.insert(name);
  }
}

std::string AttachmentFolder::WriteUnique(std::string_view file_name, std::string_view data) const {
  for (unsigned n = 0; n < kMaxCandidates; ++n) {
    std::string candidate = CandidateName(file_name, n);
    if (IsReserved(candidate)) continue;
    const std::string path = folder_ + candidate;
    bool taken = false;
    UniqueFd fd = CreateExclusive(path, &taken);
    if (!fd.Valid()) {
      if (taken) continue;
      ThrowFileError("Cannot create", path, errno);
    }
    int error = 0;
    errno = 0;
    if (!WriteAll(fd.Get(), data)) error = errno != 0 ? errno : EIO;
    if (::close(fd.Release()) != 0 && error == 0) error = errno;
    if (error != 0) {
      ::unlink(NativePath(path).c_str());
      ThrowFileError("Cannot write", path, error);
    }
    return candidate;
  }
  throw Error("No free file name for " + folder_ + std::string(file_name));
}

}  // namespace brivel
