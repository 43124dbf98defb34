// TorrentInfo.dat read back: the decoder must stay inside the file, accept only plain kept-copy
// names, and what it accepts must survive a save and a second load unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <string_view>

#include "core/torrent_info.h"
#include "platform/hash.h"

namespace {

const std::string kProgramDir = "/opt/kv/";

bool Usable(const std::string& name) { return name.size() % 7 != 3; }

int32_t I32(const std::string& s, size_t at) {
  int32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

// The input with every record checksum and the trailer made to match, as a real save writes
// them, so that the fuzzer reaches the fields instead of the checksums.
std::string Seal(std::string_view input) {
  std::string s(input);
  if (s.size() >= 52) {
    int32_t count = I32(s, 48);
    size_t p = 52;
    for (int32_t i = 0; i < count && p + 8 <= s.size(); ++i) {
      int64_t r = I32(s, p);
      if (r < 8 || static_cast<int64_t>(p) + r > static_cast<int64_t>(s.size())) break;
      uint32_t crc = plat::Crc32(s.data() + p + 8, static_cast<size_t>(r - 8));
      std::memcpy(&s[p + 4], &crc, 4);
      p += static_cast<size_t>(r);
    }
  }
  uint32_t crc = plat::Crc32(s.data(), s.size());
  s.append(reinterpret_cast<const char*>(&crc), 4);
  return s;
}

std::string Reencode(const TorrentInfoContents& c) {
  std::list<TorrentEntry> torrents;
  std::list<GuiProgressItem> progress;
  for (const TorrentInfoItem& item : c.Items) {
    torrents.push_back(item.Entry);
    GuiProgressItem p;
    p.Key = item.Entry.Meta.InfoHash;
    p.Progress = item.Progress;
    progress.push_back(p);
  }
  return TorrentInfo_Encode(torrents, progress, c.Downloaded, c.Uploaded, kProgramDir);
}

void Check(std::string_view file) {
  TorrentInfoContents first;
  if (!TorrentInfo_Decode(file, kProgramDir, Usable, first)) return;
  for (const TorrentInfoItem& item : first.Items) {
    const std::string& name = item.Entry.Content.TorrentFileName;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        !Usable(name))
      std::abort();
    if (item.Progress < 0 || item.Entry.Content.Bitfield.empty()) std::abort();
  }
  // One save and load may drop what the writer cannot express; after that it is a fixed point.
  std::string bytes2 = Reencode(first);
  TorrentInfoContents second;
  if (!TorrentInfo_Decode(bytes2, kProgramDir, Usable, second)) std::abort();
  if (second.Items.size() > first.Items.size()) std::abort();
  std::string bytes3 = Reencode(second);
  TorrentInfoContents third;
  if (!TorrentInfo_Decode(bytes3, kProgramDir, Usable, third)) std::abort();
  if (third.Items.size() != second.Items.size() || Reencode(third) != bytes3) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  Check(input);
  Check(Seal(input));
  return 0;
}
