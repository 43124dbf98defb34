#include "torrent/torrent_files.h"

#include <algorithm>
#include <new>
#include <vector>

#include "platform/files.h"
#include "platform/hash.h"
#include "platform/text.h"
#include "platform/ui/ui.h"
#include "torrent/bencode.h"

namespace {

// A container that would lie this many levels deep refuses the torrent: the recursion stays
// bounded, and no value is taken to end where it does not.
constexpr int kMaxLevel = 20;
// Longest name, in bytes, taken from a .torrent: as long as the longest Linux path. A longer one
// is no real name and would swell the saved list; names too long for one file name are stored
// under a shortened form (plat::DiskFileName).
constexpr size_t kMaxNameBytes = 4096;

// LevelNone is the level outside the outermost container; strings found there are read and
// dropped.
enum LevelKind { LevelNone, LevelDict, LevelList };

// Where a level lies. Each key is taken at its own place only; the value of any other key is
// skipped whole, so that keys of other formats (the v2 "file tree", "piece layers") or of unknown
// extensions never reach the key store. A list under a known key keeps the place of that key.
enum LevelPlace { PlaceOutside, PlaceTop, PlaceInfo, PlaceFileList, PlaceFileEntry, PlaceSkip };

struct Level {
  LevelKind Kind = LevelNone;
  LevelPlace Place = PlaceOutside;
  std::string KeyText;
  bool KeyPending = false;
  bool FileEntry = false;  // "length"/"name" of this level already opened a file entry
  bool Padding = false;    // "attr" of this level marks a padding file
};

struct Walk {
  std::string_view Data;
  int64_t Pos = 0;
  int64_t Last = -1;
  TorrentMeta& Meta;
  bool Error = false;
  bool TopSeen = false;   // the top-level dictionary was entered
  bool InfoSeen = false;  // its "info" dictionary was entered
};

// The keys taken at each place; "info", "files" and "pieces" are read apart.
bool KeyBelongs(LevelPlace place, std::string_view key) {
  static constexpr std::string_view top[] = {"announce", "announce-list", "comment", "created by",
                                             "creation date", "encoding", "publisher", "publisher-url"};
  static constexpr std::string_view info[] = {"attr", "length", "name", "path", "piece length",
                                              "private"};
  static constexpr std::string_view file[] = {"attr", "length", "path"};
  auto in = [key](const auto& keys) {
    for (std::string_view k : keys)
      if (plat::IEquals(key, k)) return true;
    return false;
  };
  switch (place) {
    case PlaceTop: return in(top);
    case PlaceInfo: return in(info);
    case PlaceFileEntry: return in(file);
    default: return false;
  }
}

// Uses the encoding known at this moment of the walk. Texts that precede the "encoding" key are
// therefore decoded with the starting value, which is UTF-8 after ClearMeta.
std::string DecodeText(const TorrentMeta& meta, std::string_view bytes) {
  switch (meta.Encoding) {
    case kEncodingAnsi: return plat::Cp1251ToUtf8(bytes);
    case kEncodingUtf16: return plat::Utf16LeToUtf8(bytes);
    default: return plat::Utf8Sanitize(bytes);
  }
}

// A scheme that lost its colon ("http//host") gets it back.
std::string RepairAddress(std::string text) {
  size_t at = text.find("//", 1);
  if (at != std::string::npos && at >= 1 && at <= 7 && text[at - 1] != ':') text.insert(at, ":");
  return text;
}

MetaFile& CurrentFile(TorrentMeta& meta, Level& level) {
  if (!level.FileEntry || meta.Files.empty()) {
    meta.Files.emplace_back().Padding = level.Padding;
    level.FileEntry = true;
  }
  return meta.Files.back();
}

// The key store for texts. False refuses (a structure error).
bool TorrentFiles_StoreMetaValue(TorrentMeta& meta, Level& level, const std::string& keyText, std::string text) {
  if (keyText.empty()) return true;
  std::string key = plat::AsciiLower(keyText);
  if (key == "created by") {
    meta.CreatedBy = std::move(text);
  } else if (key == "encoding") {
    std::string e = plat::AsciiLower(text);
    if (e == "ascii" || e == "ansi") meta.Encoding = kEncodingAnsi;
    else if (e == "utf-8" || e == "utf 8") meta.Encoding = kEncodingUtf8;
    else if (e == "unicode") meta.Encoding = kEncodingUtf16;
  } else if (key == "comment") {
    meta.Comment = RepairAddress(std::move(text));
  } else if (key == "announce") {
    meta.Announce = RepairAddress(std::move(text));
  } else if (key == "announce-list") {
    meta.AnnounceList.push_back(std::move(text));
  } else if (key == "path") {
    if (meta.MultiFile != 1 || meta.Files.empty()) return false;
    // A path belongs in a file entry: one beside the file list names no file.
    if (level.Place != PlaceFileEntry) return true;
    meta.Files.back().Path.push_back(std::move(text));
  } else if (key == "name") {
    if (meta.MultiFile == 1) meta.Name = std::move(text);
    else CurrentFile(meta, level).Path.push_back(std::move(text));
  } else if (key == "attr") {
    // Sorted keys put "attr" before "length", which opens the entry.
    level.Padding = text.find('p') != std::string::npos;
  } else if (key == "publisher") {
    meta.Publisher = std::move(text);
  } else if (key == "publisher-url") {
    meta.PublisherUrl = std::move(text);
  }
  return true;
}

void TorrentFiles_StoreMetaValue(TorrentMeta& meta, Level& level, const std::string& keyText, int64_t value) {
  if (keyText.empty()) return;
  std::string key = plat::AsciiLower(keyText);
  if (key == "creation date") {
    meta.CreationDate = static_cast<int32_t>(static_cast<uint32_t>(value));
  } else if (key == "length") {
    CurrentFile(meta, level).Length = value;
  } else if (key == "piece length") {
    // Keeps the low 32 bits: 2147483648 turns negative and is then rejected by the minimum piece
    // length in TorrentFiles_ValidateMeta.
    meta.PieceLength = static_cast<int32_t>(static_cast<uint32_t>(value));
  } else if (key == "private") {
    if (value == 1) meta.Private = 1;
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The place of a container met in `level`.
LevelPlace ChildPlace(Walk& w, const Level& level, bool isDict, bool& infoValue) {
  infoValue = false;
  switch (level.Place) {
    case PlaceOutside:
      if (!isDict || w.TopSeen) return PlaceSkip;
      w.TopSeen = true;
      return PlaceTop;
    case PlaceSkip: return PlaceSkip;
    case PlaceFileList: return isDict ? PlaceFileEntry : PlaceSkip;
    default: break;
  }
  if (level.Kind == LevelList) return isDict ? PlaceSkip : level.Place;
  if (!level.KeyPending) return PlaceSkip;
  if (level.Place == PlaceTop && plat::IEquals(level.KeyText, "info")) {
    if (!isDict || w.InfoSeen) return PlaceSkip;
    w.InfoSeen = true;
    infoValue = true;
    return PlaceInfo;
  }
  if (level.Place == PlaceInfo && plat::IEquals(level.KeyText, "files"))
    return isDict ? PlaceSkip : PlaceFileList;
  return !isDict && KeyBelongs(level.Place, level.KeyText) ? level.Place : PlaceSkip;
}

// Reads one container level; true when it was closed by its "e", false when the data ended
// (or on an error, which is flagged in the walk).
bool TorrentFiles_ParseLevel(Walk& w, int depth, LevelKind kind, LevelPlace place,
                             const std::string& keyText) {
  Level level;
  level.Kind = kind;
  level.Place = place;
  level.KeyText = keyText;
  TorrentMeta& meta = w.Meta;
  const bool skip = place == PlaceSkip || kind == LevelNone;
  while (w.Pos <= w.Last) {
    char c = w.Data[static_cast<size_t>(w.Pos)];
    if (c == 'd' || c == 'D' || c == 'l' || c == 'L') {
      bool isDict = c == 'd' || c == 'D';
      int64_t start = w.Pos;
      ++w.Pos;
      if (depth + 1 >= kMaxLevel || w.Pos > w.Last) {
        w.Error = true;
        return false;
      }
      bool infoValue = false;
      LevelPlace childPlace = ChildPlace(w, level, isDict, infoValue);
      if (infoValue) meta.InfoEncoding = meta.Encoding;
      bool closed = TorrentFiles_ParseLevel(w, depth + 1, isDict ? LevelDict : LevelList, childPlace,
                                            level.KeyText);
      if (w.Error) return false;
      if (infoValue && closed) {
        std::string_view raw = w.Data.substr(static_cast<size_t>(start),
                                             static_cast<size_t>(w.Pos - start));
        plat::Digest20 d = plat::Sha1Of(raw.data(), raw.size());
        std::copy(d.begin(), d.end(), meta.InfoHashBytes.begin());
        meta.InfoHash = plat::ToHex(d.data(), d.size());
        meta.RawInfo.assign(raw);
      }
      level.KeyPending = false;
      // A skipped value leaves the level as it was.
      if (childPlace != PlaceSkip) level.FileEntry = false;
    } else if (c == 'i' || c == 'I') {
      int64_t value = 0;
      if (!Bencode_ReadInteger(w.Data, w.Pos, w.Last, value)) {
        w.Error = true;
        return false;
      }
      if (!skip && level.Kind == LevelDict && level.KeyPending) {
        if (KeyBelongs(level.Place, level.KeyText))
          TorrentFiles_StoreMetaValue(meta, level, level.KeyText, value);
        level.KeyPending = false;
      }
    } else if (IsDigit(c)) {
      if (level.Place == PlaceInfo && level.Kind == LevelDict && level.KeyPending &&
          plat::IEquals(level.KeyText, "pieces")) {
        std::string_view bytes;
        if (!Bencode_ReadPieces(w.Data, w.Pos, w.Last, bytes)) {
          w.Error = true;
          return false;
        }
        meta.Pieces.clear();
        meta.Pieces.resize(bytes.size() / 20);
        for (size_t k = 0; k < meta.Pieces.size(); ++k) {
          PieceHash& ph = meta.Pieces[k];
          std::copy_n(reinterpret_cast<const uint8_t*>(bytes.data()) + 20 * k, 20, ph.Bytes.begin());
          ph.Hex = plat::ToHex(ph.Bytes.data(), 20);
        }
        level.KeyPending = false;
        level.KeyText.clear();
        continue;
      }
      std::string_view bytes;
      if (!Bencode_ReadString(w.Data, w.Pos, w.Last, bytes)) {
        w.Error = true;
        return false;
      }
      if (skip || level.Place == PlaceFileList) continue;
      std::string text = DecodeText(meta, bytes);
      if (level.Kind == LevelList) {
        if (!TorrentFiles_StoreMetaValue(meta, level, level.KeyText, std::move(text))) {
          w.Error = true;
          return false;
        }
      } else if (!level.KeyPending && !text.empty()) {
        if (level.Place == PlaceInfo && plat::IEquals(text, "files")) meta.MultiFile = 1;
        level.KeyText = std::move(text);
        level.KeyPending = true;
      } else {
        if (KeyBelongs(level.Place, level.KeyText) &&
            !TorrentFiles_StoreMetaValue(meta, level, level.KeyText, std::move(text))) {
          w.Error = true;
          return false;
        }
        level.KeyText.clear();
        level.KeyPending = false;
      }
    } else if (c == 'e' || c == 'E') {
      ++w.Pos;
      return true;
    } else {
      w.Error = true;
      return false;
    }
  }
  return false;
}

void ClearMeta(TorrentMeta& meta) {
  meta = TorrentMeta{};
  meta.Encoding = kEncodingUtf8;
  meta.MultiFile = 0;
  meta.ErrorCode = 0;
}

}  // namespace

bool TorrentFiles_IsSafeComponent(std::string_view name) {
  // These names would mean the folder itself or its parent instead of an entry in it.
  if (name.empty() || name == "." || name == "..") return false;
  // No file system here takes a longer name, and a huge one would overflow the saved list.
  if (name.size() > kMaxNameBytes) return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == '\0') return false;
  return true;
}

int TorrentFiles_CheckDiskPaths(const TorrentMeta& meta) {
  if (meta.Files.size() < 2) return 1;
  // Components joined with NUL, which no name holds: sorted so, the paths inside a folder follow
  // the folder's own path at once, and every clash is between neighbours.
  std::vector<std::pair<std::string, bool>> paths;
  paths.reserve(meta.Files.size());
  for (const MetaFile& f : meta.Files) {
    std::string p;
    for (size_t i = 0; i < f.Path.size(); ++i) {
      if (i > 0) p.push_back('\0');
      p += plat::DiskFileName(f.Path[i]);
    }
    paths.emplace_back(std::move(p), f.Padding);
  }
  std::sort(paths.begin(), paths.end());
  for (size_t i = 1; i < paths.size(); ++i) {
    const auto& [a, aPad] = paths[i - 1];
    const auto& [b, bPad] = paths[i];
    if (b.compare(0, a.size(), a) != 0) continue;
    // Padding files that share a name (".pad/16384") hold the same zeros: nothing mixes.
    if (b.size() == a.size() && !(aPad && bPad)) return 0;
    if (b.size() > a.size() && b[a.size()] == '\0') return 0;
  }
  return 1;
}

int TorrentFiles_ValidateMeta(TorrentMeta& meta) {
  if (meta.Files.empty()) return 0;
  if (meta.Files.back().Path.empty()) return 0;
  if (meta.InfoHash.empty()) return 0;
  if (meta.Pieces.empty()) return 0;
  const int64_t n = static_cast<int64_t>(meta.Pieces.size());
  // Widened to 64 bits so that the products below are not computed in 32.
  const int64_t L = meta.PieceLength;
  if (L < 16384) return 0;
  // Lengths are checked one by one so that a negative length cannot cancel a large one and the
  // sum cannot overflow.
  const int64_t limit = n * L;
  int64_t total = 0;
  for (const MetaFile& f : meta.Files) {
    if (f.Length < 0) return 0;
    if (f.Length > limit - total) return 0;
    total += f.Length;
  }
  if (total < 1) return 0;
  // The last piece may be shorter than the others. With 3 pieces of 16384 bytes the total must lie
  // from 32768 to 49152, both included.
  if (total > limit || total < (n - 1) * L) return 0;
  // Set before the name checks, so a meta rejected by them already carries a total.
  meta.TotalSize = total;
  // A single-file torrent has exactly one entry whose path is one component; its name was stored
  // there and not in meta.Name.
  if (meta.MultiFile != 1 && (meta.Files.size() != 1 || meta.Files[0].Path.size() != 1)) return 0;
  // Names become paths under the save folder: nothing may lead out of it.
  for (const MetaFile& f : meta.Files) {
    if (f.Path.empty()) return 0;
    for (const std::string& c : f.Path)
      if (!TorrentFiles_IsSafeComponent(c)) return 0;
  }
  if (meta.MultiFile == 1 && !TorrentFiles_IsSafeComponent(meta.Name)) return 0;
  return 1;
}

int TorrentFiles_DecodeTorrent(std::string_view data, TorrentMeta& meta) {
  bool ok = false;
  try {
    Walk w{data, 0, static_cast<int64_t>(data.size()) - 1, meta};
    TorrentFiles_ParseLevel(w, 0, LevelNone, PlaceOutside, std::string());
    ok = !w.Error && TorrentFiles_ValidateMeta(meta) == 1;
  } catch (const std::bad_alloc&) {
    meta.ErrorCode = 5;
  }
  if (!ok) {
    if (meta.ErrorCode != 5) meta.ErrorCode = 6;
    return 0;
  }
  if (!meta.Announce.empty()) {
    bool present = false;
    for (const std::string& u : meta.AnnounceList)
      if (u == meta.Announce) present = true;
    if (!present) meta.AnnounceList.insert(meta.AnnounceList.begin(), meta.Announce);
  }
  return 1;
}

int TorrentFiles_LoadTorrent(const std::string& path, TorrentMeta& meta, std::string* rawCopy) {
  ClearMeta(meta);
  std::string data;
  switch (plat::ReadWholeFile(path, 1, kMaxTorrentFileSize, data)) {
    case plat::ReadResult::Ok: break;
    case plat::ReadResult::CannotOpen: meta.ErrorCode = 4; break;
    case plat::ReadResult::BadSize: meta.ErrorCode = 3; break;
    case plat::ReadResult::NoMemory: meta.ErrorCode = 2; break;
    case plat::ReadResult::ShortRead: meta.ErrorCode = 1; break;
  }
  if (meta.ErrorCode != 0) {
    meta.ErrorPath = path;
    return 0;
  }
  // The copy is optional: when memory runs out it is left empty and the load goes on.
  if (rawCopy) {
    try {
      *rawCopy = data;
    } catch (const std::bad_alloc&) {
      rawCopy->clear();
    }
  }
  if (TorrentFiles_DecodeTorrent(data, meta) == 1) return 1;
  meta.ErrorPath = path;
  return 0;
}

// Each text ends with a line break because TorrentFiles_ShowLoadError appends the path right after
// it.
std::string TorrentFiles_LoadErrorText(int code) {
  switch (code) {
    case 1: return "Ошибка при чтении torrent-файла.\n";
    case 2: return "Ошибка при чтении torrent-файла (память).\n";
    case 3: return "Некорректный размер torrent-файла.\n";
    case 4: return "Не получилось открыть для чтения torrent-файл.\n";
    case 5: return "Ошибка при выделении памяти под данные.\n";
    case 6: return "Ошибка в структуре torrent-файла.\n";
    default: return std::string();
  }
}

void TorrentFiles_ShowLoadError(int code, const std::string& path, const std::string& title) {
  if (code == 0) return;
  std::string boxTitle = title;
  if (!boxTitle.empty()) boxTitle += " —  ";
  boxTitle += "декодирование torrent-файла.";
  ui::MessageBox(TorrentFiles_LoadErrorText(code) + path, boxTitle, ui::BoxIcon::Warning);
}

namespace {

// Needs at least one file, which TorrentFiles_EncodeTorrent checks first. Keys are written in
// sorted order, as bencoded dictionaries require; a different order would give a different info
// hash.
void WriteInfoFromFields(std::string& out, const TorrentMeta& meta) {
  out.push_back('d');
  if (meta.MultiFile == 1) {
    Bencode_WriteString(out, "files");
    out.push_back('l');
    for (const MetaFile& f : meta.Files) {
      out.push_back('d');
      Bencode_WriteString(out, "length");
      Bencode_WriteInteger(out, f.Length);
      Bencode_WriteString(out, "path");
      out.push_back('l');
      for (const std::string& c : f.Path) Bencode_WriteString(out, c);
      // Closes the path list and then the file's dictionary.
      out.append("ee");
    }
    out.push_back('e');
    Bencode_WriteString(out, "name");
    Bencode_WriteString(out, meta.Name);
  } else {
    const MetaFile& f = meta.Files.front();
    Bencode_WriteString(out, "length");
    Bencode_WriteInteger(out, f.Length);
    Bencode_WriteString(out, "name");
    Bencode_WriteString(out, f.Path.empty() ? std::string() : f.Path.front());
  }
  Bencode_WriteString(out, "piece length");
  Bencode_WriteInteger(out, meta.PieceLength);
  Bencode_WriteString(out, "pieces");
  std::string hashes;
  hashes.reserve(meta.Pieces.size() * 20);
  for (const PieceHash& p : meta.Pieces)
    hashes.append(reinterpret_cast<const char*>(p.Bytes.data()), 20);
  Bencode_WriteString(out, hashes);
  if (meta.Private == 1) {
    Bencode_WriteString(out, "private");
    Bencode_WriteInteger(out, 1);
  }
  out.push_back('e');
}

}  // namespace

std::string TorrentFiles_EncodeTorrent(const TorrentMeta& meta) {
  if (meta.Files.empty() || meta.Pieces.empty()) return std::string();
  // Copied info bytes keep the encoding they were read with; texts written after the
  // "encoding" key must then be in that encoding too.
  const bool ansi = !meta.RawInfo.empty() && meta.InfoEncoding == kEncodingAnsi;
  auto later = [ansi](const std::string& t) { return ansi ? plat::Utf8ToCp1251(t) : t; };
  // The keys below are in sorted order too. It also puts "encoding" ahead of "info", so the reader
  // knows the encoding before it meets the names.
  std::string out = "d";
  if (!meta.Announce.empty()) {
    Bencode_WriteString(out, "announce");
    Bencode_WriteString(out, meta.Announce);
  }
  if (!meta.AnnounceList.empty()) {
    Bencode_WriteString(out, "announce-list");
    // All addresses are written as a single tier: the outer list holds one inner list.
    out.append("ll");
    for (const std::string& u : meta.AnnounceList) Bencode_WriteString(out, u);
    out.append("ee");
  }
  if (!meta.Comment.empty()) {
    Bencode_WriteString(out, "comment");
    Bencode_WriteString(out, meta.Comment);
  }
  if (!meta.CreatedBy.empty()) {
    Bencode_WriteString(out, "created by");
    Bencode_WriteString(out, meta.CreatedBy);
  }
  Bencode_WriteString(out, "creation date");
  Bencode_WriteInteger(out, meta.CreationDate);
  Bencode_WriteString(out, "encoding");
  Bencode_WriteString(out, ansi ? "ansi" : "UTF-8");
  Bencode_WriteString(out, "info");
  if (!meta.RawInfo.empty()) out.append(meta.RawInfo);
  else WriteInfoFromFields(out, meta);
  if (!meta.Publisher.empty()) {
    Bencode_WriteString(out, "publisher");
    Bencode_WriteString(out, later(meta.Publisher));
  }
  if (!meta.PublisherUrl.empty()) {
    Bencode_WriteString(out, "publisher-url");
    Bencode_WriteString(out, later(meta.PublisherUrl));
  }
  out.push_back('e');
  return out;
}

int TorrentFiles_SaveTorrent(const std::string& path, const TorrentMeta& meta) {
  std::string bytes = TorrentFiles_EncodeTorrent(meta);
  // An empty result means there is nothing valid to write, so the target is not touched.
  if (bytes.empty()) return 0;
  return plat::WriteFileAtomic(path, bytes) ? 1 : 0;
}
