/*
 * Turns what the user does in the main window into calls on the torrents, the stored layout and
 * the dialogs. Window_MainWindowEvents is the entry: torrent-list events go to OnTorrentListEvent,
 * which also keeps SelectedTorrent current, menu commands go to OnCommand, and the rest is handled
 * in place. A result of 1 means the program is to end, 0 that it goes on. A list row is used
 * directly as a position in Torrents, which is read and changed here only under TorrentListMutex,
 * taken with a time limit. Dialogs are opened through CommandOut and add threads started through
 * Hooks.
 */
#include "gui/commands.h"

#include <iterator>
#include <utility>

#include "core/globals.h"
#include "core/hooks.h"
#include "core/misc.h"
#include "core/torrent_info.h"
#include "display/balloons.h"
#include "display/torrent_rows.h"
#include "gui/add_peer.h"
#include "gui/controls.h"
#include "gui/layout.h"
#include "gui/mainwin_file.h"
#include "gui/popup_menus.h"
#include "gui/window.h"
#include "platform/files.h"
#include "torrent/control.h"

// constinit has the default pointers in place before any dynamic initialisation runs, so a routine
// stored here by another static initialiser is not overwritten afterwards.
constinit CommandHooks CommandOut;

#ifndef KESTAVINE_PORT_CHECK_HOST
#define KESTAVINE_PORT_CHECK_HOST ""
#endif
// The build can supply the starting value; being a variable, the host can still be changed at run
// time.
std::string PortCheckHost = KESTAVINE_PORT_CHECK_HOST;

namespace {

// The name a torrent row had when its in-place edit began (GUI thread only).
std::string gEditOldText;

// Gives -1 when nothing is selected, the value that OpenTorrentFolder and AddPeer take as "no
// torrent".
int FirstSelectedTorrent() {
  std::vector<int> rows = ui::ListSelectedRows(TorrentListView);
  return rows.empty() ? -1 : rows.front();
}

// Callers must check first that a tray icon exists. The layout's flag is changed together with the
// window so that the two agree.
void HideToTray() {
  ui::WindowShow(MainWindow, false);
  MainWindowLayout.MainWinVisible = 0;
}

void AddFromDialog() {
  ui::FileChoice choice =
      ui::OpenFiles("", Layout_GetFolder(&MainWindowLayoutRecord::TorrentFilePath),
                    {{"Торрент-файлы (*.torrent)", "*.torrent"}, {"Все файлы", "*.*"}}, true);
  if (choice.files.empty()) return;
  const std::string& first = choice.files.front();
  // For "/media/t/a.torrent" the last slash is at 8, so "/media/t/" is remembered with its slash.
  // A path without a slash, or a folder that is not there, leaves the remembered one as it was.
  size_t slash = first.rfind('/');
  if (slash != std::string::npos && plat::IsFolder(first.substr(0, slash + 1)))
    Layout_SetFolder(&MainWindowLayoutRecord::TorrentFilePath, first.substr(0, slash + 1));
  Window_AddChosenFiles(choice.files);
}

void OpenTorrentFolder() {
  const int selected = SelectedTorrent.load();
  if (selected < 0 || selected >= ui::ListRowCount(TorrentListView)) return;
  // Gives up silently when the mutex stays taken, so a long operation on the list cannot freeze
  // the window for good.
  if (!Misc_TryLockMutexTimeout(TorrentListMutex, 800)) return;
  // The path is copied so that the mutex can be released before the folder is opened or the box is
  // shown; otherwise other threads would wait until the user closes the box.
  std::string folder;
  if (selected < static_cast<int>(Torrents.size()))
    folder = std::next(Torrents.begin(), selected)->Content.SavePath;
  TorrentListMutex.unlock();
  if (folder.empty()) return;
  if (!ui::OpenFolder(folder))
    ui::MessageBox("Папка не найдена!\n" + folder, kAppTitle, ui::BoxIcon::Warning);
}

// An empty label is how CmdRemoveLabel takes the label away.
void SetLabelOfSelected(const std::string& label) {
  std::vector<TorrentKeyLabel> selected;
  OutGui_GetSelectedTorrents(selected);
  OutGui_SetLabelForTorrents(selected, label);
}

void AddPeer() {
  // Cleared before any of the early returns, so a call that ends without a usable torrent leaves
  // no hash from an earlier one behind.
  AddPeerHash.clear();
  const int selected = SelectedTorrent.load();
  if (selected < 0) return;
  if (!Misc_TryLockMutexTimeout(TorrentListMutex, 800)) return;
  std::string hash;
  // The locked part has three outcomes: a hash, which opens the dialog; a refusal, whose box is
  // shown after unlocking; or neither, when the row lies beyond the end of Torrents, and then
  // nothing happens.
  bool refused = false;
  if (selected < static_cast<int>(Torrents.size())) {
    const TorrentEntry& t = *std::next(Torrents.begin(), selected);
    if (t.State == StateDownloading || t.State == StateSeeding || t.State == StatePaused)
      hash = t.Meta.InfoHash;
    else
      refused = true;
  }
  TorrentListMutex.unlock();
  if (refused) {
    ui::MessageBox("Добавить пира можно только в активный торрент.", "Добавление пира",
                   ui::BoxIcon::Warning);
    return;
  }
  if (!hash.empty()) CommandOut.OpenAddPeer(hash);
}

// Returns 1 for CmdExit alone; the other commands, unknown ones included, give 0.
int OnCommand(int command) {
  switch (command) {
    case CmdAddTorrent: AddFromDialog(); break;
    case CmdCreateTorrent:
      if (ui::WindowBuilt(CreateTorrentWindow)) {
        ui::WindowShow(CreateTorrentWindow, true);
        ui::WindowRaise(CreateTorrentWindow);
      } else {
        CommandOut.OpenCreateTorrent();
      }
      break;
    case CmdExit: return 1;
    case CmdSettings:
      if (ui::WindowBuilt(SettingsWindow))
        ui::WindowRaise(SettingsWindow);
      else
        CommandOut.OpenSettings();
      break;
    case CmdStart: Torrent_SetStateSelected(kCommandStart); break;
    case CmdPause: Torrent_SetStateSelected(kCommandPause); break;
    case CmdStop: Torrent_SetStateSelected(kCommandStop); break;
    case CmdRemove: Torrent_RemoveSelected(kCommandRemoveKeepData); break;
    case CmdRemoveWithData: Torrent_RemoveSelected(kCommandRemoveWithData); break;
    case CmdAbout: ui::MessageBox(Window_AboutText(), "О программе", ui::BoxIcon::Info); break;
    case CmdOpenFolder: OpenTorrentFolder(); break;
    case CmdUpdateTracker: OutGui_ForceTrackerUpdate(); break;
    case CmdNewLabel: CommandOut.OpenLabelDialog(); break;
    case CmdRemoveLabel: SetLabelOfSelected(""); break;
    case CmdToggleWindow: Window_ToggleMainWindow(); break;
    case CmdPauseAll: {
      // The tick in the tray menu holds the current state: a ticked item means the pause is on, so
      // this click turns it off. PauseAll has to be set before the row icons are refreshed.
      bool on = !ui::MenuChecked(TrayPopupMenu, CmdPauseAll);
      ui::MenuSetChecked(TrayPopupMenu, CmdPauseAll, on);
      PauseAll = on ? 1 : 0;
      OutGui_RefreshRowIcons();
      break;
    }
    case CmdAddPeer: AddPeer(); break;
    case CmdDomainNames: {
      // Flips the tick in the peers menu and stores the same value in the layout, so the two must
      // only be changed together.
      uint8_t on = ui::MenuChecked(PeersPopupMenu, CmdDomainNames) ? 0 : 1;
      MainWindowLayout.DomainsName = on;
      ui::MenuSetChecked(PeersPopupMenu, CmdDomainNames, on != 0);
      break;
    }
    default:
      // The item's text is itself the label, so menu texts in this command range must match the
      // labels exactly, without decoration.
      if (command >= CmdFirstLabel && command <= CmdLastLabel) {
        // A label item that the last build did not make names no label.
        std::string label = ui::MenuItemText(TorrentPopupMenu, command);
        if (!label.empty()) SetLabelOfSelected(label);
      }
      break;
  }
  return 0;
}

void OnTorrentListEvent(const ui::Event& e) {
  // A selection event brings its own row. The row of the other events can differ from the
  // selection or be -1, so for them the list is asked.
  SelectedTorrent = e.kind == EventListSelection ? e.row : FirstSelectedTorrent();
  switch (e.kind) {
    case EventListSelection: GuiRefreshSignal.Release(); break;
    case EventListDoubleClick:
      if (e.row < 0) break;
      // Column 0 holds the name and is edited in place; column 10 holds the label and opens the
      // label dialog.
      if (e.column == 0) {
        // The edit begins here; a begin event, when the toolkit sends one, notes the same text.
        gEditOldText = ui::ListGetText(TorrentListView, e.row, 0);
        ui::ListEditCell(TorrentListView, e.row, 0);
      }
      if (e.column == 10) CommandOut.OpenLabelDialog();
      break;
    case EventListRightClick:
      if (e.row >= 0) Controls_BuildTorrentMenu(e.column != 10, e.row);
      // A click outside the rows builds no menu, so the popup then depends on a torrent being
      // selected and a menu having been built already.
      if (SelectedTorrent.load() >= 0 && Controls_TorrentMenuBuilt())
        ui::MenuPopup(TorrentPopupMenu);
      break;
    case EventEditBegin:
      gEditOldText = e.row >= 0 ? ui::ListGetText(TorrentListView, e.row, 0) : std::string();
      break;
    case EventEditEnd: {
      // Taken and cleared in one step, so the remembered name cannot be compared with the result
      // of a later edit.
      std::string old = std::exchange(gEditOldText, std::string());
      // The edited row's current index: rows never shift under an edit unseen.
      const int row = e.row;
      // Command 1, a missing row, an empty text or an unchanged name ends the edit without
      // touching the row or saving.
      if (e.command == 1 || row < 0 || e.text.empty() || e.text == old) break;
      ui::ListSetText(TorrentListView, row, 0, e.text);
      if (Misc_TryLockMutexTimeout(TorrentListMutex, 800)) {
        if (row < static_cast<int>(Torrents.size()))
          std::next(Torrents.begin(), row)->DisplayName = e.text;
        TorrentListMutex.unlock();
      }
      Misc_SaveTorrentInfo();
      break;
    }
    default: break;
  }
}

}  // namespace

std::string Window_AboutText() {
  return "Kestavine 1.2 x64 - Торрент-клиент предназначенный для работы\n"
         "со съемных носителей, например, флешки.\n\n"
         "Разработка: команда Kestavine.\n"
         "Программа распространяется бесплатно.";
}

void Window_OpenAddPeerFor(const std::string& infoHash) {
  AddPeerHash = infoHash;
}

// With sizes 500, 0 and 300 only the first file is started and the result is 1. A thread that
// fails to start is not counted, but does not end the run.
int Window_AddChosenFiles(const std::vector<std::string>& files) {
  int started = 0;
  for (const std::string& path : files) {
    if (path.empty() || plat::FileSize(path) < 1) break;
    if (Hooks.AddTorrentThread(path)) ++started;
  }
  return started;
}

// With sizes 500, 0 and 300 the first and third files are started and the result is 2.
int Window_AddDroppedFiles(const std::vector<std::string>& files) {
  int started = 0;
  for (const std::string& path : files)
    if (!path.empty() && plat::FileSize(path) >= 1 && Hooks.AddTorrentThread(path)) ++started;
  return started;
}

int Window_MainWindowEvents(const ui::Event& e) {
  // Tested before the switch because the peer and log lists send right clicks and double clicks of
  // the same kinds, which are handled further down.
  if (e.control == TorrentListView &&
      (e.kind == EventListSelection || e.kind == EventListDoubleClick ||
       e.kind == EventListRightClick || e.kind == EventEditBegin || e.kind == EventEditEnd)) {
    OnTorrentListEvent(e);
    return 0;
  }
  switch (e.kind) {
    case EventMenu: return OnCommand(e.command);
    case EventClose:
      // Without a tray, closing to it would leave the window unreachable.
      if (Settings.CloseTray == 1 && ui::TrayExists()) {
        HideToTray();
        return 0;
      }
      return 1;
    case EventMinimize:
      if (Settings.MinimazeTray == 1 && ui::TrayExists()) HideToTray();
      return 0;
    case EventDrop: Window_AddDroppedFiles(e.files); return 0;
    case EventTrayDoubleClick:
      if (Settings.HideShowTray == 1) Window_ToggleMainWindow();
      return 0;
    case EventListRightClick:
      if (e.control == PeerListView) {
        AddPeerHash.clear();
        Controls_ShowPeersMenu();
      }
      return 0;
    case EventListDoubleClick:
      if (e.control == LogListView && e.row >= 0) {
        std::string text = ui::ListGetText(LogListView, e.row, 0);
        // Copies the line without its outer spaces: "  error  " gives a = 2 and b = 6, so five
        // characters from position 2. A line of spaces only leaves the clipboard alone.
        size_t a = text.find_first_not_of(' '), b = text.find_last_not_of(' ');
        if (a != std::string::npos) ui::SetClipboardText(text.substr(a, b - a + 1));
      }
      return 0;
    case EventControlDoubleClick:
      if (e.control == PortStatusIcon && !PortCheckHost.empty())
        ui::OpenUrl("http://" + PortCheckHost + "/check-port/?port=" +
                    std::to_string(Settings.Port));
      return 0;
    case EventTabChange:
      // Only notes the wanted page and releases the signal; the page is not drawn here. Rows
      // outside 0 to PageCount - 1 are ignored.
      if (e.row >= 0 && e.row < PageCount) {
        RequestedTab = e.row;
        GuiRefreshSignal.Release();
      }
      return 0;
    case EventComboChange:
      // The range check comes before the cast to uint8_t, which would turn -1 (nothing selected)
      // into 255.
      if (e.control == SpeedPeriodCombo && e.row >= 0 && e.row <= 3) {
        MainWindowLayout.Speed_CoboBox = static_cast<uint8_t>(e.row);
        GuiRefreshSignal.Release();
      }
      return 0;
    case EventBalloonShown: OutGui_BalloonShownEvent(); return 0;
    case EventBalloonEnded: OutGui_BalloonEndedEvent(); return 0;
    default: return 0;
  }
}
