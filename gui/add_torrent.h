// Adding a .torrent file: one thread per file parses it, refuses one that is being added already,
// offers the tracker merge for one that is registered, shows the add dialog, checks the chosen
// place and registers the torrent (with its data check) in the same thread.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/structures.h"
#include "platform/drive.h"
#include "platform/ui/form.h"

// One .torrent file to add; the thread takes ownership of it.
struct AddTorrentRequest {
  std::string Path;
};

// Info hashes (lower case) of the .torrent files being added right now; ProcessingMutex.
extern std::list<std::string> ProcessingList;

// ---- what the dialog shows ----------------------------------------------------------------------

// One item of the display-only file tree: its text, its parent (-1 top level), and whether it is
// a folder (folder icon) or a file (icon of its extension).
struct AddFileNode {
  std::string Text;
  int Parent = -1;
  bool Folder = false;
  std::string Extension;  // lower case, without the dot; empty when the name has none
};

// The tree is built file by file, in the torrent's order.
struct AddFileTree {
  std::vector<AddFileNode> Nodes;
  std::map<std::pair<int, std::string>, int> Index;  // (parent, text) -> node
  void AddFile(const std::vector<std::string>& path);
};
std::vector<AddFileNode> AddTorrent_FileTree(const TorrentMeta& meta);

struct AddDialogContent {
  std::string Title;     // the short title
  std::string SavePath;  // offered in the edit field
  std::vector<std::string> Labels;
  std::vector<AddFileNode> Files;
  std::string Date, Size, Name, Comment;
};

// What the user set in the dialog when an event came.
struct AddDialogState {
  std::string SavePath;
  std::string Label;
  bool Start = true;
  bool SkipCheck = false;
};

enum AddDialogEvent { AddDialogBrowse, AddDialogOk, AddDialogCancel };

// The two windows of one add thread, as the flow drives them. The real ones are forms on the GUI
// thread; tests script them.
class AddTorrentWindows {
 public:
  virtual ~AddTorrentWindows() = default;
  // The many-files window with its bar from 0 to `range`.
  virtual void ProgressOpen(const std::string& text, int range) = 0;
  virtual void ProgressSet(int value) = 0;
  // Takes up to 10 pending events without waiting; true when "Отмена" or the close box came.
  virtual bool ProgressCancelAsked() = 0;
  virtual void ProgressClose() = 0;
  // Builds and shows the dialog; false when it cannot be created.
  virtual bool DialogOpen(const AddDialogContent& content) = 0;
  // Waits for the next event that matters and reads what the user set.
  virtual AddDialogEvent DialogWait(AddDialogState* state) = 0;
  virtual void DialogSetSavePath(const std::string& path) = 0;
  virtual void DialogHide() = 0;
  virtual void DialogClose() = 0;
};

// Replaceable parts (tests swap them).
struct AddTorrentHooksRecord {
  plat::DriveInfo (*QueryDrive)(const std::string& path) = plat::QueryDrive;
  int (*Add)(const std::string& savePath, const std::string& label, bool skipCheck, bool start,
             int64_t totalSize, const TorrentMeta& meta, const std::string& title,
             std::string_view raw, uint8_t& lockBusy) = nullptr;  // nullptr: Torrent_Add
  // The windows of one add thread; nullptr: AddTorrent_MakeFormWindows.
  std::unique_ptr<AddTorrentWindows> (*MakeWindows)() = nullptr;
};
extern AddTorrentHooksRecord AddTorrentHooks;

// ---- the rules --------------------------------------------------------------------------------

// "<name> - " or empty; the short and the long title.
std::string AddTorrent_NamePrefix(const TorrentMeta& meta);
std::string AddTorrent_ShortTitle(const std::string& prefix);
std::string AddTorrent_LongTitle(const std::string& prefix);
// The torrent's name: its folder name, or the only file's name.
std::string AddTorrent_Name(const TorrentMeta& meta);

// The folder offered: TorrentSavePath when it is a folder, else the TorrentFiles folder when it
// exists, else ProgramDir, with "/" at its end; stored back into TorrentSavePath.
std::string AddTorrent_DefaultFolder();
// The save path of the edit field for a folder: + name + "/" for a multi-file torrent (unless
// the name is empty or the folder ends with it already), + the file name for a single file;
// the name as stored on disk (plat::DiskFileName).
std::string AddTorrent_SavePathFor(const std::string& folder, const TorrentMeta& meta);

// TorrentSavePath of MainWindowLayout, shared by every add thread and the exit save: all go
// through the Layout_ routines.
std::string AddTorrent_RememberedFolder();
void AddTorrent_RememberFolder(const std::string& folder);

// Creation date in local time ("%dd.%mm.%yyyy  %hh:%ii", whole hours of the zone plus one in
// daylight time); empty for 0.
std::string AddTorrent_DateText(int32_t creationDate);

// The checks of "OK". On a refusal: the box's text, title (short or long) and icon in *box, and
// 0; else 1 with the path to register (a multi-file folder gets its final "/"), its folder names
// as stored on disk (plat::DiskFileName).
struct AddCheckBox {
  std::string Text;
  bool LongTitle = true;
  bool Error = false;  // error icon (else warning)
};
int AddTorrent_CheckPath(const std::string& edited, bool multiFile, int64_t totalSize,
                         std::string* pathOut, AddCheckBox* box);

// The two windows as forms (instance: the add thread's number).
ui::Form AddTorrent_DialogForm(int instance, const AddDialogContent& content);
ui::Form AddTorrent_ProgressForm(int instance, const std::string& text, int range);
// The windows of one add thread as forms on the GUI thread, with the lowest free instance.
std::unique_ptr<AddTorrentWindows> AddTorrent_MakeFormWindows();

// ---- the flow ---------------------------------------------------------------------------------

// The whole flow for one file with the given windows (in the calling thread). Holds no lock and
// no ProcessingList entry when it returns.
void AddTorrent_Run(const std::string& path, AddTorrentWindows& windows);
// Thread procedure: takes the request, runs the flow with the real windows, returns 0.
int Window_AddTorrentThread(std::unique_ptr<AddTorrentRequest> request);
// Starts an AddTorrentThread below normal priority; false when it could not be started.
bool Window_StartAddTorrentThread(const std::string& path);
// Puts Window_StartAddTorrentThread into the program's hooks.
void AddTorrent_InstallHooks();
