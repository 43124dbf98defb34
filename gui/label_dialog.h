// The label dialog: sets or removes the label of the torrents selected when it opened.
#pragma once

#include <vector>

#include "display/torrent_rows.h"
#include "platform/ui/ui.h"

// The torrents the open dialog (or a label menu item) acts on, in row order.
extern std::vector<TorrentKeyLabel> LabelTargets;

// The label the field starts with: that of the last target that has one.
std::string LabelDialog_Preset(const std::vector<TorrentKeyLabel>& targets);

// Opens the dialog over the disabled main window, its field preset.
void Window_OpenLabelDialog();
void Window_LabelDialogEvents(const ui::Event& e);
// Puts the label and add-peer dialogs into the main loop's and the commands' hooks.
void Dialogs_InstallHooks();
