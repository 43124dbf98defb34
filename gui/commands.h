// What the user does with the main window: the commands of the menu bar, the tool bar, the
// keyboard shortcuts and the popup menus, the events of the lists and the status-bar icon,
// minimising and closing to the tray, and files dropped on the window. The event routine itself,
// Window_MainWindowEvents, is declared with the window (gui/window.h).
#pragma once

#include <string>
#include <vector>

#include "platform/ui/ui.h"

// Opens the add-peer dialog for that torrent.
void Window_OpenAddPeerFor(const std::string& infoHash);

// The dialogs the commands open, filled by the code of those dialogs; harmless defaults.
struct CommandHooks {
  // Command 3 when the create-torrent window is not open yet.
  void (*OpenCreateTorrent)() = [] {};
  // Command 5 when the settings window is not open yet.
  void (*OpenSettings)() = [] {};
  // Command 15, and a double click on a row's "Метка" cell.
  void (*OpenLabelDialog)() = [] {};
  // Command 71 for the torrent with that info hash (running, seeding or paused).
  void (*OpenAddPeer)(const std::string& infoHash) = Window_OpenAddPeerFor;
};
extern constinit CommandHooks CommandOut;

// The host of the port-check page opened by a double click on the port icon; empty: none.
extern std::string PortCheckHost;

// The text of the "О программе" box.
std::string Window_AboutText();

// Adds the files in the order given while each exists and holds at least one byte; the first
// that does not ends the run (the open-file dialog's rule). The number started.
int Window_AddChosenFiles(const std::vector<std::string>& files);
// Adds every existing file of at least one byte and skips the others (the drop's rule).
int Window_AddDroppedFiles(const std::vector<std::string>& files);

