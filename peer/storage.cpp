// Piece verification, the piece cache and the data files.
#include <algorithm>
#include <cstring>

#include "core/globals.h"
#include "core/misc.h"
#include "peer/engine.h"
#include "platform/files.h"
#include "platform/hash.h"
#include "platform/text.h"

namespace {

// Moves pieces between memory and the torrent's files and keeps recently read ones cached. A
// received piece passes through Peer_CheckPieceComplete, which tests its size and SHA1, into
// Peer_StorePiece, which writes it, marks it in the bitfield and queues HAVE messages. Reads go
// the other way: Peer_BlockBytes and Peer_ReadBlock try PieceCache first, then load and hash the
// whole piece from disk. Both directions use MapPiece to cut a piece into file ranges and share
// the handles in OpenFiles. A failed write, or a hash mismatch on reading, closes the piece's
// files and sets StateError.
struct FileShare {
  size_t file = 0;
  int64_t position = 0;  // in the file
  int64_t bytes = 0;
};

// The files holding bytes of the piece, in order; false when the shares overrun `limit`.
bool MapPiece(const NetTorrent& t, int32_t piece, int64_t limit, std::vector<FileShare>& out) {
  out.clear();
  const int64_t P = t.PieceLength;
  int64_t total = 0;
  for (size_t i = 0; i < t.Content.Files.size(); ++i) {
    const FileEntry& f = t.Content.Files[i];
    if (f.FirstPiece > piece || piece > f.LastPiece) continue;
    // g is where the file starts inside its first piece and h is where it ends inside its last.
    // With P = 100, F = 2, g = 30, L = 4, h = 50 the file has 70 + 100 + 50 = 220 bytes: piece 2
    // maps to position 0 for 70 bytes, piece 3 to position 70 for 100, piece 4 to position 170 for
    // 50.
    const int64_t F = f.FirstPiece, L = f.LastPiece, g = f.OffsetInFirstPiece,
                  h = f.BytesInLastPiece;
    FileShare s;
    s.file = i;
    // A file inside a single piece has both offsets in that piece, so g = 30 and h = 80 give 50
    // bytes.
    if (F == L) {
      s.position = 0;
      s.bytes = h - g;
    } else if (piece == F) {
      s.position = 0;
      s.bytes = P - g;
    } else if (piece == L) {
      s.position = (piece - F) * P - g;
      s.bytes = h;
    } else {
      s.position = (piece - F) * P - g;
      s.bytes = P;
    }
    // Empty files share piece numbers with their neighbours but own no bytes, so they are left out
    // instead of failing the range check below.
    if (s.bytes <= 0 || f.Size <= 0) continue;
    if (s.position < 0 || s.position + s.bytes > f.Size) return false;
    // The callers advance through one buffer by the sum of the shares, so the sum must stay within
    // the size they passed.
    if (total + s.bytes > limit) return false;
    total += s.bytes;
    out.push_back(s);
  }
  return true;
}

// Handle is the index in OpenFiles plus one, so 0 means not open. A stale handle, beyond the
// vector or pointing at a closed file, also gives null, and the callers then reopen the file.
plat::File* OpenedFile(NetTorrent& t, FileEntry& f) {
  if (f.Handle <= 0 || static_cast<size_t>(f.Handle) > t.OpenFiles.size()) return nullptr;
  plat::File& h = t.OpenFiles[static_cast<size_t>(f.Handle - 1)];
  return h.IsOpen() ? &h : nullptr;
}

void CloseFile(NetTorrent& t, size_t i) {
  FileEntry& f = t.Content.Files[i];
  // OpenFiles is grown only when a piece is first stored or read, so it can be shorter than the
  // file list here.
  if (i < t.OpenFiles.size()) t.OpenFiles[i].Close();
  f.Handle = 0;
  f.OpenForWrite = 0;
}

void CloseShares(NetTorrent& t, const std::vector<FileShare>& shares) {
  for (const FileShare& s : shares) CloseFile(t, s.file);
}

void ErrorBalloon(const std::string& text) {
  if (Peer_Hooks().QueueBalloon) Peer_Hooks().QueueBalloon(kAppTitle, text, 3);
}

void Log(const std::string& text, int image) {
  if (Peer_Hooks().Log) Peer_Hooks().Log(text, image);
}

std::string FolderOf(const std::string& path) {
  size_t s = path.rfind('/');
  return s == std::string::npos ? std::string() : path.substr(0, s + 1);
}

}  // namespace

// The torrent's names are checked, not the folders on the disk: a link the user put inside the
// save folder is followed (a torrent made of a folder with links seeds from that folder), while
// the program itself never makes one and never deletes through one.
std::string Peer_SafeFilePath(const TorrentContent& c, const FileEntry& f) {
  const std::string& rel = f.RelPath;
  if (rel.empty() || rel[0] == '/' || c.SavePath.empty()) return "";
  size_t start = 0;
  // The bound includes rel.size() so that a trailing slash is caught: for "a/" the second turn
  // starts at 2, finds an empty part and refuses the path. Without one, start ends at size + 1 and
  // the loop stops.
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    std::string_view part(rel.data() + start, slash - start);
    if (part.empty() || part == "." || part == ".." ||
        part.find('\0') != std::string_view::npos)
      return "";
    start = slash + 1;
  }
  std::string base = c.SavePath;
  if (base.back() != '/') base += '/';
  return base + plat::DiskRelativePath(rel);
}

void Peer_CloseFiles(NetTorrent& t) {
  for (size_t i = 0; i < t.Content.Files.size(); ++i) CloseFile(t, i);
}

namespace {

// Empty files own no bytes of any piece, so storing never touches them; a finished torrent must
// still have every one of its files on disk.
void CreateEmptyFiles(NetTorrent& t) {
  for (FileEntry& f : t.Content.Files) {
    if (f.Size != 0) continue;
    std::string full = Peer_SafeFilePath(t.Content, f);
    // A size of -1 is taken as a missing file. A file that exists is left alone whatever its size,
    // so nothing of the user's is overwritten.
    if (full.empty() || plat::FileSize(full) != -1) continue;
    if (Misc_CreateFileFolders(full) && Misc_PreallocateFile(full, 0)) {
      f.Created = 1;
    } else {
      Log("Ошибка торрента '" + t.Name + "'.    Ошибка при создании файла '" + full + "'", 25);
    }
  }
}

}  // namespace

// Returns 0 when the piece is stored, 1 on a file error, which also sets StateError, and 3 when
// the shares do not fit in count, in which case nothing was touched. The hash is not checked here;
// the caller must have done that.
int Peer_StorePiece(NetworkContext& ctx, NetTorrent& t, int32_t piece, const uint8_t* bytes,
                    int64_t count) {
  std::vector<FileShare> shares;
  if (!MapPiece(t, piece, count, shares)) return 3;
  if (t.OpenFiles.size() < t.Content.Files.size()) t.OpenFiles.resize(t.Content.Files.size());
  int64_t total = 0;
  // Closes the files of the whole piece, including those already written. Their bytes stay on
  // disk, but the bitfield is not yet changed, so the piece still counts as missing.
  auto fail = [&] {
    CloseShares(t, shares);
    t.State = StateError;
    return 1;
  };
  for (const FileShare& s : shares) {
    FileEntry& f = t.Content.Files[s.file];
    plat::File* h = OpenedFile(t, f);
    if (!h) f.Handle = 0;
    // A handle opened by Peer_ReadBlock is read-only; it is closed here so that the code below
    // opens the file again for writing.
    if (h && !f.OpenForWrite) {
      CloseFile(t, s.file);
      h = nullptr;
    }
    if (!h) {
      std::string full = Peer_SafeFilePath(t.Content, f);
      if (full.empty()) {
        Log("Ошибка торрента '" + t.Name + "'.    Ошибка при создании папки торрента '" +
                t.Content.SavePath + "'.", 25);
        ErrorBalloon("Ошибка торрента '" + t.Name + "'.\nОшибка при создании папки торрента!");
        return fail();
      }
      int64_t size = plat::FileSize(full);
      if (size == -1) {
        if (!Misc_CreateFileFolders(full)) {
          Log("Ошибка торрента '" + t.Name + "'.    Ошибка при создании папки торрента '" +
                  FolderOf(full) + "'.", 25);
          ErrorBalloon("Ошибка торрента '" + t.Name + "'.\nОшибка при создании папки торрента!");
          return fail();
        }
        if (!Misc_PreallocateFile(full, f.Size)) {
          Log("Ошибка торрента '" + t.Name + "'.    Ошибка при создании файла '" + full + "'", 25);
          ErrorBalloon("Ошибка торрента '" + t.Name + "'.\nОшибка при создании файла '" +
                       f.RelPath + "'");
          return fail();
        }
        f.Created = 1;
        // The size is read back after preallocation, so a new file must pass the same check as one
        // that was there before.
        size = plat::FileSize(full);
      }
      // An existing file of another size is never cut or extended, since it may not belong to this
      // torrent's data.
      if (size != f.Size) {
        Log("Ошибка торрента '" + t.Name + "'.    Ошибка размера файла '" + full + "'  На диске " +
                Misc_FormatSize(size, 2) + "Должно быть " + Misc_FormatSize(f.Size, 2), 25);
        ErrorBalloon("Ошибка торрента '" + t.Name + "'.\nОшибка размера файла '" + f.RelPath + "'");
        return fail();
      }
      plat::File& slot = t.OpenFiles[s.file];
      if (!slot.Open(full, plat::File::ReadWrite)) {
        Log("Файл '" + f.RelPath + "' торрента '" + t.Name +
                "' - не удалось открыть файл открыт для чтения и записи", 37);
        return fail();
      }
      f.Handle = static_cast<int64_t>(s.file) + 1;
      f.OpenForWrite = 1;
      h = &slot;
    }
    // A short write (full disk) is a file error, never a stored piece.
    if (h->WriteAt(s.position, bytes + total, s.bytes) != s.bytes) {
      Log("Ошибка торрента '" + t.Name + "'.    Ошибка при записи в файл '" +
              Peer_SafeFilePath(t.Content, f) + "'", 25);
      ErrorBalloon("Ошибка торрента '" + t.Name + "'.\nОшибка при записи в файл '" + f.RelPath + "'");
      return fail();
    }
    f.BytesWritten += s.bytes;
    total += s.bytes;
  }
  // Set only after every share was written, so a failure halfway never announces or counts the
  // piece. PiecesDone is recounted from the bitfield, so setting a bit twice cannot inflate it.
  Bitfield_Set(t.Content.Bitfield, piece, 1);
  t.Content.PiecesDone = Bitfield_CountSet(t.Content.Bitfield, t.Content.PieceCount);
  t.Content.BytesDone += total;
  for (PeerLink& l : t.PeerLinks)
    if (l.Connection) Peer_QueueMessage(ctx, t, l, Peer_BuildHave(piece));
  if (Peer_Hooks().PieceStored) Peer_Hooks().PieceStored(t);
  if (t.Content.PiecesDone >= t.Content.PieceCount) {
    CreateEmptyFiles(t);
    t.State = StateSeeding;
    // Seeding needs no more blocks, so the requests still open are taken out of both counters:
    // once per block from RequestsInFlight, once per asking link from InFlight. When
    // Peer_CheckPieceComplete is the caller, it has already cleared the blocks of the stored
    // piece, so they are not subtracted again.
    for (ActivePiece& p : t.ActivePieces)
      for (Block& b : p.Blocks) {
        if (b.Connection && !b.HasData && t.RequestsInFlight > 0) t.RequestsInFlight--;
        b.HasData = false;
        for (ConnId c : b.Outstanding) {
          auto it = ctx.LinkByConn.find(c);
          if (it != ctx.LinkByConn.end() && it->second.second->InFlight > 0)
            it->second.second->InFlight--;
        }
        b.Outstanding.clear();
      }
    if (Peer_Hooks().QueueBalloon)
      Peer_Hooks().QueueBalloon(kAppTitle, "Скачан торрент '" + t.Name + "'", 1);
  }
  return 0;
}

// Does nothing until the last block is in. After a failed check the record stays in ActivePieces
// with its blocks reset, ready to be requested again; after a store attempt it is erased.
void Peer_CheckPieceComplete(NetworkContext& ctx, NetTorrent& t, ActivePiece& p) {
  for (const Block& b : p.Blocks)
    if (!b.HasData) return;
  const int32_t piece = p.Piece;
  // The blocks were copied into the piece's own buffer as they came.
  const uint8_t* buf = p.Bytes.Data.get();
  int64_t total = 0;
  bool fits = true;
  uint32_t sender = 0;
  bool several = false;
  for (Block& b : p.Blocks) {
    // Finds out whether one address sent everything. Senders A, A, A leave several false; A, B, A
    // set it, and then no single peer can be blamed. FromIp is cleared in the same pass, so the
    // next attempt starts without old senders.
    if (!sender)
      sender = b.FromIp;
    else if (b.FromIp != sender)
      several = true;
    b.FromIp = 0;
    if (!buf || b.Offset < 0 || static_cast<int64_t>(b.Offset) + b.Length > p.Bytes.Size)
      fits = false;
    b.HasData = false;
    b.Connection = 0;
    b.RequestTime = 0;
    b.Outstanding.clear();
    total += b.Length;
  }
  bool last = piece + 1 == t.Content.PieceCount;
  // Only the last piece may be shorter than PieceLength. With pieces of 100 bytes and a total of
  // 250, pieces 0 and 1 must add up to 100, while piece 2 passes with 50. The bounds on piece also
  // protect the PieceHashes lookup below.
  if (!fits || piece >= t.Content.PieceCount ||
      piece >= static_cast<int32_t>(t.PieceHashes.size()) ||
      !(total == t.PieceLength || (last && total < t.PieceLength))) {
    t.WastedBytes += total;
    return;
  }
  std::string hex = plat::Sha1Hex(
      std::string_view(reinterpret_cast<const char*>(buf), static_cast<size_t>(total)));
  std::string want = plat::AsciiLower(t.PieceHashes[static_cast<size_t>(piece)]);
  if (hex != want) {
    t.WastedBytes += total;
    Log("При приеме части " + std::to_string(piece) + " торрента '" + t.Name +
            "' произошла ошибка: - не совпал SHA1 хеш с ожидаемым!", 37);
    // One sender: the failure is its own. Several: the piece comes again from one peer only.
    p.Pinned = 1;
    // Zero means that no peer is chosen yet; OnPiece turns other addresses away only once this is
    // set.
    p.PinnedIp = 0;
    if (sender && !several) Peer_BlameBadPiece(ctx, t, sender);
    return;
  }
  // The piece record goes whatever the store gives; the caller's `p` is invalid afterwards.
  Peer_StorePiece(ctx, t, piece, buf, total);
  // Erased after the store, because buf points into p.Bytes and would be freed with the record.
  for (auto it = t.ActivePieces.begin(); it != t.ActivePieces.end(); ++it)
    if (&*it == &p) {
      t.ActivePieces.erase(it);
      break;
    }
}

// The front of the list is the piece used last and the back is dropped first. With capacity 3 and
// pieces 7, 5, 2 cached, adding 9 leaves 9, 7, 5. A piece already present is only moved to the
// front and the new bytes are discarded.
void Peer_CachePiece(NetTorrent& t, int32_t piece, std::vector<uint8_t> bytes) {
  for (auto it = t.PieceCache.begin(); it != t.PieceCache.end(); ++it)
    if (it->Piece == piece) {
      if (it != t.PieceCache.begin()) t.PieceCache.splice(t.PieceCache.begin(), t.PieceCache, it);
      return;
    }
  t.PieceCache.push_front({piece, std::move(bytes)});
  // At least one entry is kept even with a capacity of 0, because Peer_BlockBytes looks up the
  // piece again right after Peer_ReadBlock has cached it.
  size_t cap = static_cast<size_t>(std::max(t.CacheCapacity, 1));
  while (t.PieceCache.size() > cap) t.PieceCache.pop_back();
}

// Returns 1 when served, 0 when the piece is not cached and -1 when it is cached but the range
// leaves it. On -1 Peer_ReadBlock gives up without going to disk.
int Peer_CacheReadBlock(NetTorrent& t, int32_t piece, int32_t begin, int32_t length,
                        std::vector<uint8_t>& out) {
  for (auto it = t.PieceCache.begin(); it != t.PieceCache.end(); ++it) {
    if (it->Piece != piece) continue;
    if (begin < 0 || length <= 0 ||
        static_cast<int64_t>(begin) + length > static_cast<int64_t>(it->Data.size()))
      return -1;
    out.assign(it->Data.begin() + begin, it->Data.begin() + begin + length);
    if (it != t.PieceCache.begin()) t.PieceCache.splice(t.PieceCache.begin(), t.PieceCache, it);
    return 1;
  }
  return 0;
}

bool Peer_ReadBlock(NetworkContext& ctx, NetTorrent& t, int32_t piece, int32_t begin,
                    int32_t length, std::vector<uint8_t>& out) {
  (void)ctx;
  out.clear();
  if (t.PieceLength < 1 || t.PieceLength > 67108864) return false;
  int r = Peer_CacheReadBlock(t, piece, begin, length, out);
  if (r == 1) return true;
  if (r < 0) return false;
  int64_t size = Peer_PieceSize(t, piece);
  // Peer_PieceSize gives 0 for an index outside the torrent, so a bad piece fails here too, and
  // the later index into PieceHashes cannot be negative.
  if (begin < 0 || length <= 0 || static_cast<int64_t>(begin) + length > size) return false;
  if (piece >= static_cast<int32_t>(t.PieceHashes.size())) return false;
  std::vector<FileShare> shares;
  if (!MapPiece(t, piece, t.PieceLength, shares)) return false;
  if (t.OpenFiles.size() < t.Content.Files.size()) t.OpenFiles.resize(t.Content.Files.size());
  // Only the real bytes of the piece are cached; the tail of a short last piece stays zero.
  std::vector<uint8_t> buf(static_cast<size_t>(size), 0);
  int64_t total = 0;
  std::string lastRel;
  for (const FileShare& s : shares) {
    FileEntry& f = t.Content.Files[s.file];
    lastRel = f.RelPath;
    plat::File* h = OpenedFile(t, f);
    if (!h) {
      f.Handle = 0;
      std::string full = Peer_SafeFilePath(t.Content, f);
      int64_t disk = full.empty() ? -1 : plat::FileSize(full);
      // Checked only when the file has to be opened; -1 covers both a missing file and a refused
      // path. Unlike storing, reading never creates anything.
      if (disk != f.Size) {
        Log("Файл '" + f.RelPath + "' торрента '" + t.Name +
                "' отсутствует или имеет некорректный размер.", 25);
        ErrorBalloon("Ошибка торрента '" + t.Name +
                     "'.\nОтсутствует или имеет некорректный размер, файл '" + f.RelPath + "'.");
        CloseShares(t, shares);
        t.State = StateError;
        return false;
      }
      plat::File& slot = t.OpenFiles[s.file];
      if (!slot.Open(full, plat::File::Read)) {
        CloseShares(t, shares);
        t.State = StateError;
        return false;
      }
      f.Handle = static_cast<int64_t>(s.file) + 1;
      f.OpenForWrite = 0;
      h = &slot;
    }
    // MapPiece was limited by PieceLength, but buf has the real size of the piece, which is
    // smaller for a short last one. This keeps ReadAt inside the buffer.
    if (total + s.bytes > size) return false;
    int64_t got = h->ReadAt(s.position, buf.data() + total, s.bytes);
    if (got < 0) got = 0;
    total += got;
    // A short read leaves total below size, so the call fails just after the loop without setting
    // StateError.
    if (got != s.bytes) break;
  }
  if (total != size) return false;
  std::string hex = plat::Sha1Hex(
      std::string_view(reinterpret_cast<const char*>(buf.data()), static_cast<size_t>(total)));
  // The hash covers the whole piece even when a small block was asked for. If the piece spans
  // several files, the message can name only the last one read.
  if (hex != plat::AsciiLower(t.PieceHashes[static_cast<size_t>(piece)])) {
    Log("В файле '" + lastRel + "' торрента '" + t.Name + "' не совпала SHA1 сумма с ожидаемой!",
        25);
    ErrorBalloon("Ошибка торрента '" + t.Name + "'.\nОшибка SHA1 в файле '" + lastRel + "'.");
    CloseShares(t, shares);
    t.State = StateError;
    return false;
  }
  // Copied before buf is moved into the cache, which leaves buf unusable.
  out.assign(buf.begin() + begin, buf.begin() + begin + length);
  Peer_CachePiece(t, piece, std::move(buf));
  return true;
}

// Returns a pointer into the cache entry, not a copy. It stays valid only while the entry is
// cached, so use it before another piece is cached. Null means a bad range or a failed read.
const uint8_t* Peer_BlockBytes(NetworkContext& ctx, NetTorrent& t, int32_t piece, int32_t begin,
                               int32_t length) {
  auto cached = [&]() -> const uint8_t* {
    for (auto it = t.PieceCache.begin(); it != t.PieceCache.end(); ++it) {
      if (it->Piece != piece) continue;
      if (begin < 0 || length <= 0 ||
          static_cast<int64_t>(begin) + length > static_cast<int64_t>(it->Data.size()))
        return nullptr;
      // Splicing relinks the list node without moving its bytes, and afterwards the wanted piece
      // is at the front in either case.
      if (it != t.PieceCache.begin()) t.PieceCache.splice(t.PieceCache.begin(), t.PieceCache, it);
      return t.PieceCache.front().Data.data() + begin;
    }
    return nullptr;
  };
  if (const uint8_t* p = cached()) return p;
  // Not cached (or not servable): the full read checks the piece and caches it.
  std::vector<uint8_t> block;
  if (!Peer_ReadBlock(ctx, t, piece, begin, length, block)) return nullptr;
  return cached();
}

// Gives up everything conn still holds in the torrent's active pieces. The link may already be
// gone from LinkByConn; then only the blocks and the torrent's counter are corrected.
void Peer_ReleaseBlocks(NetworkContext& ctx, NetTorrent& t, ConnId conn) {
  PeerLink* l = nullptr;
  auto it = ctx.LinkByConn.find(conn);
  if (it != ctx.LinkByConn.end()) l = it->second.second;
  for (ActivePiece& p : t.ActivePieces) {
    for (Block& b : p.Blocks) {
      auto o = std::find(b.Outstanding.begin(), b.Outstanding.end(), conn);
      if (o != b.Outstanding.end()) {
        b.Outstanding.erase(o);
        if (l && l->InFlight > 0) l->InFlight--;
      }
      if (b.Connection != conn) continue;
      // Only a request still open counts against the torrent; a received block is just lost.
      if (!b.HasData && t.RequestsInFlight > 0) t.RequestsInFlight--;
      b.Connection = 0;
      b.RequestTime = 0;
      b.HasData = false;
      b.FromIp = 0;
      // Endgame duplicates elsewhere keep their requests; the block may still come from them.
      if (!b.Outstanding.empty()) {
        // The first remaining asker becomes the owner with a fresh request time. For a block
        // without data, Connection 5, Outstanding {5, 8} and RequestsInFlight 10, releasing 5
        // lowers the counter to 9, makes 8 the owner and raises it to 10 again.
        b.Connection = b.Outstanding.front();
        b.RequestTime = ctx.Clock;
        t.RequestsInFlight++;
      }
    }
  }
}
