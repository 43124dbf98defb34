/*
 * Wraps Linux system calls for files, folders and drives, reporting failure through return values.
 * Every open goes through one retrying helper, and reads or writes of data then check with fstat
 * that the descriptor is a regular file. Whole-file writes and copies share one path: fill a
 * temporary file in the same folder, sync it, rename it over the target. The File class owns a
 * single descriptor and does positioned transfers, so no file offset is shared between calls.
 * Drive classification looks at the file system type first and at sysfs second. The name functions
 * turn overlong names into stable shorter ones without touching the disk.
 */
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "platform/hash.h"
#include "platform/random.h"

namespace plat {

namespace {

// Adds O_CLOEXEC and repeats an open that a signal interrupted. It does not add O_NONBLOCK itself;
// callers that could meet a FIFO pass that flag. On failure errno is still that of open, which
// ReplaceAtomically and File::CreateUnique rely on.
int OpenNoBlockRetry(const char* path, int flags, mode_t mode = 0666) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// write may take only part of the buffer, so this loops until all n bytes are accepted. With n of
// 0 it succeeds without a call.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // No progress and no error: giving up here prevents an endless loop.
    if (w == 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// "/a/b" gives "/a", "/a" gives "/" and a bare "a" gives ".", so the result can be opened as a
// folder in each case.
std::string FolderOf(const std::string& path) {
  size_t s = path.rfind('/');
  if (s == std::string::npos) return ".";
  if (s == 0) return "/";
  return path.substr(0, s);
}

// Writes through `fill` into a new file beside `path`, then swaps it in. The old file stays
// as it was unless every step succeeds.
bool ReplaceAtomically(const std::string& path, const std::function<bool(int fd)>& fill) {
  // Shared by all threads, so two replacements running at once in one process get different
  // temporary names; the process id separates processes.
  static std::atomic<unsigned> counter{0};
  std::string tmp;
  int fd = -1;
  // Only a name already taken is worth another try, for instance one left by an earlier process
  // with the same id. Other errors end the attempt at once.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = path + ".tmp" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    fd = OpenNoBlockRetry(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  // The data must reach the disk before the rename does; otherwise a crash could leave the new
  // name on a file with missing contents.
  bool ok = fill(fd) && ::fsync(fd) == 0;
  // close can report a delayed write error, so its result counts too. It runs even after a failed
  // fill, so the descriptor is released on either path.
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    ::unlink(tmp.c_str());
    return false;
  }
  // Make the rename itself durable; file systems without folder sync are not an error.
  int dfd = OpenNoBlockRetry(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  // The swap has already happened, so a failed folder sync does not change the result. `path` now
  // names a new file; a handle opened earlier still refers to the old one.
  return true;
}

}  // namespace

// stat follows links, so a link to a regular file gives the target's size. Any stat failure gives
// -1, not only a missing name.
int64_t FileSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) return -2;
  return static_cast<int64_t>(st.st_size);
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CreateFolder(const std::string& path) { return ::mkdir(path.c_str(), 0777) == 0; }

void SetHidden(const std::string& path) {
  // Only FAT keeps a hidden attribute; the data may live on a FAT flash drive used by Windows.
  struct statfs sf;
  // The attribute ioctls below belong to the FAT driver, so other file systems stop here.
  if (::statfs(path.c_str(), &sf) != 0 || sf.f_type != MSDOS_SUPER_MAGIC) return;
  int fd = OpenNoBlockRetry(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return;
  __u32 attrs = 0;
  // Reads the attributes first so that the other bits are written back unchanged, and skips the
  // write when the file is already hidden.
  if (::ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &attrs) == 0 && !(attrs & ATTR_HIDDEN)) {
    attrs |= ATTR_HIDDEN;
    ::ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &attrs);
  }
  ::close(fd);
}

bool DeleteFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

bool RemoveFolder(const std::string& path) { return ::rmdir(path.c_str()) == 0; }

bool RenameFile(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0;
}

// The size is checked before any memory is reserved, so maxSize bounds the allocation. `out` holds
// data only when the result is Ok; an empty file is Ok when minSize allows 0.
ReadResult ReadWholeFile(const std::string& path, int64_t minSize, int64_t maxSize,
                         std::string& out) {
  out.clear();
  // O_NONBLOCK keeps a FIFO from blocking the open; it is refused below.
  int fd = OpenNoBlockRetry(path.c_str(), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return ReadResult::CannotOpen;
  struct stat st;
  // Checks the open descriptor rather than the path, so the file examined is the one that gets
  // read even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return ReadResult::CannotOpen;
  }
  const int64_t size = static_cast<int64_t>(st.st_size);
  if (size < minSize || size > maxSize) {
    ::close(fd);
    return ReadResult::BadSize;
  }
  try {
    out.resize(static_cast<size_t>(size));
  } catch (const std::bad_alloc&) {
    ::close(fd);
    return ReadResult::NoMemory;
  } catch (const std::length_error&) {
    ::close(fd);
    return ReadResult::NoMemory;
  }
  size_t got = 0;
  while (got < out.size()) {
    ssize_t r = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // End of file before the expected size means the file shrank after fstat; that ends as
    // ShortRead. Bytes appended after fstat are not read.
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  if (got != out.size()) {
    out.clear();
    return ReadResult::ShortRead;
  }
  return ReadResult::Ok;
}

bool WriteFileAtomic(const std::string& path, std::string_view data) {
  return ReplaceAtomically(path,
                           [&](int fd) { return WriteAll(fd, data.data(), data.size()); });
}

// The source is opened and checked before any temporary file is made, so a bad source leaves the
// target's folder untouched.
bool CopyFileAtomic(const std::string& from, const std::string& to) {
  int in = OpenNoBlockRetry(from.c_str(), O_RDONLY | O_NONBLOCK);
  if (in < 0) return false;
  struct stat st;
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return false;
  }
  // The callback borrows `in`, which must stay open until ReplaceAtomically returns. It copies to
  // end of file rather than to st_size, and a read error returns false, which discards the
  // temporary file.
  bool ok = ReplaceAtomically(to, [&](int fd) {
    char buf[65536];
    for (;;) {
      ssize_t r = ::read(in, buf, sizeof buf);
      if (r < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (r == 0) return true;
      if (!WriteAll(fd, buf, static_cast<size_t>(r))) return false;
    }
  });
  ::close(in);
  return ok;
}

bool ListFolder(const std::string& path, std::vector<FolderItem>& out) {
  out.clear();
  int dfd = OpenNoBlockRetry(path.c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd < 0) return false;
  // On success the DIR owns dfd and closedir closes it, so dfd is closed by hand only when this
  // call fails. Until then dfd still serves the fstatat look-ups, which need no joined paths.
  DIR* dir = ::fdopendir(dfd);
  if (!dir) {
    ::close(dfd);
    return false;
  }
  while (struct dirent* de = ::readdir(dir)) {
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // Gone between the listing and the look-up: leave it out.
    if (::fstatat(dfd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    FolderItem item;
    item.Name = std::move(name);
    if (S_ISREG(st.st_mode)) {
      item.Kind = 0;
      item.Size = static_cast<int64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      item.Kind = 1;
    } else {
      item.Kind = 2;
      item.Link = S_ISLNK(st.st_mode);
    }
    out.push_back(std::move(item));
  }
  ::closedir(dir);
  return true;
}

PathInfo LookUp(const std::string& path) {
  PathInfo info;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // errno has to be read before another call can change it. Kind keeps its default of -1.
    info.Loop = errno == ELOOP;
    return info;
  }
  info.Device = static_cast<uint64_t>(st.st_dev);
  info.Node = static_cast<uint64_t>(st.st_ino);
  if (S_ISREG(st.st_mode)) {
    info.Kind = 0;
    info.Size = static_cast<int64_t>(st.st_size);
  } else {
    info.Kind = S_ISDIR(st.st_mode) ? 1 : 2;
  }
  return info;
}

File::~File() { Close(); }

// The source gives up its descriptor; otherwise both destructors would close the same number,
// which may by then belong to another file.
File::File(File&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

// Any file held before is closed first, so after a failure the handle is closed, not still on the
// old file. fd_ is set only once the new descriptor has passed the regular-file check.
bool File::Open(const std::string& path, Mode mode) {
  Close();
  int flags = 0;
  switch (mode) {
    case Read: flags = O_RDONLY; break;
    case ReadWrite: flags = O_RDWR; break;
    case CreateReadWrite: flags = O_RDWR | O_CREAT; break;
    case CreateTruncate: flags = O_RDWR | O_CREAT | O_TRUNC; break;
    case CreateExclusive: flags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW; break;
  }
  // Only regular files are data files; O_NONBLOCK keeps a FIFO from blocking the open.
  int fd = OpenNoBlockRetry(path.c_str(), flags | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  // O_NONBLOCK was needed only for the open, so it is taken off again; a failure to do so does not
  // fail the Open.
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  fd_ = fd;
  return true;
}

bool File::CreateUnique(const std::string& path, const std::string& suffix, std::string& made) {
  Close();
  made.clear();
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  constexpr size_t kTagBytes = 9;  // "." and 8 hex digits
  // Bytes left for the base name. With a 4-byte suffix that is 255 - 13 = 242. The min keeps the
  // unsigned subtraction from wrapping when the suffix alone is too long; room is then 0.
  const size_t room = kMaxFileNameBytes - std::min(kMaxFileNameBytes, kTagBytes + suffix.size());
  if (name.size() > room) {
    // name[cut] is the first byte dropped. While it is a UTF-8 continuation byte the cut would
    // split a character, so it moves back.
    size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    char tag[kTagBytes + 1];
    std::snprintf(tag, sizeof tag, ".%08x", static_cast<unsigned>(RandomInt(0xFFFFFFFFLL)));
    const std::string candidate = folder + name + tag + suffix;
    // CreateExclusive makes the existence check and the creation one step, so no other process can
    // take the name in between.
    if (Open(candidate, CreateExclusive)) {
      made = candidate;
      return true;
    }
    if (errno != EEXIST && errno != ELOOP) return false;  // taken, by a link too
  }
  return false;
}

// Device and inode together identify a file. lstat looks at the link itself, so a link at `path`
// leading to the open file does not match.
bool File::IsAt(const std::string& path) const {
  struct stat mine, there;
  return fd_ >= 0 && ::fstat(fd_, &mine) == 0 && ::lstat(path.c_str(), &there) == 0 &&
         mine.st_dev == there.st_dev && mine.st_ino == there.st_ino;
}

void File::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// Loops over partial reads. Asking for 100 bytes at offset 40 of a 90-byte file reads 50, then
// meets end of file and returns 50. An error gives -1 even when earlier rounds had already filled
// part of the buffer.
int64_t File::ReadAt(int64_t offset, void* buf, int64_t n) {
  if (fd_ < 0 || offset < 0 || n < 0) return -1;
  auto* p = static_cast<char*>(buf);
  int64_t done = 0;
  while (done < n) {
    // Caps one request at 1 GiB, because Linux moves slightly less than 2 GiB per call; the loop
    // carries on with the rest.
    size_t want = static_cast<size_t>(std::min<int64_t>(n - done, 1 << 30));
    ssize_t r = ::pread(fd_, p + done, want, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    done += r;
  }
  return done;
}

// Returns either n or -1, never a partial count. After -1 some of the bytes may already be in the
// file.
int64_t File::WriteAt(int64_t offset, const void* buf, int64_t n) {
  if (fd_ < 0 || offset < 0 || n < 0) return -1;
  const auto* p = static_cast<const char*>(buf);
  int64_t done = 0;
  while (done < n) {
    size_t want = static_cast<size_t>(std::min<int64_t>(n - done, 1 << 30));
    ssize_t w = ::pwrite(fd_, p + done, want, static_cast<off_t>(offset + done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (w == 0) return -1;
    done += w;
  }
  return done;
}

int64_t File::Size() const {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

bool File::Truncate(int64_t size) {
  if (fd_ < 0 || size < 0) return false;
  int rc;
  do {
    rc = ::ftruncate(fd_, static_cast<off_t>(size));
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool File::Sync() { return fd_ >= 0 && ::fsync(fd_) == 0; }

// Gives an empty string when the link cannot be read.
std::string ProgramFilePath() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::string();
    // readlink cuts a long target silently and adds no terminator. A result that fills the buffer
    // may therefore be cut, so the buffer doubles (256, 512, ...) until there is a byte to spare.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

bool SetWorkingDir(const std::string& path) { return ::chdir(path.c_str()) == 0; }

int64_t FreeSpace(const std::string& path) {
  struct statvfs sv;
  if (::statvfs(path.c_str(), &sv) != 0) return -1;
  // f_bavail counts blocks open to unprivileged users, in units of f_frsize: 1000 blocks of 4096
  // bytes give 4096000.
  return static_cast<int64_t>(sv.f_bavail) * static_cast<int64_t>(sv.f_frsize);
}

namespace {

// False means a missing or empty file, which lets the caller try another place; `value` is
// meaningful only when the result is true.
bool ReadFlagFile(const std::string& file, bool& value) {
  FILE* f = std::fopen(file.c_str(), "re");
  if (!f) return false;
  int c = std::fgetc(f);
  std::fclose(f);
  value = (c == '1');
  return c != EOF;
}

// The block device's own "removable" flag, or that of the disk a partition belongs to; USB
// disks often say 0, so a USB path in sysfs counts as removable too.
bool IsRemovableDevice(dev_t dev) {
  // Device 8:1 gives /sys/dev/block/8:1, a link into the device tree. Resolved, a partition's
  // folder lies inside its disk's folder, which is why the parent is tried below.
  std::string link = "/sys/dev/block/" + std::to_string(major(dev)) + ":" +
                     std::to_string(minor(dev));
  char real[PATH_MAX];
  // A file system without a block device of its own, such as tmpfs, has no entry here and ends up
  // as fixed in DriveType.
  if (!::realpath(link.c_str(), real)) return false;
  std::string dir = real;
  if (dir.find("/usb") != std::string::npos) return true;
  bool removable = false;
  if (ReadFlagFile(dir + "/removable", removable)) return removable;
  if (ReadFlagFile(FolderOf(dir) + "/removable", removable)) return removable;
  return false;
}

}  // namespace

int DriveType(const std::string& path) {
  struct statfs sf;
  if (::statfs(path.c_str(), &sf) != 0) return 0;
  const auto type = static_cast<unsigned long>(sf.f_type);
  // Network and optical drives are known by file system type alone, so they are settled before the
  // sysfs look-up.
  switch (type) {
    case 0x9660UL:      // ISO9660
    case 0x15013346UL:  // UDF
      return 3;
    case 0x6969UL:        // NFS
    case 0x517BUL:        // SMB
    case 0xFF534D42UL:    // CIFS
    case 0xFE534D42UL:    // SMB2
      return 4;
    default:
      break;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return IsRemovableDevice(st.st_dev) ? 2 : 1;
}

// Judges characters only, not length; DiskFileName deals with names that are too long.
bool IsValidFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    // Where char is signed, bytes of multi-byte UTF-8 characters are negative and would fail the
    // test below without this cast.
    const auto b = static_cast<unsigned char>(c);
    if (b < 32) return false;
    switch (c) {
      case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
        return false;
      default:
        break;
    }
  }
  return true;
}

std::string DiskFileName(std::string_view name) {
  if (name.size() <= kMaxFileNameBytes) return std::string(name);
  // An extension is what tells programs the kind of file; a long tail after a dot is no extension.
  constexpr size_t kMaxExtensionBytes = 32;
  size_t dot = name.rfind('.');
  // A leading dot, as in ".profile", starts no extension. The limit of 32 counts the dot itself.
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot > kMaxExtensionBytes)
    dot = name.size();
  const std::string_view stem = name.substr(0, dot);
  const std::string_view ext = name.substr(dot);
  // The hash keeps apart names that agree in all the bytes kept.
  const std::string tag = "~" + Sha1Hex(stem).substr(0, 8);
  // A 300-byte ASCII name ending in ".torrent" has a 292-byte stem: 255 - 9 - 8 leaves 238 bytes
  // of it, and 238 + 9 + 8 is 255 again. The stem is longer than cut here, so stem[cut] is in
  // range. Backing off to a character boundary can only make the result shorter.
  size_t cut = kMaxFileNameBytes - tag.size() - ext.size();
  while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
  std::string out(stem.substr(0, cut));
  out += tag;
  out += ext;
  return out;
}

// Shortens each component separately and keeps every slash, so empty components survive: "a//b"
// and "a/" come back unchanged.
std::string DiskRelativePath(std::string_view rel) {
  std::string out;
  out.reserve(rel.size());
  size_t start = 0;
  while (true) {
    const size_t slash = rel.find('/', start);
    const std::string_view part =
        rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.size() <= kMaxFileNameBytes)
      out += part;
    else
      out += DiskFileName(part);
    if (slash == std::string_view::npos) break;
    out.push_back('/');
    start = slash + 1;
  }
  return out;
}

}  // namespace plat
