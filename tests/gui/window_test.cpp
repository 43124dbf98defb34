/*
 * Drives the main window's layout and event handling without a real desktop. The tests call the
 * Window_ and Controls_ functions directly with hand-built events, then read back what the ui
 * layer recorded, the MainWindowLayout and Settings globals, and the list of ui::Change entries.
 * Those globals outlive a test, so the two fixtures reset the parts their tests lean on.
 * ui::TakeChanges and GuiRefreshSignal are used up by reading them, which is why several tests
 * drain them before the event they want to observe.
 */
#include <array>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/globals.h"
#include "core/hooks.h"
#include "core/service_thread.h"
#include "gui/controls.h"
#include "gui/layout.h"
#include "gui/window.h"
#include "platform/ui/form.h"
#include "platform/ui/ui.h"

namespace {

// Builds the smallest icon file the loader has to accept: a 6-byte header announcing one icon, a
// 16-byte directory entry and 8 bytes of picture. Entry byte 8 holds the picture size, 8, and byte
// 12 its offset, 6 + 16 = 22. Both must change if the pieces do.
std::string TinyIcon() {
  std::string b = {0, 0, 1, 0, 1, 0};
  std::string entry(16, '\0');
  entry[8] = 8;
  entry[12] = 22;
  return b + entry + std::string(8, 'x');
}

ui::Event Ev(int kind, int command = 0) {
  ui::Event e;
  e.window = MainWindow;
  e.kind = kind;
  e.command = command;
  return e;
}

// Starts each test from default settings, nothing paused and an empty ui layer. The layout's
// position, size and tab are not reset here, so a test that depends on them sets them itself.
class MainWindowEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::ResetForTests();
    Settings = SettingsRecord{};
    PauseAll = 0;
    MainWindowLayout.MainWinVisible = 1;
    MainWindowLayout.DomainsName = 1;
  }
  void TearDown() override { ui::ResetForTests(); }
  // Makes a tray available and then adds the icon. Tests call it midway, so the same event can be
  // checked first without a tray and then with one.
  static void WithTray() {
    ui::SetTrayAvailable(true);
    ui::TrayAdd(ImageTray);
  }
};

TEST_F(MainWindowEvents, LayoutIsCorrectedAsTheWindowOpens) {
  // The inputs come first and the expected results follow with an e prefix. Row one breaks every
  // limit at once, row two sits on the accepted edges (-200, -20, splitter 100, tab 6) and must
  // pass through unchanged.
  struct Case {
    int16_t x, y, w, h, split;
    uint8_t tab;
    int16_t ex, ey, ew, eh, esplit;
    uint8_t etab;
  } cases[] = {
      {-300, -30, 400, 200, 99, 7, 100, 100, 520, 300, 150, 0},
      {-200, -20, 700, 400, 100, 6, -200, -20, 700, 400, 100, 6},
      {10, 10, 2000, 1200, 300, 2, 10, 10, 520, 300, 300, 2},  // larger than the display
  };
  for (const Case& c : cases) {
    MainWindowLayout.WinX = c.x;
    MainWindowLayout.WinY = c.y;
    MainWindowLayout.WinW = c.w;
    MainWindowLayout.WinH = c.h;
    MainWindowLayout.SplitterPos = c.split;
    MainWindowLayout.TabPos = c.tab;
    // The arguments are the display size. In the third row 2000x1200 does not fit 1024x768, so the
    // size falls back to 520x300 while position, splitter and tab are kept.
    Window_CorrectLayout(1024, 768);
    EXPECT_EQ(MainWindowLayout.WinX, c.ex);
    EXPECT_EQ(MainWindowLayout.WinY, c.ey);
    EXPECT_EQ(MainWindowLayout.WinW, c.ew);
    EXPECT_EQ(MainWindowLayout.WinH, c.eh);
    EXPECT_EQ(MainWindowLayout.SplitterPos, c.esplit);
    EXPECT_EQ(MainWindowLayout.TabPos, c.etab);
  }
}

TEST_F(MainWindowEvents, CreationIsRecordedWithoutABridge) {
  // The icons must be loaded before the window is created, because creation is then expected to
  // place their image numbers in StateIcons. Slots 0 to 7 follow ImageStateFirst in order and slot
  // 8 stays -1.
  for (int image = ImageStateFirst; image <= ImageStateLast; ++image)
    ASSERT_TRUE(ui::ImageLoadIcon(image, TinyIcon()));
  MainWindowLayout.TabPos = 3;
  MainWindowLayout.MainWinVisible = 0;
  Window_CreateMainWindow();
  EXPECT_TRUE(ui::WindowBuilt(MainWindow));
  EXPECT_FALSE(ui::WindowVisible(MainWindow));  // built hidden
  for (int i = 0; i < 8; ++i) EXPECT_EQ(StateIcons[i], ImageStateFirst + i);  // image numbers
  EXPECT_EQ(StateIcons[8], -1);
  EXPECT_EQ(ui::GetText(12), "Доступно:");
  EXPECT_EQ(ui::GetText(41), "Коэфф. раздачи:");
  EXPECT_EQ(ui::GetText(42), "");
  EXPECT_EQ(ui::ShownTabPage(), 3);
  EXPECT_EQ(RequestedTab.load(), 3);
  // No tray: the window must be shown at start, since it could not be reached otherwise.
  EXPECT_EQ(MainWindowLayout.MainWinVisible.load(), 1);
  EXPECT_EQ(Window_ListColumns(TorrentListView).size(), 14u);
  EXPECT_EQ(Window_ListColumns(PeerListView).size(), 11u);
  EXPECT_STREQ(Window_ListColumns(TorrentListView)[13].Title, "Дата добавления");
}

TEST_F(MainWindowEvents, FlagsGoIntoThePeerListInStoreOrder) {
  std::array<int32_t, 110> flags;
  // The array is longer than FlagCount and prefilled with -1, so the check on the tail shows that
  // slots beyond the last flag are left untouched.
  flags.fill(-1);
  // Flag numbers run on from flags[0], which has to lie at or above ui::kFirstLayerImage.
  // Comparing the bytes of the first two pictures catches one picture being stored under several
  // numbers.
  Window_LoadFlagIcons(flags.data(), static_cast<int>(flags.size()));
  // Each flag keeps its own picture under a fresh image number, in store order.
  for (int i = 0; i < FlagCount; ++i) ASSERT_EQ(flags[i], flags[0] + i);
  EXPECT_GE(flags[0], ui::kFirstLayerImage);
  EXPECT_NE(ui::ImageBytes(flags[0]), ui::ImageBytes(flags[1]));
  for (int i = FlagCount; i < 110; ++i) EXPECT_EQ(flags[i], -1);
  EXPECT_EQ(ui::ListImageCount(PeerListView), FlagCount);
}

TEST_F(MainWindowEvents, ExitAndCloseBox) {
  // A result of 1 asks the caller to quit and 0 keeps the program running. The exit command gives
  // 1 whatever the close setting says.
  EXPECT_EQ(Window_MainWindowEvents(Ev(EventMenu, CmdExit)), 1);
  Settings.CloseTray = 0;
  EXPECT_EQ(Window_MainWindowEvents(Ev(EventClose)), 1);
  Settings.CloseTray = 1;  // but no tray: closing still quits
  EXPECT_EQ(Window_MainWindowEvents(Ev(EventClose)), 1);
  WithTray();
  ui::WindowShow(MainWindow, true);
  // With both the setting and a tray icon present, closing turns into hiding: the result is 0, and
  // MainWinVisible is cleared along with the window so that the saved state agrees with the
  // screen.
  EXPECT_EQ(Window_MainWindowEvents(Ev(EventClose)), 0);
  EXPECT_FALSE(ui::WindowVisible(MainWindow));
  EXPECT_EQ(MainWindowLayout.MainWinVisible.load(), 0);
}

// Hiding on minimise needs two things, the tray icon and Settings.MinimazeTray. The steps add them
// one at a time, and the window must stay visible until both hold.
TEST_F(MainWindowEvents, MinimiseToTrayOnlyWithATray) {
  ui::WindowShow(MainWindow, true);
  EXPECT_EQ(Window_MainWindowEvents(Ev(EventMinimize)), 0);
  EXPECT_TRUE(ui::WindowVisible(MainWindow));
  WithTray();
  Settings.MinimazeTray = 0;
  Window_MainWindowEvents(Ev(EventMinimize));
  EXPECT_TRUE(ui::WindowVisible(MainWindow));
  Settings.MinimazeTray = 1;
  Window_MainWindowEvents(Ev(EventMinimize));
  EXPECT_FALSE(ui::WindowVisible(MainWindow));
  EXPECT_EQ(MainWindowLayout.MainWinVisible.load(), 0);
}

TEST_F(MainWindowEvents, TrayItemsToggleWindowPauseAndNames) {
  // The ui layer was just reset, so the window starts out hidden and the first toggle shows it.
  // The second hides it again, which the double-click steps further down depend on.
  EXPECT_EQ(Window_MainWindowEvents(Ev(EventMenu, CmdToggleWindow)), 0);
  EXPECT_TRUE(ui::WindowVisible(MainWindow));
  EXPECT_EQ(MainWindowLayout.MainWinVisible.load(), 1);
  Window_MainWindowEvents(Ev(EventMenu, CmdToggleWindow));
  EXPECT_FALSE(ui::WindowVisible(MainWindow));
  EXPECT_EQ(MainWindowLayout.MainWinVisible.load(), 0);

  // The pause flag and the check mark in the tray menu have to move together, so both are read
  // after each toggle.
  Window_MainWindowEvents(Ev(EventMenu, CmdPauseAll));
  EXPECT_EQ(PauseAll.load(), 1);
  EXPECT_TRUE(ui::MenuChecked(TrayPopupMenu, CmdPauseAll));
  Window_MainWindowEvents(Ev(EventMenu, CmdPauseAll));
  EXPECT_EQ(PauseAll.load(), 0);
  EXPECT_FALSE(ui::MenuChecked(TrayPopupMenu, CmdPauseAll));

  // SetUp left DomainsName at 1, so this call brings the check mark into line with the layout. The
  // command then flips the value to 0 and must update the mark itself.
  Window_UpdatePeersMenuCheck();
  EXPECT_TRUE(ui::MenuChecked(PeersPopupMenu, CmdDomainNames));
  Window_MainWindowEvents(Ev(EventMenu, CmdDomainNames));
  EXPECT_EQ(MainWindowLayout.DomainsName.load(), 0);
  EXPECT_FALSE(ui::MenuChecked(PeersPopupMenu, CmdDomainNames));

  // The window is hidden at this point. With HideShowTray at 0 a double click leaves it so, and
  // with 1 the same event brings it back.
  Settings.HideShowTray = 0;
  Window_MainWindowEvents(Ev(EventTrayDoubleClick));
  EXPECT_FALSE(ui::WindowVisible(MainWindow));
  Settings.HideShowTray = 1;
  Window_MainWindowEvents(Ev(EventTrayDoubleClick));
  EXPECT_TRUE(ui::WindowVisible(MainWindow));
}

TEST_F(MainWindowEvents, SelectionAndBalloonState) {
  // Takes any permits left by earlier activity, so a later TryAcquire can succeed only because of
  // the selection event sent here.
  while (GuiRefreshSignal.TryAcquire()) {
  }
  ui::Event e = Ev(EventListSelection);
  e.control = TorrentListView;
  e.row = 4;
  Window_MainWindowEvents(e);
  EXPECT_EQ(SelectedTorrent.load(), 4);
  EXPECT_TRUE(GuiRefreshSignal.TryAcquire());
  // The event now names the peer list with row 1. SelectedTorrent must stay 4 and no refresh may
  // be signalled, which shows that the handler checks the control as well as the event kind.
  e.control = PeerListView;  // another list leaves the selection alone
  e.row = 1;
  Window_MainWindowEvents(e);
  EXPECT_EQ(SelectedTorrent.load(), 4);
  EXPECT_FALSE(GuiRefreshSignal.TryAcquire());

  Window_MainWindowEvents(Ev(EventBalloonShown));
  EXPECT_EQ(BalloonShown.load(), 1);
  Window_MainWindowEvents(Ev(EventBalloonEnded));
  EXPECT_EQ(BalloonShown.load(), 0);
}

TEST_F(MainWindowEvents, LogLineToClipboardAndSpeedPeriod) {
  // The blanks at both ends are to be trimmed while the double space between date and time
  // survives, so the expected clipboard text still contains it.
  ui::LogAppend("  [26/12/2026  07:00:00] —  text  ", ImageWarning);
  ui::LogAppend("   ", ImageWarning);
  // Discards the changes recorded by the two appends. The one entry counted below is then the
  // clipboard write for row 0.
  ui::TakeChanges();
  ui::Event e = Ev(EventListDoubleClick);
  e.control = LogListView;
  e.row = 0;
  Window_MainWindowEvents(e);
  e.row = 1;  // only blanks: the clipboard is left alone
  Window_MainWindowEvents(e);
  auto c = ui::TakeChanges();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].kind, ui::Change::Clipboard);
  EXPECT_EQ(c[0].text, "[26/12/2026  07:00:00] —  text");

  while (GuiRefreshSignal.TryAcquire()) {
  }
  ui::Event combo = Ev(EventComboChange);
  combo.control = SpeedPeriodCombo;
  combo.row = 2;
  Window_MainWindowEvents(combo);
  EXPECT_EQ(MainWindowLayout.Speed_CoboBox.load(), 2);
  EXPECT_TRUE(GuiRefreshSignal.TryAcquire());
  // Puts the global back by hand, since the fixture's SetUp does not touch this field.
  MainWindowLayout.Speed_CoboBox = 0;
}

// A page change takes two steps. The click stores the wanted page in RequestedTab, and
// Controls_SyncTabPage later makes it the shown one and updates ShownTab. In between the ui layer
// still reports -1, meaning no page has been shown since the reset.
TEST_F(MainWindowEvents, PageSwitchFollowsTheRequestOnceRefreshed) {
  ShownTab = 0;
  ui::Event e = Ev(EventTabChange);
  e.row = 4;
  Window_MainWindowEvents(e);  // the user's click only asks for the page
  EXPECT_EQ(RequestedTab.load(), 4);
  EXPECT_EQ(ui::ShownTabPage(), -1);
  Controls_SyncTabPage();  // the service thread, after filling it
  EXPECT_EQ(ui::ShownTabPage(), 4);
  EXPECT_EQ(ShownTab.load(), 4);
  // Pages run from 0 to 6. A request for 7 and a direct selection of -1 are both ignored, leaving
  // page 4 on display and in ShownTab.
  RequestedTab = 7;
  Controls_SyncTabPage();
  Controls_SelectTabPage(-1);
  EXPECT_EQ(ui::ShownTabPage(), 4);
  EXPECT_EQ(ShownTab.load(), 4);
}

TEST_F(MainWindowEvents, DroppedFilesSkipMissingAndEmptyOnes) {
  auto dir = std::filesystem::temp_directory_path() / "kv_drop_test";
  std::filesystem::create_directories(dir);
  auto write = [&](const char* name, const std::string& body) {
    std::ofstream(dir / name, std::ios::binary) << body;
    return (dir / name).string();
  };
  std::string a = write("a.torrent", "d4:infod");
  std::string empty = write("b.torrent", "");
  std::string c = write("c.torrent", "x");
  // Static storage lets the hook below use the list without capturing anything. It also survives a
  // repeated run of the test, hence the clear.
  static std::vector<std::string> added;
  added.clear();
  auto saved = Hooks.AddTorrentThread;
  Hooks.AddTorrentThread = [](const std::string& p) {
    added.push_back(p);
    return true;
  };
  ui::Event e = Ev(EventDrop);
  // Mixes two usable files with an empty one, a missing one and a directory. Just a and c may
  // reach the hook, in drop order. The content is not examined at this stage, as the single byte
  // in c.torrent shows.
  e.files = {a, empty, (dir / "missing.torrent").string(), dir.string(), c};
  EXPECT_EQ(Window_MainWindowEvents(e), 0);
  Hooks.AddTorrentThread = saved;
  EXPECT_EQ(added, (std::vector<std::string>{a, c}));
  std::filesystem::remove_all(dir);
}

}  // namespace

namespace {

// Covers applying a stored arrangement to a new window. MainWindowLayout is shared by the whole
// process, so TearDown writes back ordinary values, sparing later tests the broken ones used here.
class MainWindowLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::ResetForTests();
    MainWindowLayout.TorrentColumnWidths.fill(0);
    for (int i = 0; i < 14; ++i) MainWindowLayout.TorrentColumnOrder[i] = i;
  }
  void TearDown() override {
    MainWindowLayout.TorrentColumnWidths.fill(0);
    for (int i = 0; i < 14; ++i) MainWindowLayout.TorrentColumnOrder[i] = i;
    MainWindowLayout.WinX = MainWindowLayout.WinY = 100;
    MainWindowLayout.WinW = 700;
    MainWindowLayout.WinH = 400;
    MainWindowLayout.SplitterPos = 120;
    MainWindowLayout.TabPos = 0;
    MainWindowLayout.State = 0;
    MainWindowLayout.TrackerColumnOrder = {0, 1, 2, 3, 4};
    ui::ResetForTests();
  }
};

TEST_F(MainWindowLayoutTest, TheSavedArrangementIsAppliedCorrected) {
  // The display size has to be set before the window is created, because the stored position and
  // size are corrected against it. A width of 900 fits into 1024 and is kept, while the height of
  // 200 is raised to 300.
  ui::SetScreenSize(1024, 768);
  MainWindowLayoutRecord& l = MainWindowLayout;
  l.WinX = -300;
  l.WinY = 40;
  l.WinW = 900;
  l.WinH = 200;
  l.SplitterPos = 99;
  l.TabPos = 9;
  l.State = 2;
  l.TorrentColumnWidths[0] = 3;    // 3 or less keeps the built-in width
  l.TorrentColumnWidths[1] = 250;
  l.TorrentColumnOrder[0] = 1;
  l.TorrentColumnOrder[1] = 0;
  // Column 0 appears twice and column 4 is absent. Applying such an order would lose a column, so
  // no order change may be recorded for the tracker list.
  l.TrackerColumnOrder = {0, 0, 1, 2, 3};  // not a permutation: not applied
  Window_CreateMainWindow();
  ui::Placement p;
  ASSERT_TRUE(ui::WindowPlacement(MainWindow, &p));
  EXPECT_EQ(p.x, 100);
  EXPECT_EQ(p.y, 40);
  EXPECT_EQ(p.width, 900);
  EXPECT_EQ(p.height, 300);
  EXPECT_TRUE(p.maximized);
  auto form = ui::FormOf(MainWindow);
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(form->Find(MainSplitter)->value, 150);
  EXPECT_EQ(form->Find(DetailTabs)->value, 0);
  EXPECT_EQ(ui::ShownTabPage(), 0);
  EXPECT_EQ(ui::WindowTitle(MainWindow), "Kestavine 1.2 x64");
  std::vector<ui::Change> widths, orders;
  // Creation records many kinds of change, so the widths and orders are picked out. Only torrent
  // column 1 has a stored width above 3, which leaves exactly one width entry.
  for (const ui::Change& c : ui::TakeChanges()) {
    if (c.kind == ui::Change::ColumnWidth) widths.push_back(c);
    if (c.kind == ui::Change::ColumnOrder) orders.push_back(c);
  }
  ASSERT_EQ(widths.size(), 1u);
  EXPECT_EQ(widths[0].control, TorrentListView);
  EXPECT_EQ(widths[0].column, 1);
  EXPECT_EQ(widths[0].value, 250);
  bool torrentOrder = false, trackerOrder = false;
  for (const ui::Change& c : orders) {
    if (c.control == TorrentListView) torrentOrder = c.ints[0] == 1 && c.ints[1] == 0;
    if (c.control == TrackerListView) trackerOrder = true;
  }
  EXPECT_TRUE(torrentOrder);
  EXPECT_FALSE(trackerOrder);
  EXPECT_EQ(ui::ListColumns(TorrentListView).size(), 14u);
  EXPECT_EQ(ui::GetText(41), "Коэфф. раздачи:");
}

TEST_F(MainWindowLayoutTest, PageSizeAndInfoPanelFollowTheirSizeEvents) {
  Window_CreateMainWindow();
  auto size = [](int control, int w, int h) {
    ui::Event e;
    e.window = MainWindow;
    e.kind = EventSize;
    e.control = control;
    // Packs width and height into one value as the size event carries them, width above bit 16 and
    // height below. The height must therefore stay under 65536 or it would spill into the width.
    e.value = (int64_t(w) << 16) | h;
    return e;
  };
  DetailPageWidth = 500;
  DetailPageHeight = 200;
  Window_LayoutEvent(size(DetailTabs, 0, 8000));  // out of range: kept
  EXPECT_EQ(DetailPageWidth.load(), 500);
  EXPECT_EQ(DetailPageHeight.load(), 200);
  Window_LayoutEvent(size(DetailTabs, 0, 300));  // a page of no width publishes no size at all
  EXPECT_EQ(DetailPageWidth.load(), 500);
  EXPECT_EQ(DetailPageHeight.load(), 200);
  Window_LayoutEvent(size(DetailTabs, 640, 7999));
  EXPECT_EQ(DetailPageWidth.load(), 640);
  EXPECT_EQ(DetailPageHeight.load(), 7999);

  // Three columns sharing a panel 744 wide: W = 740, T = 246.
  Window_LayoutEvent(size(InfoPanel, 744, 300));
  struct Want {
    int id, x, width;
  } wants[] = {{19, 2, 740}, {25, 2, 740}, {42, 98, 142}, {34, 246, 88}, {47, 336, 141},
               {39, 483, 100}, {52, 585, 153}, {55, 120, 620}, {20, 8, 88}};
  for (const Want& w : wants) {
    int x = 0, y = 0, width = 0, height = 0;
    ASSERT_TRUE(ui::ControlBox(w.id, &x, &y, &width, &height)) << w.id;
    EXPECT_EQ(x, w.x) << w.id;
    EXPECT_EQ(width, w.width) << w.id;
  }
  // The same width again moves nothing.
  ui::TakeChanges();
  // Only the height differs from the previous event. The panel's boxes depend on its width, so an
  // empty change list shows that needless moves are skipped.
  Window_LayoutEvent(size(InfoPanel, 744, 200));
  EXPECT_TRUE(ui::TakeChanges().empty());
}

}  // namespace
