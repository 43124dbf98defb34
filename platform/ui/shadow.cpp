// The shadow store and the change queue. One leaf mutex guards both; it is released before any
// hook, validator or service is called, so nothing else can ever run while it is held.
#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/ui/form.h"
#include "platform/ui/image.h"
#include "platform/ui/ui.h"

namespace ui {
namespace {

// Keeps one in-memory model of windows, controls, lists, trees, menus and the tray, which program
// threads read and write without touching a widget. A setter edits the model and appends a Change
// under the same lock, so the queue has the order of the edits; many setters queue nothing when
// the value is already there. After unlocking, the writer calls the wake hook if the queue had
// been empty, and TakeChanges hands over the whole queue. User actions come back through the Note
// functions, which update the model and queue nothing, so they are not echoed.
constexpr int kLogList = 11;

// A row's index shifts as others come and go, but its id, taken from Store::nextRowId, stays, so
// selection, editing and the by-id functions hold ids. Ids start at 1 and 0 means no row. The
// cells vector may be shorter than the number of columns; a missing cell reads as empty text.
struct Row {
  std::vector<std::string> cells;
  int image = -1;
  int64_t data = 0;
  uint64_t id = 0;
};

struct List {
  std::vector<Row> rows;
  int images = 0;  // images given for this list (ListAddImage, ListExtensionIcon)
  // Row ids in the order the selection was given, so inserting or deleting other rows does not
  // shift it.
  std::vector<uint64_t> selected;
  uint64_t editing = 0;  // row id with an open in-place editor
  std::vector<Column> columns;
  std::map<int, CellPainter> painters;
};

// A flat table in which an item names its parent by id, 0 for none. Items are only appended or
// cleared all at once, and TreeAddItem wants an existing parent, so a parent stands before its
// children.
struct Tree {
  std::vector<TreeItem> items;
  uint64_t selected = 0;
};

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
};

struct ToolTipState {
  std::string text, title;
  int icon = 0;
};

// The pixel count equals width times height; SetControlBitmap refuses anything else.
struct Picture {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;
};

// The mutex is a plain std::mutex, unlike plat::Mutex: code that holds it must not call a public
// function of this layer, which would lock it a second time. The maps hold what was written, and
// the getters supply a default for an absent key without creating an entry.
struct Store {
  std::mutex mu;
  std::map<int, List> lists;
  std::map<int, std::string> texts;
  std::map<int, bool> windows;
  // Shared by BuildWindow and FormOpen, so whichever comes first builds the window. A destroyed
  // window keeps its entry with the value false.
  std::map<int, bool> built;
  std::map<int, std::string> images;
  std::map<std::pair<int, int>, bool> menuChecks;
  std::map<std::pair<int, int>, bool> menuEnabled;
  std::map<int, std::string> status;
  std::map<int, int> controlImages;
  std::map<int, ToolTipState> tips;
  std::map<int, Picture> pictures;
  std::map<int, std::vector<MenuItem>> definedMenus;
  std::map<int, bool> enabled;
  std::map<int, int> values;
  // Holds the opposite of what ControlShow is given, so an absent key means shown.
  std::map<int, bool> hidden;
  std::map<int, Box> boxes;
  std::map<int, std::vector<std::string>> comboItems;
  // Minimum and maximum, stored in that order even when given swapped, because std::clamp requires
  // the lower bound first.
  std::map<int, std::pair<int, int>> ranges;
  std::map<int, Tree> trees;
  std::map<int, std::shared_ptr<const Form>> forms;
  std::map<std::string, int> extensionImages;
  std::map<int, std::string> titles;
  std::set<int> hovered;
  uint64_t nextRowId = 1;
  uint64_t nextTreeId = 1;
  // One counter serves ListAddImage and ListExtensionIcon, so a number given out by one is not
  // given out by the other.
  int nextImage = kFirstLayerImage;
  // Widths, then order, as last reported by NoteColumns. The columns the program defined are kept
  // apart, in List::columns.
  std::map<int, std::pair<std::vector<int>, std::vector<int>>> columns;
  std::map<int, Placement> placements;
  int splitter = -1;
  std::map<int, bool> menus;
  int screenW = 8000, screenH = 8000;
  int shownTab = -1;
  int openPopup = 0;  // popup menu on screen, noted by the bridge
  bool trayAvailable = false;
  bool trayExists = false;
  int trayImage = -1;
  std::string trayTip;
  std::deque<Change> queue;
  std::function<void()> wake;
  std::function<bool(const std::string&)> iconValidator;
};

Store& S() {
  static Store* s = new Store;  // never destroyed: workers may still write at process end
  return *s;
}

// Appends a change while the lock is held; says whether the hook has to be called.
bool Queue(Store& s, Change c) {
  // Must be read before the push, after which the queue is never empty. Three writes between two
  // drains give true, false, false, so the hook is called once for the batch.
  bool wasEmpty = s.queue.empty();
  s.queue.push_back(std::move(c));
  return wasEmpty;
}

// Copies the hook under the lock and calls the copy without it, so the hook may itself call into
// this layer. With no hook installed the change simply stays queued until SetWakeHook finds it.
void Wake(Store& s, bool needed) {
  if (!needed) return;
  std::function<void()> hook;
  {
    std::lock_guard lk(s.mu);
    hook = s.wake;
  }
  if (hook) hook();
}

// The meaning of row, column and value depends on the kind: SpinRange carries minimum and maximum
// in row and column, Bitmap carries width and height there. The ints, ids and items members are
// filled in by the callers that need them.
Change Make(Change::Kind kind, int control, int row = 0, int column = 0, int64_t value = 0,
            std::string text = {}, std::string text2 = {}, uint64_t rowId = 0) {
  Change c;
  c.kind = kind;
  c.control = control;
  c.row = row;
  c.column = column;
  c.value = value;
  c.text = std::move(text);
  c.text2 = std::move(text2);
  c.rowId = rowId;
  return c;
}

// Queues one change and wakes the bridge when needed (the lock must not be held).
void Post(Change c) {
  Store& s = S();
  bool wake;
  {
    std::lock_guard lk(s.mu);
    wake = Queue(s, std::move(c));
  }
  Wake(s, wake);
}

// The pointer leads into the row vector, so it holds only while the lock is held and no row is
// inserted or erased. Null for an unknown list or an index out of range.
Row* FindRow(Store& s, int list, int row) {
  auto it = s.lists.find(list);
  if (it == s.lists.end() || row < 0 || row >= static_cast<int>(it->second.rows.size()))
    return nullptr;
  return &it->second.rows[row];
}

// Windows icon file: a 6-byte header (0, 1, count) and 16-byte entries whose data lie inside.
bool LooksLikeIcon(const std::string& b) {
  // Little-endian reads: the bytes 34 12 give 0x1234. The uint8_t cast keeps bytes from 0x80 up
  // from turning negative where char is signed. Neither lambda checks bounds, so a size test has
  // to come before each use.
  auto u16 = [&](size_t o) { return unsigned(uint8_t(b[o])) | unsigned(uint8_t(b[o + 1])) << 8; };
  auto u32 = [&](size_t o) { return uint32_t(u16(o)) | uint32_t(u16(o + 2)) << 16; };
  // The size test stands first because the other two conditions read bytes 0 to 3.
  if (b.size() < 6 || u16(0) != 0 || u16(2) != 1) return false;
  size_t count = u16(4);
  if (count == 0 || b.size() < 6 + 16 * count) return false;
  for (size_t i = 0; i < count; ++i) {
    size_t e = 6 + 16 * i;
    // Held in 64 bits so that the sum below cannot wrap: offset 0xFFFFFFF0 plus size 0x20 is
    // 0x100000010 here, but would be 0x10 in 32 bits and pass the test.
    uint64_t size = u32(e + 8), offset = u32(e + 12);
    // Image data may not overlap the header or the entry table. With one entry the table ends at 6
    // + 16 = 22, so the smallest file accepted has 22 + 8 = 30 bytes.
    if (size < 8 || offset < 6 + 16 * count || offset + size > b.size()) return false;
  }
  return true;
}

}  // namespace

// ---- lists ---------------------------------------------------------------------------------

int ListRowCount(int list) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  auto it = s.lists.find(list);
  return it == s.lists.end() ? 0 : static_cast<int>(it->second.rows.size());
}

// Returns the index really used, which can differ from the one asked for. That index is only good
// until another thread edits the list; the id written through the pointer stays valid for the
// row's whole life.
int ListInsertRow(int list, int row, uint64_t* id) {
  Store& s = S();
  bool wake;
  uint64_t fresh;
  {
    std::lock_guard lk(s.mu);
    auto& rows = s.lists[list].rows;
    int n = static_cast<int>(rows.size());
    // Any index outside the list appends: with three rows, both -1 and 7 become 3. ListAppendRow
    // relies on this.
    if (row < 0 || row > n) row = n;
    fresh = s.nextRowId++;
    Row r;
    r.id = fresh;
    rows.insert(rows.begin() + row, std::move(r));
    wake = Queue(s, Make(Change::RowInsert, list, row, 0, 0, {}, {}, fresh));
  }
  Wake(s, wake);
  if (id) *id = fresh;
  return row;
}

int ListAppendRow(int list, uint64_t* id) { return ListInsertRow(list, -1, id); }

uint64_t ListRowId(int list, int row) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  Row* r = FindRow(s, list, row);
  return r ? r->id : 0;
}

namespace {
// Linear search, run with the lock held. Zero is turned away first because it stands for no row.
int IndexOf(const List& l, uint64_t id) {
  if (id == 0) return -1;
  for (size_t i = 0; i < l.rows.size(); ++i)
    if (l.rows[i].id == id) return static_cast<int>(i);
  return -1;
}

// The row edits shared by the by-index and by-id writers, run with the lock held; each says
// whether the hook has to be called (false too when nothing changed).
bool EraseRow(Store& s, int list, List& l, int row) {
  // The id must be copied before the erase destroys the row; it is needed for the selection and
  // the change. RowDelete carries the index the row had before the erase, which fits a reader that
  // replays the changes in order. An editing id that names this row is left alone, and
  // ListEditingRow then answers -1 for it.
  uint64_t id = l.rows[row].id;
  l.rows.erase(l.rows.begin() + row);
  l.selected.erase(std::remove(l.selected.begin(), l.selected.end(), id), l.selected.end());
  return Queue(s, Make(Change::RowDelete, list, row, 0, 0, {}, {}, id));
}

// Expects a column of 0 or more, which both callers check. The cell vector grows on demand:
// writing "x" to column 3 of a row with one cell resizes it to four, leaving columns 1 and 2
// empty.
bool SetCell(Store& s, int list, int row, Row& r, int column, const std::string& text) {
  if (column >= static_cast<int>(r.cells.size())) {
    if (text.empty()) return false;  // an absent cell already reads as empty
    r.cells.resize(column + 1);
  }
  if (r.cells[column] == text) return false;
  r.cells[column] = text;
  return Queue(s, Make(Change::CellText, list, row, column, 0, text, {}, r.id));
}

bool SetImage(Store& s, int list, int row, Row& r, int image) {
  if (r.image == image) return false;
  r.image = image;
  return Queue(s, Make(Change::RowImage, list, row, 0, image, {}, {}, r.id));
}

bool SetData(Store& s, int list, int row, Row& r, int64_t data) {
  if (r.data == data) return false;
  r.data = data;
  return Queue(s, Make(Change::RowData, list, row, 0, data, {}, {}, r.id));
}

// Runs edit(store, list, row index) on the row with this id, looked up and edited under one
// lock so that no other write can move the row in between; false when there is no such row.
template <class Edit>
bool EditById(int list, uint64_t id, Edit edit) {
  Store& s = S();
  bool wake = false;
  {
    std::lock_guard lk(s.mu);
    auto it = s.lists.find(list);
    int row = it == s.lists.end() ? -1 : IndexOf(it->second, id);
    if (row < 0) return false;
    wake = edit(s, it->second, row);
  }
  Wake(s, wake);
  return true;
}
}  // namespace

int ListRowIndex(int list, uint64_t id) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  auto it = s.lists.find(list);
  return it == s.lists.end() ? -1 : IndexOf(it->second, id);
}

void ListDeleteRow(int list, int row) {
  Store& s = S();
  bool wake = false;
  {
    std::lock_guard lk(s.mu);
    auto it = s.lists.find(list);
    if (it == s.lists.end() || row < 0 || row >= static_cast<int>(it->second.rows.size())) return;
    wake = EraseRow(s, list, it->second, row);
  }
  Wake(s, wake);
}

// Removes rows and selection but keeps columns, painters and the image count. Row ids are not
// reused afterwards, so an old id cannot match a new row.
void ListClear(int list) {
  Store& s = S();
  bool wake = false;
  {
    std::lock_guard lk(s.mu);
    auto it = s.lists.find(list);
    if (it == s.lists.end() || it->second.rows.empty()) return;
    it->second.rows.clear();
    it->second.selected.clear();
    wake = Queue(s, Make(Change::ListClear, list));
  }
  Wake(s, wake);
}

void ListSetText(int list, int row, int column, const std::string& text) {
  if (column < 0) return;
  Store& s = S();
  bool wake = false;
  {
    std::lock_guard lk(s.mu);
    Row* r = FindRow(s, list, row);
    if (!r) return;
    wake = SetCell(s, list, row, *r, column, text);
  }
  Wake(s, wake);
}

// A missing row, a negative column and a cell never written all read as empty text, so a caller
// cannot tell them apart here.
std::string ListGetText(int list, int row, int column) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  Row* r = FindRow(s, list, row);
  if (!r || column < 0 || column >= static_cast<int>(r->cells.size())) return {};
  return r->cells[column];
}

void ListSetImage(int list, int row, int image) {
  Store& s = S();
  bool wake = false;
  {
    std::lock_guard lk(s.mu);
    Row* r = FindRow(s, list, row);
    if (!r) return;
    wake = SetImage(s, list, row, *r, image);
  }
  Wake(s, wake);
}

int ListGetImage(int list, int row) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  Row* r = FindRow(s, list, row);
  return r ? r->image : -1;
}

void ListSetData(int list, int row, int64_t data) {
  Store& s = S();
  bool wake = false;
  {
    std::lock_guard lk(s.mu);
    Row* r = FindRow(s, list, row);
    if (!r) return;
    wake = SetData(s, list, row, *r, data);
  }
  Wake(s, wake);
}

int64_t ListGetData(int list, int row) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  Row* r = FindRow(s, list, row);
  return r ? r->data : 0;
}

namespace {
int IndexNow(int list, uint64_t id) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  auto it = s.lists.find(list);
  return it == s.lists.end() ? -1 : IndexOf(it->second, id);
}
}  // namespace

// False for a negative column or an id that is gone; true when the row exists, even if the text
// was already the same.
bool ListSetTextById(int list, uint64_t id, int column, const std::string& text) {
  if (column < 0) return false;
  return EditById(list, id, [&](Store& s, List& l, int row) {
    return SetCell(s, list, row, l.rows[row], column, text);
  });
}

bool ListSetImageById(int list, uint64_t id, int image) {
  return EditById(list, id, [&](Store& s, List& l, int row) {
    return SetImage(s, list, row, l.rows[row], image);
  });
}

bool ListSetDataById(int list, uint64_t id, int64_t data) {
  return EditById(list, id, [&](Store& s, List& l, int row) {
    return SetData(s, list, row, l.rows[row], data);
  });
}

bool ListDeleteRowById(int list, uint64_t id) {
  return EditById(list, id, [&](Store& s, List& l, int row) { return EraseRow(s, list, l, row); });
}

void ListRedrawRowById(int list, uint64_t id) {
  int row = IndexNow(list, id);
  if (row >= 0) ListRedrawRow(list, row);
}

void ListRedrawRow(int list, int row) {
  Store& s = S();
  bool wake;
  {
    std::lock_guard lk(s.mu);
    Row* r = FindRow(s, list, row);
    // Queued even when the row does not exist, then with row id 0. Repeated requests are not
    // merged.
    wake = Queue(s, Make(Change::RowRedraw, list, row, 0, 0, {}, {}, r ? r->id : 0));
  }
  Wake(s, wake);
}

// Adds a complete row in one step and queues a single Log change with its text, image and id, in
// place of separate insert, text and image changes. The list entry is created on first use.
void LogAppend(const std::string& text, int image) {
  Store& s = S();
  bool wake;
  {
    std::lock_guard lk(s.mu);
    auto& rows = s.lists[kLogList].rows;
    Row r;
    r.cells.push_back(text);
    r.image = image;
    r.id = s.nextRowId++;
    uint64_t id = r.id;
    // After this move r.id should no longer be relied on, hence the copy taken just above; the
    // row's index is then the new size minus one.
    rows.push_back(std::move(r));
    wake = Queue(s, Make(Change::Log, kLogList, static_cast<int>(rows.size()) - 1, 0, image, text,
                         {}, id));
  }
  Wake(s, wake);
}

// Copies the bytes of a loaded image under a fresh number, so loading another icon over the source
// number later does not alter the copy. Returns -1, and uses up no number, when the source was
// never loaded.
int ListAddImage(int list, int image) {
  Store& s = S();
  bool wake;
  int number;
  {
    std::lock_guard lk(s.mu);
    auto it = s.images.find(image);
    if (it == s.images.end()) return -1;
    number = s.nextImage++;
    // A copy of its own, because the store keeps one and the queued change takes this one by move.
    std::string bytes = it->second;
    s.images[number] = bytes;
    ++s.lists[list].images;
    wake = Queue(s, Make(Change::ListImage, list, 0, 0, number, std::move(bytes)));
  }
  Wake(s, wake);
  return number;
}

int ListExtensionIcon(int list, const std::string& extension) {
  // Lower-cased before the lookup so that "TXT" and "txt" share one number.
  std::string ext = plat::AsciiLower(extension);
  Store& s = S();
  bool wake;
  int number;
  {
    std::lock_guard lk(s.mu);
    auto it = s.extensionImages.find(ext);
    // A known extension gets its earlier number back, whichever list asked first, and no change is
    // queued. The number is handed out before any icon exists; the change asks for one by
    // extension text.
    if (it != s.extensionImages.end()) return it->second;
    number = s.nextImage++;
    s.extensionImages.emplace(ext, number);
    ++s.lists[list].images;
    wake = Queue(s, Make(Change::ExtensionIcon, list, 0, 0, number, ext));
  }
  Wake(s, wake);
  return number;
}

int ListImageCount(int list) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  auto it = s.lists.find(list);
  return it == s.lists.end() ? 0 : it->second.images;
}

// ---- statics, windows ------------------------------------------------------------------------

void SetText(int control, const std::string& text) {
  Store& s = S();
  bool wake;
  {
    std::lock_guard lk(s.mu);
    // Creates an empty entry for a new control, so writing empty text to a control that has none
    // queues nothing.
    auto& v = s.texts[control];
    if (v == text) return;
    v = text;
    wake = Queue(s, Make(Change::Text, control, 0, 0, 0, text));
  }
  Wake(s, wake);
}

std::string GetText(int control) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  auto it = s.texts.find(control);
  return it == s.texts.end() ? std::string() : it->second;
}

void WindowShow(int window, bool show) {
  Store& s = S();
  bool wake;
  {
    std::lock_guard lk(s.mu);
    // A window never shown counts as hidden, so hiding it queues nothing.
    bool& v = s.windows[window];
    if (v == show) return;
    v = show;
    wake = Queue(s, Make(Change::Show, window, 0, 0, show ? 1 : 0));
  }
  Wake(s, wake);
}

bool WindowVisible(int window) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  auto it = s.windows.find(window);
  return it != s.windows.end() && it->second;
}

// Keeps no state to compare with, so each call queues a change.
void WindowRaise(int window) {
  Store& s = S();
  bool wake;
  {
    std::lock_guard lk(s.mu);
    wake = Queue(s, Make(Change::Raise, window));
  }
  Wake(s, wake);
}

// Builds at most once until DestroyWindow resets the flag; repeated calls are ignored. The
// operator[] lookup makes a false entry for a new window.
void BuildWindow(int window) {
  Store& s = S();
  bool wake;
  {
    std::lock_guard lk(s.mu);
    if (s.built[window]) return;
    s.built[window] = true;
    wake = Queue(s, Make(Change::Build, window));
  }
  Wake(s, wake);
}

namespace {

// Drops what the shadow holds for the controls of `window` (not the main window's).
void ForgetControls(Store& s, int window) {
  // Only numbers from 1000 up are candidates, so a lower one is never dropped, whichever window is
  // passed.
  auto mine = [window](int control) { return control >= 1000 && ControlWindow(control) == window; };
  auto drop = [&](auto& m) {
    // Erasing invalidates the iterator, so the loop goes on from the one erase returns. The
    // generic lambda serves maps with different value types because it looks at the key alone.
    for (auto it = m.begin(); it != m.end();) it = mine(it->first) ? m.erase(it) : std::next(it);
  };
  drop(s.lists);
  drop(s.texts);
  drop(s.controlImages);
  drop(s.tips);
  drop(s.pictures);
  drop(s.enabled);
  drop(s.values);
  drop(s.columns);
  drop(s.hidden);
  drop(s.boxes);
  drop(s.comboItems);
  drop(s.ranges);
  drop(s.trees);
  for (auto it = s.hovered.begin(); it != s.hovered.end();) it = mine(*it) ? s.hovered.erase(it) : std::next(it);
}

}  // namespace

// Does nothing for the main window or for one that is not built. Only the window's controls, form,
// title and placement are forgotten; check marks and enabled states belong to menu numbers and
// stay.
void DestroyWindow(int window) {
  if (window == kMainWindow) return;
  Store& s = S();
  bool wake;
  {
    std::lock_guard lk(s.mu);
    auto it = s.built.find(window);
    if (it == s.built.end() || !it->second) return;
    it->second = false;
    // Without this reset, a WindowShow after the window is built again would find the old true
    // value and be dropped as no change.
    s.windows[window] = false;
    s.forms.erase(window);
    s.titles.erase(window);
    // Opened again, the window is placed anew (centred), not where it last stood.
    s.placements.erase(window);
    ForgetControls(s, window);
    wake = Queue(s, Make(Change::Destroy, window));
  }
  Wake(s, wake);
}

bool WindowBuilt(int window) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  auto it = s.built.find(window);
  return it != s.built.end() && it->second;
}

// A menu is built once; apart from ResetForTests nothing sets the flag back.
void BuildMenu(int menu) {
  Store& s = S();
  bool wake;
  {
    std::lock_guard lk(s.mu);
    if (s.menus[menu]) return;
    s.menus[menu] = true;
    wake = Queue(s, Make(Change::BuildMenu, menu));
  }
  Wake(s, wake);
}

bool MenuBuilt(int menu) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  auto it = s.menus.find(menu);
  return it != s.menus.end() && it->second;
}

// Only recorded for ScreenWidth and ScreenHeight to read back; no change is queued. Until it is
// called both report 8000.
void SetScreenSize(int width, int height) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  s.screenW = width;
  s.screenH = height;
}

int ScreenWidth() {
  Store& s = S();
  std::lock_guard lk(s.mu);
  return s.screenW;
}

int ScreenHeight() {
  Store& s = S();
  std::lock_guard lk(s.mu);
  return s.screenH;
}

void StatusSetText(int field, const std::string& text) {
  Store& s = S();
  bool wake;
  {
    std::lock_guard lk(s.mu);
    auto& v = s.status[field];
    if (v == text) return;
    v = text;
    wake = Queue(s, Make(Change::StatusText, field, 0, 0, 0, text));
  }
  Wake(s, wake);
}

std::string StatusGetText(int field) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  auto it = s.status.find(field);
  return it == s.status.end() ? std::string() : it->second;
}

void SetControlImage(int control, int image) {
  Store& s = S();
  bool wake;
  {
    std::lock_guard lk(s.mu);
    // Starts from -1, the value GetControlImage gives for an unknown control, so setting -1 on a
    // fresh control queues nothing.
    auto [it, fresh] = s.controlImages.try_emplace(control, -1);
    (void)fresh;
    if (it->second == image) return;
    it->second = image;
    wake = Queue(s, Make(Change::ControlImage, control, 0, 0, image));
  }
  Wake(s, wake);
}

int GetControlImage(int control) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  auto it = s.controlImages.find(control);
  return it == s.controlImages.end() ? -1 : it->second;
}

// Ignores a picture whose pixel count does not match its size. The negative tests come first
// because a cast to size_t would turn -1 into a huge number.
void SetControlBitmap(int control, int width, int height, const std::vector<uint32_t>& argb) {
  if (width < 0 || height < 0 || argb.size() != size_t(width) * size_t(height)) return;
  Store& s = S();
  bool wake;
  {
    std::lock_guard lk(s.mu);
    Picture& p = s.pictures[control];
    if (p.width == width && p.height == height && p.pixels == argb) return;
    p.width = width;
    p.height = height;
    p.pixels = argb;
    // A raw copy of the pixel words in the machine's own byte order, four bytes each; the reader
    // needs the width and height sent as row and column to lay them out.
    std::string bytes(reinterpret_cast<const char*>(argb.data()), argb.size() * sizeof(uint32_t));
    wake = Queue(s, Make(Change::Bitmap, control, width, height, 0, std::move(bytes)));
  }
  Wake(s, wake);
}

bool GetControlBitmap(int control, int* width, int* height, std::vector<uint32_t>* argb) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  auto it = s.pictures.find(control);
  if (it == s.pictures.end()) return false;
  if (width) *width = it->second.width;
  if (height) *height = it->second.height;
  if (argb) *argb = it->second.pixels;
  return true;
}

void SetToolTip(int control, const std::string& text, const std::string& title, int icon) {
  Store& s = S();
  bool wake;
  {
    std::lock_guard lk(s.mu);
    auto& t = s.tips[control];
    // Text, title and icon are compared together, so changing just one of them sends all three
    // again.
    if (t.text == text && t.title == title && t.icon == icon) return;
    t = {text, title, icon};
    wake = Queue(s, Make(Change::ToolTip, control, 0, 0, icon, text, title));
  }
  Wake(s, wake);
}

void SelectTabPage(int page) {
  Store& s = S();
  bool wake;
  {
    std::lock_guard lk(s.mu);
    if (s.shownTab == page) return;
    s.shownTab = page;
    wake = Queue(s, Make(Change::SelectTab, 4, 0, 0, page));
  }
  Wake(s, wake);
}

int ShownTabPage() {
  Store& s = S();
  std::lock_guard lk(s.mu);
  return s.shownTab;
}

// ---- menus ---------------------------------------------------------------------------------

void MenuSetChecked(int menu, int item, bool checked) {
  Store& s = S();
  bool wake;
  {
    std::lock_guard lk(s.mu);
    // The first write always reaches the bridge: it makes the item checkable.
    auto [it, fresh] = s.menuChecks.try_emplace({menu, item}, false);
    if (!fresh && it->second == checked) return;
    it->second = checked;
    wake = Queue(s, Make(Change::MenuCheck, menu, item, 0, checked ? 1 : 0));
  }
  Wake(s, wake);
}

bool MenuChecked(int menu, int item) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  auto it = s.menuChecks.find({menu, item});
  return it != s.menuChecks.end() && it->second;
}

void MenuSetEnabled(int menu, int item, bool enabled) {
  Store& s = S();
  bool wake;
  {
    std::lock_guard lk(s.mu);
    // Items count as enabled until told otherwise, matching MenuEnabled, so enabling an untouched
    // item queues nothing.
    auto [it, fresh] = s.menuEnabled.try_emplace({menu, item}, true);
    (void)fresh;
    if (it->second == enabled) return;
    it->second = enabled;
    wake = Queue(s, Make(Change::MenuEnable, menu, item, 0, enabled ? 1 : 0));
  }
  Wake(s, wake);
}

bool MenuEnabled(int menu, int item) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  auto it = s.menuEnabled.find({menu, item});
  return it == s.menuEnabled.end() || it->second;
}

// ---- tray ----------------------------------------------------------------------------------

bool TrayAvailable() {
  Store& s = S();
  std::lock_guard lk(s.mu);
  return s.trayAvailable;
}

// Losing the tray also drops the icon from the model, with no TrayRemove queued. When the tray
// comes back, TrayAdd therefore queues the icon again even for the same image.
void SetTrayAvailable(bool available) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  s.trayAvailable = available;
  if (!available) s.trayExists = false;
}

// Also serves to change the image of an icon already there. Asking again for the same image is a
// success that queues nothing; false means there is no tray.
bool TrayAdd(int image) {
  Store& s = S();
  bool wake;
  {
    std::lock_guard lk(s.mu);
    if (!s.trayAvailable) return false;
    if (s.trayExists && s.trayImage == image) return true;
    s.trayExists = true;
    s.trayImage = image;
    wake = Queue(s, Make(Change::TrayAdd, 0, 0, 0, image));
  }
  Wake(s, wake);
  return true;
}

bool TrayExists() {
  Store& s = S();
  std::lock_guard lk(s.mu);
  return s.trayExists;
}

void TrayRemove() {
  Store& s = S();
  bool wake;
  {
    std::lock_guard lk(s.mu);
    if (!s.trayExists) return;
    s.trayExists = false;
    s.trayImage = -1;
    // Cleared with the icon so that the next icon can be given the same tip; otherwise TraySetTip
    // would see no difference and drop it.
    s.trayTip.clear();
    wake = Queue(s, Make(Change::TrayRemove, 0));
  }
  Wake(s, wake);
}

void TraySetTip(const std::string& tip) {
  Store& s = S();
  bool wake;
  {
    std::lock_guard lk(s.mu);
    // A tip set while no icon exists is lost, not kept for later, so TrayAdd has to come before
    // TraySetTip.
    if (!s.trayExists || s.trayTip == tip) return;
    s.trayTip = tip;
    wake = Queue(s, Make(Change::TrayTip, 0, 0, 0, 0, tip));
  }
  Wake(s, wake);
}

namespace {

// The first `units` UTF-16 units of a UTF-8 text, never splitting a character.
std::string CutUtf16(const std::string& s, size_t units) {
  size_t used = 0, i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The character's length in bytes is read from its lead byte. A stray continuation byte, 0x80
    // to 0xBF, counts as one byte, so the loop always moves forward.
    size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // A four-byte UTF-8 character lies above U+FFFF and takes a surrogate pair in UTF-16. With a
    // limit of 63, 62 letters followed by an emoji need 64 units, so the text is cut after the
    // letters.
    size_t need = len == 4 ? 2 : 1;
    // Also stops at a character whose bytes run past the end of the text, so an incomplete tail is
    // left out.
    if (used + need > units || i + len > s.size()) break;
    used += need;
    i += len;
  }
  return s.substr(0, i);
}

}  // namespace

// text = title, text2 = message, value = kind, row = time-out in ms.
bool TrayBalloon(const std::string& title, const std::string& text, int kind, int timeoutMs) {
  Store& s = S();
  bool wake;
  {
    std::lock_guard lk(s.mu);
    if (!s.trayExists) return false;
    wake = Queue(s, Make(Change::Balloon, 0, timeoutMs, 0, kind, CutUtf16(title, 63),
                         CutUtf16(text, 255)));
  }
  Wake(s, wake);
  return true;
}

// ---- images --------------------------------------------------------------------------------

void SetIconValidator(std::function<bool(const std::string&)> validator) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  s.iconValidator = std::move(validator);
}

// The cheap structure check runs before the installed validator, so the validator is handed only
// data that passed it. On failure the image stored earlier under this number stays as it was.
bool ImageLoadIcon(int image, const std::string& iconFileBytes) {
  Store& s = S();
  std::function<bool(const std::string&)> validator;
  {
    std::lock_guard lk(s.mu);
    // Copied out so that the validator runs without the lock; replacing it meanwhile does not
    // affect this call.
    validator = s.iconValidator;
  }
  if (!LooksLikeIcon(iconFileBytes)) return false;
  if (validator && !validator(iconFileBytes)) return false;
  bool wake;
  {
    std::lock_guard lk(s.mu);
    s.images[image] = iconFileBytes;
    wake = Queue(s, Make(Change::Image, image, 0, 0, 0, iconFileBytes));
  }
  Wake(s, wake);
  return true;
}

// Makes the same checks as ImageLoadIcon and also refuses names that are empty or all spaces. The
// icon is not kept in the store: it travels only in the change, with the names in text and the
// bytes in text2.
bool FileTypeIconLoad(const std::string& names, const std::string& iconFileBytes) {
  Store& s = S();
  std::function<bool(const std::string&)> validator;
  {
    std::lock_guard lk(s.mu);
    validator = s.iconValidator;
  }
  if (names.find_first_not_of(' ') == std::string::npos || !LooksLikeIcon(iconFileBytes)) return false;
  if (validator && !validator(iconFileBytes)) return false;
  bool wake;
  {
    std::lock_guard lk(s.mu);
    wake = Queue(s, Make(Change::FileTypeIcon, 0, 0, 0, 0, names, iconFileBytes));
  }
  Wake(s, wake);
  return true;
}

std::string ImageBytes(int image) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  auto it = s.images.find(image);
  return it == s.images.end() ? std::string() : it->second;
}

// ---- the GUI thread's side -------------------------------------------------------------------

std::vector<Change> TakeChanges() {
  Store& s = S();
  std::deque<Change> taken;
  {
    std::lock_guard lk(s.mu);
    // The swap is all that happens under the lock; moving the changes into a vector does not hold
    // up writers.
    taken.swap(s.queue);
  }
  return std::vector<Change>(std::make_move_iterator(taken.begin()),
                             std::make_move_iterator(taken.end()));
}

void SetWakeHook(std::function<void()> hook) {
  Store& s = S();
  bool pending;
  {
    std::lock_guard lk(s.mu);
    s.wake = std::move(hook);
    // Changes queued earlier found no hook, and later ones would not call it while the queue is
    // not empty, so without this check nothing would ever start the draining.
    pending = !s.queue.empty() && s.wake;
  }
  // Changes queued before the bridge existed still have to be drained.
  Wake(s, pending);
}

// ---- program-built menus, shell, enabling, editing ------------------------------------------

namespace {

// Compares field by field and in order. A field left out here would let MenuDefine drop an edit
// that touches only that field.
bool SameItems(const std::vector<MenuItem>& a, const std::vector<MenuItem>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].command != b[i].command || a[i].text != b[i].text || a[i].checked != b[i].checked ||
        a[i].isDefault != b[i].isDefault || a[i].enabled != b[i].enabled ||
        a[i].submenu != b[i].submenu)
      return false;
  return true;
}

// Fields split by 0x1F, items by 0x1E; neither can come from the menus' texts in practice, and
// both are dropped from a text that holds them.
std::string EncodeMenuItems(const std::vector<MenuItem>& items) {
  std::string out;
  for (const MenuItem& it : items) {
    std::string text = it.text;
    text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == 0x1e || c == 0x1f; }),
               text.end());
    // Checked is 1, default 2, enabled 4: a checked, enabled item gives 5.
    int flags = (it.checked ? 1 : 0) | (it.isDefault ? 2 : 0) | (it.enabled ? 4 : 0);
    out += std::to_string(it.command) + '\x1f' + text + '\x1f' + std::to_string(flags) + '\x1f' +
           std::to_string(it.submenu) + '\x1e';
  }
  return out;
}

// Reads an optional minus and then digits up to the first other character: "-12" gives -12, "12a"
// gives 12, and empty text gives 0. It does not throw, as std::stoi would.
int ToInt(const std::string& s) {
  int v = 0;
  bool neg = !s.empty() && s[0] == '-';
  for (size_t i = neg ? 1 : 0; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) v = v * 10 + (s[i] - '0');
  return neg ? -v : v;
}

}  // namespace

// Splits at the item separator, then at the field separator. An item with fewer than four fields
// is skipped, extra fields are ignored, and the last item may lack its closing separator.
std::vector<MenuItem> DecodeMenuItems(const std::string& text) {
  std::vector<MenuItem> items;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\x1e', pos);
    if (end == std::string::npos) end = text.size();
    std::vector<std::string> f;
    size_t a = pos;
    // The test is <= so that an empty last field still counts: when a field separator stands right
    // before the item's end, a equals end and one more, empty, field is added.
    while (a <= end) {
      size_t b = text.find('\x1f', a);
      if (b == std::string::npos || b > end) b = end;
      f.push_back(text.substr(a, b - a));
      a = b + 1;
    }
    if (f.size() >= 4) {
      MenuItem it;
      it.command = ToInt(f[0]);
      it.text = f[1];
      int flags = ToInt(f[2]);
      it.checked = flags & 1;
      it.isDefault = flags & 2;
      it.enabled = flags & 4;
      it.submenu = ToInt(f[3]);
      items.push_back(std::move(it));
    }
    pos = end + 1;
  }
  return items;
}

// The model keeps the items as given, while the change holds them encoded as text. The first
// definition of a menu is queued even when it is empty.
void MenuDefine(int menu, const std::vector<MenuItem>& items) {
  Store& s = S();
  bool wake;
  {
    std::lock_guard lk(s.mu);
    auto it = s.definedMenus.find(menu);
    if (it != s.definedMenus.end() && SameItems(it->second, items)) return;
    s.definedMenus[menu] = items;
    wake = Queue(s, Make(Change::MenuDefine, menu, 0, 0, 0, EncodeMenuItems(items)));
  }
  Wake(s, wake);
}

std::string MenuItemText(int menu, int command) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  auto it = s.definedMenus.find(menu);
  if (it == s.definedMenus.end()) return {};
  for (const MenuItem& m : it->second)
    if (m.command == command && m.submenu == 0) return m.text;
  return {};
}

void MenuPopup(int menu) {
  Store& s = S();
  bool wake;
  {
    std::lock_guard lk(s.mu);
    wake = Queue(s, Make(Change::MenuPopup, menu));
  }
  Wake(s, wake);
}

void SetClipboardText(const std::string& text) {
  Store& s = S();
  bool wake;
  {
    std::lock_guard lk(s.mu);
    wake = Queue(s, Make(Change::Clipboard, 0, 0, 0, 0, text));
  }
  Wake(s, wake);
}

bool OpenFolder(const std::string& path) {
  // The file system is asked before the lock is taken, so a slow disk does not hold up other
  // threads.
  if (path.empty() || !plat::IsFolder(path)) return false;
  Store& s = S();
  bool wake;
  {
    std::lock_guard lk(s.mu);
    wake = Queue(s, Make(Change::OpenExternal, 0, 0, 0, 1, path));
  }
  Wake(s, wake);
  return true;
}

// Accepts only web addresses, in any letter case, and refuses one that holds a NUL or a line
// break. True means the request was queued, not that anything has opened.
bool OpenUrl(const std::string& url) {
  std::string lower = plat::AsciiLower(url.substr(0, 8));
  bool web = lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
  // The explicit length 3 is needed: built from the literal alone, the string would end at its
  // leading NUL and be empty.
  if (!web || url.find_first_of(std::string("\0\r\n", 3)) != std::string::npos) return false;
  Store& s = S();
  bool wake;
  {
    std::lock_guard lk(s.mu);
    // Value 0 marks a web address and 1, in OpenFolder, a folder; both share the OpenExternal
    // kind.
    wake = Queue(s, Make(Change::OpenExternal, 0, 0, 0, 0, url));
  }
  Wake(s, wake);
  return true;
}

void SetValue(int control, int value) {
  Store& s = S();
  bool wake;
  {
    std::lock_guard lk(s.mu);
    // A spin shows a value outside its range clamped, so the value read back is the one shown.
    if (auto r = s.ranges.find(control); r != s.ranges.end())
      value = std::clamp(value, r->second.first, r->second.second);
    auto [it, fresh] = s.values.try_emplace(control, 0);
    // The first write is queued even when it is 0, although GetValue already reports 0 for an
    // unknown control. The comparison uses the clamped value: with a range of 1 to 10 and 10
    // stored, writing 50 queues nothing.
    if (!fresh && it->second == value) return;
    it->second = value;
    wake = Queue(s, Make(Change::Value, control, 0, 0, value));
  }
  Wake(s, wake);
}

int GetValue(int control) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  auto it = s.values.find(control);
  return it == s.values.end() ? 0 : it->second;
}

void ControlEnable(int control, bool enable) {
  Store& s = S();
  bool wake;
  {
    std::lock_guard lk(s.mu);
    auto [it, fresh] = s.enabled.try_emplace(control, true);
    (void)fresh;
    // Unknown controls count as enabled, so only disabling a fresh control queues a change.
    if (it->second == enable) return;
    it->second = enable;
    wake = Queue(s, Make(Change::Enable, control, 0, 0, enable ? 1 : 0));
  }
  Wake(s, wake);
}

bool ControlEnabled(int control) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  auto it = s.enabled.find(control);
  return it == s.enabled.end() || it->second;
}

// Only asks for the editor. ListEditingRow keeps its answer until NoteEditing reports that one has
// opened.
void ListEditCell(int list, int row, int column) {
  Store& s = S();
  bool wake;
  {
    std::lock_guard lk(s.mu);
    if (!FindRow(s, list, row) || column < 0) return;
    wake = Queue(s, Make(Change::EditCell, list, row, column));
  }
  Wake(s, wake);
}

// ---- noted by the bridge -------------------------------------------------------------------

namespace {

// A program write of this control still waits in the queue (the lock is held).
bool WritePending(const Store& s, Change::Kind kind, int control) {
  for (const Change& c : s.queue)
    if (c.kind == kind && c.control == control) return true;
  return false;
}

}  // namespace

// While a program write is still queued, the reported text is already out of date: the queued one
// will replace it on screen. Storing the report would leave the model with a text that differs
// from what is shown in the end.
void NoteText(int control, const std::string& text) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  if (WritePending(s, Change::Text, control)) return;
  s.texts[control] = text;
}

void NoteValue(int control, int value) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  if (WritePending(s, Change::Value, control)) return;
  s.values[control] = value;
}

void NoteTreeChecked(int tree, uint64_t item, bool checked) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  auto t = s.trees.find(tree);
  if (t == s.trees.end()) return;
  // A queued TreeAdd counts as well, because it carries the item's check state. The item id is
  // compared too, so a pending write to one item does not block reports about the others.
  for (const Change& c : s.queue)
    if ((c.kind == Change::TreeCheck || c.kind == Change::TreeAdd) && c.control == tree &&
        c.rowId == item)
      return;
  // An item with -1 has no check mark and keeps that value.
  for (TreeItem& it : t->second.items)
    if (it.id == item && it.checked >= 0) it.checked = checked ? 1 : 0;
}

void NoteTreeSelected(int tree, uint64_t item) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  s.trees[tree].selected = item;
}

// A report is ignored while a program selection is still queued, so the program's choice is not
// overwritten by an older one.
void NoteSelection(int list, std::vector<uint64_t> ids) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  if (WritePending(s, Change::SelectRows, list)) return;
  List& l = s.lists[list];
  // Rows deleted since the bridge saw them are not selected any more.
  ids.erase(std::remove_if(ids.begin(), ids.end(), [&](uint64_t id) { return IndexOf(l, id) < 0; }),
            ids.end());
  l.selected = std::move(ids);
}

void NotePopup(int menu) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  s.openPopup = menu;
}

// Row id 0 says that no editor is open.
void NoteEditing(int list, uint64_t rowId) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  s.lists[list].editing = rowId;
}

int ListEditingRow(int list) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  auto it = s.lists.find(list);
  return it == s.lists.end() || !it->second.editing ? -1 : IndexOf(it->second, it->second.editing);
}

// Turns the stored ids into current row indexes, sorted and without duplicates. ListSelectedIds,
// by contrast, returns the ids as stored.
std::vector<int> ListSelectedRows(int list) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  std::vector<int> rows;
  auto it = s.lists.find(list);
  if (it == s.lists.end()) return rows;
  for (uint64_t id : it->second.selected) {
    int i = IndexOf(it->second, id);
    if (i >= 0) rows.push_back(i);
  }
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  return rows;
}

std::vector<uint64_t> ListSelectedIds(int list) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  auto it = s.lists.find(list);
  return it == s.lists.end() ? std::vector<uint64_t>() : it->second.selected;
}

// What the bridge reports is what ListColumnLayout returns; ListSetColumnWidth and
// ListSetColumnOrder queue a request and leave this record alone until the next report.
void NoteColumns(int list, std::vector<int> widths, std::vector<int> order) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  s.columns[list] = {std::move(widths), std::move(order)};
}

bool ListColumnLayout(int list, std::vector<int>* widths, std::vector<int>* order) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  auto it = s.columns.find(list);
  if (it == s.columns.end()) return false;
  if (widths) *widths = it->second.first;
  if (order) *order = it->second.second;
  return true;
}

void NotePlacement(int window, const Placement& p) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  s.placements[window] = p;
}

bool WindowPlacement(int window, Placement* p) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  auto it = s.placements.find(window);
  if (it == s.placements.end()) return false;
  if (p) *p = it->second;
  return true;
}

// Queued without comparing, even when the stored placement is the same.
void WindowSetPlacement(int window, const Placement& p) {
  Store& s = S();
  bool wake;
  {
    std::lock_guard lk(s.mu);
    s.placements[window] = p;
    Change c = Make(Change::Placement, window);
    // The order is fixed for the reader: x, y, width, height, then 1 for maximized or 0.
    c.ints = {p.x, p.y, p.width, p.height, p.maximized ? 1 : 0};
    wake = Queue(s, std::move(c));
  }
  Wake(s, wake);
}

void TraySetMenu(int menu) { Post(Make(Change::TrayMenu, 0, 0, 0, menu)); }

void NoteHover(int control, bool inside) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  if (inside) s.hovered.insert(control);
  else s.hovered.erase(control);
}

bool CursorOverControl(int control) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  return s.hovered.count(control) != 0;
}

void NoteSplitter(int position) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  s.splitter = position;
}

int SplitterPosition() {
  Store& s = S();
  std::lock_guard lk(s.mu);
  return s.splitter;
}

// ---- columns, painters, program selection -------------------------------------------------------

void ListDefineColumns(int list, const std::vector<Column>& columns) {
  Store& s = S();
  bool wake;
  {
    std::lock_guard lk(s.mu);
    s.lists[list].columns = columns;
    wake = Queue(s, Make(Change::Columns, list));
  }
  Wake(s, wake);
}

std::vector<Column> ListColumns(int list) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  auto it = s.lists.find(list);
  return it == s.lists.end() ? std::vector<Column>() : it->second.columns;
}

void ListSetColumnWidth(int list, int column, int width) {
  // Widths up to 3 are ignored, so 4 is the smallest that is sent.
  if (width <= 3 || column < 0) return;
  Post(Make(Change::ColumnWidth, list, 0, column, width));
}

// Accepts only a permutation: n entries, each from 0 to n - 1 and none twice. For three columns
// {2, 0, 1} passes, {0, 2, 2} stops at the second 2 and {0, 1, 3} at the 3. A bad order is ignored
// as a whole.
void ListSetColumnOrder(int list, const std::vector<int>& order) {
  std::vector<int> seen(order.size(), 0);
  for (int c : order)
    if (c < 0 || c >= static_cast<int>(order.size()) || seen[c]++) return;
  Change c = Make(Change::ColumnOrder, list);
  c.ints = order;
  Post(std::move(c));
}

// Replaces the selection. Indexes outside the list are left out, and the rest become ids under the
// same lock, so no row can move in between. Queued even when the selection is unchanged.
void ListSelectRows(int list, const std::vector<int>& rows) {
  Store& s = S();
  bool wake;
  {
    std::lock_guard lk(s.mu);
    List& l = s.lists[list];
    std::vector<uint64_t> ids;
    for (int r : rows)
      if (r >= 0 && r < static_cast<int>(l.rows.size())) ids.push_back(l.rows[r].id);
    l.selected = ids;
    Change c = Make(Change::SelectRows, list);
    c.ids = std::move(ids);
    wake = Queue(s, std::move(c));
  }
  Wake(s, wake);
}

// An empty painter removes the column's entry. The function itself is not put in the change;
// ListCellPainter fetches the current one.
void ListSetCellPainter(int list, int column, CellPainter painter) {
  Store& s = S();
  bool wake;
  {
    std::lock_guard lk(s.mu);
    auto& painters = s.lists[list].painters;
    if (painter) painters[column] = std::move(painter);
    else painters.erase(column);
    wake = Queue(s, Make(Change::CellPainter, list, 0, column));
  }
  Wake(s, wake);
}

// Returns a copy, so the painter can be run without the lock and stays usable after it has been
// replaced.
CellPainter ListCellPainter(int list, int column) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  auto it = s.lists.find(list);
  if (it == s.lists.end()) return {};
  auto p = it->second.painters.find(column);
  return p == it->second.painters.end() ? CellPainter() : p->second;
}

// ---- controls of any window ----------------------------------------------------------------------

void WindowSetTitle(int window, const std::string& title) {
  Store& s = S();
  bool wake;
  {
    std::lock_guard lk(s.mu);
    auto [it, fresh] = s.titles.try_emplace(window);
    // The first title is queued even when it is empty; after that only a different one is.
    if (!fresh && it->second == title) return;
    it->second = title;
    wake = Queue(s, Make(Change::WindowTitle, window, 0, 0, 0, title));
  }
  Wake(s, wake);
}

std::string WindowTitle(int window) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  auto it = s.titles.find(window);
  return it == s.titles.end() ? std::string() : it->second;
}

void ControlShow(int control, bool shown) {
  Store& s = S();
  bool wake;
  {
    std::lock_guard lk(s.mu);
    auto [it, fresh] = s.hidden.try_emplace(control, false);
    (void)fresh;
    // Compares with the negated argument because the map stores hidden, not shown.
    if (it->second == !shown) return;
    it->second = !shown;
    wake = Queue(s, Make(Change::ControlShow, control, 0, 0, shown ? 1 : 0));
  }
  Wake(s, wake);
}

bool ControlShown(int control) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  auto it = s.hidden.find(control);
  return it == s.hidden.end() || !it->second;
}

// A control without a box starts as 0, 0, 0, 0, so moving it there queues nothing.
void ControlMove(int control, int x, int y, int width, int height) {
  Store& s = S();
  bool wake;
  {
    std::lock_guard lk(s.mu);
    Box& b = s.boxes[control];
    if (b.x == x && b.y == y && b.w == width && b.h == height) return;
    b = {x, y, width, height};
    Change c = Make(Change::ControlMove, control);
    c.ints = {x, y, width, height};
    wake = Queue(s, std::move(c));
  }
  Wake(s, wake);
}

bool ControlBox(int control, int* x, int* y, int* width, int* height) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  auto it = s.boxes.find(control);
  if (it == s.boxes.end()) return false;
  if (x) *x = it->second.x;
  if (y) *y = it->second.y;
  if (width) *width = it->second.w;
  if (height) *height = it->second.h;
  return true;
}

void ControlFocus(int control) { Post(Make(Change::ControlFocus, control)); }

// Replaces the whole list of entries and does not touch the control's value, so the selection is
// the caller's to set.
void ComboSetItems(int control, const std::vector<std::string>& items) {
  Store& s = S();
  bool wake;
  {
    std::lock_guard lk(s.mu);
    auto [it, fresh] = s.comboItems.try_emplace(control);
    if (!fresh && it->second == items) return;
    it->second = items;
    Change c = Make(Change::ComboItems, control);
    c.items = items;
    wake = Queue(s, std::move(c));
  }
  Wake(s, wake);
}

std::vector<std::string> ComboItems(int control) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  auto it = s.comboItems.find(control);
  return it == s.comboItems.end() ? std::vector<std::string>() : it->second;
}

void SpinSetRange(int control, int minimum, int maximum) {
  if (maximum < minimum) std::swap(minimum, maximum);
  Store& s = S();
  bool wake;
  {
    std::lock_guard lk(s.mu);
    auto [it, fresh] = s.ranges.try_emplace(control);
    if (!fresh && it->second == std::make_pair(minimum, maximum)) return;
    it->second = {minimum, maximum};
    // Brings a stored value into the new range without a Value change: with 50 stored and a new
    // range of 0 to 10, GetValue gives 10. A control with no value yet gets none.
    auto v = s.values.find(control);
    if (v != s.values.end()) v->second = std::clamp(v->second, minimum, maximum);
    wake = Queue(s, Make(Change::SpinRange, control, minimum, maximum));
  }
  Wake(s, wake);
}

// ---- trees ---------------------------------------------------------------------------------------

namespace {
TreeItem* FindItem(Store& s, int tree, uint64_t item) {
  auto t = s.trees.find(tree);
  if (t == s.trees.end()) return nullptr;
  for (TreeItem& it : t->second.items)
    if (it.id == item) return &it;
  return nullptr;
}
}  // namespace

// Returns the new item's id, or 0 when the parent is given but unknown. Parents therefore have to
// be added before their children.
uint64_t TreeAddItem(int tree, uint64_t parent, const std::string& text, int image, int checked,
                     int64_t data) {
  Store& s = S();
  bool wake;
  uint64_t id;
  {
    std::lock_guard lk(s.mu);
    if (parent != 0 && !FindItem(s, tree, parent)) return 0;
    id = s.nextTreeId++;
    TreeItem it;
    it.id = id;
    it.parent = parent;
    it.text = text;
    it.image = image;
    // Reduced to three states: -1 for no check mark, 0 and 1 for clear and set; any positive
    // number becomes 1.
    it.checked = checked < 0 ? -1 : checked ? 1 : 0;
    it.data = data;
    s.trees[tree].items.push_back(it);
    // The check state travels in row, the image in value, the item's id in rowId and the parent's
    // id as the only entry of ids.
    Change c = Make(Change::TreeAdd, tree, it.checked, 0, image, text, {}, id);
    c.ids = {parent};
    wake = Queue(s, std::move(c));
  }
  Wake(s, wake);
  return id;
}

void TreeSetText(int tree, uint64_t item, const std::string& text) {
  Store& s = S();
  bool wake;
  {
    std::lock_guard lk(s.mu);
    TreeItem* it = FindItem(s, tree, item);
    if (!it || it->text == text) return;
    it->text = text;
    wake = Queue(s, Make(Change::TreeText, tree, 0, 0, 0, text, {}, item));
  }
  Wake(s, wake);
}

void TreeSetImage(int tree, uint64_t item, int image) {
  Store& s = S();
  bool wake;
  {
    std::lock_guard lk(s.mu);
    TreeItem* it = FindItem(s, tree, item);
    if (!it || it->image == image) return;
    it->image = image;
    wake = Queue(s, Make(Change::TreeImage, tree, 0, 0, image, {}, {}, item));
  }
  Wake(s, wake);
}

void TreeSetChecked(int tree, uint64_t item, bool checked) {
  Store& s = S();
  bool wake;
  {
    std::lock_guard lk(s.mu);
    TreeItem* it = FindItem(s, tree, item);
    // An item without a check mark cannot be given one later; the call is ignored.
    if (!it || it->checked < 0 || it->checked == (checked ? 1 : 0)) return;
    it->checked = checked ? 1 : 0;
    wake = Queue(s, Make(Change::TreeCheck, tree, checked ? 1 : 0, 0, 0, {}, {}, item));
  }
  Wake(s, wake);
}

void TreeClear(int tree) {
  Store& s = S();
  bool wake;
  {
    std::lock_guard lk(s.mu);
    auto t = s.trees.find(tree);
    if (t == s.trees.end() || t->second.items.empty()) return;
    t->second.items.clear();
    // The selected id named an item that is now gone, so it goes back to 0, no selection.
    t->second.selected = 0;
    wake = Queue(s, Make(Change::TreeClear, tree));
  }
  Wake(s, wake);
}

std::vector<TreeItem> TreeItems(int tree) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  auto t = s.trees.find(tree);
  return t == s.trees.end() ? std::vector<TreeItem>() : t->second.items;
}

bool TreeGetItem(int tree, uint64_t item, TreeItem* out) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  TreeItem* it = FindItem(s, tree, item);
  if (!it) return false;
  if (out) *out = *it;
  return true;
}

uint64_t TreeSelected(int tree) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  auto t = s.trees.find(tree);
  return t == s.trees.end() ? 0 : t->second.selected;
}

// ---- forms ---------------------------------------------------------------------------------------

void FormOpen(const Form& form) {
  int window = form.Number();
  // Copied before the lock is taken, so a large form does not hold up other threads. The copy is
  // const and shared, so it can be read without the lock.
  auto shared = std::make_shared<const Form>(form);
  Store& s = S();
  bool wake;
  {
    std::lock_guard lk(s.mu);
    if (s.built[window]) return;
    s.built[window] = true;
    s.forms[window] = shared;
    s.titles[window] = form.title;
    // Removes what was written for these control numbers before the window opened, so the form
    // starts from its own table. The main window is exempt and keeps its earlier entries.
    if (window != kMainWindow) ForgetControls(s, window);
    for (const FormControl& c : form.controls) {
      int n = Control(window, c.id);
      s.texts[n] = c.text;
      // Enabled and shown are the defaults for an absent key, so only the exceptions are stored.
      // The erase still matters for the main window, whose old entries were not dropped above.
      if (c.flags & FlagDisabled) s.enabled[n] = false;
      else s.enabled.erase(n);
      if (c.flags & FlagHidden) s.hidden[n] = true;
      else s.hidden.erase(n);
      s.boxes[n] = {c.x, c.y, c.width, c.height};
      if (!c.tip.empty()) s.tips[n] = {c.tip, "", 0};
      switch (c.kind) {
        case ControlKind::Combo:
          s.comboItems[n] = c.items;
          s.values[n] = c.value;
          break;
        case ControlKind::Spin:
        case ControlKind::Progress:
          // Bounds given the wrong way round are put in order, then the value is clamped: minimum
          // 10, maximum 0 and value 50 give the range 0 to 10 and the value 10.
          s.ranges[n] = {std::min(c.minimum, c.maximum), std::max(c.minimum, c.maximum)};
          s.values[n] = std::clamp(c.value, s.ranges[n].first, s.ranges[n].second);
          break;
        case ControlKind::Check:
        case ControlKind::Radio:
        case ControlKind::Splitter:
          s.values[n] = c.value;
          break;
        case ControlKind::List:
          s.lists[n].columns = c.columns;
          break;
        case ControlKind::Image:
          if (c.image >= 0) s.controlImages[n] = c.image;
          break;
        default: break;
      }
    }
    for (const MenuBarEntry& m : form.menuBar)
      for (const BarItem& it : m.items) {
        if (it.command == 0) continue;
        // Overwrites any state set earlier for this item. As the entry now exists, a later
        // MenuSetChecked with the same state queues nothing.
        s.menuChecks[{form.menu, it.command}] = it.checked;
        s.menuEnabled[{form.menu, it.command}] = it.enabled;
      }
    // Queued under the same lock as the edits, so a later write to one of these controls comes
    // after BuildForm in the queue.
    wake = Queue(s, Make(Change::BuildForm, window));
  }
  Wake(s, wake);
}

// The caller shares ownership, so the form stays readable after DestroyWindow has erased it from
// the store. Null for windows made by BuildWindow and for unknown ones.
std::shared_ptr<const Form> FormOf(int window) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  auto it = s.forms.find(window);
  return it == s.forms.end() ? nullptr : it->second;
}

// ---- the shadow as JSON ------------------------------------------------------------------------

namespace {

void JsonString(std::string& out, const std::string& v) {
  out += '"';
  // Read as unsigned char so that UTF-8 bytes from 0x80 up are not taken for control characters;
  // they are copied unchanged.
  for (unsigned char c : v) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // Other control characters become a four-digit escape: 0x1b has the high digit 1 and the
        // low digit b, giving 001b.
        if (c < 0x20) {
          static const char* hex = "0123456789abcdef";
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::string Num(int64_t v) { return std::to_string(v); }

// Every control number the shadow knows something about.
std::vector<int> KnownControls(const Store& s) {
  std::vector<int> all;
  auto add = [&](const auto& m) {
    for (const auto& kv : m) all.push_back(kv.first);
  };
  add(s.texts);
  add(s.values);
  add(s.enabled);
  add(s.hidden);
  add(s.controlImages);
  add(s.comboItems);
  add(s.pictures);
  add(s.tips);
  // A control found in several maps was added several times; sorting brings the duplicates
  // together so that unique can remove them, and also gives the output a fixed order.
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  return all;
}

}  // namespace

// Writes the model as one consistent snapshot, holding the lock to the end. It therefore reads the
// maps directly and repeats the getters' defaults: calling a getter here would lock the mutex
// again. Maps and sorted numbers keep the key order stable between runs.
std::string DumpJson() {
  Store& s = S();
  std::lock_guard lk(s.mu);
  std::string o = "{\"windows\":{";
  bool first = true;
  std::vector<int> windows;
  for (const auto& kv : s.built) windows.push_back(kv.first);
  for (const auto& kv : s.windows) windows.push_back(kv.first);
  std::sort(windows.begin(), windows.end());
  windows.erase(std::unique(windows.begin(), windows.end()), windows.end());
  for (int w : windows) {
    if (!first) o += ',';
    first = false;
    o += '"' + Num(w) + "\":{\"built\":";
    auto b = s.built.find(w);
    o += b != s.built.end() && b->second ? "true" : "false";
    o += ",\"visible\":";
    auto v = s.windows.find(w);
    o += v != s.windows.end() && v->second ? "true" : "false";
    o += ",\"title\":";
    auto t = s.titles.find(w);
    JsonString(o, t == s.titles.end() ? std::string() : t->second);
    o += '}';
  }
  o += "},\"controls\":{";
  first = true;
  for (int c : KnownControls(s)) {
    if (!first) o += ',';
    first = false;
    o += '"' + Num(c) + "\":{\"text\":";
    auto t = s.texts.find(c);
    JsonString(o, t == s.texts.end() ? std::string() : t->second);
    auto v = s.values.find(c);
    o += ",\"value\":" + Num(v == s.values.end() ? 0 : v->second);
    auto e = s.enabled.find(c);
    o += ",\"enabled\":";
    o += e == s.enabled.end() || e->second ? "true" : "false";
    auto h = s.hidden.find(c);
    o += ",\"shown\":";
    o += h == s.hidden.end() || !h->second ? "true" : "false";
    auto im = s.controlImages.find(c);
    o += ",\"image\":" + Num(im == s.controlImages.end() ? -1 : im->second);
    auto tip = s.tips.find(c);
    o += ",\"tip\":";
    JsonString(o, tip == s.tips.end() ? std::string() : tip->second.text);
    o += ",\"tipTitle\":";
    JsonString(o, tip == s.tips.end() ? std::string() : tip->second.title);
    auto pic = s.pictures.find(c);
    if (pic != s.pictures.end())
      o += ",\"picture\":[" + Num(pic->second.width) + ',' + Num(pic->second.height) + ']';
    auto items = s.comboItems.find(c);
    if (items != s.comboItems.end()) {
      o += ",\"items\":[";
      for (size_t i = 0; i < items->second.size(); ++i) {
        if (i) o += ',';
        JsonString(o, items->second[i]);
      }
      o += ']';
    }
    o += '}';
  }
  o += "},\"lists\":{";
  first = true;
  for (const auto& [id, l] : s.lists) {
    if (!first) o += ',';
    first = false;
    o += '"' + Num(id) + "\":{\"rows\":[";
    for (size_t r = 0; r < l.rows.size(); ++r) {
      if (r) o += ',';
      const Row& row = l.rows[r];
      o += "{\"id\":" + Num(static_cast<int64_t>(row.id)) + ",\"image\":" + Num(row.image) +
           ",\"cells\":[";
      for (size_t c = 0; c < row.cells.size(); ++c) {
        if (c) o += ',';
        JsonString(o, row.cells[c]);
      }
      o += "]}";
    }
    o += "],\"selected\":[";
    bool firstSel = true;
    // Written as current row indexes in selection order, without the sorting ListSelectedRows
    // does; ids whose row is gone are skipped.
    for (uint64_t sel : l.selected) {
      int i = IndexOf(l, sel);
      if (i < 0) continue;
      if (!firstSel) o += ',';
      firstSel = false;
      o += Num(i);
    }
    o += "],\"editing\":" + Num(l.editing ? IndexOf(l, l.editing) : -1) + "}";
  }
  o += "},\"trees\":{";
  first = true;
  for (const auto& [id, t] : s.trees) {
    if (!first) o += ',';
    first = false;
    o += '"' + Num(id) + "\":[";
    for (size_t i = 0; i < t.items.size(); ++i) {
      if (i) o += ',';
      const TreeItem& it = t.items[i];
      o += "{\"id\":" + Num(static_cast<int64_t>(it.id)) + ",\"parent\":" +
           Num(static_cast<int64_t>(it.parent)) + ",\"image\":" + Num(it.image) +
           ",\"checked\":" + Num(it.checked) + ",\"text\":";
      JsonString(o, it.text);
      o += '}';
    }
    o += ']';
  }
  o += "},\"status\":{";
  first = true;
  for (const auto& [f, text] : s.status) {
    if (!first) o += ',';
    first = false;
    o += '"' + Num(f) + "\":";
    JsonString(o, text);
  }
  o += "},\"menuChecks\":{";
  first = true;
  for (const auto& [k, v] : s.menuChecks) {
    if (!first) o += ',';
    first = false;
    o += '"' + Num(k.first) + ':' + Num(k.second) + "\":" + (v ? "true" : "false");
  }
  o += "},\"columns\":{";
  first = true;
  for (const auto& [list, wo] : s.columns) {
    if (!first) o += ',';
    first = false;
    o += '"' + Num(list) + "\":{\"widths\":[";
    for (size_t i = 0; i < wo.first.size(); ++i) o += (i ? "," : "") + Num(wo.first[i]);
    o += "],\"order\":[";
    for (size_t i = 0; i < wo.second.size(); ++i) o += (i ? "," : "") + Num(wo.second[i]);
    o += "]}";
  }
  o += "},\"placements\":{";
  first = true;
  for (const auto& [w, p] : s.placements) {
    if (!first) o += ',';
    first = false;
    o += '"' + Num(w) + "\":[" + Num(p.x) + ',' + Num(p.y) + ',' + Num(p.width) + ',' + Num(p.height) +
         ',' + (p.maximized ? "true" : "false") + ']';
  }
  o += "},\"tray\":{\"exists\":";
  o += s.trayExists ? "true" : "false";
  o += ",\"image\":" + Num(s.trayImage) + ",\"tip\":";
  JsonString(o, s.trayTip);
  o += "},\"shownPage\":" + Num(s.shownTab) + ",\"splitter\":" + Num(s.splitter) +
       ",\"popup\":" + Num(s.openPopup) + '}';
  return o;
}

// Drops queued changes, the hook and the validator along with the model, and queues nothing. The
// row and tree id counters go on counting, so an id kept from before cannot match a row or item
// made afterwards.
void ResetForTests() {
  Store& s = S();
  std::lock_guard lk(s.mu);
  s.lists.clear();
  s.texts.clear();
  s.windows.clear();
  s.built.clear();
  s.images.clear();
  s.menuChecks.clear();
  s.menuEnabled.clear();
  s.status.clear();
  s.controlImages.clear();
  s.tips.clear();
  s.pictures.clear();
  s.hidden.clear();
  s.boxes.clear();
  s.comboItems.clear();
  s.ranges.clear();
  s.trees.clear();
  s.forms.clear();
  s.extensionImages.clear();
  s.titles.clear();
  s.hovered.clear();
  s.nextImage = kFirstLayerImage;
  s.definedMenus.clear();
  s.enabled.clear();
  s.values.clear();
  s.columns.clear();
  s.placements.clear();
  s.splitter = -1;
  s.menus.clear();
  s.screenW = s.screenH = 8000;
  s.shownTab = -1;
  s.trayAvailable = false;
  s.trayExists = false;
  s.trayImage = -1;
  s.trayTip.clear();
  s.queue.clear();
  s.wake = nullptr;
  s.iconValidator = nullptr;
}

}  // namespace ui
