// Windows described as data: a window with its controls, menu bar, tool bar and status bar. gui/
// fills these tables; the toolkit bridge renders any of them and sends back ui::Event records.
// Boxes are in device pixels, relative to the parent's client area.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/ui.h"

namespace ui {

enum class ControlKind {
  Static,       // plain text (never rendered as markup)
  Edit,         // single line; FlagMultiLine for several lines
  Button,       // EventClick
  Check,        // EventToggle, value 0/1
  Radio,        // EventToggle; radios with one parent form a group
  Combo,        // items; value = selection; FlagEditable lets the user type (text)
  Spin,         // minimum..maximum, value; EventSpinChange
  Group,        // a framed box with a title; holds children
  Progress,     // minimum..maximum, value
  List,         // report list: columns, rows through the List* functions
  Tree,         // tree view: items through the Tree* functions
  Image,        // shows an image number (SetControlImage) or a picture (SetControlPicture)
  Tabs,         // a tab bar with pages: items = titles, images = icons; children name their page
  Splitter,     // two panes (its first two children), FlagVertical stacks them; value = position
  ScrollPanel,  // a scrolling area; its children sit on a panel of `minimum` x `maximum` pixels
  Panel,        // a plain container
  Link,         // a text that opens nothing itself: EventClick
};

enum ControlFlag : uint32_t {
  FlagMultiLine = 1u << 0,
  FlagPassword = 1u << 1,
  FlagReadOnly = 1u << 2,
  FlagEditable = 1u << 3,    // combo: the user may type
  FlagDefault = 1u << 4,     // button: Enter presses it
  FlagCancel = 1u << 5,      // button: Escape presses it
  FlagMultiSelect = 1u << 6,  // list
  FlagNoHeader = 1u << 7,     // list
  FlagGrid = 1u << 8,         // list
  FlagCentered = 1u << 9,     // static, edit
  FlagRight = 1u << 10,       // static, edit
  FlagBold = 1u << 11,
  FlagHidden = 1u << 12,
  FlagDisabled = 1u << 13,
  FlagDigits = 1u << 14,      // edit: only digits can be typed
  FlagVertical = 1u << 15,    // splitter: upper and lower pane
  FlagCheckBoxes = 1u << 16,  // tree: items have check boxes
  FlagWordWrap = 1u << 17,    // static
  FlagSunken = 1u << 18,      // static, image, scroll panel: a sunken frame
  FlagMovableColumns = 1u << 19,  // list: the user may reorder columns
  FlagAcceptFiles = 1u << 20,     // dropped files come as EventDrop with this control
  FlagStretchLast = 1u << 21,     // list: the last column fills the width
  FlagCaption = 1u << 22,         // static: a caption band (bold, shaded background)
  FlagAskPage = 1u << 23,         // tabs: a click only asks (EventTabChange); the program
                                  // switches the page (SetValue, SelectTabPage)
  FlagNoHScroll = 1u << 24,       // scroll panel: no horizontal bar; the panel takes the width
  FlagKeepSelection = 1u << 25,   // single-selection list: a click or key never leaves it
                                  // without a selected row once one is selected
};

// A box's width or height of 0 or less keeps that margin to the parent's right or bottom edge
// (0, 0, 0, 0 fills the parent); a negative x or y counts from the right or bottom edge. Children of a splitter fill its panes in table order.
struct FormControl {
  FormControl() = default;
  FormControl(ControlKind k, int i, int cx = 0, int cy = 0, int w = 0, int h = 0,
              std::string t = {}, uint32_t f = 0)
      : kind(k), id(i), x(cx), y(cy), width(w), height(h), text(std::move(t)), flags(f) {}

  ControlKind kind = ControlKind::Static;
  int id = 0;          // 1..999, unique in the window
  int parent = 0;      // 0: the window's client area; else the id of a container control
  int page = -1;       // child of a Tabs control: its page
  int x = 0, y = 0, width = 0, height = 0;
  std::string text;
  uint32_t flags = 0;
  int minimum = 0, maximum = 100;  // spin, progress; scroll panel: inner width, height;
                                   // splitter: least size of each pane
  int value = 0;                   // first value (check, radio, combo, spin, progress, splitter)
  std::vector<std::string> items;  // combo items, tab titles
  std::vector<int> images;         // tab icons (image numbers)
  std::vector<Column> columns;     // list
  std::string tip;                 // tool tip (plain text)
  int image = -1;                  // image control, button icon
  int fontSize = 0;                // points; 0 the default
  uint32_t colour = 0;             // 0xRRGGBB text colour; 0 the default
};

struct ToolItem {
  int command = 0;  // 0 separator
  std::string tip;
  int image = -1;
};

struct StatusField {
  int width = -1;    // -1 shares the rest
  int control = 0;   // an image control shown in the field (its id in the window), 0 none
  bool centered = false;
};

// An item of a menu bar: command 0 is a separator. A checkable item's mark follows
// MenuSetChecked (on the form's menu number) only.
struct BarItem {
  BarItem() = default;
  BarItem(int c, std::string t, std::string keys = {}, bool canCheck = false)
      : command(c), text(std::move(t)), shortcut(std::move(keys)), checkable(canCheck) {}

  int command = 0;
  std::string text;
  std::string shortcut;  // "Ctrl+A", "F1"; active while the window is active
  bool checkable = false;
  bool checked = false;
  bool enabled = true;
};

struct MenuBarEntry {
  std::string title;
  std::vector<BarItem> items;
};

struct Form {
  int kind = 0;
  int instance = 0;
  std::string title;
  int width = 400, height = 300;  // client size
  int minWidth = 0, minHeight = 0, maxWidth = 0, maxHeight = 0;  // 0: none
  int x = -1, y = -1;             // frame position; -1 centred on the owner (or the screen)
  int owner = 0;                  // window number; 0 none
  bool modal = false;             // blocks the owner while shown
  bool resizable = false;
  bool tool = false;              // a small tool window
  bool acceptFiles = false;       // files dropped on the window: EventDrop
  int icon = -1;                  // image number
  std::vector<FormControl> controls;
  std::vector<MenuBarEntry> menuBar;
  int menu = 0;                   // the menu bar's number for MenuSetChecked / MenuSetEnabled
  std::vector<ToolItem> toolBar;
  int toolBarIconSize = 24;
  std::vector<StatusField> statusBar;

  int Number() const { return WindowNumber(kind, instance); }
  // The layer-wide number of control `id` of this window.
  int ControlNumber(int id) const { return Control(Number(), id); }
  const FormControl* Find(int id) const {
    for (const FormControl& c : controls)
      if (c.id == id) return &c;
    return nullptr;
  }
};

}  // namespace ui
