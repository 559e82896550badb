#include "store/message_store.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "mime/charset.h"
#include "mime/msgdec.h"
#include "platform/os/file_system.h"
#include "platform/os/files.h"
#include "platform/os/local_time.h"
#include "platform/os/log_lines.h"
#include "platform/os/memory_stream.h"
#include "platform/os/paths.h"
#include "store/header_lines.h"
#include "store/message_name.h"
#include "store/store_files.h"

namespace brivel {

namespace {

// Copies the lines into the stream, CR LF after each. False when memory runs out; the stream is
// then left empty.
bool CopyIntoStream(const TextLines& lines, TMemoryStream& stream) noexcept {
  try {
    stream.Write(lines.Text());  // the lines as they are held: each followed by CR LF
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
  const TIniFile::SectionKey keys[] = {{"Messages", name}, {name, "X-PSize"}};
  const std::vector<std::string> values = index.ReadStrings(keys);
  return !values[0].empty() || !values[1].empty();
}

// A body up to this size goes to its file in one write; a larger one in pieces of about this size
// or as its parts stand in the message, never joined whole.
constexpr size_t kBodyBatch = 1 << 20;

// Writes the whole body to the claimed file and closes it. The caller removes the file when this
// fails: it would be a message file that no index entry describes.
void WriteMessageFile(ClaimedFile& file, const LineText& body) {
  FsStatus written = body.empty() ? file.file->Write({}) : FsStatus();
  WriteBatched(body, kBodyBatch, [&](std::string_view piece) {
    if (written) written = file.file->Write(piece);
  });
  FsStatus closed = file.file->Close();
  if (!written) throw StoreError(written.error().Text());
  if (!closed) throw StoreError(closed.error().Text());
}

// The keys of a message's own section, in the order they are written: X-PSize, one
// X-PAttachment<n> per attachment file, then one key per header line up to the line before which
// Cancel is found set. Cancel can only be set while events are processed, which nothing does
// between the writes of these keys, so this gives the keys a check before each write would let
// through. The header keys view the decoder's header lines.
class MessageSectionKeys {
 public:
  MessageSectionKeys(const StoreJob& job, int32_t size, const TMsgDecoder& decoder, std::string_view raw_name)
      : size_(std::to_string(size)) {
    const LineList& attachments = decoder.Attachments;
    // The attachment keys in one text that `keys` views (it never grows after); the names view
    // the decoder's list.
    std::vector<size_t> key_ends;
    for (size_t n = 0; n < attachments.size(); ++n) {
      if (attachments[n].empty()) continue;  // its number stays unused
      attachment_keys_ += "X-PAttachment" + std::to_string(n);
      key_ends.push_back(attachment_keys_.size());
    }
    keys.reserve(2 + key_ends.size() + decoder.Headers.size());
    keys.push_back({"X-PSize", size_});
    size_t key_begin = 0;
    size_t named = 0;
    for (const auto& attachment : attachments) {
      if (attachment.empty()) continue;
      const std::string_view key(attachment_keys_.data() + key_begin, key_ends[named] - key_begin);
      keys.push_back({key, FileNamePart(attachment)});
      key_begin = key_ends[named++];
    }
    if (!raw_name.empty()) keys.push_back({"X-PRaw", raw_name});
    if (decoder.Reading == MimeReading::Full) {
      AddFullReading(job, decoder);
      return;
    }
    headers_from = keys.size();
    for (const auto& line : decoder.Headers) {
      if (job.Cancelled && job.Cancelled()) break;
      if (auto key = HeaderKey(line)) keys.push_back({OwnKeyKept(Indexable(key->key)), Indexable(key->value)});
    }
  }
  MessageSectionKeys(const MessageSectionKeys&) = delete;
  MessageSectionKeys& operator=(const MessageSectionKeys&) = delete;

  std::vector<TIniFile::KeyValue> keys;
  size_t headers_from = 0;  // the first header key

 private:
  // The index cannot hold a zero byte: a text with one is copied with blanks in its place.
  std::string_view Indexable(std::string_view text) {
    if (text.find('\0') == std::string_view::npos) return text;
    return blanked_.emplace_back(ZeroBytesAsBlanks(text));
  }

  // A header field named as one of the index's own keys is kept under a key of its own, so that
  // the index's keys always hold the program's values.
  std::string_view OwnKeyKept(std::string_view key) {
    auto renamed = OwnNameHeaderKey(key);
    if (!renamed) return key;
    return blanked_.emplace_back(std::move(*renamed));
  }

  // The full reading's keys: the attachments' media types and notes after the attachment keys,
  // then one key per unfolded header field with its decoded value, and its raw value beside it
  // where the two differ.
  void AddFullReading(const StoreJob& job, const TMsgDecoder& decoder) {
    for (size_t n = 0; n < decoder.Attachments.size() && n < decoder.AttachmentTypes.size(); ++n) {
      if (decoder.Attachments[n].empty()) continue;
      keys.push_back({Own("X-PAttachmentType" + std::to_string(n)), decoder.AttachmentTypes[n]});
    }
    if (!decoder.Notes.empty()) {
      std::string notes;
      for (const auto& note : decoder.Notes) notes += (notes.empty() ? "" : "; ") + note;
      keys.push_back({"X-PDecodeNote", Own(std::move(notes))});
    }
    headers_from = keys.size();
    for (const auto& field : decoder.Fields) {
      if (job.Cancelled && job.Cancelled()) break;
      const std::string_view name = OwnKeyKept(Indexable(field.Name));
      // Values are cut as the outer reading cuts a header line's, on a character boundary.
      keys.push_back({name, Indexable(CutUtf8(field.Value, kMaxIndexValue))});
      if (!field.Raw.empty()) {
        keys.push_back({Own(std::string("X-PRaw-").append(name)), Indexable(CutUtf8(field.Raw, kMaxIndexValue))});
      }
    }
  }
  std::string_view Own(std::string text) { return blanked_.emplace_back(std::move(text)); }

  std::string size_;
  std::string attachment_keys_;
  // Texts the keys view: header texts with their zero bytes made blanks, own names kept apart,
  // and the full reading's keys and values made anew.
  std::deque<std::string> blanked_;
};

// Whether `file_name` has the form of a raw copy's name: a time-stamp name (digits, optionally one
// decimal separator and more digits) and ".eml", in any letter case.
bool IsRawCopyName(std::string_view file_name) {
  constexpr std::string_view kExtension = ".eml";
  if (file_name.size() <= kExtension.size()) return false;
  const std::string_view extension = file_name.substr(file_name.size() - kExtension.size());
  for (size_t i = 0; i < kExtension.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(extension[i])) != kExtension[i]) return false;
  }
  const std::string_view stem = file_name.substr(0, file_name.size() - kExtension.size());
  size_t i = 0;
  while (i < stem.size() && stem[i] >= '0' && stem[i] <= '9') ++i;
  if (i == 0) return false;
  if (i == stem.size()) return true;
  if (stem[i] != '.' && stem[i] != ',') return false;
  const std::string_view fraction = stem.substr(i + 1);
  return !fraction.empty() && fraction.find_first_not_of("0123456789") == std::string_view::npos;
}

// The raw copy's name for a message file name ("<stamp>.txt" gives "<stamp>.eml").
std::string RawCopyName(std::string_view message_file_name) {
  return std::string(message_file_name.substr(0, message_file_name.size() - 4)) + ".eml";
}

// Writes the message as received into a new file `path` (never replacing one), announced to
// `log` first. `written` gets the path once the file exists. Throws RawCopyError.
void WriteRawCopy(FileSystem& fs, NewFileLog* log, const std::string& path, std::string_view text,
                  std::vector<std::string>& written) {
  auto created = CreateNewFile(fs, log, path);
  if (!created) throw RawCopyError(created.error().Text());
  written.push_back(path);
  std::unique_ptr<File> file = std::move(*created);
  FsStatus status = file->Write(text);
  FsStatus closed = file->Close();
  if (!status) throw RawCopyError(status.error().Text());
  if (!closed) throw RawCopyError(closed.error().Text());
}

[[noreturn]] void RefusedName(const std::string& name) {
  // A time-stamp name is always a valid section and key; a refusal would mean a broken name.
  throw StoreError("the index cannot hold " + name);
}

// Writes the section key by key. A refused X-PSize fails the step; a failed attachment key is
// "Strange error!"; the writer's refusal of a header key that would change the file's structure
// ("[Messages]", ";x") leaves that header out of the index. `indexed` is set once X-PSize is in.
void WriteKeyByKey(TIniFile& index, const std::string& name, const MessageSectionKeys& section, bool& indexed) {
  const auto write = [&](const TIniFile::KeyValue& key) {
    return index.WriteString(name, std::string(key.key), std::string(key.value));
  };
  const auto& keys = section.keys;
  if (!write(keys[0])) RefusedName(name);
  indexed = true;
  try {
    for (size_t i = 1; i < section.headers_from; ++i) write(keys[i]);
  } catch (const std::exception&) {
    throw StoreError("Strange error!");
  }
  for (size_t i = section.headers_from; i < keys.size(); ++i) write(keys[i]);
}

// Writes the message's new section in one batch, which costs about one key write. A failed batch
// cannot tell which key the file system refused, so the keys are then written again one by one
// (a batch that landed in one write left nothing behind; keys a batch wrote singly are written
// again in place): the keys before the failing one stay, and the failure is the one that key's
// own write reports. `indexed` is set once X-PSize is in the index.
void WriteMessageSection(TIniFile& index, const std::string& name, const MessageSectionKeys& section,
                         bool& indexed) {
  size_t written = 0;
  try {
    written = index.WriteStrings(name, section.keys);
  } catch (const std::exception&) {
    WriteKeyByKey(index, name, section, indexed);
    return;
  }
  if (written == 0) RefusedName(name);  // X-PSize, always writable, was refused with its section
  indexed = true;
}

}  // namespace

MessageStore::NativeNames MessageStore::NativeNamesOf(const std::string& program_path) {
  // One name per file: the joins of the storage prefix may double a separator.
  std::string native = NativePath(program_path);
  native.erase(std::unique(native.begin(), native.end(), [](char a, char b) { return a == '/' && b == '/'; }),
               native.end());
  std::string folder = FolderOf(native);
  return {program_path, std::move(native), std::move(folder)};
}

void MessageStore::Remember(const std::string& program_path) {
  if (!keeping_written_) return;
  NativeNames names = NativeNamesOf(program_path);
  pending_folders_.insert(std::move(names.folder));
  pending_files_.insert(std::move(names.native));
}

void MessageStore::RememberIndex(const std::string& program_path) {
  if (!keeping_written_) return;
  // The same index for every message of a job: its names are made once, and inserting names the
  // sets hold already copies nothing.
  if (index_names_.program != program_path) index_names_ = NativeNamesOf(program_path);
  pending_folders_.insert(index_names_.folder);
  pending_files_.insert(index_names_.native, WrittenNames::Order::kAfterTheOthers);
}

std::shared_ptr<ReservedNames> MessageStore::ReservedFor(const StoreJob& job) {
  // The names follow from these settings of the job alone: while they stay as they were,
  // the names resolved for its first message serve the others.
  if (reserved_ && reserved_job_.store_dir == job.StoreDir && reserved_job_.header_file == job.HeaderFile &&
      reserved_job_.paths == job.ReservedPaths && reserved_job_.raw == job.Raw &&
      reserved_job_.maildir == job.Maildir) {
    return reserved_;
  }
  reserved_job_ = {job.StoreDir, job.HeaderFile, job.ReservedPaths, job.Raw, job.Maildir};
  const std::string store_dir = StoragePrefix(job.StoreDir);
  std::vector<std::string> own = StoreOwnFiles(store_dir, job.HeaderFile);
  // A Maildir inside the storage folder keeps its name: no attachment may take it before the
  // Maildir is first made.
  if (!job.Maildir.empty()) own.push_back(NormalNativePath(job.Maildir));
  reserved_ = std::make_shared<ReservedNames>(fs_, store_dir, std::move(own), job.ReservedPaths);
  // An attachment named like a raw copy would pass for the message as received.
  if (job.Raw) reserved_->ReservedForm = IsRawCopyName;
  return reserved_;
}

bool MessageStore::StoredAlready(const StoreJob& job, const std::optional<std::string>& identifier,
                                 const std::optional<MessageSums::Sum>& sum, bool* same_text) {
  if (!identifier || !job.UidList.Contains(*identifier)) return false;
  const MessageSums::Match match = sum ? job.Folder->Sums().Find(*sum) : MessageSums::Match::kUnrecorded;
  if (match != MessageSums::Match::kOther) {
    if (same_text) *same_text = match == MessageSums::Match::kSame;
    return true;
  }
  // The identifier of a stored message on another text: a mailer that reuses identifiers, or a
  // copy made to pass for it. Taking it as known would lose it.
  if (job.Log) job.Log(log_line::kMessageIdReused.Text());
  return false;
}

ClaimedFile MessageStore::ClaimFile(const StoreJob& job, StoreJournal* journal, const std::string& store_dir) {
  const char separator = LocaleDecimalSeparator();
  std::string stamp = StampNow(job);
  std::string first = stamp;
  // Messages stored within one tick of the clock take the names after the last one claimed.
  if (stamp == last_stamp_) {
    if (auto next = NextTimeStampName(last_claimed_stamp_, separator)) first = std::move(*next);
  }
  std::string error;
  // With a raw copy, a stamp is free only when its ".eml" is too.
  const auto in_use = [&](const std::string& name) {
    if (job.Raw) {
      auto seen = fs_.Stat(store_dir + "\\" + RawCopyName(name));
      if (seen || seen.error().kind() != FsKind::kNotFound) return true;
    }
    return IndexKnowsName(job.HeaderIndex, name);
  };
  auto file = ClaimMessageFile(fs_, journal ? journal->MessageFile() : nullptr, store_dir, first, separator, in_use,
                               &error);
  if (!file) throw StoreError(error);
  last_stamp_ = std::move(stamp);
  last_claimed_stamp_ = file->name.substr(0, file->name.size() - 4);  // without ".txt"
  return std::move(*file);
}

StoreOutcome MessageStore::StoreMessage(const StoreJob& job, MessageText& message,
                                       std::optional<std::string>* identifier_out, bool* same_text) {
  if (same_text) *same_text = false;
  TextLines* lines = message.Lines();
  if (!lines) throw StoreError("the message holds no text");

  std::optional<std::string> identifier = MessageIdentifier(*lines);
  if (identifier_out) *identifier_out = identifier;
  std::optional<MessageSums::Sum> sum;
  if (identifier && job.Folder) sum = MessageSums::Of(*identifier, lines->Text());
  if (StoredAlready(job, identifier, sum, same_text)) return StoreOutcome::Known;

  // The stream and the decoder are released on every path out of here.
  std::unique_ptr<TMemoryStream> stream;
  try {
    stream = std::make_unique<TMemoryStream>();
  } catch (const std::bad_alloc&) {
    throw StoreError("cannot create the message stream");
  }
  if (!CopyIntoStream(*lines, *stream)) {
    if (job.Log) job.Log(log_line::kOutOfMemory.Text());
    return StoreOutcome::GivenUp;
  }
  // From here the text lives in the stream only.
  message.ReleaseText();
  lines = nullptr;

  StoreJournal* journal = job.Folder ? &job.Folder->Journal() : nullptr;
  if (journal) journal->BeginMessage(job.HeaderFile, identifier, sum ? std::optional(MessageSums::TextOf(*sum)) : std::nullopt);
  // The decoder outlives the way out below: its list of attachments is what the message wrote.
  std::unique_ptr<TMsgDecoder> decoder;
  Written written;
  try {
    WriteFiles(job, journal, *stream, message.Size(), decoder, written);
  } catch (const Error&) {
    GiveUp(job, written);
    throw;
  } catch (const std::exception& e) {
    // Out of memory and the like: a failure of this step like any other.
    GiveUp(job, written);
    throw StoreError(e.what());
  }
  Keep(journal, written);
  // Registered only now that it is stored: a message that failed above is fetched again.
  if (identifier) job.UidList.Add(*identifier);
  if (sum) job.Folder->Sums().Add(*sum);
  FlushAhead(static_cast<size_t>(std::max<int32_t>(message.Size(), 0)));
  return StoreOutcome::Stored;
}

void MessageStore::WriteFiles(const StoreJob& job, StoreJournal* journal, TMemoryStream& stream, int32_t size,
                              std::unique_ptr<TMsgDecoder>& decoder, Written& written) {
  const std::string store_dir = StoragePrefix(job.StoreDir);
  decoder = std::make_unique<TMsgDecoder>(stream, store_dir, fs_, ReservedFor(job),
                                          journal ? journal->Attachments() : nullptr);
  decoder->ProcessEvents = job.ProcessEvents;
  decoder->Reading = job.Mime;
  if (job.TimeStampName) decoder->TimeStamp = job.TimeStampName;
  decoder->Decode();  // a failure leaves the lists as far as it got; they are stored as they are
  written.attachments = &decoder->Attachments;
  // A file system that refused an attachment (full, read-only, failing) gives the whole
  // message up: it is stored whole, or kept on the server.
  if (decoder->FileFailure()) throw StoreError(decoder->FileFailure()->Text());

  ClaimedFile file = ClaimFile(job, journal, store_dir);
  written.files.push_back(file.path);
  WriteMessageFile(file, decoder->Body);
  const std::string& name = file.name;
  std::string raw_name;
  if (job.Raw) {
    raw_name = RawCopyName(name);
    WriteRawCopy(fs_, journal ? journal->Attachments() : nullptr, store_dir + "\\" + raw_name, stream.View(),
                 written.files);
  }
  if (!job.Maildir.empty()) DeliverToMaildir(job, stream.View(), written);

  // An index that is rewritten is flushed, and what announced the files it names with it.
  if (journal && journal->Written()) journal_ = journal;
  if (!job.HeaderIndex.WriteInteger("Messages", name, 1)) RefusedName(name);
  RememberIndex(job.HeaderIndex.FileName());
  WriteMessageSection(job.HeaderIndex, name, MessageSectionKeys(job, size, *decoder, raw_name), written.indexed);
}

void MessageStore::Keep(StoreJournal* journal, const Written& written) {
  written.ForEach([this](const std::string& path) { Remember(path); });
  // A Maildir file was flushed before its rename, and a mail program may move it on into cur/ at
  // once: only the folder new/ is left to flush, for the rename.
  if (keeping_written_) {
    for (const auto& path : written.maildir) pending_folders_.insert(FolderOf(path));
  }
  if (journal) {
    journal->Stored();
    if (journal->Written()) journal_ = journal;
  }
}

void MessageStore::FlushAhead(size_t size) {
  if (!flushing_ahead_) return;
  ++files_ahead_;
  bytes_ahead_ += size;
  if (files_ahead_ < kFlushAheadFiles && bytes_ahead_ < kFlushAheadBytes) return;
  files_ahead_ = 0;
  bytes_ahead_ = 0;
  flushed_ahead_ = true;
  for (const auto& folder : pending_folders_) fs_.WriteBackSoon(folder);
}

void MessageStore::DeliverToMaildir(const StoreJob& job, std::string_view text, Written& written) {
  if (!maildir_ || maildir_path_ != job.Maildir) {
    maildir_.reset();
    auto maildir = std::make_unique<Maildir>(fs_, job.Maildir);
    if (FsStatus prepared = maildir->Prepare(); !prepared) throw MaildirError(prepared.error().Text());
    maildir_ = std::move(maildir);
    maildir_path_ = job.Maildir;
  }
  StoreJournal* journal = job.Folder ? &job.Folder->Journal() : nullptr;
  Maildir::Paths paths;
  // The journal names the file in new/ on the disk before it is there: after a power loss the next
  // run still finds it, and takes it out again when the message never reached its index.
  const auto journal_on_disk = [&]() -> FsStatus {
    if (FsStatus flushed = journal->Flush(); !flushed) return flushed;
    return SyncPath(fs_, journal->Path());
  };
  FsStatus delivered = maildir_->Deliver(text, journal ? journal->MaildirFiles() : nullptr, paths,
                                         journal ? std::function<FsStatus()>(journal_on_disk) : nullptr);
  if (!paths.tmp.empty()) written.maildir.push_back(paths.tmp);
  if (!paths.delivered.empty()) written.maildir.push_back(paths.delivered);
  if (!delivered) throw MaildirError(delivered.error().Text());
}

void MessageStore::GiveUp(const StoreJob& job, const Written& written) {
  StoreJournal* journal = job.Folder ? &job.Folder->Journal() : nullptr;
  // A message that is not stored is not in the Maildir either: the register does not hold it, so
  // the next run delivers it again.
  bool maildir_left = false;
  for (const auto& path : written.maildir) {
    FsStatus removed = RemoveDelivered(fs_, path);
    if (!removed && removed.error().kind() != FsKind::kNotFound) maildir_left = true;
  }
  if (keeping_written_ && !written.maildir.empty()) pending_folders_.insert(FolderOf(written.maildir.back()));
  if (written.indexed) {
    // Its index section names its files, which are whole: they stay.
    written.ForEach([this](const std::string& path) { Remember(path); });
    if (journal) journal->GivenUp(false);
    return;
  }
  bool left_behind = maildir_left;
  written.ForEach([&](const std::string& path) {
    FsStatus removed = fs_.Remove(path);
    if (!removed && removed.error().kind() != FsKind::kNotFound) left_behind = true;
  });
  if (journal) journal->GivenUp(left_behind);
}

void MessageStore::ExpectMessages(const StoreJob& job, size_t count) {
  // The longest [Messages] key line: a time-stamp name of 15 significant digits and its decimal
  // separator, ".txt", "=1" and CR LF.
  constexpr int64_t kMessageKeyLine = 16 + 4 + 2 + 2;
  // The count is the server's word: the room made at once stays bounded (1.5 MiB), and the keys
  // of a larger mailbox past it get theirs by the index's own growth.
  constexpr size_t kMaxExpected = 65536;
  if (count == 0) return;
  try {
    job.HeaderIndex.MakeRoom("Messages", static_cast<int64_t>(std::min(count, kMaxExpected)) * kMessageKeyLine);
  } catch (const std::exception&) {
  }
}

bool MessageStore::SyncWritten() {
  bool ok = true;
  // The journal first: after a power loss in the middle, it names every file that may have
  // reached the disk, and its records of stored messages are checked against the index.
  if (journal_) {
    // A record that cannot be written is no loss: the next run tells a stored message by its
    // index section.
    (void)journal_->Flush();
    ok = SyncPath(fs_, journal_->Path()).ok();
    journal_ = nullptr;
  }
  // After a flush in the background, only a flush of the whole file system answers its errors.
  if (pending_files_.size() <= kSyncEachUpTo && !flushed_ahead_) {
    // Files next: a folder's entries are flushed once the files they name are.
    for (const auto& path : pending_files_) ok = SyncPath(fs_, path).ok() && ok;
    for (const auto& path : pending_folders_) ok = SyncPath(fs_, path).ok() && ok;
  } else {
    // Many files: a flush of each file costs a commit of the file system's journal, and one flush
    // of the whole file system costs about what one of them does. Each file must still be there
    // to be made durable.
    for (const auto& path : pending_files_) ok = fs_.Stat(path).ok() && ok;
    for (const auto& path : pending_folders_) ok = fs_.SyncAll(path).ok() && ok;
  }
  pending_files_.clear();
  pending_folders_.clear();
  flushed_ahead_ = false;
  return ok;
}

}  // namespace brivel
