// The rows of TorrentListView: the texts of every column but the owner-drawn progress cell, the
// state icons, and the small commands that act on the selected rows. Every read of a torrent
// happens under TorrentListMutex, every row write under GuiListMutex.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "display/refresh.h"

inline constexpr int kTorrentColumns = 14;
inline constexpr int kProgressColumn = 3;  // owner-drawn from GuiProgressList

// One selected torrent.
struct TorrentKeyLabel {
  std::string Key;
  std::string Label;
};

// "Пауза (All)" for a downloading or seeding torrent while PauseAll is on; else the state's text.
std::string OutGui_StateText(int state);
// At most two adjacent units, the largest first; "∞" below zero.
std::string OutGui_FormatDuration(int32_t seconds);
// Exactly `decimals` decimals with a point, whatever the locale.
std::string OutGui_FormatFixed(double value, int decimals);
// The texts of the fourteen columns; the progress column stays empty (never written).
std::array<std::string, kTorrentColumns> OutGui_RowTexts(const TorrentRow& row);
// The state image of a downloading or seeding row (23 under PauseAll; 20/22 with every tracker
// failing); 0 for other states, which keep their image.
int OutGui_RowIconFor(int state, int allTrackersFailing);

// Writes the rows (row i from element i) and empties the list; GuiListMutex tried for 20 ms.
void OutGui_FillTorrentList(std::vector<TorrentRow>& rows);
// Writes one row, only the cells whose text differs; the caller holds GuiListMutex. With a
// RowId the cells are written to that row wherever it is (nothing once it is gone).
void OutGui_SetTorrentRow(int row, const TorrentRow& r);
// The current index of the row with `id` (tried at `expected` first); -1 when it is gone.
int OutGui_RowOfId(int list, uint64_t id, int expected);
// Sets the state image 19..26 of a row of `list`; any other number does nothing. No lock.
void OutGui_SetRowStateIcon(int list, int row, int image);
// After PauseAll was toggled: the state images and texts of every row.
void OutGui_RefreshRowIcons();
// One row outside the per-second cycle. With a key, the torrent is found under TorrentListMutex
// (50 ms) and `row` is ignored; with an empty key the caller holds TorrentListMutex, `entry` is
// the torrent and `row` its row. `holds` 1: the caller holds GuiListMutex too.
void OutGui_RefreshTorrentRow(const std::string& key, int row, int holds,
                              const TorrentEntry* entry = nullptr);
// The selected rows' torrents, in row order (empty when a lock is busy).
void OutGui_GetSelectedTorrents(std::vector<TorrentKeyLabel>& out);
// Gives the listed torrents the label (empty removes it) and refreshes the rows.
void OutGui_SetLabelForTorrents(const std::vector<TorrentKeyLabel>& list, const std::string& label);
// "Обновить трекер": the trackers of the selected running torrents announce within 2 seconds.
void OutGui_ForceTrackerUpdate();
