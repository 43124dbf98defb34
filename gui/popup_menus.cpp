/*
 * Builds the torrent menu from copies: one pass under TorrentListMutex collects the labels in use,
 * a second short lock reads the clicked row's own label, and the items are put together after both
 * locks are released. The layer is thus never called with the mutex held. When the mutex stays
 * busy, only label items or the check mark are missing; the fixed items are there in every build.
 */
#include "gui/popup_menus.h"

#include <algorithm>
#include <iterator>
#include <unordered_set>

#include "core/globals.h"
#include "core/misc.h"
#include "gui/controls.h"

namespace {

ui::MenuItem Item(int command, const std::string& text) {
  ui::MenuItem m;
  m.command = command;
  m.text = text;
  return m;
}

ui::MenuItem Separator() { return ui::MenuItem{}; }

}  // namespace

void Controls_CollectLabels(std::vector<std::string>& labels) {
  labels.clear();
  if (!Misc_TryLockMutexTimeout(TorrentListMutex, 800)) return;
  std::unordered_set<std::string> seen;
  for (const TorrentEntry& t : Torrents)
    if (!t.Label.empty() && seen.insert(t.Label).second) labels.push_back(t.Label);
  TorrentListMutex.unlock();
}

std::vector<ui::MenuItem> Controls_TorrentMenuItems(bool full,
                                                    const std::vector<std::string>& labels,
                                                    const std::string& ownLabel) {
  std::vector<ui::MenuItem> items;
  if (full) {
    items.push_back(Item(CmdOpenFolder, "Открыть папку торрента"));
    items.push_back(Separator());
    items.push_back(Item(CmdStart, "Запустить"));
    items.push_back(Item(CmdPause, "Пауза"));
    items.push_back(Item(CmdStop, "Стоп"));
    items.push_back(Separator());
    ui::MenuItem sub;
    sub.text = "Метка";
    // 1 opens the submenu and the item with -1 further down closes it. Everything pushed in
    // between lands inside it, so both ends hang on the same `full`.
    sub.submenu = 1;
    items.push_back(sub);
  }
  ui::MenuItem fresh = Item(CmdNewLabel, "Новая метка");
  fresh.isDefault = true;
  items.push_back(fresh);
  items.push_back(Item(CmdRemoveLabel, "Удалить метку"));
  if (!labels.empty()) {
    items.push_back(Separator());
    bool checked = false;
    // Commands run from CmdFirstLabel to CmdFirstLabel + 48; a 50th label gets no item.
    const int n = std::min<int>(static_cast<int>(labels.size()), kMaxLabelItems);
    for (int i = 0; i < n; ++i) {
      ui::MenuItem m = Item(CmdFirstLabel + i, labels[i]);
      if (!checked && !ownLabel.empty() && labels[i] == ownLabel) m.checked = checked = true;
      items.push_back(m);
    }
  }
  if (full) {
    ui::MenuItem close;
    close.submenu = -1;
    items.push_back(close);
    items.push_back(Separator());
    items.push_back(Item(CmdRemove, "Удалить торрент из списка"));
    items.push_back(Item(CmdRemoveWithData, "Удалить торрент и файлы"));
    items.push_back(Separator());
    items.push_back(Item(CmdUpdateTracker, "Обновить трекер"));
  }
  return items;
}

void Controls_BuildTorrentMenu(bool full, int row) {
  if (row < 0) return;
  std::vector<std::string> labels;
  Controls_CollectLabels(labels);
  std::string own;
  // Without labels there is nothing to check, so the second wait is spared. The list may have
  // changed since the labels were copied: the row is tested again under this lock, and an own
  // label that is not among the copied ones checks nothing.
  if (!labels.empty() && Misc_TryLockMutexTimeout(TorrentListMutex, 400)) {
    if (row < static_cast<int>(Torrents.size())) own = std::next(Torrents.begin(), row)->Label;
    TorrentListMutex.unlock();
  }
  ui::MenuDefine(TorrentPopupMenu, Controls_TorrentMenuItems(full, labels, own));
}

// Every build holds "Новая метка".
bool Controls_TorrentMenuBuilt() { return !ui::MenuItemText(TorrentPopupMenu, CmdNewLabel).empty(); }

void Controls_ShowPeersMenu() {
  // Set before each popup, because the selection can change while the menu is closed.
  ui::MenuSetEnabled(PeersPopupMenu, CmdAddPeer, SelectedTorrent.load() >= 0);
  ui::MenuPopup(PeersPopupMenu);
}
