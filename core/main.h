// Program entry, start-up and shutdown.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The process entry on the GUI thread; returns the exit status.
int Main_Run(int argc, char** argv);
void Misc_InitProgram();
void Main_OpenCommandLineFiles(const std::vector<std::string>& args);
int Misc_ShutdownAndSave();
// Fatal run-time error: message box with the source position, save, end of the process.
[[noreturn]] void Main_OnFatalError(const char* file, int line, const std::string& what);
// The text of the fatal-error box; a null file or line 0 leaves the source position out.
std::string Main_FatalErrorText(const char* file, int line, const std::string& what);
#define KV_FATAL(what) Main_OnFatalError(__FILE__, __LINE__, (what))
// The program folder rule: creates missing folders; `report` shows the start-up warnings.
void Misc_CreateProgramFolders(bool report);

// Any thread (signals, session end): ends the main loop, after which the program shuts down as
// after a quit. Safe to call more than once.
void Main_RequestShutdown();
// Starts an add-torrent thread for `path` when it names an existing file of at least one byte.
bool Main_AddTorrentFile(const std::string& path);
// Loads the 28 icons of the first icon store as images 10..37; a fault shows its box and stops.
void Main_LoadFirstIconStore();
// Hands the embedded file-type icons to the GUI layer (ui::FileTypeIconLoad); silent on a fault.
void Main_LoadFileTypeIcons();
// Draws LocalPeerId (text and bytes) and the announce key.
void Main_MakeIdentity();
// Eight upper-case hexadecimal digits.
std::string Main_AnnounceKeyText(uint32_t key);
// Events the program posts to its own GUI thread; no window has this number.
inline constexpr int kProgramEventWindow = 100;
enum ProgramEventKind { ProgramEventShutdown = 1, ProgramEventHandOver = 2 };
