#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/ini_layout_cache.h"

namespace brivel {

// The files that the store keeps in a storage folder beside the message files and attachments,
// and where each lies for a storage prefix. An attachment never takes one of their names (see
// StoreOwnFiles).
inline constexpr std::string_view kRegisterFileName = "uids.dat";
// The register's journal, directly after the storage prefix as the register is.
inline constexpr std::string_view kRegisterJournalName = "uids.journal";
// What texts the register's identifiers stand for, beside the register.
inline constexpr std::string_view kSumsFileName = "uids.sums";
// The lock file that keeps a second run out of the folder.
inline constexpr std::string_view kStoreLockFileName = "brivel.lock";
// The servers' unique ids of the messages the folder holds, and its journal, beside the register.
inline constexpr std::string_view kUniqueIdFileName = "uidl.dat";
inline constexpr std::string_view kUniqueIdJournalName = "uidl.journal";

// The storage prefix a job's `s` value stands for: the value itself, or ".\" (the current folder)
// for an empty one, so that every file of the store lands in the current folder then, the register
// and its journal as well as the lock, the message files, the attachments and the index.
inline std::string StoragePrefix(std::string_view value) { return value.empty() ? std::string(".\\") : std::string(value); }

// The register file of a storage prefix: the prefix directly followed by "uids.dat".
inline std::string RegisterPath(const std::string& store_dir) { return StoragePrefix(store_dir) + std::string(kRegisterFileName); }

// The register's journal: the prefix directly followed by "uids.journal", beside the register.
inline std::string JournalPath(const std::string& store_dir) {
  return StoragePrefix(store_dir) + std::string(kRegisterJournalName);
}

// The sums of the registered texts: the prefix directly followed by "uids.sums".
inline std::string SumsPath(const std::string& store_dir) { return StoragePrefix(store_dir) + std::string(kSumsFileName); }

// The lock file: "brivel.lock" joined to the prefix as the message files are (prefix, "\", name),
// so that it lies where they do.
inline std::string LockPath(const std::string& store_dir) {
  return StoragePrefix(store_dir) + "\\" + std::string(kStoreLockFileName);
}

// The unique-id register and its journal: the prefix directly followed by their names, as the
// register is.
inline std::string UniqueIdPath(const std::string& store_dir) {
  return StoragePrefix(store_dir) + std::string(kUniqueIdFileName);
}
inline std::string UniqueIdJournalPath(const std::string& store_dir) {
  return StoragePrefix(store_dir) + std::string(kUniqueIdJournalName);
}

// The program paths of the store's own files for a storage prefix and an index file: the register,
// its journal, the lock file, the index and the index's layout cache, the unique-id register
// with its journal, and the sums of the registered texts. Entries may be added here as the store keeps more files.
inline std::vector<std::string> StoreOwnFiles(const std::string& store_dir, const std::string& header_file) {
  return {RegisterPath(store_dir),         JournalPath(store_dir),  LockPath(store_dir),
          header_file,                     ini::LayoutCachePath(header_file), UniqueIdPath(store_dir),
          UniqueIdJournalPath(store_dir),  SumsPath(store_dir)};
}

}  // namespace brivel
