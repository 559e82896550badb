#pragma once

#include <string>
#include <string_view>

namespace brivel {

// Paths inside the program are text joined with "\" as the separator, as users write them in job
// lines and ini files. At the file-system boundary every "\" becomes "/".
std::string NativePath(std::string_view path);

// NativePath in one spelling per file: doubled separators and "." components dropped (no
// trailing separator, "." for an empty path). Nothing is looked up on disk.
std::string NormalNativePath(std::string_view path);

// The real path of the running executable ("/usr/local/bin/brivel"). Empty when it cannot be told.
std::string ProgramPath();

// `path` with the extension of its last component replaced by `extension` (".ini"); a last
// component without extension gets `extension` appended.
std::string ReplaceExtension(std::string_view path, std::string_view extension);

// The text after the last "\", "/" or ":" of `path`.
std::string_view FileNamePart(std::string_view path);

}  // namespace brivel
