// The widgets behind the control numbers: the list models and views, menus, the tray, and the
// application of queued changes to them on the GUI thread. Knows nothing of the program above.
#include <QAbstractButton>
#include <QAbstractItemDelegate>
#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QGroupBox>
#include <QHeaderView>
#include <QHelpEvent>
#include <QImageReader>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMimeDatabase>
#include <QPainter>
#include <QResizeEvent>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QRadioButton>
#include <QScreen>
#include <QSpinBox>
#include <QSplitter>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyledItemDelegate>
#include <QSystemTrayIcon>
#include <QTabBar>
#include <QTableView>
#include <QTimer>
#include <QToolTip>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>
#include <set>

#include "platform/qt/bridge.h"
#include "platform/qt/state.h"
#include "platform/ui/form.h"
#include "platform/ui/image.h"

namespace qtbridge {

// Applies the program's queued changes to live Qt widgets and turns what the user does into events
// for the main loop. A batch runs from DrainNow through ApplyChanges to Apply, which for much of
// the state notes the new value in the shared Gui record and then updates the widget if there is
// one. Widgets built later catch up when RegisterControl, RegisterWindow, RegisterAction or
// RegisterStatusField replays that record. Report lists keep their rows in a ListTableModel that
// exists apart from the view, so rows may arrive before MakeListView runs. User actions go the
// other way, through Post and the ui::Note calls, and the program's own writes are kept from
// coming back as user events. Everything here runs on the GUI thread.
QString Q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
// Doubling the marker is Qt's way to show it literally: a title "a[*]b" is handed over as
// "a[*][*]b" and reads "a[*]b" in the title bar.
QString QTitle(const std::string& s) { return Q(s).replace("[*]", "[*][*]"); }

namespace {

// Decodes the bytes strictly as an ICO file. Bytes of another format, or none, give a null icon
// rather than an error, and a file that breaks off midway keeps the sizes read before the break.
QIcon IconFromBytes(const std::string& bytes) {
  QByteArray data(bytes.data(), static_cast<qsizetype>(bytes.size()));
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, "ICO");
  QIcon icon;
  // Every size of the icon file is added, so each place picks the fitting one.
  int count = std::max(1, reader.imageCount());
  // The first read needs no jump, so an image is tried even when the reader cannot tell its count;
  // max(1, ...) above makes sure of that one round.
  for (int i = 0; i < count; ++i) {
    if (i > 0 && !reader.jumpToImage(i)) break;
    QImage img = reader.read();
    if (img.isNull()) break;
    icon.addPixmap(QPixmap::fromImage(img));
  }
  return icon;
}

// The tray's menu number outlives the icon: it may be set before TrayAdd, and it stays after
// TrayRemove for the next icon.
struct TrayState {
  std::unique_ptr<QSystemTrayIcon> icon;
  unsigned balloon = 0;  // counts balloons, so an old time-out does not end a newer one
  int menu = 0;
};

// Two kinds of maps live side by side: what the program last asked for (texts, values, tips,
// placements and so on), which may name widgets that do not exist yet, and pointers to live
// objects, which have to leave their map when the object dies. Pair keys are menu and command for
// the action maps, and list and column for painters.
struct Gui {
  std::map<int, ListTableModel*> models;
  std::map<int, QTableView*> views;
  std::map<int, QWidget*> controls;
  // What the program wrote, kept for widgets built later.
  std::map<int, QString> texts;
  // Keyed by image number, not by control. The Image, ListImage and ExtensionIcon changes all
  // write here, and ImageIcon reads it.
  std::map<int, QIcon> images;
  std::map<int, int> controlImages;
  std::map<int, QString> tips;
  std::map<int, QString> status;
  // An entry here, even a false one, makes the action checkable when RegisterAction meets it.
  std::map<std::pair<int, int>, bool> checks;
  // Kept as "disabled" and not "enabled", so that a lookup with operator[] of a command nobody
  // mentioned yields false and leaves the command usable.
  std::map<std::pair<int, int>, bool> disabled;
  std::map<std::pair<int, int>, QAction*> actions;
  std::map<int, QMenu*> menus;
  std::map<int, bool> shown;
  // The whole change is kept, since ShowBitmap needs the pixels in its text together with the size
  // in its row and column.
  std::map<int, ui::Change> pictures;
  std::map<int, bool> enabled;
  std::map<int, int> values;
  std::map<int, std::function<QWidget*()>> builders;
  std::map<int, QWidget*> windows;
  std::map<int, ui::Placement> placements;
  // Windows shown since they were last built. Placement's maximized flag counts only for the first
  // show, and Destroy takes the window out so that a rebuilt one has a first show again.
  std::set<int> everShown;
  QLabel* statusFields[5] = {};
  TrayState tray;
  std::map<std::pair<int, int>, ui::CellPainter> painters;
  // True while Apply carries out SelectRows; the selectionChanged handler of MakeListView then
  // returns without noting or posting anything.
  bool selecting = false;
  // The program's own file-type icons by icon name, and the icon found for each extension.
  std::map<QString, QIcon> fileTypeIcons;
  std::map<QString, QIcon> extensionIcons;
};

// Created at first use and never deleted, so the handlers for destroyed widgets and actions can
// still reach the maps when objects die late in the program's exit.
Gui& G() {
  static Gui* g = new Gui;
  return *g;
}

// Makes the model at first mention, so rows queued before a view exists have a place to go. The
// application object owns it, not the view; ForgetWindow removes it along with its window.
ListTableModel* Model(int list) {
  auto& m = G().models[list];
  if (!m) m = new ListTableModel(list, qApp);
  return m;
}

void PostSimple(int window, int kind, int control = 0, int command = 0, int row = -1,
                int column = -1) {
  ui::Event e;
  e.window = window;
  e.kind = kind;
  e.control = control;
  e.command = command;
  e.row = row;
  e.column = column;
  Post(e);
}

// A cell whose text does not fit shows the whole text as its tool tip.
class CellTipFilter : public QObject {
 public:
  // Has to be installed on the view's viewport, because indexAt and visualRect work in viewport
  // coordinates and the event's position is taken as such.
  CellTipFilter(QTableView* view) : QObject(view), view_(view) {}

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() != QEvent::ToolTip) return QObject::eventFilter(o, e);
    auto* he = static_cast<QHelpEvent*>(e);
    QModelIndex i = view_->indexAt(he->pos());
    QString text = i.isValid() ? i.data().toString() : QString();
    QRect cell = view_->visualRect(i);
    // Estimates the room the cell needs: the text's width, 8 pixels of margin and 20 more for an
    // icon. A text of 100 pixels beside an icon needs 128, so it gets a tip in a column of 120 and
    // none in a column of 130.
    int need = view_->fontMetrics().horizontalAdvance(text) + 8;
    if (!i.data(Qt::DecorationRole).value<QIcon>().isNull()) need += 20;
    if (text.isEmpty() || need <= cell.width()) {
      QToolTip::hideText();
    } else {
      // The text is escaped inside a rich-text wrapper, so long texts wrap while any markup in
      // them shows as typed. Passing the cell's rectangle makes the tip go away when the pointer
      // leaves that cell.
      QToolTip::showText(he->globalPos(), "<qt>" + text.toHtmlEscaped() + "</qt>", view_->viewport(),
                         cell);
    }
    // The event ends here in both cases; otherwise the view would go on to its own tool-tip
    // handling.
    return true;
  }

 private:
  QTableView* view_;
};

// Columns with a cell painter are drawn by the program into an image of the cell.
class PainterDelegate : public QStyledItemDelegate {
 public:
  PainterDelegate(int list, QObject* parent) : QStyledItemDelegate(parent), list_(list) {}

  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    // Looked up at each paint, so a painter set or replaced later takes effect with the next
    // repaint. An entry with an empty function counts as no painter and gets the standard drawing.
    auto it = G().painters.find({list_, index.column()});
    if (it == G().painters.end() || !it->second) {
      QStyledItemDelegate::paint(p, option, index);
      return;
    }
    // A copy: the painter may replace itself while it runs.
    ui::CellPainter painter = it->second;
    QRect r = option.rect;
    if (r.width() <= 0 || r.height() <= 0) return;
    bool selected = option.state & QStyle::State_Selected;
    // The active highlight colour is used even without focus, to match the palette MakeListView
    // gives the view; otherwise painted cells would differ from their neighbours in a selected
    // row.
    QColor back = selected ? option.palette.color(QPalette::Active, QPalette::Highlight)
                           : option.palette.color(QPalette::Base);
    ui::Image img(r.width(), r.height(), back.rgba());
    ui::CellPaint cp;
    cp.list = list_;
    cp.row = index.row();
    // The roles are those ListTableModel::data answers: UserRole is the row's data and UserRole +
    // 1 its id.
    cp.rowId = index.data(Qt::UserRole + 1).toULongLong();
    cp.data = index.data(Qt::UserRole).toLongLong();
    cp.column = index.column();
    cp.x = r.x();
    cp.y = r.y();
    cp.width = r.width();
    cp.height = r.height();
    cp.image = &img;
    cp.selected = selected;
    if (!painter(cp)) {
      p->fillRect(r, back);
      // Drawn again once: the painter's data lock was busy.
      int list = list_;
      // The row is remembered by id and not by index, since rows may be inserted or deleted during
      // the 30 ms. If the id is gone by then, nothing is redrawn.
      uint64_t id = cp.rowId;
      QTimer::singleShot(30, qApp, [list, id] {
        ListTableModel* m = Model(list);
        int row = m->RowOfId(id);
        if (row < 0) return;
        ui::Change c;
        c.kind = ui::Change::RowRedraw;
        c.row = row;
        m->Apply(c);
      });
      return;
    }
    // This image only wraps the pixels of img without copying them, so img has to live until
    // drawImage is done. Each line is width times 4 bytes, without padding.
    QImage q(reinterpret_cast<const uchar*>(img.Pixels().data()), img.Width(), img.Height(),
             img.Width() * 4, QImage::Format_ARGB32);
    p->drawImage(r.topLeft(), q);
  }

 private:
  int list_;
};

// Notes the pointer entering and leaving a control, for ui::CursorOverControl.
class HoverFilter : public QObject {
 public:
  // The watched widget is passed as the parent too, so the filter lives exactly as long as the
  // widget it watches.
  HoverFilter(int control, QObject* parent) : QObject(parent), control_(control) {}

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    // Hiding counts as leaving, so a control that vanishes under the pointer does not stay noted
    // as hovered. The event itself is passed on untouched.
    if (e->type() == QEvent::Enter) ui::NoteHover(control_, true);
    else if (e->type() == QEvent::Leave || e->type() == QEvent::Hide) ui::NoteHover(control_, false);
    return QObject::eventFilter(o, e);
  }

 private:
  int control_;
};

// Selects `row` alone with the focus frame on it, through the view's own call, which also makes
// it the row a Shift-extension starts from (the selection model's call leaves that row behind).
void SelectAsCurrent(QTableView* view, int row) {
  const QModelIndex current = view->currentIndex();
  // Keeps the column of the focus frame, else takes the leftmost one as displayed, which after a
  // column move need not be column 0. A header without sections answers -1, which max turns into 0
  // below.
  int column = current.isValid() ? current.column() : view->horizontalHeader()->logicalIndex(0);
  QModelIndex to = view->model()->index(row, std::max(column, 0));
  view->setCurrentIndex(to);
  view->scrollTo(to);
}

// The navigation keys of a report list select the row they go to, as in any list view: Home and
// End go to the first and last row in the column of the focus frame, and Up or Down while no row
// is selected selects the row with the focus frame (the first when none has it). Each of them
// also moves the row a Shift-extension (or a Shift-click) starts from; with Shift, the table's
// own keys (ListTable) extend.
class ListKeysFilter : public QObject {
 public:
  explicit ListKeysFilter(QTableView* view) : QObject(view), view_(view) {}

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() != QEvent::KeyPress) return QObject::eventFilter(o, e);
    auto* k = static_cast<QKeyEvent*>(e);
    // The keypad flag is masked out, so Home on the numeric pad works like the other one. With any
    // other modifier the key goes on to the table, where ListTable deals with Shift+Home and
    // Shift+End.
    if ((k->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
    const int rows = view_->model()->rowCount();
    if (rows <= 0) return false;
    const QModelIndex current = view_->currentIndex();
    const bool none = !view_->selectionModel()->hasSelection();
    int row = -1;
    switch (k->key()) {
      case Qt::Key_Home: row = 0; break;
      case Qt::Key_End: row = rows - 1; break;
      case Qt::Key_Up:
      case Qt::Key_Down:
        // With a selection present row stays -1 and the table moves by itself. Without one, the
        // key selects the framed row instead of stepping past it: with the frame on row 4, Down
        // selects row 4, not 5.
        if (none) row = current.isValid() ? current.row() : 0;
        break;
      default: break;
    }
    if (row < 0) return false;
    SelectAsCurrent(view_, row);
    return true;
  }

 private:
  QTableView* view_;
};

// A report list's table: Home and End, with Shift too, go to the first and last row. A list that
// keeps its selection (FlagKeepSelection) ignores what would only take the selected row away: a
// press below the rows, and Ctrl with a click or Space on the selected row.
class ListTable : public QTableView {
 public:
  ListTable(bool keepSelection, QWidget* parent) : QTableView(parent), keep_(keepSelection) {}

 protected:
  QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override {
    // Without Control a table takes Home and End as the first and last cell of the same row.
    // Adding the modifier here makes them change rows, also when Shift extends the selection.
    if (action == MoveHome || action == MoveEnd) modifiers |= Qt::ControlModifier;
    return QTableView::moveCursor(action, modifiers);
  }
  QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex& index,
                                                       const QEvent* event) const override {
    // The base class decides first, and its answer is replaced only where it would empty the
    // selection. An invalid index stands for a press that hit no row.
    QItemSelectionModel::SelectionFlags command = QTableView::selectionCommand(index, event);
    if (keep_ && (!index.isValid() || (command & QItemSelectionModel::Deselect)))
      return QItemSelectionModel::NoUpdate;
    return command;
  }

 private:
  bool keep_;
};

// The change carries the width in row, the height in column and 32-bit pixels in text, line after
// line without padding: a picture 32 wide and 20 high is 20 lines of 128 bytes, 2560 in all.
// Widgets other than labels, and sizes of zero or less, are ignored.
void ShowBitmap(QWidget* w, const ui::Change& c) {
  auto* l = qobject_cast<QLabel*>(w);
  if (!l || c.row <= 0 || c.column <= 0) return;
  QImage img(reinterpret_cast<const uchar*>(c.text.data()), c.row, c.column, c.row * 4,
             QImage::Format_ARGB32);
  l->setPixmap(QPixmap::fromImage(img));  // copies the pixels
  // A picture control takes its picture's size, also when its parent is laid out again later.
  QVariant box = l->property("kvBox");
  // Only a control that carries a layout box has it updated. Its position stays and its size
  // becomes the picture's, so a later layout from that box does not bring the old size back.
  if (box.isValid()) {
    QRect b = box.toRect();
    l->setProperty("kvBox", QRect(b.x(), b.y(), c.row, c.column));
  }
  l->resize(c.row, c.column);
}

QFont ListFont() {
  QFont f("DejaVu Sans");
  f.setPointSize(8);
  return f;
}

// Replaces a menu as a whole: the old one is detached and dropped, the items are built into a new
// tree, and the tray gets the new menu if it was using this number. Marks and enabled states noted
// earlier for the menu's commands carry over to the new actions.
void DefineMenu(int menu, const std::vector<ui::MenuItem>& items) {
  Gui& g = G();
  auto old = g.menus.find(menu);
  if (old != g.menus.end()) {
    if (g.tray.icon && g.tray.menu == menu) g.tray.icon->setContextMenu(nullptr);
    // Deleted later and not at once, because the old menu may still be open or in the middle of a
    // signal.
    old->second->deleteLater();
    g.menus.erase(old);
  }
  // The old actions leave the map now although they die later. Their destroyed handlers compare
  // pointers, so they cannot remove the new actions registered under the same commands.
  for (auto it = g.actions.begin(); it != g.actions.end();)
    it = it->first.first == menu ? g.actions.erase(it) : std::next(it);
  auto* root = new QMenu;
  // The innermost open submenu is at the back. The items A, B with submenu 1, C, an item with
  // submenu -1, and D give a root holding A, B and D, with C inside B. A surplus -1 is ignored, so
  // the root stays on the stack.
  std::vector<QMenu*> stack{root};
  for (const ui::MenuItem& it : items) {
    QMenu* m = stack.back();
    if (it.submenu == 1) {
      // Qt takes a single ampersand in a menu text for a shortcut mark and hides it; doubled, it
      // shows as one.
      stack.push_back(m->addMenu(Q(it.text).replace('&', "&&")));
      continue;
    }
    if (it.submenu == -1) {
      if (stack.size() > 1) stack.pop_back();
      continue;
    }
    if (it.command == 0 && it.text.empty()) {
      m->addSeparator();
      continue;
    }
    auto* a = new QAction(Q(it.text).replace('&', "&&"), m);
    a->setEnabled(it.enabled);
    if (it.isDefault) m->setDefaultAction(a);
    int command = it.command;
    // Only a set mark is written. An item defined without one leaves an earlier MenuCheck in
    // force, which RegisterAction then applies.
    if (it.checked) g.checks[{menu, command}] = true;
    RegisterAction(menu, command, a, it.checked);
    // Set again after RegisterAction, from both sources: an item defined as enabled still starts
    // disabled if MenuEnable switched its command off before.
    a->setEnabled(it.enabled && !g.disabled[{menu, command}]);
    // Connected after the handler in RegisterAction, so the check mark is already back at the
    // program's state when the event is posted.
    QObject::connect(a, &QAction::triggered, a, [command] {
      PostSimple(ui::kMainWindow, ui::EventMenu, 0, command);
    });
    m->addAction(a);
  }
  g.menus[menu] = root;
  // Clears the popup note that MenuPopup sets. A menu opened from the tray ends in the same note
  // of 0.
  QObject::connect(root, &QMenu::aboutToHide, root, [] { ui::NotePopup(0); });
  if (g.tray.icon && g.tray.menu == menu) g.tray.icon->setContextMenu(root);
}

// The program's own icon for a type: by its own icon name, the names its ancestors' icons go
// by, its generic icon, else the set's plain document.
QIcon OwnTypeIcon(const QMimeType& mime) {
  const std::map<QString, QIcon>& set = G().fileTypeIcons;
  // The order is the preference, from the most exact name to the plainest, and the first one found
  // in the set wins. For a zip file "application-zip" is tried before "package-x-generic", then
  // come the names of its ancestor types.
  QStringList names{mime.iconName(), "gnome-mime-" + mime.iconName(), mime.genericIconName()};
  QMimeDatabase db;
  for (const QString& parent : mime.allAncestors()) {
    QMimeType p = db.mimeTypeForName(parent);
    names << p.iconName() << "gnome-mime-" + p.iconName() << p.genericIconName();
  }
  names << QStringLiteral("text-x-generic");
  for (const QString& name : names) {
    auto it = set.find(name);
    if (it != set.end()) return it->second;
  }
  return {};
}

}  // namespace

// Asked once per extension, from the name alone: the type comes from the extension, never from
// a file's contents.
QIcon FileTypeIcon(const QString& extension) {
  // Keys are lower case, so "PDF" and "pdf" share one entry. The cache is emptied when a
  // FileTypeIcon change brings new icons, because an answer found earlier may now be outdone.
  std::map<QString, QIcon>* cache = &G().extensionIcons;
  const QString ext = extension.toLower();
  auto it = cache->find(ext);
  if (it != cache->end()) return it->second;
  // The made-up name "x." plus the extension is enough, as MatchExtension looks at the name alone
  // and no such file has to exist.
  QMimeType mime = QMimeDatabase().mimeTypeForFile("x." + ext, QMimeDatabase::MatchExtension);
  // The desktop theme's exact icon, with its generic one as fallback, goes first. Each line below
  // runs only while the icon is still null, down to the style's plain file icon.
  QIcon icon = QIcon::fromTheme(mime.iconName(), QIcon::fromTheme(mime.genericIconName()));
  if (icon.isNull()) icon = OwnTypeIcon(mime);
  if (icon.isNull()) icon = QFileIconProvider().icon(QAbstractFileIconProvider::File);
  if (icon.isNull()) icon = QApplication::style()->standardIcon(QStyle::SP_FileIcon);
  cache->emplace(ext, icon);
  return icon;
}

namespace {

// ---- tray -----------------------------------------------------------------------------------------

void TrayAdd(int image) {
  // The first call builds the icon with its handlers; later calls only change the picture and show
  // it again.
  TrayState& t = G().tray;
  if (!t.icon) {
    t.icon = std::make_unique<QSystemTrayIcon>();
    QSystemTrayIcon* icon = t.icon.get();
    QObject::connect(icon, &QSystemTrayIcon::activated, icon, [](QSystemTrayIcon::ActivationReason r) {
      if (r == QSystemTrayIcon::DoubleClick) PostSimple(ui::kMainWindow, ui::EventTrayDoubleClick);
    });
    QObject::connect(icon, &QSystemTrayIcon::messageClicked, icon, [] {
      // Raising the counter makes the balloon's pending time-out stale, so a clicked balloon
      // reports its end once and not a second time when the timer fires.
      ++G().tray.balloon;
      PostSimple(ui::kMainWindow, ui::EventBalloonEnded);
    });
    // The menu may have been chosen and defined before there was an icon; in the opposite order
    // TrayMenu or DefineMenu attaches it.
    auto m = G().menus.find(t.menu);
    if (m != G().menus.end()) icon->setContextMenu(m->second);
  }
  t.icon->setIcon(ImageIcon(image));
  t.icon->show();
}

void TrayBalloon(const ui::Change& c) {
  TrayState& t = G().tray;
  if (!t.icon) return;
  QString title = Q(c.text), text = Q(c.text2);
  // Balloons render markup; names from torrents must show as typed.
  if (Qt::mightBeRichText(title)) title = title.toHtmlEscaped();
  if (Qt::mightBeRichText(text)) text = text.toHtmlEscaped();
  QSystemTrayIcon::MessageIcon icon = c.value == 3   ? QSystemTrayIcon::Critical
                                      : c.value == 2 ? QSystemTrayIcon::Warning
                                                     : QSystemTrayIcon::Information;
  // A missing or non-positive duration becomes 20000 ms.
  int timeout = c.row > 0 ? c.row : 20000;
  t.icon->showMessage(title, text, icon, timeout);
  unsigned id = ++t.balloon;
  // The toolkit reports neither "shown" nor "ended": shown at once, ended after the time-out.
  PostSimple(ui::kMainWindow, ui::EventBalloonShown);
  // Ends the balloon only if it is still the latest. With balloon 1 at 0 s and balloon 2 at 5 s,
  // both for 20 s, the timer at 20 s finds the counter at 2 and stays silent, and the one at 25 s
  // posts the end. The icon is the timer's context, so removing the icon cancels it.
  QTimer::singleShot(timeout, t.icon.get(), [id] {
    if (G().tray.balloon == id) PostSimple(ui::kMainWindow, ui::EventBalloonEnded);
  });
}

// The small picture of a tip's icon kind (1 information, 2 warning, 3 error) as an inline image.
QString TipIcon(int kind) {
  // Each picture is drawn and encoded once per kind and then reused. It is embedded in the tip's
  // text as PNG data, so no file or resource is needed.
  static QString made[4];
  if (kind < 1 || kind > 3) return QString();
  if (made[kind].isEmpty()) {
    const QStyle::StandardPixmap which[] = {QStyle::SP_MessageBoxInformation,
                                            QStyle::SP_MessageBoxWarning,
                                            QStyle::SP_MessageBoxCritical};
    QByteArray png;
    QBuffer buf(&png);
    buf.open(QIODevice::WriteOnly);
    QApplication::style()->standardIcon(which[kind - 1]).pixmap(16, 16).toImage().save(&buf, "PNG");
    made[kind] = "<img src=\"data:image/png;base64," + QString::fromLatin1(png.toBase64()) +
                 "\" width=\"16\" height=\"16\">&nbsp;";
  }
  return made[kind];
}

// The body comes from text, the bold heading from text2 and the icon kind from value, which counts
// only when there is a heading. Escaping comes before the line breaks are put in, so that those
// remain markup. With both texts empty the result is an empty string, which removes the tip.
QString TipText(const ui::Change& c) {
  QString text = Q(c.text).toHtmlEscaped().replace('\n', "<br>");
  if (c.text2.empty()) return text.isEmpty() ? QString() : "<qt>" + text + "</qt>";
  return "<qt>" + TipIcon(static_cast<int>(c.value)) + "<b>" + Q(c.text2).toHtmlEscaped() +
         "</b><br>" + text + "</qt>";
}

void ApplyPlacement(QWidget* w, const ui::Placement& p) {
  // A visible window that is maximized or minimized keeps its state; moving or resizing it now
  // would disturb what the user chose.
  if (w->isVisible() && (w->windowState() & (Qt::WindowMaximized | Qt::WindowMinimized))) return;
  w->move(p.x, p.y);
  // A size of zero or less means position only. The maximized flag is left to ShowWindow.
  if (p.width > 0 && p.height > 0) w->resize(p.width, p.height);
}

void ShowWindow(int window, bool show) {
  Gui& g = G();
  // Noted before the window is looked up, so a request to show a window that is not built yet is
  // carried out by RegisterWindow.
  g.shown[window] = show;
  QWidget* w = WindowWidget(window);
  if (!w) return;
  if (!show) {
    w->hide();
    return;
  }
  auto p = g.placements.find(window);
  // insert reports true only the first time since the window was built, so the saved maximized
  // state applies once. Later shows keep whatever state the user left.
  bool first = g.everShown.insert(window).second;
  if (first && p != g.placements.end() && p->second.maximized) w->showMaximized();
  else w->show();
}

void RaiseWindow(int window) {
  QWidget* w = WindowWidget(window);
  if (!w) return;
  // Only the minimized bit is cleared, so a window that was maximized before it was minimized
  // comes back maximized.
  if (w->isMinimized()) w->setWindowState(w->windowState() & ~Qt::WindowMinimized);
  w->show();
  w->raise();
  w->activateWindow();
  // The desktop may refuse to hand over the focus; the window's task-bar entry then asks for
  // attention.
  if (!w->isActiveWindow()) QApplication::alert(w);
}

void IconsChanged() {
  for (auto& [list, m] : G().models) m->IconsChanged();
  TreeIconsChanged();
}

// Carries out one change. For state that must survive until a widget exists, the record in Gui is
// written first and the widget, if any, is updated after it. Changes naming an unknown control,
// view or window do nothing beyond that record.
void Apply(const ui::Change& c) {
  Gui& g = G();
  switch (c.kind) {
    case ui::Change::RowInsert:
    case ui::Change::RowDelete:
    case ui::Change::ListClear:
    case ui::Change::CellText:
    case ui::Change::RowImage:
    case ui::Change::RowData:
    case ui::Change::RowRedraw:
    case ui::Change::Log: {
      Model(c.control)->Apply(c);
      if (c.kind == ui::Change::Log) {
        // The view follows a log to its end with each added line, wherever the user had scrolled.
        auto v = g.views.find(c.control);
        if (v != g.views.end()) v->second->scrollToBottom();
      }
      break;
    }
    case ui::Change::Text: {
      g.texts[c.control] = Q(c.text);
      auto w = g.controls.find(c.control);
      if (w != g.controls.end()) {
        QSignalBlocker block(w->second);  // the program's own write is no user event
        SetWidgetText(w->second, Q(c.text));
      }
      break;
    }
    case ui::Change::Value: {
      g.values[c.control] = static_cast<int>(c.value);
      auto w = g.controls.find(c.control);
      if (w != g.controls.end()) {
        QSignalBlocker block(w->second);  // the program's own write is no user event
        SetWidgetValue(w->second, static_cast<int>(c.value));
      }
      break;
    }
    case ui::Change::Show: ShowWindow(c.control, c.value != 0); break;
    case ui::Change::Raise: RaiseWindow(c.control); break;
    case ui::Change::Image:
      // Here the image number comes in control, while ListImage below carries it in value; both
      // fill the same table.
      g.images[c.control] = IconFromBytes(c.text);
      IconsChanged();
      break;
    case ui::Change::ListImage:
      g.images[static_cast<int>(c.value)] = IconFromBytes(c.text);
      IconsChanged();
      break;
    case ui::Change::TrayAdd: TrayAdd(static_cast<int>(c.value)); break;
    case ui::Change::TrayRemove:
      if (g.tray.icon) {
        g.tray.icon->hide();
        g.tray.icon.reset();
      }
      break;
    case ui::Change::TrayTip:
      // The tip is not kept anywhere, so it reaches the icon only when it comes after TrayAdd.
      if (g.tray.icon) g.tray.icon->setToolTip(Q(c.text));
      break;
    case ui::Change::Balloon: TrayBalloon(c); break;
    case ui::Change::MenuCheck: {
      g.checks[{c.control, c.row}] = c.value != 0;
      auto a = g.actions.find({c.control, c.row});
      if (a != g.actions.end()) {
        // An entry defined without a mark becomes checkable with its first MenuCheck.
        a->second->setCheckable(true);
        a->second->setChecked(c.value != 0);
      }
      break;
    }
    case ui::Change::MenuEnable: {
      g.disabled[{c.control, c.row}] = c.value == 0;
      auto a = g.actions.find({c.control, c.row});
      if (a != g.actions.end()) a->second->setEnabled(c.value != 0);
      break;
    }
    case ui::Change::Build:
      // A window that is already there is left alone. If the builder returns null nothing is
      // registered, and a later Build tries again.
      if (!g.windows.count(c.control)) {
        auto b = g.builders.find(c.control);
        if (b != g.builders.end())
          if (QWidget* w = b->second()) {
            RegisterWindow(c.control, w);
            auto sh = g.shown.find(c.control);
            if (sh != g.shown.end() && sh->second) ShowWindow(c.control, true);
          }
      }
      break;
    case ui::Change::BuildMenu: break;  // menus come whole through MenuDefine
    case ui::Change::Placement: {
      // The five numbers are x, y, width, height and the maximized flag; a list of any other
      // length is ignored whole.
      if (c.ints.size() != 5) break;
      ui::Placement p{c.ints[0], c.ints[1], c.ints[2], c.ints[3], c.ints[4] != 0};
      g.placements[c.control] = p;
      if (QWidget* w = WindowWidget(c.control)) ApplyPlacement(w, p);
      break;
    }
    case ui::Change::TrayMenu: {
      // The number is kept even if no such menu is defined yet; DefineMenu attaches the menu when
      // it arrives.
      g.tray.menu = static_cast<int>(c.value);
      auto m = g.menus.find(g.tray.menu);
      if (g.tray.icon && m != g.menus.end()) g.tray.icon->setContextMenu(m->second);
      break;
    }
    case ui::Change::FileTypeIcon: {
      QIcon icon = IconFromBytes(c.text2);
      // One icon may serve several icon names, given in one text and separated by spaces.
      for (const QString& name : Q(c.text).split(' ', Qt::SkipEmptyParts)) g.fileTypeIcons[name] = icon;
      g.extensionIcons.clear();  // an extension asked before finds the new icon
      break;
    }
    case ui::Change::ExtensionIcon:
      // The icon found for the extension is stored under an ordinary image number, so rows and
      // tree items name it like any other image.
      g.images[static_cast<int>(c.value)] = FileTypeIcon(Q(c.text));
      IconsChanged();
      break;
    case ui::Change::Columns: {
      ListTableModel* m = Model(c.control);
      // The model is reset before the widths are set, because the header gets its new sections
      // from that reset.
      m->ReloadColumns();
      auto v = g.views.find(c.control);
      if (v != g.views.end()) {
        std::vector<ui::Column> cols = ui::ListColumns(c.control);
        for (size_t k = 0; k < cols.size(); ++k)
          v->second->horizontalHeader()->resizeSection(static_cast<int>(k), cols[k].width);
      }
      break;
    }
    case ui::Change::ColumnWidth: {
      auto v = g.views.find(c.control);
      if (v != g.views.end() && c.column < v->second->horizontalHeader()->count())
        v->second->horizontalHeader()->resizeSection(c.column, static_cast<int>(c.value));
      break;
    }
    case ui::Change::ColumnOrder: {
      auto v = g.views.find(c.control);
      if (v == g.views.end()) break;
      QHeaderView* h = v->second->horizontalHeader();
      if (static_cast<int>(c.ints.size()) != h->count()) break;
      // Position k receives the column named by ints[k], from left to right, so places already
      // filled are not disturbed. For the order 2, 1, 0 the header goes from 0, 1, 2 to 2, 0, 1
      // and then to 2, 1, 0. The length check above keeps each k within both lists.
      for (int k = 0; k < h->count(); ++k) h->moveSection(h->visualIndex(c.ints[k]), k);
      break;
    }
    case ui::Change::SelectRows: {
      auto v = g.views.find(c.control);
      if (v == g.views.end()) break;
      ListTableModel* m = Model(c.control);
      QItemSelection sel;
      for (uint64_t id : c.ids) {
        int row = m->RowOfId(id);
        // Ids that are no longer in the list are passed over. Each range spans all columns, as
        // whole rows are selected.
        if (row >= 0) sel.select(m->index(row, 0), m->index(row, m->columnCount() - 1));
      }
      g.selecting = true;
      // The focus frame goes with the program's selection, so the keys move on from there.
      if (!sel.isEmpty()) {
        // The frame stays where it is if its cell is among the new rows; otherwise it goes to the
        // first listed id that was found.
        const QModelIndex current = v->second->currentIndex();
        SelectAsCurrent(v->second, current.isValid() && sel.contains(current)
                                       ? current.row()
                                       : sel.first().topLeft().row());
      }
      // This comes after SelectAsCurrent, which leaves a single row selected, and puts the full
      // set back. With no row found it simply clears the selection, and the frame stays.
      v->second->selectionModel()->select(sel, QItemSelectionModel::ClearAndSelect |
                                                   QItemSelectionModel::Rows);
      g.selecting = false;
      break;
    }
    case ui::Change::CellPainter: {
      g.painters[{c.control, c.column}] = ui::ListCellPainter(c.control, c.column);
      ListTableModel* m = Model(c.control);
      ui::Change redraw;
      redraw.kind = ui::Change::RowRedraw;
      // Row -1 lies outside the list, which the model takes as a redraw of all rows.
      redraw.row = -1;
      m->Apply(redraw);
      break;
    }
    case ui::Change::ControlShow: {
      auto w = g.controls.find(c.control);
      if (w != g.controls.end()) w->second->setVisible(c.value != 0);
      break;
    }
    case ui::Change::ControlMove: {
      QWidget* w = ControlWidget(c.control);
      if (w && c.ints.size() == 4) {
        // The new box is the one kept when the parent is resized.
        w->setProperty("kvBox", QRect(c.ints[0], c.ints[1], c.ints[2], c.ints[3]));
        w->setGeometry(c.ints[0], c.ints[1], c.ints[2], c.ints[3]);
      }
      break;
    }
    case ui::Change::ControlFocus:
      if (QWidget* w = ControlWidget(c.control)) w->setFocus(Qt::OtherFocusReason);
      break;
    case ui::Change::ComboItems: {
      auto* combo = qobject_cast<QComboBox*>(ControlWidget(c.control));
      if (!combo) break;
      // Clearing and refilling would otherwise report index changes as if the user had picked an
      // entry.
      QSignalBlocker block(combo);
      combo->clear();
      for (const std::string& item : c.items) combo->addItem(Q(item));
      // Refilling loses the chosen entry, so it is taken again from the value the ui side holds
      // for this control.
      combo->setCurrentIndex(ui::GetValue(c.control));
      break;
    }
    case ui::Change::SpinRange: {
      QWidget* w = ControlWidget(c.control);
      // Blocked because a narrower range may pull the current value in and signal a change. Row is
      // the minimum and column the maximum. Both the blocker and the casts accept a null widget.
      QSignalBlocker block(w);
      if (auto* sp = qobject_cast<QSpinBox*>(w)) sp->setRange(c.row, c.column);
      else if (auto* pb = qobject_cast<QProgressBar*>(w)) pb->setRange(c.row, c.column);
      break;
    }
    case ui::Change::WindowTitle:
      if (QWidget* w = WindowWidget(c.control)) w->setWindowTitle(QTitle(c.text));
      break;
    // Trees and windows from forms are rendered by the form builder.
    case ui::Change::TreeAdd:
    case ui::Change::TreeText:
    case ui::Change::TreeImage:
    case ui::Change::TreeCheck:
    case ui::Change::TreeClear:
    case ui::Change::BuildForm:
      ApplyForm(c);
      break;
    case ui::Change::Destroy: {
      g.shown[c.control] = false;
      // With this entry gone, a window built again under the same number opens as for the first
      // time, maximized if its placement says so.
      g.everShown.erase(c.control);
      auto w = g.windows.find(c.control);
      if (w == g.windows.end()) break;
      QWidget* window = w->second;
      // The window leaves the maps before it is deleted, so no lookup in the meantime finds a
      // dying window, and a new one may take its number at once.
      g.windows.erase(w);
      ForgetWindow(c.control);
      window->hide();
      window->deleteLater();
      break;
    }
    case ui::Change::StatusText:
      g.status[c.control] = Q(c.text);
      // The text of field 1 is noted like the others, but its label is not written from here.
      if (c.control >= 0 && c.control < 5 && c.control != 1 && g.statusFields[c.control])
        g.statusFields[c.control]->setText(Q(c.text));
      break;
    case ui::Change::ControlImage:
      g.controlImages[c.control] = static_cast<int>(c.value);
      ShowControlImage(c.control);
      break;
    case ui::Change::ToolTip: {
      QString tip = TipText(c);
      g.tips[c.control] = tip;
      auto w = g.controls.find(c.control);
      if (w != g.controls.end()) {
        w->second->setToolTip(tip);
        // A tip being shown over the control follows the new text.
        if (QToolTip::isVisible() && w->second->underMouse())
          QToolTip::showText(QCursor::pos(), tip, w->second);
      }
      break;
    }
    case ui::Change::Bitmap: {
      auto w = g.controls.find(c.control);
      g.pictures[c.control] = c;
      if (w != g.controls.end()) ShowBitmap(w->second, c);
      break;
    }
    case ui::Change::MenuDefine: DefineMenu(c.control, ui::DecodeMenuItems(c.text)); break;
    case ui::Change::MenuPopup: {
      auto m = g.menus.find(c.control);
      if (m == g.menus.end()) break;
      // popup returns at once and does not wait for a choice; the choice arrives as an EventMenu
      // from the action.
      m->second->popup(QCursor::pos());
      // Noted only if the menu did open, because the note is cleared by the menu's aboutToHide
      // signal.
      if (m->second->isVisible()) ui::NotePopup(c.control);
      break;
    }
    case ui::Change::Clipboard: QGuiApplication::clipboard()->setText(Q(c.text)); break;
    case ui::Change::OpenExternal: {
      // Checked again here: only a folder that exists, only a web address.
      if (c.value == 1) {
        if (QFileInfo(Q(c.text)).isDir()) QDesktopServices::openUrl(QUrl::fromLocalFile(Q(c.text)));
      } else {
        // Strict parsing refuses a malformed address instead of repairing it. Addresses with any
        // scheme other than http and https are dropped without a message.
        QUrl url(Q(c.text), QUrl::StrictMode);
        QString scheme = url.scheme().toLower();
        if (url.isValid() && (scheme == "http" || scheme == "https")) QDesktopServices::openUrl(url);
      }
      break;
    }
    case ui::Change::Enable: {
      g.enabled[c.control] = c.value != 0;
      auto w = g.controls.find(c.control);
      if (w != g.controls.end()) w->second->setEnabled(c.value != 0);
      break;
    }
    case ui::Change::EditCell: {
      auto v = g.views.find(c.control);
      if (v == g.views.end()) break;
      ListTableModel* m = Model(c.control);
      QModelIndex i = m->index(c.row, c.column);
      if (!i.isValid()) break;
      // Has to come before edit(): flags() offers only the cell named here as editable, and the
      // view opens no editor on a cell that is not.
      m->BeginEdit(c.row, c.column);
      v->second->setCurrentIndex(i);
      v->second->edit(i);
      // The editor opens at once or not at all.
      for (QLineEdit* ed : v->second->viewport()->findChildren<QLineEdit*>())
        if (!ed->isHidden()) {
          // The edit is noted by row id, and only if a visible editor is found. The closeEditor
          // handler in MakeListView clears the note with id 0.
          ui::NoteEditing(c.control, m->RowId(c.row));
          break;
        }
      break;
    }
    case ui::Change::SelectTab: {
      g.values[c.control] = static_cast<int>(c.value);
      // PageTabs declares no meta-object of its own, so qobject_cast could not tell it from a
      // plain QWidget; hence dynamic_cast. Without a widget the page number waits in values for
      // RegisterControl.
      if (auto* tabs = dynamic_cast<PageTabs*>(ControlWidget(c.control)))
        tabs->SetPage(static_cast<int>(c.value));
      break;
    }
  }
}


}  // namespace

// ---- pages ------------------------------------------------------------------------------------------

PageTabs::PageTabs(int control, bool askOnly, QWidget* parent)
    : QWidget(parent), control_(control), askOnly_(askOnly) {
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(0);
  bar_ = new QTabBar(this);
  bar_->setDrawBase(true);
  bar_->setExpanding(false);
  // Routes the bar's events through eventFilter, where the wheel is swallowed.
  bar_->installEventFilter(this);
  stack_ = new QStackedWidget(this);
  box->addWidget(bar_);
  box->addWidget(stack_, 1);
  QObject::connect(bar_, &QTabBar::currentChanged, this, [this](int i) {
    // Without askOnly the page follows the click and the new value is noted before the event goes
    // out. With it, the stack keeps its page until the program calls SetPage; only the event is
    // sent.
    if (!askOnly_) {
      stack_->setCurrentIndex(i);
      ui::NoteValue(control_, i);
    }
    ui::Event e;
    e.window = ui::ControlWindow(control_);
    e.kind = ui::EventTabChange;
    e.control = control_;
    e.row = i;
    e.value = i;
    Post(e);
  });
}

QWidget* PageTabs::AddPage(const QString& title, const QIcon& icon) {
  auto* page = new QWidget;
  // The first tab added to an empty bar becomes current and would signal a change, which is no
  // click of the user. The stack shows its first page by itself and owns the pages.
  QSignalBlocker block(bar_);
  bar_->addTab(icon, title);
  stack_->addWidget(page);
  return page;
}

bool PageTabs::eventFilter(QObject* o, QEvent* e) {
  if (o == bar_ && e->type() == QEvent::Wheel) return true;
  return QWidget::eventFilter(o, e);
}

void PageTabs::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  QSize page = stack_->size();
  if (stack_->currentWidget()) page = stack_->currentWidget()->size();
  ui::Event ev;
  ev.window = ui::ControlWindow(control_);
  ev.kind = ui::EventSize;
  ev.control = control_;
  // Width and height travel in one number, the height in the low 16 bits: 800 by 600 gives 800 *
  // 65536 + 600 = 52429400.
  ev.value = (int64_t(stack_->width()) << 16) | (stack_->height() & 0xffff);
  Post(ev);
}

QWidget* PageTabs::Page(int index) const { return stack_->widget(index); }
int PageTabs::Count() const { return stack_->count(); }
int PageTabs::Shown() const { return stack_->currentIndex(); }

void PageTabs::SetPage(int index) {
  if (index < 0 || index >= stack_->count()) return;
  // With the bar blocked its currentChanged handler does not run, so no event is posted and the
  // stack has to be switched by hand.
  QSignalBlocker block(bar_);
  bar_->setCurrentIndex(index);
  stack_->setCurrentIndex(index);
}

// ---- controls ---------------------------------------------------------------------------------------

// A button or check box whose text is wider than its box (the boxes were measured for another
// face) takes a narrower, then a smaller face so that the whole text reads.
void FitButtonText(QAbstractButton* b) {
  // The button's first font is kept on the widget, so each new text is fitted from the usual face;
  // a short text after a long one gets its full size back.
  QVariant kept = b->property("kvFont");
  QFont usual = kept.isValid() ? kept.value<QFont>() : b->font();
  if (!kept.isValid()) b->setProperty("kvFont", usual);
  QString plain = b->text();
  plain.replace("&&", QChar(1)).remove('&').replace(QChar(1), '&');
  QStyle::SubElement part = qobject_cast<QCheckBox*>(b)      ? QStyle::SE_CheckBoxContents
                            : qobject_cast<QRadioButton*>(b) ? QStyle::SE_RadioButtonContents
                                                             : QStyle::SE_PushButtonContents;
  // The style tells how much width is left for the text beside a check mark or inside a frame;
  // that part differs by kind of button, hence the choice above.
  auto fits = [&](const QFont& f) {
    QStyleOptionButton opt;
    opt.initFrom(b);
    opt.text = b->text();
    opt.fontMetrics = QFontMetrics(f);
    return QFontMetrics(f).horizontalAdvance(plain) <= b->style()->subElementRect(part, &opt, b).width();
  };
  QFont f = usual;
  if (!fits(f)) {
    for (int stretch : {int(QFont::SemiCondensed), int(QFont::Condensed)}) {
      f.setStretch(stretch);
      if (fits(f)) break;
    }
    // Reached with the narrowest stretch still set if neither was enough. From 9 points it tries
    // 8.5, 8 and so on to 6 and stops there even if the text is still too wide. A font sized in
    // pixels reports -1 points, so the loop does not run for it.
    for (qreal pt = usual.pointSizeF() - 0.5; !fits(f) && pt >= 6; pt -= 0.5) f.setPointSizeF(pt);
  }
  if (b->font() != f) b->setFont(f);
}

void SetWidgetText(QWidget* w, const QString& text) {
  // Writes the text the way the widget's kind takes it; kinds not named here, and combo boxes that
  // are not editable, are left as they are. Signals are not held back here: that is up to the
  // caller, as Apply does.
  if (auto* l = qobject_cast<QLabel*>(w)) l->setText(text);
  else if (auto* e = qobject_cast<QLineEdit*>(w)) e->setText(text);
  else if (auto* p = qobject_cast<QPlainTextEdit*>(w)) p->setPlainText(text);
  else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
    // The text is meant literally, so ampersands are doubled before the button sees them. The fit
    // is redone because it depends on the text.
    b->setText(QString(text).replace('&', "&&"));
    FitButtonText(b);
  } else if (auto* c = qobject_cast<QComboBox*>(w); c && c->isEditable()) c->setEditText(text);
  else if (auto* gb = qobject_cast<QGroupBox*>(w)) gb->setTitle(text);
}

void SetWidgetValue(QWidget* w, int value) {
  if (auto* p = qobject_cast<QProgressBar*>(w)) p->setValue(value);
  else if (auto* s = qobject_cast<QSpinBox*>(w)) s->setValue(value);
  else if (auto* c = qobject_cast<QComboBox*>(w)) c->setCurrentIndex(value);
  else if (auto* b = qobject_cast<QAbstractButton*>(w)) b->setChecked(value != 0);
  else if (auto* t = dynamic_cast<PageTabs*>(w)) t->SetPage(value);
  else if (auto* sp = qobject_cast<QSplitter*>(w)) {
    // For a splitter the value is the first pane's size and the second gets the rest: panes of 300
    // and 500 with value 250 become 250 and 550. If the total does not exceed the value, as before
    // the first layout when it is 0, the second pane gets 1.
    QList<int> sizes = sp->sizes();
    if (sizes.size() == 2) {
      int total = sizes[0] + sizes[1];
      if (total > value) sp->setSizes({value, total - value});
      else sp->setSizes({value, std::max(1, total - value)});
    }
  }
}

void ApplyLooks(int control, QWidget* w) {
  Gui& g = G();
  auto tip = g.tips.find(control);
  if (tip != g.tips.end()) w->setToolTip(tip->second);
  auto en = g.enabled.find(control);
  if (en != g.enabled.end()) w->setEnabled(en->second);
  auto pic = g.pictures.find(control);
  // A full picture goes before an image number when both were noted for the control.
  if (pic != g.pictures.end()) ShowBitmap(w, pic->second);
  else if (g.controlImages.count(control)) ShowControlImage(control);
}

void ShowControlImage(int control) {
  Gui& g = G();
  auto w = g.controls.find(control);
  if (w == g.controls.end()) return;
  auto* l = qobject_cast<QLabel*>(w->second);
  if (!l) return;
  auto img = g.controlImages.find(control);
  // A negative image number, like none at all, empties the label.
  if (img == g.controlImages.end() || img->second < 0) {
    l->clear();
    return;
  }
  l->setPixmap(ImageIcon(img->second).pixmap(16, 16));
}

QTableView* MakeListView(int list, QWidget* parent, uint32_t flags) {
  Gui& g = G();
  auto* v = new ListTable((flags & ui::FlagKeepSelection) != 0, parent);
  // The view shares the list's one model, so rows that came before the view was built show at
  // once.
  v->setModel(Model(list));
  v->setSelectionBehavior(QAbstractItemView::SelectRows);
  v->setSelectionMode((flags & ui::FlagMultiSelect) ? QAbstractItemView::ExtendedSelection
                                                    : QAbstractItemView::SingleSelection);
  // The user cannot start an edit; editing begins only through the EditCell change.
  v->setEditTriggers(QAbstractItemView::NoEditTriggers);
  v->setTabKeyNavigation(false);
  v->setWordWrap(false);
  v->setShowGrid((flags & ui::FlagGrid) != 0);
  v->setFont(ListFont());
  v->verticalHeader()->hide();
  v->verticalHeader()->setDefaultSectionSize(18);
  v->setContextMenuPolicy(Qt::CustomContextMenu);
  QPalette pal = v->palette();  // the selection stays visible without focus
  pal.setColor(QPalette::Inactive, QPalette::Highlight, pal.color(QPalette::Active, QPalette::Highlight));
  pal.setColor(QPalette::Inactive, QPalette::HighlightedText,
               pal.color(QPalette::Active, QPalette::HighlightedText));
  v->setPalette(pal);
  v->viewport()->installEventFilter(new CellTipFilter(v));
  // Must be set before the closeEditor connection below, which binds to the delegate in place at
  // that moment.
  v->setItemDelegate(new PainterDelegate(list, v));
  v->setProperty("kvControl", list);
  v->installEventFilter(new HoverFilter(list, v));
  v->installEventFilter(new ListKeysFilter(v));
  QHeaderView* h = v->horizontalHeader();
  h->setMinimumSectionSize(4);  // the narrowest width a saved layout may hold
  h->setSectionsClickable(false);
  h->setHighlightSections(false);
  h->setStretchLastSection((flags & ui::FlagStretchLast) != 0);
  h->setSectionsMovable((flags & ui::FlagMovableColumns) != 0);
  if (flags & ui::FlagNoHeader) h->hide();
  std::vector<ui::Column> cols = ui::ListColumns(list);
  // The model may have been made before the columns were defined. Reloading gives the header its
  // sections, which the widths set next need.
  if (!cols.empty() && Model(list)->columnCount() != static_cast<int>(cols.size()))
    Model(list)->ReloadColumns();
  for (size_t c = 0; c < cols.size(); ++c) h->resizeSection(static_cast<int>(c), cols[c].width);
  QObject::connect(v->selectionModel(), &QItemSelectionModel::selectionChanged, v, [v, list] {
    if (G().selecting) return;  // the program's own selection is no user event
    std::vector<int> rows;
    // The selection model does not promise an order, so rows are sorted: ids then run from top to
    // bottom, and the event names the topmost row.
    for (const QModelIndex& i : v->selectionModel()->selectedRows()) rows.push_back(i.row());
    std::sort(rows.begin(), rows.end());
    std::vector<uint64_t> ids;
    for (int r : rows) ids.push_back(Model(list)->RowId(r));
    ui::Event e;
    e.window = ui::ControlWindow(list);
    e.kind = ui::EventListSelection;
    e.control = list;
    e.row = rows.empty() ? -1 : rows.front();
    e.rowId = ids.empty() ? 0 : ids.front();
    // Noted before the event is posted, so its handler finds the new selection. The ids are moved
    // away here, which is why e.rowId is read first.
    ui::NoteSelection(list, std::move(ids));
    Post(e);
  });
  if (!(flags & ui::FlagNoHeader)) {
    auto note = [h, list] {
      std::vector<int> widths, order;
      for (int c = 0; c < h->count(); ++c) {
        // Widths are listed by column number but order by place on screen: dragging column 2 to
        // the front gives the order 2, 0, 1 and leaves the places in widths as they were.
        widths.push_back(h->sectionSize(c));
        order.push_back(h->logicalIndex(c));
      }
      ui::NoteColumns(list, std::move(widths), std::move(order));
    };
    // Reports the layout once at the start, before any resize or move by the user.
    note();
    QObject::connect(h, &QHeaderView::sectionResized, h, note);
    QObject::connect(h, &QHeaderView::sectionMoved, h, note);
  }
  QObject::connect(v, &QTableView::doubleClicked, v, [list](const QModelIndex& i) {
    ui::Event e;
    e.window = ui::ControlWindow(list);
    e.kind = ui::EventListDoubleClick;
    e.control = list;
    e.row = i.row();
    e.rowId = Model(list)->RowId(i.row());
    e.column = i.column();
    Post(e);
  });
  QObject::connect(v, &QTableView::customContextMenuRequested, v, [v, list](const QPoint& p) {
    QModelIndex i = v->indexAt(p);
    ui::Event e;
    e.window = ui::ControlWindow(list);
    e.kind = ui::EventListRightClick;
    e.control = list;
    // A click below the rows is still reported, with row and column -1 and id 0, so the program
    // can offer a menu for the list itself.
    e.row = i.isValid() ? i.row() : -1;
    e.rowId = i.isValid() ? Model(list)->RowId(i.row()) : 0;
    e.column = i.isValid() ? i.column() : -1;
    Post(e);
  });
  QObject::connect(v->itemDelegate(), &QAbstractItemDelegate::closeEditor, v,
                   [list](QWidget*, QAbstractItemDelegate::EndEditHint hint) {
                     ui::NoteEditing(list, 0);
                     // RevertModelCache is the hint for an edit given up. After a committed edit
                     // setData has already cleared the edited cell, so CancelEdit would find
                     // nothing to report.
                     if (hint == QAbstractItemDelegate::RevertModelCache) Model(list)->CancelEdit();
                   });
  // A list built again (its window reopened) shows the shadow's rows, not a stale model's.
  g.views[list] = v;
  QObject::connect(v, &QObject::destroyed, qApp, [list, v] {
    // The pointer is compared because a rebuilt list may have registered its new view before the
    // old one is destroyed; that entry must stay.
    auto it = G().views.find(list);
    if (it != G().views.end() && it->second == v) G().views.erase(it);
  });
  return v;
}

void RegisterWindow(int window, QWidget* w) {
  Gui& g = G();
  g.windows[window] = w;
  auto p = g.placements.find(window);
  // Position and size are applied before the window may be shown, so it does not appear elsewhere
  // first and then jump.
  if (p != g.placements.end()) ApplyPlacement(w, p->second);
  auto sh = g.shown.find(window);
  if (sh != g.shown.end() && sh->second) ShowWindow(window, true);
}

void RegisterAction(int menu, int command, QAction* a, bool checkable) {
  Gui& g = G();
  g.actions[{menu, command}] = a;
  auto c = g.checks.find({menu, command});
  if (checkable || c != g.checks.end()) {
    a->setCheckable(true);
    a->setChecked(c != g.checks.end() && c->second);
  }
  if (g.disabled[{menu, command}]) a->setEnabled(false);
  // The check mark follows the program's state, not the click.
  QObject::connect(a, &QAction::triggered, a, [a, menu, command] {
    // Qt has already flipped a checkable action when this runs. The mark is put back to the noted
    // state, and it changes only when the program answers with MenuCheck.
    if (!a->isCheckable()) return;
    auto it = G().checks.find({menu, command});
    a->setChecked(it != G().checks.end() && it->second);
  });
  QObject::connect(a, &QObject::destroyed, qApp, [menu, command, a] {
    // Erases only its own entry: the same command may by now belong to an action of a redefined
    // menu.
    auto it = G().actions.find({menu, command});
    if (it != G().actions.end() && it->second == a) G().actions.erase(it);
  });
}

void RegisterStatusField(int field, QLabel* label) {
  if (field < 0 || field >= 5) return;
  Gui& g = G();
  g.statusFields[field] = label;
  auto st = g.status.find(field);
  // A text that came before the status bar was built shows now.
  if (st != g.status.end() && label) label->setText(st->second);
  QObject::connect(label, &QObject::destroyed, qApp, [field, label] {
    if (G().statusFields[field] == label) G().statusFields[field] = nullptr;
  });
}

void ForgetWindow(int window) {
  Gui& g = G();
  // The main window's state is never dropped here. For other windows the placement is not dropped
  // either, so a rebuilt window returns to its place.
  if (window == ui::kMainWindow) return;
  // Control numbers below 1000 are kept whatever window they belong to.
  auto mine = [window](int control) { return control >= 1000 && ui::ControlWindow(control) == window; };
  auto drop = [&](auto& m) {
    for (auto it = m.begin(); it != m.end();) it = mine(it->first) ? m.erase(it) : std::next(it);
  };
  for (auto it = g.models.begin(); it != g.models.end();) {
    if (mine(it->first)) {
      // Deleted later, because the window's view still refers to the model until the window itself
      // goes. The next Model call for this list starts with an empty one.
      it->second->deleteLater();
      it = g.models.erase(it);
    } else {
      ++it;
    }
  }
  drop(g.views);
  drop(g.controls);
  drop(g.texts);
  drop(g.controlImages);
  drop(g.tips);
  drop(g.pictures);
  drop(g.enabled);
  drop(g.values);
  for (auto it = g.painters.begin(); it != g.painters.end();)
    it = mine(it->first.first) ? g.painters.erase(it) : std::next(it);
}

namespace {

}  // namespace

// ---- the list model ---------------------------------------------------------------------------

ListTableModel::ListTableModel(int list, QObject* parent)
    : QAbstractTableModel(parent), list_(list) {
  // With columns defined their number is fixed. Without, the list starts with one column and
  // EnsureColumns adds more as cells are written.
  defs_ = ui::ListColumns(list);
  columns_ = static_cast<int>(defs_.size());
  fixedColumns_ = columns_ > 0;
  if (!fixedColumns_) columns_ = 1;
}

void ListTableModel::ReloadColumns() {
  // A reset makes attached views rebuild their header, and it drops their selection and focus
  // frame; the rows themselves stay.
  beginResetModel();
  defs_ = ui::ListColumns(list_);
  fixedColumns_ = !defs_.empty();
  columns_ = fixedColumns_ ? static_cast<int>(defs_.size()) : 1;
  endResetModel();
}

int ListTableModel::rowCount(const QModelIndex& parent) const {
  // A valid parent means a view asks for children of a cell, and a table has none.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int ListTableModel::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : columns_;
}

namespace {
Qt::Alignment AlignOf(ui::Align a) {
  Qt::Alignment h = a == ui::Align::Right    ? Qt::AlignRight
                    : a == ui::Align::Center ? Qt::AlignHCenter
                                             : Qt::AlignLeft;
  return h | Qt::AlignVCenter;
}
}  // namespace

QVariant ListTableModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
  const Row& r = rows_[index.row()];
  int col = index.column();
  switch (role) {
    case Qt::DisplayRole:
      // A row holds only as many cells as were written, so columns past its end read as empty
      // text.
      return col < static_cast<int>(r.cells.size()) ? r.cells[col] : QString();
    case Qt::DecorationRole:
      // A row's icon is shown in column 0 only, and an image number of -1 means none.
      if (col != 0 || r.image < 0) return {};
      return ImageIcon(r.image);
    case Qt::TextAlignmentRole: {
      ui::Align a = col < static_cast<int>(defs_.size()) ? defs_[col].align : ui::Align::Left;
      return QVariant::fromValue(AlignOf(a));
    }
    case Qt::UserRole: return QVariant::fromValue<qlonglong>(r.data);
    case Qt::UserRole + 1: return QVariant::fromValue<qulonglong>(r.id);
    case Qt::UserRole + 2: return r.image;
    default: return {};
  }
}

QVariant ListTableModel::headerData(int section, Qt::Orientation o, int role) const {
  if (o != Qt::Horizontal) return {};
  if (section < 0 || section >= static_cast<int>(defs_.size())) return {};
  if (role == Qt::DisplayRole) return Q(defs_[section].title);
  if (role == Qt::TextAlignmentRole) return QVariant::fromValue(AlignOf(defs_[section].align));
  return {};
}

Qt::ItemFlags ListTableModel::flags(const QModelIndex& index) const {
  Qt::ItemFlags f = QAbstractTableModel::flags(index);
  // At most one cell is editable at a time, the one BeginEdit named; with both marks at -1 no
  // valid index matches.
  if (index.row() == editRow_ && index.column() == editColumn_) f |= Qt::ItemIsEditable;
  return f;
}

bool ListTableModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (role != Qt::EditRole || index.row() != editRow_ || index.column() != editColumn_) return false;
  // Cleared before the event is posted, so the closing of the editor that follows does not report
  // a cancelled edit as well.
  editRow_ = editColumn_ = -1;
  ui::Event e;
  e.window = ui::ControlWindow(list_);
  e.kind = ui::EventEditEnd;
  e.control = list_;
  e.row = index.row();
  e.rowId = RowId(index.row());
  e.column = index.column();
  e.text = value.toString().toStdString();
  Post(e);
  // False because nothing in the model changed: the new text is only reported, and it shows once
  // the program writes it with CellText.
  return false;
}

void ListTableModel::BeginEdit(int row, int column) {
  editRow_ = row;
  editColumn_ = column;
}

void ListTableModel::CancelEdit() {
  // No edit is open, or setData has already reported its end.
  if (editRow_ < 0) return;
  ui::Event e;
  e.window = ui::ControlWindow(list_);
  e.kind = ui::EventEditEnd;
  e.control = list_;
  e.row = editRow_;
  e.rowId = RowId(editRow_);
  e.column = editColumn_;
  // Command 1 marks the edit as cancelled; a committed edit leaves command unset and carries its
  // text.
  e.command = 1;
  editRow_ = editColumn_ = -1;
  Post(e);
}

void ListTableModel::IconsChanged() {
  // Column 0 is enough, as data gives icons there only.
  if (!rows_.empty()) emit dataChanged(index(0, 0), index(static_cast<int>(rows_.size()) - 1, 0));
}

int64_t ListTableModel::RowData(int row) const {
  return row >= 0 && row < static_cast<int>(rows_.size()) ? rows_[row].data : 0;
}

uint64_t ListTableModel::RowId(int row) const {
  // Any index outside the rows gives id 0, the same value the events carry for "no row".
  return row >= 0 && row < static_cast<int>(rows_.size()) ? rows_[row].id : 0;
}

int ListTableModel::RowOfId(uint64_t id) const {
  // Searches from the top, so the cost grows with the list, and the first match wins. The answer
  // holds only until rows are inserted or deleted.
  for (size_t i = 0; i < rows_.size(); ++i)
    if (rows_[i].id == id) return static_cast<int>(i);
  return -1;
}

void ListTableModel::RowChanged(int row) {
  // Any change repaints the whole row: owner-drawn cells depend on more than their own text.
  emit dataChanged(index(row, 0), index(row, columns_ - 1));
}

void ListTableModel::EnsureColumns(int count) {
  // Lists with defined columns do not grow; a cell written past them is stored but has no column
  // to show it. Otherwise, with 1 column and a count of 3, columns 1 and 2 are added.
  if (fixedColumns_ || count <= columns_) return;
  beginInsertColumns(QModelIndex(), columns_, count - 1);
  columns_ = count;
  endInsertColumns();
}

// Each change of the rows stands between the matching begin and end calls, which views need to
// keep selection and scroll position right. Changes naming a row that does not exist are ignored,
// except for insert, which clamps, and redraw, which then covers the whole list.
void ListTableModel::Apply(const ui::Change& c) {
  int n = static_cast<int>(rows_.size());
  switch (c.kind) {
    case ui::Change::RowInsert: {
      // A position outside the list is pulled to its nearest end: with 3 rows, -1 inserts at 0 and
      // 10 appends at 3. The new row has only its id; text, image and data follow as changes of
      // their own.
      int row = std::clamp(c.row, 0, n);
      beginInsertRows(QModelIndex(), row, row);
      Row r;
      r.id = c.rowId;
      rows_.insert(rows_.begin() + row, std::move(r));
      endInsertRows();
      break;
    }
    case ui::Change::Log: {
      beginInsertRows(QModelIndex(), n, n);
      Row r;
      // A log line arrives complete, with text, image number and id in one change, and always goes
      // to the end.
      r.cells.push_back(Q(c.text));
      r.image = static_cast<int>(c.value);
      r.id = c.rowId;
      rows_.push_back(std::move(r));
      endInsertRows();
      break;
    }
    case ui::Change::RowDelete:
      if (c.row < 0 || c.row >= n) return;
      beginRemoveRows(QModelIndex(), c.row, c.row);
      rows_.erase(rows_.begin() + c.row);
      endRemoveRows();
      break;
    case ui::Change::ListClear:
      beginResetModel();
      rows_.clear();
      endResetModel();
      break;
    case ui::Change::CellText: {
      if (c.row < 0 || c.row >= n || c.column < 0) return;
      // Columns come first, so that the repaint sent below spans the new column too.
      EnsureColumns(c.column + 1);
      auto& cells = rows_[c.row].cells;
      if (c.column >= static_cast<int>(cells.size())) cells.resize(c.column + 1);
      cells[c.column] = Q(c.text);
      RowChanged(c.row);
      break;
    }
    case ui::Change::RowImage:
      if (c.row < 0 || c.row >= n) return;
      rows_[c.row].image = static_cast<int>(c.value);
      RowChanged(c.row);
      break;
    case ui::Change::RowData:
      if (c.row < 0 || c.row >= n) return;
      rows_[c.row].data = c.value;
      RowChanged(c.row);
      break;
    case ui::Change::RowRedraw:
      if (c.row >= 0 && c.row < n) RowChanged(c.row);
      else if (n > 0) emit dataChanged(index(0, 0), index(n - 1, columns_ - 1));
      break;
    default: break;
  }
}


// ---- shared entry points ------------------------------------------------------------------------

QIcon ImageIcon(int image) {
  auto& images = G().images;
  auto it = images.find(image);
  return it == images.end() ? QIcon() : it->second;
}

void ApplyChanges(const std::vector<ui::Change>& changes) {
  // Strictly in the order queued, since later changes build on earlier ones: a CellText names its
  // row by the index that the inserts and deletes before it left.
  for (const ui::Change& c : changes) Apply(c);
}

void DrainNow() { ApplyChanges(ui::TakeChanges()); }

QWidget* ControlWidget(int control) {
  Gui& g = G();
  // Views of report lists are looked up first, as MakeListView registers them in a map of their
  // own.
  auto v = g.views.find(control);
  if (v != g.views.end()) return v->second;
  auto w = g.controls.find(control);
  return w == g.controls.end() ? nullptr : w->second;
}

QAbstractItemModel* ListModel(int list) { return Model(list); }

QWidget* WindowWidget(int window) {
  Gui& g = G();
  auto it = g.windows.find(window);
  return it == g.windows.end() ? nullptr : it->second;
}

void SetWindowBuilder(int window, std::function<QWidget*()> builder) {
  G().builders[window] = std::move(builder);
}

void RegisterControl(int control, QWidget* widget) {
  Gui& g = G();
  // Replays what the program wrote before the widget existed: text, then value, then tip, enabled
  // state and picture. Range, entries or pages should be in place before this call, because a spin
  // box clamps a value outside its range and PageTabs ignores a page it does not have.
  g.controls[control] = widget;
  widget->setProperty("kvControl", control);
  widget->installEventFilter(new HoverFilter(control, widget));
  auto t = g.texts.find(control);
  if (t != g.texts.end()) SetWidgetText(widget, t->second);
  auto v = g.values.find(control);
  if (v != g.values.end()) {
    // Restoring the noted value is the program's write, so the widget must not signal it as a
    // user's change.
    QSignalBlocker block(widget);
    SetWidgetValue(widget, v->second);
  }
  ApplyLooks(control, widget);
  QObject::connect(widget, &QObject::destroyed, qApp, [control, widget] {
    auto& controls = G().controls;
    auto it = controls.find(control);
    // Compared by pointer, so an old widget that dies late does not remove its successor under the
    // same number.
    if (it != controls.end() && it->second == widget) controls.erase(it);
  });
}

QMainWindow* MainWindowWidget() { return qobject_cast<QMainWindow*>(WindowWidget(ui::kMainWindow)); }

QMenu* PopupMenu(int menu) {
  auto& menus = G().menus;
  auto it = menus.find(menu);
  return it == menus.end() ? nullptr : it->second;
}

}  // namespace qtbridge
