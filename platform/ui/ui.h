// The GUI layer that every thread may call. Controls are named by their fixed numbers. Writes
// update a shadow store (reads answer from it, so a worker sees its own writes at once) and
// queue one change for the GUI thread; nothing here touches the toolkit or takes a program lock.
// Boxes and input boxes go through a replaceable prompt service (tests install a scripted one).
//
// Windows are numbered by kind and instance (WindowNumber); a control of a window other than the
// main window (number 2) is addressed by Control(window, id), the main window's controls keep their
// plain numbers. List rows carry stable ids (never reused); selections and list events travel as
// ids and answer current indices. Lists take image numbers. What the user types, ticks or picks is
// noted back by the bridge, so GetText/GetValue/ListSelectedRows read the user's input.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ui {

// ---- window and control numbers ------------------------------------------------------------
inline constexpr int kMainWindow = 2;
// Window number of instance `instance` (0, 1, 2 ...) of window kind `kind` (1..99); instance 0
// is the plain kind number, so single windows keep their numbers.
constexpr int WindowNumber(int kind, int instance) { return kind + 100 * instance; }
constexpr int WindowKind(int window) { return window % 100; }
constexpr int WindowInstance(int window) { return window / 100; }
// The layer-wide number of control `id` (1..999) of `window`; the main window's controls keep
// their own numbers. Instances below 20000 fit.
constexpr int Control(int window, int id) { return window == kMainWindow ? id : window * 1000 + id; }
// The window a layer-wide control number belongs to (2 for plain numbers below 1000).
constexpr int ControlWindow(int control) { return control < 1000 ? kMainWindow : control / 1000; }
constexpr int ControlId(int control) { return control < 1000 ? control : control % 1000; }

// ---- lists ----------------------------------------------------------------------------------
int ListRowCount(int list);
// Inserts an empty row at `row` (clamped to the end); returns its index. The row gets a fresh id
// (stored in *id when given) that stays with it until it is deleted and is never given again.
int ListInsertRow(int list, int row, uint64_t* id = nullptr);
int ListAppendRow(int list, uint64_t* id = nullptr);
// Id of the row now at `row`; 0 when there is none.
uint64_t ListRowId(int list, int row);
// Current index of the row with `id`; -1 when it is gone.
int ListRowIndex(int list, uint64_t id);
// A deleted row also leaves the list's selection.
void ListDeleteRow(int list, int row);
void ListClear(int list);
void ListSetText(int list, int row, int column, const std::string& text);
std::string ListGetText(int list, int row, int column);
// `image` is an image number (ImageLoadIcon, ListAddImage, ListExtensionIcon); -1 none.
void ListSetImage(int list, int row, int image);
int ListGetImage(int list, int row);  // -1 when none
void ListSetData(int list, int row, int64_t data);
int64_t ListGetData(int list, int row);
void ListRedrawRow(int list, int row);  // posted, never waited for; row -1 redraws every row
// The same writes addressed by row id: the row is found and written under one lock, so a worker
// deleting rows meanwhile can never make the write land on another row. False when the row is
// gone (nothing written).
bool ListSetTextById(int list, uint64_t id, int column, const std::string& text);
bool ListSetImageById(int list, uint64_t id, int image);
bool ListSetDataById(int list, uint64_t id, int64_t data);
bool ListDeleteRowById(int list, uint64_t id);
void ListRedrawRowById(int list, uint64_t id);

// Columns of a report list, in logical order. Defined once (a form's list does it); the bridge
// shows the titles and uses the widths as the first widths.
enum class Align { Left, Right, Center };
struct Column {
  std::string title;
  int width = 80;
  Align align = Align::Left;
};
void ListDefineColumns(int list, const std::vector<Column>& columns);
std::vector<Column> ListColumns(int list);
// Sets a column's width (a width of 3 or less is ignored) / the shown order (entry k = logical
// column shown at position k; ignored unless it is a permutation of every column).
void ListSetColumnWidth(int list, int column, int width);
void ListSetColumnOrder(int list, const std::vector<int>& order);
// Selects exactly these rows (current indices; out-of-range ones are skipped).
void ListSelectRows(int list, const std::vector<int>& rows);

// Cells drawn by the program. The painter runs on the GUI thread, outside the layer's lock, with
// an image of the cell's size to draw into (its pixels start as the cell's background). It
// returns false when it drew nothing (its data lock was busy: it tries that lock once); the cell
// is then drawn empty and the row redrawn once soon after.
class Image;
struct CellPaint {
  int list = 0;
  int row = -1;        // current index
  uint64_t rowId = 0;
  int64_t data = 0;    // the row's data (ListSetData)
  int column = 0;
  int x = 0, y = 0, width = 0, height = 0;  // the cell in the view's viewport, device pixels
  Image* image = nullptr;
  bool selected = false;
};
using CellPainter = std::function<bool(const CellPaint&)>;
// An empty painter switches the column back to text.
void ListSetCellPainter(int list, int column, CellPainter painter);
CellPainter ListCellPainter(int list, int column);

// ---- controls of any window ------------------------------------------------------------------
// Text of a static, edit, button, check box, radio, group box or editable combo.
void SetText(int control, const std::string& text);
std::string GetText(int control);

void WindowShow(int window, bool show);
bool WindowVisible(int window);
void WindowSetTitle(int window, const std::string& title);
std::string WindowTitle(int window);

void ControlShow(int control, bool shown);
bool ControlShown(int control);  // true unless hidden
// Box in its parent's client area, device pixels.
void ControlMove(int control, int x, int y, int width, int height);
bool ControlBox(int control, int* x, int* y, int* width, int* height);  // false when never set
// Gives the keyboard focus to the control (its window is not raised).
void ControlFocus(int control);
// Items of a combo box (the selection is its value, -1 none).
void ComboSetItems(int control, const std::vector<std::string>& items);
std::vector<std::string> ComboItems(int control);
// Range of a spin box or progress bar.
void SpinSetRange(int control, int minimum, int maximum);

// Tree views: items have ids (fresh, never reused, 0 is the root) and an image number.
struct TreeItem {
  uint64_t id = 0;
  uint64_t parent = 0;
  std::string text;
  int image = -1;
  int checked = -1;  // -1 no check box, 0 unticked, 1 ticked
  int64_t data = 0;
};
uint64_t TreeAddItem(int tree, uint64_t parent, const std::string& text, int image = -1,
                     int checked = -1, int64_t data = 0);
void TreeSetText(int tree, uint64_t item, const std::string& text);
void TreeSetImage(int tree, uint64_t item, int image);
void TreeSetChecked(int tree, uint64_t item, bool checked);
void TreeClear(int tree);
// In insertion order; `checked` reads the user's ticks too.
std::vector<TreeItem> TreeItems(int tree);
bool TreeGetItem(int tree, uint64_t item, TreeItem* out);
uint64_t TreeSelected(int tree);  // 0 none

// Appends a line to LogListView with an image.
void LogAppend(const std::string& text, int image);

// ---- boxes -----------------------------------------------------------------------------
enum class BoxIcon { Info, Warning, Error, Question };
enum class BoxButtons { Ok, YesNo };
enum BoxAnswer { AnswerOk = 1, AnswerYes = 6, AnswerNo = 7 };
// Blocks the calling thread until answered; defaultNo makes "No" the default button.
int MessageBox(const std::string& text, const std::string& title, BoxIcon icon,
               BoxButtons buttons = BoxButtons::Ok, bool defaultNo = false);
// Empty text when cancelled.
std::string InputBox(const std::string& title, const std::string& prompt,
                     const std::string& offered);

// File and folder pickers. A filter pairs its shown name with its patterns separated by ";"
// ({"Торрент-файлы (*.torrent)", "*.torrent"}, {"Все файлы", "*.*"}); "*.*" matches every file.
struct FileFilter {
  std::string name;
  std::string patterns;
};
struct FileChoice {
  std::vector<std::string> files;  // full paths; empty when cancelled
  int filterIndex = 0;             // the filter chosen last
};
FileChoice OpenFiles(const std::string& title, const std::string& startDir,
                     const std::vector<FileFilter>& filters, bool multiple);
FileChoice SaveFile(const std::string& title, const std::string& startPath,
                    const std::vector<FileFilter>& filters);
// Empty when cancelled.
std::string PickFolder(const std::string& title, const std::string& startDir);

class PromptService {
 public:
  virtual ~PromptService() = default;
  virtual int Message(const std::string& text, const std::string& title, BoxIcon icon,
                      BoxButtons buttons, bool defaultNo) = 0;
  virtual std::string Input(const std::string& title, const std::string& prompt,
                            const std::string& offered) = 0;
  // Pickers answer "cancelled" unless a service offers them.
  virtual FileChoice OpenFiles(const std::string&, const std::string&,
                               const std::vector<FileFilter>&, bool) {
    return {};
  }
  virtual FileChoice SaveFile(const std::string&, const std::string&,
                              const std::vector<FileFilter>&) {
    return {};
  }
  virtual std::string PickFolder(const std::string&, const std::string&) { return {}; }
};
// Installs the service; returns the previous one.
std::shared_ptr<PromptService> SetPromptService(std::shared_ptr<PromptService> service);

// ---- tray --------------------------------------------------------------------------------
bool TrayAvailable();
bool TrayAdd(int image);
bool TrayExists();
void TrayRemove();
// The menu (MenuDefine) the tray icon opens on a context click.
void TraySetMenu(int menu);
void TraySetTip(const std::string& tip);
// kind 1 information, 2 warning, 3 error. The title is cut to 63 and the text to 255 UTF-16
// units; false (nothing shown) without a tray icon.
bool TrayBalloon(const std::string& title, const std::string& text, int kind, int timeoutMs);

// ---- images --------------------------------------------------------------------------------
// Registers an icon file held in memory under a fixed image number; false when it does not load.
bool ImageLoadIcon(int image, const std::string& iconFileBytes);
// Registers the program's own icon for the file types named (icon names as the desktop's themes
// use them, e.g. "package-x-generic", separated by blanks): ListExtensionIcon shows it where the
// desktop has no icon for a type. "text-x-generic" stands for any type. False when it does not
// load.
bool FileTypeIconLoad(const std::string& names, const std::string& iconFileBytes);

// ---- the GUI thread's side ---------------------------------------------------------------------
// Balloon: text = title, text2 = message, value = kind, row = time-out in ms. TrayAdd: value =
// image. Log: row = new row, value = image, text = line. Image: control = image, text = bytes.
// Row changes carry the row's id in rowId.
struct Change {
  enum Kind { RowInsert, RowDelete, ListClear, CellText, RowImage, RowData, RowRedraw, Text,
              Show, Log, TrayAdd, TrayRemove, TrayTip, Balloon, Image,
              // control = list (unused), value = image number of the copy, text = icon bytes
              ListImage,
              // control = menu, row = item, value = 0/1
              MenuCheck, MenuEnable,
              // control = window to build (see Window_CreateMainWindow)
              Build,
              // control = status bar field
              StatusText,
              // control = image control, value = image number (-1 none)
              ControlImage,
              // control, text = tip, text2 = title, value = icon (0 none, 1 info, 2 warning, 3 error)
              ToolTip,
              // value = page of DetailTabs
              SelectTab,
              // control = window; brings it to the front
              Raise,
              // control = popup menu to build (4 tray, 5 peers)
              BuildMenu,
              // control = image control, row = width, column = height, text = pixels
              Bitmap,
              // control = menu, text = items (see MenuDefine)
              MenuDefine, MenuPopup,
              // text = clipboard text
              Clipboard,
              // text = an existing folder (value 1) or an http(s) address (value 0)
              OpenExternal,
              // control, value = 0/1
              Enable,
              // control = list, row, column: starts the in-place edit of that cell
              EditCell,
              // control, value (progress bars, spin boxes, combo selections)
              Value,
              // control = window to close and free
              Destroy,
              // value = image number, text = lower-case extension
              ExtensionIcon,
              // control = list: its columns changed (ListColumns)
              Columns,
              // control = list, column, value = width
              ColumnWidth,
              // control = list, ints = order
              ColumnOrder,
              // control = list, ids = rows to select
              SelectRows,
              // control = list, column: its painter changed
              CellPainter,
              // control, value = 0/1
              ControlShow,
              // control, ints = x, y, width, height
              ControlMove,
              ControlFocus,
              // control, items
              ComboItems,
              // control, row = minimum, column = maximum
              SpinRange,
              // control = tree, rowId = item, ids[0] = parent, text, value = image,
              // row = checked (-1 none)
              TreeAdd, TreeText, TreeImage, TreeCheck, TreeClear,
              // control = window built from its form (FormOf)
              BuildForm,
              // control = window, text = title
              WindowTitle,
              // control = window, ints = x, y, width, height, maximised
              Placement,
              // value = menu shown by the tray icon's context click
              TrayMenu,
              // text = icon names separated by blanks, text2 = icon file bytes
              FileTypeIcon };
  Kind kind;
  int control = 0;
  int row = 0;
  int column = 0;
  int64_t value = 0;
  std::string text;
  std::string text2;
  uint64_t rowId = 0;
  std::vector<int> ints;
  std::vector<uint64_t> ids;
  std::vector<std::string> items;
};
// Takes every queued change in order (called on the GUI thread by the toolkit bridge).
std::vector<Change> TakeChanges();
// The bridge installs a hook that posts one queued drain to the GUI thread; it is called
// (outside the layer's lock) when the first change enters an empty queue.
void SetWakeHook(std::function<void()> hook);
// Whether a real tray exists (set by the bridge; false without a bridge).
void SetTrayAvailable(bool available);


// ---- the event loop of the GUI thread -------------------------------------------------------
// Kinds of events (Event::kind). Every event names its window (kind and instance: WindowKind,
// WindowInstance) and, where it has one, the layer-wide control number.
enum EventKind {
  EventMenu = 1,            // command = menu, tool-bar or shortcut item
  EventClose,               // the close box (the window stays until the program closes it)
  EventMinimize,
  EventSize,                // value = width << 16 | height of the client area
  EventTrayDoubleClick,
  EventDrop,                // files = dropped paths (control = control under the drop or 0)
  EventListSelection,       // control, row/rowId = first selected row (-1/0 none)
  EventListDoubleClick,     // control, row/rowId, column (a tree: rowId = item, row -1)
  EventListRightClick,      // control, row/rowId, column (-1/0 on the empty area)
  EventEditBegin,           // control, row
  EventEditEnd,             // in-place cell edit: control, row/rowId, column, text; command 1
                            // when cancelled
  EventBalloonShown,
  EventBalloonEnded,        // hidden, timed out or clicked
  EventTabChange,           // control = tab control, row = page asked for
  EventControlDoubleClick,  // control (a static or image control)
  EventComboChange,         // control, row = value = selection (picked by the user)
  EventClick,               // control: a button was pressed
  EventToggle,              // control, value = 0/1: check box, radio or tree item (rowId = item)
  EventEditChange,          // control, text: the user changed an edit's text
  EventSpinChange,          // control, value
  EventKey,                 // control = focused control, command = KeyEnter / KeyEscape
  EventTreeSelect,          // control, rowId = item (0 none)
  EventRightClick,          // control (not a list)
};
enum Key { KeyEnter = 1, KeyEscape = 2 };

struct Event {
  int window = 0;   // window number (WindowNumber)
  int kind = 0;     // EventKind
  int control = 0;  // layer-wide control number
  int command = 0;
  int row = -1;      // list events: the row's index when the handler runs (-1 when it is gone)
  uint64_t rowId = 0;
  int column = -1;
  std::string text;
  int64_t value = 0;
  std::vector<std::string> files;
};
// Returns 1 to end the loop.
using EventHandler = std::function<int(const Event&)>;

class LoopDriver {
 public:
  virtual ~LoopDriver() = default;
  virtual void Run(const EventHandler& handler) = 0;  // until the handler returns 1 or Quit()
  // Dispatches pending events for up to ms; the window events that arrive meanwhile are kept and
  // delivered to the handler later.
  virtual void Pump(int ms) = 0;
  // The same, taking the user's input too.
  virtual void PumpWithInput(int ms) { Pump(ms); }
  virtual void Quit() = 0;
  virtual void PostEvent(const Event& e) = 0;         // any thread
};
// Installed by the toolkit bridge; without one, RunEventLoop returns at once and Pump sleeps.
void SetLoopDriver(std::shared_ptr<LoopDriver> driver);
// The handler sees list events with `row` set to the row's current index.
void RunEventLoop(const EventHandler& handler);
void PumpEvents(int ms, bool userInput = false);
void QuitEventLoop();
void PostEvent(const Event& e);

// A window driven by a worker thread (add-torrent dialogs, the create-torrent window): while
// switched on, the window's events go to a queue that the thread waits on, not to the main loop.
void WindowEventsToThread(int window, bool on);
// The next event of that window, waiting at most timeoutMs (0: only what is there); false on
// time-out or when the window's queue is off.
bool WaitWindowEvent(int window, int timeoutMs, Event* out);

// ---- additions: image lists, menus, status bar, tool tips, pages, built windows ----------------
// The small icon of a file type, by extension without the dot (any case): an image number, the
// same for the same lower-case extension; the picture is looked up once on the GUI thread.
int ListExtensionIcon(int list, const std::string& extension);
// A fresh image number holding the current icon of image `image` (so a reloaded image number,
// like the flag being loaded, keeps its earlier pictures apart); -1 when the image is not loaded.
int ListAddImage(int list, int image);
// How many images ListAddImage and ListExtensionIcon gave for this list.
int ListImageCount(int list);
// Image numbers given by the layer start here; the program's own stay below.
inline constexpr int kFirstLayerImage = 1 << 20;
// The icon bytes registered under an image number (empty when none).
std::string ImageBytes(int image);
// Decides whether icon bytes load (the bridge installs a real decoder; without one a structural
// check of the icon file is made).
void SetIconValidator(std::function<bool(const std::string&)> validator);

// Check marks and enabled state of menu items (popup menus and a form's menu bar and tool bar).
void MenuSetChecked(int menu, int item, bool checked);
bool MenuChecked(int menu, int item);
void MenuSetEnabled(int menu, int item, bool enabled);
bool MenuEnabled(int menu, int item);  // true unless disabled

// Asks the bridge to build a window (queued, in order with every other change).
void BuildWindow(int window);
bool WindowBuilt(int window);
// Closes and frees a built window (not the main window); it may be built again later. Its
// controls' texts, values and lists leave the shadow.
void DestroyWindow(int window);
// Asks the bridge to build popup menu 4 or 5 (its items come from gui/).
void BuildMenu(int menu);
bool MenuBuilt(int menu);
// Size of the first display (set by the bridge; 8000 x 8000 without one).
void SetScreenSize(int width, int height);
int ScreenWidth();
int ScreenHeight();
// Brings a shown window to the front (restored when minimised).
void WindowRaise(int window);

void StatusSetText(int field, const std::string& text);
std::string StatusGetText(int field);
// Shows image number `image` (-1 none) in an image control, for example PortStatusIcon 66.
void SetControlImage(int control, int image);
int GetControlImage(int control);
// Shows a drawn picture in an image control (bars 14 and 15, graph 65); the control takes the
// picture's size. Pixels are 0xAARRGGBB, row by row. SetControlPicture takes an Image.
void SetControlBitmap(int control, int width, int height, const std::vector<uint32_t>& argb);
void SetControlPicture(int control, const Image& image);
// False when the control shows no drawn picture.
bool GetControlBitmap(int control, int* width, int* height, std::vector<uint32_t>* argb);
// Tool tip with an optional title and icon (shown as plain text).
void SetToolTip(int control, const std::string& text, const std::string& title = "",
                int icon = 0 /* 0 none, 1 info, 2 warning, 3 error */);
// Switches DetailTabs to `page` (queued after the fills that precede it).
void SelectTabPage(int page);
int ShownTabPage();

// Menus as data. An item with command 0 and empty text is a separator; submenu 1 opens a
// submenu titled `text`, -1 closes it. A checkable item's mark follows MenuSetChecked only (a
// click sends the command and leaves the mark to the program). "&" shows as typed. An item
// defined checked is checkable.
struct MenuItem {
  int command = 0;
  std::string text;
  bool checked = false;
  bool isDefault = false;  // shown bold
  bool enabled = true;
  int submenu = 0;
};
void MenuDefine(int menu, const std::vector<MenuItem>& items);  // replaces the menu
std::string MenuItemText(int menu, int command);                 // "" when absent
// Shows the menu at the mouse pointer; its commands come back as menu events.
void MenuPopup(int menu);
// Encoding of the items inside a MenuDefine change (used by the bridge).
std::vector<MenuItem> DecodeMenuItems(const std::string& text);

void SetClipboardText(const std::string& text);
// Opens an existing folder in the file manager; false (and nothing done) otherwise.
bool OpenFolder(const std::string& path);
// Opens an http:// or https:// address in the browser; false for any other scheme.
bool OpenUrl(const std::string& url);

// Value of a progress bar, spin box, combo box (the selection), check box or radio (0/1).
void SetValue(int control, int value);
int GetValue(int control);  // 0 when never set

// Enables or disables a control (the combo 64 is created disabled).
void ControlEnable(int control, bool enabled);
bool ControlEnabled(int control);  // true unless disabled
// Starts editing a cell in place; the result comes back as an edit-end event of the window.
void ListEditCell(int list, int row, int column);

// ---- what the user did, noted by the bridge on the GUI thread (readable anywhere) --------------
// A note is dropped while a program write of the same control is still queued: the bridge has
// not shown that write yet, so the note is older than it.
void NoteText(int control, const std::string& text);
void NoteValue(int control, int value);
void NoteTreeChecked(int tree, uint64_t item, bool checked);
void NoteTreeSelected(int tree, uint64_t item);
// Selected rows of a list by id; ids of deleted rows are dropped.
void NoteSelection(int list, std::vector<uint64_t> ids);
// The row whose cell is being edited in place (0 when none): the editor is open on screen.
void NoteEditing(int list, uint64_t rowId);
int ListEditingRow(int list);  // its current index, -1 when no editor is open
// The popup menu open on screen (0 when none).
void NotePopup(int menu);
// Current indices of the selected rows, ascending.
std::vector<int> ListSelectedRows(int list);
std::vector<uint64_t> ListSelectedIds(int list);
// Column widths (by column) and order (entry k = column shown at position k) of a list.
void NoteColumns(int list, std::vector<int> widths, std::vector<int> order);
bool ListColumnLayout(int list, std::vector<int>* widths, std::vector<int>* order);
// Normal (not maximised) frame position and client size, and whether the window is maximised
// (also while minimised from maximised).
struct Placement {
  int x = 0, y = 0, width = 0, height = 0;
  bool maximized = false;
};
void NotePlacement(int window, const Placement& p);
bool WindowPlacement(int window, Placement* p);
// Places a window: frame position and client size of its normal state; `maximized` makes its
// first show a maximised one. Reads answer it at once.
void WindowSetPlacement(int window, const Placement& p);
// Whether the mouse pointer is over a control (its whole box), noted as it enters and leaves.
void NoteHover(int control, bool inside);
bool CursorOverControl(int control);
// Height of the upper pane of MainSplitter; -1 before the window exists.
void NoteSplitter(int position);
int SplitterPosition();

// ---- prompts and the program's locks -----------------------------------------------------------
// A prompt (box, input box, picker) waits for the user; asked while the calling thread holds a
// program lock it would stall every thread needing that lock. The program installs a probe that
// counts the locks the calling thread holds; with one installed such a prompt prints what was
// asked and aborts the process.
using LockProbe = int (*)();
void SetLockProbe(LockProbe probe);

// ---- windows described as data ------------------------------------------------------------------
struct Form;
// Builds a window from its description (queued like every change); the window number is
// WindowNumber(form.kind, form.instance). The controls' first texts, values, items and
// enabled/shown states enter the shadow at once, replacing what an earlier window of that
// number left. Building a number that is built already does nothing.
void FormOpen(const Form& form);
// The description a window was built from (null when none).
std::shared_ptr<const Form> FormOf(int window);

// ---- the shadow as text (end-to-end tests) -------------------------------------------------------
// Every window, control, list, status field and the tray as JSON.
std::string DumpJson();

// Drops the whole shadow store and queue (tests only).
void ResetForTests();

}  // namespace ui
