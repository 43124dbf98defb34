// Shared between the bridge's files: the GUI thread's own copy of what has been applied, and the
// event posting into the main loop. GUI thread only unless marked.
#pragma once

#include <QAbstractTableModel>
#include <QIcon>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <map>
#include <vector>

#include "platform/ui/ui.h"

class QAction;
class QLabel;
class QStackedWidget;
class QTabBar;
class QTableView;

class QApplication;

namespace qtbridge {

// A report list as the views show it. Rows carry their ids and name their icon by image number.
class ListTableModel : public QAbstractTableModel {
 public:
  ListTableModel(int list, QObject* parent);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation o, int role) const override;

  Qt::ItemFlags flags(const QModelIndex& index) const override;
  // An edit ends in an edit-end event; the cell's text changes only when the program writes it.
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;

  void Apply(const ui::Change& c);
  int64_t RowData(int row) const;
  uint64_t RowId(int row) const;
  int RowOfId(uint64_t id) const;
  // The columns were defined again (ui::ListColumns).
  void ReloadColumns();
  // Images arrived: rows naming them repaint.
  void IconsChanged();
  void BeginEdit(int row, int column);
  // Cancelled by the user: reports it once.
  void CancelEdit();

 private:
  struct Row {
    std::vector<QString> cells;
    int image = -1;
    int64_t data = 0;
    uint64_t id = 0;
  };
  void RowChanged(int row);
  void EnsureColumns(int count);

  int list_;
  int columns_;
  bool fixedColumns_;
  std::vector<ui::Column> defs_;
  std::vector<Row> rows_;
  int editRow_ = -1, editColumn_ = -1;
};

// A tab bar over a stack of pages. The bar may follow the user's click at once, or only ask for
// the page (EventTabChange) and switch when the program says so (askOnly).
class PageTabs : public QWidget {
 public:
  PageTabs(int control, bool askOnly, QWidget* parent);
  QWidget* AddPage(const QString& title, const QIcon& icon);
  QWidget* Page(int index) const;
  int Count() const;
  void SetPage(int index);  // the program's switch: no event
  int Shown() const;
  QTabBar* Bar() const { return bar_; }
  QStackedWidget* Stack() const { return stack_; }

 protected:
  // The pages' size is reported as EventSize of the tab control.
  void resizeEvent(QResizeEvent* e) override;
  // The wheel never switches pages: it scrolls only what lies under the pointer.
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  int control_;
  bool askOnly_;
  QTabBar* bar_;
  QStackedWidget* stack_;
};

QString Q(const std::string& s);
// A window title as given: Qt would take "[*]" for its modified-marker and drop it.
QString QTitle(const std::string& s);
// The list view of report list `list` (ui::Form flags of a List control).
QTableView* MakeListView(int list, QWidget* parent, uint32_t flags);
// Registers a built window (the main window too) and a menu or tool-bar action (its check mark
// and enabled state follow MenuSetChecked / MenuSetEnabled).
void RegisterWindow(int window, QWidget* w);
void RegisterAction(int menu, int command, QAction* a, bool checkable);
// Field `field` of the main window's status bar.
void RegisterStatusField(int field, QLabel* label);
// Shows the image or picture noted for an image control.
void ShowControlImage(int control);
// Drops what the GUI side keeps for the controls of a destroyed window.
void ForgetWindow(int window);
// Sets a control's text / value as the program's write (no user event).
void SetWidgetText(QWidget* w, const QString& text);
void SetWidgetValue(QWidget* w, int value);
// The mirror of tips, images and pictures written before the widget existed.
void ApplyLooks(int control, QWidget* w);

// Any thread: hands an event to the main loop (dropped while no loop runs).
void Post(const ui::Event& e);
// The icon registered under an image number (null icon when none).
QIcon ImageIcon(int image);
// The small icon of a file type by extension (no dot, any case): the desktop theme's icon for the
// type, else the program's own for it, else the generic file icon.
QIcon FileTypeIcon(const QString& extension);
// Windows built from forms and their trees (forms.cpp).
void ApplyForm(const ui::Change& c);
// Images arrived: tree items naming them show them.
void TreeIconsChanged();
// Applies a batch of changes on the GUI thread.
void ApplyChanges(const std::vector<ui::Change>& changes);

// Installs the Russian texts of the toolkit's own dialogs and menus (its translation, built into
// the program, and our own words over it) and makes Russian the toolkit's default locale.
void InstallToolkitTexts(QApplication* app);

}  // namespace qtbridge
