#include "core/main.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string_view>
#include <thread>

#include "core/globals.h"
#include "core/hooks.h"
#include "core/instance.h"
#include "core/misc.h"
#include "core/settings.h"
#include "core/torrent_info.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/net.h"
#include "platform/random.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/ui/ui.h"
#include "resources/icon_stores.h"

namespace {

constexpr int kMainWindow = 2;
constexpr int kFirstStoreImage = 10;
constexpr int kFirstStoreIcons = 28;

std::atomic<bool> gShutdownRequested{false};
std::thread::id gGuiThread;

bool OnGuiThread() { return std::this_thread::get_id() == gGuiThread; }

// Command-line paths are taken relative to the folder the program was started from, before the
// working folder moves to ProgramDir (and the running copy has a working folder of its own).
std::vector<std::string> AbsoluteArguments(int argc, char** argv) {
  std::string cwd;
  if (char* p = ::getcwd(nullptr, 0)) {
    cwd = p;
    std::free(p);
  }
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i] ? argv[i] : "";
    if (!a.empty() && a[0] != '/' && !cwd.empty()) a = cwd + "/" + a;
    args.push_back(std::move(a));
  }
  return args;
}

// ---- fatal errors and signals --------------------------------------------------------------

void OnCrashSignal(int sig) {
  static const char kLine[] = "Kestavine: fatal signal, the program ends.\n";
  (void)!::write(STDERR_FILENO, kLine, sizeof kLine - 1);
  ::_exit(128 + sig);
}

void OnTerminate() {
  std::string what = "std::terminate";
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
      what = "unknown exception";
    }
  }
  Main_OnFatalError(nullptr, 0, what);
}

void OnThreadFatal(const char* what) { Main_OnFatalError(nullptr, 0, what ? what : ""); }

void InstallFatalHandlers() {
  std::set_terminate(OnTerminate);
  plat::SetThreadFatalHandler(OnThreadFatal);
  struct sigaction sa{};
  sa.sa_handler = OnCrashSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE}) ::sigaction(sig, &sa, nullptr);
}

// ---- start-up pieces -------------------------------------------------------------------------

// Creates `path` unless it is a folder already; true when it is one afterwards.
bool EnsureFolder(const std::string& path, bool hidden) {
  if (plat::IsFolder(path)) return true;
  if (!plat::CreateFolder(path)) return false;
  if (hidden) plat::SetHidden(path);
  return true;
}

// Also reached for events the shutdown's wait dispatches: once the loop is over, none acts.
int MainLoopEvent(const ui::Event& e) {
  if (gShutdownRequested.load()) return 1;
  // A hand-over event can be dropped while a routine pumps events; any later event catches up.
  Instance_DeliverHandOvers();
  switch (e.window) {
    case kMainWindow: return Hooks.MainWindowEvents(e);
    case 4: Hooks.SettingsEvents(e); break;
    case 5: Hooks.LabelDialogEvents(e); break;
    case 6: Hooks.AddPeerEvents(e); break;
    default: break;
  }
  return 0;
}

}  // namespace

// ---- images -------------------------------------------------------------------------------------

void Main_LoadFirstIconStore() {
  auto fail = [] {
    ui::MessageBox("Ошибка при распаковке ресурсов программы!", kInitTitle, ui::BoxIcon::Error);
  };
  std::optional<std::string> data = Misc_UnpackResource(Hooks.FirstIconStore());
  if (!data) return fail();
  std::string_view rest = *data;
  for (int i = 0; i < kFirstStoreIcons; ++i) {
    std::string_view icon = Misc_NextStoreRecord(rest);
    if (icon.empty() || !ui::ImageLoadIcon(kFirstStoreImage + i, std::string(icon))) return fail();
  }
}

void Main_LoadFileTypeIcons() {
  // Without them the GUI shows the desktop's icons or a generic one: nothing to report.
  std::optional<std::string> data = Misc_UnpackResource(IconStore_FileTypes());
  if (!data) return;
  std::string_view rest = *data;
  while (true) {
    std::string_view names = Misc_NextStoreRecord(rest);
    std::string_view icon = Misc_NextStoreRecord(rest);
    if (names.empty() || icon.empty()) break;
    ui::FileTypeIconLoad(std::string(names), std::string(icon));
  }
}

// ---- identity ---------------------------------------------------------------------------------

std::string Main_AnnounceKeyText(uint32_t key) {
  char hex[8];
  for (int i = 7; i >= 0; --i, key >>= 4) hex[i] = "0123456789ABCDEF"[key & 15];
  return std::string(hex, 8);
}

void Main_MakeIdentity() {
  std::string id = kPeerIdPrefix;
  while (id.size() < 20) {
    char c;
    do {
      c = static_cast<char>(48 + plat::RandomInt(122 - 48));
    } while (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')));
    id += c;
  }
  LocalPeerId = id;
  for (size_t i = 0; i < LocalPeerIdBytes.size(); ++i)
    LocalPeerIdBytes[i] = static_cast<uint8_t>(id[i]);
  AnnounceKey = static_cast<uint32_t>(plat::RandomInt(2147483647));
  AnnounceKeyText = Main_AnnounceKeyText(AnnounceKey);
}

// ---- folders ------------------------------------------------------------------------------------

void Misc_CreateProgramFolders(bool report) {
  auto warn = [report](const std::string& path) {
    if (report)
      ui::MessageBox("Не удалось создать системную папку\n" + path, kInitTitle,
                     ui::BoxIcon::Warning);
  };
  if (!EnsureFolder(AppDir, false)) return warn(AppDir);
  if (!EnsureFolder(SysFilesDir, true)) warn(SysFilesDir);
  EnsureFolder(TorrentFilesDir(), false);
}

// ---- start-up ----------------------------------------------------------------------------------

void Misc_InitProgram() {
  SecondsClock = plat::LocalNowSeconds();
  // The locks and signals are globals, made before main; only the flags get their first values.
  QuitFlag = 0;
  TrackerShutdownMode = 0;
  BalloonShown = 0;
  SelectedTorrent = -1;
  Main_LoadFirstIconStore();
  Main_LoadFileTypeIcons();
  Misc_CreateProgramFolders(true);
  Main_MakeIdentity();
  Hooks.LoadMainWindowLayout();
  Misc_LoadSettings();
  Misc_LoadTorrentInfo();
  Misc_OpenListenPort();
}

bool Main_AddTorrentFile(const std::string& path) {
  if (path.empty() || plat::FileSize(path) < 1) return false;
  return Hooks.AddTorrentThread(path);
}

void Main_OpenCommandLineFiles(const std::vector<std::string>& args) {
  Hooks.ShowMainWindow();
  for (const std::string& a : args) Main_AddTorrentFile(a);
}

void Main_RequestShutdown() {
  gShutdownRequested = true;
  ui::Event e;
  e.window = kProgramEventWindow;
  e.kind = ProgramEventShutdown;
  ui::PostEvent(e);
}

int Main_Run(int argc, char** argv) {
  gGuiThread = std::this_thread::get_id();
#ifdef NDEBUG
  if (std::getenv("KESTAVINE_LOCK_CHECK"))
#endif
    ui::SetLockProbe(plat::LocksHeld);
  InstallFatalHandlers();
  Main_SetProgramPaths(plat::ProgramFilePath());
  std::vector<std::string> args = AbsoluteArguments(argc, argv);
  if (Main_IsAlreadyRunning(args)) return 0;

  plat::net::Init();
  plat::SetWorkingDir(ProgramDir);
  Hooks.BuildPopupMenus();
  Misc_InitProgram();
  Hooks.UpdatePeersMenuCheck();
  Hooks.CreateMainWindow();
  Hooks.StartThreads();
  if (!args.empty()) Main_OpenCommandLineFiles(args);
  // Hand-overs that came during start-up are posted now, so the loop below takes them.
  Instance_SetWindowReady();

  if (!gShutdownRequested.load()) ui::RunEventLoop(MainLoopEvent);
  gShutdownRequested = true;

  ui::WindowShow(kMainWindow, false);
  Misc_ShutdownAndSave();
  if (ui::TrayExists()) ui::TrayRemove();
  plat::net::ListenClose();
  plat::SleepMs(400);
  // A GUI service thread that is still running is left to end on its own: nothing is forced.
  TrackerQueueSemaphore.Release(2);
  Hooks.WaitTrackerThread(60000);
  // Workers that never ended may still hold globals; skip the static destructors.
  std::fflush(nullptr);
  std::_Exit(0);
}

// ---- shutdown -----------------------------------------------------------------------------------

int Misc_ShutdownAndSave() {
  if (QuitFlag.exchange(1) != 0) return 0;
  // Workers blocked in a box must not hold up the wait below.
  Hooks.AnswerPendingPrompts();
  bool gui = OnGuiThread();
  for (int round = 0; round <= 4000; ++round) {
    plat::SleepMs(2);
    if (gui) ui::PumpEvents(0);
    if (!Hooks.NetworkThreadRunning() && !Hooks.GuiServiceThreadRunning()) break;
  }
  Hooks.EmptyConnectLists();
  // What the last samples did not take, then the exit pass's bytes.
  TotalDownloaded += UnsampledDown.exchange(0) + ExitPassDown.exchange(0);
  TotalUploaded += UnsampledUp.exchange(0) + ExitPassUp.exchange(0);
  HostLookupSignal.Release();
  Misc_CreateProgramFolders(false);
  Hooks.SaveMainWindowLayout();
  if (!Misc_SaveTorrentInfo())
    ui::MessageBox("Ошибка при сохранении в файл, данных о торрентах!", kAppTitle,
                   ui::BoxIcon::Error);
  Hooks.TrackerStopAll();
  return 0;
}

std::string Main_FatalErrorText(const char* file, int line, const std::string& what) {
  std::string text = "Во время работы программы произошла ошибка";
  if (file && line > 0) text += " в строке " + std::to_string(line) + ", файла: \n" + file;
  text += "\n\nТип ошибки: \"" + what + "\".";
  text += "\n\nПросьба сообщить разработчику о ней для устранения данной ошибки.";
  return text;
}

void Main_OnFatalError(const char* file, int line, const std::string& what) {
  static std::atomic<bool> entered{false};
  if (entered.exchange(true)) {
    // A second fault while the first is being reported: end at once.
    std::fflush(nullptr);
    ::_exit(1);
  }
  ui::MessageBox(Main_FatalErrorText(file, line, what),
                 std::string(kAppTitle) + " Build " + std::to_string(kBuildNumber) +
                     "  —  ошибка программы!",
                 ui::BoxIcon::Error);
  Misc_ShutdownAndSave();
  std::fflush(nullptr);
  ::_exit(1);
}
