// Forms rendered by the bridge offscreen: events come back as records, what the user does is
// read back through ui:: on a worker, several instances of one kind live at once, and the main
// window's selection follows its rows while a worker inserts and deletes.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QStyle>
#include <QStyleOptionButton>
#include <QHeaderView>
#include <QIcon>
#include <QImage>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSplitter>
#include <QTabBar>
#include <QSpinBox>
#include <QSplitter>
#include <QStatusBar>
#include <QTableView>
#include <QToolBar>
#include <QScrollBar>
#include <QTreeWidget>
#include <QWheelEvent>
#include <QWindow>

#include <thread>

#include <gtest/gtest.h>

#include "core/globals.h"
#include "core/misc.h"
#include "core/service_thread.h"
#include "core/settings.h"
#include "gui/controls.h"
#include "gui/forms.h"
#include "gui/settings_window.h"
#include "gui/window.h"
#include "platform/qt/bridge.h"
#include "platform/qt/state.h"
#include "platform/ui/form.h"
#include "platform/ui/image.h"
#include "platform/ui/ui.h"
#include "resources/icon_stores.h"
#include "tests/qt/qt_start.h"

namespace {

// An event handler that keeps every record.
struct Recorder : ui::LoopDriver {
  // Kept in order of arrival and only ever grown here. A test that wants just the records of its
  // next step clears it first.
  std::vector<ui::Event> events;
  // No handler is run from here, nor from Pump, so a recorded event has no effect on the program
  // by itself. Tests that need the reaction pass the records on by hand, as with
  // Window_LayoutEvent and Window_SettingsEvents.
  void Run(const ui::EventHandler&) override {}
  void Pump(int) override {}
  void Quit() override {}
  void PostEvent(const ui::Event& e) override { events.push_back(e); }
  // Returns copies in arrival order, so the result stays valid while more events come in or the
  // record is cleared.
  std::vector<ui::Event> Of(int kind) const {
    std::vector<ui::Event> out;
    for (const ui::Event& e : events)
      if (e.kind == kind) out.push_back(e);
    return out;
  }
};

// Each test gets a fresh recorder, but the windows live in the process and not in the fixture. So
// a test destroys the dialogs it opened and hides the main window before it ends.
class Forms : public ::testing::Test {
 protected:
  // Runs once for all tests of the suite: Qt allows one application object at a time.
  static void SetUpTestSuite() { QtTest_Start(); }
  void SetUp() override {
    recorder = std::make_shared<Recorder>();
    old = nullptr;
    ui::SetLoopDriver(recorder);
  }
  void TearDown() override { ui::SetLoopDriver(nullptr); }
  // Several passes, because handling one event may post the next. Objects given to deleteLater are
  // not freed by this when no event loop is running; tests that need them gone send the
  // DeferredDelete events themselves.
  static void Spin() {
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }
  std::shared_ptr<Recorder> recorder;
  std::shared_ptr<ui::LoopDriver> old;
};

// Shared by all dialogs built here. The instance alone tells them apart, so two that are open
// together need different instances.
constexpr int kDialogKind = 40;

// Only describes the dialog; nothing exists on screen until FormOpen. The numbers 1 to 9 are local
// to the form, and ControlNumber turns them into the ones the ui:: calls take. Negative positions
// and sizes count back from the parent's right or bottom edge, so a test can change or add fields
// before opening the form.
ui::Form Dialog(int instance) {
  ui::Form f;
  f.kind = kDialogKind;
  f.instance = instance;
  f.title = "Добавление торрента";
  f.width = 360;
  f.height = 240;
  f.icon = ImageAddTorrent;
  // A width of -4 puts the right edge 4 pixels before the parent's: in a parent 360 wide the group
  // runs from 4 to 356, which is 352 pixels.
  ui::FormControl group(ui::ControlKind::Group, 1, 4, 4, -4, 120, "Куда");
  ui::FormControl path(ui::ControlKind::Edit, 2, 8, 20, -8, 22);
  // The local number of the group, not the result of ControlNumber. From here on the position
  // counts from the group's corner: 8 on the left and -8 on the right leave 352 - 16 = 336 pixels.
  path.parent = 1;
  // The ampersand is there on purpose: Qt reads a single one in a check box text as the mark of a
  // shortcut letter.
  ui::FormControl start(ui::ControlKind::Check, 3, 8, 50, 200, 20, "Запустить & проверить");
  start.parent = 1;
  ui::FormControl where(ui::ControlKind::Combo, 4, 8, 76, 160, 22);
  where.parent = 1;
  where.items = {"Папка торрента", "Другая"};
  // The first test depends on this range: it spins to 7, which is inside 1 to 9, and later lowers
  // the maximum to 5.
  ui::FormControl count(ui::ControlKind::Spin, 5, 180, 76, 60, 22);
  count.parent = 1;
  count.minimum = 1;
  count.maximum = 9;
  count.value = 2;
  ui::FormControl files(ui::ControlKind::Tree, 6, 4, 130, -4, 70, "", ui::FlagCheckBoxes);
  // An x of -170 means 170 pixels left of the right edge: 190 in a parent 360 wide. The button
  // ends at 270, and the next one starts at 274.
  ui::FormControl ok(ui::ControlKind::Button, 7, -170, -30, 80, 24, "OK", ui::FlagDefault);
  ui::FormControl cancel(ui::ControlKind::Button, 8, -86, -30, 80, 24, "Отмена");
  // Looks like markup so that a label guessing its text format would show bold text instead of the
  // tags.
  ui::FormControl note(ui::ControlKind::Static, 9, 4, 206, 150, 18, "<b>не разметка</b>");
  f.controls = {ok, cancel, group, path, start, where, count, files, note};  // children first too
  return f;
}

// Null both when the number has no widget and when the widget is of another type, so an ASSERT_NE
// on the result checks existence and type together.
template <typename T>
T* Widget(int control) {
  return qobject_cast<T*>(qtbridge::ControlWidget(control));
}

// Goes through one dialog's life in order: build, act as the user, read the state back on a
// worker, check the records, then write from the program and expect no new record. The later
// counts are exact, so an extra user action added in the middle changes them.
TEST_F(Forms, ATableIsBuiltAndItsEventsComeBackAsRecords) {
  ui::Form f = Dialog(0);
  const int w = f.Number();
  ui::FormOpen(f);
  ui::WindowShow(w, true);
  // Parent 0 makes a top-level item, and the returned id serves as the parent of the next one.
  // Both items start ticked, so unticking the file later is a real change.
  uint64_t dir = ui::TreeAddItem(f.ControlNumber(6), 0, "папка", ImageFolder, 1);
  uint64_t file = ui::TreeAddItem(f.ControlNumber(6), dir, "a.mkv", ui::ListExtensionIcon(0, "mkv"), 1);
  Spin();
  QWidget* win = qtbridge::WindowWidget(w);
  ASSERT_NE(win, nullptr);
  EXPECT_TRUE(win->isVisible());
  EXPECT_EQ(win->windowTitle(), QString::fromUtf8("Добавление торрента"));
  auto* label = Widget<QLabel>(f.ControlNumber(9));
  ASSERT_NE(label, nullptr);
  // With Qt's automatic format the tags in this text would be taken as rich text.
  EXPECT_EQ(label->textFormat(), Qt::PlainText);
  // Boxes with margins follow the window's edges; children sit inside their group.
  auto* edit = Widget<QLineEdit>(f.ControlNumber(2));
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(edit->parentWidget(), qtbridge::ControlWidget(f.ControlNumber(1)));
  // 8 pixels of margin on each side of the group make the 16.
  EXPECT_EQ(edit->width(), qtbridge::ControlWidget(f.ControlNumber(1))->width() - 16);
  auto* ok = Widget<QPushButton>(f.ControlNumber(7));
  ASSERT_NE(ok, nullptr);
  // Checked against the parent's actual width, not the 360 asked for, so it holds whatever size
  // the window got.
  EXPECT_EQ(ok->x(), ok->parentWidget()->width() - 170);
  auto* check = Widget<QCheckBox>(f.ControlNumber(3));
  ASSERT_NE(check, nullptr);
  // The doubled ampersand is how Qt draws one literal ampersand. With a single one the character
  // after it would become a shortcut and the sign would vanish.
  EXPECT_EQ(check->text(), QString::fromUtf8("Запустить && проверить"));

  // The user types, ticks, picks, spins, presses and ticks a file off.
  edit->setFocus();
  // The line edit inserts the text an event carries, so key code 0 is enough and no Cyrillic key
  // codes are needed. sendEvent delivers before it returns, which is why an event on the stack
  // will do.
  for (QChar ch : QString::fromUtf8("/загрузки")) {
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(ch));
    QApplication::sendEvent(edit, &press);
  }
  check->click();
  auto* combo = Widget<QComboBox>(f.ControlNumber(4));
  ASSERT_NE(combo, nullptr);
  // Qt emits activated only when a user picks an item, not on a change made by code, so the next
  // line emits it by hand. The two together must give a single EventComboChange.
  combo->setCurrentIndex(1);
  emit combo->activated(1);
  Widget<QSpinBox>(f.ControlNumber(5))->setValue(7);
  ok->click();
  auto* tree = Widget<QTreeWidget>(f.ControlNumber(6));
  ASSERT_NE(tree, nullptr);
  ASSERT_EQ(tree->topLevelItemCount(), 1);
  ASSERT_EQ(tree->topLevelItem(0)->childCount(), 1);
  EXPECT_FALSE(tree->topLevelItem(0)->child(0)->icon(0).isNull());
  // The second toggle of the test, after the check box. The folder above the file adds no toggle
  // record of its own, as the count of two below shows.
  tree->topLevelItem(0)->child(0)->setCheckState(0, Qt::Unchecked);
  QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(win, &esc);
  // Asks to close as the close box does. The window must still be there afterwards, because only a
  // record goes out and nobody here acts on it.
  win->close();
  Spin();

  std::string text;
  int ticked = 0, picked = 0, spun = 0;
  ui::TreeItem item;
  // The reads happen off the GUI thread, as the program's workers do them. The join in the same
  // statement makes the captured locals ready before the checks below read them.
  std::thread([&] {
    text = ui::GetText(f.ControlNumber(2));
    ticked = ui::GetValue(f.ControlNumber(3));
    picked = ui::GetValue(f.ControlNumber(4));
    spun = ui::GetValue(f.ControlNumber(5));
    ui::TreeGetItem(f.ControlNumber(6), file, &item);
  }).join();
  EXPECT_EQ(text, "/загрузки");
  EXPECT_EQ(ticked, 1);
  EXPECT_EQ(picked, 1);
  EXPECT_EQ(spun, 7);
  EXPECT_EQ(item.checked, 0);

  // Typing may give a record per character, so only the last one is compared: it has to hold the
  // whole text.
  auto edits = recorder->Of(ui::EventEditChange);
  ASSERT_FALSE(edits.empty());
  EXPECT_EQ(edits.back().text, "/загрузки");
  EXPECT_EQ(edits.back().window, w);
  // Records come in the order of the actions, so the check box is at 0 and the tree item at 1. The
  // tree's record names its item through rowId.
  ASSERT_EQ(recorder->Of(ui::EventToggle).size(), 2u);
  EXPECT_EQ(recorder->Of(ui::EventToggle)[0].control, f.ControlNumber(3));
  EXPECT_EQ(recorder->Of(ui::EventToggle)[1].rowId, file);
  ASSERT_EQ(recorder->Of(ui::EventComboChange).size(), 1u);
  EXPECT_EQ(recorder->Of(ui::EventComboChange)[0].value, 1);
  // One click only: ticking the check box came back as a toggle and not as a click too.
  ASSERT_EQ(recorder->Of(ui::EventClick).size(), 1u);
  EXPECT_EQ(recorder->Of(ui::EventClick)[0].control, f.ControlNumber(7));
  ASSERT_EQ(recorder->Of(ui::EventKey).size(), 1u);
  EXPECT_EQ(recorder->Of(ui::EventKey)[0].command, ui::KeyEscape);
  ASSERT_EQ(recorder->Of(ui::EventClose).size(), 1u);
  EXPECT_TRUE(win->isVisible());  // the close box only asks

  // The program's own writes are no user events.
  size_t before = recorder->events.size();
  ui::SetText(f.ControlNumber(2), "/srv");
  ui::SetValue(f.ControlNumber(3), 0);
  // Replaces the items while the second one is chosen, which can move the combo's index; even so
  // no record may appear.
  ui::ComboSetItems(f.ControlNumber(4), {"x", "y", "z"});
  // The value was 7, so the new maximum forces it down to 5. That is a change the user did not
  // make, and it must stay silent as well.
  ui::SpinSetRange(f.ControlNumber(5), 1, 5);
  Spin();
  EXPECT_EQ(recorder->events.size(), before);
  EXPECT_EQ(edit->text(), "/srv");
  EXPECT_FALSE(check->isChecked());
  EXPECT_EQ(combo->count(), 3);
  EXPECT_EQ(Widget<QSpinBox>(f.ControlNumber(5))->value(), 5);
  ui::DestroyWindow(w);
  Spin();
}

// Both forms use the same local numbers, so this fails if a text, a click or a destroy reaches a
// control by its local number alone.
TEST_F(Forms, TwoInstancesOfOneKindLiveAtOnce) {
  ui::Form a = Dialog(1), b = Dialog(2);
  ui::FormOpen(a);
  ui::FormOpen(b);
  ui::SetText(a.ControlNumber(2), "/a");
  ui::SetText(b.ControlNumber(2), "/b");
  ui::WindowShow(a.Number(), true);
  ui::WindowShow(b.Number(), true);
  Spin();
  QWidget* wa = qtbridge::WindowWidget(a.Number());
  QWidget* wb = qtbridge::WindowWidget(b.Number());
  ASSERT_TRUE(wa && wb);
  EXPECT_NE(wa, wb);
  EXPECT_EQ(Widget<QLineEdit>(a.ControlNumber(2))->text(), "/a");
  EXPECT_EQ(Widget<QLineEdit>(b.ControlNumber(2))->text(), "/b");
  Widget<QPushButton>(b.ControlNumber(8))->click();
  auto clicks = recorder->Of(ui::EventClick);
  ASSERT_EQ(clicks.size(), 1u);
  // The button has the same local number in both dialogs; the window number in the record is what
  // tells which one was pressed.
  EXPECT_EQ(clicks[0].window, b.Number());
  // The kind and the instance can be worked out from the window number alone, so a handler needs
  // no table of open dialogs.
  EXPECT_EQ(ui::WindowKind(clicks[0].window), kDialogKind);
  EXPECT_EQ(ui::WindowInstance(clicks[0].window), 2);

  ui::DestroyWindow(b.Number());
  Spin();
  // Spin does not carry out deferred deletes outside a running event loop, so they are sent here
  // before the lookups are expected to find nothing.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(qtbridge::WindowWidget(b.Number()), nullptr);
  EXPECT_EQ(qtbridge::ControlWidget(b.ControlNumber(2)), nullptr);
  // Reading a control of a destroyed window gives an empty text and no failure, which matters to a
  // worker that asks just after the user closed the dialog.
  EXPECT_EQ(ui::GetText(b.ControlNumber(2)), "");
  EXPECT_EQ(Widget<QLineEdit>(a.ControlNumber(2))->text(), "/a");
  EXPECT_TRUE(wa->isVisible());
  ui::DestroyWindow(a.Number());
  Spin();
}

// Follows one torrent by its text. It starts in row 4; deleting row 1 moves it to 3, and the two
// inserts at 0 move it to 5. A selection kept as a bare row number would end up on another
// torrent.
TEST_F(Forms, MainWindowSelectionStaysWithItsTorrent) {
  Window_BuildPopupMenus();
  Window_CreateMainWindow();
  ui::WindowShow(MainWindow, true);
  Spin();
  // The row numbers below count from an empty list.
  ui::ListClear(TorrentListView);
  for (int i = 0; i < 8; ++i) {
    int r = ui::ListAppendRow(TorrentListView);
    ui::ListSetText(TorrentListView, r, 0, "torrent" + std::to_string(i));
  }
  Spin();
  auto* view = Widget<QTableView>(TorrentListView);
  ASSERT_NE(view, nullptr);
  // Goes through the view and not through ui::, so it counts as the user's action and leaves a
  // selection record.
  view->selectRow(4);  // the user's click
  std::thread worker([] {
    ui::ListDeleteRow(TorrentListView, 1);
    ui::ListInsertRow(TorrentListView, 0);
    ui::ListInsertRow(TorrentListView, 0);
  });
  worker.join();
  // Read before the next Spin on purpose: the program's answer has to be right at once, without
  // waiting for the view to catch up.
  std::vector<int> sel = ui::ListSelectedRows(TorrentListView);
  ASSERT_EQ(sel.size(), 1u);
  EXPECT_EQ(ui::ListGetText(TorrentListView, sel[0], 0), "torrent4");
  Spin();  // the view follows too
  QModelIndexList shown = view->selectionModel()->selectedRows();
  ASSERT_EQ(shown.size(), 1);
  EXPECT_EQ(shown[0].data().toString(), "torrent4");
  EXPECT_EQ(ui::ListSelectedRows(TorrentListView), std::vector<int>{shown[0].row()});
  // The record was made when the torrent stood in another row, yet its rowId still matches. The id
  // belongs to the row and does not shift with inserts and deletes, unlike the row number.
  auto selections = recorder->Of(ui::EventListSelection);
  ASSERT_FALSE(selections.empty());
  EXPECT_EQ(selections[0].rowId, ui::ListRowId(TorrentListView, sel[0]));

  // The state icon a row names is the image's own picture in the model.
  ui::ListSetImage(TorrentListView, sel[0], StateIcons[ImageSeeding - ImageStateFirst]);
  Spin();
  QIcon shownIcon = view->model()->index(shown[0].row(), 0).data(Qt::DecorationRole).value<QIcon>();
  ASSERT_FALSE(shownIcon.isNull());
  // Compared as pixels, since QIcon has no equality test. The paused picture below must differ, or
  // a match here would prove little.
  EXPECT_EQ(shownIcon.pixmap(16, 16).toImage(), qtbridge::ImageIcon(ImageSeeding).pixmap(16, 16).toImage());
  EXPECT_NE(shownIcon.pixmap(16, 16).toImage(), qtbridge::ImageIcon(ImagePaused).pixmap(16, 16).toImage());
  ui::WindowShow(MainWindow, false);
  ui::ListClear(TorrentListView);
  Spin();
}

// Guards the main window's description as a whole: a menu, tool button, status label or column
// added to the program has to be counted here too.
TEST_F(Forms, MainWindowIsDescribedWhole) {
  Window_CreateMainWindow();
  Spin();
  QMainWindow* w = qtbridge::MainWindowWidget();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->windowTitle(), QString::fromUtf8("Kestavine 1.2 x64"));
  QStringList menus;
  for (QAction* a : w->menuBar()->actions()) menus << a->text();
  EXPECT_EQ(menus, (QStringList{QString::fromUtf8("Файл"), QString::fromUtf8("Настройка"),
                                QString::fromUtf8("Помощь")}));
  auto* tb = w->findChild<QToolBar*>();
  ASSERT_NE(tb, nullptr);
  int buttons = 0;
  // Separators are actions as well, without an icon, so they are left out of both the count and
  // the icon check.
  for (QAction* a : tb->actions())
    if (!a->isSeparator()) {
      ++buttons;
      EXPECT_FALSE(a->icon().isNull()) << a->toolTip().toStdString();
    }
  EXPECT_EQ(buttons, 7);
  // Direct children only, so that a label inside another status bar widget is not counted.
  EXPECT_EQ(w->statusBar()->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly).size(), 5);
  EXPECT_NE(qtbridge::ControlWidget(PortStatusIcon), nullptr);
  EXPECT_EQ(qtbridge::ListModel(TorrentListView)->columnCount(), 14);
  EXPECT_EQ(qtbridge::ListModel(PeerListView)->columnCount(), 11);
  // Columns count from 0, so 13 is the last of the 14.
  EXPECT_EQ(qtbridge::ListModel(TorrentListView)->headerData(13, Qt::Horizontal).toString(),
            QString::fromUtf8("Дата добавления"));
  // Controls of the main window are looked up by their plain numbers here; there is no Form object
  // to ask for ControlNumber.
  auto* caption = Widget<QLabel>(19);
  ASSERT_NE(caption, nullptr);
  EXPECT_TRUE(caption->font().bold());
  EXPECT_EQ(caption->font().family(), "DejaVu Sans");
  EXPECT_EQ(Widget<QLabel>(41)->text(), QString::fromUtf8("Коэфф. раздачи:"));
  auto* scroll = qobject_cast<QScrollArea*>(qtbridge::ControlWidget(InfoPanel));
  ASSERT_NE(scroll, nullptr);
  EXPECT_EQ(scroll->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_FALSE(Widget<QComboBox>(SpeedPeriodCombo)->isEnabled());
  // Neither pane of the splitter can be dragged below 100 pixels.
  auto* split = qobject_cast<QSplitter*>(qtbridge::ControlWidget(MainSplitter));
  ASSERT_NE(split, nullptr);
  split->resize(600, 500);
  // Asks for 10 pixels for the upper pane, then for the lower one, so that both minimums are tried
  // and not only the first.
  for (QList<int> asked : {QList<int>{10, 486}, QList<int>{486, 10}}) {
    split->setSizes(asked);
    EXPECT_GE(split->sizes().value(0), 100);
    EXPECT_GE(split->sizes().value(1), 100);
  }
}

// A painter may answer false when it cannot get its data. The test shows that the cell is then
// asked for again and the later picture reaches the screen.
TEST_F(Forms, CellPaintersDrawIntoTheirColumn) {
  Window_CreateMainWindow();
  ui::WindowShow(MainWindow, true);
  ui::ListClear(FilesListView);
  int r = ui::ListAppendRow(FilesListView);
  ui::ListSetText(FilesListView, r, 0, "a");
  // busy starts at 1 and exchange(0) returns the old value, so the first call declines and the
  // calls after it paint. The painter holds references to both counters, which is why it is taken
  // off before the test returns.
  std::atomic<int> calls{0}, busy{1};
  ui::ListSetCellPainter(FilesListView, 6, [&](const ui::CellPaint& p) {
    ++calls;
    if (busy.exchange(0)) return false;  // the data lock was taken: draw nothing, ask again
    p.image->Fill(0, 0, p.width, p.height, 0xff00ff00u);
    return true;
  });
  // A view on a page that is not the current one is not painted on screen.
  ui::SelectTabPage(PageFiles);
  Spin();
  auto* view = Widget<QTableView>(FilesListView);
  ASSERT_NE(view, nullptr);
  // The grab covers just the view's own area, so the sampled cell has to lie inside these 800 by
  // 200 pixels.
  view->resize(800, 200);
  QImage shot = view->grab().toImage();
  EXPECT_GE(calls.load(), 1);
  // Gives the repeat up to 20 short rounds and stops as soon as the second call has come, so a
  // quick machine does not wait. The grab is renewed each time, because the first picture may
  // predate the painted cell.
  for (int i = 0; i < 20 && calls.load() < 2; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    shot = view->grab().toImage();
  }
  EXPECT_GE(calls.load(), 2);  // drawn again after the busy answer
  QRect cell = view->visualRect(view->model()->index(r, 6));
  // visualRect counts from the viewport, but the grab also holds the headers around it. Without
  // the mapping the sampled pixel would be off by their size.
  QPoint inside = view->viewport()->mapTo(view, cell.center());
  // Masks the alpha byte away, so only the colour is compared.
  EXPECT_EQ(shot.pixel(inside) & 0xffffffu, 0x00ff00u);
  // The lambda refers to locals of this test; a repaint after the return would call it with dead
  // references.
  ui::ListSetCellPainter(FilesListView, 6, nullptr);
  ui::WindowShow(MainWindow, false);
  Spin();
}

}  // namespace

namespace {

// The same text is measured and drawn off the GUI thread, then compared with what the fixed-cell
// fallback would give.
TEST_F(Forms, ImagesDrawRealTextOnAWorkerOnceTheBridgeIsUp) {
  ui::Font f;
  f.pixelSize = 12;
  ui::TextSize ext{};
  // White backgrounds, so anything not white counts as ink below.
  ui::Image img(120, 40, 0xffffffffu), up(40, 120, 0xffffffffu);
  std::thread([&] {
    ext = ui::Image::TextExtent("Доступно 42 %", f);
    img.Text(2, 2, "Доступно 42 %", 0xff000000u, f);
    up.TextUp(2, 2, "Доступно", 0xff000000u, f);
  }).join();
  // A real font: not the fixed cells of the software text.
  EXPECT_NE(ext.width, 13 * ui::SoftwareCellWidth(f));
  EXPECT_GT(ext.width, 40);
  EXPECT_GE(ext.height, 12);
  // Counts the pixels of a rectangle that are not white, the end row and column excluded. Soft
  // grey edges count as ink too.
  auto inked = [](const ui::Image& im, int x0, int y0, int x1, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) n += (im.Pixel(x, y) & 0xffffff) != 0xffffff;
    return n;
  };
  EXPECT_GT(inked(img, 0, 0, 120, 20), 20);
  // Text 12 pixels high that starts at row 2 has to end well before row 25. Ink below that would
  // mean a wrong size or a wrong origin.
  EXPECT_EQ(inked(img, 0, 25, 120, 40), 0);
  // Turned text stands in a column as wide as the font is high.
  EXPECT_GT(inked(up, 0, 0, 20, 120), 20);
  EXPECT_EQ(inked(up, 25, 0, 40, 120), 0);
}

// The recorder takes the size events that the main loop would hand to the layout code, so this
// test passes them on itself before it checks any width. The parts build on each other: scrolling,
// layout, a page that holds the whole panel, then the tab strip.
TEST_F(Forms, TheInfoPanelScrollsByWholeWheelNotches) {
  Window_CreateMainWindow();
  ui::WindowShow(MainWindow, true);
  ui::SelectTabPage(PageGeneral);
  Spin();
  auto* scroll = qobject_cast<QScrollArea*>(qtbridge::ControlWidget(InfoPanel));
  ASSERT_NE(scroll, nullptr);
  QWidget* win = qtbridge::MainWindowWidget();
  win->resize(760, 420);  // a new size: the panel hears it
  Spin();
  // Qt counts 120 units to a wheel notch, positive when turned away from the user. The event goes
  // to the viewport, since that is the widget under the pointer.
  auto wheel = [&](int delta) {
    QPoint at = scroll->viewport()->rect().center();
    QWheelEvent e(at, scroll->viewport()->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton,
                  Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(scroll->viewport(), &e);
  };
  scroll->verticalScrollBar()->setValue(0);
  wheel(60);
  EXPECT_EQ(scroll->verticalScrollBar()->value(), 0);  // half a notch: nothing
  // Two notches down. The half notch before must not be carried over: 60 - 240 = -180 would be one
  // whole notch and give 20 instead of 40.
  wheel(-240);
  // A panel with less than 40 pixels to scroll stops at its maximum; the next check makes sure
  // there is something to scroll at all.
  EXPECT_EQ(scroll->verticalScrollBar()->value(), std::min(40, scroll->verticalScrollBar()->maximum()));
  EXPECT_GT(scroll->verticalScrollBar()->maximum(), 0);
  // The texts take the width: three columns, the third at two thirds (the size events go
  // through the window's layout routine as the main loop would send them).
  Spin();
  // Of returns a copy, so events recorded while the layout runs do not disturb this loop.
  for (const ui::Event& e : recorder->Of(ui::EventSize)) Window_LayoutEvent(e);
  Spin();
  int panel = scroll->widget()->width();
  EXPECT_EQ(panel, scroll->viewport()->width());
  QWidget* third = qtbridge::ControlWidget(39);
  ASSERT_NE(third, nullptr);
  // For a panel 604 wide this is 600 / 1.5 - 10 = 390. The tolerance of 1 allows for rounding to
  // whole pixels.
  EXPECT_NEAR(third->x(), (panel - 4) / 1.5 - 10, 1.0);
  EXPECT_EQ(qtbridge::ControlWidget(19)->width(), panel - 4);

  // A page tall enough for the whole panel: the bar stays, disabled, and the panel sits at 0.
  EXPECT_TRUE(scroll->verticalScrollBar()->isVisible());
  EXPECT_TRUE(scroll->verticalScrollBar()->isEnabled());
  auto* split = qobject_cast<QSplitter*>(qtbridge::ControlWidget(MainSplitter));
  ASSERT_NE(split, nullptr);
  // Spins first so that a window resize just asked for has reached the splitter before its height
  // is read. The upper pane is never asked for less than its minimum of 100.
  auto lowerPane = [&](int height) {  // the list pane keeps 100, the pages take the rest
    Spin();
    split->setSizes({std::max(100, split->height() - split->handleWidth() - height), height});
    Spin();
  };
  win->resize(760, 1000);
  lowerPane(800);
  // Makes sure the page really is in the tall case before the bar is checked. 334 parts the two
  // cases: from there on the bar is disabled, below it the bar works.
  EXPECT_GE(scroll->viewport()->height(), 334);
  EXPECT_TRUE(scroll->verticalScrollBar()->isVisible());
  EXPECT_FALSE(scroll->verticalScrollBar()->isEnabled());
  // The panel was scrolled down earlier; once it fits, it has to come back to the top, because the
  // disabled bar gives the user no way to do that.
  EXPECT_EQ(scroll->widget()->y(), 0);
  EXPECT_EQ(scroll->widget()->width(), panel);  // the bar keeps its room: no new layout
  win->resize(760, 420);
  lowerPane(200);
  EXPECT_LT(scroll->viewport()->height(), 334);
  EXPECT_TRUE(scroll->verticalScrollBar()->isEnabled());

  // A wheel turn over the tab strip scrolls nothing and switches no page.
  QTabBar* bar = qtbridge::ControlWidget(DetailTabs)->findChild<QTabBar*>();
  ASSERT_NE(bar, nullptr);
  // Drops the records of the resizing above, so that a tab change found below can only come from
  // the wheel.
  recorder->events.clear();
  const int before = bar->currentIndex();
  // Both directions, since on the first or the last tab one of them has nowhere to go. A tab that
  // changes and then changes back is caught by the empty EventTabChange list.
  for (int delta : {-120, 120, -120}) {
    QPoint at = bar->tabRect(before).center();
    QWheelEvent e(at, bar->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton,
                  Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(bar, &e);
  }
  Spin();
  EXPECT_EQ(bar->currentIndex(), before);
  EXPECT_TRUE(recorder->Of(ui::EventTabChange).empty());
  ui::WindowShow(MainWindow, false);
  Spin();
}

}  // namespace

namespace {

TEST_F(Forms, AReopenedDialogIsCentredAgainAndNarrowSpinsShowTheirDigits) {
  ui::Form f = Dialog(5);
  // Not put into the group, so its position counts from the window. 50 pixels for up to five
  // digits, against 60 pixels for the single digit of control 5.
  ui::FormControl port(ui::ControlKind::Spin, 20, 200, 206, 50, 20);
  port.minimum = 1;
  port.maximum = 65535;
  port.value = 44744;
  f.controls.push_back(port);
  ui::FormOpen(f);
  ui::WindowShow(f.Number(), true);
  Spin();
  QWidget* first = qtbridge::WindowWidget(f.Number());
  ASSERT_NE(first, nullptr);
  QPoint at = first->pos();
  auto* spin = Widget<QSpinBox>(f.ControlNumber(20));
  ASSERT_NE(spin, nullptr);
  // Without the arrows the narrow box leaves its whole width to the digits; the roomier one with a
  // single digit keeps them.
  EXPECT_EQ(spin->buttonSymbols(), QAbstractSpinBox::NoButtons);
  EXPECT_EQ(Widget<QSpinBox>(f.ControlNumber(5))->buttonSymbols(), QAbstractSpinBox::UpDownArrows);
  // If the last position were remembered for this number, the dialog would come back at the corner
  // instead of the place noted above.
  first->move(0, 0);  // the user drags it away, then it is closed
  Spin();
  ui::DestroyWindow(f.Number());
  Spin();
  // Lets the old widget really go before the same window number is opened again, so the lookup
  // below can find only the new one.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ui::FormOpen(f);
  ui::WindowShow(f.Number(), true);
  Spin();
  QWidget* again = qtbridge::WindowWidget(f.Number());
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->pos(), at);
  ui::DestroyWindow(f.Number());
  Spin();
}

// A fixed-size dialog offers only its close box (and the system menu): no minimise or
// maximise box under a window manager; a resizable window keeps them.
TEST_F(Forms, FixedDialogsHaveOnlyTheCloseBox) {
  for (bool resizable : {false, true}) {
    // A different instance for each round, so the second window does not take over the number of
    // the one just destroyed.
    ui::Form f = Dialog(resizable ? 7 : 6);
    f.resizable = resizable;
    ui::FormOpen(f);
    ui::WindowShow(f.Number(), true);
    Spin();
    QWidget* w = qtbridge::WindowWidget(f.Number());
    ASSERT_NE(w, nullptr);
    const Qt::WindowFlags flags = w->windowFlags();
    // With this hint Qt stops adding its default title bar buttons, and just the ones named are
    // asked for.
    EXPECT_TRUE(flags.testFlag(Qt::CustomizeWindowHint)) << resizable;
    EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint)) << resizable;
    EXPECT_TRUE(flags.testFlag(Qt::WindowTitleHint)) << resizable;
    // Comparing with the loop value covers both rounds: absent on the fixed dialog, present on the
    // resizable one.
    EXPECT_EQ(flags.testFlag(Qt::WindowMinimizeButtonHint), resizable);
    EXPECT_EQ(flags.testFlag(Qt::WindowMaximizeButtonHint), resizable);
    ui::DestroyWindow(f.Number());
    Spin();
  }
}

// A title is shown as it is: a torrent name holding "[*]" keeps it.
TEST_F(Forms, TitlesAreShownAsTheyAre) {
  ui::Form f = Dialog(8);
  // Qt treats "[*]" in a widget's title as the place of its modified mark and removes it when
  // nothing is modified; a doubled one is its escape. The title therefore holds a single and a
  // doubled one.
  f.title = "a[*]b [*][*] - добавление торрента.";
  ui::FormOpen(f);
  ui::WindowShow(f.Number(), true);
  Spin();
  QWidget* w = qtbridge::WindowWidget(f.Number());
  ASSERT_NE(w, nullptr);
  // The native window exists only once the widget has been created on screen. Its title is what
  // the window manager gets, after Qt's own handling of the mark, so it is checked instead of
  // windowTitle.
  ASSERT_NE(w->windowHandle(), nullptr);
  EXPECT_EQ(w->windowHandle()->title(), QString::fromUtf8(f.title.c_str()));
  // A later change of the title has to keep the mark as well as the first one.
  ui::WindowSetTitle(f.Number(), "[*]");
  Spin();
  EXPECT_EQ(w->windowHandle()->title(), QString("[*]"));
  ui::DestroyWindow(f.Number());
  Spin();
}

// Options report the user's click even on the one already chosen, and a toggle only on a change.
TEST_F(Forms, AClickOnTheChosenOptionIsReported) {
  ui::Form f = Dialog(9);
  ui::FormControl file(ui::ControlKind::Radio, 30, 200, 4, 60, 16, "Файл");
  // Chosen from the start, so the first click below changes nothing.
  file.value = 1;
  ui::FormControl folder(ui::ControlKind::Radio, 31, 270, 4, 60, 16, "Папка");
  f.controls.push_back(file);
  f.controls.push_back(folder);
  ui::FormOpen(f);
  ui::WindowShow(f.Number(), true);
  Spin();
  auto* chosen = Widget<QRadioButton>(f.ControlNumber(30));
  ASSERT_NE(chosen, nullptr);
  // Leaves out whatever opening and showing recorded, so the counts below belong to one click
  // each.
  recorder->events.clear();
  chosen->click();
  Spin();
  auto clicks = recorder->Of(ui::EventClick);
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_EQ(clicks[0].control, f.ControlNumber(30));
  EXPECT_TRUE(recorder->Of(ui::EventToggle).empty());
  recorder->events.clear();
  Widget<QRadioButton>(f.ControlNumber(31))->click();
  Spin();
  // The option that loses its mark changes too, but only the newly chosen one is reported. A
  // handler therefore gets one toggle for each change of choice.
  auto toggles = recorder->Of(ui::EventToggle);
  ASSERT_EQ(toggles.size(), 1u);
  EXPECT_EQ(toggles[0].control, f.ControlNumber(31));
  EXPECT_EQ(recorder->Of(ui::EventClick).size(), 1u);
  ui::DestroyWindow(f.Number());
  Spin();
}

}  // namespace

namespace {

// A page hidden while the window grows gets its new size only when it is first shown; a
// picture drawn for the wide page must keep its width then.
TEST_F(Forms, APictureKeepsItsOwnSizeWhenItsPageIsResized) {
  Window_CreateMainWindow();
  // Another page is in front when the window is shown and grown, which keeps the page with the
  // picture hidden until later.
  ui::SelectTabPage(PageSpeed);
  ui::WindowShow(MainWindow, true);
  Spin();
  QWidget* win = qtbridge::MainWindowWidget();
  win->resize(1100, 640);
  Spin();
  // One opaque blue value per pixel: 700 * 24 = 16800 of them, as the call below names the same
  // width and height.
  std::vector<uint32_t> pixels(700 * 24, 0xff0000ffu);
  ui::SetControlBitmap(AvailabilityBar, 700, 24, pixels);
  Spin();
  QWidget* bar = qtbridge::ControlWidget(AvailabilityBar);
  ASSERT_NE(bar, nullptr);
  ui::SelectTabPage(PageGeneral);
  Spin();
  // The size is the picture's own, 700 by 24, not one stretched along with the page when it got
  // its new width.
  EXPECT_EQ(bar->geometry(), QRect(84, 4, 700, 24));
  // Now the page is visible while it shrinks, the other way in which a resize could reach the
  // picture.
  win->resize(1000, 600);
  Spin();
  EXPECT_EQ(bar->geometry(), QRect(84, 4, 700, 24));
  ui::WindowShow(MainWindow, false);
  Spin();
}

// The noted splitter position follows the upper pane whatever changes it; each pane keeps at
// least 100 pixels, and the lower one keeps its height while the window grows.
TEST_F(Forms, TheSplitterNotesEveryPositionAndKeepsItsPanesUsable) {
  Window_CreateMainWindow();
  ui::WindowShow(MainWindow, true);
  Spin();
  QWidget* win = qtbridge::MainWindowWidget();
  win->resize(700, 500);
  // Just after the show the bar still goes to its first place; wait that out.
  for (int i = 0; i < 8; ++i) {
    // Eight rounds with a sleep of 100 ms each wait at least 800 ms. Sizes noted earlier could
    // still be moved by the first placing of the bar.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  Spin();
  auto* sp = qobject_cast<QSplitter*>(qtbridge::ControlWidget(MainSplitter));
  ASSERT_NE(sp, nullptr);
  ASSERT_EQ(sp->count(), 2);
  EXPECT_EQ(ui::SplitterPosition(), sp->sizes()[0]);
  int lower = sp->sizes()[1];
  // The window gets 300 pixels higher and the upper pane has to take all of it.
  win->resize(700, 800);
  Spin();
  EXPECT_EQ(sp->sizes()[1], lower);
  EXPECT_EQ(ui::SplitterPosition(), sp->sizes()[0]);
  // The growth of 300 comes on top of what the upper pane already had, so its height must be above
  // that.
  EXPECT_GT(ui::SplitterPosition(), 300);
  // Keeps the sum of both panes and asks for 20 above. The change comes from code and not from a
  // drag, yet the noted position has to follow.
  sp->setSizes({20, sp->sizes()[0] + sp->sizes()[1] - 20});
  Spin();
  EXPECT_GE(sp->sizes()[0], 100);
  EXPECT_EQ(ui::SplitterPosition(), sp->sizes()[0]);
  // The same from the other side: now the lower pane is asked to take 20 and has to stop at its
  // minimum.
  sp->setSizes({sp->sizes()[0] + sp->sizes()[1] - 20, 20});
  Spin();
  EXPECT_GE(sp->sizes()[1], 100);
  EXPECT_EQ(ui::SplitterPosition(), sp->sizes()[0]);
  ui::WindowShow(MainWindow, false);
  Spin();
}

}  // namespace

namespace {

// Texts of buttons and check boxes read in full in their boxes: a face too wide for the box
// gives way to a narrower one, and a text that fits keeps the usual face.
TEST_F(Forms, ButtonAndCheckTextsFitTheirBoxes) {
  ui::Form f = Dialog(7);
  f.controls.push_back(ui::FormControl(ui::ControlKind::Button, 30, 4, 206, 85, 22, "Снять отметки"));
  f.controls.push_back(ui::FormControl(ui::ControlKind::Check, 31, 100, 206, 184, 16,
                                       "Активировать двойным кликом"));
  f.controls.push_back(ui::FormControl(ui::ControlKind::Button, 32, 290, 206, 60, 22, "OK"));
  ui::FormOpen(f);
  ui::WindowShow(f.Number(), true);
  Spin();
  // Measures with the font the button has now, so it tells whether the chosen face fits. For a
  // check box the style's contents rectangle leaves out the tick box, and for a button the frame;
  // the bare widget width would be too generous.
  auto fits = [](QAbstractButton* b) {
    QStyleOptionButton opt;
    opt.initFrom(b);
    opt.text = b->text();
    bool check = qobject_cast<QCheckBox*>(b) != nullptr;
    QRect room = b->style()->subElementRect(check ? QStyle::SE_CheckBoxContents : QStyle::SE_PushButtonContents,
                                            &opt, b);
    return b->fontMetrics().horizontalAdvance(b->text()) <= room.width();
  };
  auto* clear = Widget<QAbstractButton>(f.ControlNumber(30));
  auto* check = Widget<QAbstractButton>(f.ControlNumber(31));
  auto* ok = Widget<QAbstractButton>(f.ControlNumber(32));
  ASSERT_TRUE(clear && check && ok);
  EXPECT_TRUE(fits(clear));
  EXPECT_TRUE(fits(check));
  // The face a text keeps while it fits. It is compared as a whole font, so a change of size alone
  // would show as well.
  QFont usual("DejaVu Sans");
  usual.setPointSize(8);
  EXPECT_EQ(ok->font(), usual);
  // The face has to be chosen again for every text; otherwise the check box would keep the narrow
  // one from its long text.
  ui::SetText(f.ControlNumber(31), "Да");  // a short text again: the usual face
  Spin();
  EXPECT_EQ(check->text(), QString::fromUtf8("Да"));
  EXPECT_EQ(check->font(), usual);
  ui::DestroyWindow(f.Number());
  Spin();
}

}  // namespace

namespace {

// The torrent list's navigation keys select the row they go to, from the state the list is in
// once it has the focus (the focus frame on the first row, nothing selected); a saved column
// width down to 4 pixels is applied as it is.
TEST_F(Forms, ListKeysSelectTheirRowAndNarrowWidthsHold) {
  Window_BuildPopupMenus();
  Window_CreateMainWindow();
  ui::WindowShow(MainWindow, true);
  Spin();
  auto* view = Widget<QTableView>(TorrentListView);
  ASSERT_NE(view, nullptr);
  auto fill = [&](int rows) {
    ui::ListClear(TorrentListView);
    for (int i = 0; i < rows; ++i)
      ui::ListSetText(TorrentListView, ui::ListAppendRow(TorrentListView), 0, "t" + std::to_string(i));
    Spin();
    // NoUpdate moves the current row without selecting it, which gives the state a list is in when
    // it has just got the focus.
    view->selectionModel()->setCurrentIndex(view->model()->index(0, 0), QItemSelectionModel::NoUpdate);
  };
  auto press = [&](int key) {
    QKeyEvent e(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(view, &e);
    Spin();
    return ui::ListSelectedRows(TorrentListView);
  };
  // Clearing the selection leaves the current row where it was, so the next key starts from a
  // focus frame with nothing selected.
  auto unselect = [&] {
    view->clearSelection();
    Spin();
  };
  // The steps are a chain: the list is filled again only when the row count changes, so each step
  // goes on from the row the last one reached. With three rows, Down selects 0, Down again 1, End
  // 2 and Home 0.
  struct Step { int rows; int key; std::vector<int> selected; bool unselectFirst; };
  const Step steps[] = {
      {1, Qt::Key_Down, {0}, true},  // a single row: Down has nowhere to go but selects it
      {1, Qt::Key_Home, {0}, true},
      {1, Qt::Key_Up, {0}, true},
      {3, Qt::Key_Down, {0}, true},  // the row with the focus frame, not the one below it
      {3, Qt::Key_Down, {1}, false},
      {3, Qt::Key_End, {2}, false},
      {3, Qt::Key_Home, {0}, false},
      {3, Qt::Key_End, {2}, true},
  };
  int filled = 0;
  for (const Step& st : steps) {
    if (st.rows != filled) fill(filled = st.rows);
    if (st.unselectFirst) unselect();
    EXPECT_EQ(press(st.key), st.selected) << st.rows << " rows, key " << st.key;
  }
  auto events = recorder->Of(ui::EventListSelection);
  ASSERT_FALSE(events.empty());
  // The last step was End in a list of three rows, hence row 2.
  EXPECT_EQ(events.back().row, 2);  // the program hears of it as of a click

  // The smallest widths lie below what a header may allow by default, so a minimum section size
  // would show up here as a wider column.
  for (int width : {4, 5, 24, 25, 90}) {
    ui::ListSetColumnWidth(TorrentListView, 2, width);
    Spin();
    EXPECT_EQ(view->horizontalHeader()->sectionSize(2), width);
    std::vector<int> widths, order;
    // Reads the layout back through ui::, to show that the program gets the same number as the
    // header and not a corrected one.
    ASSERT_TRUE(ui::ListColumnLayout(TorrentListView, &widths, &order));
    ASSERT_GT(widths.size(), 2u);
    EXPECT_EQ(widths[2], width);  // and that is what MainWin.dat will keep
  }
  ui::WindowShow(MainWindow, false);
  ui::ListClear(TorrentListView);
  Spin();
}

}  // namespace

namespace {

// A Shift-extension starts from the row the last plain key or the program's own selection went
// to, as in any list view; the focus frame is on the row the program selected.
TEST_F(Forms, ShiftKeysExtendFromTheRowTheLastMoveWentTo) {
  Window_BuildPopupMenus();
  Window_CreateMainWindow();
  ui::WindowShow(MainWindow, true);
  Spin();
  auto* view = Widget<QTableView>(TorrentListView);
  ASSERT_NE(view, nullptr);
  auto fill = [&] {  // four rows, the focus frame on the first, nothing selected
    ui::ListClear(TorrentListView);
    for (int i = 0; i < 4; ++i)
      ui::ListSetText(TorrentListView, ui::ListAppendRow(TorrentListView), 0, "t" + std::to_string(i));
    Spin();
    view->selectionModel()->setCurrentIndex(view->model()->index(0, 0), QItemSelectionModel::NoUpdate);
  };
  // Plain keys move the anchor as well as the row, while keys with Shift move only the far end of
  // the range.
  auto press = [&](int key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    QKeyEvent e(QEvent::KeyPress, key, mods);
    QApplication::sendEvent(view, &e);
    Spin();
  };
  const Qt::KeyboardModifiers shift = Qt::ShiftModifier;
  struct Key { int key; Qt::KeyboardModifiers mods; };
  // programSelects is the row the program selects before the keys, or -1 for none. In "End,
  // Shift+Home, Shift+End" the anchor stays on 3: the range grows to 0 to 3 and then shrinks to
  // row 3 alone. In "Down x2, Shift+Down" the first Down only selects row 0, so the anchor is 1
  // and the range 1 to 2.
  struct Case { const char* what; int programSelects; std::vector<Key> keys; std::vector<int> selected; };
  const Case cases[] = {
      {"Home, Shift+End", -1, {{Qt::Key_Home, {}}, {Qt::Key_End, shift}}, {0, 1, 2, 3}},
      {"End, Shift+Home", -1, {{Qt::Key_End, {}}, {Qt::Key_Home, shift}}, {0, 1, 2, 3}},
      {"Down x3, Home, Shift+Down", -1,
       {{Qt::Key_Down, {}}, {Qt::Key_Down, {}}, {Qt::Key_Down, {}}, {Qt::Key_Home, {}},
        {Qt::Key_Down, shift}},
       {0, 1}},
      {"Down x2, End, Shift+Up", -1,
       {{Qt::Key_Down, {}}, {Qt::Key_Down, {}}, {Qt::Key_End, {}}, {Qt::Key_Up, shift}}, {2, 3}},
      {"Down x2, Shift+Down", -1, {{Qt::Key_Down, {}}, {Qt::Key_Down, {}}, {Qt::Key_Down, shift}},
       {1, 2}},
      {"End, Shift+Home, Shift+End", -1,
       {{Qt::Key_End, {}}, {Qt::Key_Home, shift}, {Qt::Key_End, shift}}, {3}},
      {"row 2 selected, Shift+Down", 2, {{Qt::Key_Down, shift}}, {2, 3}},
      {"row 2 selected, Up", 2, {{Qt::Key_Up, {}}}, {1}},
      {"row 2 selected, Shift+Home", 2, {{Qt::Key_Home, shift}}, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    // Every case starts from a fresh list, so neither an anchor nor a selection leaks from the one
    // before.
    fill();
    if (c.programSelects >= 0) {
      ui::ListSelectRows(TorrentListView, {c.programSelects});
      Spin();
      // If the program's selection left the focus frame on row 0, the next key would start from
      // there and not from the row the user sees selected.
      EXPECT_EQ(view->currentIndex().row(), c.programSelects) << c.what << ": the focus frame";
    }
    for (const Key& k : c.keys) press(k.key, k.mods);
    EXPECT_EQ(ui::ListSelectedRows(TorrentListView), c.selected) << c.what;
  }
  ui::WindowShow(MainWindow, false);
  ui::ListClear(TorrentListView);
  Spin();
}

}  // namespace

namespace {

// The settings window's page tree always has the page shown selected: a click below its items,
// a Ctrl+click or Ctrl+Space on the selected one leave it, and applying stores that page. A plain
// single-selection list keeps a list view's ways: the same clicks empty it.
TEST_F(Forms, ThePageTreeKeepsThePageShownSelected) {
  Window_BuildPopupMenus();
  Window_CreateMainWindow();
  ui::WindowShow(MainWindow, true);
  // Settings is global and decides which page the window opens on, so it is set to known values
  // first: Pos 0 means row 0 of the tree.
  Settings = SettingsRecord{};
  Settings.Pos = 0;
  Window_OpenSettings();
  ui::Form plainForm = Dialog(3);
  ui::FormControl plainList(ui::ControlKind::List, 10, 4, 4, 124, 120, "", ui::FlagNoHeader);
  plainList.columns = {ui::Column{"", 120, ui::Align::Left}};
  // Replaces the controls that Dialog set up, leaving the list as the only one.
  plainForm.controls = {plainList};
  ui::FormOpen(plainForm);
  const int plain = plainForm.ControlNumber(10);
  for (const char* name : {"a", "b", "c"})
    ui::ListSetText(plain, ui::ListAppendRow(plain), 0, name);
  ui::WindowShow(plainForm.Number(), true);
  Spin();
  const int tree = ui::Control(SettingsWindow, SettingsTree);
  // Index 0 is the page tree and 1 the plain list; the loop below picks the expected selection by
  // the same index.
  QTableView* views[] = {Widget<QTableView>(tree), Widget<QTableView>(plain)};
  ASSERT_TRUE(views[0] && views[1]);
  ASSERT_EQ(ui::ListSelectedRows(tree), std::vector<int>{0});

  // Records of other windows are dropped unhandled. Clearing at the end keeps a record from being
  // handled twice.
  auto deliver = [&] {  // the settings window's events reach its handler, as from the main loop
    for (const ui::Event& e : recorder->events)
      if (e.window == SettingsWindow) Window_SettingsEvents(e);
    recorder->events.clear();
  };
  // A press and a release in viewport coordinates, with the button still listed as held in the
  // press and gone in the release, as Qt reports a real click.
  auto click = [&](QTableView* v, QPoint at, Qt::KeyboardModifiers mods) {
    const QPoint global = v->viewport()->mapToGlobal(at);
    QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, mods);
    QApplication::sendEvent(v->viewport(), &press);
    QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, mods);
    QApplication::sendEvent(v->viewport(), &release);
  };
  auto itemAt = [](QTableView* v, int row) {
    return v->visualRect(v->model()->index(row, 0)).center();
  };
  // Collects all the pages that are shown, so two pages at once, or none, fail the comparison just
  // like a wrong one.
  auto shownPage = [&] {
    std::vector<int> shown;
    for (int p = 0; p < 3; ++p)
      if (ui::ControlShown(ui::Control(SettingsWindow, SettingsPageMisc + p))) shown.push_back(p);
    return shown;
  };
  enum Action { ClickItem2, ClickBelow, CtrlClickItem2, CtrlSpace };
  struct Step { const char* what; Action action; std::vector<int> tree, plain; };
  // The third item is clicked again between the other actions because the plain list has lost its
  // selection by then; each unselecting action needs a selected row to work on.
  const Step steps[] = {
      {"a click on the third item", ClickItem2, {2}, {2}},
      {"a click below the items", ClickBelow, {2}, {}},
      {"the third item again", ClickItem2, {2}, {2}},
      {"Ctrl+click on the selected item", CtrlClickItem2, {2}, {}},
      {"the third item again", ClickItem2, {2}, {2}},
      {"Ctrl+Space", CtrlSpace, {2}, {}},
  };
  for (const Step& st : steps) {
    for (int i = 0; i < 2; ++i) {
      QTableView* v = views[i];
      switch (st.action) {
        case ClickItem2: click(v, itemAt(v, 2), Qt::NoModifier); break;
        // 40 pixels below the middle of the last item, in the empty part of the list.
        case ClickBelow: click(v, itemAt(v, 2) + QPoint(0, 40), Qt::NoModifier); break;
        case CtrlClickItem2: click(v, itemAt(v, 2), Qt::ControlModifier); break;
        case CtrlSpace: {
          QKeyEvent space(QEvent::KeyPress, Qt::Key_Space, Qt::ControlModifier, " ");
          QApplication::sendEvent(v, &space);
          break;
        }
      }
      Spin();
      // The page changes only when the handler gets the selection record, so the events are
      // delivered before anything is checked.
      deliver();
      EXPECT_EQ(ui::ListSelectedRows(i == 0 ? tree : plain), i == 0 ? st.tree : st.plain)
          << (i == 0 ? "page tree, " : "plain list, ") << st.what;
    }
    EXPECT_EQ(shownPage(), st.tree) << st.what;
  }
  // Applied after the attempts to unselect, so it shows that the page stored is the one still
  // shown, the third.
  Window_ApplySettings();
  EXPECT_EQ(Settings.Pos, 2);
  // The keys still move the selection and the page with it.
  struct Key { int key; int page; };
  // Goes on from page 2: Up gives 1, End 2, Home 0 and Down 1.
  for (Key k : {Key{Qt::Key_Up, 1}, Key{Qt::Key_End, 2}, Key{Qt::Key_Home, 0},
                Key{Qt::Key_Down, 1}}) {
    QKeyEvent e(QEvent::KeyPress, k.key, Qt::NoModifier);
    QApplication::sendEvent(views[0], &e);
    Spin();
    deliver();
    EXPECT_EQ(ui::ListSelectedRows(tree), std::vector<int>{k.page}) << "key " << k.key;
    EXPECT_EQ(shownPage(), std::vector<int>{k.page}) << "key " << k.key;
  }

  // No main loop runs here to bring the close request to the handler, so it is built and passed by
  // hand.
  ui::Event close;
  close.window = SettingsWindow;
  close.kind = ui::EventClose;
  Window_SettingsEvents(close);
  ui::DestroyWindow(plainForm.Number());
  ui::WindowShow(MainWindow, false);
  Spin();
  // Puts the global back to its defaults, so a later test does not start with the page stored
  // here.
  Settings = SettingsRecord{};
}

}  // namespace
