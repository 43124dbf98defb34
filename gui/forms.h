// The main window described as a form: menus, tool bar, status bar, the torrent list, the detail
// tabs with their seven pages, and the info panel of the general page.
#pragma once

#include "platform/ui/form.h"

// The form of the main window for the current MainWindowLayout (corrected first).
ui::Form Forms_MainWindow();
// Boxes of the info panel's texts for a panel width (three columns that share the width).
struct InfoBox {
  int id, x, y, width, height;
};
std::vector<InfoBox> Forms_InfoPanelLayout(int panelWidth);
