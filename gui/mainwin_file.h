// MainWin.dat in SysFilesDir: the main window's arrangement (folders, placement, splitter, page,
// column widths and orders), read into MainWindowLayout at start-up and written at exit.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "gui/layout.h"

// Fills MainWindowLayout from the file; whatever is missing or unreadable keeps its default.
void Misc_LoadMainWindowLayout();
// Takes the live window's arrangement into MainWindowLayout and writes the file (atomic
// replace). A file that cannot be written gives a warning box and leaves the old file as it was.
void Misc_SaveMainWindowLayout();

// The three remembered folders are also read and written by the add-torrent and create-torrent
// threads: they go through these, which hold one small lock for the copy.
std::string Layout_GetFolder(std::string MainWindowLayoutRecord::*folder);
void Layout_SetFolder(std::string MainWindowLayoutRecord::*folder, const std::string& value);
// Replaces the folder by change(folder) under that same lock, so a read-check-store cannot undo a
// store made meanwhile by another thread. `change` must be quick (no file system: the exit save
// waits for this lock) and must not call the Layout_ routines.
std::string Layout_UpdateFolder(std::string MainWindowLayoutRecord::*folder,
                                const std::function<std::string(const std::string&)>& change);

// The pieces of the two routines, for callers that bring their own bytes or folders.
// Fills `l` from the bytes of a MainWin.dat; relative folders are resolved against programDir.
void MainWinFile_Parse(std::string_view bytes, const std::string& programDir,
                       MainWindowLayoutRecord& l);
// The exact bytes written for `l`: folders inside programDir are stored relative to it, and
// TabPos is written as `tabPos` (the tab strip's selection, -1 when none).
std::string MainWinFile_ToBytes(const MainWindowLayoutRecord& l, const std::string& programDir,
                                int tabPos);
// Copies placement, splitter, column widths and orders of the built main window into `l`;
// returns the shown page, or l.TabPos when the window was never built.
int MainWinFile_TakeFromWindow(MainWindowLayoutRecord& l);
// SysFilesDir + "MainWin.dat".
std::string MainWinFile_Path();
