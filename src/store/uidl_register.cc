#include "store/uidl_register.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <unordered_set>
#include <utility>

#include "platform/ini/gentle_growth.h"
#include "platform/os/files.h"
#include "platform/os/paths.h"
#include "store/chunked_text.h"
#include "store/journal_lines.h"
#include "store/store_files.h"

namespace brivel {

namespace {

// Load refuses a file whose first complete line differs from this, so changing the text shuts out
// every file written before.
constexpr std::string_view kFileName = "brivel unique ids 1";
constexpr std::string_view kJournalName = "brivel unique-id journal 1";
constexpr std::string_view kMailboxLine = "* mailbox\t";
constexpr size_t kMaxUniqueId = 70;

// A decimal number of digits only, within 32 bits.
std::optional<int32_t> Decimal(std::string_view text) {
  int32_t value = 0;
  // from_chars takes a leading minus for a signed type, so it is turned away here; a plus sign it
  // refuses itself.
  if (text.empty() || text.front() == '-') return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed: "2147483648" reports an error as out of range, while "12x" reports none
  // and merely stops at the x.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// `text` cut at its TABs.
std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> fields;
  for (;;) {
    const size_t tab = text.find('\t');
    // Without a further TAB the position is npos and substr takes the whole rest. There is thus at
    // least one field, and "a" followed by a TAB gives two, the second empty. The fields are views
    // into the caller's text.
    fields.push_back(text.substr(0, tab));
    if (tab == std::string_view::npos) return fields;
    text.remove_prefix(tab + 1);
  }
}

std::string MailboxFields(const MailboxKey& mailbox) {
  std::string out;
  AppendEscaped(out, mailbox.host, true);
  out += '\t';
  out += std::to_string(mailbox.port);
  out += '\t';
  AppendEscaped(out, mailbox.user, true);
  return out;
}

// Splits first and unescapes afterwards: a TAB inside a host or user is written as backslash and
// t, so it cannot add a field.
std::optional<MailboxKey> ParseMailbox(std::string_view text) {
  const auto fields = Fields(text);
  if (fields.size() != 3) return std::nullopt;
  const auto port = Decimal(fields[1]);
  if (!port) return std::nullopt;
  return MailboxKey{Unescape(fields[0]), *port, Unescape(fields[2])};
}

void AppendEntryFields(std::string& out, std::string_view uid, int32_t size,
                       const std::optional<std::string_view>& identifier) {
  out += uid;
  out += '\t';
  char digits[16];
  const auto [end, error] = std::to_chars(digits, digits + sizeof digits, size);
  out.append(digits, static_cast<size_t>(end - digits));
  if (identifier) {
    out += '\t';
    AppendEscaped(out, *identifier, true);
  }
}

// The uid is a view into the parsed line and must be copied before that text goes away; the
// identifier is a string of its own because unescaping changes it.
struct ParsedEntry {
  std::string_view uid;
  int32_t size = 0;
  std::optional<std::string> identifier;
};

std::optional<ParsedEntry> ParseEntry(std::string_view text) {
  const auto fields = Fields(text);
  if (fields.size() < 2 || fields.size() > 3 || !IsUniqueId(fields[0])) return std::nullopt;
  const auto size = Decimal(fields[1]);
  if (!size) return std::nullopt;
  ParsedEntry entry{fields[0], *size, std::nullopt};
  if (fields.size() == 3) entry.identifier = Unescape(fields[2]);
  return entry;
}

// The complete lines of `text`, each without its line end (CR LF or LF); text after the last
// line end is a line cut short and left out.
template <class Each>
void CompleteLines(std::string_view text, Each each) {
  for (size_t pos = 0; pos < text.size();) {
    const size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) return;
    std::string_view line = text.substr(pos, end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    pos = end + 1;
    // A false answer ends the walk, which is how ReadJournal turns away a whole journal on its
    // first line.
    if (!each(line)) return;
  }
}

// A journal record whose text is fields escaped already (AppendEntryFields, MailboxFields).
std::string FieldsRecord(char tag, std::string_view fields) {
  std::string line;
  const size_t start = BeginRecord(line, tag);
  line += fields;
  EndRecord(line, start);
  return line;
}

}  // namespace

// ---- Entries ----

size_t UidlRegister::Entries::Slot(std::string_view uid) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = std::hash<std::string_view>{}(uid) & mask;; i = (i + 1) & mask) {
    const uint32_t n = slots_[i];
    if (n == kEmpty || Uid(records_[n]) == uid) return i;
  }
}

const UidlRegister::Entries::Record* UidlRegister::Entries::Find(std::string_view uid) const {
  if (slots_.empty()) return nullptr;
  const uint32_t n = slots_[Slot(uid)];
  return n == kEmpty || !records_[n].live ? nullptr : &records_[n];
}

void UidlRegister::Entries::Reserve(size_t count, size_t text_bytes) {
  text_.reserve(text_.size() + text_bytes);
  if (slots_.size() < 2 * (records_.size() + count)) Rehash(live_ + count);
}

void UidlRegister::Entries::Rehash(size_t room_for) {
  if (live_ != records_.size()) {
    // Replaced and erased entries go, and their text with them.
    std::vector<char> text;
    text.reserve(text_.size());
    std::deque<Record> records;
    for (Record record : records_) {
      if (!record.live) continue;
      const auto bytes = text_.begin() + record.at;
      record.at = static_cast<uint32_t>(text.size());
      text.insert(text.end(), bytes, bytes + record.uid_size + record.identifier_size);
      records.push_back(record);
    }
    text_ = std::move(text);
    records_ = std::move(records);
  }
  size_t size = 16;
  while (size < 2 * std::max(room_for, records_.size())) size *= 2;
  slots_.assign(size, kEmpty);
  const size_t mask = size - 1;
  for (uint32_t n = 0; n < records_.size(); ++n) {
    size_t i = std::hash<std::string_view>{}(Uid(records_[n])) & mask;
    while (slots_[i] != kEmpty) i = (i + 1) & mask;
    slots_[i] = n;
  }
}

bool UidlRegister::Entries::Set(std::string_view uid, int32_t size, const std::optional<std::string_view>& identifier) {
  const size_t bytes = uid.size() + (identifier ? identifier->size() : 0);
  // Offsets are 32 bits: an entry past 4 GiB of text is not entered (its message is fetched
  // again by a later run, and its Message-ID keeps it from being stored twice).
  if (text_.size() + bytes >= kEmpty || records_.size() + 1 >= kEmpty) return false;
  if ((records_.size() + 1) * 2 > slots_.size()) Rehash(live_ + 1);
  const size_t slot = Slot(uid);
  if (slots_[slot] != kEmpty) {
    Record& old = records_[slots_[slot]];
    if (old.live && old.size == size && Identifier(old) == identifier) return false;
    if (old.live) --live_;
    old.live = false;
  }
  Record record;
  record.at = static_cast<uint32_t>(text_.size());
  record.size = size;
  record.uid_size = static_cast<uint8_t>(uid.size());
  record.has_identifier = identifier.has_value();
  record.identifier_size = identifier ? static_cast<uint32_t>(identifier->size()) : 0;
  GrowGently(text_, bytes);
  text_.insert(text_.end(), uid.begin(), uid.end());
  if (identifier) text_.insert(text_.end(), identifier->begin(), identifier->end());
  slots_[slot] = static_cast<uint32_t>(records_.size());
  records_.push_back(record);
  ++live_;
  return true;
}

bool UidlRegister::Entries::Erase(std::string_view uid) {
  Record* record = Find(uid);
  if (!record) return false;
  // Its slot stays, pointing at the dead record, so that the ids after it in the probe are
  // still found; the next rehash drops it.
  record->live = false;
  --live_;
  return true;
}

size_t UidlRegister::Entries::EraseUnseen() {
  size_t erased = 0;
  for (Record& record : records_) {
    if (record.live && !record.seen) {
      record.live = false;
      --live_;
      ++erased;
    }
    record.seen = false;
  }
  if (erased > 0) Rehash(live_);
  return erased;
}

std::vector<uint32_t> UidlRegister::Entries::Sorted() const {
  std::vector<uint32_t> sorted;
  sorted.reserve(live_);
  for (uint32_t n = 0; n < records_.size(); ++n) {
    if (records_[n].live) sorted.push_back(n);
  }
  std::sort(sorted.begin(), sorted.end(),
            [this](uint32_t a, uint32_t b) { return Uid(records_[a]) < Uid(records_[b]); });
  return sorted;
}

// ---- The register ----

bool IsUniqueId(std::string_view uid) {
  // The two bounds also keep out bytes above 0x7F whether char is signed (they are negative) or
  // not.
  return !uid.empty() && uid.size() <= kMaxUniqueId &&
         std::all_of(uid.begin(), uid.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

UidlRegister::UidlRegister(FileSystem& fs, std::string store_dir, MailboxKey mailbox)
    : fs_(fs),
      path_(UniqueIdPath(store_dir)),
      journal_path_(UniqueIdJournalPath(store_dir)),
      mailbox_(std::move(mailbox)) {}

// Saves nothing: what was not saved survives only as far as the journal on disk records it.
UidlRegister::~UidlRegister() = default;

size_t UidlRegister::Size() const { return own_ ? own_->size() : 0; }

namespace {

// Whether two identifiers are the same under the Message-ID register's comparison: ASCII letters
// without regard to case.
bool SameIdentifier(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::optional<std::string_view> ViewOf(const std::optional<std::string>& identifier) {
  if (!identifier) return std::nullopt;
  return std::string_view(*identifier);
}

}  // namespace

FsStatus UidlRegister::Load() {
  mailboxes_.clear();
  pending_.clear();
  own_ = nullptr;
  own_pending_ = nullptr;
  loaded_ = false;
  dirty_ = false;
  auto text = ReadAll(fs_, path_);
  if (!text && text.error().kind() != FsKind::kNotFound) return text.error();
  if (text) {
    const std::string_view all = *text;
    const size_t first_end = all.find('\n');
    std::string_view first = all.substr(0, first_end);
    if (first.ends_with('\r')) first.remove_suffix(1);
    // A file of this name that is not ours is left as it is.
    if (first_end != std::string_view::npos && first != kFileName) return FsError{FsOp::kRead, EINVAL, path_};
    ReadFile(all);
  }
  auto journal = ReadAll(fs_, journal_path_);
  if (!journal && journal.error().kind() != FsKind::kNotFound) {
    mailboxes_.clear();
    return journal.error();
  }
  if (journal) {
    ReadJournal(*journal);
    dirty_ = true;
    // The run that left the journal may have been cut off while it replaced the file, or the
    // journal with its pending records.
    const std::string native = NativePath(path_);
    const std::string folder = FolderOf(native);
    const std::string name(FileNamePart(native));
    const std::string journal_name(FileNamePart(NativePath(journal_path_)));
    if (auto names = fs_.List(folder)) {
      for (const std::string& entry : *names) {
        if (!IsReplaceTemporary(entry, name) && !IsReplaceTemporary(entry, journal_name)) continue;
        const std::string temp = folder + "/" + entry;
        auto file = fs_.Open(temp, kOpenRead);
        if (file && (*file)->TryLock()) (void)fs_.Remove(temp);
      }
    }
  }
  own_ = &mailboxes_[mailbox_];
  own_pending_ = &pending_[mailbox_];
  loaded_ = true;
  return {};
}

void UidlRegister::ReadFile(std::string_view text) {
  Entries* current = nullptr;
  bool first = true;
  CompleteLines(text, [&](std::string_view line) {
    if (first) {
      first = false;
      return true;
    }
    if (line.starts_with(kMailboxLine)) {
      auto mailbox = ParseMailbox(line.substr(kMailboxLine.size()));
      current = mailbox ? &mailboxes_[*mailbox] : nullptr;
      // Room for the lines up to the next mailbox, so that its entries are read without the
      // text and the table growing on the way.
      if (current && current->empty()) {
        const size_t from = static_cast<size_t>(line.data() - text.data()) + line.size();
        const size_t next = std::min(text.find(std::string("\n") + std::string(kMailboxLine), from), text.size());
        const std::string_view part = text.substr(from, next - from);
        current->Reserve(static_cast<size_t>(std::count(part.begin(), part.end(), '\n')), part.size());
      }
      return true;
    }
    if (!current) return true;
    if (auto entry = ParseEntry(line)) current->Set(entry->uid, entry->size, ViewOf(entry->identifier));
    return true;
  });
}

void UidlRegister::ReadJournal(std::string_view text) {
  Entries* current = nullptr;
  PendingEntries* current_pending = nullptr;
  bool first = true;
  CompleteLines(text, [&](std::string_view line) {
    const auto record = ParseRecord(line);
    if (first) {
      first = false;
      // No journal of ours: nothing in it is taken.
      return record && record->first == 'J' && record->second == kJournalName;
    }
    if (!record) return true;
    switch (record->first) {
      case 'M': {
        auto mailbox = ParseMailbox(record->second);
        current = mailbox ? &mailboxes_[*mailbox] : nullptr;
        current_pending = mailbox ? &pending_[*mailbox] : nullptr;
        break;
      }
      case 'P':
        if (current_pending) {
          // uid TAB size SP digest
          const std::string_view fields = record->second;
          const size_t tab = fields.find('\t');
          if (tab != std::string_view::npos && IsUniqueId(fields.substr(0, tab))) {
            (*current_pending)[std::string(fields.substr(0, tab))] = std::string(fields.substr(tab + 1));
          }
        }
        break;
      case 'A':
        if (current) {
          if (auto entry = ParseEntry(record->second)) {
            if (current_pending) current_pending->erase(std::string(entry->uid));
            current->Set(entry->uid, entry->size, ViewOf(entry->identifier));
          }
        }
        break;
      case 'D':
        if (current) current->Erase(record->second);
        break;
      default:
        break;
    }
    return true;
  });
}

bool UidlRegister::Knows(std::string_view uid, int32_t size) const {
  // Only unique ids are ever entered (Remember, and the lines read back, check each): any other
  // text is found in none, without a check of its own here, where every listed message asks.
  if (!own_) return false;
  const Entries::Record* record = own_->Find(uid);
  return record && record->size == size;
}

bool UidlRegister::HadIdentifier(std::string_view uid, const std::optional<std::string>& identifier) const {
  if (!own_) return false;
  const Entries::Record* record = own_->Find(uid);
  if (!record) return false;
  const std::optional<std::string_view> had = own_->Identifier(*record);
  if (!had || !identifier) return !had && !identifier;
  return SameIdentifier(*had, *identifier);
}

void UidlRegister::Remember(std::string_view uid, int32_t size, const std::optional<std::string>& identifier) {
  if (!own_ || !IsUniqueId(uid) || size < 0) return;
  if (own_pending_ && !own_pending_->empty()) {
    if (const auto it = own_pending_->find(uid); it != own_pending_->end()) own_pending_->erase(it);
  }
  if (!own_->Set(uid, size, ViewOf(identifier))) return;
  dirty_ = true;
  entry_fields_.clear();
  AppendEntryFields(entry_fields_, uid, size, ViewOf(identifier));
  Journal('A', entry_fields_);
}

void UidlRegister::Pending(std::string_view uid, int32_t size, std::string_view sum) {
  if (!own_pending_ || !IsUniqueId(uid) || size < 0) return;
  std::string value = std::to_string(size) + "\t" + std::string(sum);
  Journal('P', std::string(uid) + "\t" + value);
  (*own_pending_)[std::string(uid)] = std::move(value);
}

bool UidlRegister::PendingSame(std::string_view uid, int32_t size, std::string_view sum) const {
  if (!own_pending_) return false;
  const auto it = own_pending_->find(uid);
  return it != own_pending_->end() && it->second == std::to_string(size) + "\t" + std::string(sum);
}

void UidlRegister::Forget(std::string_view uid) {
  if (!own_ || !IsUniqueId(uid)) return;
  if (!own_->Erase(uid)) return;
  dirty_ = true;
  Journal('D', uid);
}

void UidlRegister::Forget(const std::vector<std::string>& uids) {
  if (!own_) return;
  constexpr size_t kBatch = 1 << 20;
  std::string& records = journal_records_;
  records.clear();
  const auto write = [&] {
    if (!records.empty() && !journal_broken_ && !journal_->Write(records)) journal_broken_ = true;
    records.clear();
  };
  for (const std::string& uid : uids) {
    if (!IsUniqueId(uid) || !own_->Erase(uid)) continue;
    dirty_ = true;
    if (journal_broken_ || (!journal_ && !OpenJournal(records))) continue;
    const size_t start = BeginRecord(records, 'D');
    records += uid;
    EndRecord(records, start);
    if (records.size() >= kBatch) write();
  }
  write();
}

void UidlRegister::DropUnlisted(const std::vector<std::string_view>& listed) {
  if (!own_) return;
  // Each listed id marks its entry: no set of the listing is made beside the register.
  for (std::string_view uid : listed) {
    if (Entries::Record* record = own_->Find(uid)) record->seen = true;
  }
  if (own_->EraseUnseen() > 0) dirty_ = true;
  if (own_pending_ && !own_pending_->empty()) {
    std::unordered_set<std::string_view> still;
    for (std::string_view uid : listed) {
      if (own_pending_->find(uid) != own_pending_->end()) still.insert(uid);
    }
    if (std::erase_if(*own_pending_, [&](const auto& entry) { return !still.contains(entry.first); }) > 0) dirty_ = true;
  }
}

void UidlRegister::Journal(char tag, std::string_view text) {
  if (journal_broken_) return;
  std::string& records = journal_records_;  // its room is kept from one record to the next
  records.clear();
  if (!journal_ && !OpenJournal(records)) return;
  const size_t start = BeginRecord(records, tag);
  records += text;
  EndRecord(records, start);
  if (!journal_->Write(records)) journal_broken_ = true;
}

bool UidlRegister::OpenJournal(std::string& records) {
  auto opened = fs_.Open(journal_path_, kOpenWrite | kOpenCreate | kOpenAppend);
  if (!opened) {
    journal_broken_ = true;
    return false;
  }
  auto info = (*opened)->Info();
  // After the lines of an earlier run, which may end in one cut short: an empty line first.
  if (info && info->size > 0) {
    records += '\n';
  } else {
    records += Record('J', kJournalName);
  }
  records += FieldsRecord('M', MailboxFields(mailbox_));
  journal_ = std::move(*opened);
  return true;
}

FsStatus UidlRegister::Save() {
  // Unchanged, the file stays as it is (and none is made for a server without unique ids).
  if (!loaded_ || !dirty_) return {};
  // A save cut short (the watchdog, a kill) leaves its temporary file behind: the journal, there
  // while the file is replaced, tells the next Load to remove it. Only a help: a journal that
  // cannot be made costs the clean-up.
  if (!journal_ && !journal_broken_) {
    std::string records;
    if (OpenJournal(records) && !journal_->Write(records)) journal_broken_ = true;
  }
  auto replaced = ReplaceAtomic(fs_, path_, [&](File& out) -> FsStatus {
    ChunkedText chunk(out);
    std::string& text = chunk.Text();
    text.append(kFileName).append("\r\n");
    for (const auto& [mailbox, entries] : mailboxes_) {
      if (entries.empty()) continue;
      text.append(kMailboxLine).append(MailboxFields(mailbox)).append("\r\n");
      // In a fixed order, so that a run that changes nothing writes the same file.
      for (const uint32_t n : entries.Sorted()) {
        const Entries::Record& record = entries.At(n);
        AppendEntryFields(text, entries.Uid(record), record.size, entries.Identifier(record));
        text += "\r\n";
        if (!chunk.Next()) return chunk.Finish();
      }
    }
    return chunk.Finish();
  });
  if (!replaced) return replaced.error();
  if (FsStatus closed = (*replaced)->Close(); !closed) return closed;
  journal_.reset();
  journal_broken_ = false;
  dirty_ = false;
  // The ids that wait for their messages to be known whole stay in the journal alone: a session
  // that ended without a confirmed "QUIT" may have left those messages on the server, and the
  // next run must know their texts when it meets them again.
  std::string pending = Record('J', kJournalName);
  bool any_pending = false;
  for (const auto& [mailbox, entries] : pending_) {
    if (entries.empty()) continue;
    any_pending = true;
    pending += FieldsRecord('M', MailboxFields(mailbox));
    for (const auto& [uid, value] : entries) {
      const size_t start = BeginRecord(pending, 'P');
      pending += uid;
      pending += '\t';
      pending += value;
      EndRecord(pending, start);
    }
  }
  if (any_pending) return ReplaceAtomic(fs_, journal_path_, pending);
  FsStatus removed = fs_.Remove(journal_path_);
  if (!removed && removed.error().kind() != FsKind::kNotFound) return removed;
  return {};
}

}  // namespace brivel
