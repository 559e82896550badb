// Takes arbitrary bytes as an ini file, reads every key, writes some keys and checks that the file
// then reads, line by line, exactly as expected: the written keys with their values, every other
// key as before, nothing else.
//
// Input: the file's bytes, optionally followed by "\0\0" and write operations: fields separated by
// "\x01", taken three at a time (section, key, value). A field "\x02" followed by a byte names the
// section or key of an existing entry, so that replacements are reached too.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ini/ini_file.h"
#include "platform/ini/ini_syntax.h"
#include "platform/os/file_system.h"
#include "platform/os/files.h"

namespace {

using namespace brivel;

using Model = std::map<std::pair<std::string, std::string>, std::string>;

// What a reader of the format makes of `bytes`, straight from the line rules.
Model Parse(std::string_view bytes) {
  Model model;
  std::string section;
  bool in_section = false;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t eol;
    size_t end = ini::FindLineEnd(bytes, pos, &eol);
    std::string_view text = bytes.substr(pos, end - pos);
    if (pos == 0) text = ini::SkipByteOrderMark(text);
    ini::Line line = ini::ClassifyLine(text);
    if (line.kind == ini::LineKind::kSection) {
      section = ini::FoldName(line.name);
      in_section = true;
    } else if (line.kind == ini::LineKind::kKey && in_section) {
      model.try_emplace({section, ini::FoldName(line.name)}, ini::ReadValue(line.value));
    }
    pos = end + eol;
  }
  return model;
}

std::string Escape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "ini_fuzz: %s\n", what);
    abort();
  }
}

void CheckReads(TIniFile& ini, const Model& model) {
  for (const auto& [where, value] : model) {
    Check(ini.ReadString(where.first, where.second, "\x01missing") == value, "read differs from the file");
  }
  Check(ini.ReadString("no]such", "k", "\x01missing") == "\x01missing", "phantom section");
}

// The key a write of (`key`, `value`) reads back under, and the value it then reads: a key
// holding "=" is the text before its first "=", and the rest begins the value.
struct Written {
  std::string key;  // as a read asks for it
  std::string value;
};
Written Effective(std::string_view key, std::string_view value) {
  std::string_view trimmed = ini::TrimBlanks(key);
  size_t equals = trimmed.find('=');
  if (equals == std::string_view::npos) return {std::string(trimmed), ini::ReadValue(value)};
  return {std::string(trimmed.substr(0, equals)),
          ini::ReadValue(std::string(trimmed.substr(equals + 1)) + "=" + std::string(value))};
}

std::vector<std::string> SplitFields(std::string_view ops) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (start <= ops.size()) {
    size_t cut = ops.find('\x01', start);
    if (cut == std::string_view::npos) cut = ops.size();
    fields.emplace_back(ops.substr(start, cut - start));
    start = cut + 1;
  }
  return fields;
}

// A folder of the input's own, in memory when possible (rewrites flush the file), removed when the
// input is done.
struct Folder {
  Folder() {
    path = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/ini_fuzz.XXXXXX");
    if (!mkdtemp(path.data())) abort();
  }
  ~Folder() { std::filesystem::remove_all(path); }
  std::string path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view content = input;
  std::string_view ops;
  if (size_t cut = input.find(std::string_view("\0\0", 2)); cut != std::string_view::npos) {
    content = input.substr(0, cut);
    ops = input.substr(cut + 2);
  }
  Folder folder;
  const std::string path = folder.path + "/f.ini";
  if (!WriteWholeFile(path, content)) abort();

  Model model = Parse(content);
  std::vector<std::pair<std::string, std::string>> existing;
  for (const auto& entry : model) existing.push_back(entry.first);

  PosixFileSystem fs;
  TIniFile ini(fs, path);
  CheckReads(ini, model);
  // Room made for keys to come changes no read, and the writes below land around it.
  if (!existing.empty()) {
    try {
      ini.MakeRoom(existing.front().first, static_cast<int64_t>(ops.size() % 512));
    } catch (const IniError&) {
      abort();
    }
    CheckReads(ini, model);
  }

  // Writes: those the input asks for, then a replacement with another length, a new key in the
  // first section and a new section.
  std::vector<std::string> fields = SplitFields(ops);
  std::vector<std::string> writes;
  for (size_t i = 0; !ops.empty() && i + 2 < fields.size() && i < 3 * 16; i += 3) {
    for (size_t f = 0; f < 3; ++f) {
      std::string field = fields[i + f];
      if (f < 2 && field.size() == 2 && field[0] == '\x02' && !existing.empty()) {
        const auto& entry = existing[static_cast<uint8_t>(field[1]) % existing.size()];
        field = f == 0 ? entry.first : entry.second;
      }
      writes.push_back(field);
    }
  }
  if (!existing.empty()) {
    const auto& first = existing.front();
    writes.insert(writes.end(), {first.first, first.second, model[first] + "longer value"});
    const auto& last = existing.back();
    writes.insert(writes.end(), {last.first, last.second, ""});
    writes.insert(writes.end(), {first.first, "fuzz new key", "v"});
  }
  writes.insert(writes.end(), {"fuzz new section", "k", "\"quoted\""});

  for (size_t i = 0; i + 2 < writes.size(); i += 3) {
    const std::string& section = writes[i];
    const std::string& key = writes[i + 1];
    const std::string& value = writes[i + 2];
    const bool writable =
        ini::IsWritableSection(section) && ini::IsWritableKey(key) && ini::IsWritableValue(value);
    bool written;
    try {
      written = ini.WriteString(section, key, value);
    } catch (const IniError&) {
      abort();  // nothing here should make the file system refuse a write
    }
    Check(written == writable, "write answer differs from the writable test");
    if (written) {
      const Written effective = Effective(key, value);
      model[{ini::FoldName(section), ini::FoldName(effective.key)}] = effective.value;
      Check(ini.ReadString(section, effective.key, "\x01missing") == effective.value,
            "written key reads back differently");
    }
  }

  // The same keys once more, as one batch into one section: the result is that of writing them
  // one after the other.
  if (!writes.empty()) {
    const std::string& section = writes[0];
    std::vector<std::string> values;
    for (size_t i = 0; i + 2 < writes.size(); i += 3) values.push_back(writes[i + 2] + "b");
    std::vector<TIniFile::KeyValue> batch;
    for (size_t i = 0, n = 0; i + 2 < writes.size(); i += 3, ++n) batch.push_back({writes[i + 1], values[n]});
    try {
      ini.WriteStrings(section, batch);
    } catch (const IniError&) {
      abort();
    }
    if (ini::IsWritableSection(section)) {
      for (const auto& kv : batch) {
        const std::string key(kv.key), value(kv.value);
        if (ini::IsWritableKey(key) && ini::IsWritableValue(value)) {
          const Written effective = Effective(key, value);
          model[{ini::FoldName(section), ini::FoldName(effective.key)}] = effective.value;
        }
      }
    }
  }

  const std::string bytes = ReadWholeFile(path).value_or("");
  const Model found = Parse(bytes);
  if (found != model) {
    for (const auto& [where, value] : model) {
      auto it = found.find(where);
      if (it == found.end() || it->second != value) {
        fprintf(stderr, "expected [%s] %s=%s\n", Escape(where.first).c_str(), Escape(where.second).c_str(),
                Escape(value).c_str());
      }
    }
    for (const auto& [where, value] : found) {
      if (!model.count(where)) {
        fprintf(stderr, "unexpected [%s] %s=%s\n", Escape(where.first).c_str(),
                Escape(where.second).c_str(), Escape(value).c_str());
      }
    }
    fprintf(stderr, "file: %s\n", Escape(bytes).c_str());
    Check(false, "file does not hold exactly the expected keys");
  }
  CheckReads(ini, model);
  TIniFile fresh(fs, path);
  CheckReads(fresh, model);
  return 0;
}
