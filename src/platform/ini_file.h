#pragma once

#include <cstdint>
#include <string>

#include "platform/error.h"

namespace brivel {

// Raised when a write to an ini file fails (the file system refused it).
class IniError : public Error {
 public:
  using Error::Error;
};

// An ini file with the semantics of the Windows profile functions.
//
// Reading: section and key names are matched without regard to letter case; a missing file,
// section or key gives the default; a value is the text after the first "=" with blanks around it
// removed and one pair of enclosing quotation marks removed, at most 2047 characters of it.
//
// Writing: each write reaches the file when it is called. A new section goes after the last
// section of the file, a new key after the last key of its section, and an existing key gets its
// value replaced. Lines end in CR LF.
//
// Creating a TIniFile does not touch the file. Not thread-safe: one thread uses one object.
class TIniFile {
 public:
  explicit TIniFile(std::string file_name);
  ~TIniFile();
  TIniFile(const TIniFile&) = delete;
  TIniFile& operator=(const TIniFile&) = delete;

  const std::string& FileName() const;

  std::string ReadString(const std::string& section, const std::string& key,
                         const std::string& default_value);
  // Hexadecimal after "0x"/"0X" (texts longer than two characters), else decimal with an optional
  // sign; an empty or unconvertible text gives the default.
  int32_t ReadInteger(const std::string& section, const std::string& key, int32_t default_value);
  // An integer key whose default is 1 or 0; any value other than 0 is true.
  bool ReadBool(const std::string& section, const std::string& key, bool default_value);

  // Throw IniError when the file cannot be written.
  void WriteString(const std::string& section, const std::string& key, const std::string& value);
  void WriteInteger(const std::string& section, const std::string& key, int32_t value);

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace brivel
