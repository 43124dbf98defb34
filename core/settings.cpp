/*
 * Moves the user's settings between the INI file, a SettingsRecord and the global Settings, and
 * finds a port to listen on. Loading has to come before opening the port, because the opener
 * starts from Settings.Port, which loading may have replaced with a random one. Reader and writer
 * share group and key names only by spelling them alike, so a change on one side must be made on
 * the other.
 */
#include "core/settings.h"

#include <charconv>

#include "core/globals.h"
#include "platform/text.h"
#include "core/misc.h"
#include "platform/files.h"
#include "platform/ini.h"
#include "platform/net.h"
#include "platform/random.h"
#include "platform/ui/ui.h"

namespace {

using plat::Decimal;

// Plain concatenation, so SysFilesDir must already end in a slash.
std::string SettingsPath() { return SysFilesDir + "Setting.dat"; }

SettingsRecord FromIni(const plat::IniFile& ini) {
  // Each read passes the field's current value as the fallback, so a missing key keeps its
  // default.
  SettingsRecord s;  // the defaults
  auto bit = [&](const char* group, const char* key, uint8_t def) {
    // Only the lowest bit counts: 3 reads as 1, and 2 reads as 0.
    return static_cast<uint8_t>(ini.GetInt(group, key, def) & 1);
  };
  auto word = [&](const char* group, const char* key, uint16_t def) {
    // Larger numbers wrap instead of being limited: 70000 reads as 4464.
    return static_cast<uint16_t>(ini.GetInt(group, key, def) & 0xFFFF);
  };
  s.Pos = static_cast<uint8_t>(ini.GetInt("", "Pos", s.Pos) & 0xFF);
  s.MinimazeTray = bit("Misc", "MinimazeTray", s.MinimazeTray);
  s.CloseTray = bit("Misc", "CloseTray", s.CloseTray);
  s.BalloonTray = bit("Misc", "BalloonTray", s.BalloonTray);
  s.HideShowTray = bit("Misc", "HideShowTray", s.HideShowTray);
  s.Port = word("Lan", "Port", s.Port);
  s.RandomPort = bit("Lan", "RandomPort", s.RandomPort);
  s.MaxConnect = word("Lan", "MaxConnect", s.MaxConnect);
  s.MaxPeer = word("Lan", "MaxPeer", s.MaxPeer);
  s.SlotTorrent = word("Lan", "SlotTorrent", s.SlotTorrent);
  s.MaxActiveTorrent = word("Torrent", "MaxActiveTorrent", s.MaxActiveTorrent);
  s.MaxLoad = word("Torrent", "MaxLoad", s.MaxLoad);
  s.SerialLoadPiece = bit("Torrent", "SerialLoadPiece", s.SerialLoadPiece);
  return s;
}

}  // namespace

SettingsRecord Settings_FromBytes(std::string_view bytes) {
  plat::IniFile ini;
  ini.LoadText(bytes);
  return FromIni(ini);
}

std::string Settings_ToBytes(const SettingsRecord& s) {
  plat::IniWriter w;
  // Must precede the first AddGroup, because the reader looks for Pos outside any group.
  w.AddInt("Pos", s.Pos);
  w.AddGroup("Misc");
  w.AddInt("MinimazeTray", s.MinimazeTray);
  w.AddInt("CloseTray", s.CloseTray);
  w.AddInt("BalloonTray", s.BalloonTray);
  w.AddInt("HideShowTray", s.HideShowTray);
  w.AddGroup("Lan");
  w.AddInt("Port", s.Port);
  w.AddInt("RandomPort", s.RandomPort);
  w.AddInt("MaxConnect", s.MaxConnect);
  w.AddInt("MaxPeer", s.MaxPeer);
  w.AddInt("SlotTorrent", s.SlotTorrent);
  w.AddGroup("Torrent");
  w.AddInt("MaxActiveTorrent", s.MaxActiveTorrent);
  w.AddInt("MaxLoad", s.MaxLoad);
  w.AddInt("SerialLoadPiece", s.SerialLoadPiece);
  return w.Bytes();
}

void Misc_LoadSettings() {
  plat::IniFile ini;
  ini.Load(SettingsPath());  // a missing or unreadable file leaves it empty: the defaults
  Settings = FromIni(ini);
  if (Settings.Port == 0 || Settings.RandomPort == 1) {
    // Up to 8 draws; after 8 busy ports the last one drawn stays.
    for (int attempt = 0; attempt < 8; ++attempt) {
      Settings.Port = static_cast<uint16_t>(40000 + plat::RandomInt(20000));
      // This is only a test; Misc_OpenListenPort does the real opening later and asks the user if
      // that fails.
      if (plat::net::TestPort(Settings.Port)) break;
    }
  }
}

int Misc_SaveSettings() {
  std::string bytes = Settings_ToBytes(Settings);
  return plat::WriteFileAtomic(SettingsPath(), bytes) ? 1 : 0;
}

void Misc_OpenListenPort(int) {
  uint16_t p = Settings.Port;
  // The outer loop tries a port; the inner one keeps asking until the answer is usable or empty.
  // It blocks on dialogs meanwhile.
  for (;;) {
    if (plat::net::ListenOpen(p)) {
      // Written only after the port has opened, so giving up leaves the earlier setting unchanged.
      Settings.Port = p;
      return;
    }
    for (;;) {
      std::string offered = Decimal(30000 + plat::RandomInt(30000));
      std::string answer = ui::InputBox(
          kAppTitle, "К сожалению порт " + Decimal(p) + " занят. Выберите другой.", offered);
      // An empty answer ends the attempts, and the program goes on without a listening port from
      // here.
      if (answer.empty()) {
        NetStatus = 3;
        return;
      }
      // Needed because from_chars stops at the first other character and would accept "8080x" as
      // 8080.
      if (Misc_IsDigits(answer)) {
        uint64_t value = 0;
        auto r = std::from_chars(answer.data(), answer.data() + answer.size(), value);
        // Parsing into 64 bits lets 70000 be rejected here instead of wrapping to 4464 in the
        // cast; still longer numbers fail through r.ec.
        if (r.ec == std::errc() && value >= 1000 && value <= 65535) {
          p = static_cast<uint16_t>(value);
          // Leaves only the inner loop, so the outer one tries the new port.
          break;
        }
      }
      ui::MessageBox("Допустимый диапазон от 1000 до 65535!", kAppTitle, ui::BoxIcon::Warning);
    }
  }
}
