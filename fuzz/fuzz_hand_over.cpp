// The hand-over text a second copy sends over the instance socket: any bytes parse without
// harm, only a text with the prefix is taken, and the paths survive being sent again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/instance.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kInstanceMaxText) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> paths;
  if (!Instance_ParseHandOver(text, paths)) {
    if (!paths.empty()) std::abort();
    return 0;
  }
  std::vector<std::string> kept;
  for (const std::string& p : paths) {
    if (p.find('\n') != std::string::npos || p.find('\0') != std::string::npos) std::abort();
    if (!p.empty()) kept.push_back(p);
  }
  std::vector<std::string> again;
  if (!Instance_ParseHandOver(Instance_HandOverText(kept), again) || again != kept) std::abort();
  return 0;
}
