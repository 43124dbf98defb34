// Peer localization: a flag image and a country text for a peer, from its IPv4 address (a few
// regional providers' ranges) or else from the top-level domain of its resolved host name.
//
// For the peers page: the host-lookup thread (display/host_lookup.h) calls FlagIcon_Classify and
// writes HostInfo.FlagIcon and HostInfo.Country into PeerAddress.FlagIcon and
// PeerAddress.Country; the page only shows those two fields (the flag is an image index of
// PeerListView's image list, -1 none; the text goes into the "Локализация" column).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// One lookup: what the host-lookup thread hands to FlagIcon_Classify.
struct HostInfo {
  std::string HostName;  // empty when the lookup gave nothing
  int32_t IpNumber = 0;  // first octet in the low byte, as PeerAddress.IpNumber
  int32_t FlagIcon = -1;  // image index in PeerListView's image list, -1 none
  std::string Country;
};

// Image-list index of flag k of the flag store (0 the providers' own flag, 1 Russia, ... 104),
// -1 until loaded. Written by the restore thread, read by the host-lookup thread.
inline constexpr int FlagIconSlots = 110;
inline constexpr int FlagIconsInStore = 105;
extern std::array<std::atomic<int32_t>, FlagIconSlots> FlagIcons;

// Publishes the indexes a load of the flag store gave (entry i := indexes[i], for i < count).
void FlagIcon_Publish(const int32_t* indexes, int count);
// All entries back to -1.
void FlagIcon_Reset();
// The restore thread's load: `load` fills an array of FlagIconsInStore indexes (-1 where a flag
// did not load), which is then published. Takes the main window's loader (gui/window.h).
void FlagIcon_LoadStore(void (*load)(int32_t* indexes, int count));

// Fills info.FlagIcon and info.Country from info.IpNumber and info.HostName.
void FlagIcon_Classify(HostInfo& info);
// The address number with its bytes reversed, so that addresses compare in dotted order
// (1.2.3.4 stored as 0x04030201 gives 0x01020304).
uint32_t FlagIcon_IpToNumber(int32_t ipNumber);

// ---- the tables, for tests ------------------------------------------------------------------

// FlagDomainRow.Flag: a FlagIcons entry (0..104), or one of these.
inline constexpr int16_t FlagNone = -1;       // no flag
inline constexpr int16_t FlagRawImage0 = -2;  // image index 0 itself, not a FlagIcons entry

struct FlagDomainRow {
  std::array<std::string_view, 4> Keys;  // lower-case top-level domains; unused ones empty
  int16_t Flag;
  std::string_view Country;
};
std::span<const FlagDomainRow> FlagIcon_DomainTable();

struct FlagProviderRange {
  uint32_t First;  // in dotted order (FlagIcon_IpToNumber), inclusive
  uint32_t Last;
  std::string_view Country;
};
std::span<const FlagProviderRange> FlagIcon_ProviderRanges();
