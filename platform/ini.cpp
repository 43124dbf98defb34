/*
 * Reads and writes preference files as groups of key and value lines. Loading converts the bytes
 * to UTF-8, splits them into lines and stores flat entries, each with its group name; lookups scan
 * these in file order. The writer appends text to one buffer, so a group must be added before its
 * keys, and Save replaces the file in one step.
 */
#include "platform/ini.h"

#include <charconv>

#include "platform/files.h"
#include "platform/text.h"

namespace plat {

namespace {
// Shared by both directions: the writer puts it first, so LoadText takes saved files as UTF-8.
constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr int64_t kMaxIniFile = 64 * 1024 * 1024;
}  // namespace

bool IniFile::Load(const std::string& path) {
  // Cleared before reading, so a failed load cannot leave values of an earlier file.
  entries_.clear();
  std::string bytes;
  if (ReadWholeFile(path, 0, kMaxIniFile, bytes) != ReadResult::Ok) return false;
  LoadText(bytes);
  return true;
}

void IniFile::LoadText(std::string_view bytes) {
  entries_.clear();
  std::string text;
  if (bytes.starts_with(kBom)) {
    text = Utf8Sanitize(bytes.substr(kBom.size()));
  } else {
    text = Cp1251ToUtf8(bytes);
  }
  std::string group;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    // The last line may lack a line feed; pos then passes the end and the loop stops.
    if (eol == std::string::npos) eol = text.size();
    std::string_view raw(text.data() + pos, eol - pos);
    pos = eol + 1;
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    std::string line = Trim(raw);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      // "[ Main ] x" gives "main": text after the bracket is ignored. Without a closing bracket
      // the rest of the line is the name.
      size_t close = line.find(']');
      group = AsciiLower(Trim(std::string_view(line).substr(
          1, close == std::string::npos ? std::string::npos : close - 1)));
      continue;
    }
    // Only the first "=" splits, so "Path = a=b" gives key "path" and value "a=b".
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    Entry e;
    e.Group = group;
    e.Key = AsciiLower(Trim(std::string_view(line).substr(0, eq)));
    e.Value = Trim(std::string_view(line).substr(eq + 1));
    if (e.Key.empty()) continue;
    entries_.push_back(std::move(e));
  }
}

// The first of duplicate keys wins, and a group that appears twice acts as one.
const IniFile::Entry* IniFile::Find(std::string_view group, std::string_view key) const {
  for (const Entry& e : entries_) {
    if (IEquals(e.Group, group) && IEquals(e.Key, key)) return &e;
  }
  return nullptr;
}

bool IniFile::Has(std::string_view group, std::string_view key) const {
  return Find(group, key) != nullptr;
}

// Stops at the first character that is no digit: "12px" gives 12, "-" gives 0. Leading blanks
// would also give 0, but stored values are already trimmed.
int64_t IniParseInt(std::string_view value) {
  size_t i = 0;
  bool negative = false;
  if (i < value.size() && (value[i] == '-' || value[i] == '+')) {
    negative = value[i] == '-';
    ++i;
  }
  uint64_t v = 0;  // wraps, so callers taking the low bits get them right
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    v = v * 10u + static_cast<uint64_t>(value[i] - '0');
  }
  // Negating in unsigned arithmetic avoids signed overflow, so "-9223372036854775808" comes out
  // exactly.
  if (negative) v = ~v + 1u;
  return static_cast<int64_t>(v);
}

// The default stands in only for a missing key; a key with an empty value gives 0.
int64_t IniFile::GetInt(std::string_view group, std::string_view key, int64_t def) const {
  const Entry* e = Find(group, key);
  return e ? IniParseInt(e->Value) : def;
}

std::string IniFile::GetText(std::string_view group, std::string_view key,
                             std::string_view def) const {
  const Entry* e = Find(group, key);
  return e ? e->Value : std::string(def);
}

IniWriter::IniWriter() : bytes_(std::string(kBom) + "\r\n") {}

void IniWriter::AddGroup(std::string_view name) {
  bytes_ += '[';
  bytes_ += name;
  bytes_ += "]\r\n";
}

void IniWriter::AddInt(std::string_view key, int64_t value) {
  // The longest value, the lowest int64_t, takes 20 characters.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  AddText(key, std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

// Nothing is escaped: a line break in the value would start a new line on loading, and blanks at
// its ends are dropped there.
void IniWriter::AddText(std::string_view key, std::string_view value) {
  bytes_ += key;
  bytes_ += " = ";
  bytes_ += value;
  bytes_ += "\r\n";
}

bool IniWriter::Save(const std::string& path) const { return WriteFileAtomic(path, bytes_); }

}  // namespace plat
