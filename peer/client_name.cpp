#include "peer/client_name.h"

#include <map>

#include "platform/text.h"

namespace {

// Built once, on the first call. Keys are case-sensitive: LT and lt, or ST and st, are different
// clients.
const std::map<std::string, std::string>& DashTable() {
  static const std::map<std::string, std::string> t = {
      {"kx", "Kestavine"}, {"UM", "µTorrent"}, {"UT", "µTorrent"}, {"TR", "Transmission"},
      {"MG", "MediaGet"}, {"AG", "Ares"}, {"A~", "Ares"}, {"AR", "Arctic Torrent"},
      {"AT", "Artemis"}, {"AX", "BitPump"}, {"AZ", "Azureus"}, {"BB", "BitBuddy"},
      {"BC", "BitComet"}, {"BF", "Bitflu"}, {"BG", "BTG"}, {"BL", "BitBlinder"},
      {"BP", "BitTorrent Pro"}, {"BR", "BitRocket"}, {"BS", "BTSlave"}, {"BW", "BitWombat"},
      {"BX", "~Bittorrent X"}, {"CD", "Enhanced CTorrent"}, {"CT", "CTorrent"},
      {"DE", "DelugeTorrent"}, {"DP", "Propagate Data Client"}, {"EB", "EBit"},
      {"ES", "electric sheep"}, {"FC", "FileCroc"}, {"FT", "FoxTorrent"}, {"GS", "GSTorrent"},
      {"HK", "Hekate"}, {"HL", "Halite"}, {"HM", "hMule"}, {"HN", "Hydranode"}, {"KG", "KGet"},
      {"KT", "KTorrent"}, {"LC", "LeechCraft"}, {"LH", "LH-ABC"}, {"LP", "Lphant"},
      {"LT", "libtorrent"}, {"lt", "libTorrent"}, {"LW", "LimeWire"}, {"MK", "Meerkat"},
      {"MO", "MonoTorrent"}, {"MP", "MooPolice"}, {"MR", "Miro"}, {"MT", "MoonlightTorrent"},
      {"NX", "Net Transport"}, {"OS", "OmegaTorrent"}, {"PD", "Pando"}, {"PT", "PHPTracker"},
      {"qB", "qBittorrent"}, {"QD", "QQDownload"}, {"QT", "Qt 4 Torrent example"},
      {"RT", "Retriever"}, {"RZ", "RezTorrent"}, {"S~", "Shareaza"}, {"SB", "~Swiftbit"},
      {"SD", "Thunder"}, {"SM", "SoMud"}, {"SS", "SwarmScope"}, {"ST", "SymTorrent"},
      {"st", "sharktorrent"}, {"SZ", "Shareaza"}, {"TN", "TorrentDotNET"},
      {"TS", "Torrentstorm"}, {"TT", "TuoTu"}, {"UL", "uLeecher"}, {"VG", "Vagaa"},
      {"WT", "BitLet"}, {"WY", "FireTorrent"}, {"XL", "Xunlei"}, {"XS", "XSwifter"},
      {"XT", "XanTorrent"}, {"XX", "Xtorrent"}, {"ZT", "ZipTorrent"}};
  return t;
}

// Peer ids are raw bytes: printable ASCII stays, other bytes read as the ANSI code page, and what
// has no visible character there (controls) gets the replacement character.
std::string Legible(const std::string& bytes) {
  std::string out;
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F) out.push_back(c);
    else if (b < 0x80 || b == 0x98) out += "\xEF\xBF\xBD";
    else out += plat::Cp1251ToUtf8(std::string_view(&c, 1));
  }
  return out;
}

std::string Unknown(const std::string& part) { return "???? (" + Legible(part) + ")"; }

}  // namespace

std::string ClientName_FormatVersion(const std::string& v) {
  std::string kept = v;
  if (v.size() >= 4 && v[3] == '0') kept = v.substr(0, v[2] == '0' ? 2 : 3);
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    char c = kept[i];
    std::string piece;
    if (c >= 'A' && c <= 'Z') piece = std::to_string(c - 'A' + 10);
    else if (c >= 'a' && c <= 'z') piece = std::to_string(c - 'a' + 36);
    else if (c == '.') piece = "62";
    else if (c == '-') piece = "63";
    else piece = Legible(std::string(1, c));
    if (i) out += '.';
    out += piece;
  }
  return out;
}

std::string ClientName_Decode(const std::string& id) {
  if (id.size() != 20) return "";
  if (id[0] == '-' && id[6] == '-') {
    std::string code = id.substr(1, 2);
    if (code == "MG") return "MediaGet " + ClientName_FormatVersion(id.substr(3, 3));
    return Unknown(id.substr(1, 5));
  }
  if (id[0] == '-' && id[7] == '-') {
    std::string code = id.substr(1, 2);
    auto it = DashTable().find(code);
    if (it != DashTable().end()) return it->second + " " + ClientName_FormatVersion(id.substr(3, 4));
    return Unknown(id.substr(1, 6));
  }
  size_t m = id.find("----");
  if (m != std::string::npos && (m + 1 == 5 || m + 1 == 6)) {
    std::string version = ClientName_FormatVersion(id.substr(1, m - 1));
    switch (id[0]) {
      case 'A': return "ABC " + version;
      case 'O': return "Osprey Permaseed " + version;
      case 'R': return "Tribler " + version;
      case 'S': return "Shadown " + version;
      case 'T': return "BitTornado " + version;
      case 'U': return "UPnP NAT " + version;
      default: return Unknown(id.substr(1, 6));
    }
  }
  if (id.compare(0, 2, "OP") == 0) return "Opera " + ClientName_FormatVersion(id.substr(2, 4));
  if (id[0] == 'M') {
    size_t w = id.find("--", 1);
    if (w != std::string::npos) {
      std::string v;
      for (char c : id.substr(1, w - 1))
        if (c != '-') v += c;
      return "Mainline " + ClientName_FormatVersion(v);
    }
  }
  if (id.compare(0, 3, "-ML") == 0 && id[8] == '-') return "MLDonkey " + Legible(id.substr(3, 5));
  if (id.compare(5, 7, "Azureus") == 0) return "Azureus 2.0.3.2";
  return Unknown(id);
}
