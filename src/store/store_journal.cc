#include "store/store_journal.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <utility>

namespace brivel {

namespace {

constexpr std::string_view kJournalName = "brivel journal 1";

// A check sum of a record's text, eight bytes at a time: fixed here, as journals outlive a build.
uint32_t CheckSum(std::string_view text) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ text.size();
  size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    h = (h ^ word) * 0x100000001B3ull;
    h ^= h >> 29;
  }
  for (; i < text.size(); ++i) h = (h ^ static_cast<unsigned char>(text[i])) * 0x100000001B3ull;
  h ^= h >> 32;
  h *= 0xD6E8FEB86659FD93ull;
  h ^= h >> 32;
  return static_cast<uint32_t>(h);
}

bool NeedsEscape(char c) { return c == '\\' || c == '\r' || c == '\n' || c == '\0'; }

void AppendEscaped(std::string& out, std::string_view text) {
  if (std::none_of(text.begin(), text.end(), NeedsEscape)) {
    out += text;
    return;
  }
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default: out += c;
    }
  }
}

std::string Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    switch (text[++i]) {
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case '0': out += '\0'; break;
      default: out += text[i];
    }
  }
  return out;
}

// Appends the line of one record to `out`.
void AppendRecord(std::string& out, char tag, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t start = out.size();
  out.append(9, ' ');
  out += tag;
  AppendEscaped(out, text);
  uint32_t sum = CheckSum(std::string_view(out).substr(start + 9));
  for (int i = 7; i >= 0; --i, sum >>= 4) out[start + static_cast<size_t>(i)] = kHex[sum & 15];
  out += '\n';
}

std::string Record(char tag, std::string_view text) {
  std::string line;
  AppendRecord(line, tag, text);
  return line;
}

struct Parsed {
  char tag;
  std::string text;
};

// One line without its LF; nullopt when its check sum fails.
std::optional<Parsed> ParseLine(std::string_view line) {
  if (line.size() < 10 || line[8] != ' ') return std::nullopt;
  uint32_t sum = 0;
  for (size_t i = 0; i < 8; ++i) {
    const char c = line[i];
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    sum = sum << 4 | static_cast<uint32_t>(digit);
  }
  const std::string_view body = line.substr(9);
  if (CheckSum(body) != sum) return std::nullopt;
  return Parsed{body[0], Unescape(body.substr(1))};
}

}  // namespace

StoreJournal::StoreJournal(FileSystem& fs, std::string path) : fs_(fs), path_(std::move(path)) {}

StoreJournal::~StoreJournal() { (void)Flush(); }

void StoreJournal::BeginMessage(const std::string& index_file, const std::optional<std::string>& identifier) {
  pending_.clear();
  // A message of the same index as the one before says so only.
  if (index_file == last_index_) {
    AppendRecord(pending_, 'N', "");
  } else {
    AppendRecord(pending_, 'M', index_file);
    last_index_ = index_file;
  }
  if (identifier) AppendRecord(pending_, 'K', *identifier);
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
  records.insert(0, deferred_);
  if (!file_) {
    auto opened = fs_.Open(path_, kOpenRead | kOpenWrite | kOpenCreate | kOpenAppend);
    if (!opened) return opened.error();
    auto info = (*opened)->Info();
    if (!info) return info.error();
    file_ = std::move(*opened);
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
    if (read && *read == 1 && last != '\n') records.insert(0, 1, '\n');
  }
  FsStatus written = file_->Write(records);
  if (!written) {
    (void)file_->Truncate(size_);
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
    journal_.pending_ = records.substr(0, pending_size);
  }
  return appended;
}

void StoreJournal::Announcer::NotCreated(const std::string& path) {
  if (journal_.message_written_) (void)journal_.Append(Record('R', path));
}

void StoreJournal::Stored() {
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
    if (record->tag == 'M' || (record->tag == 'N' && !contents.messages.empty())) {
      std::string index = record->tag == 'M' ? record->text : contents.messages.back().index_file;
      contents.messages.push_back({std::move(index), std::nullopt, std::nullopt, {}, Message::State::kOpen});
      continue;
    }
    if (contents.messages.empty()) continue;
    Message& message = contents.messages.back();
    switch (record->tag) {
      case 'K':
        message.identifier = record->text;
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
