/*
 * Turns path text into the spelling the file system takes and cuts such text into pieces. Only
 * ProgramPath asks the system; the others work on the characters alone.
 */
#include "platform/os/paths.h"

#include <unistd.h>

#include <algorithm>
#include <climits>

namespace brivel {

std::string NativePath(std::string_view path) {
  std::string native(path);
  std::replace(native.begin(), native.end(), '\\', '/');
  return native;
}

std::string NormalNativePath(std::string_view path) {
  const std::string native = NativePath(path);
  std::string out;
  out.reserve(native.size());
  for (size_t pos = 0; pos < native.size();) {
    size_t slash = native.find('/', pos);
    if (slash == std::string::npos) slash = native.size();
    const std::string_view part(native.data() + pos, slash - pos);
    // An empty first part means the text began with a separator. So "\a\.\b" becomes "/a/b", while
    // ".." is kept like a name.
    if (pos == 0 && part.empty()) out.push_back('/');  // absolute
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out.push_back('/');
      out.append(part);
    }
    pos = slash + 1;
  }
  return out.empty() ? std::string(".") : out;
}

std::string ProgramPath() {
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
  // readlink cuts a long target silently, so a result that fills the buffer counts as failure.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer) return {};
  return std::string(buffer, static_cast<size_t>(n));
}

std::string ReplaceExtension(std::string_view path, std::string_view extension) {
  size_t name_start = path.find_last_of("/\\");
  name_start = name_start == std::string_view::npos ? 0 : name_start + 1;
  size_t dot = path.rfind('.');
  std::string out(path);
  // A dot in a folder or at the start of the name begins no extension: ".rc" becomes ".rc.ini".
  if (dot != std::string_view::npos && dot > name_start) out.resize(dot);
  out += extension;
  return out;
}

std::string_view FileNamePart(std::string_view path) {
  size_t cut = path.find_last_of("\\/:");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

}  // namespace brivel
