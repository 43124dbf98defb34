// The status bar (network load, speeds and totals, the port-state icon and its tip) and the tray
// icon with its speed tooltip, refreshed once a second by the GUI service thread.
#pragma once

#include <cstdint>
#include <string>

// What the port-state icon shows now.
struct PortStatusTipRecord {
  uint8_t LastStatus = 0;
  std::string Text;
  std::string Title;
  int IconKind = 0;  // 0 none, 1 information, 2 warning, 3 error
};
extern PortStatusTipRecord PortStatusTip;
// The tray tooltip last set.
extern std::string LastTrayToolTip;

// Field texts and the port-state figures, as shown.
std::string OutGui_LoadText(int32_t networkLoad);
std::string OutGui_SpeedFieldText(const char* caption, int32_t speed, int64_t total);
std::string OutGui_TrayToolTipText(int32_t down, int32_t up);
// The image, text, title and icon kind for a NetStatus value.
struct PortStatusLook {
  int Image;
  std::string Text;
  std::string Title;
  int IconKind;
};
PortStatusLook OutGui_PortStatusLook(int netStatus, int port);

// Fields 0, 3 and 4 every time; the port icon and tip when NetStatus changed. Serialised between
// the GUI service thread and the restore thread's single call.
void OutGui_UpdateStatusBar();
// Tray icon back when it went missing, its speed tooltip, then one step of the balloon queue.
void OutGui_UpdateTray();

// Tests: forget what was shown (LastStatus 0, empty tips).
void OutGui_ResetStatusForTests();
