#include "mime/attachment_folder.h"

#include "platform/error.h"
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
  return out.empty() ? std::string(".") : out;
}

bool SameFolderOnDisk(FileSystem& fs, const std::string& a, const std::string& b) {
  auto sa = fs.Stat(a);
  auto sb = fs.Stat(b);
  return sa && sb && sa->IsFolder() && sa->dev == sb->dev && sa->ino == sb->ino;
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

AttachmentFolder::AttachmentFolder(FileSystem& fs, std::string folder, const std::vector<std::string>& reserved_paths,
                                   NewFileLog* new_files)
    : fs_(fs), new_files_(new_files), folder_(std::move(folder)) {
  const std::string own = NormalFolder(NativePath(folder_));
  for (const std::string& path : reserved_paths) {
    const std::string native = NativePath(path);
    const size_t slash = native.rfind('/');
    const std::string name = slash == std::string::npos ? native : native.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") continue;
    const std::string dir = NormalFolder(slash == std::string::npos ? "" : native.substr(0, slash));
    if (dir == own || SameFolderOnDisk(fs_, dir, own)) reserved_.insert(name);
  }
}

AttachmentFile AttachmentFolder::CreateUnique(std::string_view file_name) const {
  for (unsigned n = 0; n < kMaxCandidates; ++n) {
    std::string candidate = CandidateName(file_name, n);
    if (IsReserved(candidate)) continue;
    std::string path = folder_ + candidate;
    auto file = CreateNewFile(fs_, new_files_, path);
    if (file) return AttachmentFile(fs_, std::move(*file), std::move(candidate), std::move(path));
    if (file.error().kind() != FsKind::kExists) throw FsException(file.error());
  }
  throw Error("No free file name for " + folder_ + std::string(file_name));
}

std::string AttachmentFolder::WriteUnique(std::string_view file_name, std::string_view data) const {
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
  file_.reset();
  (void)fs_->Remove(path_);
}

void AttachmentFile::Write(std::string_view data) {
  if (FsStatus written = file_->Write(data); !written) throw FsException(written.error());
}

void AttachmentFile::Close() {
  FsStatus closed = file_->Close();
  if (!closed) throw FsException(closed.error());
  keep_ = true;
}

}  // namespace brivel
