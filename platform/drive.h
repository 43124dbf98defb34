// What the add dialog needs to know about the drive a save path lies on.
#pragma once

#include <cstdint>
#include <string>

namespace plat {

struct DriveInfo {
  int Type = 0;            // as DriveType: 0 not found, 1 fixed, 2 removable, 3 CD/DVD, 4 network
  bool FreeKnown = false;  // the free-space query succeeded
  int64_t FreeBytes = 0;   // available to this user
  std::string ErrorText;   // the system's text when the free-space query failed (may be empty)
};

// Asks about the file system holding the nearest existing folder of an absolute path; a
// relative path, or one with no existing ancestor, has Type 0.
DriveInfo QueryDrive(const std::string& path);

}  // namespace plat
