// The program: the Qt bridge, then every subsystem's routines put into the core's hooks.
#include "core/hooks.h"
#include "core/main.h"
#include "display/flag_icons.h"
#include "display/host_lookup.h"
#include "display/pages.h"
#include "display/refresh.h"
#include "gui/add_peer.h"
#include "gui/add_torrent.h"
#include "gui/label_dialog.h"
#include "gui/commands.h"
#include "gui/create_window.h"
#include "gui/mainwin_file.h"
#include "gui/owner_drawn.h"
#include "gui/settings_window.h"
#include "gui/window.h"
#include "peer/network.h"
#include "platform/qt/bridge.h"
#include "torrent/restore.h"

// Starts the Qt bridge, fills the Hooks, CommandOut and RestoreOut tables with routines of the
// window, display and peer code, then gives control to Main_Run, whose result becomes the exit
// code. The core reaches those subsystems through function slots, so the assignments stand before
// Main_Run: a slot filled later would not yet hold its routine when a start-up step calls it.
int main(int argc, char** argv) {
  qtbridge::Init(argc, argv);
  qtbridge::SetShutdownRequestHook(Main_RequestShutdown);
  Hooks.AnswerPendingPrompts = qtbridge::AnswerPendingPrompts;
  Window_InstallHooks();
  AddTorrent_InstallHooks();
  Dialogs_InstallHooks();
  Hooks.LoadMainWindowLayout = Misc_LoadMainWindowLayout;
  Hooks.SaveMainWindowLayout = Misc_SaveMainWindowLayout;
  Hooks.SettingsEvents = Window_SettingsEvents;
  CommandOut.OpenCreateTorrent = Window_OpenCreateTorrentWindow;
  CommandOut.OpenSettings = Window_OpenSettingsWindow;
  Registry_InstallHooks();
  Display_InstallHooks();
  Pages_InstallHooks();
  OwnerDrawn_InstallPainters();
  Hooks.NetworkThreadRunning = Peer_NetworkThreadRunning;
  Hooks.EmptyConnectLists = Peer_EmptyConnectLists;
  RestoreOut.StartNetworkThread = Peer_StartNetworkThread;
  HostLookup_InstallHooks();
  // Wrapped in a lambda because the slot is called without arguments, while FlagIcon_LoadStore
  // takes the window's loader as its argument.
  RestoreOut.LoadFlagIcons = [] { FlagIcon_LoadStore(Window_LoadFlagIcons); };
  return Main_Run(argc, argv);
}
