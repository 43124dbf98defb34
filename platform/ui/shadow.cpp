// The shadow store and the change queue. One leaf mutex guards both; it is released before any
// hook, validator or service is called, so nothing else can ever run while it is held.
#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/ui/ui.h"

namespace ui {
namespace {

constexpr int kLogList = 11;

struct Row {
  std::vector<std::string> cells;
  int image = -1;
  int64_t data = 0;
};

struct List {
  std::vector<Row> rows;
  int images = 0;  // entries in the list's own image list
  std::map<std::string, int> extensions;
};

struct ToolTipState {
  std::string text, title;
  int icon = 0;
};

struct Picture {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;
};

struct Store {
  std::mutex mu;
  std::map<int, List> lists;
  std::map<int, std::string> texts;
  std::map<int, bool> windows;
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
  std::map<int, std::vector<int>> selections;
  std::map<int, std::pair<std::vector<int>, std::vector<int>>> columns;
  std::map<int, Placement> placements;
  int splitter = -1;
  std::map<int, bool> menus;
  int screenW = 8000, screenH = 8000;
  int shownTab = -1;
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
  bool wasEmpty = s.queue.empty();
  s.queue.push_back(std::move(c));
  return wasEmpty;
}

void Wake(Store& s, bool needed) {
  if (!needed) return;
  std::function<void()> hook;
  {
    std::lock_guard lk(s.mu);
    hook = s.wake;
  }
  if (hook) hook();
}

Change Make(Change::Kind kind, int control, int row = 0, int column = 0, int64_t value = 0,
            std::string text = {}, std::string text2 = {}) {
  Change c;
  c.kind = kind;
  c.control = control;
  c.row = row;
  c.column = column;
  c.value = value;
  c.text = std::move(text);
  c.text2 = std::move(text2);
  return c;
}

Row* FindRow(Store& s, int list, int row) {
  auto it = s.lists.find(list);
  if (it == s.lists.end() || row < 0 || row >= static_cast<int>(it->second.rows.size()))
    return nullptr;
  return &it->second.rows[row];
}

// Windows icon file: a 6-byte header (0, 1, count) and 16-byte entries whose data lie inside.
bool LooksLikeIcon(const std::string& b) {
  auto u16 = [&](size_t o) { return unsigned(uint8_t(b[o])) | unsigned(uint8_t(b[o + 1])) << 8; };
  auto u32 = [&](size_t o) { return uint32_t(u16(o)) | uint32_t(u16(o + 2)) << 16; };
  if (b.size() < 6 || u16(0) != 0 || u16(2) != 1) return false;
  size_t count = u16(4);
  if (count == 0 || b.size() < 6 + 16 * count) return false;
  for (size_t i = 0; i < count; ++i) {
    size_t e = 6 + 16 * i;
    uint64_t size = u32(e + 8), offset = u32(e + 12);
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

int ListInsertRow(int list, int row) {
  Store& s = S();
  bool wake;
  {
    std::lock_guard lk(s.mu);
    auto& rows = s.lists[list].rows;
    int n = static_cast<int>(rows.size());
    if (row < 0 || row > n) row = n;
    rows.insert(rows.begin() + row, Row{});
    wake = Queue(s, Make(Change::RowInsert, list, row));
  }
  Wake(s, wake);
  return row;
}

int ListAppendRow(int list) { return ListInsertRow(list, -1); }

void ListDeleteRow(int list, int row) {
  Store& s = S();
  bool wake = false;
  {
    std::lock_guard lk(s.mu);
    auto it = s.lists.find(list);
    if (it == s.lists.end() || row < 0 || row >= static_cast<int>(it->second.rows.size())) return;
    it->second.rows.erase(it->second.rows.begin() + row);
    wake = Queue(s, Make(Change::RowDelete, list, row));
  }
  Wake(s, wake);
}

void ListClear(int list) {
  Store& s = S();
  bool wake = false;
  {
    std::lock_guard lk(s.mu);
    auto it = s.lists.find(list);
    if (it == s.lists.end() || it->second.rows.empty()) return;
    it->second.rows.clear();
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
    if (column >= static_cast<int>(r->cells.size())) {
      if (text.empty()) return;  // an absent cell already reads as empty
      r->cells.resize(column + 1);
    }
    if (r->cells[column] == text) return;
    r->cells[column] = text;
    wake = Queue(s, Make(Change::CellText, list, row, column, 0, text));
  }
  Wake(s, wake);
}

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
    if (!r || r->image == image) return;
    r->image = image;
    wake = Queue(s, Make(Change::RowImage, list, row, 0, image));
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
    if (!r || r->data == data) return;
    r->data = data;
    wake = Queue(s, Make(Change::RowData, list, row, 0, data));
  }
  Wake(s, wake);
}

int64_t ListGetData(int list, int row) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  Row* r = FindRow(s, list, row);
  return r ? r->data : 0;
}

void ListRedrawRow(int list, int row) {
  Store& s = S();
  bool wake;
  {
    std::lock_guard lk(s.mu);
    wake = Queue(s, Make(Change::RowRedraw, list, row));
  }
  Wake(s, wake);
}

void LogAppend(const std::string& text, int image) {
  Store& s = S();
  bool wake;
  {
    std::lock_guard lk(s.mu);
    auto& rows = s.lists[kLogList].rows;
    Row r;
    r.cells.push_back(text);
    r.image = image;
    rows.push_back(std::move(r));
    wake = Queue(s, Make(Change::Log, kLogList, static_cast<int>(rows.size()) - 1, 0, image, text));
  }
  Wake(s, wake);
}

int ListAddImage(int list, int image) {
  Store& s = S();
  bool wake;
  int index;
  {
    std::lock_guard lk(s.mu);
    auto it = s.images.find(image);
    if (it == s.images.end()) return -1;
    index = s.lists[list].images++;
    wake = Queue(s, Make(Change::ListImage, list, 0, 0, index, it->second));
  }
  Wake(s, wake);
  return index;
}

int ListExtensionIcon(int list, const std::string& extension) {
  std::string ext = plat::AsciiLower(extension);
  Store& s = S();
  bool wake;
  int index;
  {
    std::lock_guard lk(s.mu);
    List& l = s.lists[list];
    auto it = l.extensions.find(ext);
    if (it != l.extensions.end()) return it->second;
    index = l.images++;
    l.extensions.emplace(ext, index);
    wake = Queue(s, Make(Change::ExtensionIcon, list, 0, 0, index, ext));
  }
  Wake(s, wake);
  return index;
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

void WindowRaise(int window) {
  Store& s = S();
  bool wake;
  {
    std::lock_guard lk(s.mu);
    wake = Queue(s, Make(Change::Raise, window));
  }
  Wake(s, wake);
}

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

void DestroyWindow(int window) {
  if (window == 2) return;
  Store& s = S();
  bool wake;
  {
    std::lock_guard lk(s.mu);
    auto it = s.built.find(window);
    if (it == s.built.end() || !it->second) return;
    it->second = false;
    s.windows[window] = false;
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
    bool& v = s.menuChecks[{menu, item}];
    if (v == checked) return;
    v = checked;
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

void SetTrayAvailable(bool available) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  s.trayAvailable = available;
  if (!available) s.trayExists = false;
}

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
    size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    size_t need = len == 4 ? 2 : 1;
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

bool ImageLoadIcon(int image, const std::string& iconFileBytes) {
  Store& s = S();
  std::function<bool(const std::string&)> validator;
  {
    std::lock_guard lk(s.mu);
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
    pending = !s.queue.empty() && s.wake;
  }
  // Changes queued before the bridge existed still have to be drained.
  Wake(s, pending);
}

// ---- program-built menus, shell, enabling, editing ------------------------------------------

namespace {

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
    int flags = (it.checked ? 1 : 0) | (it.isDefault ? 2 : 0) | (it.enabled ? 4 : 0);
    out += std::to_string(it.command) + '\x1f' + text + '\x1f' + std::to_string(flags) + '\x1f' +
           std::to_string(it.submenu) + '\x1e';
  }
  return out;
}

int ToInt(const std::string& s) {
  int v = 0;
  bool neg = !s.empty() && s[0] == '-';
  for (size_t i = neg ? 1 : 0; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) v = v * 10 + (s[i] - '0');
  return neg ? -v : v;
}

}  // namespace

std::vector<MenuItem> DecodeMenuItems(const std::string& text) {
  std::vector<MenuItem> items;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\x1e', pos);
    if (end == std::string::npos) end = text.size();
    std::vector<std::string> f;
    size_t a = pos;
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

bool OpenUrl(const std::string& url) {
  std::string lower = plat::AsciiLower(url.substr(0, 8));
  bool web = lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
  if (!web || url.find_first_of(std::string("\0\r\n", 3)) != std::string::npos) return false;
  Store& s = S();
  bool wake;
  {
    std::lock_guard lk(s.mu);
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
    auto [it, fresh] = s.values.try_emplace(control, 0);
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

void NoteSelection(int list, std::vector<int> rows) {
  std::sort(rows.begin(), rows.end());
  Store& s = S();
  std::lock_guard lk(s.mu);
  s.selections[list] = std::move(rows);
}

std::vector<int> ListSelectedRows(int list) {
  Store& s = S();
  std::lock_guard lk(s.mu);
  auto it = s.selections.find(list);
  return it == s.selections.end() ? std::vector<int>() : it->second;
}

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
  s.selections.clear();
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
