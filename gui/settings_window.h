// The settings window: modeless, on the GUI thread, a page tree of three pages ("Разное", "Сеть",
// "Торренты") and "OK", "Отмена", "Применить". It edits Settings and writes Setting.dat.
#pragma once

#include "platform/ui/ui.h"

inline constexpr const char* kSettingsTitle = "Kestavine - настройки программы.";

enum SettingsControl {
  SettingsTree = 1,
  SettingsPageMisc,  // the three page containers, in tree order
  SettingsPageNet,
  SettingsPageTorrents,
  SettingsMinimizeTray,
  SettingsCloseTray,
  SettingsBalloonTray,
  SettingsHideShowTray,
  SettingsPort,
  SettingsRandomPort,
  SettingsMaxConnect,
  SettingsMaxPeer,
  SettingsSlotTorrent,
  SettingsMaxActive,
  SettingsMaxLoad,
  SettingsSerialLoad,
  SettingsOk,
  SettingsCancel,
  SettingsApply,
  SettingsSeparator,
  SettingsHeaderFirst,  // the three page headers, in tree order
  SettingsFirstStatic = SettingsHeaderFirst + 3,  // headers, frames and texts follow
};

// The main window's "Настройки": shows and activates the window when it is open, else builds it.
void Window_OpenSettingsWindow();
// Builds the window, loads the controls and shows it.
void Window_OpenSettings();
// One event of the settings window.
void Window_SettingsEvents(const ui::Event& e);
// Copies the controls into Settings (reopening the listening port when it changed).
void Window_ApplySettings();
// Sets the controls from Settings and shows page Pos.
void Window_LoadSettingsControls();
bool Window_SettingsWindowOpen();

// The form the layer builds.
ui::Form SettingsWindow_Form();
