#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mime/reserved_names.h"
#include "platform/os/file_system.h"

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
  // `folder` must already end in its separator (or be empty: the current folder). No attachment
  // ever gets the name of an entry of `reserved_paths` that lies in that folder (see
  // ReservedNames: compared as resolved paths, not as text). Files are created through `fs`, and
  // announced to `new_files` (when given) before they are; both must outlive the object.
  AttachmentFolder(FileSystem& fs, std::string folder, std::vector<std::string> reserved_paths,
                   NewFileLog* new_files = nullptr);
  // The same with reserved names that are kept from one message to the next; they must have been
  // made for `folder`.
  AttachmentFolder(FileSystem& fs, std::string folder, std::shared_ptr<ReservedNames> reserved,
                   NewFileLog* new_files = nullptr);

  const std::string& Folder() const { return folder_; }
  bool IsReserved(std::string_view file_name) { return reserved_->Contains(file_name); }

  // Creates a new empty file named `file_name`, or the first free variant stem(n) + extension,
  // n = 1, 2, ... when that name is taken or reserved. A name is claimed by an exclusive create, so
  // that an existing file, or one that another process creates meanwhile, is never replaced or
  // followed through a symbolic link. A later call for the same name goes on after the variant
  // this one claimed. The file is `Folder()` + its Name(). Throws FsException with the path and
  // the system's reason when no file can be created, brivel::Error when every variant is taken.
  AttachmentFile CreateUnique(std::string_view file_name);

  // CreateUnique, Write and Close in one; returns the name used. On failure no file is left.
  std::string WriteUnique(std::string_view file_name, std::string_view data);

 private:
  FileSystem& fs_;
  NewFileLog* new_files_;
  std::string folder_;
  std::shared_ptr<ReservedNames> reserved_;
  FreeNameSearch search_;
};

// The n-th candidate for `file_name`: the name itself for 0, else stem + "(n)" + extension, the
// extension being the text from the last "." on.
std::string CandidateName(std::string_view file_name, unsigned n);

}  // namespace brivel
