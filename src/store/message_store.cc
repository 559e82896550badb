#include "store/message_store.h"

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>

#include "mime/msgdec.h"
#include "platform/files.h"
#include "platform/local_time.h"
#include "platform/memory_stream.h"
#include "platform/paths.h"
#include "store/header_lines.h"
#include "store/message_name.h"

namespace brivel {

namespace {

// Copies the lines into the stream, CR LF after each. False when memory runs out; the stream is
// then left empty.
bool CopyIntoStream(const LineList& lines, TMemoryStream& stream) noexcept {
  try {
    size_t total = 0;
    for (const auto& line : lines) total += line.size() + 2;
    stream.Reserve(total);
    for (const auto& line : lines) {
      stream.Write(line);
      stream.Write("\r\n");
    }
    return true;
  } catch (const std::exception&) {  // bad_alloc, or length_error beyond any string's size
    stream.Clear();
    return false;
  }
}

std::string StampNow(const StoreJob& job) {
  return job.TimeStampName ? job.TimeStampName() : TimeStampName(LocalNow());
}

// Whether the headers index already describes a message of this file name. Its section must be
// the new message's own.
bool IndexKnowsName(TIniFile& index, const std::string& name) {
  return !index.ReadString("Messages", name, "").empty() || !index.ReadString(name, "X-PSize", "").empty();
}

// Writes the whole body to the claimed file and closes it. On failure the file is removed: it
// would be a message file that no index entry describes.
void WriteMessageFile(ClaimedFile& file, const LineList& body) {
  bool ok = WriteAll(file.fd.Get(), JoinLines(body));
  ok = ::close(file.fd.Release()) == 0 && ok;
  if (!ok) {
    DeleteFile(file.path);
    throw StoreError("cannot write message file " + file.path);
  }
}

}  // namespace

void MessageStore::Remember(const std::string& program_path) {
  // One name per file: the joins of the storage prefix may double a separator.
  std::string native = NativePath(program_path);
  native.erase(std::unique(native.begin(), native.end(), [](char a, char b) { return a == '/' && b == '/'; }),
               native.end());
  pending_folders_.insert(FolderOf(native));
  pending_files_.insert(std::move(native));
}

StoreOutcome MessageStore::StoreMessage(const StoreJob& job, MessageText& message) {
  LineList* lines = message.Lines();
  if (!lines) throw StoreError("the message holds no text");

  std::optional<std::string> identifier = MessageIdentifier(*lines);
  if (identifier && job.UidList.Contains(*identifier)) return StoreOutcome::Known;

  // The stream and the decoder are released on every path out of here.
  std::unique_ptr<TMemoryStream> stream;
  try {
    stream = std::make_unique<TMemoryStream>();
  } catch (const std::bad_alloc&) {
    throw StoreError("cannot create the message stream");
  }
  if (!CopyIntoStream(*lines, *stream)) {
    if (job.Log) job.Log("47\tOut of memory - can't create memorystream\r\n");
    return StoreOutcome::GivenUp;
  }
  // From here the text lives in the stream only.
  message.ReleaseText();
  lines = nullptr;

  try {
    std::unique_ptr<TMsgDecoder> decoder = std::make_unique<TMsgDecoder>(
        *stream, job.StoreDir, std::vector<std::string>{job.StoreDir + "uids.dat", job.HeaderFile});
    decoder->ProcessEvents = job.ProcessEvents;
    if (job.TimeStampName) decoder->TimeStamp = job.TimeStampName;
    decoder->Decode();  // a failure leaves the lists as far as it got; they are stored as they are
    for (const auto& attachment : decoder->Attachments) {
      if (!attachment.empty()) Remember(attachment);
    }

    const char separator = LocaleDecimalSeparator();
    std::string stamp = StampNow(job);
    std::string first = stamp;
    if (stamp == last_stamp_) {
      if (auto next = NextTimeStampName(last_claimed_stamp_, separator)) first = std::move(*next);
    }
    std::string error;
    auto file = ClaimMessageFile(job.StoreDir, first, separator,
                                 [&](const std::string& name) { return IndexKnowsName(job.HeaderIndex, name); },
                                 &error);
    if (!file) throw StoreError(error);
    last_stamp_ = std::move(stamp);
    last_claimed_stamp_ = file->name.substr(0, file->name.size() - 4);  // without ".txt"
    WriteMessageFile(*file, decoder->Body);
    Remember(file->path);
    const std::string& name = file->name;

    job.HeaderIndex.WriteInteger("Messages", name, 1);
    Remember(job.HeaderIndex.FileName());
    job.HeaderIndex.WriteInteger(name, "X-PSize", message.Size());
    try {
      const LineList& attachments = decoder->Attachments;
      for (size_t n = 0; n < attachments.size(); ++n) {
        if (attachments[n].empty()) continue;  // its number stays unused
        job.HeaderIndex.WriteString(name, "X-PAttachment" + std::to_string(n),
                                    std::string(FileNamePart(attachments[n])));
      }
    } catch (const std::exception&) {
      throw StoreError("Strange error!");
    }
    for (const auto& line : decoder->Headers) {
      if (job.Cancelled && job.Cancelled()) break;
      auto key = HeaderKey(line);
      if (!key || !IndexCanHoldKey(key->key)) continue;
      job.HeaderIndex.WriteString(name, std::string(key->key), std::string(key->value));
    }
    // Registered only now that it is stored: a message that failed above is fetched again.
    if (identifier) job.UidList.Add(*identifier);
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    // Out of memory and the like: a failure of this step like any other.
    throw StoreError(e.what());
  }
  return StoreOutcome::Stored;
}

bool MessageStore::SyncWritten() {
  bool ok = true;
  // Files first: a folder's entries are flushed once the files they name are.
  for (const auto& path : pending_files_) ok = SyncPath(path) && ok;
  for (const auto& path : pending_folders_) ok = SyncPath(path) && ok;
  pending_files_.clear();
  pending_folders_.clear();
  return ok;
}

}  // namespace brivel
