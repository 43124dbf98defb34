// Creation of a new .torrent file from one file or one folder, on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "platform/thread.h"

struct TorrentCreateJob {
  std::string OutputPath;  // the .torrent to write (replaced when it exists)
  std::string SourcePath;  // the source file or folder
  std::string CreatedBy;   // empty leaves "created by" out
  std::string Title;       // title of the window's boxes; not read by the creator
  std::atomic<uint8_t> Abort{0};  // set by the window; the creator clears it at its start
  uint8_t IsFolder = 0;
  std::vector<std::string> Trackers;
  std::string Publisher;
  std::string PublisherUrl;
  std::string Comment;
  int32_t PieceLength = 0;  // below 16384: automatic
  uint8_t Private = 0;
  // Called on the creation thread with a text and a percentage; may be empty.
  std::function<void(const std::string& text, float percent)> Progress;
  // Read by the window once the thread has ended.
  std::atomic<uint8_t> ErrorCode{0};  // 0 none, else 1..11
  std::string ErrorPath;
  std::atomic<uint8_t> Result{0};  // 1 when the .torrent was written completely
};

// The output is one of the source files (the error path names it); nothing was written. The
// window tells this in its own box.
inline constexpr uint8_t kCreateOverwritesSource = 11;

struct CreateFileItem {
  std::string RelPath;  // relative to the base folder, components separated by "/"
  int64_t Size = 0;     // when the walk met the file; exactly this many bytes are hashed
};

// The thread procedure: runs the whole creation and returns TorrentCreateJob.Result. The file
// is written to a new file of its own beside the output (the output's name, a random tag and
// ".part") and renamed over the output when complete; on any failure or abort only that
// temporary file is deleted. An output that would take the place of a source file is refused
// before anything is written (kCreateOverwritesSource).
int TorrentFiles_CreateTorrentThread(TorrentCreateJob& job);
// Starts TorrentFiles_CreateTorrentThread on its own thread; the thread shares ownership of the
// job, so a window that gives up waiting may drop its reference. False when it cannot start.
bool TorrentFiles_StartCreateThread(const std::shared_ptr<TorrentCreateJob>& job, plat::Thread& thread);

// Warning box for a creation error; codes of 0 or less show nothing.
void TorrentFiles_ShowCreateError(int code, const std::string& path, const std::string& title);
// The box text of a code (with the path where the code names one).
std::string TorrentFiles_CreateErrorText(int code, const std::string& path);

// The recursive walk: files are put at the front of `list` (reverse visiting order). Links to
// files and folders are followed and listed under the link's name. Folders at depth 100 or more
// and special files are left out, and so are, each with one log line however often the walk
// meets it, a link whose target is gone, a link into a folder the walk is already inside, links
// leading round to each other, and a link to anything but a file or a folder.
void TorrentFiles_ScanFolder(const std::string& folder, const std::string& prefix, int depth,
                             std::list<CreateFileItem>& list, const std::atomic<uint8_t>& abort);
// Files in subfolders first, in visiting order; then the files of the source folder itself in
// reverse visiting order.
void TorrentFiles_OrderFileList(std::list<CreateFileItem>& list);
int64_t TorrentFiles_SumFileSizes(const std::list<CreateFileItem>& list);
int32_t TorrentFiles_ChoosePieceLength(int64_t totalSize);
// Hashes the files back to back; one raw 20-byte digest per piece. 1 on success, 0 on a failure
// (a file that cannot be opened or holds fewer bytes than listed) or an abort.
int TorrentFiles_HashPieces(int32_t pieceLength, const std::string& baseFolder,
                            const std::list<CreateFileItem>& list, std::vector<std::string>& digests,
                            const std::function<void(const std::string&, float)>& progress,
                            const std::atomic<uint8_t>& abort);
