#include <gtest/gtest.h>

#include <thread>

#include "core/globals.h"
#include "platform/sync.h"
#include "torrent/data_check.h"
#include "torrent/file_table.h"
#include "torrent_test_util.h"

using namespace tt;

namespace {

uint32_t g_now = 5000;
uint32_t FakeTick() { return g_now; }
void NoSleep(int) {}

// A torrent laid out in a scratch folder, with its file table and estimate.
class CheckFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    TorrentData_SetTickForTests(FakeTick);
    plat::SetLockSleepForTests(NoSleep);
    GuiProgressList.clear();
    ui::TakeChanges();
  }
  void TearDown() override {
    TorrentData_SetTickForTests(nullptr);
    plat::SetLockSleepForTests(nullptr);
    GuiProgressList.clear();
  }

  void Make(const std::vector<std::pair<std::string, int64_t>>& files, int32_t L) {
    t = MakeDiskTorrent(dir.Path(), files, L);
    if (files.size() == 1) t.Meta.MultiFile = 0;
    pieces = (t.Meta.TotalSize + L - 1) / L;
  }
  void Table() {
    map = TorrentContent{};
    map.Bitfield.assign(Bitfield_Bytes(pieces), 0);
    ASSERT_EQ(Torrent_BuildFileTable(dir.Path(), map, t.Meta), 1);
    ASSERT_EQ(Torrent_MarkCompleteFiles(map, t.Meta, estimate), 1);
  }
  int Verify() {
    return Torrent_VerifyExistingData(dir.Path(), static_cast<int32_t>(pieces - 1), t.Meta.TotalSize, map,
                                      t.Meta, verified);
  }
  std::string Bits() const {
    std::string s;
    for (int64_t i = 0; i < pieces; ++i) s += Bitfield_Get(map.Bitfield, i) ? '1' : '0';
    return s;
  }
  void Track() { GuiProgressList.push_back(GuiProgressItem{t.Meta.InfoHash, 0, 0}); }

  Scratch dir;
  DiskTorrent t;
  TorrentContent map;
  int64_t pieces = 0, estimate = 0, verified = 0;
};

}  // namespace

TEST_F(CheckFixture, FileTablePositions) {
  Make({{"a", 0}, {"b", 150}, {"c", 50}, {"d", 0}, {"e", 100}}, 100);
  Table();
  const auto& f = map.Files;
  // First file empty: pieces 0..0 with 0 bytes in its last piece.
  EXPECT_EQ(f[0].FirstPiece, 0);
  EXPECT_EQ(f[0].LastPiece, 0);
  EXPECT_EQ(f[0].BytesInLastPiece, 0);
  EXPECT_EQ(f[1].Offset, 0);
  EXPECT_EQ(f[1].EndOffset, 149);
  EXPECT_EQ(f[1].LastPiece, 1);
  EXPECT_EQ(f[1].BytesInLastPiece, 50);
  EXPECT_EQ(f[2].OffsetInFirstPiece, 50);
  // An empty file on a piece boundary: LastPiece = FirstPiece - 1.
  EXPECT_EQ(f[3].FirstPiece, 2);
  EXPECT_EQ(f[3].LastPiece, 1);
  EXPECT_EQ(f[4].RelPath, "e");
  EXPECT_EQ(f[4].BytesWritten, 100);
  EXPECT_EQ(f[4].Created, 1);
  EXPECT_EQ(f[0].Created, 1);
}

TEST_F(CheckFixture, EstimateExamples) {
  // 150 present, 200 missing, 150 present with L = 100: pieces 0 and 4, 200 bytes.
  Make({{"a", 150}, {"b", 200}, {"c", 150}}, 100);
  std::filesystem::remove(dir / "b");
  Table();
  EXPECT_EQ(Bits(), "10001");
  EXPECT_EQ(estimate, 200);

  // Small files inside one piece, then a file starting a new piece; empty files change nothing,
  // present or not; a folder in place of a file is -2.
  Make({{"s1", 30}, {"s2", 0}, {"s3", 70}, {"n", 100}, {"z", 0}, {"dir", 40}}, 100);
  std::filesystem::remove(dir / "z");
  std::filesystem::remove(dir / "dir");
  std::filesystem::create_directory(dir / "dir");
  Table();
  EXPECT_EQ(Bits(), "110");
  EXPECT_EQ(estimate, 200);
  EXPECT_EQ(map.Files[5].BytesWritten, -2);
  EXPECT_EQ(map.Files[5].Created, 0);

  // A single file one byte short: nothing, 0 bytes.
  Make({{"one", 300}}, 100);
  std::filesystem::resize_file(dir / "one", 299);
  Table();
  EXPECT_EQ(Bits(), "000");
  EXPECT_EQ(estimate, 0);
}

TEST_F(CheckFixture, FileTableRefusesPathsLeavingTheFolder) {
  Make({{"a", 100}}, 100);
  for (const char* bad : {"..", ".", "", "x/y"}) {
    TorrentMeta m = t.Meta;
    m.Files[0].Path = {"sub", bad};
    TorrentContent c;
    EXPECT_EQ(Torrent_BuildFileTable(dir.Path(), c, m), 0) << bad;
  }
  TorrentMeta none = t.Meta;
  none.Files.clear();
  EXPECT_EQ(Torrent_BuildFileTable(dir.Path(), map, none), 0);
}

TEST_F(CheckFixture, VerifiesPiecesAcrossFileBoundaries) {
  // Many small files share pieces; the last piece is made of the ends of small files and is
  // followed only by empty files. Enough pieces for several worker blocks.
  std::vector<std::pair<std::string, int64_t>> files;
  for (int i = 0; i < 40; ++i) files.push_back({"d/f" + std::to_string(i), 1000 + i * 7919});
  files.push_back({"tail1", 5});
  files.push_back({"tail2", 3});
  files.push_back({"empty", 0});
  Make(files, 16384);
  Table();
  Track();
  std::fill(map.Bitfield.begin(), map.Bitfield.end(), 0);
  EXPECT_EQ(Verify(), 1);
  EXPECT_EQ(verified, t.Meta.TotalSize);
  EXPECT_EQ(Bits(), std::string(static_cast<size_t>(pieces), '1'));
  EXPECT_EQ(GuiProgressList.front().Progress, 1000);

  // Exact multiple of the piece length.
  Make({{"x", 16384 * 3}, {"y", 16384 * 2}}, 16384);
  Table();
  EXPECT_EQ(Verify(), 1);
  EXPECT_EQ(verified, 16384 * 5);
}

TEST_F(CheckFixture, DamageAndMissingFiles) {
  // L = 100: a 150 / missing 200 / 150 layout, then small files after the gap whose piece is
  // whole on disk; a flipped byte spoils only its own piece.
  Make({{"a", 150}, {"b", 200}, {"c", 150}, {"d", 40}, {"e", 60}, {"f", 100}}, 100);
  std::filesystem::remove(dir / "b");
  std::string fbytes = ReadFile(dir / "f");
  fbytes[10] ^= 1;
  WriteFile(dir / "f", fbytes);
  Table();
  Track();
  std::fill(map.Bitfield.begin(), map.Bitfield.end(), 0xFF);
  EXPECT_EQ(Verify(), 1);
  EXPECT_EQ(Bits(), "1000110");
  EXPECT_EQ(verified, 300);

  // All missing: every piece cleared, the final report writes 0.
  for (const char* n : {"a", "c", "d", "e", "f"}) std::filesystem::remove(dir / n);
  Table();
  GuiProgressList.front().Progress = 77;
  std::fill(map.Bitfield.begin(), map.Bitfield.end(), 0xFF);
  EXPECT_EQ(Verify(), 0);
  EXPECT_EQ(Bits(), "0000000");
  EXPECT_EQ(verified, 0);
  EXPECT_EQ(GuiProgressList.front().Progress, 0);
}

TEST_F(CheckFixture, StopsWhenTheTorrentIsRemoved) {
  Make({{"big", 16384 * 600}}, 16384);
  Table();
  // No progress element: the first report after a matching piece says stop; pieces not
  // reached keep the estimate.
  EXPECT_EQ(Verify(), 1);
  EXPECT_EQ(verified, 16384);
  EXPECT_EQ(Bitfield_CountSet(map.Bitfield, pieces), pieces);
}

TEST_F(CheckFixture, ProgressPacingAndLock) {
  Make({{"a", 1000}}, 100);
  Track();
  const std::string key = t.Meta.InfoHash;
  int16_t last = 0;
  uint32_t next = 0;
  g_now = 5000;
  EXPECT_EQ(Torrent_ReportCheckProgress(key, last, next, 1000, 100), 1);
  EXPECT_EQ(GuiProgressList.front().Progress, 100);
  EXPECT_EQ(next, 5100u);
  bool redrawn = false;
  for (const ui::Change& c : ui::TakeChanges())
    if (c.kind == ui::Change::RowRedraw && c.control == 3 && c.row == 0) redrawn = true;
  EXPECT_TRUE(redrawn);
  // Within 100 ms: skipped.
  g_now = 5050;
  EXPECT_EQ(Torrent_ReportCheckProgress(key, last, next, 1000, 500), 1);
  EXPECT_EQ(GuiProgressList.front().Progress, 100);
  // A next tick more than a second ahead counts as due.
  next = g_now + 2000;
  EXPECT_EQ(Torrent_ReportCheckProgress(key, last, next, 1000, 500), 1);
  EXPECT_EQ(GuiProgressList.front().Progress, 500);
  // Not grown: nothing written.
  g_now += 200;
  GuiProgressList.front().Progress = 1;
  EXPECT_EQ(Torrent_ReportCheckProgress(key, last, next, 1000, 400), 1);
  EXPECT_EQ(GuiProgressList.front().Progress, 1);
  // 1000 is written again even after an earlier 1000.
  last = 1000;
  g_now += 200;
  EXPECT_EQ(Torrent_ReportCheckProgress(key, last, next, 1000, 1000), 1);
  EXPECT_EQ(GuiProgressList.front().Progress, 1000);

  // Lock held elsewhere: the report is skipped but the check goes on.
  GuiProgressList.front().Progress = 3;
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    std::lock_guard<plat::Mutex> lock(GuiProgressMutex);
    held = true;
    while (!release) std::this_thread::yield();
  });
  while (!held) std::this_thread::yield();
  next = 0;
  EXPECT_EQ(Torrent_ReportCheckProgress(key, last, next, 1000, 1000), 1);
  release = true;
  holder.join();
  EXPECT_EQ(GuiProgressList.front().Progress, 3);

  // Upper-case keys in the list still match; a missing element answers 0.
  GuiProgressList.front().Key = plat::AsciiUpper(key);
  next = 0;
  EXPECT_EQ(Torrent_ReportCheckProgress(key, last, next, 1000, 10), 1);
  GuiProgressList.clear();
  next = 0;
  EXPECT_EQ(Torrent_ReportCheckProgress(key, last, next, 1000, 10), 0);
}

TEST_F(CheckFixture, FileSizeCheck) {
  Make({{"a", 150}, {"b", 150}, {"gone", 0}, {"c", 100}}, 100);
  std::filesystem::remove(dir / "gone");
  WriteFile(dir / "b", ReadFile(dir / "b") + "X");  // one byte too many
  Table();
  std::fill(map.Bitfield.begin(), map.Bitfield.end(), 0xFF);
  ui::TakeChanges();
  EXPECT_EQ(Torrent_CheckFileSizes(map, 100, "Имя"), 0);
  std::vector<std::string> logs;
  for (const ui::Change& c : ui::TakeChanges())
    if (c.kind == ui::Change::Log) logs.push_back(c.text);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("Ошибка торрента 'Имя'.  Файл 'b' имеет некорректный размер и скорее всего поврежден."),
            std::string::npos);
  EXPECT_EQ(map.Files[0].BytesWritten, 150);
  EXPECT_EQ(map.Files[1].BytesWritten, 151);  // stays
  // A missing empty file inside a held piece holds nothing and never fails the check.
  EXPECT_EQ(map.Files[2].BytesWritten, 0);
  EXPECT_EQ(map.Files[3].BytesWritten, 100);

  // Pieces not held: held bytes count only what is held, no line.
  Make({{"a", 150}, {"b", 250}}, 100);
  std::filesystem::remove(dir / "b");
  Table();
  std::fill(map.Bitfield.begin(), map.Bitfield.end(), 0);
  Bitfield_Set(map.Bitfield, 0, 1);
  EXPECT_EQ(Torrent_CheckFileSizes(map, 100, "x"), 1);
  EXPECT_EQ(map.Files[0].BytesWritten, 100);
  EXPECT_EQ(map.Files[1].BytesWritten, 0);
}
