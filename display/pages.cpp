/*
 * Fills the detail pages below the torrent list from snapshots handed in by the caller: each fill
 * function brings the row count in line, formats the texts and sets them cell by cell. The files
 * and pieces pages also keep a byte block per row, from which their map cells are drawn; these
 * blocks are rewritten under a mutex, and a row is redrawn when its block changed. Without a
 * snapshot, a valid row or a found torrent, a page is emptied. The formatting functions touch no
 * window, and Pages_InstallHooks connects the fill functions to the refresh code.
 */
#include "display/pages.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/globals.h"
#include "core/misc.h"
#include "display/piece_bars.h"
#include "display/refresh.h"
#include "display/speed_graph.h"
#include "display/torrent_rows.h"
#include "common/ids.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "platform/ui/ui.h"

// One block per file row, guarded by FilesItemDataMutex: a 4-byte piece count, then one bit per
// piece, lowest bit first, counted from the file's own first piece.
std::vector<std::vector<uint8_t>> FilesItemData;
// One block per piece row, guarded by PiecesItemDataMutex: a 4-byte block count, then one state
// byte per block.
std::vector<std::vector<uint8_t>> PiecesItemData;
int32_t FilesPageLastRow = 0;
int32_t PiecesPageLastRow = 0;

using plat::Decimal;

// Reads the count that PutCount stored at the front of a block; a block too short to hold one
// counts as empty.
int32_t ItemData_Count(const std::vector<uint8_t>& block) {
  if (block.size() < 4) return 0;
  int32_t n;
  std::memcpy(&n, block.data(), 4);
  return n;
}

namespace {

// Appends or removes rows at the end until the list has `wanted`; the item data of removed rows
// go with them. 1 when the row count changed.
int Reconcile(int list, size_t wanted, std::vector<std::vector<uint8_t>>* itemData) {
  int n = ui::ListRowCount(list);
  const int t = static_cast<int>(wanted);
  // Done even when the row count already fits, because the callers index the item data by row
  // right afterwards. A caller that passes item data must hold its mutex.
  if (itemData && itemData->size() != wanted) itemData->resize(wanted);
  if (n == t) return 0;
  while (n < t) {
    ui::ListAppendRow(list);
    ++n;
  }
  while (n > t) ui::ListDeleteRow(list, --n);
  return 1;
}

// Writes into `block`, growing or shrinking it to `size` bytes; remembers whether any byte
// changed.
struct BlockWriter {
  std::vector<uint8_t>& block;
  bool changed = false;
  // Must run before Put, which does not check its index. A new size zeroes the whole block and
  // counts as a change, even if the bytes written later are all zero.
  void Size(size_t size) {
    if (block.size() != size) {
      block.assign(size, 0);
      changed = true;
    }
  }
  void Put(size_t at, uint8_t v) {
    if (block[at] != v) {
      block[at] = v;
      changed = true;
    }
  }
};

void PutCount(BlockWriter& w, int32_t n) {
  uint8_t b[4];
  std::memcpy(b, &n, 4);
  for (size_t i = 0; i < 4; ++i) w.Put(i, b[i]);
}

}  // namespace

// Cuts the file's pieces out of the torrent's bitfield, shifted so that piece `first` becomes bit
// 0, and counts those present. The caller holds FilesItemDataMutex and has sized FilesItemData.
// Returns 1 when the stored block changed; on a bad argument it returns 0 and leaves `count`
// untouched.
int OutGui_ExtractFilePieces(const std::vector<uint8_t>& bitfield, int64_t pieceBytes, int i,
                             int32_t first, int32_t last, int32_t* count) {
  if (pieceBytes <= 0 || i < 0 || static_cast<size_t>(i) >= FilesItemData.size()) return 0;
  // Bytes beyond the bitfield's real end are never read, whichever of the two lengths is the
  // shorter.
  const int64_t l = std::min<int64_t>(pieceBytes, static_cast<int64_t>(bitfield.size()));
  const int64_t n = std::max<int64_t>(1, static_cast<int64_t>(last) - first + 1);
  BlockWriter w{FilesItemData[static_cast<size_t>(i)]};
  // At least three zero bytes follow the used bits: 11 pieces need 2 bytes and get 11 / 8 + 4 = 5,
  // so the block is 9 bytes with its count.
  const size_t bitBytes = static_cast<size_t>(n / 8 + 4);
  w.Size(bitBytes + 4);
  PutCount(w, static_cast<int32_t>(n));
  auto byteAt = [&](int64_t k) -> uint8_t { return k >= 0 && k < l ? bitfield[k] : 0; };
  // Output byte k holds pieces first + 8k .. first + 8k + 7; pieces past the last one that the
  // bitfield holds read as missing.
  const int64_t lastHeld = std::min<int64_t>(last, 8 * l - 1);
  // For pieces 10 to 20, s is 2 and a is 1: output byte 0 joins the upper six bits of bitfield
  // byte 1 with the lower two of byte 2, which are pieces 10 to 17.
  const int s = first >= 0 ? first % 8 : 0;
  const int64_t a = first >= 0 ? first / 8 : 0;
  int32_t present = 0;
  for (size_t k = 0; k < bitBytes; ++k) {
    uint8_t v = 0;
    if (first >= 0 && first + 8 * static_cast<int64_t>(k) <= lastHeld) {
      const int64_t at = a + static_cast<int64_t>(k);
      v = s == 0 ? byteAt(at)
                 : static_cast<uint8_t>((byteAt(at) >> s) | (byteAt(at + 1) << (8 - s)));
      // Bits of pieces past the last held one are not the file's.
      const int64_t bitsLeft = lastHeld - (first + 8 * static_cast<int64_t>(k)) + 1;
      // In the same example output byte 1 starts at piece 18, so bitsLeft is 3 and the mask 7
      // keeps pieces 18 to 20. Without it the next file's pieces would show in this map.
      if (bitsLeft < 8) v &= static_cast<uint8_t>((1u << bitsLeft) - 1);
    }
    w.Put(4 + k, v);
    const int64_t inFile = std::clamp<int64_t>(n - 8 * static_cast<int64_t>(k), 0, 8);
    present += std::popcount(static_cast<unsigned>(v & ((1u << inFile) - 1)));
  }
  if (count) *count = present;
  return w.changed ? 1 : 0;
}

// The folder part is cut off first, so that a dot in a folder name is not taken for an extension:
// "a.b/readme" gives an empty text, "a.b/x.tar.gz" gives "gz".
std::string Pages_FileExtension(const std::string& relPath) {
  size_t slash = relPath.find_last_of('/');
  std::string name = slash == std::string::npos ? relPath : relPath.substr(slash + 1);
  size_t dot = name.find_last_of('.');
  return dot == std::string::npos ? "" : name.substr(dot + 1);
}

// Column 6 stays empty here because it is the drawn map cell. `present` comes from
// OutGui_ExtractFilePieces, which uses the same piece count as column 5.
std::array<std::string, 8> Pages_FileRowTexts(const FileEntry& f, int index, int32_t present) {
  static const char* const kPriorities[] = {"Нормальный", "Высокий", "Низкий", "Пропуск файла"};
  std::array<std::string, 8> t;
  t[0] = f.RelPath;
  t[1] = Decimal(static_cast<int64_t>(index) + 1);
  t[2] = Misc_FormatSize(f.Size, 2);
  t[3] = Misc_FormatSize(std::max<int64_t>(f.BytesWritten, 0), 2);
  // Handled apart because BytesWritten is the divisor below; an empty file shows as complete.
  if (f.BytesWritten < 1) {
    t[4] = f.Size == 0 ? "100.0" : "0.0";
  } else {
    float r = static_cast<float>(f.Size) / static_cast<float>(f.BytesWritten);
    // The ratio is size over written, so it is inverted here: 200 bytes with 50 written give 4,
    // and 1000 / 4 / 10 is 25.0. The test keeps a zero size from becoming a divisor.
    t[4] = r > 0 ? OutGui_FormatFixed(1000.0f / r / 10.0f, 1) : "0.0";
  }
  int64_t n = std::max<int64_t>(1, static_cast<int64_t>(f.LastPiece) - f.FirstPiece + 1);
  t[5] = Decimal(present) + " (" + Decimal(n) + ")";
  t[7] = f.Priority < 4 ? kPriorities[f.Priority] : "";
  return t;
}

int OutGui_GetItemImage(int list, int row) { return ui::ListGetImage(list, row); }

void OutGui_SetItemImage(int list, int row, int image) {
  // The layer's own image numbers (flags) lie above 16 bits; only list indices are read as 16-bit.
  int v = image >= ui::kFirstLayerImage ? image : static_cast<int16_t>(image);
  ui::ListSetImage(list, row, v < -1 ? -1 : v);
}

void OutGui_SetFileTypeIcon(int list, int row, const std::string& extension) {
  if (list <= 0 || row < 0 || extension.empty()) return;
  int index = ui::ListExtensionIcon(list, extension);
  // The layer's image numbers lie above 16 bits: set as given, never cut to a list index.
  if (index >= 0 && index != OutGui_GetItemImage(list, row)) ui::ListSetImage(list, row, index);
}

// If the mutex is not had in time, rows and item data both stay as they were, so the two keep
// matching until a later call succeeds.
void OutGui_FillFilesPage(const PieceMapCopy* m, int32_t row, int found) {
  const int list = FilesListView;
  if (!m || row < 0 || !found) {
    if (ui::ListRowCount(list) > 0 && Misc_TryLockMutexTimeout(FilesItemDataMutex, 400)) {
      FilesItemData.clear();
      FilesItemDataMutex.unlock();
      ui::ListClear(list);
    }
  } else if (Misc_TryLockMutexTimeout(FilesItemDataMutex, 100)) {
    const size_t f = m->Files.size();
    Reconcile(list, f, &FilesItemData);
    std::vector<int32_t> present(f, 0);
    std::vector<uint8_t> changed(f, 0);
    // Rounded up without the bitfield's spare last byte: 17 pieces give 3.
    const int64_t pieceBytes = (static_cast<int64_t>(m->PieceCount) + 7) / 8;
    for (size_t i = 0; i < f; ++i) {
      const FileEntry& e = m->Files[i];
      changed[i] = static_cast<uint8_t>(OutGui_ExtractFilePieces(
          m->Bitfield, pieceBytes, static_cast<int>(i), e.FirstPiece, e.LastPiece, &present[i]));
    }
    // The remaining work needs just the snapshot and the two local arrays, so the mutex is not
    // held through the many list calls.
    FilesItemDataMutex.unlock();
    for (size_t i = 0; i < f; ++i) {
      const FileEntry& e = m->Files[i];
      const int r = static_cast<int>(i);
      std::string ext = Pages_FileExtension(e.RelPath);
      if (ext.empty())
        OutGui_SetItemImage(list, r, -1);
      else
        OutGui_SetFileTypeIcon(list, r, ext);
      auto texts = Pages_FileRowTexts(e, r, present[i]);
      for (int c = 0; c < 8; ++c)
        if (c != 6) ui::ListSetText(list, r, c, texts[static_cast<size_t>(c)]);
      // The map cell is drawn from the item data, which the list does not see change.
      if (changed[i]) ui::ListRedrawRow(list, r);
    }
  }
  // A different `row` redraws the first line even if no block changed. This also runs after the
  // page was emptied or the lock was missed.
  if (row != FilesPageLastRow) ui::ListRedrawRow(list, 0);
  FilesPageLastRow = row;
}

// Column 3 stays empty because it is the drawn block map; column 4 counts the blocks in state 2,
// received.
std::array<std::string, 6> Pages_PieceRowTexts(const PieceRow& p) {
  std::array<std::string, 6> t;
  t[0] = Decimal(p.Piece);
  t[1] = Misc_FormatSize(p.Size, 2);
  t[2] = Decimal(p.BlockCount);
  t[4] = Decimal(std::count(p.BlockStates.begin(), p.BlockStates.end(), uint8_t{2}));
  t[5] = Decimal(p.PeersWithPiece);
  return t;
}

// Works like OutGui_FillFilesPage, with its own mutex and one byte per block in place of one bit
// per piece.
void OutGui_FillPiecesPage(const std::list<PieceRow>* rows, int32_t row, int found) {
  const int list = PieceListView;
  if (!rows || row < 0 || !found) {
    if (ui::ListRowCount(list) > 0 && Misc_TryLockMutexTimeout(PiecesItemDataMutex, 400)) {
      PiecesItemData.clear();
      PiecesItemDataMutex.unlock();
      ui::ListClear(list);
    }
  } else if (Misc_TryLockMutexTimeout(PiecesItemDataMutex, 100)) {
    Reconcile(list, rows->size(), &PiecesItemData);
    std::vector<uint8_t> changed(rows->size(), 0);
    size_t j = 0;
    for (const PieceRow& p : *rows) {
      // A negative count becomes 0, which leaves a block of just the 4 count bytes; 16 blocks give
      // 20 bytes.
      const int32_t b = std::max<int32_t>(0, p.BlockCount);
      BlockWriter w{PiecesItemData[j]};
      w.Size(static_cast<size_t>(b) + 4);
      PutCount(w, b);
      // States missing from a short BlockStates are stored as 0, free, so that the block is as
      // long as its count says.
      for (int32_t k = 0; k < b; ++k)
        w.Put(4 + static_cast<size_t>(k),
              static_cast<size_t>(k) < p.BlockStates.size() ? p.BlockStates[k] : 0);
      changed[j++] = w.changed;
    }
    PiecesItemDataMutex.unlock();
    j = 0;
    for (const PieceRow& p : *rows) {
      const int r = static_cast<int>(j);
      auto texts = Pages_PieceRowTexts(p);
      for (int c = 0; c < 6; ++c)
        if (c != 3) ui::ListSetText(list, r, c, texts[static_cast<size_t>(c)]);
      if (changed[j++]) ui::ListRedrawRow(list, r);
    }
  }
  if (row != PiecesPageLastRow) ui::ListRedrawRow(list, 0);
  PiecesPageLastRow = row;
}

// ---- general, trackers and peers pages ----------------------------------------------------

int Pages_GeneralControl(int k) { return k < 2 ? AvailabilityPercent + k : InfoFirstValue + k - 2; }

std::array<std::string, kGeneralTextCount> Pages_GeneralTexts(const TorrentDetails& d) {
  auto size2 = [](int64_t v) { return Misc_FormatSize(v, 2); };
  std::array<std::string, kGeneralTextCount> t;
  t[0] = OutGui_FormatFixed(d.Availability, 2);
  t[1] = Misc_TrimZeros(OutGui_FormatFixed(d.PercentPresent, 2)) + " %";
  t[2] = OutGui_FormatDuration(d.ActiveTime);
  t[3] = size2(d.Downloaded);
  t[4] = size2(d.DownSpeed);
  t[5] = size2(d.DownLimit);
  t[6] = OutGui_StateText(d.State);
  t[7] = d.Eta < 1 ? "" : OutGui_FormatDuration(d.Eta);
  t[8] = size2(d.Uploaded);
  t[9] = size2(d.UpSpeed);
  t[10] = size2(d.UpLimit);
  t[11] = size2(d.Wasted);
  t[12] = Decimal(d.ActiveSeeds);
  t[13] = Decimal(d.ActivePeers);
  t[14] = OutGui_FormatFixed(d.Ratio, 3);
  t[15] = d.SavePath;
  t[16] = Misc_FormatSize(d.TotalSize, 3) + " (" + Misc_FormatSize(d.BytesDone, 3) +
          " присутствует)";
  // Limits the count to the bytes that hold pieces and to the bytes really there; a negative
  // PieceCount counts as 0.
  const size_t pieceBytes =
      std::min(d.Bitfield.size(), static_cast<size_t>((std::max(d.PieceCount, 0) + 7) / 8));
  int64_t have = 0;
  for (size_t i = 0; i < pieceBytes; ++i) have += std::popcount(d.Bitfield[i]);
  t[17] = Decimal(d.PieceCount) + " x " + size2(d.PieceLength) + " (" + Decimal(have) +
          " присутствует)";
  t[18] = plat::FormatDate("%dd.%mm.%yyyy  %hh:%ii", d.AddedDate);
  t[19] = plat::AsciiUpper(d.Key);
  t[20] = d.Comment;
  t[21] = d.Publisher;
  t[22] = d.PublisherUrl;
  return t;
}

void OutGui_FillGeneralPage(const TorrentDetails* d, int found) {
  if (!d || !found) {
    for (int k = 0; k < kGeneralTextCount; ++k) ui::SetText(Pages_GeneralControl(k), "");
    return;
  }
  auto texts = Pages_GeneralTexts(*d);
  for (int k = 0; k < kGeneralTextCount; ++k)
    ui::SetText(Pages_GeneralControl(k), texts[static_cast<size_t>(k)]);
}

// A stopped or failed torrent shows the URL alone. Otherwise a running countdown shows status and
// time, and a countdown of 0 shows the updating text while downloading or seeding. A paused
// torrent at 0 has neither text, so its seeder and leecher cells stay empty too.
std::array<std::string, 5> Pages_TrackerRowTexts(const TrackerRow& t, int state) {
  std::array<std::string, 5> c;
  c[0] = t.Url;
  std::string status = t.StatusText.empty() ? "Работает" : t.StatusText;
  std::string countdown;
  if (state == StateStopped || state == StateError) {
    status.clear();
  } else if (t.Countdown != 0) {
    countdown = OutGui_FormatDuration(t.Countdown);
  } else {
    if (state == StateDownloading || state == StateSeeding) countdown = "Обновление....";
    status.clear();
  }
  if (!status.empty() || !countdown.empty()) {
    c[3] = Decimal(t.Seeders);
    c[4] = Decimal(t.Leechers);
  }
  c[1] = std::move(status);
  c[2] = std::move(countdown);
  return c;
}

void OutGui_FillTrackersPage(const TrackerView* v, int32_t row, int found) {
  const int list = TrackerListView;
  if (!v || row < 0 || !found) {
    if (ui::ListRowCount(list) > 0) ui::ListClear(list);
    return;
  }
  // These rows have no drawn cell, hence no item data and no mutex.
  Reconcile(list, v->Rows.size(), nullptr);
  int r = 0;
  for (const TrackerRow& t : v->Rows) {
    auto texts = Pages_TrackerRowTexts(t, v->State);
    for (int c = 0; c < 5; ++c) ui::ListSetText(list, r, c, texts[static_cast<size_t>(c)]);
    ++r;
  }
}

std::array<std::string, 11> Pages_PeerRowTexts(const PeerRow& p) {
  std::array<std::string, 11> c;
  c[0] = p.HostName;
  c[1] = p.Country;
  c[2] = p.ClientName;
  c[3] = p.Flags;
  c[4] = p.Requests;
  // Progress is in tenths of a percent: 453 shows as 45.3.
  c[5] = OutGui_FormatFixed(p.Progress / 10.0, 1);
  c[6] = Misc_FormatSize(p.DownRate, 2) + "/с";
  c[7] = Misc_FormatSize(p.UpRate, 2) + "/с";
  c[8] = Misc_FormatSize(p.Uploaded, 2);
  c[9] = Misc_FormatSize(p.Downloaded, 2);
  c[10] = p.PeerRate < 1 ? "" : Misc_FormatSize(p.PeerRate, 2) + "/с";
  return c;
}

void OutGui_FillPeersPage(const PeerView* v, int32_t row, int found) {
  const int list = PeerListView;
  if (!v || row < 0 || !found) {
    if (ui::ListRowCount(list) > 0) ui::ListClear(list);
    return;
  }
  Reconcile(list, v->Rows.size(), nullptr);
  int r = 0;
  for (const PeerRow& p : v->Rows) {
    // The image is set only when it differs, so a refresh with the same flags leaves the row
    // images alone.
    if (OutGui_GetItemImage(list, r) != p.FlagIcon) OutGui_SetItemImage(list, r, p.FlagIcon);
    auto texts = Pages_PeerRowTexts(p);
    for (int c = 0; c < 11; ++c) ui::ListSetText(list, r, c, texts[static_cast<size_t>(c)]);
    ++r;
  }
}

// Must run before the refresh code can reach these pages through DisplayHooks; the piece bars and
// the speed graph are connected here as well.
void Pages_InstallHooks() {
  DisplayHooks.FillGeneralPage = OutGui_FillGeneralPage;
  DisplayHooks.DrawPieceBars = OutGui_DrawPieceBars;
  DisplayHooks.FillTrackersPage = OutGui_FillTrackersPage;
  DisplayHooks.FillPeersPage = OutGui_FillPeersPage;
  DisplayHooks.FillFilesPage = OutGui_FillFilesPage;
  DisplayHooks.FillPiecesPage = OutGui_FillPiecesPage;
  DisplayHooks.DrawSpeedGraph = OutGui_DrawSpeedGraph;
}
