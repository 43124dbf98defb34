// The popup menus of the main window's lists: the torrent menu, rebuilt at every right click on
// a torrent row (in full, or only its label part from the "Метка" column), and the labels in use
// that it and the label dialogs offer.
#pragma once

#include <string>
#include <vector>

#include "platform/ui/ui.h"

// At most this many labels are offered, with commands 17 to 65.
inline constexpr int kMaxLabelItems = 49;

// The distinct non-empty labels of the torrents, in list order (first occurrence wins, exact
// comparison). Empty when TorrentListMutex was not had within 800 ms.
void Controls_CollectLabels(std::vector<std::string>& labels);

// The items of the torrent menu for torrent row `row` (labels as collected, `ownLabel` checked).
std::vector<ui::MenuItem> Controls_TorrentMenuItems(bool full, const std::vector<std::string>& labels,
                                                    const std::string& ownLabel);
// Rebuilds TorrentPopupMenu for `row`; nothing when row < 0.
void Controls_BuildTorrentMenu(bool full, int row);
// Whether TorrentPopupMenu was built at least once.
bool Controls_TorrentMenuBuilt();
// Shows the peers menu: "Добавить пира" only while a torrent row is selected.
void Controls_ShowPeersMenu();
