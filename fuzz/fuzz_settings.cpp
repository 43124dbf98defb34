// Setting.dat read back: any bytes give settings, and settings written and read again are the
// same settings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/settings.h"
#include "platform/ini.h"

namespace {

// The round trip can only notice a loss in a field compared here, so a new setting needs its own
// term.
bool Same(const SettingsRecord& a, const SettingsRecord& b) {
  return a.MinimazeTray == b.MinimazeTray && a.CloseTray == b.CloseTray &&
         a.BalloonTray == b.BalloonTray && a.HideShowTray == b.HideShowTray && a.Port == b.Port &&
         a.RandomPort == b.RandomPort && a.MaxConnect == b.MaxConnect && a.MaxPeer == b.MaxPeer &&
         a.SlotTorrent == b.SlotTorrent && a.MaxActiveTorrent == b.MaxActiveTorrent &&
         a.MaxLoad == b.MaxLoad && a.SerialLoadPiece == b.SerialLoadPiece && a.Pos == b.Pos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  SettingsRecord s = Settings_FromBytes(bytes);
  // The reader must give each flag as 0 or 1 whatever the bytes held; a 2 aborts.
  if (s.MinimazeTray > 1 || s.CloseTray > 1 || s.BalloonTray > 1 || s.HideShowTray > 1 ||
      s.RandomPort > 1 || s.SerialLoadPiece > 1)
    std::abort();
  // Compared with s and not with the input, since different inputs may read as the same settings.
  if (!Same(Settings_FromBytes(Settings_ToBytes(s)), s)) std::abort();

  // The same text as a generic preference file: a value written is the value read.
  plat::IniFile ini;
  ini.LoadText(bytes);
  std::string value = ini.GetText("Lan", "Port", "x");
  // The copy through c_str stops at the first NUL, so a value with one inside differs from its
  // copy and is left out, as are line breaks, outer blanks and the empty value.
  if (value.find_first_of("\r\n") == std::string::npos && value == std::string(value.c_str()) &&
      !value.empty() && value.front() != ' ' && value.front() != '\t' && value.back() != ' ' &&
      value.back() != '\t') {
    plat::IniWriter w;
    w.AddGroup("Lan");
    w.AddText("Port", value);
    plat::IniFile back;
    back.LoadText(w.Bytes());
    // Lower-case names check that the lookup ignores case, and since value is not empty the
    // fallback "" cannot hide a missing entry.
    if (back.GetText("lan", "port", "") != value) std::abort();
    if (back.GetInt("Lan", "Port", 0) != ini.GetInt("Lan", "Port", 0)) std::abort();
  }
  return 0;
}
