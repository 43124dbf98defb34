// INI-style preference files (Setting.dat, MainWin.dat).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// Reads a preference file. A file that starts with the UTF-8 byte-order mark is UTF-8, any
// other is CP1251. Group and key names match without regard to ASCII case; blanks and tabs
// around keys and values are dropped; lines starting with ";" are comments. Group "" holds the
// keys before the first group line. Missing file, group or key gives the caller's default.
class IniFile {
 public:
  // False when the file cannot be read; the object is then empty.
  bool Load(const std::string& path);
  void LoadText(std::string_view bytes);

  // Leading decimal integer with an optional sign, wrapped to 64 bits; no digits give 0.
  int64_t GetInt(std::string_view group, std::string_view key, int64_t def) const;
  std::string GetText(std::string_view group, std::string_view key,
                      std::string_view def) const;
  bool Has(std::string_view group, std::string_view key) const;

 private:
  struct Entry {
    std::string Group;  // lower case
    std::string Key;    // lower case
    std::string Value;  // UTF-8
  };
  const Entry* Find(std::string_view group, std::string_view key) const;
  std::vector<Entry> entries_;
};

// Parses the leading decimal integer of a value as IniFile::GetInt does.
int64_t IniParseInt(std::string_view value);

// Builds a preference file: BOM and an empty line, then "[Group]" and "Key = value" lines in
// the order added, each ended by CR LF. Keys added before any group are the group-less ones.
class IniWriter {
 public:
  IniWriter();
  void AddGroup(std::string_view name);
  void AddInt(std::string_view key, int64_t value);
  void AddText(std::string_view key, std::string_view value);  // UTF-8, written as is
  const std::string& Bytes() const { return bytes_; }
  bool Save(const std::string& path) const;  // atomic replace

 private:
  std::string bytes_;
};

}  // namespace plat
