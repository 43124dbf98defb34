#include "platform/drive.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include "platform/files.h"

namespace plat {

DriveInfo QueryDrive(const std::string& path) {
  DriveInfo d;
  if (path.empty() || path[0] != '/') return d;
  // The folders of a new torrent do not exist yet: their nearest existing parent tells the drive.
  std::string dir = path;
  while (dir.size() > 1 && !IsFolder(dir)) {
    size_t slash = dir.find_last_of('/', dir.size() - (dir.back() == '/' ? 2 : 1));
    dir = slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
  }
  if (!IsFolder(dir)) return d;
  d.Type = DriveType(dir);
  if (d.Type == 0) d.Type = 1;  // the folder exists: a drive was found
  struct statvfs sv;
  if (::statvfs(dir.c_str(), &sv) != 0) {
    d.ErrorText = std::strerror(errno);
    return d;
  }
  d.FreeKnown = true;
  d.FreeBytes = static_cast<int64_t>(sv.f_bavail) * static_cast<int64_t>(sv.f_frsize);
  return d;
}

}  // namespace plat
