/*
 * Serves one window on a thread of its own: a loop waits for window events, passes them to a
 * handler and, when a wait times out or a creation runs, looks whether the creation thread has
 * ended. The state between events lives in a CreateDialog on that loop's stack. The slow work runs
 * on a second thread, which gets a copied set of inputs in a shared job and reports through the
 * job's result fields and the progress procedure. An atomic flag keeps the window single: the
 * opener claims it before starting the thread, and the thread gives it back after destroying the
 * window.
 */
#include "gui/create_window.h"

#include <atomic>
#include <cmath>
#include <mutex>

#include "core/globals.h"
#include "gui/controls.h"
#include "gui/layout.h"
#include "gui/mainwin_file.h"
#include "platform/files.h"

namespace {

// The one window: its thread and whether it is open.
std::atomic<bool> WindowOpen{false};
// Held while DialogThread is detached and started again, so that two openers cannot change the
// handle at once.
std::mutex ThreadMutex;
plat::Thread DialogThread;

// What the progress procedure remembers across calls and creations (creation thread only).
std::string LastStatus;
int LastPercent = 0;

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx), so a Cyrillic text is
// measured in letters: "Папка" is 10 bytes but counts 5.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The slash stays: "/a/b.txt" gives "/a/". A path without a slash gives an empty string.
std::string FolderPart(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string WithSlash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

// The folder is copied first and tested afterwards, so the layout lock is not held during file
// system access. An empty result means there is no usable start folder.
std::string ExistingFolder(std::string MainWindowLayoutRecord::*field) {
  std::string folder = Layout_GetFolder(field);
  return plat::IsFolder(folder) ? folder : std::string();
}

void Warn(const std::string& text) { ui::MessageBox(text, kCreateTitle, ui::BoxIcon::Warning); }

// The source field and the remembered folder change only after a choice has passed its checks; a
// cancelled or unusable choice leaves both as they were.
void ChooseSource(CreateDialog& d) {
  const std::string start = ExistingFolder(&MainWindowLayoutRecord::TorrentDirPath);
  if (!d.FolderMode) {
    ui::FileChoice c = ui::OpenFiles("", start, {{"Все файлы", "*.*"}}, false);
    if (c.files.empty()) return;
    const std::string& file = c.files.front();
    if (plat::FileSize(file) < 1) return;  // empty, missing or not a file
    ui::SetText(d.C(CreateSourceField), file);
    if (std::string folder = FolderPart(file); plat::IsFolder(folder))
      Layout_SetFolder(&MainWindowLayoutRecord::TorrentDirPath, folder);
  } else {
    std::string folder = ui::PickFolder("Укажите путь к папке с файлами торрента.", start);
    if (folder.empty() || !plat::IsFolder(folder)) return;
    ui::SetText(d.C(CreateSourceField), folder);
    // The picker's folder gets a final slash here, so both branches store the same form that
    // FolderPart yields.
    Layout_SetFolder(&MainWindowLayoutRecord::TorrentDirPath, WithSlash(folder));
  }
}

void ChooseOutput(CreateDialog& d) {
  const std::string start = ExistingFolder(&MainWindowLayoutRecord::TorrentFilePath);
  // The filter order matters: CreateWindow_OutputName appends ".torrent" for index 0, so the
  // torrent filter has to stay first.
  ui::FileChoice c =
      ui::SaveFile("", start, {{"Торрент-файлы (*.torrent)", "*.torrent"}, {"Все файлы", "*.*"}});
  if (c.files.empty() || c.files.front().empty()) return;
  std::string name = CreateWindow_OutputName(c.files.front(), c.filterIndex);
  ui::SetText(d.C(CreateOutputField), name);
  if (std::string folder = FolderPart(name); plat::IsFolder(folder))
    Layout_SetFolder(&MainWindowLayoutRecord::TorrentFilePath, folder);
}

// A path chosen for one mode does not fit the other. Emptying the field makes StartCreation refuse
// until a new source is picked.
void SetMode(CreateDialog& d, bool folder) {
  d.FolderMode = folder;
  ui::SetText(d.C(CreateSourceField), "");
}

// Copies the controls into a job, so later changes in the window do not reach a running creation.
// Creating is set last, and each early return leaves the window idle.
void StartCreation(CreateDialog& d) {
  ui::SetValue(d.C(CreateProgressBar), 0);
  const std::string source = ui::GetText(d.C(CreateSourceField));
  const std::string output = ui::GetText(d.C(CreateOutputField));
  if (source.empty() || output.empty()) {
    Warn("Укажите путь к файлам.");
    return;
  }
  // A fresh job each time: a creation given up on may still hold the old one.
  auto job = std::make_shared<TorrentCreateJob>();
  job->SourcePath = source;
  job->OutputPath = output;
  job->Trackers = CreateWindow_SplitTrackers(ui::GetText(d.C(CreateTrackersField)));
  job->CreatedBy = "Kestavine__1.2";
  job->Comment = ui::GetText(d.C(CreateCommentField));
  job->IsFolder = d.FolderMode ? 1 : 0;
  job->PieceLength = CreateWindow_PieceLength(ui::GetValue(d.C(CreatePieceSizeList)));
  job->Progress = Window_CreateTorrentProgress;
  job->Private = ui::GetValue(d.C(CreatePrivateBox)) != 0 ? 1 : 0;
  job->Title = kCreateTitle;
  d.Job = job;
  plat::Thread thread;
  if (!TorrentFiles_StartCreateThread(job, thread)) {
    Warn("Ошибка при создании потока.");
    return;
  }
  d.Creation = std::move(thread);
  d.Creating = true;
}

// The close box while creating: asks, then stops the creation and cleans up.
void CancelCreation(CreateDialog& d) {
  int answer = ui::MessageBox("Торрент файл в процессе создания.\nПрервать?", kCreateTitle,
                              ui::BoxIcon::Question, ui::BoxButtons::YesNo, true);
  if (answer != ui::AnswerYes || !d.Creating) return;
  // The window lives on the GUI thread, so it stays responsive; events meanwhile are dropped.
  // The flag is set again each round: a creation just starting clears it once.
  d.Job->Abort = 1;
  // The wait is bounded to 100 rounds, so a creation stuck in a slow operation cannot hold the
  // window forever.
  for (int i = 0; i < 100 && !d.Creation.WaitFor(100); ++i) {
    d.Job->Abort = 1;
    ui::Event ignored;
    ui::WaitWindowEvent(d.Window, 0, &ignored);
  }
  // Asked before Detach, since the handle no longer stands for the thread afterwards. The result
  // below counts only when the thread has really ended.
  const bool ended = !d.Creation.IsRunning();
  d.Creation.Detach();  // a creation still running ends on its own and removes its temporary file
  d.Creating = false;
  if (ended && d.Job->Result.load() == 1) {
    // Complete before the abort took effect: the file is whole (and has already replaced any
    // older one of that name), so deleting it now would leave nothing; keep it and say so.
    ui::MessageBox("Торрент-файл успешно создан.", kCreateTitle, ui::BoxIcon::Info);
    return;
  }
  // The creation has removed its own temporary file; a file of any name the user had stays.
  ui::SetText(d.C(CreateStatusText), "");
  ui::SetValue(d.C(CreateProgressBar), 0);
  Warn("Торрент файл не был создан - прервано по запросу пользователя.");
}

}  // namespace

std::vector<std::string> CreateWindow_SplitTrackers(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // With "<=" an empty rest is still a legal substr. The last line sets end to the text's size, so
  // start becomes size + 1 and the loop stops. In "a\r\nb" the empty piece between CR and LF is
  // skipped, giving "a" and "b".
  while (start <= text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    size_t a = line.find_first_not_of(" \t"), b = line.find_last_not_of(" \t");
    if (a != std::string_view::npos) {
      std::string url;
      for (char c : line.substr(a, b - a + 1))
        if (c != '\t') url += c;
      out.push_back(std::move(url));
    }
    start = end + 1;
  }
  return out;
}

int32_t CreateWindow_PieceLength(int index) {
  // No selection (a negative index) also falls back to 0, like the first entry.
  if (index < 1 || index > 10) return 0;
  // Each entry doubles the one before: index 1 gives 16384, index 5 gives 16384 << 4 = 262144 (256
  // КБ), index 10 gives 8388608 (8 МБ).
  return 16384 << (index - 1);
}

std::string CreateWindow_OutputName(const std::string& chosen, int filterIndex) {
  size_t slash = chosen.rfind('/');
  // Only the part after the last slash is searched, so a dot in a folder name does not count:
  // "/a.b/x" becomes "/a.b/x.torrent", while "/a/x.y" stays as it is.
  std::string_view name = std::string_view(chosen).substr(slash == std::string::npos ? 0 : slash + 1);
  if (filterIndex == 0 && name.find('.') == std::string_view::npos) return chosen + ".torrent";
  return chosen;
}

std::string CreateWindow_ShortStatus(const std::string& text) {
  if (CodePoints(text) <= 40) return text;
  size_t first = text.find('/');
  if (first == std::string::npos) return text;
  size_t second = text.find('/', first + 1);
  if (second == std::string::npos) return text;
  size_t third = text.find('/', second + 1);
  if (third == std::string::npos) return text;  // two at most
  size_t last = text.rfind('/');
  // "/home/user/videos/2020/summer/holiday_part_one.mkv" has 50 characters and its second slash at
  // 5, so it becomes "/home/.../holiday_part_one.mkv". Cutting at slashes cannot split a UTF-8
  // character.
  return text.substr(0, second + 1) + ".../" + text.substr(last + 1);
}

void Window_CreateTorrentProgress(const std::string& text, float percent) {
  // The full text is compared, not the shortened one, and an unchanged status costs no call to the
  // window. The controls are reached by window number, so this thread never touches the
  // CreateDialog.
  if (text != LastStatus) {
    LastStatus = text;
    ui::SetText(ui::Control(CreateTorrentWindow, CreateStatusText), CreateWindow_ShortStatus(text));
  }
  if (static_cast<int>(std::floor(percent)) != LastPercent) {
    LastPercent = static_cast<int>(std::lround(percent));
    ui::SetValue(ui::Control(CreateTorrentWindow, CreateProgressBar), LastPercent);
  }
}

ui::Form CreateWindow_Form(int window) {
  ui::Form f;
  f.kind = ui::WindowKind(window);
  f.instance = ui::WindowInstance(window);
  f.title = "Создание торрента.";
  f.width = 384;
  f.height = 374;
  f.owner = MainWindow;
  f.icon = ImageCreateTorrent;
  using K = ui::ControlKind;
  // The returned reference is for immediate use: a later add may move the controls already in the
  // list.
  auto add = [&](K kind, int id, int x, int y, int w, int h, std::string text = {},
                 uint32_t flags = 0) -> ui::FormControl& {
    return f.controls.emplace_back(kind, id, x, y, w, h, std::move(text), flags);
  };
  add(K::Static, CreateLabelSource, 10, 10, 200, 15, "Путь к файлам:");
  // The preselected option has to agree with CreateDialog::FolderMode, which starts as false.
  add(K::Radio, CreateOptionFile, 220, 10, 65, 15, "Файл").value = 1;
  add(K::Radio, CreateOptionFolder, 295, 10, 75, 15, "Папка");
  // Read-only, so a path can come only from the choosers, which check it; StartCreation itself
  // tests just for empty fields.
  add(K::Edit, CreateSourceField, 10, 30, 335, 20, "", ui::FlagReadOnly);
  add(K::Button, CreateSourceButton, 350, 30, 30, 20, "...");
  add(K::Static, CreateLabelOutput, 10, 65, 335, 15, "Торрент файл:");
  add(K::Edit, CreateOutputField, 10, 85, 335, 20, "", ui::FlagReadOnly);
  add(K::Button, CreateOutputButton, 350, 85, 30, 20, "...");
  add(K::Group, CreateFrame, 15, 120, 355, 205, "Свойства торрента");
  // The frame's contents sit in the window's client area, as the frame is only drawn around them.
  add(K::Static, CreateLabelTrackers, 25, 140, 335, 15, "Трекеры:");
  add(K::Edit, CreateTrackersField, 25, 160, 335, 74, "", ui::FlagMultiLine);
  add(K::Static, CreateLabelComment, 25, 245, 330, 15, "Комментарий:");
  add(K::Edit, CreateCommentField, 25, 265, 335, 20);
  add(K::Check, CreatePrivateBox, 25, 300, 120, 15, "Частный торрент");
  add(K::Static, CreateLabelPieceSize, 165, 300, 110, 15, "Размер частей:", ui::FlagRight);
  // The position in this list is the index CreateWindow_PieceLength turns into bytes, so the order
  // and number of entries must match its range of 0 to 10.
  add(K::Combo, CreatePieceSizeList, 280, 295, 80, 22).items = {
      "Авто", "16 КБ", "32 КБ", "64 КБ", "128 КБ", "256 КБ", "512 КБ", "1 МБ", "2 МБ", "4 МБ", "8 МБ"};
  add(K::Static, CreateStatusText, 15, 335, 265, 15);
  ui::FormControl& bar = add(K::Progress, CreateProgressBar, 15, 350, 265, 15);
  bar.minimum = 0;
  bar.maximum = 100;
  add(K::Button, CreateStartButton, 295, 340, 75, 25, "Создать");
  return f;
}

bool CreateWindow_HandleEvent(CreateDialog& d, const ui::Event& e) {
  if (e.kind == EventClose) {
    if (!d.Creating) return true;
    CancelCreation(d);
    return false;
  }
  // The options follow the user whatever runs (the arrow keys move between them, too); the
  // job of a running creation has its own copy.
  if (e.kind == EventToggle && e.value == 1 &&
      (e.control == d.C(CreateOptionFile) || e.control == d.C(CreateOptionFolder))) {
    SetMode(d, e.control == d.C(CreateOptionFolder));
    return false;
  }
  // Clicks are dropped during a creation, so a second start cannot replace the job and thread that
  // are still in use.
  if (d.Creating || e.kind != EventClick) return false;
  // A click on the option already chosen empties the source field too.
  if (e.control == d.C(CreateOptionFile) || e.control == d.C(CreateOptionFolder))
    SetMode(d, e.control == d.C(CreateOptionFolder));
  else if (e.control == d.C(CreateSourceButton)) ChooseSource(d);
  else if (e.control == d.C(CreateOutputButton)) ChooseOutput(d);
  else if (e.control == d.C(CreateStartButton)) StartCreation(d);
  return false;
}

void CreateWindow_Timer(CreateDialog& d) {
  if (!d.Creating || d.Creation.IsRunning()) return;
  // The state goes back to idle before a box is shown, so the same end is not reported twice.
  d.Creation = plat::Thread();
  d.Creating = false;
  const int code = d.Job->ErrorCode.load();
  if (d.Job->Result.load() == 1 && code == 0)
    ui::MessageBox("Торрент-файл успешно создан.", kCreateTitle, ui::BoxIcon::Info);
  else if (code == kCreateOverwritesSource)
    Warn(TorrentFiles_CreateErrorText(code, d.Job->ErrorPath));  // a choice made in this window
  else if (code > 0)
    TorrentFiles_ShowCreateError(code, d.Job->ErrorPath, kAppTitle);
}

void Window_CreateTorrentDialog() {
  CreateDialog d;
  d.Window = CreateTorrentWindow;
  // Events are routed to this thread before the form exists, so the loop receives them from the
  // start; the routing is undone before the window is destroyed.
  ui::WindowEventsToThread(d.Window, true);
  ui::FormOpen(CreateWindow_Form(d.Window));
  ui::ControlFocus(d.C(CreateOptionFile));
  ui::WindowShow(d.Window, true);
  for (;;) {
    ui::Event e;
    // A running creation shortens the wait to 400 ms so its end is noticed soon. QuitFlag is read
    // only when a wait passes without an event.
    if (!ui::WaitWindowEvent(d.Window, d.Creating ? 400 : 1000, &e)) {
      if (QuitFlag.load()) break;
      CreateWindow_Timer(d);
      continue;
    }
    if (CreateWindow_HandleEvent(d, e)) break;
    // A steady flow of events would keep the wait from timing out, so the creation is checked
    // after each event too.
    if (d.Creating) CreateWindow_Timer(d);
  }
  // Reached with a creation running only through QuitFlag, as the close event ends the loop only
  // when none runs.
  if (d.Job && d.Creating) d.Job->Abort = 1;
  ui::WindowEventsToThread(d.Window, false);
  ui::DestroyWindow(d.Window);
  // Cleared last: an opener that saw it false earlier could build a second window under the same
  // number while this one still exists.
  WindowOpen = false;
}

bool Window_CreateTorrentWindowOpen() { return WindowOpen.load(); }

void Window_OpenCreateTorrentWindow() {
  bool expected = false;
  // Of several simultaneous callers just one turns false into true and starts the thread; the
  // others bring the window to the front.
  if (!WindowOpen.compare_exchange_strong(expected, true)) {
    ui::WindowShow(CreateTorrentWindow, true);
    ui::WindowRaise(CreateTorrentWindow);
    return;
  }
  std::lock_guard lk(ThreadMutex);
  // The flag is cleared shortly before the old thread returns, so that thread may still be
  // finishing here; it is let go rather than waited for.
  DialogThread.Detach();
  if (!DialogThread.Start(Window_CreateTorrentDialog, plat::Priority::BelowNormal)) {
    // Without giving the flag back, later calls would only try to raise a window that was never
    // built.
    WindowOpen = false;
    ui::MessageBox("Ошибка при создании потока.", kAppTitle, ui::BoxIcon::Warning);
  }
}
