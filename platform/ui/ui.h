// The GUI layer that every thread may call. Controls are named by their fixed numbers. Writes
// update a shadow store (reads answer from it, so a worker sees its own writes at once) and
// queue one change for the GUI thread; nothing here touches the toolkit or takes a program lock.
// Boxes and input boxes go through a replaceable prompt service (tests install a scripted one).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ui {

// ---- controls ---------------------------------------------------------------------------
int ListRowCount(int list);
// Inserts an empty row at `row` (clamped to the end); returns its index.
int ListInsertRow(int list, int row);
int ListAppendRow(int list);
void ListDeleteRow(int list, int row);
void ListClear(int list);
void ListSetText(int list, int row, int column, const std::string& text);
std::string ListGetText(int list, int row, int column);
// `image` is an index in the list's own image list (ListAddImage); in LogListView an image number.
void ListSetImage(int list, int row, int image);
int ListGetImage(int list, int row);  // -1 when none
void ListSetData(int list, int row, int64_t data);
int64_t ListGetData(int list, int row);
void ListRedrawRow(int list, int row);  // posted, never waited for

void SetText(int control, const std::string& text);
std::string GetText(int control);

void WindowShow(int window, bool show);
bool WindowVisible(int window);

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
void TraySetTip(const std::string& tip);
// kind 1 information, 2 warning, 3 error. The title is cut to 63 and the text to 255 UTF-16
// units; false (nothing shown) without a tray icon.
bool TrayBalloon(const std::string& title, const std::string& text, int kind, int timeoutMs);

// ---- images --------------------------------------------------------------------------------
// Registers an icon file held in memory under a fixed image number; false when it does not load.
bool ImageLoadIcon(int image, const std::string& iconFileBytes);

// ---- the GUI thread's side ---------------------------------------------------------------------
// Balloon: text = title, text2 = message, value = kind, row = time-out in ms. TrayAdd: value =
// image. Log: row = new row, value = image, text = line. Image: control = image, text = bytes.
struct Change {
  enum Kind { RowInsert, RowDelete, ListClear, CellText, RowImage, RowData, RowRedraw, Text,
              Show, Log, TrayAdd, TrayRemove, TrayTip, Balloon, Image,
              // value = index in the list's image list, text = icon bytes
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
              // control = list, value = index in its image list, text = lower-case extension
              ExtensionIcon };
  Kind kind;
  int control = 0;
  int row = 0;
  int column = 0;
  int64_t value = 0;
  std::string text;
  std::string text2;
};
// Takes every queued change in order (called on the GUI thread by the toolkit bridge).
std::vector<Change> TakeChanges();
// The bridge installs a hook that posts one queued drain to the GUI thread; it is called
// (outside the layer's lock) when the first change enters an empty queue.
void SetWakeHook(std::function<void()> hook);
// Whether a real tray exists (set by the bridge; false without a bridge).
void SetTrayAvailable(bool available);


// ---- the event loop of the GUI thread -------------------------------------------------------
// Window events reach the program's handlers as plain records.
struct Event {
  int window = 0;   // 2 main window, 4 settings, 5 label dialog, 6 add-peer dialog, ...
  int kind = 0;     // see gui/ for the kinds
  int control = 0;
  int command = 0;
  int row = -1;
  int column = -1;
  std::string text;
  std::vector<std::string> files;
};
// Returns 1 to end the loop.
using EventHandler = std::function<int(const Event&)>;

class LoopDriver {
 public:
  virtual ~LoopDriver() = default;
  virtual void Run(const EventHandler& handler) = 0;  // until the handler returns 1 or Quit()
  virtual void Pump(int ms) = 0;                      // dispatch pending events for up to ms
  virtual void Quit() = 0;
  virtual void PostEvent(const Event& e) = 0;         // any thread
};
// Installed by the toolkit bridge; without one, RunEventLoop returns at once and Pump sleeps.
void SetLoopDriver(std::shared_ptr<LoopDriver> driver);
void RunEventLoop(const EventHandler& handler);
void PumpEvents(int ms);
void QuitEventLoop();
void PostEvent(const Event& e);

// A window driven by a worker thread (add-torrent dialogs, the create-torrent window): while
// switched on, the window's events go to a queue that the thread waits on, not to the main loop.
void WindowEventsToThread(int window, bool on);
// The next event of that window, waiting at most timeoutMs (0: only what is there); false on
// time-out or when the window's queue is off.
bool WaitWindowEvent(int window, int timeoutMs, Event* out);

// ---- additions: image lists, menus, status bar, tool tips, pages, built windows ----------------
// The small icon of a file type, by extension without the dot (any case): its index in the
// list's image list, the same index for the same lower-case extension; the picture itself is
// looked up once per extension on the GUI thread.
int ListExtensionIcon(int list, const std::string& extension);
// Appends the current icon of image `image` to the list's own image list (rows name their image
// by its index there); returns the index, -1 when the image is not loaded.
int ListAddImage(int list, int image);
int ListImageCount(int list);
// The icon bytes registered under an image number (empty when none).
std::string ImageBytes(int image);
// Decides whether icon bytes load (the bridge installs a real decoder; without one a structural
// check of the icon file is made).
void SetIconValidator(std::function<bool(const std::string&)> validator);

// Check marks and enabled state of popup-menu items (menus 4 and 5 are built by the bridge).
void MenuSetChecked(int menu, int item, bool checked);
bool MenuChecked(int menu, int item);
void MenuSetEnabled(int menu, int item, bool enabled);
bool MenuEnabled(int menu, int item);  // true unless disabled

// Asks the bridge to build a window (queued, in order with every other change).
void BuildWindow(int window);
bool WindowBuilt(int window);
// Closes and frees a built window (not the main window); it may be built again later.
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
// picture's size. Pixels are 0xAARRGGBB, row by row.
void SetControlBitmap(int control, int width, int height, const std::vector<uint32_t>& argb);
// False when the control shows no drawn picture.
bool GetControlBitmap(int control, int* width, int* height, std::vector<uint32_t>* argb);
// Tool tip with an optional title and icon (shown as plain text).
void SetToolTip(int control, const std::string& text, const std::string& title = "",
                int icon = 0 /* 0 none, 1 info, 2 warning, 3 error */);
// Switches DetailTabs to `page` (queued after the fills that precede it).
void SelectTabPage(int page);
int ShownTabPage();

// Popup menus built by the program (menu 3). An item with command 0 and empty text is a
// separator; submenu 1 opens a submenu titled `text`, -1 closes it.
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

// Value of a progress bar, spin box or combo box (the combo's selection).
void SetValue(int control, int value);
int GetValue(int control);  // 0 when never set

// Enables or disables a control (the combo 64 is created disabled).
void ControlEnable(int control, bool enabled);
bool ControlEnabled(int control);  // true unless disabled
// Starts editing a cell in place; the result comes back as an edit-end event of the window.
void ListEditCell(int list, int row, int column);

// ---- what the user arranged, noted by the bridge on the GUI thread (readable anywhere) --------
// Selected rows of a list, ascending.
void NoteSelection(int list, std::vector<int> rows);
std::vector<int> ListSelectedRows(int list);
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
// Height of the upper pane of MainSplitter; -1 before the window exists.
void NoteSplitter(int position);
int SplitterPosition();

// Drops the whole shadow store and queue (tests only).
void ResetForTests();

}  // namespace ui
