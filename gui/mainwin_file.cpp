/*
 * Carries the main window's arrangement between the live window, the MainWindowLayout record and
 * the text of MainWin.dat. Loading parses the file into the record; saving copies the live window
 * into the record, turns that into bytes and replaces the file. One mutex guards the three folder
 * strings: the Layout_ functions and MainWinFile_Parse take it themselves, while
 * MainWinFile_ToBytes leaves it to the caller. ForEachList gives reading, writing and copying the
 * same lists and group names, so they cannot drift apart.
 */
#include "gui/mainwin_file.h"

#include <cstdint>
#include <mutex>
#include <vector>

#include "core/globals.h"
#include "gui/controls.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/ui/ui.h"

namespace {

// Calls f(group name, list number, widths, order) for the five report lists in file order.
template <class Layout, class F>
void ForEachList(Layout& l, F f) {
  // The arrays differ in length from list to list, so f must be a generic lambda. Layout is a
  // template parameter so that a const record can be passed for writing and a mutable one for
  // reading.
  f("TorrentList", TorrentListView, l.TorrentColumnWidths, l.TorrentColumnOrder);
  f("TrackerList", TrackerListView, l.TrackerColumnWidths, l.TrackerColumnOrder);
  f("PeerList", PeerListView, l.PeerColumnWidths, l.PeerColumnOrder);
  f("FilesList", FilesListView, l.FilesColumnWidths, l.FilesColumnOrder);
  f("PieceList", PieceListView, l.PieceColumnWidths, l.PieceColumnOrder);
}

// A stored folder: a final "/" is added, and a relative one that exists under the program's
// folder becomes absolute there. An absolute folder is never joined to the program's folder,
// since "/prog/" + "/media/x/" would name a folder too.
std::string ResolveFolder(std::string text, const std::string& programDir) {
  if (!text.empty() && text.back() != '/') text += '/';
  // With the program in "/opt/app/", "downloads" becomes "/opt/app/downloads/" if that folder
  // exists and stays "downloads/" if not. An empty text becomes the program's folder, which undoes
  // what RelativeFolder does to that folder.
  if ((text.empty() || text.front() != '/') && plat::IsFolder(programDir + text))
    text = programDir + text;
  return text;
}

std::string RelativeFolder(const std::string& folder, const std::string& programDir) {
  // "/opt/app/downloads/" is stored as "downloads/" and "/opt/app/" itself as an empty text. The
  // comparison is plain text, so programDir needs its final "/": without it "/opt/app" would also
  // match "/opt/apple/".
  if (!programDir.empty() && folder.compare(0, programDir.size(), programDir) == 0)
    return folder.substr(programDir.size());
  return folder;
}

// Keeps the low bits instead of clamping: 65535 becomes -1 and 70000 becomes 4464.
int16_t Low16(int64_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v & 0xFFFF)); }
int32_t Low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v & 0xFFFFFFFF)); }

// A local static is built on first use, so the lock also works for a caller that runs during
// static initialisation.
std::mutex& FoldersMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::string Layout_GetFolder(std::string MainWindowLayoutRecord::*folder) {
  std::lock_guard lk(FoldersMutex());
  return MainWindowLayout.*folder;
}

void Layout_SetFolder(std::string MainWindowLayoutRecord::*folder, const std::string& value) {
  std::lock_guard lk(FoldersMutex());
  MainWindowLayout.*folder = value;
}

std::string Layout_UpdateFolder(std::string MainWindowLayoutRecord::*folder,
                                const std::function<std::string(const std::string&)>& change) {
  // The mutex is not recursive, so a Layout_ call from within `change` would block on itself. If
  // `change` throws, the folder keeps its old value and the lock is released.
  std::lock_guard lk(FoldersMutex());
  MainWindowLayout.*folder = change(MainWindowLayout.*folder);
  return MainWindowLayout.*folder;
}

std::string MainWinFile_Path() { return SysFilesDir + "MainWin.dat"; }

void MainWinFile_Parse(std::string_view bytes, const std::string& programDir,
                       MainWindowLayoutRecord& l) {
  plat::IniFile ini;
  ini.LoadText(bytes);
  std::lock_guard lk(FoldersMutex());
  const std::string files = programDir + "Kestavine/TorrentFiles/";
  // The empty group name reads the keys that stand before the first group, where
  // MainWinFile_ToBytes puts the folders.
  l.TorrentDirPath = ResolveFolder(ini.GetText("", "TorrentDirPath", programDir), programDir);
  l.TorrentFilePath = ResolveFolder(ini.GetText("", "TorrentFilePath", files), programDir);
  l.TorrentSavePath = ResolveFolder(ini.GetText("", "TorrentSavePath", files), programDir);

  // A missing key takes the default given here and not the value the record held before, so
  // parsing into a used record resets it.
  l.State = Low32(ini.GetInt("MainWin", "State", 0));
  l.MainWinVisible = Low32(ini.GetInt("MainWin", "MainWinVisible", 1));
  l.WinX = Low16(ini.GetInt("MainWin", "WinX", 100));
  l.WinY = Low16(ini.GetInt("MainWin", "WinY", 100));
  l.WinW = Low16(ini.GetInt("MainWin", "WinW", 700));
  l.WinH = Low16(ini.GetInt("MainWin", "WinH", 400));
  l.SplitterPos = Low16(ini.GetInt("MainWin", "SplitterPos", 120));
  l.TabPos = static_cast<uint8_t>(ini.GetInt("MainWin", "TabPos", 0) & 7);
  l.Speed_CoboBox = 0;  // the speed page always opens at one second
  l.DomainsName = static_cast<uint8_t>(ini.GetInt("MainWin", "DomainsName", 1) & 1);

  ForEachList(l, [&](const char* group, int, auto& widths, auto& order) {
    for (size_t k = 0; k < widths.size(); ++k) {
      const std::string n = std::to_string(k + 1);
      // Keys count from 1 and the arrays from 0: widths[0] is "Column1". The key names must stay
      // exactly as the writer spells them, or saved files lose their columns.
      widths[k] = Low16(ini.GetInt(group, "Column" + n, 0));
      order[k] = Low32(ini.GetInt(group, "Orderrary" + n, static_cast<int64_t>(k)));
    }
  });
}

std::string MainWinFile_ToBytes(const MainWindowLayoutRecord& l, const std::string& programDir,
                                int tabPos) {
  plat::IniWriter w;
  // The folders must be added before the first AddGroup, since the reader looks for them outside
  // any group.
  w.AddText("TorrentDirPath", RelativeFolder(l.TorrentDirPath, programDir));
  w.AddText("TorrentFilePath", RelativeFolder(l.TorrentFilePath, programDir));
  w.AddText("TorrentSavePath", RelativeFolder(l.TorrentSavePath, programDir));
  w.AddGroup("MainWin");
  w.AddInt("State", l.State);
  w.AddInt("MainWinVisible", l.MainWinVisible.load());
  w.AddInt("WinX", l.WinX);
  w.AddInt("WinY", l.WinY);
  w.AddInt("WinW", l.WinW);
  w.AddInt("WinH", l.WinH);
  w.AddInt("SplitterPos", l.SplitterPos);
  w.AddInt("TabPos", tabPos);
  w.AddInt("Speed_CoboBox", l.Speed_CoboBox.load());
  w.AddInt("DomainsName", l.DomainsName.load());
  ForEachList(l, [&](const char* group, int, const auto& widths, const auto& order) {
    w.AddGroup(group);
    for (size_t k = 0; k < widths.size(); ++k) w.AddInt("Column" + std::to_string(k + 1), widths[k]);
    for (size_t k = 0; k < order.size(); ++k) w.AddInt("Orderrary" + std::to_string(k + 1), order[k]);
  });
  return w.Bytes();
}

int MainWinFile_TakeFromWindow(MainWindowLayoutRecord& l) {
  ui::Placement p;
  // Without a placement nothing is copied, so the loaded arrangement is written back unchanged.
  if (!ui::WindowPlacement(MainWindow, &p)) return l.TabPos;
  l.State = p.maximized ? 2 : 0;
  l.WinX = Low16(p.x);
  l.WinY = Low16(p.y);
  l.WinW = Low16(p.width);
  l.WinH = Low16(p.height);
  // A negative position means there is none to take, and the stored one stays.
  if (int split = ui::SplitterPosition(); split >= 0) l.SplitterPos = Low16(split);
  ForEachList(l, [](const char*, int list, auto& widths, auto& order) {
    std::vector<int> liveWidths, liveOrder;
    if (!ui::ListColumnLayout(list, &liveWidths, &liveOrder)) return;
    // Only the columns both sides have are copied; further entries keep their stored values.
    for (size_t k = 0; k < widths.size() && k < liveWidths.size(); ++k)
      widths[k] = Low16(liveWidths[k]);
    for (size_t k = 0; k < order.size() && k < liveOrder.size(); ++k) order[k] = liveOrder[k];
  });
  return ui::ShownTabPage();
}

void Misc_LoadMainWindowLayout() {
  std::string bytes;
  // A missing or unreadable file reads as empty: every key takes its default.
  if (plat::ReadWholeFile(MainWinFile_Path(), 0, 1 << 20, bytes) != plat::ReadResult::Ok)
    bytes.clear();
  MainWinFile_Parse(bytes, ProgramDir, MainWindowLayout);
}

void Misc_SaveMainWindowLayout() {
  // This runs before the lock is taken because it touches no folder string. The lock then covers
  // only the making of the bytes, so other threads do not wait for the disk.
  const int tabPos = MainWinFile_TakeFromWindow(MainWindowLayout);
  // The folders stay absolute in the record: only the file holds them relative.
  std::string bytes;
  {
    std::lock_guard lk(FoldersMutex());
    bytes = MainWinFile_ToBytes(MainWindowLayout, ProgramDir, tabPos);
  }
  if (!plat::WriteFileAtomic(MainWinFile_Path(), bytes))
    ui::MessageBox("Ошибка при сохранении настроек программы!", kAppTitle, ui::BoxIcon::Warning);
}
