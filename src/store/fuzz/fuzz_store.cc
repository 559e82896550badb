// Stores arbitrary messages, as the POP3 client hands them over (the input cut into lines at LF,
// a CR before it dropped), into a storage folder, and checks what the store promises whatever the
// mail holds (zero bytes, CRs, thousands of parts of one name):
// - the message file and its index entry are there, no attachment took the name of a file of the
//   store (the register, its journal, the lock, the index), and no name holds a control character;
// - the identifier reads back as itself from the journal, as a run after a kill would read it, and
//   from the saved register, so the message is known on the next run.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <string>

#include "platform/ini/ini_file.h"
#include "platform/os/file_system.h"
#include "platform/os/text_lines.h"
#include "platform/testing/fuzz_checks.h"
#include "store/header_lines.h"
#include "store/message_name.h"
#include "store/message_store.h"
#include "store/storage_folder.h"
#include "store/store_files.h"
#include "store/uid_register.h"

namespace {

using brivel::testing::FolderEntries;
using brivel::testing::FuzzCheck;

std::string g_store;  // a private temp folder, ending in "/"

void Empty(const std::string& folder) {
  for (const auto& name : FolderEntries(folder)) ::unlink((folder + name).c_str());
}

class Message : public brivel::MessageText {
 public:
  explicit Message(std::string_view input) {
    while (!input.empty()) {
      const size_t lf = input.find('\n');
      std::string_view line = input.substr(0, lf);
      input.remove_prefix(lf == std::string_view::npos ? input.size() : lf + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      lines_.push_back(line);
    }
  }
  brivel::TextLines* Lines() override { return held_ ? &lines_ : nullptr; }
  int32_t Size() const override { return 1000; }
  void ReleaseText() override {
    held_ = false;
    lines_ = brivel::TextLines();
  }
  const brivel::TextLines& Held() const { return lines_; }

 private:
  brivel::TextLines lines_;
  bool held_ = true;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // In memory where the system has it: the register and the index are flushed to stable storage
  // on every run.
  struct stat st;
  std::string pattern = ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
  pattern += "/brivel-fuzz-store-XXXXXX";
  g_store = std::string(::mkdtemp(pattern.data())) + "/";
  std::atexit([] {
    Empty(g_store);
    ::rmdir(g_store.c_str());
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Message message(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::optional<std::string> identifier = brivel::MessageIdentifier(message.Held());
  const std::string header_file = g_store + "headers.ini";
  brivel::PosixFileSystem files;
  brivel::UidRegister uids;
  {
    brivel::StorageFolder folder(files, g_store);
    FuzzCheck(folder.TakeLock(std::chrono::milliseconds(0), {}) == brivel::StorageFolder::LockResult::kHeld,
              "the folder is free");
    FuzzCheck(folder.LoadRegister(uids).ok(), "an empty folder has an empty register");
    brivel::TIniFile index(files, header_file);
    brivel::MessageStore store(files);
    brivel::StoreJob job{g_store, header_file, index, uids, nullptr, nullptr, nullptr,
                         [] { return std::string("45000.5"); }, &folder};
    const brivel::StoreOutcome outcome = store.StoreMessage(job, message);
    FuzzCheck(outcome == brivel::StoreOutcome::Stored, "an empty register knows no message");
    FuzzCheck(store.SyncWritten(), "what was stored reaches the disk");

    const std::set<std::string> written = FolderEntries(g_store);
    // The message file takes the time stamp's name, or the first free one after it when an
    // attachment of the message took that name first.
    std::string message_file;
    std::optional<std::string> stamp = std::string("45000.5");
    for (size_t step = 0; stamp && step <= written.size() && message_file.empty(); ++step) {
      if (written.count(*stamp + ".txt") == 1 && index.ReadString("Messages", *stamp + ".txt", "") == "1") {
        message_file = *stamp + ".txt";
      } else {
        stamp = brivel::NextTimeStampName(*stamp, '.');
      }
    }
    FuzzCheck(!message_file.empty() && written.count("headers.ini") == 1, "the message file, indexed, and the index");
    FuzzCheck(written.count(std::string(brivel::kRegisterFileName)) == 0, "no attachment takes the register's name");
    auto lock = brivel::ReadAll(files, brivel::LockPath(g_store));
    FuzzCheck(lock && lock->empty(), "no attachment takes the lock's name");
    for (const auto& name : written) {
      for (const char c : name) FuzzCheck(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F, "no control character in a name");
    }

    // What a run after a kill here would load: the journal (which no attachment overwrote, or it
    // would not read as one) gives the identifier back.
    brivel::StorageFolder next(files, g_store);
    brivel::UidRegister from_journal;
    FuzzCheck(next.LoadRegister(from_journal).ok(), "the journal reads back");
    if (identifier) {
      FuzzCheck(from_journal.Contains(*identifier), "the identifier reads back from the journal as itself");
      FuzzCheck(from_journal.Size() == 1, "one identifier in the journal");
    } else {
      FuzzCheck(from_journal.Size() == 0, "no identifier, none in the journal");
    }
    FuzzCheck(FolderEntries(g_store) == written, "a stored message leaves the next run nothing to remove");
    FuzzCheck(folder.SaveRegister(uids).ok(), "the register is saved");
  }

  brivel::UidRegister again;
  FuzzCheck(again.Load(files, brivel::RegisterPath(g_store)).ok(), "the register reads back");
  if (identifier) {
    FuzzCheck(again.Contains(*identifier), "the identifier reads back as itself");
    FuzzCheck(again.Size() == 1, "one line for one identifier");
  } else {
    FuzzCheck(again.Size() == 0, "no identifier, no line");
  }
  Empty(g_store);
  return 0;
}
