/*
 * Turns the shared counters into status bar text, a port icon with its tip, and a tray icon with
 * its tooltip. The text builders and the port lookup keep no state; the two update functions load
 * the counters and hand the results to the ui layer. PortStatusTip and LastTrayToolTip remember
 * what was shown, so the port icon and both tips are written only on a change, while the text
 * fields are written at each call. StatusBarMutex guards the status bar half; the tray half takes
 * no lock of its own.
 */
#include "display/status_bar.h"

#include <mutex>

#include "core/globals.h"
#include "core/misc.h"
#include "display/balloons.h"
#include "display/refresh.h"
#include "display/torrent_rows.h"
#include "common/ids.h"
#include "platform/text.h"
#include "platform/ui/ui.h"

PortStatusTipRecord PortStatusTip;
std::string LastTrayToolTip;

namespace {

constexpr int kLoadField = 0;
constexpr int kDownField = 3;
constexpr int kUpField = 4;

// Being a function-local static, the mutex is built on first use and does not depend on the
// start-up order of other globals.
std::mutex& StatusBarMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

// The load comes in tenths of a percent: 125 is formatted as 12.5.
std::string OutGui_LoadText(int32_t networkLoad) {
  return Misc_TrimZeros(OutGui_FormatFixed(networkLoad / 10.0, 1)) + " %";
}

std::string OutGui_SpeedFieldText(const char* caption, int32_t speed, int64_t total) {
  // Latin "c" after the slash here, unlike the lists.
  return std::string(caption) + Misc_TrimZeros(Misc_FormatSize(speed, 1)) + "/c  Всего: " +
         Misc_TrimZeros(Misc_FormatSize(total, 1));
}

std::string OutGui_TrayToolTipText(int32_t down, int32_t up) {
  return std::string(kAppTitle) + "\nВходящая скорость: " + Misc_FormatSize(down, 2) +
         "/c;  исходящая: " + Misc_FormatSize(up, 2);
}

PortStatusLook OutGui_PortStatusLook(int netStatus, int port) {
  switch (netStatus) {
    case 1:
      return {ImageWarning, "Нет входящих соединений, \nпроверьте настройки сети.",
              "Нет вх. соединений.", 2};
    case 2: return {ImagePortOk, "Есть входящие соединения.", "ОК.", 1};
    case 3:
      return {ImagePortFailed,
              "Ошибка при запуске сервера. \nВозможно занят порт " + plat::Decimal(port) + ".",
              "Ошибка запуска сервера.", 3};
    default: return {ImagePortUnknown, "", "", 0};
  }
}

void OutGui_UpdateStatusBar() {
  std::lock_guard<std::mutex> lk(StatusBarMutex());
  ui::StatusSetText(kLoadField, OutGui_LoadText(NetworkLoad.load(std::memory_order_relaxed)));
  ui::StatusSetText(kDownField, OutGui_SpeedFieldText("Вх. скорость: ", GlobalDownSpeed.load(),
                                                      UptimeDownloaded.load()));
  ui::StatusSetText(kUpField, OutGui_SpeedFieldText("Исх. скорость: ", GlobalUpSpeed.load(),
                                                    UptimeUploaded.load()));
  // Read once, so the comparison, the stored value and the look all refer to the same status.
  // LastStatus starts at 0, so a first status of 0 leaves the icon as it was created.
  const uint8_t net = NetStatus.load(std::memory_order_relaxed);
  if (net != PortStatusTip.LastStatus) {
    PortStatusTip.LastStatus = net;
    PortStatusLook look = OutGui_PortStatusLook(net, Settings.Port);
    PortStatusTip.Text = look.Text;
    PortStatusTip.Title = look.Title;
    PortStatusTip.IconKind = look.IconKind;
    ui::SetControlImage(PortStatusIcon, look.Image);
    ui::SetToolTip(PortStatusIcon, PortStatusTip.Text, PortStatusTip.Title, PortStatusTip.IconKind);
  }
  // A tip being shown follows the latest text: the layer re-shows a visible tip when it changes,
  // so writing the same values again (to follow the pointer) would add nothing.
}

void OutGui_UpdateTray() {
  // Balloon state belongs to the lost icon, so it is reset before a new one is added. If adding
  // fails, the next call comes through here again.
  if (!ui::TrayExists()) {
    BalloonShown = 0;
    BalloonActive = 0;
    BalloonTicks = 0;
    if (!ui::TrayAdd(ImageTray)) return;
    // A new icon has no tip yet; forgetting the old text makes the comparison below set it even
    // when the speeds are unchanged.
    LastTrayToolTip.clear();
  }
  std::string tip =
      OutGui_TrayToolTipText(GlobalDownSpeed.load(), GlobalUpSpeed.load());
  if (tip != LastTrayToolTip) {
    ui::TraySetTip(tip);
    LastTrayToolTip = std::move(tip);
  }
  OutGui_BalloonStep();
}

void OutGui_ResetStatusForTests() {
  std::lock_guard<std::mutex> lk(StatusBarMutex());
  PortStatusTip = {};
  LastTrayToolTip.clear();
  BalloonTicks = 0;
}
