// Decodes arbitrary messages into a storage folder nested three levels inside a private temp
// folder, and checks that every file written lies directly in the storage folder, is listed in
// Attachments, never takes a reserved name and holds no control character in its name; nothing may
// appear in the folders above it. The seeds hold zero bytes and hundreds of parts of one name.
// Built a second time with BRIVEL_FUZZ_FULL_READING=1 (target fuzz_msgdec_full): the full
// reading, whose attachments also have a media type each and names of at most 255 bytes without
// a C1 escape, and whose index values are single lines; its seeds nest multiparts and encode
// names and texts.
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <set>
#include <string>

#include "mime/msgdec.h"
#include "platform/os/paths.h"
#include "platform/testing/fuzz_checks.h"

#ifndef BRIVEL_FUZZ_FULL_READING
#define BRIVEL_FUZZ_FULL_READING 0
#endif

namespace {

constexpr bool kFullReading = BRIVEL_FUZZ_FULL_READING;

using brivel::testing::FolderEntries;
using brivel::testing::FuzzCheck;

std::string g_root;   // .../fuzz-XXXXXX
std::string g_store;  // g_root/a/b/store

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/brivel-fuzz-msgdec-XXXXXX";
  g_root = ::mkdtemp(pattern);
  const std::string a = g_root + "/a", b = a + "/b";
  g_store = b + "/store";
  ::mkdir(a.c_str(), 0700);
  ::mkdir(b.c_str(), 0700);
  ::mkdir(g_store.c_str(), 0700);
  std::atexit([] {
    for (const auto& name : FolderEntries(g_store)) ::unlink((g_store + "/" + name).c_str());
    ::rmdir(g_store.c_str());
    ::rmdir((g_root + "/a/b").c_str());
    ::rmdir((g_root + "/a").c_str());
    ::rmdir(g_root.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brivel::TMemoryStream source;
  source.Write(std::string_view(reinterpret_cast<const char*>(data), size));
  brivel::PosixFileSystem files;
  brivel::TMsgDecoder decoder(source, g_store, files, {g_store + "\\uids.dat", g_store + "/headers.ini"});
  decoder.TimeStamp = [] { return std::string("45000.5"); };
  if (kFullReading) decoder.Reading = brivel::MimeReading::Full;
  decoder.Decode();
  if (kFullReading) {
    FuzzCheck(decoder.AttachmentTypes.size() == decoder.Attachments.size(), "a media type per attachment");
    for (const auto& field : decoder.Fields) {
      FuzzCheck(field.Value.find_first_of("\r\n") == std::string::npos, "index values are one line");
      FuzzCheck(field.Name.find_first_of("\r\n:") == std::string::npos, "field names");
    }
  }

  FuzzCheck(FolderEntries(g_root) == std::set<std::string>{"a"}, "nothing beside the folder tree");
  FuzzCheck(FolderEntries(g_root + "/a") == std::set<std::string>{"b"}, "nothing beside the folder tree");
  FuzzCheck(FolderEntries(g_root + "/a/b") == std::set<std::string>{"store"}, "nothing beside the storage folder");
  const std::set<std::string> written = FolderEntries(g_store);
  std::set<std::string> listed;
  const std::string prefix = g_store + "\\";
  for (const auto& path : decoder.Attachments) {
    FuzzCheck(path.compare(0, prefix.size(), prefix) == 0, "attachment path starts with the folder");
    const std::string name = path.substr(prefix.size());
    FuzzCheck(!name.empty() && name.find_first_of("/\\") == std::string::npos, "a bare file name");
    FuzzCheck(name != "uids.dat" && name != "headers.ini", "reserved names stay free");
    for (const char c : name) FuzzCheck(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F, "no control character in a name");
    if (kFullReading) {
      FuzzCheck(name.size() <= 255, "a name the file system takes");
      FuzzCheck(name.find("\xC2\x9B") == std::string::npos, "no C1 escape in a name");
    }
    FuzzCheck(listed.insert(name).second, "each attachment a file of its own");
  }
  FuzzCheck(written == listed, "the folder holds exactly the listed attachments");
  for (const auto& line : decoder.Body) FuzzCheck(line.find_first_of("\r\n") == std::string::npos, "body lines");
  for (const auto& name : written) ::unlink((g_store + "/" + name).c_str());
  return 0;
}
