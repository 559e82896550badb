#pragma once

#include <string>
#include <string_view>

namespace brivel {

// Pieces of the full reading (TMsgDecoder with MimeReading::Full) that stand on their own.

// The deepest multipart level that is opened; a multipart below it is kept whole as one file.
inline constexpr int kMaxMimeDepth = 64;
// The most parts one message is split into; the rest of the multipart that reaches it is kept
// whole as one file, so that a message of countless tiny parts costs bounded bookkeeping.
inline constexpr size_t kMaxMimeParts = 10000;
// An HTML part larger than this is kept as a file but not rendered: the parser's tree of a
// document costs several times its size.
inline constexpr size_t kMaxRenderedHtml = size_t{4} << 20;
// Attachment names are cut to this many bytes (on a character boundary, keeping the extension),
// which leaves room within the file system's 255 for the "(n)" of a taken name.
inline constexpr size_t kMaxNameBytes = 247;

// A part's name made safe for the storage folder: only the text after the last "\", "/" or ":",
// control characters (C0, DEL and the C1 range in UTF-8) as "_", cut to kMaxNameBytes; the empty
// text for a name of dots only (or nothing), which counts as no name.
std::string SafePartName(std::string_view name);

// The file name extension (with its dot) for a part of media type `type` ("image/png" gives
// ".png"); ".bin" for a type without a common one.
std::string_view ExtensionFor(std::string_view type);

}  // namespace brivel
