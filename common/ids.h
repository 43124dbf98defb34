// Fixed numbers of the main window's controls, windows, menus, images and commands, shared by
// every subsystem (this header sits below all of them). Controls, windows, menus and commands
// are separate name spaces (command 66 is not control 66).
#pragma once

#include "platform/ui/ui.h"

// ---- windows -----------------------------------------------------------------------------------
inline constexpr int MainWindow = 2;
inline constexpr int CreateTorrentWindow = 3;
inline constexpr int SettingsWindow = 4;
inline constexpr int LabelDialog = 5;
inline constexpr int AddPeerDialog = 6;
// One instance of each per add-torrent thread (ui::WindowNumber).
inline constexpr int AddTorrentWindow = 7;
inline constexpr int AddProgressWindow = 8;

// ---- controls of window 2 ----------------------------------------------------------------------
inline constexpr int MainSplitter = 2;
inline constexpr int TorrentListView = 3;
inline constexpr int DetailTabs = 4;
inline constexpr int TrackerListView = 6;
inline constexpr int PeerListView = 7;
inline constexpr int FilesListView = 8;
inline constexpr int PieceListView = 9;
inline constexpr int LogListView = 11;
inline constexpr int AvailableCaption = 12;   // "Доступно:"
inline constexpr int DownloadedCaption = 13;  // "Загружено:"
inline constexpr int AvailabilityBar = 14;
inline constexpr int DownloadedBar = 15;
inline constexpr int AvailabilityPercent = 16;
inline constexpr int DownloadedPercent = 17;
inline constexpr int InfoPanel = 18;
inline constexpr int InfoFirstLabel = 19;  // captions and labels 19..41
inline constexpr int InfoLastLabel = 41;
inline constexpr int InfoFirstValue = 42;  // value texts 42..62
inline constexpr int InfoLastValue = 62;
inline constexpr int SpeedPeriodCaption = 63;
inline constexpr int SpeedPeriodCombo = 64;
inline constexpr int SpeedGraph = 65;
inline constexpr int PortStatusIcon = 66;

// Controls of the other windows share the layer's one number space: window n's control k is
// n * 1000 + k (the main window keeps its own numbers).
constexpr int WindowControl(int window, int control) {
  return window == 2 ? control : window * 1000 + control;
}

// Pages of DetailTabs in tab order.
enum DetailPage { PageGeneral, PageTrackers, PagePeers, PageFiles, PagePieces, PageSpeed, PageLog,
                  PageCount };

// ---- menus, tool bar, tray -------------------------------------------------------------------------
inline constexpr int MainMenu = 2;
inline constexpr int TorrentPopupMenu = 3;
inline constexpr int TrayPopupMenu = 4;
inline constexpr int PeersPopupMenu = 5;
inline constexpr int MainToolBar = 2;
inline constexpr int TrayIconId = 2;

// ---- commands (menu, tool bar, shortcut and popup items) -------------------------------------------
inline constexpr int CmdAddTorrent = 2;
inline constexpr int CmdCreateTorrent = 3;
inline constexpr int CmdExit = 4;
inline constexpr int CmdSettings = 5;
inline constexpr int CmdStart = 6;
inline constexpr int CmdPause = 7;
inline constexpr int CmdStop = 8;
inline constexpr int CmdRemove = 9;
inline constexpr int CmdAbout = 10;
inline constexpr int CmdOpenFolder = 12;
inline constexpr int CmdRemoveWithData = 13;
inline constexpr int CmdUpdateTracker = 14;
inline constexpr int CmdNewLabel = 15;
inline constexpr int CmdRemoveLabel = 16;
inline constexpr int CmdFirstLabel = 17;  // one item per existing label, at most 49
inline constexpr int CmdLastLabel = 65;
inline constexpr int CmdToggleWindow = 69;
inline constexpr int CmdPauseAll = 70;
inline constexpr int CmdAddPeer = 71;
inline constexpr int CmdDomainNames = 72;

// ---- images (first icon store: 10..37) ---------------------------------------------------------------
inline constexpr int ImagePieceBar = 2;  // 2..6 drawn images of the piece bars and speed graph
inline constexpr int ImageFirstStore = 10;
inline constexpr int ImageStoreCount = 28;
inline constexpr int ImageAddTorrent = 10;
inline constexpr int ImageCreateTorrent = 11;
inline constexpr int ImageSettings = 12;
inline constexpr int ImageStart = 13;
inline constexpr int ImagePause = 14;
inline constexpr int ImageStop = 15;
inline constexpr int ImageRemove = 16;
inline constexpr int ImageTray = 17;
inline constexpr int ImagePortOk = 18;
inline constexpr int ImageStateFirst = 19;  // 19..26, see the state icons
inline constexpr int ImageDownloading = 19;
inline constexpr int ImageDownloadingFailing = 20;
inline constexpr int ImageSeeding = 21;
inline constexpr int ImageSeedingFailing = 22;
inline constexpr int ImagePaused = 23;
inline constexpr int ImageStopped = 24;
inline constexpr int ImageError = 25;  // also the log icon of file and data errors
inline constexpr int ImageAdding = 26;
inline constexpr int ImageStateLast = 26;
inline constexpr int ImageTabFirst = 27;  // 27..33, one per page
inline constexpr int ImagePortFailed = 34;
inline constexpr int ImagePortUnknown = 35;
inline constexpr int ImageFolder = 36;
inline constexpr int ImageWarning = 37;  // log warnings and failed saves, no incoming links
inline constexpr int ImageFlag = 38;     // a flag being loaded from the second store
inline constexpr int FlagCount = 105;

// ---- events of the windows (ui::Event::kind): the layer's kinds --------------------------------
using ui::EventKind;
using enum ui::EventKind;
