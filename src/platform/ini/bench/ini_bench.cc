// The cost of key writes into a headers index as the message store writes it: the section
// "Messages" at the front with one key per message, then one section of ~30 keys per message.
// Each benchmark runs on an index that already holds range(0) messages.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ini/ini_file.h"
#include "platform/os/file_system.h"
#include "platform/os/files.h"

namespace brivel {
namespace {

PosixFileSystem files;

std::string MessageName(int i) {
  return std::to_string(45000 + i / 50000) + "." + std::to_string(1000000000 + i);
}

// The ~32 keys the store writes for one message: size, an attachment and its header lines.
const std::pair<const char*, const char*> kHeaderKeys[] = {
    {"X-PSize", "48213"},
    {"X-PAttachment0", "report-2024.pdf"},
    {"Return-Path", "<anna.berg@example.org>"},
    {"Delivered-To", "mailbox@example.net"},
    {"Received", "from mx1.example.org (mx1.example.org [192.0.2.17]) by mail.example.net"},
    {"\tby mail.example.net (Postfix) with ESMTPS id 4Tq9; Mon, 12 Feb 2024 09", "14:07 +0100"},
    {"Received", "from relay.example.org (localhost [127.0.0.1]) by mx1.example.org"},
    {"Received", "by relay.example.org with SMTP id t3so; Mon, 12 Feb 2024 00:14:05 -0800"},
    {"DKIM-Signature", "v=1; a=rsa-sha256; c=relaxed/relaxed; d=example.org; s=mail;"},
    {"X-Google-DKIM-Signature", "v=1; a=rsa-sha256; c=relaxed/relaxed; d=1e100.net; s=2023"},
    {"X-Gm-Message-State", "AOJu0YzV2x4d3FhQe8Kx7l2m3n4o5p6q7r8s9t0u1v2w3x4y5z6a7b8c"},
    {"X-Received", "by 2002:a05:6402:1e8e with SMTP id f14mr; Mon, 12 Feb 2024 00:14:05"},
    {"MIME-Version", "1.0"},
    {"From", "Anna Berg <anna.berg@example.org>"},
    {"Date", "Mon, 12 Feb 2024 09:14:03 +0100"},
    {"Message-ID", "<CAF8e2b1c9d4e7f0a3b6c9d2e5f8a1b4c7d0e3f6@mail.example.org>"},
    {"Subject", "Quarterly report and the numbers for the meeting on Thursday"},
    {"To", "Team <team@example.net>"},
    {"Cc", "Bert Olsen <bert@example.net>, Carla Diaz <carla@example.net>"},
    {"Content-Type", "multipart/mixed; boundary=\"000000000000a1b2c3d4e5f6\""},
    {"X-Spam-Status", "No, score=-0.1 required=5.0 tests=DKIM_SIGNED,DKIM_VALID"},
    {"X-Spam-Checker-Version", "SpamAssassin 3.4.6 (2021-04-09) on mail.example.net"},
    {"X-Virus-Scanned", "Debian amavis at example.net"},
    {"Authentication-Results", "mail.example.net; dkim=pass header.d=example.org"},
    {"ARC-Seal", "i=1; a=rsa-sha256; t=1707725645; cv=none; d=google.com; s=arc-20160816"},
    {"ARC-Message-Signature", "i=1; a=rsa-sha256; c=relaxed/relaxed; d=google.com"},
    {"ARC-Authentication-Results", "i=1; mx.google.com; dkim=pass header.i=@example.org"},
    {"Thread-Index", "AdpdjJ8s7QxE3bR9T2mK1vL0nP4wYg=="},
    {"Content-Language", "en-GB"},
    {"X-MS-Has-Attach", "yes"},
    {"Importance", "normal"},
    {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Thunderbird/115.7.0"},
};

void AppendMessageSection(std::string& text, int i) {
  text += '[';
  text += MessageName(i);
  text += "]\r\n";
  for (const auto& [key, value] : kHeaderKeys) {
    text += key;
    text += '=';
    text += value;
    text += "\r\n";
  }
}

// The bytes of an index of `messages` messages, written the way a writer starting from an empty
// index leaves them (apart from spare blank lines).
const std::string& IndexText(int messages) {
  static std::map<int, std::string> cache;
  auto [it, inserted] = cache.try_emplace(messages);
  if (inserted && messages > 0) {
    std::string& text = it->second;
    text.reserve(static_cast<size_t>(messages) * 1800);
    text += "[Messages]\r\n";
    for (int i = 0; i < messages; ++i) {
      text += MessageName(i);
      text += "=1\r\n";
    }
    for (int i = 0; i < messages; ++i) AppendMessageSection(text, i);
  }
  return it->second;
}

// As the store writes a message: its "Messages" key, then its own section in one batch.
void StoreMessage(TIniFile& ini, int i) {
  static const std::vector<TIniFile::KeyValue> keys = [] {
    std::vector<TIniFile::KeyValue> all;
    for (const auto& [key, value] : kHeaderKeys) all.push_back({key, value});
    return all;
  }();
  const std::string name = MessageName(i);
  ini.WriteInteger("Messages", name, 1);
  ini.WriteStrings(name, keys);
}

// The same with a write per key.
void StoreMessageKeyByKey(TIniFile& ini, int i) {
  const std::string name = MessageName(i);
  ini.WriteInteger("Messages", name, 1);
  for (const auto& [key, value] : kHeaderKeys) ini.WriteString(name, key, value);
}

// A fresh folder with headers.ini holding `messages` messages, and a writer on it that has stored
// one more message, so "Messages" stands in the middle of the file and the writer's layout is warm.
struct Index {
  explicit Index(int messages) : next(messages) {
    char tmpl[] = "/tmp/ini_bench.XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    path = dir + "/headers.ini";
    if (messages > 0 && !WriteWholeFile(path, IndexText(messages))) throw std::runtime_error("write failed");
    ini = std::make_unique<TIniFile>(files, path);
    StoreMessage(*ini, next++);
  }
  ~Index() {
    ini.reset();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::string path;
  std::unique_ptr<TIniFile> ini;
  int next;
};

void BM_KeyIntoLastSection(benchmark::State& state) {
  Index index(static_cast<int>(state.range(0)));
  const std::string section = MessageName(index.next - 1);
  int n = 0;
  for (auto _ : state) {
    index.ini->WriteString(section, "X-Header-" + std::to_string(n++), "a value of a typical length");
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_NewKeyInMessages(benchmark::State& state) {
  Index index(static_cast<int>(state.range(0)));
  for (auto _ : state) index.ini->WriteInteger("Messages", MessageName(index.next++), 1);
  state.SetItemsProcessed(state.iterations());
}

// One message as the store writes it: a "Messages" key, then its own section of 32 keys.
void BM_StoreOneMessage(benchmark::State& state) {
  Index index(static_cast<int>(state.range(0)));
  for (auto _ : state) StoreMessage(*index.ini, index.next++);
  state.SetItemsProcessed(state.iterations());
}

void BM_StoreOneMessageKeyByKey(benchmark::State& state) {
  Index index(static_cast<int>(state.range(0)));
  for (auto _ : state) StoreMessageKeyByKey(*index.ini, index.next++);
  state.SetItemsProcessed(state.iterations());
}

// The first use of a writer on an existing index: one pass over the file.
void BM_FirstRead(benchmark::State& state) {
  Index index(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    TIniFile ini(files, index.path);
    benchmark::DoNotOptimize(ini.ReadString("Messages", MessageName(0), ""));
  }
}

// The rewrite that renews the spare room of "Messages" when it has run out (here: a file that
// never had any), flushed to disk; it happens once per doubling of the section.
void BM_RewriteRenewingSpareRoom(benchmark::State& state) {
  Index index(static_cast<int>(state.range(0)));
  const std::string& text = IndexText(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    WriteWholeFile(index.path, text);
    TIniFile ini(files, index.path);
    ini.ReadString("Messages", "x", "");
    state.ResumeTiming();
    ini.WriteInteger("Messages", MessageName(index.next++), 1);
  }
}

BENCHMARK(BM_KeyIntoLastSection)->Arg(0)->Arg(100000);
BENCHMARK(BM_NewKeyInMessages)->Arg(0)->Arg(100000);
BENCHMARK(BM_StoreOneMessage)->Arg(0)->Arg(100000);
BENCHMARK(BM_StoreOneMessageKeyByKey)->Arg(0)->Arg(100000);
BENCHMARK(BM_FirstRead)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RewriteRenewingSpareRoom)->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brivel

BENCHMARK_MAIN();
