/*
 * Describes the main window as data: Forms_MainWindow turns the MainWindowLayout record and the
 * tables behind the Window_ functions (menus, tool bar, columns, tabs, statics) into one ui::Form,
 * and creates no window itself. Children name their parent by control id, and a container such as
 * MainSplitter, DetailTabs or InfoPanel is pushed before the controls inside it.
 * Forms_InfoPanelLayout works apart from the form: it computes the boxes of the info panel's texts
 * for a given width, starting from the same statics table that supplied their first boxes.
 */
#include <cmath>

#include "core/globals.h"
#include "gui/controls.h"
#include "gui/forms.h"
#include "gui/layout.h"
#include "gui/window.h"

namespace {

ui::Align AlignOf(ColumnAlign a) {
  return a == AlignRight ? ui::Align::Right : a == AlignCenter ? ui::Align::Center : ui::Align::Left;
}

std::vector<ui::Column> Columns(int list) {
  std::vector<ui::Column> out;
  for (const ColumnSpec& c : Window_ListColumns(list)) out.push_back({c.Title, c.Width, AlignOf(c.Align)});
  return out;
}

// The id serves twice: it names the control and selects the column table, so it must be a list
// that Window_ListColumns knows.
ui::FormControl List(int id, int page, uint32_t flags) {
  ui::FormControl c(ui::ControlKind::List, id, 0, 0, 0, 0, "", flags);
  c.parent = DetailTabs;
  c.page = page;
  c.columns = Columns(id);
  return c;
}

constexpr uint32_t kCaptionColour = 0x3802c7;  // RGB(56, 2, 199)
constexpr uint32_t kValueColour = 0x34028e;    // RGB(52, 2, 142)

}  // namespace

ui::Form Forms_MainWindow() {
  const MainWindowLayoutRecord& l = MainWindowLayout;
  ui::Form f;
  f.kind = MainWindow;
  f.title = kAppTitle;
  f.width = l.WinW;
  f.height = l.WinH;
  f.x = l.WinX;
  f.y = l.WinY;
  f.minWidth = 520;
  f.minHeight = 300;
  f.maxWidth = 8000;
  f.maxHeight = 8000;
  f.resizable = true;
  f.acceptFiles = true;
  f.icon = ImageTray;
  f.menu = MainMenu;
  for (const MenuBarSpec& m : Window_MenuBar()) {
    ui::MenuBarEntry e;
    e.title = m.Title;
    for (const MenuItemSpec& it : m.Items) {
      std::string text = it.Text, keys;
      // A menu text may carry its shortcut behind a TAB: "Open\tCtrl+O" becomes the text "Open"
      // and the keys "Ctrl+O". The keys are copied before the resize, which cuts them off the
      // text.
      if (size_t tab = text.find('\t'); tab != std::string::npos) {
        keys = text.substr(tab + 1);
        text.resize(tab);
      }
      e.items.emplace_back(it.Command, text, keys);
    }
    f.menuBar.push_back(std::move(e));
  }
  // An entry with command 0 gets image -1, whatever image its table row holds.
  for (const MenuItemSpec& it : Window_ToolBar()) f.toolBar.push_back({it.Command, it.Text, it.Command ? it.Image : -1});
  f.statusBar = {{50, 0, true}, {26, PortStatusIcon, true}, {-1, 0, false}, {-1, 0, false}, {-1, 0, false}};

  // The splitter fills the client area below the tool bar: 2 pixels in from the sides.
  ui::FormControl split(ui::ControlKind::Splitter, MainSplitter, 2, 0, -2, 0, "", ui::FlagVertical);
  split.value = l.SplitterPos;
  split.minimum = 100;
  f.controls.push_back(split);
  ui::FormControl torrents(ui::ControlKind::List, TorrentListView, 0, 0, 0, 0, "",
                           ui::FlagMultiSelect | ui::FlagGrid | ui::FlagMovableColumns);
  torrents.parent = MainSplitter;
  torrents.columns = Columns(TorrentListView);
  f.controls.push_back(torrents);
  ui::FormControl tabs(ui::ControlKind::Tabs, DetailTabs, 0, 0, 0, 0, "", ui::FlagAskPage);
  tabs.parent = MainSplitter;
  for (const TabSpec& t : Window_Tabs()) {
    tabs.items.push_back(t.Text);
    tabs.images.push_back(t.Image);
  }
  // Loading masks TabPos to 0..7 while the pages are 0..6. A page saved as -1 comes back as 7 (-1
  // & 7) and opens page 0 here.
  tabs.value = l.TabPos <= 6 ? l.TabPos : 0;
  f.controls.push_back(tabs);

  const uint32_t pageList = ui::FlagGrid | ui::FlagMovableColumns;
  f.controls.push_back(List(TrackerListView, PageTrackers, pageList));
  f.controls.push_back(List(PeerListView, PagePeers, pageList));
  f.controls.push_back(List(FilesListView, PageFiles, pageList));
  f.controls.push_back(List(PieceListView, PagePieces, pageList));
  f.controls.push_back(List(LogListView, PageLog, ui::FlagNoHeader | ui::FlagStretchLast));

  // The general page: the two bars with captions and percentages, the scrolling info panel.
  auto onPage = [&](ui::FormControl c, int page) {
    c.parent = DetailTabs;
    c.page = page;
    f.controls.push_back(std::move(c));
  };
  // The statics table is walked twice. This pass takes the texts that lie directly on a page;
  // those inside the info panel wait until the panel itself has been pushed.
  for (const StaticSpec& s : Window_Statics()) {
    if (s.InInfoPanel) continue;
    ui::FormControl c(ui::ControlKind::Static, s.Id, s.X, s.Y, s.W, s.H, s.Text);
    if (s.Id == AvailabilityPercent || s.Id == DownloadedPercent) c.x = -44;  // 44 from the right
    onPage(c, s.Id == SpeedPeriodCaption ? PageSpeed : PageGeneral);
  }
  onPage(ui::FormControl(ui::ControlKind::Image, AvailabilityBar, 84, 4, 300, 24), PageGeneral);
  onPage(ui::FormControl(ui::ControlKind::Image, DownloadedBar, 84, 30, 300, 24), PageGeneral);
  ui::FormControl panel(ui::ControlKind::ScrollPanel, InfoPanel, 2, 58, -2, 0, "",
                        ui::FlagSunken | ui::FlagNoHScroll);
  panel.minimum = 302;  // the panel's least width; its height is fixed
  panel.maximum = 334;
  panel.value = 20;     // pixels per whole wheel notch
  onPage(panel, PageGeneral);
  for (const StaticSpec& s : Window_Statics()) {
    if (!s.InInfoPanel) continue;
    ui::FormControl c(ui::ControlKind::Static, s.Id, s.X, s.Y, s.W, s.H, s.Text,
                      s.Centered ? uint32_t(ui::FlagCentered) : 0u);
    c.parent = InfoPanel;
    // The caption test comes first, so a caption whose id lies in the value range still gets the
    // caption look. A text that is neither keeps the form's default colour.
    if (s.Caption) {
      c.flags |= ui::FlagCaption;
      c.fontSize = 10;
      c.colour = kCaptionColour;
    } else if (s.Id >= InfoFirstValue && s.Id <= InfoLastValue) {
      c.colour = kValueColour;
    }
    f.controls.push_back(std::move(c));
  }

  // The speed page.
  ui::FormControl combo(ui::ControlKind::Combo, SpeedPeriodCombo, 128, 4, 120, 22, "", ui::FlagDisabled);
  for (const char* item : Window_SpeedPeriods()) combo.items.push_back(item);
  // The stored index is unsigned, so only its upper end needs a limit: 3 is the highest entry that
  // can be preselected.
  combo.value = std::min<int>(MainWindowLayout.Speed_CoboBox.load(), 3);
  onPage(combo, PageSpeed);
  onPage(ui::FormControl(ui::ControlKind::Image, SpeedGraph, 2, 28, 100, 100), PageSpeed);
  return f;
}

// Three columns share W, the panel width less 4. For a panel of 604, W is 600 and T is 200: the
// values of the first column are 96 wide, the second column has captions at 200 and values at 290
// (94 wide), the third has captions at 390 and values at 492 (106 wide).
std::vector<InfoBox> Forms_InfoPanelLayout(int panelWidth) {
  const int W = panelWidth - 4, T = W / 3;
  auto R = [](double x) { return static_cast<int>(std::lround(x)); };
  std::vector<InfoBox> out;
  for (const StaticSpec& s : Window_Statics()) {
    if (!s.InInfoPanel) continue;
    // Each box starts as the table has it and the id ranges below change only x or width. An id in
    // no range keeps its table box, so a renumbered static must be moved in these ranges too.
    InfoBox b{s.Id, s.X, s.Y, s.W, s.H};
    const int id = s.Id;
    if (id == 19 || id == 25) b.width = W;
    else if (id >= 42 && id <= 46) b.width = T - 104;
    else if (id >= 34 && id <= 38) b.x = T;
    else if (id >= 47 && id <= 51) {
      b.x = T + 90;
      // Two thirds of W is worked out in floating point and rounded once at the end, while T is
      // cut to a whole number. The 16 leaves 6 pixels before the third column, which starts at two
      // thirds less 10.
      b.width = R(W / 1.5 - 16 - (T + 90));
    } else if (id >= 39 && id <= 41) {
      b.x = R(W / 1.5 - 10);
    } else if (id >= 52 && id <= 54) {
      b.x = R(W / 1.5 - 10) + 102;
      b.width = W - b.x - 2;
    } else if (id >= 55 && id <= 62) {
      b.width = W - 120;
    }
    out.push_back(b);
  }
  return out;
}
