#include "store/uidl_register.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <unordered_set>
#include <utility>

#include "platform/files.h"
#include "platform/paths.h"
#include "store/journal_lines.h"
#include "store/store_files.h"

namespace brivel {

namespace {

constexpr std::string_view kFileName = "brivel unique ids 1";
constexpr std::string_view kJournalName = "brivel unique-id journal 1";
constexpr std::string_view kMailboxLine = "* mailbox\t";
constexpr size_t kMaxUniqueId = 70;

// A decimal number of digits only, within 32 bits.
std::optional<int32_t> Decimal(std::string_view text) {
  int32_t value = 0;
  if (text.empty() || text.front() == '-') return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// `text` cut at its TABs.
std::vector<std::string_view> Fields(std::string_view text) {
  std::vector<std::string_view> fields;
  for (;;) {
    const size_t tab = text.find('\t');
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

std::optional<MailboxKey> ParseMailbox(std::string_view text) {
  const auto fields = Fields(text);
  if (fields.size() != 3) return std::nullopt;
  const auto port = Decimal(fields[1]);
  if (!port) return std::nullopt;
  return MailboxKey{Unescape(fields[0]), *port, Unescape(fields[2])};
}

void AppendEntryFields(std::string& out, std::string_view uid, int32_t size,
                       const std::optional<std::string>& identifier) {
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

bool IsUniqueId(std::string_view uid) {
  return !uid.empty() && uid.size() <= kMaxUniqueId &&
         std::all_of(uid.begin(), uid.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

UidlRegister::UidlRegister(FileSystem& fs, std::string store_dir, MailboxKey mailbox)
    : fs_(fs),
      path_(UniqueIdPath(store_dir)),
      journal_path_(UniqueIdJournalPath(store_dir)),
      mailbox_(std::move(mailbox)) {}

UidlRegister::~UidlRegister() = default;

size_t UidlRegister::Size() const { return own_ ? own_->size() : 0; }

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
    // The run that left the journal may have been cut off while it replaced the file.
    const std::string native = NativePath(path_);
    const std::string folder = FolderOf(native);
    const std::string name(FileNamePart(native));
    if (auto names = fs_.List(folder)) {
      for (const std::string& entry : *names) {
        if (!IsReplaceTemporary(entry, name)) continue;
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
      return true;
    }
    if (!current) return true;
    if (auto entry = ParseEntry(line)) (*current)[std::string(entry->uid)] = {entry->size, std::move(entry->identifier)};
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
            (*current)[std::string(entry->uid)] = {entry->size, std::move(entry->identifier)};
          }
        }
        break;
      case 'D':
        if (current) current->erase(std::string(record->second));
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
  const auto it = own_->find(uid);
  return it != own_->end() && it->second.size == size;
}

bool UidlRegister::HadIdentifier(std::string_view uid, const std::optional<std::string>& identifier) const {
  if (!own_) return false;
  const auto it = own_->find(uid);
  if (it == own_->end()) return false;
  const std::optional<std::string>& had = it->second.identifier;
  if (!had || !identifier) return !had && !identifier;
  return std::equal(had->begin(), had->end(), identifier->begin(), identifier->end(), [](char a, char b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(a) == lower(b);
  });
}

void UidlRegister::Remember(std::string_view uid, int32_t size, const std::optional<std::string>& identifier) {
  if (!own_ || !IsUniqueId(uid) || size < 0) return;
  if (own_pending_) own_pending_->erase(std::string(uid));
  const auto it = own_->find(uid);
  if (it != own_->end() && it->second.size == size && it->second.identifier == identifier) return;
  if (it != own_->end()) {
    it->second = {size, identifier};
  } else {
    own_->emplace(std::string(uid), Entry{size, identifier});
  }
  dirty_ = true;
  entry_fields_.clear();
  AppendEntryFields(entry_fields_, uid, size, identifier);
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
  const auto it = own_->find(uid);
  if (it == own_->end()) return;
  own_->erase(it);
  dirty_ = true;
  Journal('D', uid);
}

void UidlRegister::DropUnlisted(const std::vector<std::string_view>& listed) {
  if (!own_) return;
  const std::unordered_set<std::string_view> still(listed.begin(), listed.end());
  if (std::erase_if(*own_, [&](const auto& entry) { return !still.contains(entry.first); }) > 0) dirty_ = true;
}

void UidlRegister::Journal(char tag, std::string_view text) {
  if (journal_broken_) return;
  std::string& records = journal_records_;  // its room is kept from one record to the next
  records.clear();
  if (!journal_) {
    auto opened = fs_.Open(journal_path_, kOpenWrite | kOpenCreate | kOpenAppend);
    if (!opened) {
      journal_broken_ = true;
      return;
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
  }
  const size_t start = BeginRecord(records, tag);
  records += text;
  EndRecord(records, start);
  if (!journal_->Write(records)) journal_broken_ = true;
}

FsStatus UidlRegister::Save() {
  // Unchanged, the file stays as it is (and none is made for a server without unique ids).
  if (!loaded_ || !dirty_) return {};
  std::string text(kFileName);
  text += "\r\n";
  for (const auto& [mailbox, entries] : mailboxes_) {
    if (entries.empty()) continue;
    text += kMailboxLine;
    text += MailboxFields(mailbox);
    text += "\r\n";
    // In a fixed order, so that a run that changes nothing writes the same file.
    std::vector<const std::pair<const std::string, Entry>*> sorted;
    sorted.reserve(entries.size());
    for (const auto& entry : entries) sorted.push_back(&entry);
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
    for (const auto* entry : sorted) {
      AppendEntryFields(text, entry->first, entry->second.size, entry->second.identifier);
      text += "\r\n";
    }
  }
  if (FsStatus saved = ReplaceAtomic(fs_, path_, text); !saved) return saved;
  journal_.reset();
  journal_broken_ = false;
  dirty_ = false;
  FsStatus removed = fs_.Remove(journal_path_);
  if (!removed && removed.error().kind() != FsKind::kNotFound) return removed;
  return {};
}

}  // namespace brivel
