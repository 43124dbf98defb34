// The detail pages: the files page with its have-bit item data, the pieces page with its block
// states, and the texts of every page, written through the layer's shadow.
#include "display/pages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "core/globals.h"
#include "gui/controls.h"
#include "platform/ui/ui.h"

namespace {

// Drives the page fillers with hand-built records and reads the result back from the ui layer:
// cell texts, row counts, images and queued changes. The text helpers are called directly; the
// fill functions also work on globals, namely the item data and the last shown rows. Those outlive
// a test, so SetUp puts them back to empty and 0 before each one. The item data blocks are checked
// byte by byte, because their layout is part of what the tests pin down.
class PagesTest : public ::testing::Test {
 protected:
  // Without this reset, blocks left by an earlier test would count as already built, and a fill
  // would report fewer changes than the tests expect.
  void SetUp() override {
    ui::ResetForTests();
    FilesItemData.clear();
    PiecesItemData.clear();
    FilesPageLastRow = 0;
    PiecesPageLastRow = 0;
  }
  // Row redraws queued for a list since the last call.
  static std::vector<int> Redraws(int list) {
    // TakeChanges empties the queue, so changes of other kinds or for other lists are dropped here
    // too. A test that needs both must take them in one pass. Order and duplicates are kept, which
    // is why a result such as 0, 1, 0 is possible.
    std::vector<int> rows;
    for (const ui::Change& c : ui::TakeChanges())
      if (c.kind == ui::Change::RowRedraw && c.control == list) rows.push_back(c.row);
    return rows;
  }
};

// Builds a bitfield with the lowest bit first: piece 13 is bit 5 of byte 1. The size is pieces / 8
// + 2, so 6 pieces take 2 bytes and at least one byte is left over behind the last piece. Listed
// pieces must lie below the piece count.
std::vector<uint8_t> Bits(std::initializer_list<int> present, int pieces) {
  std::vector<uint8_t> b(static_cast<size_t>(pieces / 8 + 2), 0);
  for (int j : present) b[static_cast<size_t>(j / 8)] |= static_cast<uint8_t>(1 << (j % 8));
  return b;
}

// Output bits 0 .. n - 1 of row i's block.
std::vector<int> BlockBits(int i) {
  // A block starts with a 4-byte count, followed by the bits with the lowest first. Output bit 10
  // is therefore bit 2 of byte 5. The indexes returned are relative to the first piece of the
  // file, not to the torrent.
  const auto& block = FilesItemData[static_cast<size_t>(i)];
  int32_t n = ItemData_Count(block);
  std::vector<int> on;
  for (int j = 0; j < n; ++j)
    if ((block[4 + j / 8] >> (j % 8)) & 1) on.push_back(j);
  return on;
}

// The piece range is inclusive at both ends, so first 3 and last 5 means three pieces.
FileEntry File(const char* path, int64_t size, int64_t written, int32_t first, int32_t last,
               uint8_t priority = 0) {
  FileEntry f;
  f.RelPath = path;
  f.Size = size;
  f.BytesWritten = written;
  f.FirstPiece = first;
  f.LastPiece = last;
  f.Priority = priority;
  return f;
}

}  // namespace

TEST_F(PagesTest, ExtractFilePiecesSlicesTheBitfieldAtAnyOffset) {
  // 40 pieces; bitfield of 5 piece bytes plus the spare one.
  auto bf = Bits({0, 3, 5, 7, 13, 14, 20, 29, 30, 31, 39}, 40);
  // The expected bits are offsets from the first piece. For 13 .. 30 the present pieces 13, 14,
  // 20, 29 and 30 become 0, 1, 7, 16 and 17.
  struct Case {
    int32_t first, last;
    std::vector<int> bits;
    int32_t count;
  } cases[] = {
      {0, 7, {0, 3, 5, 7}, 4},                          // aligned, one byte
      {3, 5, {0, 2}, 2},                                 // pieces 3 and 5 of 3 .. 5
      {13, 30, {0, 1, 7, 16, 17}, 5},                    // unaligned, across bytes
      {20, 20, {0}, 1},                                  // inside one piece
      {21, 21, {}, 0},
      {32, 39, {7}, 1},                                  // the last byte: nothing past it read
      {29, 39, {0, 1, 2, 10}, 4},
      {36, 60, {3}, 1},                                  // beyond the bitfield counts as missing
      {8, 5, {}, 0},                                     // a reversed range spans one piece
  };
  for (const auto& c : cases) {
    // Each case starts from an empty block, so the size checked below comes from this range and
    // not from a longer one before it.
    FilesItemData.assign(1, {});
    // Starting at -1 makes a count of 0 that was written differ from a count that was never
    // written.
    int32_t count = -1;
    OutGui_ExtractFilePieces(bf, 5, 0, c.first, c.last, &count);
    // The reversed range 8 .. 5 gives 5 - 8 + 1 = -2, which is raised to 1. Piece 8 is absent,
    // hence no bits and a count of 0.
    int32_t n = std::max(1, c.last - c.first + 1);
    EXPECT_EQ(ItemData_Count(FilesItemData[0]), n) << c.first;
    // The size covers the 4-byte count, the bits and some slack: 18 pieces give 18 / 8 + 8 = 10
    // bytes.
    EXPECT_EQ(FilesItemData[0].size(), static_cast<size_t>(n / 8 + 8)) << c.first;
    EXPECT_EQ(BlockBits(0), c.bits) << c.first << ".." << c.last;
    EXPECT_EQ(count, c.count) << c.first << ".." << c.last;
  }
  // Nothing without piece bytes.
  FilesItemData.assign(1, {});
  // With a byte count of 0 the call reports no change and leaves the block empty. The null count
  // pointer is accepted, and the tests below rely on that too.
  EXPECT_EQ(OutGui_ExtractFilePieces(bf, 0, 0, 0, 7, nullptr), 0);
  EXPECT_TRUE(FilesItemData[0].empty());
}

TEST_F(PagesTest, ExtractFilePiecesReusesTheBlockAndReportsChanges) {
  auto bf = Bits({1}, 16);
  FilesItemData.assign(1, {});
  // The return value is 1 when the block differs from what was stored and 0 when it is the same.
  // The first call builds the block, so it reports a change.
  EXPECT_EQ(OutGui_ExtractFilePieces(bf, 2, 0, 0, 15, nullptr), 1);
  const uint8_t* block = FilesItemData[0].data();
  EXPECT_EQ(OutGui_ExtractFilePieces(bf, 2, 0, 0, 15, nullptr), 0);
  // 0x80 in byte 1 is bit 7 there, which is piece 8 + 7 = 15.
  bf[1] = 0x80;
  EXPECT_EQ(OutGui_ExtractFilePieces(bf, 2, 0, 0, 15, nullptr), 1);
  // The same address shows that a block of unchanged length is updated in place and not allocated
  // anew.
  EXPECT_EQ(FilesItemData[0].data(), block);
  EXPECT_EQ(BlockBits(0), (std::vector<int>{1, 15}));
}

TEST_F(PagesTest, FileRowTexts) {
  // The cases cover the edges of the percentage and the priority. An empty file counts as 100.0, a
  // written size of -1 shows as 0 bytes and 0.0, and a priority of 4 has no name and gives an
  // empty text. The pieces column is the present count with the length of the range in brackets,
  // so 3 .. 5 with two present reads 2 (3).
  struct Case {
    FileEntry f;
    int32_t present;
    std::array<const char*, 8> texts;
  } cases[] = {
      {File("a/b.txt", 0, 0, 3, 3), 1, {"a/b.txt", "1", "0 б", "0 б", "100.0", "1 (1)", "", "Нормальный"}},
      {File("x.bin", 2048, -1, 3, 5, 1), 2, {"x.bin", "1", "2 Кб", "0 б", "0.0", "2 (3)", "", "Высокий"}},
      {File("half", 2048, 1024, 0, 1, 2), 1, {"half", "1", "2 Кб", "1 Кб", "50.0", "1 (2)", "", "Низкий"}},
      {File("all", 999, 999, 0, 0, 3), 1, {"all", "1", "999 б", "999 б", "100.0", "1 (1)", "", "Пропуск файла"}},
      {File("odd", 10, 3, 0, 0, 4), 0, {"odd", "1", "10 б", "3 б", "30.0", "0 (1)", "", ""}},
  };
  for (const auto& c : cases) {
    auto t = Pages_FileRowTexts(c.f, 0, c.present);
    for (size_t k = 0; k < 8; ++k) EXPECT_EQ(t[k], c.texts[k]) << c.f.RelPath << " column " << k;
  }
  // The second column is the row index plus one, so index 41 shows 42.
  EXPECT_EQ(Pages_FileRowTexts(File("f", 1, 1, 0, 0), 41, 0)[1], "42");

  EXPECT_EQ(Pages_FileExtension("a.tar.gz"), "gz");
  // The dot belongs to the directory, so the file itself has no extension. The case of an
  // extension is kept here; matching icons regardless of case happens later, in the fill.
  EXPECT_EQ(Pages_FileExtension("dir.v2/README"), "");
  EXPECT_EQ(Pages_FileExtension("dir/Movie.MKV"), "MKV");
  EXPECT_EQ(Pages_FileExtension("noext"), "");
}

TEST_F(PagesTest, FilesPageFillsRowsIconsAndItemDataAndEmptiesWithoutATorrent) {
  PieceMapCopy m;
  m.PieceCount = 6;
  // The second file spans pieces 3 .. 5 and has 3 and 5, which gives the text 2 (3) and the block
  // bits 0 and 2 checked below.
  m.Bitfield = Bits({3, 5}, 6);
  m.Files = {File("one/a.TXT", 100, 100, 0, 2), File("b", 50, -1, 3, 5)};
  OutGui_FillFilesPage(&m, 0, 1);
  ASSERT_EQ(ui::ListRowCount(FilesListView), 2);
  EXPECT_EQ(ui::ListGetText(FilesListView, 0, 0), "one/a.TXT");
  EXPECT_EQ(ui::ListGetText(FilesListView, 1, 5), "2 (3)");
  EXPECT_EQ(ui::ListGetText(FilesListView, 1, 4), "0.0");
  // The row names the layer's own image for the type, as the layer numbers it.
  EXPECT_EQ(ui::ListGetImage(FilesListView, 0), ui::ListExtensionIcon(FilesListView, "txt"));
  // A name without an extension gets -1, which stands for no image.
  EXPECT_EQ(ui::ListGetImage(FilesListView, 1), -1);
  // The same extension in any case gets the same icon.
  const int txt = ui::ListGetImage(FilesListView, 0);
  m.Files[1].RelPath = "c.txt";
  OutGui_FillFilesPage(&m, 0, 1);
  EXPECT_EQ(ui::ListGetImage(FilesListView, 1), txt);
  ASSERT_EQ(FilesItemData.size(), 2u);
  EXPECT_EQ(BlockBits(1), (std::vector<int>{0, 2}));

  // Three files to one: the rows and their item data go from the end.
  m.Files.resize(1);
  OutGui_FillFilesPage(&m, 0, 1);
  EXPECT_EQ(ui::ListRowCount(FilesListView), 1);
  EXPECT_EQ(FilesItemData.size(), 1u);

  // A null map is accepted when the found flag is 0. Rows and item data must go together, since
  // both are indexed by row.
  OutGui_FillFilesPage(nullptr, -1, 0);
  EXPECT_EQ(ui::ListRowCount(FilesListView), 0);
  EXPECT_TRUE(FilesItemData.empty());
}

TEST_F(PagesTest, FilesPageRedrawsOnSelectionChangeAndWhereTheMapChanged) {
  PieceMapCopy m;
  m.PieceCount = 16;
  m.Bitfield = Bits({}, 16);
  m.Files = {File("a", 1, 1, 0, 7), File("b", 1, 1, 8, 15)};
  FilesPageLastRow = 0;
  // Row 2 is the selected torrent, not a row of the files list. It differs from the stored 0, and
  // that difference is what triggers the extra redraw of item 0.
  OutGui_FillFilesPage(&m, 2, 1);
  // Another torrent: the new blocks of both rows, and item 0 for the selection change.
  EXPECT_EQ(Redraws(FilesListView), (std::vector<int>{0, 1, 0}));
  OutGui_FillFilesPage(&m, 2, 1);
  // With the same torrent and the same bits nothing is queued, so a periodic fill does not repaint
  // an unchanged list.
  EXPECT_TRUE(Redraws(FilesListView).empty());
  // Piece 9 lies in the second file, 8 .. 15, so row 1 alone has a changed block.
  m.Bitfield = Bits({9}, 16);
  OutGui_FillFilesPage(&m, 2, 1);
  EXPECT_EQ(Redraws(FilesListView), (std::vector<int>{1}));
  // Emptied: the last row still follows the selection.
  OutGui_FillFilesPage(nullptr, -1, 0);
  EXPECT_EQ(FilesPageLastRow, -1);
  EXPECT_EQ(Redraws(FilesListView), (std::vector<int>{0}));
}

TEST_F(PagesTest, FilesPageKeepsItsTextsWhileItsLockIsBusy) {
  PieceMapCopy m;
  m.PieceCount = 8;
  m.Bitfield = Bits({}, 8);
  m.Files = {File("a", 1, 1, 0, 7)};
  OutGui_FillFilesPage(&m, 0, 1);
  // The second file makes the outcome visible: a fill that got past the lock would leave two rows
  // instead of one.
  m.Files.push_back(File("b", 1, 1, 0, 7));
  // The holder keeps the lock until the busy fill is over, however slowly either thread runs.
  std::promise<void> locked, release;
  std::thread holder([&] {
    std::lock_guard lk(FilesItemDataMutex);
    locked.set_value();
    release.get_future().wait();
  });
  // The fill must not start before the holder owns the lock, or it would simply succeed.
  locked.get_future().wait();
  // The lock is released after this call returns, so a fill that waited for it without limit would
  // hang the test. It has to give up and leave the list alone.
  OutGui_FillFilesPage(&m, 0, 1);
  EXPECT_EQ(ui::ListRowCount(FilesListView), 1);
  release.set_value();
  holder.join();
  OutGui_FillFilesPage(&m, 0, 1);
  EXPECT_EQ(ui::ListRowCount(FilesListView), 2);
}

TEST_F(PagesTest, PiecesPageAppendsExactlyTheMissingRowsAndCopiesBlockStates) {
  std::list<PieceRow> rows(2);
  OutGui_FillPiecesPage(&rows, 0, 1);
  ASSERT_EQ(ui::ListRowCount(PieceListView), 2);
  // Drops the changes of the first fill, so the inserts counted below belong to the second fill
  // alone: four rows wanted less two there gives 2.
  ui::TakeChanges();
  rows.clear();
  for (int j = 0; j < 4; ++j) {
    PieceRow p;
    p.Piece = 10 + j;
    p.Size = 16384 * 4;
    p.PeersWithPiece = j;
    p.BlockCount = 4;
    p.BlockStates = {2, 1, 0, 2};
    rows.push_back(p);
  }
  OutGui_FillPiecesPage(&rows, 0, 1);
  int inserted = 0;
  for (const ui::Change& c : ui::TakeChanges())
    if (c.kind == ui::Change::RowInsert && c.control == PieceListView) ++inserted;
  EXPECT_EQ(inserted, 2);
  // Row 3 was built with j = 3, so its piece is 10 + 3 = 13. Its size of 16384 * 4 = 65536 bytes
  // reads as 64 Кб.
  EXPECT_EQ(ui::ListGetText(PieceListView, 3, 0), "13");
  EXPECT_EQ(ui::ListGetText(PieceListView, 3, 1), "64 Кб");
  EXPECT_EQ(ui::ListGetText(PieceListView, 3, 2), "4");
  EXPECT_EQ(ui::ListGetText(PieceListView, 3, 4), "2");
  EXPECT_EQ(ui::ListGetText(PieceListView, 3, 5), "3");
  ASSERT_EQ(PiecesItemData.size(), 4u);
  EXPECT_EQ(ItemData_Count(PiecesItemData[3]), 4);
  // Behind the 4-byte count this page stores one whole byte per block, whereas the files page
  // packs one bit per piece.
  EXPECT_EQ(std::vector<uint8_t>(PiecesItemData[3].begin() + 4, PiecesItemData[3].end()),
            (std::vector<uint8_t>{2, 1, 0, 2}));

  // States shorter than the block count read as free.
  rows.front().BlockCount = 6;
  OutGui_FillPiecesPage(&rows, 0, 1);
  // Six blocks need 4 + 6 = 10 bytes. Index 9 is the sixth block, for which the row has no state.
  EXPECT_EQ(PiecesItemData[0].size(), 10u);
  EXPECT_EQ(PiecesItemData[0][9], 0);

  // A selected row of -1 empties the page even though the list is valid and the found flag is 1.
  OutGui_FillPiecesPage(&rows, -1, 1);
  EXPECT_EQ(ui::ListRowCount(PieceListView), 0);
  EXPECT_TRUE(PiecesItemData.empty());
}

// ---- general, trackers and peers pages -----------------------------------------------------

#include "display/refresh.h"

namespace {

// The values are picked so that the expected texts can be worked out by hand, for example 1536
// bytes as 1.5 Кб and half of 1048576 bytes done as 512 Кб. The path contains markup characters to
// show that they reach the control unchanged.
TorrentDetails Details() {
  TorrentDetails d;
  d.Availability = 1.5f;
  d.PercentPresent = 50;
  d.ActiveTime = 60;
  d.Downloaded = 1536;
  d.DownSpeed = 2048;
  d.DownLimit = -1;
  d.State = StateDownloading;
  d.Eta = 0;
  d.Uploaded = 100;
  d.UpSpeed = 0;
  d.UpLimit = 10240;
  d.Wasted = 0;
  d.ActiveSeeds = 2;
  d.ActivePeers = 3;
  d.Ratio = 0.5f;
  d.SavePath = "/data/<b>x</b>/";
  d.TotalSize = 1048576;
  d.BytesDone = 524288;
  d.PieceCount = 12;
  d.PieceLength = 65536;
  d.Bitfield = {0xFF, 0x0F, 0xFF};  // the spare byte does not count
  // One day, 5 hours and 7 minutes after the epoch, which must read as 02.01.1970  05:07.
  d.AddedDate = 86400 + 3600 * 5 + 60 * 7;
  d.Key = "0123456789abcdef0123456789abcdef01234567";
  d.Comment = "c";
  d.Publisher = "p";
  d.PublisherUrl = "http://u/";
  return d;
}

}  // namespace

TEST_F(PagesTest, GeneralPageTexts) {
  TorrentDetails d = Details();
  auto t = Pages_GeneralTexts(d);
  // Position k pairs a text with the control that shows it. The loop below indexes this table up
  // to kGeneralTextCount, so a new text needs an entry here at the same position.
  const std::pair<int, const char*> expected[] = {
      {AvailabilityPercent, "1.50"}, {DownloadedPercent, "50 %"},
      {42, "1 мин. 0 сек."}, {43, "1.5 Кб"}, {44, "2 Кб"}, {45, "∞"},
      {46, "Загружается"}, {47, ""}, {48, "100 б"}, {49, "0 б"}, {50, "10 Кб"}, {51, "0 б"},
      {52, "2"}, {53, "3"}, {54, "0.500"}, {55, "/data/<b>x</b>/"},
      {56, "1 Мб (512 Кб присутствует)"}, {57, "12 x 64 Кб (12 присутствует)"},
      {58, "02.01.1970  05:07"}, {59, "0123456789ABCDEF0123456789ABCDEF01234567"},
      {60, "c"}, {61, "p"}, {62, "http://u/"}};
  for (int k = 0; k < kGeneralTextCount; ++k) {
    EXPECT_EQ(Pages_GeneralControl(k), expected[k].first);
    EXPECT_EQ(t[static_cast<size_t>(k)], expected[k].second) << "control " << expected[k].first;
  }
  d.PercentPresent = 12.5f;
  // 3605 seconds are 1 hour, 0 minutes and 5 seconds. Once hours are shown the seconds are
  // dropped, and the text keeps its trailing space.
  d.Eta = 3605;
  t = Pages_GeneralTexts(d);
  EXPECT_EQ(t[1], "12.5 %");
  EXPECT_EQ(t[7], "1 ч. 0 мин. ");
  d.PercentPresent = 0;
  EXPECT_EQ(Pages_GeneralTexts(d)[1], "0 %");

  OutGui_FillGeneralPage(&d, 1);
  EXPECT_EQ(ui::GetText(55), "/data/<b>x</b>/");
  EXPECT_EQ(ui::GetText(DownloadedPercent), "0 %");
  // A found flag of 0 blanks all the controls even though a filled record is passed.
  OutGui_FillGeneralPage(&d, 0);
  for (int k = 0; k < kGeneralTextCount; ++k) EXPECT_EQ(ui::GetText(Pages_GeneralControl(k)), "");
  // Fills the controls again, so that the null record on the next line has something to clear.
  OutGui_FillGeneralPage(&d, 1);
  OutGui_FillGeneralPage(nullptr, 1);
  EXPECT_EQ(ui::GetText(59), "");
}

TEST_F(PagesTest, TrackerRowTextsByStateAndCountdown) {
  // While downloading or seeding, an empty status reads as working, a negative countdown as
  // endless and 0 as updating with no status text. A paused torrent shows these columns while its
  // countdown is above 0. Stopped and failed torrents show the address alone, whatever the
  // countdown is.
  struct Case {
    int state;
    const char* status;
    int32_t countdown;
    std::array<const char*, 5> texts;
  } cases[] = {
      {StateDownloading, "", 90, {"u", "Работает", "1 мин. 30 сек.", "4", "5"}},
      {StateSeeding, "Ошибка", 90, {"u", "Ошибка", "1 мин. 30 сек.", "4", "5"}},
      {StateDownloading, "", -3, {"u", "Работает", "∞", "4", "5"}},
      {StateDownloading, "x", 0, {"u", "", "Обновление....", "4", "5"}},
      {StatePaused, "", 0, {"u", "", "", "", ""}},
      {StatePaused, "", 30, {"u", "Работает", "30 сек.", "4", "5"}},
      {StateStopped, "", 30, {"u", "", "", "", ""}},
      {StateError, "e", 0, {"u", "", "", "", ""}},
  };
  for (const auto& c : cases) {
    TrackerRow r;
    r.Url = "u";
    r.StatusText = c.status;
    r.Countdown = c.countdown;
    r.Seeders = 4;
    r.Leechers = 5;
    auto t = Pages_TrackerRowTexts(r, c.state);
    for (size_t k = 0; k < 5; ++k)
      EXPECT_EQ(t[k], c.texts[k]) << "state " << c.state << " countdown " << c.countdown << " col " << k;
  }
}

TEST_F(PagesTest, TrackersPageShowsOnlyTheUrlsOfAStoppedTorrentAndEmptiesWithoutOne) {
  TrackerView v;
  v.State = StateStopped;
  v.Rows.resize(2);
  v.Rows[0].Url = "http://a/announce";
  v.Rows[1].Url = "udp://b:80";
  // A running countdown would produce a text in an active state, so the empty cells below prove
  // that the stopped state wins.
  v.Rows[1].Countdown = 100;
  OutGui_FillTrackersPage(&v, 0, 1);
  ASSERT_EQ(ui::ListRowCount(TrackerListView), 2);
  EXPECT_EQ(ui::ListGetText(TrackerListView, 1, 0), "udp://b:80");
  for (int r = 0; r < 2; ++r)
    for (int c = 1; c < 5; ++c) EXPECT_EQ(ui::ListGetText(TrackerListView, r, c), "");
  OutGui_FillTrackersPage(&v, -1, 1);
  EXPECT_EQ(ui::ListRowCount(TrackerListView), 0);
}

TEST_F(PagesTest, PeerRowsTextsAndFlags) {
  PeerRow p;
  p.FlagIcon = ui::kFirstLayerImage + 7;  // a flag as the layer numbers it
  p.HostName = "host.example.ru";
  p.Country = "Россия";
  p.ClientName = "libtorrent 2.0.8";
  p.Flags = "DUI";
  p.Requests = "3 | 5";
  // Progress is in tenths of a percent: 455 reads 45.5 and 1000 reads 100.0.
  p.Progress = 455;
  p.DownRate = 0;
  p.UpRate = 1536;
  p.Uploaded = 2048;
  p.Downloaded = 1048576;
  // A peer rate of 0 leaves its column empty, unlike the download rate, where 0 is written out as
  // 0 б/с.
  p.PeerRate = 0;
  auto t = Pages_PeerRowTexts(p);
  const std::array<const char*, 11> expected = {
      "host.example.ru", "Россия", "libtorrent 2.0.8", "DUI", "3 | 5", "45.5", "0 б/с",
      "1.5 Кб/с", "2 Кб", "1 Мб", ""};
  for (size_t k = 0; k < 11; ++k) EXPECT_EQ(t[k], expected[k]) << "column " << k;
  p.Progress = 1000;
  p.PeerRate = 4096;
  t = Pages_PeerRowTexts(p);
  EXPECT_EQ(t[5], "100.0");
  EXPECT_EQ(t[10], "4 Кб/с");

  PeerView v;
  v.Rows = {p, p};
  v.Rows[1].FlagIcon = -1;
  v.Rows[1].HostName = "10.0.0.2";
  OutGui_FillPeersPage(&v, 3, 1);
  ASSERT_EQ(ui::ListRowCount(PeerListView), 2);
  EXPECT_EQ(ui::ListGetImage(PeerListView, 0), ui::kFirstLayerImage + 7);
  EXPECT_EQ(ui::ListGetImage(PeerListView, 1), -1);
  EXPECT_EQ(ui::ListGetText(PeerListView, 1, 0), "10.0.0.2");
  // A second fill of the same peers writes nothing.
  ui::TakeChanges();
  OutGui_FillPeersPage(&v, 3, 1);
  EXPECT_TRUE(ui::TakeChanges().empty());
  v.Rows.pop_back();
  OutGui_FillPeersPage(&v, 3, 1);
  EXPECT_EQ(ui::ListRowCount(PeerListView), 1);
  OutGui_FillPeersPage(&v, 3, 0);
  EXPECT_EQ(ui::ListRowCount(PeerListView), 0);
}
