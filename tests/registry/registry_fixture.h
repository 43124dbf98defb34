// A throw-away program folder, .torrent files built byte by byte, and a scripted prompt service.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/globals.h"
#include "platform/hash.h"
#include "platform/sync.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/ui/ui.h"
#include "tracker/tracker_queue.h"

namespace regtest {

inline constexpr int kTorrentList = 3;
inline constexpr int kLogList = 11;

// Bencoded byte string; the length counts bytes, not characters, so "name" becomes 4:name.
inline std::string B(const std::string& s) { return std::to_string(s.size()) + ":" + s; }
inline std::string I(int64_t v) { return "i" + std::to_string(v) + "e"; }

// Repeatable filler: the same size and seed give the same bytes, so Data(3, 1) is 7, 38, 69. The i
// / 251 term shifts the pattern, which i * 31 alone would repeat after 256 bytes.
inline std::string Data(size_t n, uint8_t seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed * 7 + i / 251) & 0xFF);
  return s;
}

struct FileSpec {
  std::vector<std::string> path;
  std::string bytes;
};

struct TorrentSpec {
  std::string name;  // folder of a multi-file torrent, or the single file's name
  bool multi = false;
  std::vector<FileSpec> files;
  std::vector<std::string> trackers;
  int pieceLength = 16384;

  // Pieces are cut from all the files joined in list order, so one piece may cover the end of one
  // file and the start of the next.
  std::string Stream() const {
    std::string s;
    for (const auto& f : files) s += f.bytes;
    return s;
  }
  int64_t Total() const { return static_cast<int64_t>(Stream().size()); }
  // Rounds up: 16385 bytes in pieces of 16384 make 2, and no bytes make 0.
  int64_t Pieces() const { return (Total() + pieceLength - 1) / pieceLength; }
  std::string Info() const {
    std::string pieces;
    const std::string s = Stream();
    for (size_t off = 0; off < s.size(); off += pieceLength) {
      // The last piece is hashed at its real length, without padding.
      auto d = plat::Sha1Of(s.data() + off, std::min<size_t>(pieceLength, s.size() - off));
      pieces.append(reinterpret_cast<const char*>(d.data()), d.size());
    }
    // Bencoded dictionaries keep their keys sorted, so the order here is fixed: files or length,
    // name, piece length, pieces. Moving one changes the hash that Key() returns.
    std::string info = "d";
    if (multi) {
      info += "5:filesl";
      for (const auto& f : files) {
        info += "d6:length" + I(static_cast<int64_t>(f.bytes.size())) + "4:pathl";
        for (const auto& c : f.path) info += B(c);
        info += "ee";
      }
      info += "e";
    } else {
      info += "6:length" + I(Total());
    }
    info += "4:name" + B(name) + "12:piece length" + I(pieceLength) + "6:pieces" + B(pieces) + "e";
    return info;
  }
  std::string Bytes() const {
    std::string t = "d";
    if (!trackers.empty()) t += "8:announce" + B(trackers[0]);
    // A single tracker is given by announce alone. With two or more, each URL gets a list of its
    // own, which makes it a separate tier.
    if (trackers.size() > 1) {
      t += "13:announce-listl";
      for (const auto& u : trackers) t += "l" + B(u) + "e";
      t += "e";
    }
    t += "4:info" + Info() + "e";
    return t;
  }
  // The hash covers the info dictionary alone, so two specs that differ just in trackers have the
  // same key.
  std::string Key() const { return plat::Sha1Hex(Info()); }
};

// Creates missing parent folders first, since opening the stream would not, and replaces earlier
// content.
inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that can't be opened reads as an empty string.
inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Writes each file of the torrent under `folder` (which ends with "/").
inline void WriteData(const TorrentSpec& t, const std::string& folder) {
  for (const auto& f : t.files) {
    std::string p = folder;
    for (size_t i = 0; i < f.path.size(); ++i) p += (i ? "/" : "") + f.path[i];
    WriteFile(p, f.bytes);
  }
}

class ScriptedPrompts : public ui::PromptService {
 public:
  int Message(const std::string& text, const std::string& title, ui::BoxIcon, ui::BoxButtons,
              bool) override {
    boxes.push_back({title, text});
    return ui::AnswerOk;
  }
  std::string Input(const std::string&, const std::string&, const std::string&) override {
    return {};
  }
  std::vector<std::pair<std::string, std::string>> boxes;
};

inline void NoSleep(int) {}

// A fresh program folder with its Kestavine/SysFiles and TorrentFiles, empty lists, rows and
// queue, and a scripted prompt service.
class ProgramFolder : public ::testing::Test {
 protected:
  // The process id and test name keep parallel runs out of each other's folders. Leftovers are
  // removed before the paths are set up, and the previous prompt service is kept for TearDown.
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("kv-registry-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    UsePrograms(root_.string() + "/prog/");
    Reset();
    prompts_ = std::make_shared<ScriptedPrompts>();
    old_prompts_ = ui::SetPromptService(prompts_);
    plat::SetLockSleepForTests(NoSleep);
  }
  void TearDown() override {
    Reset();
    ui::SetPromptService(old_prompts_);
    plat::SetLockSleepForTests(nullptr);
    std::filesystem::remove_all(root_);
  }
  // The folder must end with "/", because the program name is appended directly. The paths are set
  // first, as the two folders created afterwards are read from them.
  void UsePrograms(const std::string& programDir) {
    Main_SetProgramPaths(programDir + "kestavine");
    std::filesystem::create_directories(SysFilesDir);
    std::filesystem::create_directories(TorrentFilesDir());
  }
  static void Reset() {
    Torrents.clear();
    GuiProgressList.clear();
    Tracker_QueueClear();
    // Takes back the permits of jobs just cleared, so the count doesn't promise work that the
    // empty queue lacks.
    while (TrackerQueueSemaphore.TryAcquire()) {
    }
    ui::ListClear(kTorrentList);
  }
  static int LogRows() { return ui::ListRowCount(kLogList); }
  static std::string LogLine(int row) { return ui::ListGetText(kLogList, row, 0); }

  std::filesystem::path root_;
  std::shared_ptr<ScriptedPrompts> prompts_;
  std::shared_ptr<ui::PromptService> old_prompts_;
};

inline bool EndsWith(const std::string& s, const std::string& tail) {
  // The size test comes first, otherwise the subtraction would wrap for a tail longer than the
  // string.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace regtest
