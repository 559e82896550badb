#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ini/ini_key_value.h"
#include "platform/os/error.h"
#include "platform/os/file_system.h"

namespace brivel {

// Raised when an ini file cannot be read or written (the file system refused it), with the file
// name and the system's reason in the message.
class IniError : public Error {
 public:
  using Error::Error;
};

// An ini file with the semantics of the Windows profile functions, read and written in place.
//
// Reading. A line whose first non-blank character is "[" opens a section named by the text up to
// the first "]" (or the line end). A line whose first non-blank character is ";" is a comment. Any
// other line holding "=" is a key: the text before the first "=" is its name, the text after it
// its value. Lines holding neither (blank lines too) are ignored, and so are keys before the first
// section. Section and key names are compared with the blanks around them removed and without
// regard to the case of ASCII letters. A value is the text after the "=" with the blanks around it
// removed and one pair of enclosing quotation marks (" or ') removed; at most 2047 characters of
// it are read. A missing file, section or key gives the default; a key with an empty value gives
// the empty text. When a key occurs twice in a section, the first one counts. When a section name
// occurs twice, the sections read as one, in file order: a key of the first counts before the same
// key of a later one, and a key that only a later one holds is found there. Lines end at CR LF,
// at a lone LF or at a lone CR; a UTF-8 byte-order mark at the start of the file is skipped.
//
// Writing. Each write reaches the file before the call returns; nothing is buffered. An existing
// key (the one a read finds) gets its value replaced in its line, and keeps the spelling it was
// first written with ("Cc", then "cc": the line stays "Cc=..."); a new key goes after the last
// key of the first section of that name; a new section goes at the end of the file. Lines written
// end in CR LF; lines not written keep their bytes. The key is written with the blanks around it
// removed; the value is written as given, so it reads back with the reading rules above (blanks
// around it dropped, enclosing quotes dropped, cut to 2047 characters). A key holding "=" is
// written as it is and reads back, as such a line always does, as the key before its first "="
// with a value that begins with the rest: "h=from" with the value "x" is the key "h" with
// "from=x".
//
// Names and values that cannot be represented are not written: the write answers false and the
// file stays as it was. So no write can change the file's structure: a section name holding "]"
// or a line end, a key holding a line end or beginning with "[" or ";" (it would read back as a
// section line or a comment), a value holding a line end, and a zero byte in any of them.
//
// Speed. The object keeps the layout of the file (where each section lies; the keys of the few
// sections used last) and re-reads the file only when someone else changed it, told by its size,
// times and inode, so a write costs about the same whatever the size of the file: a key at the
// end of the file is appended, a key elsewhere overwrites blank lines kept spare after the last key
// of its section. When those run out, one rewrite of the file renews them, as many as the section
// has bytes, so the rewrites of a growing section are rare. Readers of the format ignore blank
// lines. A rewrite of the whole file is atomic: the new file is written beside the old one,
// flushed and renamed over it, keeping the old file's permission bits (ReplaceAtomic).
//
// Failures. A read throws IniError when the file exists but cannot be read. A write throws
// IniError when the file cannot be created or written; the file is then as it was before the
// call. A change that another program makes between two calls is seen and kept; one that lands
// in the same timestamp tick without changing the size or the inode cannot be told (there is no
// locking between programs).
//
// Creating a TIniFile does not touch the file. The name is a program path ("\" separators
// allowed, see NativePath). Every access goes through the file system given at construction,
// which must outlive the object. The object holds the file open from its first use until it is
// destroyed. Not thread-safe: one thread uses one object. A moved-from object may only be
// destroyed or assigned to.
class TIniFile {
 public:
  TIniFile(FileSystem& fs, std::string file_name);
  ~TIniFile();
  TIniFile(TIniFile&&) noexcept;
  TIniFile& operator=(TIniFile&&) noexcept;
  TIniFile(const TIniFile&) = delete;
  TIniFile& operator=(const TIniFile&) = delete;

  const std::string& FileName() const;

  std::string ReadString(const std::string& section, const std::string& key,
                         const std::string& default_value);
  // The value under the integer rule: a text longer than two characters that begins with "0x" or
  // "0X" is hexadecimal, up to 32 bits taken as the bit pattern of a signed number ("0xFFFFFFFF"
  // is -1); any other text is decimal with an optional "+" or "-", within the 32-bit signed range.
  // The whole value must be the number: an empty text, trailing junk ("30s"), a lone sign or a
  // number out of range gives the default.
  int32_t ReadInteger(const std::string& section, const std::string& key, int32_t default_value);
  // An integer key read with the default 1 or 0; any value other than 0 is true.
  bool ReadBool(const std::string& section, const std::string& key, bool default_value);

  // A section and a key for ReadStrings.
  struct SectionKey {
    std::string_view section;
    std::string_view key;
  };
  // The values of `keys`, in order, as ReadString with the empty default gives them, under one
  // look at the file for changes by others where a read each would take one each.
  std::vector<std::string> ReadStrings(std::span<const SectionKey> keys);

  // True when written; false when the section, key or value cannot be represented (see above),
  // and then nothing is written. Throws IniError when the file cannot be written.
  bool WriteString(const std::string& section, const std::string& key, const std::string& value);
  // Writes the number in decimal.
  bool WriteInteger(const std::string& section, const std::string& key, int32_t value);

  // A key and its value for WriteStrings.
  using KeyValue = ini::KeyValue;
  // Writes `keys` into one section with the result of calling WriteString for each of them in
  // order: a key or value that WriteString would refuse is skipped, a key the section holds
  // already gets its value replaced in its line, a key given twice ends up with its last value
  // in the place and spelling of its first. Answers the number of entries of `keys` written,
  // refused ones not counted (0 when the section name cannot be represented).
  //
  // The cost is that of one write when none of the keys is in the section yet and the section is
  // new or its new lines fit where it grows (the end of the file, or its spare blank lines): one
  // look at the file for changes by others, and all the lines in one write, which on failure
  // leaves the file as it was. A new section of more than about 1 MiB is written in pieces of
  // about that size as its lines are made, and a failed piece cuts the file back to what it was. Otherwise (a key to replace, or more lines than the spare room
  // holds) the keys are written one by one as WriteString would write them, after the same single
  // look; a failure then leaves the keys before the failing one written.
  //
  // Throws IniError when the file cannot be written.
  size_t WriteStrings(const std::string& section, std::span<const KeyValue> keys);

  // Makes room in `section` for about `bytes` of new key lines that the next writes will add to
  // it, so that they land in the spare blank lines after its last key instead of each costing a
  // rewrite once the spare room runs out: a section in the middle of the file that holds less
  // spare room is given it now, by one rewrite; one that ends the file gets blank lines at the
  // end. A section not yet in the file gets the room when a write creates it. Nothing changes
  // when the section has the room already, or when the name cannot be represented. Throws
  // IniError when the file cannot be written; it is then as it was.
  void MakeRoom(const std::string& section, int64_t bytes);

  // Run before a rewrite of the whole file, which puts everything the file holds on stable
  // storage: a writer whose file describes other files (the headers index, the message files)
  // flushes those first, so that after a power loss the file never names a file that is gone.
  // False stops the rewrite, and the write throws IniError. Empty: nothing is run.
  void SetBeforeRewrite(std::function<bool()> hook);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brivel
