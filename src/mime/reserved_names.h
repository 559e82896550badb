#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/os/file_system.h"

namespace brivel {

// Reserved paths that many folders' questions share (the files of every job of a command file),
// resolved once for all of them: each path through its links to the names it stands for, grouped
// by the folder they lie in, and each of those folders looked at once. A question about one
// folder then costs the names that lie there and a look at that folder, not a look at every path.
// Resolved on the first question, through the file system given then, which must be the one of
// every question; a folder that was not there then is looked at again by each question, and a
// link changed after it is not followed anew. One thread uses it.
class SharedReservedPaths {
 public:
  explicit SharedReservedPaths(std::vector<std::string> paths) : paths_(std::move(paths)) {}

  const std::vector<std::string>& Paths() const { return paths_; }

  // Inserts into `names` the names that the paths reserve in the folder `own` (a NormalFolder):
  // those whose folder is the same text, or the same folder on disk.
  void AddNamesIn(FileSystem& fs, const std::string& own, std::set<std::string, std::less<>>& names);

 private:
  void Resolve(FileSystem& fs);

  std::vector<std::string> paths_;
  bool resolved_ = false;
  std::map<std::string, std::vector<std::string>, std::less<>> names_by_folder_;
  // The folders of names_by_folder_ (its keys) by where they are on disk, and those that were
  // not there when the paths were resolved.
  std::map<std::pair<dev_t, ino_t>, std::vector<const std::string*>> folders_on_disk_;
  std::vector<const std::string*> missing_folders_;
};

// The names in a storage folder that belong to files the program itself reads or writes there (its
// ini file, log, register, index, ...), so that no attachment takes one of them.
//
// A reserved path counts when its folder is the storage folder: the same folder on disk, or, while
// either does not exist, the same path once doubled separators and "." components are dropped. So
// "./brivel.ini" and "/opt/brivel/brivel.ini" reserve the same name when the program runs in
// /opt/brivel. A reserved path that is a symbolic link reserves as well every name its links lead
// through, up to the file they end at: an attachment can never become the file behind the link.
//
// Paths are program paths ("\" separators allowed). They are resolved on the first question, so
// that a message without attachments costs nothing, and the answer is kept: one object may serve
// the messages of a whole job. Folders and links are looked at through `fs`, which must outlive
// the object.
class ReservedNames {
 public:
  // `shared`, when given, reserves its paths' names as well.
  ReservedNames(FileSystem& fs, std::string folder, std::vector<std::string> paths,
                std::shared_ptr<SharedReservedPaths> shared = nullptr)
      : fs_(fs), folder_(std::move(folder)), paths_(std::move(paths)), shared_(std::move(shared)) {}

  bool Contains(std::string_view file_name);

  // Names reserved by their form besides those of the paths (unset: none), such as the names of
  // the files the store writes beside each message.
  std::function<bool(std::string_view)> ReservedForm;

 private:
  FileSystem& fs_;
  std::string folder_;
  std::vector<std::string> paths_;
  std::shared_ptr<SharedReservedPaths> shared_;
  std::optional<std::set<std::string, std::less<>>> names_;
};

// A native folder path in one spelling: separators collapsed, "." components dropped, no trailing
// separator; "." for the current folder.
std::string NormalFolder(std::string_view native);

// The native paths `native` stands for: itself and, while it is a symbolic link, the path each link
// names (relative targets taken from the link's folder), at most 40 links deep.
std::vector<std::string> PathsThroughLinks(FileSystem& fs, const std::string& native);

// Whether two native folder paths name the same folder on disk (both exist and are one folder).
bool SameFolderOnDisk(FileSystem& fs, const std::string& a, const std::string& b);

// Where the search for a free variant of a name goes on. A message may carry thousands of parts of
// one name; each search starts after the variant the previous one claimed, so that storing them is
// linear instead of trying every taken variant again for every part.
class FreeNameSearch {
 public:
  // The first variant number worth trying for `file_name` (0: the name itself).
  unsigned First(std::string_view file_name) const;
  // Variant `n` of `file_name` is taken now.
  void Claimed(std::string_view file_name, unsigned n);

 private:
  std::map<std::string, unsigned, std::less<>> next_;
};

}  // namespace brivel
