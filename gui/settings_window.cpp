#include "gui/settings_window.h"

#include <string>
#include <utility>
#include <vector>

#include "core/globals.h"
#include "core/settings.h"
#include "display/balloons.h"
#include "gui/controls.h"
#include "platform/ui/form.h"
#include "platform/ui/image.h"

namespace {

constexpr int kPageCount = 3;
// The index here is at once the tree row, the offset from SettingsPageMisc and
// SettingsHeaderFirst, and the value kept in Settings.Pos. A page added or moved must change place
// in all of them.
constexpr const char* kPageNames[kPageCount] = {"Разное", "Сеть", "Торренты"};
// The page visible now, -1 when none is recorded (at start and after every close).
int ShownPage = -1;
// While false, Window_SettingsEvents ignores its events and Window_OpenSettingsWindow builds a new
// window instead of raising the old one.
bool Open = false;

int C(int id) { return ui::Control(SettingsWindow, id); }
int PageControl(int page) { return C(SettingsPageMisc + page); }

// Does not record the page: each caller sets ShownPage itself.
void ShowPage(int page) {
  for (int p = 0; p < kPageCount; ++p) ui::ControlShow(PageControl(p), p == page);
}

void CloseWindow() {
  ui::DestroyWindow(SettingsWindow);
  ShownPage = -1;
  Open = false;
}

// The green bands of the page headers and the two-pixel separator line above the buttons.
void DrawDecorations() {
  for (int p = 0; p < kPageCount; ++p)
    ui::SetControlPicture(C(SettingsHeaderFirst + p), ui::Image(398, 16, 0xff4d8648));
  ui::Image line(540, 2, 0xffffffff);
  // The image starts white and only its top row turns grey, which leaves a grey line with a white
  // one under it.
  line.Fill(0, 0, 540, 1, 0xff808080);
  ui::SetControlPicture(C(SettingsSeparator), line);
}

bool Ticked(int id) { return ui::GetValue(C(id)) != 0; }
uint8_t Bit(int id) { return Ticked(id) ? 1 : 0; }
uint16_t Word(int id) { return static_cast<uint16_t>(ui::GetValue(C(id))); }

// -1 when no row is selected; Window_ApplySettings then keeps the old Pos.
int SelectedPage() {
  std::vector<int> rows = ui::ListSelectedRows(C(SettingsTree));
  return rows.empty() ? -1 : rows.front();
}

constexpr const char* kSerialQuestion =
    "ВНИМАНИЕ!\nПоследовательная загрузка частей\nможет негативно сказаться на процессе\n"
    "обмена данными!\n\nАктивировать последовательную загрузку частей?";

}  // namespace

bool Window_SettingsWindowOpen() { return Open; }

ui::Form SettingsWindow_Form() {
  ui::Form f;
  f.kind = SettingsWindow;
  f.title = kSettingsTitle;
  f.width = 540;
  f.height = 400;
  f.owner = MainWindow;
  f.icon = ImageSettings;
  using K = ui::ControlKind;
  int nextStatic = SettingsFirstStatic;
  auto add = [&](K kind, int id, int parent, int x, int y, int w, int h, std::string text = {},
                 uint32_t flags = 0, std::string tip = {}) -> ui::FormControl& {
    ui::FormControl& c =
        f.controls.emplace_back(kind, id ? id : nextStatic++, x, y, w, h, std::move(text), flags);
    c.parent = parent;
    c.tip = std::move(tip);
    return c;
  };
  auto spin = [&](int id, int parent, int x, int y, int minimum, int maximum, uint32_t flags = 0,
                  std::string tip = {}) {
    ui::FormControl& s = add(K::Spin, id, parent, x, y, 50, 20, {}, flags, std::move(tip));
    s.minimum = minimum;
    s.maximum = maximum;
    s.value = minimum;
  };
  // The page tree: three top-level items, the selection always shown and never emptied by the
  // user, so the item highlighted is the page shown and the page "OK" keeps.
  ui::FormControl& tree = add(K::List, SettingsTree, 0, 4, 10, 124, 338, {},
                              ui::FlagNoHeader | ui::FlagStretchLast | ui::FlagKeepSelection);
  tree.columns = {ui::Column{"", 120, ui::Align::Left}};

  for (int p = 0; p < kPageCount; ++p) {
    add(K::Panel, SettingsPageMisc + p, 0, 132, 10, 404, 340, {}, ui::FlagHidden);
    // The green band is drawn; the name lies on it as a plain white text.
    add(K::Image, SettingsHeaderFirst + p, SettingsPageMisc + p, 2, 0, 398, 16);
    ui::FormControl& name = add(K::Static, 0, SettingsPageMisc + p, 2, 0, 398, 16, kPageNames[p],
                                ui::FlagCentered | ui::FlagBold);
    name.fontSize = 10;
    name.colour = 0xffffff;
  }

  const int misc = SettingsPageMisc;
  const int misc_frame = nextStatic;
  add(K::Group, 0, misc, 2, 24, 398, 58, "Системный трей");
  add(K::Check, SettingsMinimizeTray, misc_frame, 14, 16, 190, 16, "Сворачивать в трей", 0,
      "При сворачивании главного окна, убирать кнопку программы с панели задач");
  add(K::Check, SettingsCloseTray, misc_frame, 208, 16, 184, 16, "Закрывать в трей", 0,
      "При закрытии главного окна, не завершать работу программы");
  add(K::Check, SettingsBalloonTray, misc_frame, 14, 34, 190, 16, "Всплывающие уведомления", 0,
      "Всплывающие окна, типа 'Balloon Tip'");
  add(K::Check, SettingsHideShowTray, misc_frame, 208, 34, 184, 16, "Активировать двойным кликом", 0,
      "Сворачивать и разворачивать главное окно программы при двойном клике ЛКМ по значку в трее");

  const int net = SettingsPageNet;
  add(K::Group, 0, net, 2, 30, 398, 34);
  add(K::Static, 0, net, 8, 42, 198, 16, "Порт для входящих соединений:");
  spin(SettingsPort, net, 210, 38, 1000, 65535, 0,
       "Этот порт будет использоваться для входящих соединений других торрент-клиентов");
  add(K::Check, SettingsRandomPort, net, 270, 42, 124, 16, "Случайный порт", 0,
      "Случайный выбор порта при запуске программы");
  add(K::Group, 0, net, 2, 70, 398, 94, "Соединения");
  add(K::Static, 0, net, 8, 92, 328, 16, "Максимальное количество соединений:");
  spin(SettingsMaxConnect, net, 340, 88, 1, 1000);
  add(K::Static, 0, net, 8, 116, 328, 16, "Максимум соединений на торрент:");
  spin(SettingsMaxPeer, net, 340, 112, 1, 100);
  add(K::Static, 0, net, 8, 140, 328, 16, "Число слотов раздачи для торрента:");
  spin(SettingsSlotTorrent, net, 340, 135, 1, 20);

  const int torrents = SettingsPageTorrents;
  add(K::Group, 0, torrents, 2, 30, 398, 58);
  add(K::Static, 0, torrents, 8, 42, 328, 16, "Максимум активных торрентов:");
  spin(SettingsMaxActive, torrents, 340, 38, 1, 200, ui::FlagDisabled);
  add(K::Static, 0, torrents, 8, 68, 328, 16, "Максимум одновременных загрузок:");
  spin(SettingsMaxLoad, torrents, 340, 62, 1, 100, ui::FlagDisabled);
  add(K::Check, SettingsSerialLoad, torrents, 4, 100, 350, 16,
      "Последовательная загрузка частей (не рекомендуется)");

  add(K::Image, SettingsSeparator, 0, 0, 358, 540, 2);
  add(K::Button, SettingsOk, 0, 230, 368, 80, 24, "OK");
  add(K::Button, SettingsCancel, 0, 320, 368, 80, 24, "Отмена");
  add(K::Button, SettingsApply, 0, 410, 368, 80, 24, "Применить");
  return f;
}

void Window_LoadSettingsControls() {
  const SettingsRecord& s = Settings;
  ui::SetValue(C(SettingsMinimizeTray), s.MinimazeTray);
  ui::SetValue(C(SettingsCloseTray), s.CloseTray);
  ui::SetValue(C(SettingsBalloonTray), s.BalloonTray);
  ui::SetValue(C(SettingsHideShowTray), s.HideShowTray);
  ui::SetValue(C(SettingsPort), s.Port);
  ui::SetValue(C(SettingsRandomPort), s.RandomPort);
  // The same rule as the EventToggle branch of Window_SettingsEvents, applied here to the loaded
  // value: a random port greys the port field.
  ui::ControlEnable(C(SettingsPort), s.RandomPort != 1);
  ui::SetValue(C(SettingsMaxConnect), s.MaxConnect);
  ui::SetValue(C(SettingsMaxPeer), s.MaxPeer);
  ui::SetValue(C(SettingsSlotTorrent), s.SlotTorrent);
  ui::SetValue(C(SettingsMaxActive), s.MaxActiveTorrent);
  ui::SetValue(C(SettingsMaxLoad), s.MaxLoad);
  ui::SetValue(C(SettingsSerialLoad), s.SerialLoadPiece);
  // Pos is used directly as row and page index. With 3 or more, ShowPage would match no page and
  // hide all three, so the first page is taken instead.
  if (Settings.Pos >= kPageCount) Settings.Pos = 0;
  ui::ListSelectRows(C(SettingsTree), {Settings.Pos});
  ShownPage = Settings.Pos;
  ShowPage(Settings.Pos);
}

void Window_ApplySettings() {
  SettingsRecord& s = Settings;
  s.MinimazeTray = Bit(SettingsMinimizeTray);
  s.CloseTray = Bit(SettingsCloseTray);
  // The balloons are reset only on a real change, and the new value is stored first so that the
  // reset already finds it.
  if (uint8_t balloons = Bit(SettingsBalloonTray); balloons != s.BalloonTray) {
    s.BalloonTray = balloons;
    OutGui_ResetBalloons(true);
  }
  s.HideShowTray = Bit(SettingsHideShowTray);
  const int port = ui::GetValue(C(SettingsPort));
  // An unchanged port leaves the listening port alone. The range keeps the cast to 16 bits free of
  // loss.
  if (port >= 1 && port <= 65535 && port != s.Port) {
    s.Port = static_cast<uint16_t>(port);
    Misc_OpenListenPort();  // may ask for another port and keep that one in Port
    // The field must show the port that was kept. If 7000 was typed and 7001 kept, a field still
    // reading 7000 would differ from Port at the next "Применить" and reopen the port again.
    ui::SetValue(C(SettingsPort), Settings.Port);
  }
  s.RandomPort = Bit(SettingsRandomPort);
  s.MaxConnect = Word(SettingsMaxConnect);
  s.MaxPeer = Word(SettingsMaxPeer);
  s.SlotTorrent = Word(SettingsSlotTorrent);
  s.MaxActiveTorrent = Word(SettingsMaxActive);
  s.MaxLoad = Word(SettingsMaxLoad);
  s.SerialLoadPiece = Bit(SettingsSerialLoad);
  if (int page = SelectedPage(); page >= 0 && page < kPageCount) s.Pos = static_cast<uint8_t>(page);
}

// The order matters: the controls must exist before rows and pictures go into them, the rows must
// exist before Window_LoadSettingsControls selects one, and the window is shown last, already
// filled in.
void Window_OpenSettings() {
  ui::FormOpen(SettingsWindow_Form());
  ui::ListClear(C(SettingsTree));
  for (const char* name : kPageNames) {
    int row = ui::ListAppendRow(C(SettingsTree));
    ui::ListSetText(C(SettingsTree), row, 0, name);
  }
  DrawDecorations();
  Open = true;
  Window_LoadSettingsControls();
  ui::ControlFocus(C(SettingsTree));
  ui::WindowShow(SettingsWindow, true);
}

void Window_OpenSettingsWindow() {
  // An open window is only raised. Its controls are not loaded again, so edits not yet applied
  // stay.
  if (Open) {
    ui::WindowShow(SettingsWindow, true);
    ui::WindowRaise(SettingsWindow);
    return;
  }
  Window_OpenSettings();
}

void Window_SettingsEvents(const ui::Event& e) {
  if (!Open) return;
  if (e.kind == EventClose) return CloseWindow();
  if (e.kind == EventListSelection && e.control == C(SettingsTree)) {
    // A selection event can come before Window_LoadSettingsControls has recorded a page. Pos is
    // the page being loaded then, so its own row counts as no change.
    if (ShownPage < 0) ShownPage = Settings.Pos;
    if (e.row >= 0 && e.row < kPageCount && e.row != ShownPage) {
      ShowPage(e.row);
      ShownPage = e.row;
    }
    return;
  }
  if (e.kind == EventToggle && e.control == C(SettingsRandomPort)) {
    ui::ControlEnable(C(SettingsPort), e.value == 0);
    return;
  }
  if (e.kind == EventToggle && e.control == C(SettingsSerialLoad)) {
    // Asks only when the tick would turn on something that is off in Settings. If it is already on
    // there, clearing and setting the tick again brings no question. Any answer but yes takes the
    // tick back.
    if (e.value == 1 && Settings.SerialLoadPiece == 0) {
      int answer = ui::MessageBox(kSerialQuestion, kSettingsTitle, ui::BoxIcon::Warning,
                                  ui::BoxButtons::YesNo, true);
      if (answer != ui::AnswerYes) ui::SetValue(C(SettingsSerialLoad), 0);
    }
    return;
  }
  if (e.kind != EventClick) return;
  if (e.control == C(SettingsCancel)) return CloseWindow();
  if (e.control == C(SettingsOk) || e.control == C(SettingsApply)) {
    // The settings take effect in memory before they are written, so a failed save still leaves
    // them valid for this run. "OK" closes the window after the warning too.
    Window_ApplySettings();
    // Closing quietly would let the user believe the settings were kept for the next start.
    if (Misc_SaveSettings() != 1)
      ui::MessageBox("Ошибка при сохранении настроек программы!", kSettingsTitle,
                     ui::BoxIcon::Warning);
    if (e.control == C(SettingsOk)) CloseWindow();
  }
}
