// Reads message files with the full reading, as the store does, for the differential test:
//   mime_read OUT MESSAGE...
// For the k-th message (from 0) it makes OUT/k/ holding the message file as message.txt, every
// attachment under its name, and manifest.tsv with one line "name<TAB>media type" per attachment.
// Exits 1 when a message cannot be read or a folder made.
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "mime/msgdec.h"
#include "platform/os/files.h"
#include "platform/os/paths.h"

int main(int argc, char** argv) {
  using namespace brivel;
  if (argc < 2) {
    std::fprintf(stderr, "usage: mime_read OUT MESSAGE...\n");
    return 2;
  }
  PosixFileSystem files;
  const std::string out = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string folder = out + "/" + std::to_string(i - 2);
    if (::mkdir(folder.c_str(), 0700) != 0) return 1;
    auto text = ReadWholeFile(argv[i]);
    if (!text) return 1;
    TMemoryStream source;
    source.Write(*text);
    TMsgDecoder decoder(source, folder, files, std::vector<std::string>{folder + "/message.txt", folder + "/manifest.tsv"});
    decoder.Reading = MimeReading::Full;
    decoder.TimeStamp = [] { return std::string("45000.5"); };
    const bool ok = decoder.Decode();
    std::string manifest;
    for (size_t n = 0; n < decoder.Attachments.size(); ++n) {
      manifest += std::string(FileNamePart(decoder.Attachments[n])) + "\t" + decoder.AttachmentTypes[n] + "\n";
    }
    if (!ok) manifest += "#failed\n";
    std::FILE* m = std::fopen((folder + "/manifest.tsv").c_str(), "wb");
    std::FILE* b = std::fopen((folder + "/message.txt").c_str(), "wb");
    if (!m || !b) return 1;
    std::fwrite(manifest.data(), 1, manifest.size(), m);
    for (std::string_view piece : decoder.Body.Pieces()) std::fwrite(piece.data(), 1, piece.size(), b);
    std::fclose(m);
    std::fclose(b);
  }
  return 0;
}
