// The create-torrent window: collects source, output, trackers, comment, piece size and the
// private flag, runs the creation thread with progress, and reports or cancels it. It is driven
// by a thread of its own (CreateTorrentDialogThread); at most one is open.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/thread.h"
#include "platform/ui/form.h"
#include "platform/ui/ui.h"
#include "torrent/create.h"

inline constexpr const char* kCreateTitle = "Kestavine 1.2 x64 - создание торрента.";

// Controls of the window (ids inside it; the layer's numbers are ui::Control(window, id)).
enum CreateControl {
  CreateOptionFile = 1,
  CreateOptionFolder,
  CreateSourceField,
  CreateSourceButton,
  CreateOutputField,
  CreateOutputButton,
  CreateTrackersField,
  CreateCommentField,
  CreatePrivateBox,
  CreatePieceSizeList,
  CreateStatusText,
  CreateProgressBar,
  CreateStartButton,
  CreateLabelSource,
  CreateLabelOutput,
  CreateFrame,
  CreateLabelTrackers,
  CreateLabelComment,
  CreateLabelPieceSize,
};

// The main window's "Создать торрент": shows and activates the window when it is open, else
// starts CreateTorrentDialogThread.
void Window_OpenCreateTorrentWindow();
bool Window_CreateTorrentWindowOpen();
// The thread procedure: builds the window and serves it until it is closed.
void Window_CreateTorrentDialog();
// The job's progress procedure (runs on the creation thread).
void Window_CreateTorrentProgress(const std::string& text, float percent);

// ---- the pieces, for tests and callers ----------------------------------------------------------
// The trackers field cut into URLs: lines split at CR and LF, blanks at both ends and every TAB
// dropped, empty lines skipped, duplicates kept.
std::vector<std::string> CreateWindow_SplitTrackers(std::string_view text);
// Piece length of the piece-size list entry: 0 for "Авто", 16 КБ .. 8 МБ for 1..10.
int32_t CreateWindow_PieceLength(int index);
// The output name chosen in the save requester: ".torrent" is added under the first filter
// when the file name has no extension.
std::string CreateWindow_OutputName(const std::string& chosen, int filterIndex);
// A status text of more than 40 characters with more than two "/" keeps its part up to the
// second "/", then ".../" and the part after the last "/".
std::string CreateWindow_ShortStatus(const std::string& text);

// The window's state between events; the handlers below work on it.
struct CreateDialog {
  int Window = 0;  // the layer's window number
  int C(int id) const { return ui::Control(Window, id); }
  std::shared_ptr<TorrentCreateJob> Job;
  plat::Thread Creation;
  bool Creating = false;
  bool FolderMode = false;
};
// The form the layer builds.
ui::Form CreateWindow_Form(int window);
// One event; true when the window is to close.
bool CreateWindow_HandleEvent(CreateDialog& d, const ui::Event& e);
// The 400 ms timer while creating: the result once the creation thread has ended.
void CreateWindow_Timer(CreateDialog& d);
