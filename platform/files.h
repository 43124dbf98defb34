// Files and folders. Paths are native "/" paths in UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// Size of a regular file; -1 when nothing of that name exists; -2 for a folder or anything
// that is not a regular file (FIFO, device, socket).
int64_t FileSize(const std::string& path);
bool IsFolder(const std::string& path);
bool CreateFolder(const std::string& path);  // one level; true when created
void SetHidden(const std::string& path);     // no-op outside FAT
bool DeleteFile(const std::string& path);
bool RemoveFolder(const std::string& path);  // empty folders only
bool RenameFile(const std::string& from, const std::string& to);  // replaces `to`

enum class ReadResult { Ok, CannotOpen, BadSize, NoMemory, ShortRead };
// Reads a whole regular file whose size lies in [minSize, maxSize].
ReadResult ReadWholeFile(const std::string& path, int64_t minSize, int64_t maxSize,
                         std::string& out);
// Writes to a temporary file beside `path`, checks, syncs and renames it over `path`.
// On failure the old file is untouched and false is returned.
bool WriteFileAtomic(const std::string& path, std::string_view data);
// Atomic copy (temporary + rename).
bool CopyFileAtomic(const std::string& from, const std::string& to);

struct FolderItem {
  std::string Name;
  int Kind = 0;  // 0 regular file, 1 folder, 2 anything else (links are not followed)
  int64_t Size = 0;
  bool Link = false;  // a symbolic link (Kind 2); LookUp tells where it leads
};
// The entries of a folder in file-system order, without "." and "..".
bool ListFolder(const std::string& path, std::vector<FolderItem>& out);

// What a path leads to, links followed.
struct PathInfo {
  int Kind = -1;  // -1 nothing (also a link whose target is gone), 0 regular file, 1 folder, 2 other
  int64_t Size = 0;  // of a regular file
  uint64_t Device = 0;  // with Node, the same for every name of one file or folder
  uint64_t Node = 0;
  bool Loop = false;  // Kind -1 because the links lead round (ELOOP), not to a missing target
};
PathInfo LookUp(const std::string& path);

// RAII file handle with positioned, looping reads and writes.
class File {
 public:
  // CreateExclusive makes a new file only: anything already at the path, a link included, is
  // neither opened nor followed.
  enum Mode { Read, ReadWrite, CreateReadWrite /* create if missing */, CreateTruncate,
              CreateExclusive };
  File() = default;
  ~File();
  File(File&& o) noexcept;
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool Open(const std::string& path, Mode mode);
  // Makes a new empty file beside `path`, named like it (cut when too long), then "." and a
  // random tag, then `suffix`; a name already taken is passed over, never opened. `made` gets
  // the file's path. False when no new file could be made there.
  bool CreateUnique(const std::string& path, const std::string& suffix, std::string& made);
  // True while `path` itself (not a link's target) is the file this handle has open.
  bool IsAt(const std::string& path) const;
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  // Bytes transferred; short only at end of file (reads) or on error (-1 on error).
  int64_t ReadAt(int64_t offset, void* buf, int64_t n);
  int64_t WriteAt(int64_t offset, const void* buf, int64_t n);
  int64_t Size() const;
  bool Truncate(int64_t size);  // sets the size; new bytes read as zeros
  bool Sync();

 private:
  int fd_ = -1;
};

std::string ProgramFilePath();  // /proc/self/exe
bool SetWorkingDir(const std::string& path);
int64_t FreeSpace(const std::string& path);  // -1 when unknown
// 0 unknown/missing, 1 fixed, 2 removable, 3 CD/DVD (ISO9660/UDF), 4 network.
int DriveType(const std::string& path);
// Windows file-name rule (the data may live on a FAT drive): not empty, not "." or "..", no
// control characters and none of " * / : < > ? \ |.
bool IsValidFileName(std::string_view name);

// Longest file or folder name, in bytes, that Linux file systems take.
constexpr size_t kMaxFileNameBytes = 255;
// The name under which a file or folder is stored: `name` itself when it fits, else its start cut
// at a character boundary, "~" and 8 hex digits of the SHA-1 of the whole name before its
// extension, then the extension. Depends on the name alone, so every run finds the same file.
std::string DiskFileName(std::string_view name);
// DiskFileName of every component of a "/"-separated relative path.
std::string DiskRelativePath(std::string_view rel);

}  // namespace plat
