#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace brivel {

// The storage folder as the decoder writes attachments into it. Paths are program text joined with
// "\" (see platform/paths.h) and reach the file system through NativePath.
class AttachmentFolder {
 public:
  // `folder` must already end in its separator (or be empty: the current folder). Each entry of
  // `reserved_paths` that names a file directly in that folder (compared after NativePath, with
  // doubled separators and "." components ignored, or by the folder's identity on disk) keeps its
  // file name from ever being given to an attachment.
  AttachmentFolder(std::string folder, const std::vector<std::string>& reserved_paths);

  const std::string& Folder() const { return folder_; }
  bool IsReserved(std::string_view file_name) const { return reserved_.count(std::string(file_name)) != 0; }

  // Writes `data` under `file_name`, or under the first free variant stem(n) + extension, n = 1, 2,
  // ... when that name is taken or reserved. A name is claimed by an exclusive create, so that an
  // existing file, or one that another process creates meanwhile, is never replaced or followed
  // through a symbolic link. Returns the name used; the file is `Folder()` + that name. Throws
  // brivel::Error with the path and the system's reason when the file cannot be created or fully
  // written; a file left half-written is removed again.
  std::string WriteUnique(std::string_view file_name, std::string_view data) const;

 private:
  std::string folder_;
  std::set<std::string> reserved_;
};

// The n-th candidate for `file_name`: the name itself for 0, else stem + "(n)" + extension, the
// extension being the text from the last "." on.
std::string CandidateName(std::string_view file_name, unsigned n);

}  // namespace brivel
