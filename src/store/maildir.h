#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os/file_system.h"

namespace brivel {

// A Maildir that messages are delivered into: a folder with tmp/, new/ and cur/. A message is
// written into tmp/ under a name no other delivery uses, flushed, and renamed into new/, so that
// a mail program reading the Maildir sees it whole or not at all.
//
// Names: "<seconds>.M<microseconds>P<pid>Q<sequence>.<host>,S=<size>" (see MaildirHostPart); the
// sequence counts the deliveries of this object, and a name that is taken in tmp/ or new/ (by
// anything) goes on to the next sequence number.
//
// One thread uses one Maildir.
class Maildir {
 public:
  // `folder`: a program path ("\" separators allowed). `fs` must outlive the object.
  Maildir(FileSystem& fs, std::string folder);

  // Makes the folder and its tmp/, new/ and cur/ when missing (mode 0700), and removes the files
  // in tmp/ that were not changed for kStaleSeconds (36 hours). The failure when a folder cannot
  // be made or is no folder.
  FsStatus Prepare();

  // Where a delivery got to: the paths announced, for the way out when the message fails.
  struct Paths {
    std::string tmp;       // native path in tmp/, once announced
    std::string delivered; // native path in new/, once announced (renamed when the delivery succeeded)
  };
  // Delivers `text` exactly as it is. Each path is announced to `log` (when given) before it is
  // created: the file in tmp/ before it is made, its name in new/ before the rename, so that
  // what a delivery cut short leaves can be found and removed. `paths` receives what was
  // announced, also when the delivery fails. The failure of the create, write, flush or rename;
  // the file in tmp/ is removed again after a failure (the caller removes what `paths` names in
  // any case).
  // `before_rename` (when given) runs after the name in new/ is announced and before the rename:
  // its failure fails the delivery. (The store puts its journal on the disk there, so that after
  // a power loss it still names the file.)
  FsStatus Deliver(std::string_view text, NewFileLog* log, Paths& paths,
                   const std::function<FsStatus()>& before_rename = {});

  static constexpr int64_t kStaleSeconds = 36 * 3600;

  // The folder as a native path.
  const std::string& Folder() const { return folder_; }

  // For tests: the clock (microseconds since 1970) and the host name; unset: the system's.
  std::function<int64_t()> Clock;
  std::optional<std::string> Host;

 private:
  std::string UniqueName(size_t size);
  void RemoveStaleTemporaries();

  FileSystem& fs_;
  std::string folder_;
  std::string host_;  // escaped, made on first use
  uint64_t sequence_ = 0;
};

// Removes a file delivered into a Maildir: `path` itself, or, when a mail program took it on from
// new/ into cur/ (where it gets ":" and its flags after the name), that file. A file found in
// neither place is no failure.
FsStatus RemoveDelivered(FileSystem& fs, const std::string& path);

// The host name as a Maildir name holds it: every character but letters, digits, "-" and "." as
// "_". A name must not hold "/" or ":" (which readers split at), nor "," (before the size), nor
// "\", which the program's paths take as a separator; "localhost" when the host has no name.
std::string MaildirHostPart(std::string_view host);

}  // namespace brivel
