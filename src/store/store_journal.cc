#include "store/store_journal.h"

#include <cerrno>
#include <cstdio>
#include <utility>

namespace brivel {

namespace {

constexpr std::string_view kJournalName = "brivel journal 1";

uint32_t CheckSum(std::string_view text) {
  uint32_t h = 0x811C9DC5u;
  for (unsigned char c : text) h = (h ^ c) * 0x01000193u;
  return h;
}

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default: out += c;
    }
  }
  return out;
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

std::string Record(char tag, std::string_view text) {
  std::string body(1, tag);
  body += Escape(text);
  char sum[9];
  std::snprintf(sum, sizeof sum, "%08x", CheckSum(body));
  std::string line(sum, 8);
  line += ' ';
  line += body;
  line += '\n';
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

void StoreJournal::BeginMessage(const std::string& index_file, const std::optional<std::string>& identifier) {
  pending_ = Record('M', index_file);
  if (identifier) pending_ += Record('K', *identifier);
  message_written_ = false;
}

FsStatus StoreJournal::Append(std::string records) {
  if (!file_) {
    auto opened = fs_.Open(path_, kOpenRead | kOpenWrite | kOpenCreate | kOpenAppend);
    if (!opened) return opened.error();
    auto info = (*opened)->Info();
    if (!info) return info.error();
    file_ = std::move(*opened);
    size_ = info->size;
  }
  if (size_ > 0 && size_ < static_cast<int64_t>(Record('J', kJournalName).size())) {
    // Shorter than its first line: what is there is our own first write, cut short. Written anew.
    if (FsStatus cut = file_->Truncate(0); !cut) return cut;
    size_ = 0;
  }
  if (size_ == 0) {
    records.insert(0, Record('J', kJournalName));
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
  return {};
}

FsStatus StoreJournal::Announcer::BeforeCreate(const std::string& path) {
  FsStatus appended = journal_.Append(journal_.pending_ + Record(tag_, path));
  if (appended) {
    journal_.pending_.clear();
    journal_.message_written_ = true;
  }
  return appended;
}

void StoreJournal::Announcer::NotCreated(const std::string& path) {
  if (journal_.message_written_) (void)journal_.Append(Record('R', path));
}

FsStatus StoreJournal::Stored() {
  FsStatus appended = Append(pending_ + Record('S', ""));
  if (appended) pending_.clear();
  return appended;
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
    if (record->tag == 'M') {
      contents.messages.push_back({record->text, std::nullopt, std::nullopt, {}, Message::State::kOpen});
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
