// A fresh folder per test, removed afterwards; SysFilesDir and ProgramDir point into it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/globals.h"

class TempFolder {
 public:
  TempFolder() {
    char tmpl[] = "/tmp/kv-core-XXXXXX";
    // mkdtemp replaces the six X characters in place, so tmpl must be a writable array.
    path_ = mkdtemp(tmpl);
    path_ += "/";
    // Both globals are saved before they change, so nested instances must end in reverse order of
    // creation.
    savedProgramDir_ = ProgramDir;
    savedSysFiles_ = SysFilesDir;
    ProgramDir = path_;
    SysFilesDir = path_ + "Kestavine/SysFiles/";
    std::filesystem::create_directories(SysFilesDir);
  }
  ~TempFolder() {
    ProgramDir = savedProgramDir_;
    SysFilesDir = savedSysFiles_;
    // With an error_code, a failed removal is ignored; an exception leaving a destructor would end
    // the whole test run.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }

  static void Write(const std::string& path, const std::string& bytes) {
    // The temporary stream closes as the statement ends, so a following read sees the bytes.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static bool Exists(const std::string& path) { return std::filesystem::exists(path); }

 private:
  std::string path_;
  std::string savedProgramDir_;
  std::string savedSysFiles_;
};
