// Writing the torrent list's rows and the commands on the selected rows.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/globals.h"
#include "display/refresh.h"
#include "display/torrent_rows.h"
#include "gui/controls.h"
#include "gui/window.h"
#include "platform/ui/ui.h"

namespace {

// Pads the number with zeros on the left to the 40 characters of a key: Key(12) is 38 zeros
// followed by 12. Different numbers give different keys.
std::string Key(int i) {
  std::string k = std::to_string(i);
  return std::string(40 - k.size(), '0') + k;
}

// Gives each test an empty torrent list and an empty control. Tests add entries and rows together
// through Make, then compare the cells or the queued changes.
class RowsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::ResetForTests();
    // The eight state images get the distinct values 100 to 107, none of which can be confused
    // with the -1 of a row without an image.
    for (int i = 0; i < 8; ++i) StateIcons[i] = 100 + i;
  }
  void TearDown() override {
    std::lock_guard<plat::Mutex> lk(TorrentListMutex);
    Torrents.clear();
    // PauseAll is global and changes both texts and icons, so a test that set it must not pass it
    // on to the next one.
    PauseAll = 0;
    ui::ResetForTests();
  }
  // n torrents with n rows.
  void Make(int n, int8_t state = StateDownloading) {
    // Entries and list rows are appended in pairs under the list lock, so index i means the same
    // torrent in both.
    std::lock_guard<plat::Mutex> lk(TorrentListMutex);
    for (int i = 0; i < n; ++i) {
      TorrentEntry e;
      e.DisplayName = "t" + std::to_string(i);
      e.Meta.InfoHash = Key(i);
      e.State = state;
      e.Trackers.resize(1);
      Torrents.push_back(e);
      ui::ListAppendRow(TorrentListView);
    }
  }
  // Walks the list from its start. The index must be below the number of torrents, and the
  // reference stays good only while the entry is in the list.
  TorrentEntry& At(int i) { return *std::next(Torrents.begin(), i); }
  // Taking the changes empties the queue, so the result covers only writes since the previous
  // take. Changes of other kinds are discarded with them.
  static int CellWrites() {
    int n = 0;
    for (const ui::Change& c : ui::TakeChanges()) n += c.kind == ui::Change::CellText;
    return n;
  }
};

TEST_F(RowsFixture, FillWritesOnlyWhatChangedAndOnlyExistingRows) {
  Make(3);
  std::vector<TorrentRow> rows;
  {
    std::lock_guard<plat::Mutex> lk(TorrentListMutex);
    OutGui_SnapshotTorrentList(rows);
  }
  rows.push_back(rows[0]);
  rows.push_back(rows[0]);  // five rows, three list rows
  // Drops the changes queued while the rows were made, so the next count holds the fill's writes
  // alone.
  ui::TakeChanges();
  OutGui_FillTorrentList(rows);
  // The fill uses up the vector it is given, which lets the next snapshot start from an empty one.
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(ui::ListRowCount(TorrentListView), 3);
  EXPECT_EQ(CellWrites(), 3 * 10);  // 13 columns, three of them (speeds, label) empty
  EXPECT_EQ(ui::ListGetText(TorrentListView, 2, 0), "t2");
  EXPECT_EQ(ui::ListGetText(TorrentListView, 2, 3), "");  // progress is drawn, not written
  // The same figures again: nothing is written; one changed figure: one cell.
  {
    std::lock_guard<plat::Mutex> lk(TorrentListMutex);
    OutGui_SnapshotTorrentList(rows);
  }
  OutGui_FillTorrentList(rows);
  EXPECT_EQ(CellWrites(), 0);
  {
    std::lock_guard<plat::Mutex> lk(TorrentListMutex);
    // Only the seeds text changes, from "0 (0)" to "4 (0)", so a single cell may be written.
    At(1).Stats.ActiveSeeds = 4;
    OutGui_SnapshotTorrentList(rows);
  }
  OutGui_FillTorrentList(rows);
  EXPECT_EQ(CellWrites(), 1);
  EXPECT_EQ(ui::ListGetText(TorrentListView, 1, 4), "4 (0)");
}

TEST_F(RowsFixture, BusyRowLockSkipsTheFill) {
  Make(2);
  std::vector<TorrentRow> rows;
  {
    std::lock_guard<plat::Mutex> lk(TorrentListMutex);
    OutGui_SnapshotTorrentList(rows);
  }
  std::promise<void> locked, release;
  std::thread holder([&] {
    std::lock_guard<plat::Mutex> lk(GuiListMutex);
    locked.set_value();
    // The holder keeps the row lock until the fill has returned. A fill that waited for the lock
    // would never come back, so reaching the next line shows that it gives up.
    release.get_future().wait();
  });
  locked.get_future().wait();
  OutGui_FillTorrentList(rows);
  release.set_value();
  holder.join();
  // The rows are dropped even when the fill is skipped; a later refresh has to take a fresh
  // snapshot.
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(ui::ListGetText(TorrentListView, 0, 0), "");
}

TEST_F(RowsFixture, SingleRowRefreshByKeyAndUnderTheCallersLock) {
  Make(3);
  {
    std::lock_guard<plat::Mutex> lk(TorrentListMutex);
    At(2).DownSpeed = 5000;        // the 10-second mean
    At(2).Stats.SecondDown = 2048;  // the last second's bytes are shown here
  }
  OutGui_RefreshTorrentRow(Key(2), 0, 0);  // the given row is ignored
  EXPECT_EQ(ui::ListGetText(TorrentListView, 2, 0), "t2");
  // 2048 bytes make 2 Кб/с. The mean of 5000 would have given another figure, so the source of the
  // speed is visible here.
  EXPECT_EQ(ui::ListGetText(TorrentListView, 2, 6), "2 Кб/с");
  EXPECT_EQ(ui::ListGetText(TorrentListView, 0, 0), "");
  ui::TakeChanges();
  // A key without an entry writes nothing, not even to the row number passed along with it.
  OutGui_RefreshTorrentRow(Key(9), 0, 0);  // no longer registered
  EXPECT_TRUE(ui::TakeChanges().empty());
  {
    std::lock_guard<plat::Mutex> lk(TorrentListMutex);
    At(1).Label = "м";
    // With the entry passed in, the empty key is not looked up and the given row number is used.
    // The caller already holds the list lock here, so the call must work under it.
    OutGui_RefreshTorrentRow("", 1, 0, &At(1));
    std::lock_guard<plat::Mutex> rows(GuiListMutex);
    At(0).Label = "н";
    // Here the caller holds the row lock as well and passes 1 as the third argument; the write
    // must still go through.
    OutGui_RefreshTorrentRow("", 0, 1, &At(0));
  }
  EXPECT_EQ(ui::ListGetText(TorrentListView, 1, 10), "м");
  EXPECT_EQ(ui::ListGetText(TorrentListView, 0, 10), "н");
}

TEST_F(RowsFixture, StateIconsOnlyForStateImages) {
  Make(1);
  // The state images run from 19 to 26 and map to slots 0 to 7. The values 18 and 27 lie just
  // outside on either side and leave the row's image alone.
  OutGui_SetRowStateIcon(TorrentListView, 0, 18);
  OutGui_SetRowStateIcon(TorrentListView, 0, 27);
  EXPECT_EQ(ui::ListGetImage(TorrentListView, 0), -1);
  OutGui_SetRowStateIcon(TorrentListView, 0, ImageAdding);
  EXPECT_EQ(ui::ListGetImage(TorrentListView, 0), StateIcons[7]);
  OutGui_SetRowStateIcon(TorrentListView, 0, ImageDownloading);
  EXPECT_EQ(ui::ListGetImage(TorrentListView, 0), StateIcons[0]);
}

TEST_F(RowsFixture, PauseAllIconsAndTexts) {
  Make(4);
  {
    std::lock_guard<plat::Mutex> lk(TorrentListMutex);
    At(1).State = StateSeeding;
    At(1).AllTrackersFailing = 1;
    At(2).State = StateStopped;
    At(3).State = StateError;
  }
  // These two icons are set by hand because a refresh of the icons does not choose one for stopped
  // or failed torrents. The later checks show that it leaves them in place.
  OutGui_SetRowStateIcon(TorrentListView, 2, ImageStopped);
  OutGui_SetRowStateIcon(TorrentListView, 3, ImageError);
  PauseAll = 1;
  // Pause-all replaces the icon and text of the running torrents, even the seeding one whose
  // trackers fail, and the stopped row keeps its own text.
  OutGui_RefreshRowIcons();
  const int paused = StateIcons[ImagePaused - ImageStateFirst];
  EXPECT_EQ(ui::ListGetImage(TorrentListView, 0), paused);
  EXPECT_EQ(ui::ListGetImage(TorrentListView, 1), paused);
  EXPECT_EQ(ui::ListGetImage(TorrentListView, 2), StateIcons[ImageStopped - ImageStateFirst]);
  EXPECT_EQ(ui::ListGetImage(TorrentListView, 3), StateIcons[ImageError - ImageStateFirst]);
  EXPECT_EQ(ui::ListGetText(TorrentListView, 0, 1), "Пауза (All)");
  EXPECT_EQ(ui::ListGetText(TorrentListView, 2, 1), "Остановлен");
  PauseAll = 0;
  // With pause-all off, the icons are worked out again from state and trackers, so the seeding row
  // returns to its failing variant.
  OutGui_RefreshRowIcons();
  EXPECT_EQ(ui::ListGetImage(TorrentListView, 0), StateIcons[0]);
  EXPECT_EQ(ui::ListGetImage(TorrentListView, 1), StateIcons[ImageSeedingFailing - 19]);
  EXPECT_EQ(ui::ListGetText(TorrentListView, 1, 1), "Раздаётся");
}

TEST_F(RowsFixture, SelectedRowsBeyond255AreCollectedAndHurried) {
  Make(400);
  {
    std::lock_guard<plat::Mutex> lk(TorrentListMutex);
    At(300).Label = "далеко";
    At(5).State = StatePaused;
    // Countdowns below, at and above the value that hurrying sets, so the result shows which of
    // them are changed.
    int cd[] = {1, 2, 3, 100};
    for (int i : {0, 300}) {
      At(i).Trackers.clear();
      for (int c : cd) {
        TrackerInfo t;
        t.Countdown = c;
        At(i).Trackers.push_back(t);
      }
    }
    At(5).Trackers.front().Countdown = 100;
    At(399).Trackers.front().Countdown = 50;
  }
  std::vector<uint64_t> ids;
  // The selection is noted by row id and out of order. Rows 300 and 399 do not fit in one byte, so
  // a narrowed index would pick other torrents.
  for (int r : {399, 0, 300, 5}) ids.push_back(ui::ListRowId(TorrentListView, r));
  ui::NoteSelection(TorrentListView, ids);
  std::vector<TorrentKeyLabel> sel;
  OutGui_GetSelectedTorrents(sel);
  ASSERT_EQ(sel.size(), 4u);
  // The result follows the order of the rows, not of the selection: 0, 5, 300, 399, which puts row
  // 300 at index 2.
  EXPECT_EQ(sel[2].Key, Key(300));
  EXPECT_EQ(sel[2].Label, "далеко");
  EXPECT_EQ(sel[3].Key, Key(399));
  OutGui_ForceTrackerUpdate();
  std::lock_guard<plat::Mutex> lk(TorrentListMutex);
  for (int i : {0, 300}) {
    std::vector<int> got;
    for (const TrackerInfo& t : At(i).Trackers) got.push_back(t.Countdown);
    // Hurrying only lowers a countdown to 2: 3 and 100 become 2, while 1 and 2 stay, so an
    // announce that is already near is never put off.
    EXPECT_EQ(got, (std::vector<int>{1, 2, 2, 2})) << i;
  }
  EXPECT_EQ(At(5).Trackers.front().Countdown, 100);  // paused: left alone
  EXPECT_EQ(At(399).Trackers.front().Countdown, 2);
  EXPECT_EQ(At(1).Trackers.front().Countdown, 2);    // not selected, default 2
}

TEST_F(RowsFixture, LabelSetterReachesTheRows) {
  Make(3);
  // The last key belongs to no torrent and is passed over without disturbing the others. The old
  // label given for the third torrent does not match its entry, and the new one is still set.
  OutGui_SetLabelForTorrents({{Key(0), ""}, {Key(2), "старое"}, {Key(7), ""}}, "Фильмы");
  EXPECT_EQ(ui::ListGetText(TorrentListView, 0, 10), "Фильмы");
  EXPECT_EQ(ui::ListGetText(TorrentListView, 1, 10), "");
  EXPECT_EQ(ui::ListGetText(TorrentListView, 2, 10), "Фильмы");
  // An empty label is a real value that clears both the cell and the entry.
  OutGui_SetLabelForTorrents({{Key(2), "Фильмы"}}, "");
  EXPECT_EQ(ui::ListGetText(TorrentListView, 2, 10), "");
  std::lock_guard<plat::Mutex> lk(TorrentListMutex);
  EXPECT_EQ(At(0).Label, "Фильмы");
  EXPECT_EQ(At(2).Label, "");
}

}  // namespace

namespace {

TEST_F(RowsFixture, ARowShowsItsOwnTorrentAfterARemovalElsewhere) {
  Make(4);
  std::vector<uint64_t> ids = {ui::ListRowId(TorrentListView, 3)};
  ui::NoteSelection(TorrentListView, ids);
  std::vector<TorrentRow> rows;
  {
    std::lock_guard<plat::Mutex> lk(TorrentListMutex);
    OutGui_SnapshotTorrentList(rows);
    // A removal between the snapshot and the write: entry and row 1 go together.
    Torrents.erase(std::next(Torrents.begin(), 1));
    ui::ListDeleteRow(TorrentListView, 1);
  }
  // Four snapshot rows meet three list rows. Writing by index would put t1 into the row that now
  // belongs to t2; instead the removed torrent's texts go nowhere.
  OutGui_FillTorrentList(rows);
  ASSERT_EQ(ui::ListRowCount(TorrentListView), 3);
  EXPECT_EQ(ui::ListGetText(TorrentListView, 0, 0), "t0");
  EXPECT_EQ(ui::ListGetText(TorrentListView, 1, 0), "t2");
  EXPECT_EQ(ui::ListGetText(TorrentListView, 2, 0), "t3");
  std::vector<TorrentKeyLabel> sel;
  OutGui_GetSelectedTorrents(sel);
  ASSERT_EQ(sel.size(), 1u);
  // The selection follows the row itself: the selected torrent moved from index 3 to index 2 and
  // is still the one returned.
  EXPECT_EQ(sel[0].Key, Key(3));
  // A row not made yet (an entry ahead of its row) is skipped.
  {
    std::lock_guard<plat::Mutex> lk(TorrentListMutex);
    TorrentEntry e;
    e.DisplayName = "new";
    e.Meta.InfoHash = Key(9);
    Torrents.push_back(e);
    OutGui_SnapshotTorrentList(rows);
  }
  OutGui_FillTorrentList(rows);
  // The fill never adds a row for an entry that lacks one, and the rows already there keep their
  // own torrents.
  EXPECT_EQ(ui::ListRowCount(TorrentListView), 3);
  EXPECT_EQ(ui::ListGetText(TorrentListView, 2, 0), "t3");
}

// A removal (which does not take GuiListMutex) deletes a row while the fill writes it: the rest
// of that torrent's cells go nowhere, never onto the row that moved into its place.
TEST_F(RowsFixture, ARowDeletedWhileItIsWrittenTakesNoCellsOfItsTorrentElsewhere) {
  Make(3);
  // Only the torrent to be deleted is stopped, so its state text serves as a marker if it turns up
  // in another row.
  At(1).State = StateStopped;
  // Ids are read before the fill because the deletion shifts the indexes: afterwards index 1 means
  // the row that was at index 2.
  const uint64_t gone = ui::ListRowId(TorrentListView, 1);
  const uint64_t next = ui::ListRowId(TorrentListView, 2);
  std::vector<TorrentRow> rows;
  {
    std::lock_guard<plat::Mutex> lk(TorrentListMutex);
    OutGui_SnapshotTorrentList(rows);
  }
  ui::TakeChanges();
  std::vector<ui::Change> seen;
  bool deleted = false;
  ui::SetWakeHook([&] {
    for (ui::Change& c : ui::TakeChanges()) {
      // Decided before the change is moved into seen, and true only for the first cell written to
      // the doomed row. That places the deletion in the middle of the row's writes.
      const bool first = !deleted && c.kind == ui::Change::CellText && c.rowId == gone;
      seen.push_back(std::move(c));
      if (first) {
        // Set before the deletion, because the deletion may wake this same hook again and must not
        // be repeated from there.
        deleted = true;
        ui::ListDeleteRow(TorrentListView, 1);
      }
    }
  });
  OutGui_FillTorrentList(rows);
  ui::SetWakeHook(nullptr);
  // Without this check the loop below would pass even if the deletion had never happened.
  ASSERT_TRUE(deleted);
  for (const ui::Change& c : seen) {
    if (c.kind == ui::Change::CellText && c.rowId == next) {
      EXPECT_NE(c.text, OutGui_StateText(StateStopped)) << "column " << c.column;
    }
  }
  EXPECT_EQ(ui::ListGetText(TorrentListView, 1, 0), "t2");
  EXPECT_EQ(ui::ListGetText(TorrentListView, 1, 1), OutGui_StateText(StateDownloading));
}

}  // namespace
