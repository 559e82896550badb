// StoreMessage of a typical message into an empty storage folder and into one whose index already
// describes 100,000 messages; of a small message next to creating its message file alone.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "platform/os/files.h"
#include "platform/testing/temp_dir.h"
#include "store/message_store.h"
#include "store/tests/store_test_util.h"

namespace brivel {
namespace {

constexpr int kIndexedMessages = 100'000;

// A message of about 20 KB: 30 header lines, a text part and a small Base64 attachment.
LineList TypicalMessage(int n) {
  LineList lines = {
      "Return-Path: <anna@example.org>",
      "Received: from mx1.example.org (mx1.example.org [192.0.2.10])",
      "\tby mail.example.net (Postfix) with ESMTPS id 4F2A81C0042",
      "\tfor <bob@example.net>; Tue, 14 Mar 2023 09:12:44 +0100 (CET)",
      "Received: from [192.0.2.77] (unknown [198.51.100.23])",
      "\tby mx1.example.org (Postfix) with ESMTPSA id 0B1C2D3E4F",
      "\tfor <bob@example.net>; Tue, 14 Mar 2023 09:12:40 +0100 (CET)",
      "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org;",
      "\ts=mail; t=1678781564; bh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=;",
      "\th=From:To:Subject:Date:From;",
      "\tb=Vh3dG5N8kq0aXl2nP7sYw9mR4tUe1oIcZbJfHgKyLxQvWpDsAaEzCrTu6iO0mN",
      "Message-ID: <" + std::to_string(n) + ".1678781560@example.org>",
      "Date: Tue, 14 Mar 2023 09:12:40 +0100",
      "MIME-Version: 1.0",
      "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:102.0) Gecko/20100101",
      "Content-Language: en-US",
      "To: Bob Example <bob@example.net>",
      "From: Anna Example <anna@example.org>",
      "Subject: Quarterly figures and the notes from Monday's meeting",
      "Content-Type: multipart/mixed; boundary=\"------------8Hf2kLq9Zx0\"",
      "X-Spam-Status: No, score=-1.9 required=5.0 tests=BAYES_00,DKIM_SIGNED",
      "X-Spam-Checker-Version: SpamAssassin 3.4.6 on mail.example.net",
      "X-Virus-Scanned: clamav-milter 0.103.8 at mail.example.net",
      "X-Virus-Status: Clean",
      "Authentication-Results: mail.example.net; dkim=pass header.d=example.org",
      "ARC-Seal: i=1; a=rsa-sha256; d=example.net; s=arc; t=1678781564; cv=none",
      "List-Unsubscribe: <mailto:leave@lists.example.org>",
      "Precedence: bulk",
      "X-Mailer: Example Mail 3.1",
      "Importance: normal",
  };
  for (const char* line : {"", "This is a multi-part message in MIME format.", "--------------8Hf2kLq9Zx0",
                           "Content-Type: text/plain; charset=UTF-8; format=flowed",
                           "Content-Transfer-Encoding: 7bit", ""})
    lines.push_back(line);
  for (int i = 0; i < 200; ++i)
    lines.push_back("Line " + std::to_string(i) + " of the notes: the figures for the quarter are in the file.");
  for (const char* line : {"", "--------------8Hf2kLq9Zx0",
                           "Content-Transfer-Encoding: base64"})
    lines.push_back(line);
  // Each message's own attachment name: files of one name would measure the decoder's search for
  // a free "name(n)" instead of the store.
  const std::string file_name = "figures-" + std::to_string(n) + ".csv";
  lines.push_back("Content-Type: application/octet-stream; name=\"" + file_name + "\"");
  lines.push_back("Content-Disposition: attachment; filename=\"" + file_name + "\"");
  lines.push_back("");
  for (int i = 0; i < 40; ++i) lines.push_back("cXVhcnRlcixyZWdpb24sdW5pdHMscmV2ZW51ZQoxLG5vcnRoLDEyMCw0ODAwCjEsc291");
  lines.push_back("");
  lines.push_back("--------------8Hf2kLq9Zx0--");
  return lines;
}

// A storage folder with its index, register and a store that runs on the real clock; with
// `journal`, held as a job holds it, so that the store records what it does in the journal.
struct Folder {
  explicit Folder(bool journal = false)
      : store_dir(dir.path().string() + "/"), header_file(store_dir + "headers.ini"), index(files, header_file),
        store(files) {
    if (!journal) return;
    storage = std::make_unique<StorageFolder>(files, store_dir);
    if (storage->TakeLock(std::chrono::milliseconds(0), {}) != StorageFolder::LockResult::kHeld ||
        !storage->LoadRegister(uids)) {
      throw std::runtime_error("cannot hold the folder");
    }
  }
  StoreJob Job() {
    return StoreJob{store_dir, header_file, index, uids, nullptr, nullptr, nullptr, nullptr, storage.get()};
  }

  PosixFileSystem files;
  testing::TempDir dir;
  std::string store_dir;
  std::string header_file;
  TIniFile index;
  UidRegister uids;
  MessageStore store;
  std::unique_ptr<StorageFolder> storage;
};

void StoreOne(Folder& folder, int n, benchmark::State& state) {
  testing::FakeMessage message(TypicalMessage(n), 20480);
  if (folder.store.StoreMessage(folder.Job(), message) != StoreOutcome::Stored) state.SkipWithError("not stored");
}

void BM_StoreIntoEmptyFolder(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto folder = std::make_unique<Folder>();
    state.ResumeTiming();
    StoreOne(*folder, n++, state);
    state.PauseTiming();
    folder.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StoreIntoEmptyFolder)->Unit(benchmark::kMicrosecond)->Iterations(2000);

// An index as the store writes it, for kIndexedMessages messages of 30 header keys and one
// attachment each.
std::string IndexText() {
  const LineList message = TypicalMessage(0);
  std::string sections;
  std::string messages = "[Messages]\r\n";
  for (int i = 0; i < kIndexedMessages; ++i) {
    std::string name = "44" + std::to_string(100000 + i).substr(1) + ".375" + std::to_string(1000 + i % 9000) + ".txt";
    messages += name + "=1\r\n";
    sections += "[" + name + "]\r\nX-PSize=20480\r\nX-PAttachment0=figures.csv\r\n";
    for (int h = 0; h < 30; ++h) {
      const std::string& line = message[h];
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      sections += line.substr(0, colon) + "=" + line.substr(colon + 2 <= line.size() ? colon + 2 : line.size()) + "\r\n";
    }
  }
  return messages + sections;
}

void BM_StoreIntoFolderOf100000(benchmark::State& state) {
  Folder folder;
  WriteWholeFile(folder.header_file, IndexText());
  // The first write may reshape the file; the steady state is what a long mailbox sees.
  StoreOne(folder, -1, state);
  int n = 0;
  for (auto _ : state) StoreOne(folder, n++, state);
  state.counters["index_MB"] = static_cast<double>(ReadWholeFile(folder.header_file)->size()) / 1e6;
}
BENCHMARK(BM_StoreIntoFolderOf100000)->Unit(benchmark::kMicrosecond)->Iterations(2000);

// A message of about 1 KB as mailing lists and notifications send them: 25 header lines and a
// few lines of text.
LineList TinyMessage(int n) {
  LineList lines = {
      "Return-Path: <notify@example.org>",
      "Received: from mx1.example.org by mail.example.net; Tue, 14 Mar 2023 09:12:44 +0100",
      "Message-ID: <" + std::to_string(n) + ".tiny@example.org>",
      "Date: Tue, 14 Mar 2023 09:12:40 +0100",
      "From: Build Robot <notify@example.org>",
      "To: bob@example.net",
      "Subject: Build " + std::to_string(n) + " passed",
      "MIME-Version: 1.0",
      "Content-Type: text/plain; charset=UTF-8",
      "Content-Transfer-Encoding: 7bit",
  };
  for (int h = 0; h < 15; ++h) lines.push_back("X-Robot-Field-" + std::to_string(h) + ": value " + std::to_string(h));
  lines.push_back("");
  for (int i = 0; i < 5; ++i) lines.push_back("Line " + std::to_string(i) + " of the report: all steps passed.");
  return lines;
}

// Steady state: each message goes into the folder that holds the ones before it; with range(0),
// the store keeps the folder's journal as a job does.
void BM_StoreTinyMessage(benchmark::State& state) {
  Folder folder(state.range(0) != 0);
  int n = 0;
  for (auto _ : state) {
    testing::FakeMessage message(TinyMessage(n++), 1024);
    if (folder.store.StoreMessage(folder.Job(), message) != StoreOutcome::Stored) state.SkipWithError("not stored");
  }
}
BENCHMARK(BM_StoreTinyMessage)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Iterations(5000);

// The floor under the one above: only creating a new message file and writing its body.
void BM_CreateTinyMessageFileOnly(benchmark::State& state) {
  testing::TempDir dir;
  PosixFileSystem files;
  const std::string body = JoinLines(LineList(6, "Line 0 of the report: all steps passed."));
  int n = 0;
  for (auto _ : state) {
    auto file = files.Open(dir / (std::to_string(45000 + n++) + ".txt"), kOpenWrite | kOpenCreate | kOpenExclusive);
    if (!file || !(*file)->Write(body) || !(*file)->Close()) state.SkipWithError("not written");
  }
}
BENCHMARK(BM_CreateTinyMessageFileOnly)->Unit(benchmark::kMicrosecond)->Iterations(5000);

// A message of `parts` small Base64 attachments that all carry the same name, as a hostile or
// broken mailer may send: each part after the first needs the next free "x(n).bin".
LineList SameNamedParts(int parts) {
  LineList lines = {"Message-ID: <same-named@example.org>", "MIME-Version: 1.0",
                    "Content-Type: multipart/mixed; boundary=\"b\"", "", "preamble"};
  for (int i = 0; i < parts; ++i) {
    for (const char* line : {"--b", "Content-Type: application/octet-stream; name=\"x.bin\"",
                             "Content-Transfer-Encoding: base64", "", "QUJDRA=="})
      lines.push_back(line);
  }
  lines.push_back("--b--");
  return lines;
}

// Storing one such message into an empty folder: the whole step, attachments, message file and
// index section with one X-PAttachment key per part.
void BM_StoreSameNamedParts(benchmark::State& state) {
  const LineList lines = SameNamedParts(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto folder = std::make_unique<Folder>();
    testing::FakeMessage message(lines, 1 << 20);
    state.ResumeTiming();
    if (folder->store.StoreMessage(folder->Job(), message) != StoreOutcome::Stored) state.SkipWithError("not stored");
    state.PauseTiming();
    folder.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StoreSameNamedParts)->Arg(1000)->Arg(4000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace brivel

BENCHMARK_MAIN();
