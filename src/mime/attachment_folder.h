#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"

namespace brivel {

// A file the decoder has claimed under a free name and is writing. Unless Close succeeds, the
// destructor removes the file again, so that a part that fails half-way leaves nothing behind.
class AttachmentFile {
 public:
  AttachmentFile(AttachmentFile&& other) noexcept;
  AttachmentFile& operator=(AttachmentFile&&) = delete;
  AttachmentFile(const AttachmentFile&) = delete;
  AttachmentFile& operator=(const AttachmentFile&) = delete;
  ~AttachmentFile();

  // The name used, without the folder.
  const std::string& Name() const { return name_; }
  // Appends `data`. Throws FsException with the path and the system's reason.
  void Write(std::string_view data);
  // Finishes the file. Throws FsException when the system reports a failure.
  void Close();

 private:
  friend class AttachmentFolder;
  AttachmentFile(FileSystem& fs, std::unique_ptr<File> file, std::string name, std::string path)
      : fs_(&fs), file_(std::move(file)), name_(std::move(name)), path_(std::move(path)) {}

  FileSystem* fs_;
  std::unique_ptr<File> file_;
  std::string name_;
  std::string path_;
  bool keep_ = false;
};

// The storage folder as the decoder writes attachments into it. Paths are program text joined with
// "\" (see platform/paths.h) and reach the file system through NativePath.
class AttachmentFolder {
 public:
  // `folder` must already end in its separator (or be empty: the current folder). Each entry of
  // `reserved_paths` that names a file directly in that folder (compared after NativePath, with
  // doubled separators and "." components ignored, or by the folder's identity on disk) keeps its
  // file name from ever being given to an attachment. Files are created through `fs`, and
  // announced to `new_files` (when given) before they are; both must outlive the object.
  AttachmentFolder(FileSystem& fs, std::string folder, const std::vector<std::string>& reserved_paths,
                   NewFileLog* new_files = nullptr);

  const std::string& Folder() const { return folder_; }
  bool IsReserved(std::string_view file_name) const { return reserved_.count(std::string(file_name)) != 0; }

  // Creates a new empty file named `file_name`, or the first free variant stem(n) + extension,
  // n = 1, 2, ... when that name is taken or reserved. A name is claimed by an exclusive create, so
  // that an existing file, or one that another process creates meanwhile, is never replaced or
  // followed through a symbolic link. The file is `Folder()` + its Name(). Throws FsException with
  // the path and the system's reason when no file can be created, brivel::Error when every
  // variant is taken.
  AttachmentFile CreateUnique(std::string_view file_name) const;

  // CreateUnique, Write and Close in one; returns the name used. On failure no file is left.
  std::string WriteUnique(std::string_view file_name, std::string_view data) const;

 private:
  FileSystem& fs_;
  NewFileLog* new_files_;
  std::string folder_;
  std::set<std::string> reserved_;
};

// The n-th candidate for `file_name`: the name itself for 0, else stem + "(n)" + extension, the
// extension being the text from the last "." on.
std::string CandidateName(std::string_view file_name, unsigned n);

}  // namespace brivel
