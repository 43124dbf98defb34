// Stable row ids, read-back of the user's input, forms, controls of any window, drawing and the
// prompt lock check.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/ui/form.h"
#include "platform/ui/image.h"
#include "platform/ui/ui.h"

namespace {

// The tests work on the process-wide state of the ui layer, so the fixture empties it before and
// after each body. Without that, rows, notes and queued changes of one test would show up in the
// counts another takes from TakeChanges.
class Layer : public ::testing::Test {
 protected:
  void SetUp() override { ui::ResetForTests(); }
  void TearDown() override {
    // Dropped here and not at the end of a test body, so the driver goes even when an ASSERT
    // leaves the body early.
    ui::SetLoopDriver(nullptr);
    ui::ResetForTests();
  }
};

// The row tests share this list number and use it directly, without composing it through
// ui::Control.
constexpr int kList = 3;

ui::Form Dialog(int instance);

// Appends n rows and returns their ids in row order, so ids[i] stays the handle of that row
// wherever it moves. The texts restart at "torrent0" on each call; after two calls only the ids
// tell such rows apart.
std::vector<uint64_t> Fill(int list, int n) {
  std::vector<uint64_t> ids;
  for (int i = 0; i < n; ++i) {
    uint64_t id = 0;
    int r = ui::ListAppendRow(list, &id);
    ui::ListSetText(list, r, 0, "torrent" + std::to_string(i));
    ids.push_back(id);
  }
  return ids;
}

// The worker's edits move the selected row from index 4 to 3 (row 1 deleted) and then to 5 (two
// rows put in at 0); the delete at 6 lies below it and moves nothing. A selection kept as an index
// would end on another row.
TEST_F(Layer, SelectionFollowsTheRowWhileAWorkerInsertsAndDeletes) {
  std::vector<uint64_t> ids = Fill(kList, 8);
  ui::NoteSelection(kList, {ids[4]});  // the user picks "torrent4"
  std::thread worker([] {
    ui::ListDeleteRow(kList, 1);
    ui::ListInsertRow(kList, 0);
    ui::ListInsertRow(kList, 0);
    ui::ListDeleteRow(kList, 6);  // "torrent5"
  });
  worker.join();
  std::vector<int> sel = ui::ListSelectedRows(kList);
  ASSERT_EQ(sel.size(), 1u);
  EXPECT_EQ(ui::ListGetText(kList, sel[0], 0), "torrent4");
  EXPECT_EQ(sel[0], 5);
  EXPECT_EQ(ui::ListRowIndex(kList, ids[4]), 5);
  EXPECT_EQ(ui::ListRowId(kList, 5), ids[4]);

  // A deleted row leaves the selection; its id never names another row.
  ui::ListDeleteRow(kList, 5);
  EXPECT_TRUE(ui::ListSelectedRows(kList).empty());
  EXPECT_EQ(ui::ListRowIndex(kList, ids[4]), -1);
  std::vector<uint64_t> later = Fill(kList, 3);
  for (uint64_t id : later)
    for (uint64_t old : ids) EXPECT_NE(id, old);
  // Zero is the answer for "no such row", here because index 99 is past the end.
  EXPECT_EQ(ui::ListRowId(kList, 99), 0u);

  // A note naming a row already deleted in the shadow (the bridge lags) keeps only live rows.
  ui::NoteSelection(kList, {ids[0], ids[4], later[1]});
  std::vector<uint64_t> live = ui::ListSelectedIds(kList);
  EXPECT_EQ(live, (std::vector<uint64_t>{ids[0], later[1]}));
  // Clearing takes the selection with the rows: two rows were still selected by the note above.
  ui::ListClear(kList);
  EXPECT_TRUE(ui::ListSelectedRows(kList).empty());
}

TEST_F(Layer, RowChangesCarryIdsAndProgramSelectionGoesById) {
  std::vector<uint64_t> ids = Fill(kList, 3);
  // Drops the inserts and texts queued by Fill, so the three changes counted below belong to the
  // next three calls.
  ui::TakeChanges();
  ui::ListSetImage(kList, 2, 21);
  ui::ListDeleteRow(kList, 0);
  // After the delete the list holds ids[1] and ids[2], so index 1 means ids[2]. Index 7 has no row
  // and is left out of both the change and the selection.
  ui::ListSelectRows(kList, {1, 7});
  auto c = ui::TakeChanges();
  ASSERT_EQ(c.size(), 3u);
  // The image was written at index 2, and the row stands at index 1 by now; the id in the change
  // still finds it.
  EXPECT_EQ(c[0].rowId, ids[2]);
  EXPECT_EQ(c[0].value, 21);
  EXPECT_EQ(c[1].kind, ui::Change::RowDelete);
  EXPECT_EQ(c[1].rowId, ids[0]);
  EXPECT_EQ(c[2].kind, ui::Change::SelectRows);
  EXPECT_EQ(c[2].ids, std::vector<uint64_t>{ids[2]});
  EXPECT_EQ(ui::ListSelectedRows(kList), std::vector<int>{1});
  EXPECT_EQ(ui::ListGetImage(kList, 1), 21);
  // The user's older note does not undo a program selection the bridge has not shown yet.
  ui::ListSelectRows(kList, {0});
  // Index 0 is ids[1] here, and that selection is still queued because nothing has called
  // TakeChanges since. The note for ids[2] therefore loses.
  ui::NoteSelection(kList, {ids[2]});
  EXPECT_EQ(ui::ListSelectedRows(kList), std::vector<int>{0});
}

// A loop driver that runs posted events at once through the handler of the running loop.
struct InlineLoop : ui::LoopDriver {
  // Set only while Run feeds events, null the rest of the time.
  const ui::EventHandler* handler = nullptr;
  std::vector<ui::Event> seen;
  // Posted events wait here until Run, which lets a test change the rows between the post and the
  // delivery.
  std::vector<ui::Event> queued;
  void Run(const ui::EventHandler& h) override {
    handler = &h;
    // One pass over the queue and Run returns, so RunEventLoop ends by itself without a Quit.
    for (const ui::Event& e : queued) h(e);
    handler = nullptr;
  }
  void Pump(int) override {}
  void Quit() override {}
  void PostEvent(const ui::Event& e) override { queued.push_back(e); }
};

// Rows are deleted after the events are posted and before the loop delivers them, so the row index
// has to be worked out again from rowId at delivery. The index the event was posted with is stale
// by then.
TEST_F(Layer, ListEventsReachTheHandlerWithTheCurrentIndex) {
  std::vector<uint64_t> ids = Fill(kList, 5);
  auto loop = std::make_shared<InlineLoop>();
  ui::SetLoopDriver(loop);
  ui::Event click;
  click.window = ui::kMainWindow;
  click.kind = ui::EventListDoubleClick;
  click.control = kList;
  click.row = 3;  // where the bridge saw it
  click.rowId = ids[3];
  ui::PostEvent(click);
  ui::Event gone = click;
  gone.rowId = ids[1];
  ui::PostEvent(gone);
  ui::Event menu;
  menu.kind = ui::EventMenu;
  menu.command = 9;
  ui::PostEvent(menu);
  ui::ListDeleteRow(kList, 0);
  ui::ListDeleteRow(kList, 0);  // ids[1] goes
  std::vector<ui::Event> got;
  ui::RunEventLoop([&](const ui::Event& e) {
    got.push_back(e);
    return 0;
  });
  ASSERT_EQ(got.size(), 3u);
  // Two deletes at the top move ids[3] from index 3 to 1.
  EXPECT_EQ(got[0].row, 1);
  EXPECT_EQ(ui::ListGetText(kList, got[0].row, 0), "torrent3");
  // ids[1] went with the second delete. The event is still delivered, but with -1 in place of the
  // stale 3.
  EXPECT_EQ(got[1].row, -1);
  // A menu event names no row, and its row reads -1 as well.
  EXPECT_EQ(got[2].row, -1);
  EXPECT_EQ(got[2].command, 9);

  // A worker's window queue answers current indices too.
  int dialog = ui::WindowNumber(7, 1);
  // From here on, events for this window wait in a queue of its own for WaitWindowEvent and do not
  // go to the loop driver.
  ui::WindowEventsToThread(dialog, true);
  click.window = dialog;
  click.rowId = ids[4];
  ui::PostEvent(click);
  // Inserted between the post and the wait. ids[4] stood at index 2 after the two deletes and
  // moves to 3, which is what the wait has to answer.
  ui::ListInsertRow(kList, 0);
  ui::Event e;
  ASSERT_TRUE(ui::WaitWindowEvent(dialog, 1000, &e));
  EXPECT_EQ(e.row, 3);
  ui::WindowEventsToThread(dialog, false);
}

TEST_F(Layer, UserInputReadsBackOnAWorkerAndQueuedWritesWin) {
  // No window is opened for these controls; their numbers alone are enough for notes, writes and
  // reads.
  int edit = ui::Control(ui::WindowNumber(8, 0), 5);
  int box = ui::Control(ui::WindowNumber(8, 0), 6);
  int combo = ui::Control(ui::WindowNumber(8, 0), 7);
  // Noted on the GUI thread, read on a worker.
  ui::NoteText(edit, "C:/Загрузки");
  ui::NoteValue(box, 1);
  ui::NoteValue(combo, 2);
  std::string text;
  int ticked = 0, picked = 0;
  // The thread writes locals of the test by reference, so it is joined before they are read.
  std::thread([&] {
    text = ui::GetText(edit);
    ticked = ui::GetValue(box);
    picked = ui::GetValue(combo);
  }).join();
  EXPECT_EQ(text, "C:/Загрузки");
  EXPECT_EQ(ticked, 1);
  EXPECT_EQ(picked, 2);
  EXPECT_TRUE(ui::TakeChanges().empty());  // a note is no change for the GUI

  // The program wrote, the bridge has not shown it yet: the user's note is older and loses.
  ui::SetText(edit, "D:/");
  ui::SetValue(box, 0);
  ui::NoteText(edit, "C:/Загрузки2");
  ui::NoteValue(box, 1);
  EXPECT_EQ(ui::GetText(edit), "D:/");
  EXPECT_EQ(ui::GetValue(box), 0);
  ui::TakeChanges();  // shown now: later input counts again
  ui::NoteText(edit, "E:/");
  EXPECT_EQ(ui::GetText(edit), "E:/");
  // The user's text equal to the program's next write still queues that write.
  ui::SetText(edit, "F:/");
  // Only the "F:/" write is counted: the note of "E:/" before it queued nothing.
  EXPECT_EQ(ui::TakeChanges().size(), 1u);
}

// Describes the same window for any instance. Two such forms share kind 7 and the control ids 5 to
// 10, so only the instance can keep their windows and controls apart.
ui::Form Dialog(int instance) {
  ui::Form f;
  f.kind = 7;
  f.instance = instance;
  f.title = "Добавление торрента";
  f.width = 300;
  f.height = 200;
  f.modal = false;
  ui::FormControl path{ui::ControlKind::Edit, 5};
  path.text = "/tmp/a";
  ui::FormControl start{ui::ControlKind::Check, 6};
  start.text = "Запустить";
  start.value = 1;
  ui::FormControl where{ui::ControlKind::Combo, 7};
  where.items = {"один", "два"};
  where.value = 1;
  ui::FormControl count{ui::ControlKind::Spin, 8};
  count.minimum = 1;
  count.maximum = 10;
  // Above the maximum on purpose, so that opening the form has to cut 50 down to 10.
  count.value = 50;
  ui::FormControl files{ui::ControlKind::List, 9};
  files.columns = {{"Имя", 100, ui::Align::Left}, {"Объём", 60, ui::Align::Right}};
  ui::FormControl ok{ui::ControlKind::Button, 10};
  ok.text = "OK";
  // The disabled flag is what ControlEnabled reads back as false once the form is open.
  ok.flags = ui::FlagDefault | ui::FlagDisabled;
  f.controls = {path, start, where, count, files, ok};
  return f;
}

TEST_F(Layer, TwoInstancesOfADialogLiveApart) {
  ui::Form a = Dialog(0), b = Dialog(1);
  EXPECT_NE(a.Number(), b.Number());
  EXPECT_EQ(ui::WindowKind(b.Number()), 7);
  EXPECT_EQ(ui::WindowInstance(b.Number()), 1);
  ui::FormOpen(a);
  ui::FormOpen(b);
  ui::FormOpen(b);  // built already: nothing
  int pathA = a.ControlNumber(5), pathB = b.ControlNumber(5);
  // A control number can be taken apart again into its window and its id within that window.
  EXPECT_EQ(ui::ControlWindow(pathB), b.Number());
  EXPECT_EQ(ui::ControlId(pathB), 5);
  EXPECT_EQ(ui::GetText(pathA), "/tmp/a");
  EXPECT_EQ(ui::GetValue(a.ControlNumber(6)), 1);
  EXPECT_EQ(ui::GetValue(a.ControlNumber(7)), 1);
  EXPECT_EQ(ui::ComboItems(a.ControlNumber(7)), (std::vector<std::string>{"один", "два"}));
  EXPECT_EQ(ui::GetValue(a.ControlNumber(8)), 10);  // clamped to the range
  EXPECT_FALSE(ui::ControlEnabled(a.ControlNumber(10)));
  EXPECT_EQ(ui::ListColumns(a.ControlNumber(9)).size(), 2u);
  EXPECT_EQ(ui::WindowTitle(b.Number()), "Добавление торрента");
  // Fatal on failure, because the next check dereferences the form.
  ASSERT_NE(ui::FormOf(b.Number()), nullptr);
  EXPECT_EQ(ui::FormOf(b.Number())->instance, 1);
  auto c = ui::TakeChanges();
  // Three FormOpen calls leave two changes: the repeat queues nothing, and the first texts, values
  // and items bring no changes of their own.
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].kind, ui::Change::BuildForm);
  EXPECT_EQ(c[1].control, b.Number());

  // Gives instance 1 a text and a list row that differ from its first state, so the checks after
  // the close can show that both are gone.
  ui::NoteText(pathB, "/srv/b");
  ui::ListAppendRow(b.ControlNumber(9));
  ui::DestroyWindow(b.Number());
  // The other instance keeps its controls; the closed one leaves the shadow.
  EXPECT_EQ(ui::GetText(pathA), "/tmp/a");
  // Reading a control of a closed window is allowed and answers as for one never written: empty
  // text, no rows.
  EXPECT_EQ(ui::GetText(pathB), "");
  EXPECT_EQ(ui::ListRowCount(b.ControlNumber(9)), 0);
  EXPECT_EQ(ui::FormOf(b.Number()), nullptr);
  EXPECT_FALSE(ui::WindowBuilt(b.Number()));
  EXPECT_TRUE(ui::WindowBuilt(a.Number()));
  // The same instance may be opened again, with its first values.
  ui::FormOpen(b);
  // The "/srv/b" noted before the close must not come back; the form's own text does.
  EXPECT_EQ(ui::GetText(pathB), "/tmp/a");
}

TEST_F(Layer, ControlsOfAnyWindowAreShapedThroughTheLayer) {
  int w = ui::WindowNumber(9, 0);
  int edit = ui::Control(w, 3), spin = ui::Control(w, 4), combo = ui::Control(w, 5);
  EXPECT_TRUE(ui::ControlShown(edit));
  ui::ControlShow(edit, false);
  ui::ControlShow(edit, false);
  ui::ControlMove(edit, 1, 2, 30, 40);
  ui::ControlMove(edit, 1, 2, 30, 40);
  ui::ControlFocus(edit);
  ui::SpinSetRange(spin, 10, 0);  // swapped into order
  ui::ComboSetItems(combo, {"a", "b"});
  ui::ComboSetItems(combo, {"a", "b"});
  ui::ListSetColumnWidth(kList, 1, 3);  // too narrow: not applied
  ui::ListSetColumnWidth(kList, 1, 90);
  ui::ListSetColumnOrder(kList, {0, 0, 1});  // not a permutation
  ui::ListSetColumnOrder(kList, {2, 0, 1});
  auto c = ui::TakeChanges();
  ASSERT_EQ(c.size(), 7u);
  EXPECT_EQ(c[0].kind, ui::Change::ControlShow);
  EXPECT_EQ(c[1].ints, (std::vector<int>{1, 2, 30, 40}));
  EXPECT_EQ(c[2].kind, ui::Change::ControlFocus);
  EXPECT_EQ(c[3].row, 0);
  EXPECT_EQ(c[3].column, 10);
  EXPECT_EQ(c[4].items, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c[5].value, 90);
  EXPECT_EQ(c[6].ints, (std::vector<int>{2, 0, 1}));
  EXPECT_FALSE(ui::ControlShown(edit));
  int x, y, width, height;
  ASSERT_TRUE(ui::ControlBox(edit, &x, &y, &width, &height));
  EXPECT_EQ(width, 30);
  // A value outside the range is shown clamped, and read back as shown.
  ui::SetValue(spin, 40);
  EXPECT_EQ(ui::GetValue(spin), 10);
  c = ui::TakeChanges();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].value, 10);
  ui::SetValue(spin, -3);
  EXPECT_EQ(ui::GetValue(spin), 0);
  ui::SetValue(spin, 7);
  ui::SpinSetRange(spin, 0, 5);
  EXPECT_EQ(ui::GetValue(spin), 5);
}

TEST_F(Layer, PointerOverAControlIsNotedAsItEntersAndLeaves) {
  int icon = 66, dialogEdit = ui::Control(ui::WindowNumber(7, 0), 3);
  EXPECT_FALSE(ui::CursorOverControl(icon));
  ui::NoteHover(icon, true);
  // Hover is kept per control: the pointer noted over this one does not take it off the icon.
  ui::NoteHover(dialogEdit, true);
  bool over = false;
  std::thread([&] { over = ui::CursorOverControl(icon); }).join();
  EXPECT_TRUE(over);
  ui::NoteHover(icon, false);
  EXPECT_FALSE(ui::CursorOverControl(icon));
  // The form has no control with id 3, so the hover of dialogEdit has to be cleared by the window
  // its number belongs to, not from the form's list of controls.
  ui::FormOpen(Dialog(0));
  ui::DestroyWindow(ui::WindowNumber(7, 0));  // a closed window's controls are under nothing
  EXPECT_FALSE(ui::CursorOverControl(dialogEdit));
}

TEST_F(Layer, TreeItemsWithIconsAndTicks) {
  int tree = ui::Control(ui::WindowNumber(7, 0), 20);
  uint64_t root = ui::TreeAddItem(tree, 0, "папка", 36, 1);
  uint64_t leaf = ui::TreeAddItem(tree, root, "файл.mkv", ui::ListExtensionIcon(tree, "mkv"), 1, 7);
  // An id of 0 means nothing was added, while 0 passed as a parent, as for the root above, means
  // the top level.
  EXPECT_EQ(ui::TreeAddItem(tree, 12345, "x"), 0u);  // no such parent
  ui::NoteTreeChecked(tree, leaf, false);
  ui::TreeItem it;
  ASSERT_TRUE(ui::TreeGetItem(tree, leaf, &it));
  EXPECT_EQ(it.parent, root);
  EXPECT_EQ(it.data, 7);
  EXPECT_EQ(it.checked, 1);  // the program's add is still queued: the note is older
  ui::TakeChanges();
  ui::NoteTreeChecked(tree, leaf, false);
  ASSERT_TRUE(ui::TreeGetItem(tree, leaf, &it));
  EXPECT_EQ(it.checked, 0);
  ui::TreeSetText(tree, root, "корень");
  ui::TreeSetChecked(tree, root, false);
  // Text and tick writes for this tree are still queued, yet they do not hold back a note about
  // the selection.
  ui::NoteTreeSelected(tree, leaf);
  EXPECT_EQ(ui::TreeSelected(tree), leaf);
  auto items = ui::TreeItems(tree);
  // The parent comes before its child, and the item refused for its unknown parent left no trace.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].text, "корень");
  EXPECT_EQ(items[0].checked, 0);
  ui::TreeClear(tree);
  EXPECT_TRUE(ui::TreeItems(tree).empty());
  // Clearing also forgets the selected item, so the id of a removed leaf is not answered.
  EXPECT_EQ(ui::TreeSelected(tree), 0u);
}

TEST_F(Layer, ImagesDrawBoxesLinesAndText) {
  ui::Image img(20, 10, 0xff000000u);
  // Ten pixels from -5 reach up to 4 on both axes, so (4, 4) is painted and (5, 5) is just
  // outside.
  img.Fill(-5, -5, 10, 10, 0xffff0000u);  // clipped
  EXPECT_EQ(img.Pixel(4, 4), 0xffff0000u);
  EXPECT_EQ(img.Pixel(5, 5), 0xff000000u);
  img.Outline(10, 0, 10, 10, 0xff00ff00u);
  // The far corner of the outline is 10 + 10 - 1 = 19 across and 0 + 10 - 1 = 9 down; the middle
  // keeps the background.
  EXPECT_EQ(img.Pixel(19, 9), 0xff00ff00u);
  EXPECT_EQ(img.Pixel(15, 5), 0xff000000u);
  img.Line(0, 9, 9, 0, 0xff0000ffu);
  // Both end points belong to the line.
  EXPECT_EQ(img.Pixel(9, 0), 0xff0000ffu);
  EXPECT_EQ(img.Pixel(0, 9), 0xff0000ffu);
  // Reading outside the image gives 0 instead of failing.
  EXPECT_EQ(img.Pixel(100, 100), 0u);
  img.Line(-100, 5, 1000, 5, 0xffffffffu);  // far outside: clipped, no hang
  EXPECT_EQ(img.Pixel(12, 5), 0xffffffffu);

  // The software text is deterministic: a box per character, a space is empty.
  ui::Font f;
  f.pixelSize = 10;
  ui::TextSize ext = ui::Image::TextExtent("ab ц", f);
  // The text is five bytes in UTF-8 but four characters, and the width counts characters, the
  // space included.
  EXPECT_EQ(ext.width, 4 * ui::SoftwareCellWidth(f));
  EXPECT_EQ(ext.height, 10);
  ui::Image t(40, 20, 0);
  t.Text(0, 0, "a b", 0xff123456u, f);
  int cw = ui::SoftwareCellWidth(f);
  // Character n takes the cell that starts at n * cw: "a" at 0, the empty space at cw, "b" at 2 *
  // cw.
  EXPECT_EQ(t.Pixel(1, 1), 0xff123456u);
  EXPECT_EQ(t.Pixel(cw + 2, 4), 0u);
  EXPECT_EQ(t.Pixel(2 * cw + 1, 1), 0xff123456u);
  ui::Image up(20, 40, 0);
  up.TextUp(0, 0, "a ", 0xff00ff00u, f);  // first character lowest
  // The two cells stack from y = 0 down to 2 * cw. The space comes last and takes the upper one,
  // so "a" fills the cell that starts at y = cw.
  EXPECT_EQ(up.Pixel(2, cw + 2), 0xff00ff00u);
  EXPECT_EQ(up.Pixel(2, 2), 0u);
}

TEST_F(Layer, ABackendDrawsTextOnAnyThread) {
  // Leaves one pixel at the text origin and reports the byte count as width, so a result shows at
  // once whether the call went through the backend.
  struct Marker : ui::ImageBackend {
    // Atomic because DrawText runs on the worker thread.
    std::atomic<int> calls{0};
    void DrawText(ui::Image& image, int x, int y, const std::string&, uint32_t argb,
                  const ui::Font&, bool) override {
      ++calls;
      image.SetPixel(x, y, argb);
    }
    ui::TextSize Extent(const std::string& text, const ui::Font&) override {
      return {static_cast<int>(text.size()), 1};
    }
  };
  auto marker = std::make_shared<Marker>();
  auto old = ui::SetImageBackend(marker);
  std::thread([] {
    ui::Image img(4, 4, 0);
    img.Text(1, 2, "x", 0xffffffffu);
    ui::SetControlPicture(14, img);
  }).join();
  EXPECT_EQ(marker->calls, 1);
  EXPECT_EQ(ui::Image::TextExtent("abc").width, 3);
  int w = 0, h = 0;
  std::vector<uint32_t> px;
  ASSERT_TRUE(ui::GetControlBitmap(14, &w, &h, &px));
  // Pixels are stored row by row, so (1, 2) in a picture 4 wide is index 2 * 4 + 1 = 9.
  EXPECT_EQ(px[2 * 4 + 1], 0xffffffffu);
  // The backend is shared by the whole process, so the marker is taken out again at the end.
  ui::SetImageBackend(nullptr);
}

TEST_F(Layer, CellPaintersAreKeptPerColumn) {
  EXPECT_FALSE(ui::ListCellPainter(kList, 3));
  ui::ListSetCellPainter(kList, 3, [](const ui::CellPaint& p) {
    p.image->Fill(0, 0, p.width, p.height, 0xff00ff00u);
    return true;
  });
  ui::CellPainter p = ui::ListCellPainter(kList, 3);
  ASSERT_TRUE(p);
  ui::Image img(5, 5, 0);
  ui::CellPaint cp;
  cp.width = cp.height = 5;
  cp.image = &img;
  // The painter is fetched and called by hand, so what it draws can be checked without a real
  // list.
  EXPECT_TRUE(p(cp));
  EXPECT_EQ(img.Pixel(4, 4), 0xff00ff00u);
  // A null painter removes the one kept for the column and counts as a change too, hence two
  // changes below.
  ui::ListSetCellPainter(kList, 3, nullptr);
  EXPECT_FALSE(ui::ListCellPainter(kList, 3));
  auto c = ui::TakeChanges();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].kind, ui::Change::CellPainter);
  EXPECT_EQ(c[0].column, 3);
}

// A lock probe answers how many program locks are held; these two give the prompt check a fixed
// count.
int HoldsOne() { return 1; }
int HoldsNone() { return 0; }

TEST_F(Layer, PromptUnderAProgramLockFailsLoudly) {
  ui::SetLockProbe(HoldsNone);
  EXPECT_EQ(ui::MessageBox("m", "t", ui::BoxIcon::Info), ui::AnswerOk);
  // The statement runs in a child process, so the probe set inside it does not reach this one.
  // That is why the second block sets it again.
  EXPECT_DEATH(
      {
        ui::SetLockProbe(HoldsOne);
        ui::MessageBox("Удалить?", "Kestavine", ui::BoxIcon::Question, ui::BoxButtons::YesNo);
      },
      "holding 1 program lock");
  // The failure text also names the prompt, not just the number of locks.
  EXPECT_DEATH(
      {
        ui::SetLockProbe(HoldsOne);
        ui::PickFolder("Папка", "/");
      },
      "Папка");
  ui::SetLockProbe(nullptr);
}

TEST_F(Layer, DumpNamesWindowsControlsListsAndStatus) {
  ui::FormOpen(Dialog(1));
  ui::WindowShow(ui::WindowNumber(7, 1), true);
  int r = ui::ListAppendRow(kList);
  // Quotes and a line break have to come out escaped, or the dump would not be valid JSON.
  ui::ListSetText(kList, r, 0, "a \"b\"\n");
  ui::ListSetImage(kList, r, 19);
  ui::ListSelectRows(kList, {0});
  ui::StatusSetText(2, "Приём: 1 Кб/с");
  ui::SelectTabPage(3);
  std::string j = ui::DumpJson();
  // Kind 7, instance 1 is window 107.
  EXPECT_NE(j.find("\"107\":{\"built\":true,\"visible\":true,\"title\":\"Добавление торрента\"}"),
            std::string::npos)
      << j;
  EXPECT_NE(j.find("\"cells\":[\"a \\\"b\\\"\\n\"]"), std::string::npos) << j;
  EXPECT_NE(j.find("\"image\":19"), std::string::npos);
  EXPECT_NE(j.find("\"selected\":[0]"), std::string::npos);
  EXPECT_NE(j.find("\"2\":\"Приём: 1 Кб/с\""), std::string::npos);
  EXPECT_NE(j.find("\"shownPage\":3"), std::string::npos);
  // Control 5 of window 107 is 107 * 1000 + 5.
  EXPECT_NE(j.find("\"107005\":{\"text\":\"/tmp/a\""), std::string::npos) << j;
}

}  // namespace

namespace {

// After the worker's delete ids[2] stands at index 1, and writes by id have to land there. The
// index 2 it had after Fill now belongs to "torrent3".
TEST_F(Layer, WritesByIdLandOnTheirRowOrNowhere) {
  std::vector<uint64_t> ids = Fill(kList, 4);
  ui::NoteSelection(kList, {ids[2]});
  std::thread worker([] { ui::ListDeleteRow(kList, 0); });
  worker.join();
  EXPECT_TRUE(ui::ListSetTextById(kList, ids[2], 1, "Раздаётся"));
  EXPECT_TRUE(ui::ListSetImageById(kList, ids[2], 21));
  EXPECT_TRUE(ui::ListSetDataById(kList, ids[2], 7));
  EXPECT_EQ(ui::ListGetText(kList, 1, 0), "torrent2");
  EXPECT_EQ(ui::ListGetText(kList, 1, 1), "Раздаётся");
  EXPECT_EQ(ui::ListGetImage(kList, 1), 21);
  EXPECT_EQ(ui::ListGetData(kList, 1), 7);
  EXPECT_FALSE(ui::ListSetTextById(kList, ids[0], 1, "x"));  // gone: nothing written
  EXPECT_FALSE(ui::ListSetTextById(kList, 0, 1, "x"));
  EXPECT_TRUE(ui::ListDeleteRowById(kList, ids[2]));
  // The second delete of the same id finds no row and queues nothing, so the last change checked
  // below is still the first delete.
  EXPECT_FALSE(ui::ListDeleteRowById(kList, ids[2]));
  EXPECT_TRUE(ui::ListSelectedRows(kList).empty());
  EXPECT_EQ(ui::ListRowCount(kList), 2);
  auto c = ui::TakeChanges();
  EXPECT_EQ(c.back().kind, ui::Change::RowDelete);
  // A delete carries the index the row had when it was removed, along with its id.
  EXPECT_EQ(c.back().row, 1);
  EXPECT_EQ(c.back().rowId, ids[2]);
}

TEST_F(Layer, AClosedWindowIsPlacedAnewWhenOpenedAgain) {
  ui::Form f = Dialog(0);
  ui::FormOpen(f);
  ui::NotePlacement(f.Number(), {0, 0, 300, 200, false});
  ui::DestroyWindow(f.Number());
  // With a null output pointer the call only tells whether a placement is known. Closing the
  // window has forgotten it.
  EXPECT_FALSE(ui::WindowPlacement(f.Number(), nullptr));
  ui::NotePlacement(ui::kMainWindow, {5, 5, 700, 400, false});
  ui::DestroyWindow(ui::kMainWindow);  // the main window is never destroyed
  EXPECT_TRUE(ui::WindowPlacement(ui::kMainWindow, nullptr));
}

}  // namespace
