// The fillers of the list-and-text detail pages: the general page (InfoPanel and the two bar
// percentages), TrackerListView, PeerListView, FilesListView and PieceListView. Each runs on the
// GUI service thread after TorrentListMutex is released, with the selected torrent's snapshot,
// the selected row and a found flag; with found 0 it empties its page.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "core/structures.h"

// ---- item data of the owner-drawn cells ------------------------------------------------------
// One block per row: a signed 32-bit count in machine byte order, then for FilesListView
// (FilePieceBits) count div 8 + 4 bytes of have-bits, bit j set when the file's j-th piece is
// present, and for PieceListView (PieceBlockStates) one byte per block, 0 free, 1 requested,
// 2 received. An empty block is a row without item data. Guarded by FilesItemDataMutex and
// PiecesItemDataMutex; the cells copy a block under the lock and draw after releasing it.
extern std::vector<std::vector<uint8_t>> FilesItemData;
extern std::vector<std::vector<uint8_t>> PiecesItemData;
// The count at the start of a block (0 for a block too short to hold one).
int32_t ItemData_Count(const std::vector<uint8_t>& block);

// Torrent row each of the two pages was last filled for.
extern int32_t FilesPageLastRow;
extern int32_t PiecesPageLastRow;

// ---- files page --------------------------------------------------------------------------
// Builds row i's FilePieceBits for pieces first .. last out of the torrent's have-bitfield, of
// which the first `pieceBytes` bytes hold pieces; never reads past the bitfield. *count gets the
// number of present pieces. 1 when the block changed. The caller holds FilesItemDataMutex and
// has sized FilesItemData.
int OutGui_ExtractFilePieces(const std::vector<uint8_t>& bitfield, int64_t pieceBytes, int i,
                             int32_t first, int32_t last, int32_t* count);

// Cell texts of a FilesListView row; column 6 is drawn from the item data.
std::array<std::string, 8> Pages_FileRowTexts(const FileEntry& f, int index, int32_t present);
// The extension of a relative path's file name, "" when it has none.
std::string Pages_FileExtension(const std::string& relPath);

// The torrent's have-bitfield and files, as copied for the files page.
struct PieceMapCopy {
  std::vector<uint8_t> Bitfield;
  int32_t PieceCount = 0;
  std::vector<FileEntry> Files;
};
void OutGui_FillFilesPage(const PieceMapCopy* m, int32_t row, int found);

// ---- pieces page -------------------------------------------------------------------------
std::array<std::string, 6> Pages_PieceRowTexts(const PieceRow& p);
void OutGui_FillPiecesPage(const std::list<PieceRow>* rows, int32_t row, int found);

// ---- row images ----------------------------------------------------------------------------
int OutGui_GetItemImage(int list, int row);
// The image is taken as a signed 16-bit value; values below -1 become -1 (no image).
void OutGui_SetItemImage(int list, int row, int image);
// Gives a row the icon of its file type (nothing for an empty extension).
void OutGui_SetFileTypeIcon(int list, int row, const std::string& extension);

// ---- general, trackers and peers pages ----------------------------------------------------
struct TorrentDetails;
struct TrackerRow;
struct TrackerView;
struct PeerRow;
struct PeerView;

// Texts of controls 16, 17 and 42 .. 62, in that order.
inline constexpr int kGeneralTextCount = 23;
int Pages_GeneralControl(int k);  // control of text k
std::array<std::string, kGeneralTextCount> Pages_GeneralTexts(const TorrentDetails& d);
void OutGui_FillGeneralPage(const TorrentDetails* d, int found);

// Columns 0 .. 4 of a TrackerListView row of a torrent in `state`.
std::array<std::string, 5> Pages_TrackerRowTexts(const TrackerRow& t, int state);
void OutGui_FillTrackersPage(const TrackerView* v, int32_t row, int found);

// Columns 0 .. 10 of a PeerListView row.
std::array<std::string, 11> Pages_PeerRowTexts(const PeerRow& p);
void OutGui_FillPeersPage(const PeerView* v, int32_t row, int found);

// Puts the fillers, the piece bars and the speed graph into the refresh dispatcher's hooks.
void Pages_InstallHooks();
