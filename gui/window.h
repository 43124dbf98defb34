// The main window: what it is made of (columns, menus, tool bar, page texts) as plain tables the
// toolkit bridge builds from, its construction request and its event routine.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "platform/ui/ui.h"

enum ColumnAlign { AlignLeft, AlignRight, AlignCenter };

struct ColumnSpec {
  const char* Title;
  int Width;
  ColumnAlign Align;
};

// A menu or tool-bar item; command 0 is a separator. Menu-bar texts may carry "\t" + shortcut.
struct MenuItemSpec {
  int Command;
  const char* Text;
  int Image = 0;  // tool bar only
};

struct MenuBarSpec {
  const char* Title;
  std::vector<MenuItemSpec> Items;
};

// A static text of the general or speed page: id, text, box and flags.
struct StaticSpec {
  int Id;
  const char* Text;
  int X, Y, W, H;
  bool Centered = false;
  bool Caption = false;  // bold caption font
  bool InInfoPanel = true;
};

struct TabSpec {
  const char* Text;
  int Image;
};

// Columns of the report lists 3, 6, 7, 8, 9 and 11 (empty for other numbers).
const std::vector<ColumnSpec>& Window_ListColumns(int list);
// Items of popup menus 4 and 5.
const std::vector<MenuItemSpec>& Window_PopupMenuItems(int menu);
const std::vector<MenuBarSpec>& Window_MenuBar();
const std::vector<MenuItemSpec>& Window_ToolBar();
const std::vector<StaticSpec>& Window_Statics();
const std::vector<TabSpec>& Window_Tabs();
// Items of SpeedPeriodCombo.
const std::vector<const char*>& Window_SpeedPeriods();

// Image number of each state icon 19..26 (lists take image numbers; -1 when absent).
extern std::array<int32_t, 10> StateIcons;
// Detail page shown last by the page switch.
extern std::atomic<uint8_t> ShownTab;

// Corrects the saved geometry in MainWindowLayout as the window is opened with it.
void Window_CorrectLayout(int screenWidth, int screenHeight);
// Defines the popup menus 4 (the tray's) and 5; the check mark of item 72 follows
// MainWindowLayout.DomainsName, that of item 70 PauseAll.
void Window_BuildPopupMenus();
void Window_UpdatePeersMenuCheck();
// Builds MainWindow hidden from its form, placed by MainWindowLayout (corrected to the screen),
// with the saved column widths and orders and the saved page. Without a bridge only the
// layer's records are made.
void Window_CreateMainWindow();
// Size events of the main window: the detail pages' size, the info panel's layout.
void Window_LayoutEvent(const ui::Event& e);
// Lays the info panel's texts out for a panel width (only when the width changed).
void Controls_LayoutInfoPanel(int width);
// Shows page n of DetailTabs (0..6) and selects its tab; RequestedTab := n.
void Controls_SelectTabPage(int page);
// Run by the GUI service thread after a refresh: switches to the requested page, once it is filled.
void Controls_SyncTabPage();
// Handles one event of window 2; 1 when the program is to quit.
int Window_MainWindowEvents(const ui::Event& e);
// Show or hide MainWindow as tray item 69 does.
void Window_ToggleMainWindow();
// Loads the flags of the second icon store into PeerListView's image list: entry i of
// `flagIcons` gets the image number of flag i, or stays -1. At the first bad record (or a
// store that does not unpack) the start-up error box is shown and no more flags are loaded.
void Window_LoadFlagIcons(int32_t* flagIcons, int count);
// Sets the program's hooks to the routines above.
void Window_InstallHooks();
