#include "gui/window.h"

#include "core/globals.h"
#include "core/hooks.h"
#include "core/misc.h"
#include "core/service_thread.h"
#include "gui/controls.h"
#include "gui/forms.h"
#include "gui/layout.h"
#include "platform/files.h"
#include "resources/icon_stores.h"
#include "torrent/restore.h"

MainWindowLayoutRecord MainWindowLayout;
// Indexed by state image minus ImageStateFirst; -1 means no icon, as in all slots until the window
// is created.
std::array<int32_t, 10> StateIcons = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
// The page last carried out by Controls_SyncTabPage, which compares it with RequestedTab.
std::atomic<uint8_t> ShownTab{0};

// ---- what the window is made of -------------------------------------------------------------

const std::vector<ColumnSpec>& Window_ListColumns(int list) {
  // The tables are built at the first call and live until the program ends, so the returned
  // reference stays valid. An entry's position is its column number: RestoreColumns applies the
  // saved widths and order by it, and a moved entry would pick up another column's width.
  static const std::vector<ColumnSpec> torrents = {
      {"Торрент", 200, AlignLeft},     {"Состояние", 80, AlignLeft},
      {"Объём", 70, AlignRight},       {"Прогресс", 70, AlignCenter},
      {"Сиды", 50, AlignRight},        {"Пиры", 50, AlignRight},
      {"Прием", 70, AlignRight},       {"Отдача", 70, AlignRight},
      {"Время", 70, AlignRight},       {"Отдано", 58, AlignRight},
      {"Метка", 70, AlignLeft},        {"Доступно", 70, AlignRight},
      {"Коэфф.", 58, AlignRight},      {"Дата добавления", 110, AlignCenter}};
  static const std::vector<ColumnSpec> trackers = {
      {"Объект", 200, AlignLeft},       {"Статус", 120, AlignLeft},
      {"До обновления", 120, AlignLeft}, {"Сиды", 70, AlignRight},
      {"Пиры", 70, AlignRight}};
  static const std::vector<ColumnSpec> peers = {
      {"IP — адрес", 120, AlignLeft}, {"Локализация", 90, AlignLeft},
      {"Клиент", 90, AlignLeft},      {"Флаги", 58, AlignRight},
      {"Запросы", 70, AlignRight},    {"%", 40, AlignRight},
      {"Приём", 70, AlignRight},      {"Отдача", 70, AlignRight},
      {"Отдано", 70, AlignRight},     {"Получено", 70, AlignRight},
      {"Скорость пира", 100, AlignRight}};
  static const std::vector<ColumnSpec> files = {
      {"Имя файла", 180, AlignLeft},    {"№", 40, AlignRight},
      {"Объем", 58, AlignRight},        {"Загружено", 80, AlignRight},
      {"%", 70, AlignRight},            {"Число частей", 100, AlignRight},
      {"Части файла", 100, AlignCenter}, {"Приоритет", 80, AlignLeft}};
  static const std::vector<ColumnSpec> pieces = {
      {"Номер части", 90, AlignLeft},                {"Размер", 58, AlignRight},
      {"Блоков", 80, AlignRight},                    {"Состояние загрузки блоков", 180, AlignCenter},
      {"Завершено", 80, AlignRight},                 {"Доступно", 80, AlignRight}};
  static const std::vector<ColumnSpec> log = {{"", 100, AlignLeft}};
  static const std::vector<ColumnSpec> none;
  switch (list) {
    case TorrentListView: return torrents;
    case TrackerListView: return trackers;
    case PeerListView: return peers;
    case FilesListView: return files;
    case PieceListView: return pieces;
    case LogListView: return log;
    default: return none;
  }
}

const std::vector<MenuItemSpec>& Window_PopupMenuItems(int menu) {
  // Command 0 marks a separator.
  static const std::vector<MenuItemSpec> tray = {{CmdToggleWindow, "Показать/скрыть окно"},
                                                 {0, ""},
                                                 {CmdPauseAll, "Пауза для всех торрентов"},
                                                 {0, ""},
                                                 {CmdExit, "Выход"}};
  static const std::vector<MenuItemSpec> peers = {
      {CmdAddPeer, "Добавить пира"}, {0, ""}, {CmdDomainNames, "Доменное имя"}};
  // TorrentPopupMenu ends up here as well, since Controls_BuildTorrentMenu puts its items together
  // at run time.
  static const std::vector<MenuItemSpec> none;
  if (menu == TrayPopupMenu) return tray;
  if (menu == PeersPopupMenu) return peers;
  return none;
}

const std::vector<MenuBarSpec>& Window_MenuBar() {
  static const std::vector<MenuBarSpec> bar = {
      {"Файл",
       {{CmdAddTorrent, "Добавить торрент\tCtrl+A"},
        {CmdCreateTorrent, "Создать торрент\tCtrl+N"},
        {0, ""},
        {CmdExit, "Выход"}}},
      {"Настройка", {{CmdSettings, "Настройки\tCtrl+P"}}},
      {"Помощь", {{CmdAbout, "О программе\tF1"}}}};
  return bar;
}

const std::vector<MenuItemSpec>& Window_ToolBar() {
  static const std::vector<MenuItemSpec> bar = {
      {CmdAddTorrent, "Добавить торрент", ImageAddTorrent},
      {CmdCreateTorrent, "Создать торрент", ImageCreateTorrent},
      {0, ""},
      {CmdSettings, "Настройки программы", ImageSettings},
      {0, ""},
      {CmdStart, "Запустить", ImageStart},
      {CmdPause, "Пауза", ImagePause},
      {CmdStop, "Остановить", ImageStop},
      {0, ""},
      {CmdRemove, "Удалить торрент из списка", ImageRemove}};
  return bar;
}

const std::vector<StaticSpec>& Window_Statics() {
  // Each entry starts with the control's fixed number, its text and its x, y, width and height.
  // The entries do not stand in number order, so find one by number, not by index. Captions and
  // the empty value fields are placed in pairs: caption 20 at 8, 30 is 88 wide and ends at 96, and
  // its value 42 starts at 98, 30. Move or widen both together. For the boxes that
  // Forms_InfoPanelLayout returns, these are only starting positions.
  static const std::vector<StaticSpec> statics = {
      {12, "Доступно:", 2, 8, 80, 20, false, false, false},
      {13, "Загружено:", 2, 34, 80, 20, false, false, false},
      {16, "", 200, 12, 44, 20, false, false, false},
      {17, "", 200, 38, 44, 20, false, false, false},
      {19, "Состояние торрента.", 2, 2, 284, 18, true, true},
      {25, "Torrent-файл.", 2, 140, 284, 18, true, true},
      {20, "Прошло:", 8, 30, 88, 18},
      {21, "Загружено:", 8, 50, 88, 18},
      {22, "Вх. скорость:", 8, 70, 88, 18},
      {23, "Лимит приёма:", 8, 90, 88, 18},
      {24, "Состояние:", 8, 110, 88, 18},
      {34, "Осталось:", 220, 30, 88, 18},
      {35, "Передано:", 220, 50, 88, 18},
      {36, "Скор. отдачи:", 220, 70, 88, 18},
      {37, "Лимит отдачи:", 220, 90, 88, 18},
      {38, "Лишнее:", 220, 110, 88, 18},
      {39, "Активные сиды:", 432, 30, 100, 18},
      {40, "Активные пиры:", 432, 50, 100, 18},
      {41, "Коэфф. раздачи:", 432, 70, 100, 18},
      {26, "Путь к файлам:", 8, 170, 110, 18},
      {27, "Общий объём:", 8, 190, 110, 18},
      {28, "Части:", 8, 210, 110, 18},
      {29, "Создано:", 8, 230, 110, 18},
      {30, "Хеш-сумма:", 8, 250, 110, 18},
      {31, "Описание:", 8, 270, 110, 18},
      {32, "Издатель:", 8, 290, 110, 18},
      {33, "Адрес издателя:", 8, 310, 110, 18},
      {42, "", 98, 30, 120, 18},
      {43, "", 98, 50, 120, 18},
      {44, "", 98, 70, 120, 18},
      {45, "", 98, 90, 120, 18},
      {46, "", 98, 110, 120, 18},
      {47, "", 310, 30, 120, 18},
      {48, "", 310, 50, 120, 18},
      {49, "", 310, 70, 120, 18},
      {50, "", 310, 90, 120, 18},
      {51, "", 310, 110, 120, 18},
      {52, "", 534, 30, 200, 18},
      {53, "", 534, 50, 200, 18},
      {54, "", 534, 70, 200, 18},
      {55, "", 120, 170, 420, 18},
      {56, "", 120, 190, 420, 18},
      {57, "", 120, 210, 420, 18},
      {58, "", 120, 230, 420, 18},
      {59, "", 120, 250, 420, 18},
      {60, "", 120, 270, 420, 18},
      {61, "", 120, 290, 420, 18},
      {62, "", 120, 310, 420, 18},
      {63, "Период обновления:", 4, 8, 120, 18, false, false, false}};
  return statics;
}

const std::vector<TabSpec>& Window_Tabs() {
  // The position is the page number, 0 to 6, the same range that Window_CorrectLayout allows for
  // TabPos.
  static const std::vector<TabSpec> tabs = {
      {"Общая информация", 27}, {"Трекеры", 28}, {"Пиры", 29},  {"Файлы", 30},
      {"Части", 31},            {"Скорость", 32}, {"Лог", 33}};
  return tabs;
}

const std::vector<const char*>& Window_SpeedPeriods() {
  static const std::vector<const char*> items = {"1 секунда", "5 секунд", "30 секунд",
                                                 "5 минут"};
  return items;
}

// ---- construction ----------------------------------------------------------------------------

void Window_CorrectLayout(int screenWidth, int screenHeight) {
  // Corrects the record in place, so the corrected values are also the ones kept from now on. A
  // window a little off the left or top edge is accepted: WinX -200 stays, -201 becomes 100. A
  // size out of range falls back to the minimum and is not cut to the screen: on a screen 1920
  // wide, WinW 2000 becomes 520.
  MainWindowLayoutRecord& l = MainWindowLayout;
  if (l.WinX < -200) l.WinX = 100;
  if (l.WinY < -20) l.WinY = 100;
  if (l.WinW < 520 || l.WinW > screenWidth) l.WinW = 520;
  if (l.WinH < 300 || l.WinH > screenHeight) l.WinH = 300;
  if (l.SplitterPos < 100) l.SplitterPos = 150;
  // Controls_SelectTabPage ignores a page that does not exist, so a bad TabPos left as it is would
  // select nothing at start.
  if (l.TabPos > 6) l.TabPos = 0;
}

namespace {

std::vector<ui::MenuItem> PopupItems(int menu) {
  std::vector<ui::MenuItem> items;
  for (const MenuItemSpec& it : Window_PopupMenuItems(menu)) {
    ui::MenuItem m;
    m.command = it.Command;
    // A separator gets an empty text whatever its table entry holds.
    m.text = it.Command ? it.Text : "";
    items.push_back(m);
  }
  return items;
}

// Column widths above 3 and orders that are a permutation, from MainWindowLayout.
template <size_t N>
void RestoreColumns(int list, const std::array<int16_t, N>& widths, const std::array<int32_t, N>& order) {
  // A width of 3 or less is passed over and the column keeps the width it got from the form. Both
  // arrays share N, so a list whose widths and order differ in length does not compile.
  for (size_t c = 0; c < N; ++c)
    if (widths[c] > 3) ui::ListSetColumnWidth(list, static_cast<int>(c), widths[c]);
  ui::ListSetColumnOrder(list, std::vector<int>(order.begin(), order.end()));
}

// The width the info panel was last laid out for; -1 forces the next layout.
int gInfoPanelWidth = -1;

}  // namespace

void Window_BuildPopupMenus() {
  // The items are defined first, because the check marks below find them by command.
  ui::MenuDefine(TrayPopupMenu, PopupItems(TrayPopupMenu));
  ui::MenuDefine(PeersPopupMenu, PopupItems(PeersPopupMenu));
  // Both marks follow the program's state only.
  ui::MenuSetChecked(TrayPopupMenu, CmdPauseAll, PauseAll.load() != 0);
  ui::MenuSetChecked(PeersPopupMenu, CmdDomainNames, MainWindowLayout.DomainsName.load() != 0);
  ui::TraySetMenu(TrayPopupMenu);
  ui::BuildMenu(TrayPopupMenu);
  ui::BuildMenu(PeersPopupMenu);
}

// Refreshes the one mark after DomainsName has changed, without defining the menu anew.
void Window_UpdatePeersMenuCheck() {
  ui::MenuSetChecked(PeersPopupMenu, CmdDomainNames, MainWindowLayout.DomainsName.load() != 0);
}

void Window_CreateMainWindow() {
  // Comes before everything else, since the placement, the columns and the page below all read the
  // corrected record. `l` is a reference to that same record, not a copy.
  Window_CorrectLayout(ui::ScreenWidth(), ui::ScreenHeight());
  const MainWindowLayoutRecord& l = MainWindowLayout;
  // Hidden to a tray that does not exist, the window could never be reached again.
  if (!ui::TrayAvailable()) MainWindowLayout.MainWinVisible = 1;
  // Lists take image numbers: a state icon is its own image number.
  for (int i = 0; i < 10; ++i) StateIcons[i] = -1;
  // The first state image goes to slot 0. A slot without an image keeps its -1, and the range must
  // not be longer than the ten slots.
  for (int image = ImageStateFirst; image <= ImageStateLast; ++image)
    StateIcons[image - ImageStateFirst] = image;
  // Only the bit of value 2 in State counts here: State 3 gives true, State 1 false.
  ui::WindowSetPlacement(MainWindow, ui::Placement{l.WinX, l.WinY, l.WinW, l.WinH, (l.State & 2) != 0});
  // Cleared before the form opens: the new panel needs its layout even when its width equals the
  // last one.
  gInfoPanelWidth = -1;
  // The statics' first texts enter the layer with the form, so reads of them answer at once.
  ui::FormOpen(Forms_MainWindow());
  // The lists exist only after FormOpen. LogListView has no saved columns and is not restored.
  RestoreColumns(TorrentListView, l.TorrentColumnWidths, l.TorrentColumnOrder);
  RestoreColumns(TrackerListView, l.TrackerColumnWidths, l.TrackerColumnOrder);
  RestoreColumns(PeerListView, l.PeerColumnWidths, l.PeerColumnOrder);
  RestoreColumns(FilesListView, l.FilesColumnWidths, l.FilesColumnOrder);
  RestoreColumns(PieceListView, l.PieceColumnWidths, l.PieceColumnOrder);
  // This sets RequestedTab but not ShownTab. With TabPos 3 the next Controls_SyncTabPage therefore
  // finds 3 against 0, selects the page once more and brings the two into line.
  Controls_SelectTabPage(MainWindowLayout.TabPos);
  ui::ControlFocus(TorrentListView);
}

void Controls_LayoutInfoPanel(int width) {
  // Size events can repeat the same width; the boxes are moved only when it really changed.
  if (width <= 0 || width == gInfoPanelWidth) return;
  gInfoPanelWidth = width;
  for (const InfoBox& b : Forms_InfoPanelLayout(width)) ui::ControlMove(b.id, b.x, b.y, b.width, b.height);
}

void Controls_SelectTabPage(int page) {
  if (page < 0 || page >= PageCount) return;
  // The request is recorded along with the switch. Otherwise Controls_SyncTabPage could find an
  // older request there and turn the page back.
  RequestedTab = page;
  ui::SelectTabPage(page);
}

void Controls_SyncTabPage() {
  // One local copy, so that the value compared, range-checked and stored is the same even if
  // RequestedTab changes meanwhile. The range is tested here too, because Controls_SelectTabPage
  // would skip a bad page silently and ShownTab must not move to it.
  int requested = RequestedTab.load();
  if (requested != ShownTab.load() && requested >= 0 && requested < PageCount) {
    Controls_SelectTabPage(requested);
    ShownTab = static_cast<uint8_t>(requested);
  }
}

// ---- events ------------------------------------------------------------------------------------

void Window_ToggleMainWindow() {
  // The layer's own state decides, not MainWinVisible, which is then set to match.
  if (ui::WindowVisible(MainWindow)) {
    ui::WindowShow(MainWindow, false);
    MainWindowLayout.MainWinVisible = 0;
  } else {
    ui::WindowShow(MainWindow, true);
    ui::WindowRaise(MainWindow);
    MainWindowLayout.MainWinVisible = 1;
  }
}

void Window_LayoutEvent(const ui::Event& e) {
  if (e.kind != EventSize) return;
  // The layer packs the size into one value, the width above the low 16 bits and the height in
  // them: 0x03200258 is 800 by 600.
  int w = static_cast<int>(e.value >> 16), h = static_cast<int>(e.value & 0xffff);
  if (e.control == DetailTabs) {
    // The detail pages' size, kept within 1..7999 (the bars and graph are drawn to it).
    if (w > 0 && w <= 7999 && h > 0 && h <= 7999) {
      // Width and height are taken together or not at all; a size out of range leaves the last
      // accepted one.
      DetailPageWidth = w;
      DetailPageHeight = h;
    }
  } else if (e.control == InfoPanel) {
    Controls_LayoutInfoPanel(w);
  }
}

void Window_LoadFlagIcons(int32_t* flagIcons, int count) {
  auto fail = [] {
    ui::MessageBox("Ошибка при распаковке ресурсов программы!", kInitTitle, ui::BoxIcon::Error);
  };
  std::optional<std::string> data = Misc_UnpackResource(IconStore_Second());
  if (!data) return fail();
  std::string_view rest = *data;
  for (int i = 0; i < FlagCount && i < count; ++i) {
    std::string_view icon = Misc_NextStoreRecord(rest);
    if (icon.empty() || !ui::ImageLoadIcon(ImageFlag, std::string(icon))) return fail();
    flagIcons[i] = ui::ListAddImage(PeerListView, ImageFlag);
  }
}

void Window_InstallHooks() {
  Hooks.BuildPopupMenus = Window_BuildPopupMenus;
  Hooks.UpdatePeersMenuCheck = Window_UpdatePeersMenuCheck;
  Hooks.CreateMainWindow = Window_CreateMainWindow;
  // Size events lay the window out; every other event is a command of the window.
  Hooks.MainWindowEvents = [](const ui::Event& e) {
    if (e.kind == EventSize) {
      Window_LayoutEvent(e);
      return 0;
    }
    return Window_MainWindowEvents(e);
  };
  Hooks.ShowMainWindow = [] {
    // Shows without raising, unlike Window_ToggleMainWindow; raising is the separate BringToFront
    // hook.
    MainWindowLayout.MainWinVisible = 1;
    ui::WindowShow(MainWindow, true);
  };
  Hooks.BringToFront = [] { ui::WindowRaise(MainWindow); };
  ServiceHooks.SyncTabPage = Controls_SyncTabPage;
  // Answers from the atomic record and does not ask the layer, so every place that shows or hides
  // the window has to keep MainWinVisible in step.
  RestoreOut.MainWindowVisible = [] { return MainWindowLayout.MainWinVisible.load() == 1; };
}
