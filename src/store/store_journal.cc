/*
 * Appends records about the messages being stored to a log file and parses that log back for a
 * later run. BeginMessage gathers a message's opening records in memory, the first announced file
 * sends them to disk through Append together with its path, and Stored leaves its mark in memory
 * for the next write or Flush. Read replays the lines in file order and applies each detail to the
 * message begun last, so the order of the records carries meaning.
 */
#include "store/store_journal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "store/journal_lines.h"

namespace brivel {

namespace {

// Append writes this text and Read compares it whole: changing it makes Read refuse journals
// already on disk, and LoadRegister fails with them.
constexpr std::string_view kJournalName = "brivel journal 1";

struct Parsed {
  char tag;
  std::string text;
};

// One line without its LF; nullopt when its check sum fails.
std::optional<Parsed> ParseLine(std::string_view line) {
  const auto record = ParseRecord(line);
  if (!record) return std::nullopt;
  return Parsed{record->first, Unescape(record->second)};
}

}  // namespace

StoreJournal::StoreJournal(FileSystem& fs, std::string path) : fs_(fs), path_(std::move(path)) {}

StoreJournal::~StoreJournal() { (void)Flush(); }

void StoreJournal::BeginMessage(const std::string& index_file, const std::optional<std::string>& identifier,
                                const std::optional<std::string>& sum) {
  pending_.clear();
  // A message of the same index as the one before says so only.
  if (index_file == last_index_) {
    AppendRecord(pending_, 'N', "");
  } else {
    AppendRecord(pending_, 'M', index_file);
    last_index_ = index_file;
  }
  if (identifier) AppendRecord(pending_, 'K', *identifier);
  // A sum is dropped when there is no identifier, as its key is derived from the identifier on
  // recovery.
  if (identifier && sum) AppendRecord(pending_, 'D', *sum);
  message_written_ = false;
}

FsStatus StoreJournal::Append(std::string records) {
  // A failed append may have been cut back or not: the next one restates the index.
  struct Restate {
    StoreJournal& journal;
    bool done = false;
    ~Restate() {
      if (!done) journal.last_index_.clear();
    }
  } restate{*this};
  // Deferred records go first: an 'S' written after the next message's 'M' or 'N' would mark that
  // message as stored.
  records.insert(0, deferred_);
  if (!file_) {
    auto opened = fs_.Open(path_, kOpenRead | kOpenWrite | kOpenCreate | kOpenAppend);
    if (!opened) return opened.error();
    auto info = (*opened)->Info();
    if (!info) return info.error();
    file_ = std::move(*opened);
    // A journal already there is continued, not replaced, so the size starts at its present
    // length.
    size_ = info->size;
  }
  static const std::string kFirstLine = Record('J', kJournalName);
  if (size_ > 0 && size_ < static_cast<int64_t>(kFirstLine.size())) {
    // Shorter than its first line: what is there is our own first write, cut short. Written anew.
    if (FsStatus cut = file_->Truncate(0); !cut) return cut;
    size_ = 0;
  }
  if (size_ == 0) {
    records.insert(0, kFirstLine);
  } else if (check_end_) {
    // A line cut short before (by a kill, or a write we could not cut back) must not run on.
    char last = '\n';
    auto read = file_->ReadAt(&last, 1, size_ - 1);
    // The added LF ends the torn tail as a line of its own. Without it the first new record would
    // join the tail and both would fail the check sum.
    if (read && *read == 1 && last != '\n') records.insert(0, 1, '\n');
  }
  FsStatus written = file_->Write(records);
  if (!written) {
    (void)file_->Truncate(size_);
    // The cut may have failed too, so the length is asked for again instead of assumed.
    auto info = file_->Info();
    if (info) size_ = info->size;
    check_end_ = true;
    return written;
  }
  size_ += static_cast<int64_t>(records.size());
  check_end_ = false;
  written_ = true;
  deferred_.clear();
  restate.done = true;
  return {};
}

FsStatus StoreJournal::Announcer::BeforeCreate(const std::string& path) {
  std::string records = std::move(journal_.pending_);
  journal_.pending_.clear();
  const size_t pending_size = records.size();
  AppendRecord(records, tag_, path);
  FsStatus appended = journal_.Append(records);
  if (appended) {
    journal_.message_written_ = true;
  } else {
    // Append worked on a copy, so the first pending_size bytes are still the message's opening
    // records. They are kept without the path, and the next announcement sends them again.
    journal_.pending_ = records.substr(0, pending_size);
  }
  return appended;
}

void StoreJournal::Announcer::NotCreated(const std::string& path) {
  // With nothing of this message in the file, an 'R' would be applied to the message before it.
  if (journal_.message_written_) (void)journal_.Append(Record('R', path));
}

void StoreJournal::Stored() {
  // Opening records that no announcement has written go along, so that the 'S' follows its own
  // message.
  deferred_ += pending_;
  pending_.clear();
  AppendRecord(deferred_, 'S', "");
}

FsStatus StoreJournal::Flush() {
  if (deferred_.empty()) return {};
  return Append({});
}

void StoreJournal::GivenUp(bool files_left_behind) {
  if (files_left_behind) {
    // The message stays open in the journal: the next run removes what is left of it.
    keeps_orphans_ = true;
  } else if (message_written_) {
    (void)Append(Record('G', ""));
  }
  pending_.clear();
  message_written_ = false;
}

FsStatus StoreJournal::Remove() {
  file_.reset();
  size_ = 0;
  check_end_ = true;
  last_index_.clear();
  // Dropped so that the Flush in the destructor does not create the file again.
  deferred_.clear();
  FsStatus removed = fs_.Remove(path_);
  if (!removed && removed.error().kind() == FsKind::kNotFound) return {};
  return removed;
}

FsResult<StoreJournal::Contents> StoreJournal::Read(FileSystem& fs, const std::string& path) {
  auto text = ReadAll(fs, path);
  if (!text) return text.error();
  Contents contents;
  const std::string_view all = *text;
  bool first = true;
  for (size_t pos = 0; pos < all.size();) {
    const size_t end = all.find('\n', pos);
    if (end == std::string_view::npos) break;  // cut short: ignored
    const std::optional<Parsed> record = ParseLine(all.substr(pos, end - pos));
    pos = end + 1;
    if (first) {
      if (!record || record->tag != 'J' || record->text != kJournalName) return FsError{FsOp::kRead, EINVAL, path};
      first = false;
      continue;
    }
    if (!record) continue;
    // An 'N' takes the index of the message before it: 'M' a, 'N', 'N' gives three messages in
    // index a. An 'N' with no message before it is skipped.
    if (record->tag == 'M' || (record->tag == 'N' && !contents.messages.empty())) {
      std::string index = record->tag == 'M' ? record->text : contents.messages.back().index_file;
      contents.messages.push_back({std::move(index), std::nullopt, std::nullopt, std::nullopt, {}, Message::State::kOpen});
      continue;
    }
    if (contents.messages.empty()) continue;
    Message& message = contents.messages.back();
    switch (record->tag) {
      case 'K':
        message.identifier = record->text;
        break;
      case 'D':
        message.sum = record->text;
        break;
      case 'T':
        message.message_file = record->text;
        [[fallthrough]];
      case 'F':
        message.files.push_back(record->text);
        break;
      case 'R':
        for (auto it = message.files.rbegin(); it != message.files.rend(); ++it) {
          if (*it == record->text) {
            // The search runs from the end, so the latest announcement is withdrawn: files {a, b,
            // a} with 'R' a leaves {a, b}. The base of the next reverse iterator points at the
            // very element found.
            message.files.erase(std::next(it).base());
            break;
          }
        }
        if (message.message_file == record->text) message.message_file.reset();
        break;
      case 'S':
        message.state = Message::State::kStored;
        break;
      case 'G':
        message.state = Message::State::kGivenUp;
        break;
      default:
        break;
    }
  }
  return contents;
}

}  // namespace brivel
