/*
 * Works out which file names in one storage folder are spoken for, and where to resume numbering a
 * repeated name. ReservedNames::Contains resolves its paths on the first call: each path is
 * followed through its links, cut into folder and name, and kept when the folder matches by
 * normalized text or by identity on disk. SharedReservedPaths does that work once for many
 * folders, indexing names by folder, and copies the matching ones into the caller's set.
 * FreeNameSearch stands apart from both and never looks at the disk.
 */
#include "mime/reserved_names.h"

#include "platform/os/paths.h"

namespace brivel {

namespace {

// Also what ends a cycle of links: a link that leads back to itself gives 41 paths, the original
// and one for each hop.
constexpr int kMaxLinks = 40;

// The folder and the name of a native path; the name is empty for a path that ends in a separator.
std::pair<std::string, std::string> SplitPath(const std::string& native) {
  const size_t slash = native.rfind('/');
  if (slash == std::string::npos) return {".", native};
  // The root keeps its slash: "/x" gives "/" and "x", while "/a/b" gives "/a" and "b".
  return {slash == 0 ? std::string("/") : native.substr(0, slash), native.substr(slash + 1)};
}

}  // namespace

std::string NormalFolder(std::string_view native) {
  const bool absolute = !native.empty() && native.front() == '/';
  std::string out = absolute ? "/" : "";
  size_t pos = 0;
  while (pos < native.size()) {
    size_t slash = native.find('/', pos);
    if (slash == std::string_view::npos) slash = native.size();
    std::string_view part = native.substr(pos, slash - pos);
    // "//a/./b/" becomes "/a/b". A ".." is kept, since dropping it together with the component
    // before it could name another folder when that component is a link.
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out += '/';
      out += part;
    }
    pos = slash + 1;
  }
  return out.empty() ? std::string(".") : out;
}

std::vector<std::string> PathsThroughLinks(FileSystem& fs, const std::string& native) {
  std::vector<std::string> paths{native};
  for (int hop = 0; hop < kMaxLinks; ++hop) {
    const std::string& path = paths.back();
    auto target = fs.ReadLink(path);  // fails for anything but a link
    if (!target || target->empty()) break;
    std::string next = std::move(*target);
    // A link /opt/x/log with the target "../var/log" gives "/opt/x/../var/log". `path` refers into
    // `paths`, so it must not be used after the push_back below.
    if (next.front() != '/') next = SplitPath(path).first + "/" + next;
    paths.push_back(std::move(next));
  }
  return paths;
}

bool SameFolderOnDisk(FileSystem& fs, const std::string& a, const std::string& b) {
  auto sa = fs.Stat(a);
  if (!sa || !sa->IsFolder()) return false;
  auto sb = fs.Stat(b);
  // Inode numbers are unique only within one device, so both must agree.
  return sb && sa->dev == sb->dev && sa->ino == sb->ino;
}

void SharedReservedPaths::Resolve(FileSystem& fs) {
  resolved_ = true;
  for (const std::string& reserved : paths_) {
    for (const std::string& path : PathsThroughLinks(fs, NativePath(reserved))) {
      auto [folder, name] = SplitPath(path);
      if (name.empty() || name == "." || name == "..") continue;
      names_by_folder_[NormalFolder(folder)].push_back(std::move(name));
    }
  }
  for (const auto& [folder, names] : names_by_folder_) {
    auto info = fs.Stat(folder);
    if (info && info->IsFolder()) {
      // Points at the map's key. Map nodes stay where they are, so the pointer holds while the
      // entry does.
      folders_on_disk_[{info->dev, info->ino}].push_back(&folder);
    } else {
      missing_folders_.push_back(&folder);
    }
  }
}

void SharedReservedPaths::AddNamesIn(FileSystem& fs, const std::string& own,
                                     std::set<std::string, std::less<>>& names) {
  if (!resolved_) Resolve(fs);
  const auto add = [&](const std::string& folder) {
    const auto found = names_by_folder_.find(folder);
    if (found != names_by_folder_.end()) names.insert(found->second.begin(), found->second.end());
  };
  add(own);
  auto info = fs.Stat(own);
  if (!info || !info->IsFolder()) return;  // the same folder as none on disk
  // Finds the same folder under another spelling, for instance one reached through a linked
  // directory.
  if (auto same = folders_on_disk_.find({info->dev, info->ino}); same != folders_on_disk_.end()) {
    for (const std::string* folder : same->second) {
      if (*folder != own) add(*folder);
    }
  }
  for (const std::string* folder : missing_folders_) {
    if (*folder != own && SameFolderOnDisk(fs, *folder, own)) add(*folder);
  }
}

bool ReservedNames::Contains(std::string_view file_name) {
  if (ReservedForm && ReservedForm(file_name)) return true;
  if (!names_) {
    names_.emplace();
    const std::string own = NormalFolder(NativePath(folder_));
    if (shared_) shared_->AddNamesIn(fs_, own, *names_);
    std::map<std::string, bool> is_own;  // each other folder is looked at once
    for (const std::string& reserved : paths_) {
      for (const std::string& path : PathsThroughLinks(fs_, NativePath(reserved))) {
        auto [folder, name] = SplitPath(path);
        if (name.empty() || name == "." || name == "..") continue;
        folder = NormalFolder(folder);
        auto [known, added] = is_own.try_emplace(folder, false);
        // The text is compared first, so a folder that does not exist yet can still match.
        if (added) known->second = folder == own || SameFolderOnDisk(fs_, folder, own);
        if (known->second) names_->insert(std::move(name));
      }
    }
  }
  return names_->find(file_name) != names_->end();
}

unsigned FreeNameSearch::First(std::string_view file_name) const {
  const auto found = next_.find(file_name);
  return found == next_.end() ? 0 : found->second;
}

void FreeNameSearch::Claimed(std::string_view file_name, unsigned n) {
  const auto found = next_.find(file_name);
  if (found == next_.end()) {
    // The stored number only rises: after variant 3 is claimed it is 4, and claiming 0 later
    // leaves it at 4.
    next_.emplace(std::string(file_name), n + 1);
  } else if (found->second <= n) {
    found->second = n + 1;
  }
}

}  // namespace brivel
