#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/os/file_system.h"

namespace brivel {

// The time-stamp name that follows `name` (a day count in general format with at most 15
// significant digits, trailing zeros dropped, as TimeStampName gives it): the same form, one step
// up in its last significant place, so that the text changes by the smallest step it can show
// (1e-10 days while the day count has five digits). A name without a fraction gets
// `decimal_separator`; one with a fraction keeps its own. Nullopt when `name` is not of that form
// (digits, optionally one separator and more digits).
std::optional<std::string> NextTimeStampName(std::string_view name, char decimal_separator);

// A message file that is ours alone: created by us, empty, open for writing.
struct ClaimedFile {
  std::string name;  // the message file name: time-stamp name and ".txt"
  std::string path;  // the program path: store_dir, "\", name
  std::unique_ptr<File> file;
};

// Claims a message file in `store_dir`, named `stamp` + ".txt", or, when that name is taken, the
// first free name that NextTimeStampName gives from it. A name is taken when a file (or anything
// else) of that name exists or `in_use(name)` says so (the headers index knows it). The file is
// created with O_EXCL, so no existing file is ever replaced, whoever creates files meanwhile,
// through `fs`, and announced to `new_files` (when given) before it is.
// Nullopt when the file cannot be created (a missing or read-only folder), when `stamp` is not a
// time-stamp name, or after `max_attempts` taken names; `error` then tells why.
std::optional<ClaimedFile> ClaimMessageFile(FileSystem& fs, NewFileLog* new_files, const std::string& store_dir,
                                            const std::string& stamp,
                                            char decimal_separator,
                                            const std::function<bool(const std::string&)>& in_use,
                                            std::string* error, int max_attempts = 100000);

}  // namespace brivel
