/*
 * Takes a .torrent path from the start request to a registered torrent, on a detached thread of
 * its own for each request. AddTorrent_Run loads and checks the file, then enters its lower-cased
 * info hash in ProcessingList, so that a second request for the same torrent is turned away while
 * the first is open. RunEntered next handles duplicates, builds the file tree and loops over the
 * dialog until the user cancels or a path passes AddTorrent_CheckPath. The windows are reached
 * through AddTorrentWindows and the final add through AddTorrentHooks, so both can be replaced.
 * The key must leave the list after RunEntered, however that ended.
 */
#include "gui/add_torrent.h"

#include <ctime>
#include <mutex>

#include "core/globals.h"
#include "core/hooks.h"
#include "core/misc.h"
#include "gui/layout.h"
#include "gui/mainwin_file.h"
#include "gui/popup_menus.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "platform/ui/ui.h"
#include "torrent/registry.h"
#include "torrent/torrent_files.h"

// Info hashes of the adds now under way, from ProcessingEnter to ProcessingRemove; touched only
// under ProcessingMutex here.
std::list<std::string> ProcessingList;
// Add and MakeWindows may be left unset: Torrent_Add and AddTorrent_MakeFormWindows then serve.
// QueryDrive has no such fallback here and must be set before AddTorrent_CheckPath runs.
AddTorrentHooksRecord AddTorrentHooks;

namespace {

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// An empty string becomes "/", the root, so callers test for empty first where that matters.
std::string WithSlash(std::string s) {
  if (s.empty() || s.back() != '/') s.push_back('/');
  return s;
}

// Lower-cased text after the last dot: "Film.MKV" gives "mkv"; a name without a dot, or ending in
// one, gives an empty string.
std::string ExtensionOf(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {};
  return plat::AsciiLower(name.substr(dot + 1));
}

// `key` must already be lower case, since only the stored side is folded. One entry at most goes,
// which is enough because ProcessingEnter adds no duplicates.
void ProcessingRemove(const std::string& key) {
  std::lock_guard<plat::Mutex> lk(ProcessingMutex);
  for (auto it = ProcessingList.begin(); it != ProcessingList.end(); ++it) {
    if (plat::AsciiLower(*it) == key) {
      ProcessingList.erase(it);
      return;
    }
  }
}

// Enters the key unless it is there already.
bool ProcessingEnter(const std::string& key) {
  // The search and the insertion share one lock; with two separate locks, two threads could both
  // miss the key and both enter.
  std::lock_guard<plat::Mutex> lk(ProcessingMutex);
  for (const std::string& k : ProcessingList)
    if (plat::AsciiLower(k) == key) return false;
  ProcessingList.push_back(key);
  return true;
}

// The answer holds only for the moment of the lock. The key in ProcessingList is what keeps a
// second AddTorrent_Run from adding the same torrent meanwhile.
bool IsRegistered(const std::string& key) {
  std::lock_guard<plat::Mutex> lk(TorrentListMutex);
  for (const TorrentEntry& e : Torrents)
    if (plat::AsciiLower(e.Meta.InfoHash) == key) return true;
  return false;
}

std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

// ---- the file tree ------------------------------------------------------------------------------

void AddFileTree::AddFile(const std::vector<std::string>& path) {
  // Walks down from the root (parent -1), reusing the folders already there and appending the
  // rest. {"a","b"} then {"a","c"} gives node 0 "a" (parent -1), node 1 "b" (parent 0) and node 2
  // "c" (parent 0). A parent therefore always has a smaller index than its children, and a path
  // repeated in full adds nothing.
  int parent = -1;
  bool found = true;
  for (size_t i = 0; i < path.size(); ++i) {
    if (found) {
      auto it = Index.find({parent, path[i]});
      if (it != Index.end()) {
        parent = it->second;
        continue;
      }
      // Nothing can lie below a node that was just created, so the remaining components skip the
      // lookup.
      found = false;
    }
    AddFileNode n;
    n.Text = path[i];
    n.Parent = parent;
    // Only the last component is a file; the ones before it are folders and get no extension.
    n.Folder = i + 1 < path.size();
    if (!n.Folder) n.Extension = ExtensionOf(n.Text);
    const int index = static_cast<int>(Nodes.size());
    Nodes.push_back(std::move(n));
    Index.emplace(std::make_pair(parent, path[i]), index);
    parent = index;
  }
}

std::vector<AddFileNode> AddTorrent_FileTree(const TorrentMeta& meta) {
  AddFileTree tree;
  for (const MetaFile& f : meta.Files) tree.AddFile(f.Path);
  return tree.Nodes;
}

// ---- names, titles, folders, dates ------------------------------------------------------------------

std::string AddTorrent_Name(const TorrentMeta& meta) {
  // A single-file torrent is named by its file. With any other shape the name is empty, and
  // AddTorrent_NamePrefix then leaves the titles without a prefix.
  if (meta.MultiFile == 1) return meta.Name;
  if (meta.Files.size() == 1 && meta.Files[0].Path.size() == 1) return meta.Files[0].Path[0];
  return {};
}

std::string AddTorrent_NamePrefix(const TorrentMeta& meta) {
  std::string name = AddTorrent_Name(meta);
  return name.empty() ? std::string() : name + " - ";
}

std::string AddTorrent_ShortTitle(const std::string& prefix) {
  return prefix + "добавление торрента.";
}

std::string AddTorrent_LongTitle(const std::string& prefix) {
  return std::string(kAppTitle) + "  " + prefix + "добавление торрента.";
}

std::string AddTorrent_RememberedFolder() {
  return Layout_GetFolder(&MainWindowLayoutRecord::TorrentSavePath);
}

void AddTorrent_RememberFolder(const std::string& folder) {
  Layout_SetFolder(&MainWindowLayoutRecord::TorrentSavePath, folder);
}

std::string AddTorrent_DefaultFolder() {
  const std::string was = AddTorrent_RememberedFolder();
  // The folders are looked at without the guard, which the exit save waits for.
  std::string folder = was;
  // The remembered folder may have been deleted or unmounted since; TorrentFilesDir comes next,
  // and ProgramDir is the last resort, taken without a test.
  if (folder.empty() || !plat::IsFolder(folder)) {
    folder = TorrentFilesDir();
    if (!plat::IsFolder(folder)) folder = ProgramDir;
  }
  folder = WithSlash(folder);
  // A folder another add thread stored meanwhile (one the user picked) stays and is offered.
  return Layout_UpdateFolder(&MainWindowLayoutRecord::TorrentSavePath,
                             [&](const std::string& now) { return now == was ? folder : now; });
}

// `folder` must end in a slash, since the name is appended directly.
std::string AddTorrent_SavePathFor(const std::string& folder, const TorrentMeta& meta) {
  // The path offered is where the data will lie: a name too long for the disk is shortened.
  const std::string name = plat::DiskFileName(AddTorrent_Name(meta));
  if (meta.MultiFile != 1) return folder + name;
  // Avoids nesting when the user picked the torrent's own folder: for the name "X", "/d/" gives
  // "/d/X/", while "/d/X/" stays as it is.
  if (name.empty() || EndsWith(folder, name + "/")) return folder;
  return folder + name + "/";
}

std::string AddTorrent_DateText(int32_t creationDate) {
  if (creationDate <= 0) return {};
  // Whole hours of the zone's standard offset (a half-hour zone loses its half hour), plus one
  // in daylight time, as of now.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // tm_gmtoff already includes daylight time, so it is taken out before the division and put back
  // as a whole hour. At UTC+2 in summer: 10800 - 3600 = 7200, then 2 + 1 = 3 hours. At UTC+5:30
  // without it: 19800 / 3600 = 5.
  const long standard = tm.tm_gmtoff - (tm.tm_isdst > 0 ? 3600 : 0);
  const long hours = standard / 3600 + (tm.tm_isdst > 0 ? 1 : 0);
  return plat::FormatDate("%dd.%mm.%yyyy  %hh:%ii",
                          static_cast<int64_t>(creationDate) + hours * 3600);
}

// ---- the checks of "OK" -------------------------------------------------------------------------------

int AddTorrent_CheckPath(const std::string& edited, bool multiFile, int64_t totalSize,
                         std::string* pathOut, AddCheckBox* box) {
  // Fills the box and returns 0, so each check can refuse in one statement. Unless told otherwise,
  // the box has the long title and a warning icon. `pathOut` is left untouched on refusal.
  auto refuse = [box](std::string text, bool longTitle = true, bool error = false) {
    box->Text = std::move(text);
    box->LongTitle = longTitle;
    box->Error = error;
    return 0;
  };
  if (edited.empty()) return refuse("Не выбрана директория сохранения файлов торрента!", false);
  std::string path = edited;
  // Taken before the slash is added: a multi-file path typed without any slash, such as "abc",
  // keeps npos here and is refused below.
  const size_t first = path.find('/');
  if (multiFile) {
    path = WithSlash(path);
    // A bare root ("/") and a path beginning with two slashes are no place for a folder.
    const size_t second = first == std::string::npos ? first : path.find('/', first + 1);
    if (first == std::string::npos || second == std::string::npos || second == first + 1)
      return refuse("Некорректный путь к папке!\nВыберите другую папку.");
  }
  // Every name after the first separator, and a single file's own name, must be a file name
  // (an empty name, "." and ".." included).
  if (first != std::string::npos) {
    size_t start = first + 1;
    while (true) {
      size_t next = path.find('/', start);
      if (next == std::string::npos) {
        // The part after the last slash is a file name only for a single file, so "/d/" is refused
        // there. A multi-file path ends in a slash by now and its empty tail is skipped.
        if (!multiFile && !plat::IsValidFileName(path.substr(start)))
          return refuse("В пути к файлам присутствуют запрещенные символы!");
        break;
      }
      if (!plat::IsValidFileName(path.substr(start, next - start)))
        return refuse("В пути к файлам присутствуют запрещенные символы!");
      start = next + 1;
    }
  } else if (!multiFile && !plat::IsValidFileName(path)) {
    return refuse("В пути к файлам присутствуют запрещенные символы!");
  }
  // A typed folder name too long for the disk lies there shortened, as the torrent's own names
  // do, and the path kept is the one on disk. A single file's own name stays as typed: it names
  // the row and is shortened where the file is stored.
  if (multiFile) {
    // Shortening comes before the drive query, so the path that is queried is also the one handed
    // back.
    path = plat::DiskRelativePath(path);
  } else if (const size_t slash = path.rfind('/'); slash != std::string::npos) {
    path = plat::DiskRelativePath(path.substr(0, slash)) + path.substr(slash);
  }
  const plat::DriveInfo drive = AddTorrentHooks.QueryDrive(path);
  if (drive.Type == 3) return refuse("На CD/DVD нельзя сохранять файлы!");
  if (drive.Type == 0) return refuse("Не найден диск!");
  if (!drive.FreeKnown) {
    std::string text = "Ошибка при определении свободного места на диске!";
    if (!drive.ErrorText.empty()) text += "\n\n" + drive.ErrorText;
    return refuse(text, true, true);
  }
  // The whole torrent counts, whatever already lies on the disk; equal is too little.
  if (totalSize >= drive.FreeBytes)
    return refuse("На выбранном диске недостаточно свободного места для всех файлов!\n"
                  "Требуется - " + Misc_FormatSize(totalSize, 3) + "\n" +
                  "Доступно  - " + Misc_FormatSize(drive.FreeBytes, 3));
  *pathOut = path;
  return 1;
}

// ---- the flow -------------------------------------------------------------------------------------

namespace {

// Runs from the duplicate test on; the caller removes the key afterwards.
void RunEntered(const std::string& key, TorrentMeta& meta, const std::string& raw,
                AddTorrentWindows& w) {
  const std::string prefix = AddTorrent_NamePrefix(meta);
  const std::string shortTitle = AddTorrent_ShortTitle(prefix);
  const std::string longTitle = AddTorrent_LongTitle(prefix);

  // Asked before any dialog opens. Whatever the answer, a registered torrent is not added again;
  // at most its trackers are merged.
  if (IsRegistered(key)) {
    if (ui::MessageBox("Торрент уже зарегистрирован в программе.\nДобавить список трекеров?",
                       shortTitle, ui::BoxIcon::Question, ui::BoxButtons::YesNo) == ui::AnswerYes)
      Torrent_MergeTrackers(key, meta);
    return;
  }

  const bool multi = meta.MultiFile == 1;
  const int n = static_cast<int>(meta.Files.size());
  // Exactly 200 files still go without the question and the progress window; 201 get both.
  const bool many = multi && n > 200;
  if (many) {
    if (ui::MessageBox("В торренте много файлов (" + plat::Decimal(n) +
                           ") и их обработка может занять продолжительное время.\nПродолжить?",
                       shortTitle, ui::BoxIcon::Question, ui::BoxButtons::YesNo,
                       true) != ui::AnswerYes)
      return;
    w.ProgressOpen("Обработка торрента - " + Quoted(meta.Name), n);
  }

  AddDialogContent c;
  c.Title = shortTitle;
  const std::string folder = AddTorrent_DefaultFolder();
  c.SavePath = AddTorrent_SavePathFor(folder, meta);
  Controls_CollectLabels(c.Labels);
  c.Date = AddTorrent_DateText(meta.CreationDate);
  c.Size = Misc_FormatSize(meta.TotalSize, 3);
  c.Name = multi ? meta.Name : std::string();
  c.Comment = meta.Comment;

  AddFileTree tree;
  for (int i = 0; i < n; ++i) {
    if (many) {
      w.ProgressSet(i);
      // The answer is asked for only after a cancel request, and "no" lets the loop go on. On
      // "yes" the progress window must be closed here, as the return skips the close after the
      // loop.
      if (w.ProgressCancelAsked() &&
          ui::MessageBox("Прервать обработку торрента\n" + Quoted(meta.Name) + "?", shortTitle,
                         ui::BoxIcon::Question, ui::BoxButtons::YesNo, true) == ui::AnswerYes) {
        w.ProgressClose();
        return;
      }
    }
    tree.AddFile(meta.Files[i].Path);
  }
  if (many) w.ProgressClose();
  c.Files = std::move(tree.Nodes);

  if (!w.DialogOpen(c)) {
    ui::MessageBox("Ошибка при создании окна", longTitle, ui::BoxIcon::Warning);
    return;
  }
  AddDialogState s;
  // `continue` returns to the open dialog after a browse or a refused path; `break` leaves for
  // DialogClose.
  while (true) {
    const AddDialogEvent ev = w.DialogWait(&s);
    if (ev == AddDialogCancel) break;
    if (ev == AddDialogBrowse) {
      if (multi) {
        std::string answer =
            ui::PickFolder("Выберите место расположения файлов", AddTorrent_RememberedFolder());
        // A dismissed picker or a folder that does not exist changes neither the field nor the
        // remembered folder.
        if (answer.empty() || !plat::IsFolder(answer)) continue;
        answer = WithSlash(answer);
        // The bare folder is remembered, without the torrent's name, so that the next torrent is
        // offered a place beside this one rather than inside it.
        AddTorrent_RememberFolder(answer);
        w.DialogSetSavePath(AddTorrent_SavePathFor(answer, meta));
      } else {
        ui::FileChoice f = ui::SaveFile("", s.SavePath, {{"Все файлы", "*.*"}});
        if (f.files.empty() || f.files[0].empty()) continue;
        w.DialogSetSavePath(f.files[0]);
        const size_t slash = f.files[0].rfind('/');
        if (slash != std::string::npos) {
          const std::string dir = f.files[0].substr(0, slash + 1);
          // The chosen file need not exist yet, but its folder is remembered only if it does.
          if (plat::IsFolder(dir)) AddTorrent_RememberFolder(dir);
        }
      }
      continue;
    }
    std::string path;
    AddCheckBox box;
    if (!AddTorrent_CheckPath(s.SavePath, multi, meta.TotalSize, &path, &box)) {
      ui::MessageBox(box.Text, box.LongTitle ? longTitle : shortTitle,
                     box.Error ? ui::BoxIcon::Error : ui::BoxIcon::Warning);
      continue;
    }
    // Hidden only after the path has passed, since a refusal needs the dialog again. From here on
    // there is no way back to it: a failed add shows its box and ends the loop too.
    w.DialogHide();
    uint8_t lockBusy = 0;
    auto add = AddTorrentHooks.Add ? AddTorrentHooks.Add : Torrent_Add;
    if (add(path, s.Label, s.SkipCheck, s.Start, meta.TotalSize, meta, longTitle, raw,
            lockBusy) != 1)
      ui::MessageBox("Произошла ошибка при добавлении торрента!", longTitle,
                     ui::BoxIcon::Warning);
    // Tested apart from the result of the add, so the balloon can come in addition to the error
    // box; it depends on the BalloonTray setting.
    if (lockBusy == 1 && Settings.BalloonTray == 1)
      ui::TrayBalloon("Добавление торрента.", "Произошла ошибка при захвате мьютекса.", 3, 20000);
    break;
  }
  w.DialogClose();
}

}  // namespace

void AddTorrent_Run(const std::string& path, AddTorrentWindows& w) {
  // A file whose size is reported as zero or less ends the add without a message.
  if (plat::FileSize(path) <= 0) return;
  TorrentMeta meta;
  std::string raw;
  if (TorrentFiles_LoadTorrent(path, meta, &raw) != 1) {
    TorrentFiles_ShowLoadError(meta.ErrorCode, meta.ErrorPath, kAppTitle);
    return;
  }
  // Two files written into one place on disk would mix their data: such a torrent is broken.
  if (TorrentFiles_CheckDiskPaths(meta) != 1) {
    TorrentFiles_ShowLoadError(kLoadErrorStructure, path, kAppTitle);
    return;
  }
  if (raw.empty()) {
    ui::MessageBox("Ошибка при доступе к торрент-файлу!\n" + path, kAppTitle,
                   ui::BoxIcon::Warning);
    return;
  }
  // Lower case is required by ProcessingRemove and IsRegistered, which compare it with folded
  // hashes.
  const std::string key = plat::AsciiLower(meta.InfoHash);
  if (!ProcessingEnter(key)) {
    ui::MessageBox("Выбранный торрент-файл уже обрабатывается программой!",
                   AddTorrent_ShortTitle(AddTorrent_NamePrefix(meta)), ui::BoxIcon::Warning);
    return;
  }
  RunEntered(key, meta, raw, w);
  // Stands after the call rather than inside it because RunEntered has several early returns; a
  // key left behind would block this torrent's later adds.
  ProcessingRemove(key);
}

int Window_AddTorrentThread(std::unique_ptr<AddTorrentRequest> request) {
  // The path is moved out and the request freed at once, so it does not live on while the dialog
  // waits for the user.
  const std::string path = std::move(request->Path);
  request.reset();
  std::unique_ptr<AddTorrentWindows> w =
      AddTorrentHooks.MakeWindows ? AddTorrentHooks.MakeWindows() : AddTorrent_MakeFormWindows();
  AddTorrent_Run(path, *w);
  return 0;
}

// True means only that the thread was started; loading errors and the user's cancel show up later,
// on that thread. An empty path, a file below 1 byte or a failed start gives false.
bool Window_StartAddTorrentThread(const std::string& path) {
  if (path.empty() || plat::FileSize(path) < 1) return false;
  // A shared_ptr keeps the lambda copyable, which capturing a unique_ptr would not; the thread
  // then moves the path into a request of its own.
  auto request = std::make_shared<AddTorrentRequest>(AddTorrentRequest{path});
  plat::Thread t;
  if (!t.Start([request] {
        Window_AddTorrentThread(std::make_unique<AddTorrentRequest>(std::move(*request)));
      }, plat::Priority::BelowNormal))
    return false;
  // Nobody waits for the thread, which may outlast this call for as long as the dialog stays open.
  t.Detach();
  return true;
}

// Until this has run, Hooks.AddTorrentThread does not lead here.
void AddTorrent_InstallHooks() { Hooks.AddTorrentThread = Window_StartAddTorrentThread; }
