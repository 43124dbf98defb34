// Windows described as forms, rendered on the GUI thread: every control kind, menu bar, tool bar
// and status bar, with the standard signals turned into ui::Event records and the user's input
// noted back into the shadow.
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QSplitter>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTableView>
#include <QToolBar>
#include <QTreeWidget>
#include <QTimer>
#include <QUrl>
#include <QWheelEvent>

#include <map>

#include "platform/qt/bridge.h"
#include "platform/qt/state.h"
#include "platform/ui/form.h"

namespace qtbridge {
namespace {

// Walks from the widget up through its parents until one carries a kvControl number, since the
// focus may sit on an inner child such as a viewport. The search ends at the window; a null widget
// or an unmarked chain gives 0, which the events use for no control.
int ControlOf(const QWidget* w) {
  for (; w; w = w->parentWidget()) {
    QVariant v = w->property("kvControl");
    if (v.isValid()) return v.toInt();
    if (w->isWindow()) break;
  }
  return 0;
}

// The value goes into the event twice, whole in value and cut to an int in row, so a receiver may
// read a combo index such as 3 from either field. Tree item ids are 64 bits wide and go through
// SendItem instead.
void Send(int window, int kind, int control, int64_t value = 0, const std::string& text = {}) {
  ui::Event e;
  e.window = window;
  e.kind = kind;
  e.control = control;
  e.value = value;
  e.row = static_cast<int>(value);
  e.text = text;
  Post(e);
}

// An event about one tree item (its id, not a row number).
void SendItem(int window, int kind, int control, uint64_t item, int64_t value = 0) {
  ui::Event e;
  e.window = window;
  e.kind = kind;
  e.control = control;
  e.rowId = item;
  e.value = value;
  Post(e);
}

// A menu or tool bar command.
void SendCommand(int window, int command) {
  ui::Event e;
  e.window = window;
  e.kind = ui::EventMenu;
  e.command = command;
  Post(e);
}

// Only URLs that name local files are kept, so a drag that passed the hasUrls test can still give
// an empty list, for example a link dragged out of a browser. Both drop handlers check for that
// before they post.
std::vector<std::string> DroppedFiles(const QMimeData* m) {
  std::vector<std::string> files;
  for (const QUrl& u : m->urls())
    if (u.isLocalFile()) files.push_back(u.toLocalFile().toStdString());
  return files;
}

// The top-level window of a form.
class FormWindow : public QMainWindow {
 public:
  FormWindow(int window, bool acceptFiles, QWidget* parent)
      : QMainWindow(parent), window_(window) {
    setAcceptDrops(acceptFiles);
  }

  // The normal frame position and client size, so that a save and a load give the same window.
  void NotePlacement() {
    ui::Placement p;
    // Starts from the placement already held, so whatever is not overwritten below keeps its
    // earlier value: the position on Wayland, and the normal position and size while the window is
    // maximised, minimised or full screen.
    ui::WindowPlacement(window_, &p);
    Qt::WindowStates st = windowState();
    p.maximized = (st & Qt::WindowMaximized) != 0;
    // Only the normal state may write the geometry. A window of 800 by 600 that is maximised keeps
    // 800 by 600 here and just gets maximized set, so a later restore still has a normal size to
    // go back to.
    if (!(st & (Qt::WindowMaximized | Qt::WindowMinimized | Qt::WindowFullScreen))) {
      // Wayland reports no positions: the placed ones are kept.
      if (QGuiApplication::platformName() != QLatin1String("wayland")) {
        p.x = pos().x();
        p.y = pos().y();
      }
      p.width = width();
      p.height = height();
    }
    ui::NotePlacement(window_, p);
  }

 protected:
  void moveEvent(QMoveEvent* e) override {
    QMainWindow::moveEvent(e);
    NotePlacement();
  }
  void resizeEvent(QResizeEvent* e) override {
    QMainWindow::resizeEvent(e);
    NotePlacement();
    // The size reported is that of the client area, without the bars. The width sits above the low
    // 16 bits and the height within them: 800 by 600 gives 800 * 65536 + 600 = 52429400. Before a
    // central widget is set there is nothing to report and no event goes out.
    if (QWidget* c = centralWidget())
      Send(window_, ui::EventSize, 0, (int64_t(c->width()) << 16) | (c->height() & 0xffff));
  }
  void closeEvent(QCloseEvent* e) override {
    e->ignore();  // the program decides
    Send(window_, ui::EventClose, 0);
  }
  void changeEvent(QEvent* e) override {
    QMainWindow::changeEvent(e);
    // The state change is noted at once, as a maximised flag could otherwise go stale when no move
    // or resize follows. Leaving the minimised state posts nothing from here; only entering it
    // does.
    if (e->type() != QEvent::WindowStateChange) return;
    NotePlacement();
    if (isMinimized()) Send(window_, ui::EventMinimize, 0);
  }
  void keyPressEvent(QKeyEvent* e) override {
    // Qt hands a key to the window only after the focused widget has left it unaccepted, so an
    // Enter that a multi-line edit uses for a new line does not arrive here. Return and the
    // keypad's Enter count as one key, and other keys take the normal Qt path.
    int key = e->key() == Qt::Key_Escape                                ? ui::KeyEscape
              : (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) ? ui::KeyEnter
                                                                          : 0;
    if (!key) {
      QMainWindow::keyPressEvent(e);
      return;
    }
    ui::Event ev;
    ev.window = window_;
    ev.kind = ui::EventKey;
    // The control is the one that has the focus, found by its number or that of a marked parent.
    // With no focus widget it is 0 and the key belongs to the window as a whole.
    ev.control = ControlOf(QApplication::focusWidget());
    ev.command = key;
    Post(ev);
  }
  void dragEnterEvent(QDragEnterEvent* e) override {
    if (!e->mimeData()->hasUrls()) return;
    // Link is picked when the source offers it, which claims neither a copy nor a move of the
    // files. Otherwise the action proposed by the source stands.
    if (e->possibleActions() & Qt::LinkAction) {
      e->setDropAction(Qt::LinkAction);
      e->accept();
    } else {
      e->acceptProposedAction();
    }
  }
  void dropEvent(QDropEvent* e) override {
    ui::Event ev;
    ev.window = window_;
    ev.kind = ui::EventDrop;
    ev.files = DroppedFiles(e->mimeData());
    e->acceptProposedAction();
    if (!ev.files.empty()) Post(ev);
  }

 private:
  int window_;
};

// Double and right clicks on a plain control, files dropped on a control.
class ClickFilter : public QObject {
 public:
  // The widget is passed as the parent, so the filter is deleted together with it. With link set,
  // a mouse release counts as a click too; other controls report just double clicks, right clicks
  // and drops through this filter.
  ClickFilter(int control, bool link, QObject* parent)
      : QObject(parent), control_(control), link_(link) {}

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    // The window number is looked up for each event from the control's number, so the filter
    // stores no window that it would have to keep up to date.
    int window = ui::ControlWindow(control_);
    switch (e->type()) {
      case QEvent::MouseButtonDblClick: Send(window, ui::EventControlDoubleClick, control_); break;
      // Qt sends a double click as press, release, double click, release. A link therefore posts a
      // click, a double click and a second click, and the receiver must cope with the repeated
      // click.
      case QEvent::MouseButtonRelease:
        if (link_) Send(window, ui::EventClick, control_);
        break;
      // Returning true ends the handling here, so the widget gets no chance to open a context menu
      // of its own on top of what the program does with the event.
      case QEvent::ContextMenu: Send(window, ui::EventRightClick, control_); return true;
      case QEvent::DragEnter: {
        auto* d = static_cast<QDragEnterEvent*>(e);
        if (d->mimeData()->hasUrls()) d->acceptProposedAction();
        // The drag and the drop are both kept from the widget itself. A line edit would otherwise
        // treat the drop as text and insert it at the cursor.
        return true;
      }
      case QEvent::Drop: {
        auto* d = static_cast<QDropEvent*>(e);
        ui::Event ev;
        ev.window = window;
        ev.kind = ui::EventDrop;
        ev.control = control_;
        ev.files = DroppedFiles(d->mimeData());
        d->acceptProposedAction();
        if (!ev.files.empty()) Post(ev);
        return true;
      }
      default: break;
    }
    return QObject::eventFilter(o, e);
  }

 private:
  int control_;
  bool link_;
};

// Children whose box has a width or height of 0 or less keep that margin to their parent's
// right or bottom edge as the parent is resized; a negative x or y counts from that edge.
class BoxFilter : public QObject {
 public:
  explicit BoxFilter(QWidget* parent) : QObject(parent) {}
  static void Place(QWidget* w) {
    QVariant v = w->property("kvBox");
    QWidget* p = w->parentWidget();
    // Widgets without a box are left as they are. That covers splitter panes, whose geometry
    // belongs to the splitter, and helper children that Qt or a container adds by itself.
    if (!v.isValid() || !p) return;
    QRect b = v.toRect();
    int x = b.x() >= 0 ? b.x() : p->width() + b.x();
    int y = b.y() >= 0 ? b.y() : p->height() + b.y();
    // In a parent of 400 by 300, the box (10, 20, -10, 0) gets a width of 400 - 10 - 10 = 380 and
    // a height of 300 - 20 + 0 = 280. An x of -90 with a width of 80 starts at 310 and ends 10
    // pixels short of the edge. When the parent is too small, the size stops at 1 instead of going
    // to zero or below.
    int width = b.width() > 0 ? b.width() : std::max(1, p->width() - x + b.width());
    int height = b.height() > 0 ? b.height() : std::max(1, p->height() - y + b.height());
    w->setGeometry(x, y, width, height);
  }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    // Qt has already given the parent its new size when the resize event arrives, so Place can
    // read it. Only direct children are handled; a nested group, page or panel has its own
    // BoxFilter, which runs when that container is resized in turn.
    if (e->type() == QEvent::Resize)
      for (QObject* c : o->children())
        if (auto* w = qobject_cast<QWidget*>(c)) Place(w);
    return QObject::eventFilter(o, e);
  }
};

// A scroll panel without a horizontal bar: the inner panel takes the viewport's width (never
// less than its own least width), and the program hears the new size to lay the panel out.
class PanelWidthFilter : public QObject {
 public:
  PanelWidthFilter(QScrollArea* scroll, int control) : QObject(scroll), scroll_(scroll), control_(control) {}

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Resize) {
      QWidget* panel = scroll_->widget();
      // The filter sits on the viewport, so this runs when the visible area changes. With a least
      // width of 300, a viewport of 250 leaves the panel at 300 and one of 500 widens it to 500.
      // Resizing the panel in turn makes its BoxFilter place the children again.
      int w = std::max(panel->minimumWidth(), scroll_->viewport()->width());
      if (panel->width() != w) panel->resize(w, panel->height());
      ui::Event ev;
      ev.window = ui::ControlWindow(control_);
      ev.kind = ui::EventSize;
      ev.control = control_;
      // This reports the visible area and not the panel, packed in the same way as the window's
      // size event. The panel's height is left to the program, as the code here changes only the
      // width.
      ev.value = (int64_t(scroll_->viewport()->width()) << 16) | (scroll_->viewport()->height() & 0xffff);
      Post(ev);
    }
    return QObject::eventFilter(o, e);
  }

 private:
  QScrollArea* scroll_;
  int control_;
};

// A scroll panel that moves a fixed number of pixels per whole wheel notch (a half notch moves
// nothing).
class WheelStepFilter : public QObject {
 public:
  WheelStepFilter(QScrollArea* scroll, int step) : QObject(scroll), scroll_(scroll), step_(step) {}

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() != QEvent::Wheel) return QObject::eventFilter(o, e);
    auto* w = static_cast<QWheelEvent*>(e);
    // Wheel angles come in units of 120 per notch, positive when turned away from the user, hence
    // the minus sign. An angle of -240 gives 2 notches, and with a step of 30 the bar moves down
    // 60 pixels. An angle of 60 divides to 0.
    int notches = -w->angleDelta().y() / 120;
    QScrollBar* bar = scroll_->verticalScrollBar();
    if (notches != 0) bar->setValue(bar->value() + notches * step_);
    // The event is consumed even when no whole notch was reached, otherwise the scroll area would
    // add its own scrolling for the same turn of the wheel.
    return true;
  }

 private:
  QScrollArea* scroll_;
  int step_;
};

// Puts a splitter's bar at its first position once its window is shown at its real size.
class FirstSplitFilter : public QObject {
 public:
  FirstSplitFilter(QSplitter* sp, int first) : QObject(sp), sp_(sp), first_(first) {}

  // Needs both panes and a real size, and does nothing otherwise. A horizontal splitter 804 pixels
  // wide with a handle of 4 has 800 to share, so a first position of 200 gives 200 and 600. The
  // second pane is asked for at least 1 pixel when the first position is beyond the total.
  void Apply() {
    if (sp_->count() != 2) return;
    int total = (sp_->orientation() == Qt::Vertical ? sp_->height() : sp_->width()) - sp_->handleWidth();
    if (total > 0) sp_->setSizes({first_, std::max(1, total - first_)});
  }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    // The same filter is installed on two objects: the window, for its first show, and the
    // splitter, for its resizes. Resizes before the show and for 500 ms after it put the bar back;
    // later ones are left alone, so the user's own position is not undone.
    if (e->type() == QEvent::Show && o == sp_->window() && !shown_.isValid()) {
      // The window system may still size the window just after the show.
      shown_.start();
      Apply();
      // At 600 ms the period for corrections has passed and the filter has no more work. Deleting
      // it also detaches it from the window and the splitter.
      QTimer::singleShot(600, this, [this] { deleteLater(); });
    } else if (e->type() == QEvent::Resize && o == sp_ && (!shown_.isValid() || shown_.elapsed() < 500)) {
      Apply();
    }
    return QObject::eventFilter(o, e);
  }

 private:
  QSplitter* sp_;
  int first_;
  QElapsedTimer shown_;
};

// Each splitter pane keeps at least this many pixels.
constexpr int kLeastPane = 100;

// Notes a splitter's position whenever its first pane changes size, not only on a drag: a
// window that grows or is maximised moves the bar too.
class SplitNoteFilter : public QObject {
 public:
  SplitNoteFilter(QSplitter* sp, int control, bool main) : QObject(sp), sp_(sp), control_(control), main_(main) {}

 protected:
  bool eventFilter(QObject* o, QEvent* e) override {
    // The filter watches the first pane. Sizes seen with one pane, in a hidden splitter or in a
    // minimised window are passing states and must not replace the position that is noted.
    if (e->type() == QEvent::Resize && sp_->count() == 2 && sp_->isVisible() &&
        !sp_->window()->isMinimized()) {
      int pos = sp_->sizes().value(0);
      ui::NoteValue(control_, pos);
      if (main_) ui::NoteSplitter(pos);
    }
    return QObject::eventFilter(o, e);
  }

 private:
  QSplitter* sp_;
  int control_;
  bool main_;
};

// The view owns its items and the map merely points at them by id. The two must change together:
// clearing the view without the map would leave pointers to deleted items.
struct TreeState {
  QTreeWidget* view = nullptr;
  std::map<uint64_t, QTreeWidgetItem*> items;
};

// The map is allocated once and never freed, so it outlives static destruction, and a tree
// destroyed late in the shutdown can still look itself up in it.
std::map<int, TreeState>& Trees() {
  static auto* t = new std::map<int, TreeState>;
  return *t;
}

QFont ControlFont(const ui::FormControl& c) {
  QFont f("DejaVu Sans");
  f.setPointSize(c.fontSize > 0 ? c.fontSize : 8);
  f.setBold((c.flags & ui::FlagBold) != 0 || (c.flags & ui::FlagCaption) != 0);
  return f;
}

// Centred wins when both flags are set, and with neither the text goes to the left. The vertical
// centring is always added.
Qt::Alignment TextAlign(uint32_t flags) {
  Qt::Alignment h = (flags & ui::FlagCentered) ? Qt::AlignHCenter
                    : (flags & ui::FlagRight)  ? Qt::AlignRight
                                               : Qt::AlignLeft;
  return h | Qt::AlignVCenter;
}

class Builder {
 public:
  // The containers are keyed by the control ids of the form, with 0 standing for the client area,
  // so a control whose parent is 0 is placed directly in the window. The form is held by reference
  // and must outlive the builder.
  Builder(const ui::Form& f, QWidget* client) : form_(f), client_(client) {
    containers_[0] = client;
    client->installEventFilter(new BoxFilter(client));
  }

  void Build() {
    // Parents come before their children in most tables; the rest wait for theirs.
    std::vector<const ui::FormControl*> left;
    for (const ui::FormControl& c : form_.controls) left.push_back(&c);
    while (!left.empty()) {
      std::vector<const ui::FormControl*> later;
      for (const ui::FormControl* c : left)
        if (!Make(*c)) later.push_back(c);
      // A pass that places nothing would repeat for ever, so what is left goes on the client area.
      // In a normal table listed as child of 5, then group 5, the first pass builds the group and
      // keeps the child back, and the second pass builds the child.
      if (later.size() == left.size()) {
        for (const ui::FormControl* c : later) MakeIn(*c, client_);  // parent unknown
        break;
      }
      left.swap(later);
    }
  }

 private:
  // Finds the widget that children are really put on: for tabs the page asked for, with a negative
  // page taken as 0; for a scroll area its inner panel; otherwise the container itself. A null
  // result tells Make that the parent has not been built yet, and Build tries the control again in
  // its next pass.
  QWidget* ParentOf(const ui::FormControl& c) {
    auto it = containers_.find(c.parent);
    if (it == containers_.end()) return nullptr;
    if (auto* tabs = dynamic_cast<PageTabs*>(it->second)) return tabs->Page(std::max(0, c.page));
    if (auto* scroll = qobject_cast<QScrollArea*>(it->second)) return scroll->widget();
    return it->second;
  }

  bool Make(const ui::FormControl& c) {
    QWidget* parent = ParentOf(c);
    if (!parent) return false;
    MakeIn(c, parent);
    return true;
  }

  // Works in three stages: the switch creates the widget and connects its signals, then the shared
  // looks are set, then the widget is placed and registered. Initial values are set before the
  // signals are connected so that they do not come back as user input. The handlers capture
  // numbers and the widget, not the form, because they live longer than it may.
  void MakeIn(const ui::FormControl& c, QWidget* parent) {
    int n = form_.ControlNumber(c.id);
    int window = form_.Number();
    QWidget* w = nullptr;
    auto* splitter = qobject_cast<QSplitter*>(parent);
    // A splitter pane is created without a parent and joins through addWidget further down, once
    // its font, colour and tip are set.
    QWidget* host = splitter ? nullptr : parent;
    switch (c.kind) {
      case ui::ControlKind::Static:
      case ui::ControlKind::Link:
      case ui::ControlKind::Image: {
        auto* l = new QLabel(host);
        l->setTextFormat(Qt::PlainText);
        l->setWordWrap((c.flags & ui::FlagWordWrap) != 0);
        l->setAlignment(c.kind == ui::ControlKind::Image ? Qt::AlignCenter : TextAlign(c.flags));
        l->setText(Q(c.text));
        if (c.flags & ui::FlagSunken) l->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
        if (c.kind == ui::ControlKind::Link) l->setCursor(Qt::PointingHandCursor);
        l->installEventFilter(new ClickFilter(n, c.kind == ui::ControlKind::Link, l));
        if (c.flags & ui::FlagAcceptFiles) l->setAcceptDrops(true);
        if (c.flags & ui::FlagCaption) {
          // A label normally paints no background, so the grey in the palette would not show
          // without the automatic fill.
          l->setAutoFillBackground(true);
          QPalette pal = l->palette();
          pal.setColor(QPalette::Window, QColor(224, 224, 224));
          l->setPalette(pal);
        }
        w = l;
        break;
      }
      case ui::ControlKind::Edit: {
        if (c.flags & ui::FlagMultiLine) {
          auto* e = new QPlainTextEdit(host);
          e->setPlainText(Q(c.text));
          e->setReadOnly((c.flags & ui::FlagReadOnly) != 0);
          // This signal fires for changes made by code as well as by typing, so code that sets the
          // text must block the widget's signals. The shadow gets the text before the event is
          // posted, so a handler that reads the control back finds the new text.
          QObject::connect(e, &QPlainTextEdit::textChanged, e, [e, n, window] {
            std::string t = e->toPlainText().toStdString();
            ui::NoteText(n, t);
            Send(window, ui::EventEditChange, n, 0, t);
          });
          w = e;
        } else {
          auto* e = new QLineEdit(host);
          e->setText(Q(c.text));
          e->setReadOnly((c.flags & ui::FlagReadOnly) != 0);
          e->setAlignment(TextAlign(c.flags));
          if (c.flags & ui::FlagPassword) e->setEchoMode(QLineEdit::Password);
          if (c.flags & ui::FlagDigits)
            e->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), e));
          // For a line edit the maximum is a length: 40 stops input at 40 characters. Zero, a
          // negative number or exactly 100 sets no limit of the form's own, and the limit of
          // QLineEdit applies.
          if (c.maximum > 0 && c.maximum != 100) e->setMaxLength(c.maximum);
          // Unlike the multi-line case, textEdited is emitted for the user's input and not for
          // setText, so text set by the program raises no event here.
          QObject::connect(e, &QLineEdit::textEdited, e, [n, window](const QString& t) {
            std::string s = t.toStdString();
            ui::NoteText(n, s);
            Send(window, ui::EventEditChange, n, 0, s);
          });
          w = e;
        }
        if (c.flags & ui::FlagAcceptFiles) {
          w->setAcceptDrops(true);
          w->installEventFilter(new ClickFilter(n, false, w));
        }
        break;
      }
      case ui::ControlKind::Button: {
        // Qt reads a single ampersand as the mark of a shortcut letter. Doubled, it is shown as it
        // stands: "Save & Exit" keeps its ampersand. The same is done for check boxes, radio
        // buttons, menus and tool bar actions.
        auto* b = new QPushButton(QString(Q(c.text)).replace('&', "&&"), host);
        b->setAutoDefault(false);
        b->setDefault((c.flags & ui::FlagDefault) != 0);
        if (c.image >= 0) b->setIcon(ImageIcon(c.image));
        QObject::connect(b, &QPushButton::clicked, b, [n, window] { Send(window, ui::EventClick, n); });
        w = b;
        break;
      }
      case ui::ControlKind::Check:
      case ui::ControlKind::Radio: {
        QAbstractButton* b;
        if (c.kind == ui::ControlKind::Check) b = new QCheckBox(QString(Q(c.text)).replace('&', "&&"), host);
        else b = new QRadioButton(QString(Q(c.text)).replace('&', "&&"), host);
        b->setChecked(c.value != 0);
        // When radio B is clicked while A is chosen, A notes 0 and posts nothing, B notes 1 and
        // posts a toggle, and the clicked handler below then posts B's click. The shadow thus
        // stays right for both buttons although only B speaks.
        QObject::connect(b, &QAbstractButton::toggled, b, [b, n, window](bool on) {
          ui::NoteValue(n, on ? 1 : 0);
          // A radio unticked by its neighbour's click says nothing of its own.
          if (on || qobject_cast<QCheckBox*>(b)) Send(window, ui::EventToggle, n, on ? 1 : 0);
        });
        // A click on the option already chosen changes nothing, yet it is the user's click.
        if (c.kind == ui::ControlKind::Radio)
          QObject::connect(b, &QAbstractButton::clicked, b,
                           [n, window] { Send(window, ui::EventClick, n); });
        w = b;
        break;
      }
      case ui::ControlKind::Combo: {
        auto* cb = new QComboBox(host);
        cb->setEditable((c.flags & ui::FlagEditable) != 0);
        for (const std::string& item : c.items) cb->addItem(Q(item));
        cb->setCurrentIndex(c.value);
        // The edit text is set after the index, because choosing an index copies that item's text
        // into the field and would overwrite the form's own text.
        if (cb->isEditable()) {
          cb->setEditText(Q(c.text));
          QObject::connect(cb, &QComboBox::editTextChanged, cb, [n, window](const QString& t) {
            std::string s = t.toStdString();
            ui::NoteText(n, s);
            Send(window, ui::EventEditChange, n, 0, s);
          });
        }
        // The activated signal comes only from the user's choice, including a second choice of the
        // same item, and not from setCurrentIndex. In an editable combo a new choice also alters
        // the text, so the text event above is posted as well.
        QObject::connect(cb, &QComboBox::activated, cb, [n, window](int i) {
          ui::NoteValue(n, i);
          Send(window, ui::EventComboChange, n, i);
        });
        w = cb;
        break;
      }
      case ui::ControlKind::Spin: {
        auto* sp = new QSpinBox(host);
        sp->setRange(std::min(c.minimum, c.maximum), std::max(c.minimum, c.maximum));
        sp->setValue(c.value);
        // The font is set here already, ahead of the shared code below, because the digits must be
        // measured in the font they will be shown in. If the widest value takes 24 pixels, a box
        // of 45 is below 24 + 30 and loses its arrows, while one of 60 keeps them.
        sp->setFont(ControlFont(c));
        {
          // A box too narrow for the widest value and the arrows shows the digits, not the arrows.
          QFontMetrics m(sp->font());
          int digits = std::max(m.horizontalAdvance(QString::number(sp->maximum())),
                                m.horizontalAdvance(QString::number(sp->minimum())));
          if (c.width > 0 && c.width < digits + 30) sp->setButtonSymbols(QAbstractSpinBox::NoButtons);
        }
        QObject::connect(sp, &QSpinBox::valueChanged, sp, [n, window](int v) {
          ui::NoteValue(n, v);
          Send(window, ui::EventSpinChange, n, v);
        });
        w = sp;
        break;
      }
      case ui::ControlKind::Group: {
        auto* g = new QGroupBox(Q(c.text), host);
        // A container needs both steps: the filter, so that its children follow its size, and the
        // entry in the map, so that children waiting in Build find it.
        g->installEventFilter(new BoxFilter(g));
        containers_[c.id] = g;
        w = g;
        break;
      }
      case ui::ControlKind::Progress: {
        auto* p = new QProgressBar(host);
        p->setRange(std::min(c.minimum, c.maximum), std::max(c.minimum, c.maximum));
        p->setValue(c.value);
        p->setTextVisible(false);
        w = p;
        break;
      }
      case ui::ControlKind::List: {
        QTableView* v = MakeListView(n, host, c.flags);
        w = v;
        break;
      }
      case ui::ControlKind::Tree: {
        auto* t = new QTreeWidget(host);
        t->setHeaderHidden(true);
        t->setFont(ControlFont(c));
        TreeState& st = Trees()[n];
        // Drops whatever an earlier tree of this number left behind. Its item pointers belong to
        // the other view and must not be found through the new one.
        st = TreeState{};
        st.view = t;
        // The signal covers any change to an item, its text and icon included, not just the tick
        // box. The code that changes items for the program blocks the view's signals first, so
        // such changes are not reported as toggles.
        QObject::connect(t, &QTreeWidget::itemChanged, t, [n, window](QTreeWidgetItem* item, int) {
          uint64_t id = item->data(0, Qt::UserRole).toULongLong();
          bool on = item->checkState(0) == Qt::Checked;
          ui::NoteTreeChecked(n, id, on);
          SendItem(window, ui::EventToggle, n, id, on ? 1 : 0);
        });
        QObject::connect(t, &QTreeWidget::currentItemChanged, t,
                         [n, window](QTreeWidgetItem* item, QTreeWidgetItem*) {
                           // With no current item the id is 0, the same value that stands for no
                           // parent when an item is added, so 0 cannot serve as the id of a real
                           // item.
                           uint64_t id = item ? item->data(0, Qt::UserRole).toULongLong() : 0;
                           ui::NoteTreeSelected(n, id);
                           SendItem(window, ui::EventTreeSelect, n, id);
                         });
        QObject::connect(t, &QTreeWidget::itemDoubleClicked, t, [n, window](QTreeWidgetItem* item, int) {
          SendItem(window, ui::EventListDoubleClick, n, item->data(0, Qt::UserRole).toULongLong());
        });
        // A new window may have taken over this number before the old tree is gone. The entry is
        // removed only if it still belongs to the dying view, and the pointer is merely compared,
        // as the tree is already partly destroyed at this point.
        QObject::connect(t, &QTreeWidget::destroyed, qApp, [n, t] {
          auto it = Trees().find(n);
          if (it != Trees().end() && it->second.view == t) Trees().erase(it);
        });
        // Items the program added before the window was built.
        for (const ui::TreeItem& item : ui::TreeItems(n)) AddTreeItem(n, item);
        w = t;
        break;
      }
      case ui::ControlKind::Tabs: {
        auto* tabs = new PageTabs(n, (c.flags & ui::FlagAskPage) != 0, host);
        for (size_t i = 0; i < c.items.size(); ++i) {
          QWidget* page = tabs->AddPage(Q(c.items[i]),
                                        i < c.images.size() ? ImageIcon(c.images[i]) : QIcon());
          page->installEventFilter(new BoxFilter(page));
        }
        // The page is chosen after all pages exist, since an index set earlier would point past
        // the end. Items beyond the list of images simply got an empty icon.
        tabs->SetPage(c.value);
        containers_[c.id] = tabs;
        w = tabs;
        break;
      }
      case ui::ControlKind::Splitter: {
        auto* sp = new QSplitter((c.flags & ui::FlagVertical) ? Qt::Vertical : Qt::Horizontal, host);
        sp->setHandleWidth(4);
        sp->setChildrenCollapsible(false);
        // The panes are built by later calls of MakeIn, which see the splitter only as a parent
        // widget. These properties carry the splitter's own number and settings over to them.
        sp->setProperty("kvPaneMin", c.minimum);
        int first = c.value;
        sp->setProperty("kvFirst", first);
        sp->setProperty("kvSplit", n);
        sp->setProperty("kvSplitMain", window == ui::kMainWindow);
        // This signal covers drags by the user. Shifts caused by a resized window are picked up by
        // the SplitNoteFilter on the first pane, and both note the position in the same places.
        QObject::connect(sp, &QSplitter::splitterMoved, sp, [sp, n, window] {
          int pos = sp->sizes().value(0);
          ui::NoteValue(n, pos);
          if (window == ui::kMainWindow) ui::NoteSplitter(pos);
        });
        if (window == ui::kMainWindow) ui::NoteSplitter(first);
        if (first > 0) {
          auto* filter = new FirstSplitFilter(sp, first);
          sp->installEventFilter(filter);
          // The filter must see the window's show event too. BuildForm installs it on the window
          // after the controls are built; a first position of 0 gets no filter and leaves the
          // split to Qt.
          pendingSplits_.push_back({sp, filter});
        }
        containers_[c.id] = sp;
        w = sp;
        break;
      }
      case ui::ControlKind::ScrollPanel: {
        auto* scroll = new QScrollArea(host);
        scroll->setFrameStyle((c.flags & ui::FlagSunken) ? (QFrame::StyledPanel | QFrame::Sunken)
                                                         : QFrame::NoFrame);
        auto* panel = new QWidget;
        // A scroll panel uses the number fields in its own way: minimum is the inner panel's
        // width, maximum its height, and value the pixels per wheel notch. A minimum of 400 and a
        // maximum of 900 make a panel of 400 by 900 whatever the visible size.
        panel->setMinimumSize(c.minimum, c.maximum);
        panel->resize(c.minimum, c.maximum);
        panel->installEventFilter(new BoxFilter(panel));
        scroll->setWidget(panel);
        scroll->setWidgetResizable(false);
        scroll->verticalScrollBar()->setSingleStep(10);
        scroll->verticalScrollBar()->setPageStep(10);
        // Nothing to scroll: the bar stays in place, disabled, so the panel's width holds still.
        scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        QScrollBar* bar = scroll->verticalScrollBar();
        QObject::connect(bar, &QScrollBar::rangeChanged, bar,
                         [bar](int low, int high) { bar->setEnabled(high > low); });
        // Wheel events arrive at the viewport, not at the scroll area, so the filter has to sit
        // there. A step of 0 keeps Qt's own wheel scrolling.
        if (c.value > 0) scroll->viewport()->installEventFilter(new WheelStepFilter(scroll, c.value));
        if (c.flags & ui::FlagNoHScroll) {
          scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
          scroll->viewport()->installEventFilter(new PanelWidthFilter(scroll, n));
        }
        containers_[c.id] = scroll;
        w = scroll;
        break;
      }
      case ui::ControlKind::Panel: {
        auto* p = new QWidget(host);
        p->installEventFilter(new BoxFilter(p));
        containers_[c.id] = p;
        w = p;
        break;
      }
    }
    if (!w) return;
    if (c.kind != ui::ControlKind::List && c.kind != ui::ControlKind::Tree) w->setFont(ControlFont(c));
    // Zero means no colour of its own, and the palette stays as it is. Other values are read as
    // red, green and blue, so 0xFF0000 gives red text.
    if (c.colour != 0) {
      QPalette pal = w->palette();
      pal.setColor(QPalette::WindowText, QColor::fromRgb(c.colour));
      w->setPalette(pal);
    }
    // The tip is escaped first and wrapped afterwards, so signs such as < appear literally while
    // Qt still treats the whole as rich text and breaks long lines.
    if (!c.tip.empty()) w->setToolTip(Q(c.tip).toHtmlEscaped().prepend("<qt>").append("</qt>"));
    if (c.flags & ui::FlagDisabled) w->setEnabled(false);
    if (splitter) {
      splitter->addWidget(w);
      if (int least = splitter->property("kvPaneMin").toInt(); least > 0) {
        if (splitter->orientation() == Qt::Vertical) w->setMinimumHeight(least);
        else w->setMinimumWidth(least);
      }
      // The first pane takes what the window gains or loses; the second keeps its size.
      splitter->setStretchFactor(splitter->count() - 1, splitter->count() == 1 ? 1 : 0);
      if (splitter->orientation() == Qt::Vertical) w->setMinimumHeight(kLeastPane);
      else w->setMinimumWidth(kLeastPane);
      // The count is 1 just after the first pane has joined, so this filter lands on the first
      // pane only, the one whose size is the bar's position.
      if (splitter->count() == 1)
        w->installEventFilter(new SplitNoteFilter(splitter, splitter->property("kvSplit").toInt(),
                                                  splitter->property("kvSplitMain").toBool()));
    } else {
      // The box must be stored before Place reads it, and it stays on the widget so that each
      // later resize of the parent can work from the original numbers and not from the last
      // result.
      w->setProperty("kvBox", QRect(c.x, c.y, c.width, c.height));
      BoxFilter::Place(w);
      if (c.flags & ui::FlagHidden) w->hide();
    }
    if (c.kind == ui::ControlKind::List) {
      w->setProperty("kvControl", n);
    } else {
      RegisterControl(n, w);
      // The form's first values win over what an earlier window of this number left.
      if (!c.text.empty() || c.kind == ui::ControlKind::Edit) {
        // The handlers are connected by now, and the text set here must not be reported as the
        // user's edit. An edit is set even to empty text, as empty is a value for it; other kinds
        // are left alone when the form gives no text.
        QSignalBlocker block(w);
        SetWidgetText(w, Q(c.text));
      }
    }
    ApplyLooks(n, w);
  }

 public:
  // Serves both the build, which replays the items held in the shadow, and later additions through
  // ApplyForm. A tree that is not built yet, an id already present or a parent that is not found
  // makes it return without change, so parents must be added before their children.
  static void AddTreeItem(int tree, const ui::TreeItem& item) {
    auto st = Trees().find(tree);
    if (st == Trees().end()) return;
    QTreeWidget* view = st->second.view;
    if (st->second.items.count(item.id)) return;  // built from the shadow already
    QSignalBlocker block(view);
    QTreeWidgetItem* parent = nullptr;
    if (item.parent != 0) {
      auto p = st->second.items.find(item.parent);
      if (p == st->second.items.end()) return;
      parent = p->second;
    }
    auto* it = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(view);
    it->setText(0, Q(item.text));
    it->setData(0, Qt::UserRole, QVariant::fromValue<qulonglong>(item.id));
    // The image number is kept beside the icon so that TreeIconsChanged can fetch the icon again.
    // A negative number means no image, and a negative checked value means no tick box at all.
    it->setData(0, Qt::UserRole + 1, item.image);
    if (item.image >= 0) it->setIcon(0, ImageIcon(item.image));
    if (item.checked >= 0) {
      it->setFlags(it->flags() | Qt::ItemIsUserCheckable);
      it->setCheckState(0, item.checked ? Qt::Checked : Qt::Unchecked);
    }
    // Each added child opens its parent, even one that the user has closed.
    if (parent) parent->setExpanded(true);
    st->second.items[item.id] = it;
  }

 private:
  const ui::Form& form_;
  QWidget* client_;
  std::map<int, QWidget*> containers_;

 public:
  // Splitters wait for their window's first show.
  std::vector<std::pair<QSplitter*, FirstSplitFilter*>> pendingSplits_;
};

QMenuBar* BuildMenuBar(const ui::Form& f, QMainWindow* w) {
  QMenuBar* bar = w->menuBar();
  int window = f.Number();
  for (const ui::MenuBarEntry& m : f.menuBar) {
    QMenu* menu = bar->addMenu(Q(m.title).replace('&', "&&"));
    for (const ui::BarItem& it : m.items) {
      if (it.command == 0) {
        menu->addSeparator();
        continue;
      }
      auto* a = new QAction(Q(it.text).replace('&', "&&"), w);
      if (!it.shortcut.empty()) {
        a->setShortcut(QKeySequence(Q(it.shortcut)));
        a->setShortcutContext(Qt::WindowShortcut);
      }
      a->setEnabled(it.enabled);
      // A copy, because the handler runs long after the loop variable and perhaps the form are
      // gone.
      int command = it.command;
      RegisterAction(f.menu, command, a, it.checkable);
      QObject::connect(a, &QAction::triggered, a, [window, command] {
        SendCommand(window, command);
      });
      menu->addAction(a);
    }
  }
  return bar;
}

void BuildToolBar(const ui::Form& f, QMainWindow* w) {
  auto* tb = new QToolBar(w);
  tb->setMovable(false);
  tb->setFloatable(false);
  tb->setIconSize(QSize(f.toolBarIconSize, f.toolBarIconSize));
  // Without this the tool bar would pass the right click on to the main window, whose standard
  // menu lets the user hide tool bars.
  tb->setContextMenuPolicy(Qt::PreventContextMenu);
  int window = f.Number();
  for (const ui::ToolItem& it : f.toolBar) {
    if (it.command == 0) {
      tb->addSeparator();
      continue;
    }
    auto* a = new QAction(ImageIcon(it.image), Q(it.tip).replace('&', "&&"), tb);
    a->setToolTip(Q(it.tip));
    int command = it.command;
    // The offset keeps the tool bar's actions apart from the menu's. With menu 3, a command found
    // on both bars is registered under 3 and under 1003.
    RegisterAction(f.menu + 1000, command, a, false);
    QObject::connect(a, &QAction::triggered, a, [window, command] {
      SendCommand(window, command);
    });
    tb->addAction(a);
  }
  w->addToolBar(Qt::TopToolBarArea, tb);
}

void BuildStatusBar(const ui::Form& f, QMainWindow* w) {
  QStatusBar* sb = w->statusBar();
  for (size_t i = 0; i < f.statusBar.size(); ++i) {
    const ui::StatusField& s = f.statusBar[i];
    auto* field = new QLabel(sb);
    field->setTextFormat(Qt::PlainText);
    if (s.centered) field->setAlignment(Qt::AlignCenter);
    // A field with a width stays at that size, and the fields without one share the space that
    // remains, as their stretch is 1 and not 0.
    if (s.width > 0) field->setFixedWidth(s.width);
    sb->addWidget(field, s.width > 0 ? 0 : 1);
    // A field tied to a control behaves as that control, with its clicks, drops and image. A plain
    // field is registered by its index, and only in the main window.
    if (s.control > 0) {
      int n = f.ControlNumber(s.control);
      field->installEventFilter(new ClickFilter(n, false, field));
      RegisterControl(n, field);
      ShowControlImage(n);
    } else if (f.Number() == ui::kMainWindow) {
      RegisterStatusField(static_cast<int>(i), field);
    }
  }
}

QWidget* BuildForm(const ui::Form& f) {
  int window = f.Number();
  // Without an owner number, or when no widget is found for it, the window stands on its own. That
  // choice also decides the window type, the kind of modality and the point it is centred on.
  QWidget* owner = f.owner ? WindowWidget(f.owner) : nullptr;
  auto* w = new FormWindow(window, f.acceptFiles, owner);
  Qt::WindowFlags flags = Qt::Window;
  if (owner) flags = Qt::Dialog;
  // Comes after the owner test because a tool window stays one even when it has an owner.
  if (f.tool) flags = Qt::Tool;
  // Customised, so the window manager shows only the boxes asked for (no maximise box on a
  // fixed-size dialog).
  w->setWindowFlags(flags | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                    Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                    (f.resizable ? (Qt::WindowMinMaxButtonsHint) : Qt::WindowFlags()));
  if (f.modal) w->setWindowModality(owner ? Qt::WindowModal : Qt::ApplicationModal);
  w->setWindowTitle(QTitle(ui::WindowTitle(window)));
  if (f.icon >= 0) w->setWindowIcon(ImageIcon(f.icon));
  if (!f.menuBar.empty()) BuildMenuBar(f, w);
  if (!f.toolBar.empty()) BuildToolBar(f, w);
  auto* client = new QWidget(w);
  client->setProperty("kvControl", QVariant());
  w->setCentralWidget(client);
  Builder builder(f, client);
  builder.Build();
  // The splitters' filters are installed on the window here, before it can be shown, so that they
  // do not miss its first show event.
  for (auto& [sp, filter] : builder.pendingSplits_) w->installEventFilter(filter);
  if (!f.statusBar.empty()) BuildStatusBar(f, w);
  if (f.resizable) {
    if (f.minWidth > 0 || f.minHeight > 0) w->setMinimumSize(f.minWidth, f.minHeight);
    if (f.maxWidth > 0 || f.maxHeight > 0) w->setMaximumSize(f.maxWidth, f.maxHeight);
  }
  // The client size is the form's; the frame adds the bars.
  w->resize(f.width, f.height + (w->menuWidget() ? w->menuWidget()->sizeHint().height() : 0));
  // Boxes measured from the right or bottom edge were placed against whatever size the client had
  // during the build. The resize that follows from this makes BoxFilter place them again.
  client->resize(f.width, f.height);
  // Freezes the size just set, menu bar height included, so it has to come after the resize.
  if (!f.resizable) w->setFixedSize(w->size());
  // Placed where asked, else centred on the owner or the screen.
  ui::Placement p;
  if (!ui::WindowPlacement(window, &p)) {
    // Centred on a shown owner, else on the screen.
    QRect around = owner && owner->isVisible() ? owner->frameGeometry()
                         : (QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->availableGeometry()
                                                             : QRect(0, 0, 800, 600));
    // A form position counts only when both numbers are 0 or more. Otherwise, on a free area of
    // 1920 by 1080 at the origin, the centre is (959, 539) and a window of 400 by 300 goes to
    // (759, 389).
    if (f.x >= 0 && f.y >= 0) w->move(f.x, f.y);
    else w->move(around.center() - QPoint(w->width() / 2, w->height() / 2));
  }
  return w;
}

}  // namespace

// Sets each tree icon again from the image number stored with the item, skipping items without an
// image. Signals are blocked because a new icon also counts as an item change and would be
// reported as a toggle.
void TreeIconsChanged() {
  for (auto& [tree, st] : Trees()) {
    QSignalBlocker block(st.view);
    for (auto& [id, item] : st.items) {
      int image = item->data(0, Qt::UserRole + 1).toInt();
      if (image >= 0) item->setIcon(0, ImageIcon(image));
    }
  }
}

// Handles building and adding first, since neither needs an item that exists. The remaining kinds
// need a built tree, and apart from clearing also a known item; a change that finds neither is
// dropped without effect.
void ApplyForm(const ui::Change& c) {
  switch (c.kind) {
    case ui::Change::BuildForm: {
      // A second request for a window that already has a widget is ignored, so the registered
      // widget is not replaced.
      if (WindowWidget(c.control)) return;
      // The shared pointer keeps the form alive for the whole build, during which the builder
      // holds a plain reference to it.
      std::shared_ptr<const ui::Form> f = ui::FormOf(c.control);
      if (!f) return;
      QWidget* w = BuildForm(*f);
      RegisterWindow(c.control, w);
      return;
    }
    case ui::Change::TreeAdd: {
      ui::TreeItem item;
      item.id = c.rowId;
      // An item uses the general fields of the change: rowId is its id, the first entry of ids its
      // parent, value its image and row its tick state. With no ids it goes to the top level.
      item.parent = c.ids.empty() ? 0 : c.ids[0];
      item.text = c.text;
      item.image = static_cast<int>(c.value);
      item.checked = c.row;
      Builder::AddTreeItem(c.control, item);
      return;
    }
    default: break;
  }
  auto st = Trees().find(c.control);
  if (st == Trees().end()) return;
  QSignalBlocker block(st->second.view);
  if (c.kind == ui::Change::TreeClear) {
    // Clearing the view deletes the items, so the map is emptied right after it. The blocked
    // signals also keep the lost selection from being posted as the user's choice.
    st->second.view->clear();
    st->second.items.clear();
    return;
  }
  auto it = st->second.items.find(c.rowId);
  if (it == st->second.items.end()) return;
  switch (c.kind) {
    case ui::Change::TreeText: it->second->setText(0, Q(c.text)); break;
    case ui::Change::TreeImage:
      // The stored number and the icon change together, otherwise the next TreeIconsChanged would
      // bring the old image back. A negative number removes the icon.
      it->second->setData(0, Qt::UserRole + 1, static_cast<int>(c.value));
      it->second->setIcon(0, c.value >= 0 ? ImageIcon(static_cast<int>(c.value)) : QIcon());
      break;
    case ui::Change::TreeCheck:
      it->second->setCheckState(0, c.row ? Qt::Checked : Qt::Unchecked);
      break;
    default: break;
  }
}

}  // namespace qtbridge
