// The application object, the loop driver, the prompt service and the end-of-session signals.
#include "platform/qt/bridge.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QAbstractFileIconProvider>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QLocale>
#include <QEventLoop>
#include <QFont>
#include <QImage>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QMimeDatabase>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSessionManager>
#include <QStyle>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <set>

#include "platform/qt/state.h"
#include "platform/ui/image.h"

namespace qtbridge {
namespace {

bool OnGuiThread() { return qApp && QThread::currentThread() == qApp->thread(); }

// Runs fn on the GUI thread after the events already queued.
template <typename Fn>
void OnGui(Fn fn) {
  QMetaObject::invokeMethod(qApp, std::move(fn), Qt::QueuedConnection);
}

// ---- loop driver ----------------------------------------------------------------------------

class QtLoop : public ui::LoopDriver {
 public:
  void Run(const ui::EventHandler& handler) override {
    if (quit_.exchange(false)) return;
    QEventLoop loop;
    handler_ = &handler;
    loop_ = &loop;
    started_ = true;
    // Events that arrived during start-up (a hand-over while a start-up box was open) run now.
    while (!deferred_.empty()) {
      PostEvent(deferred_.front());
      deferred_.pop_front();
    }
    loop.exec();
    loop_ = nullptr;
    handler_ = nullptr;
    quit_ = false;
    AnswerPendingPrompts();
  }

  void Pump(int ms) override { PumpFor(ms, false); }
  void PumpWithInput(int ms) override { PumpFor(ms, true); }

  void PumpFor(int ms, bool userInput) {
    // Events of windows are dispatched while pumping, but the program's routines do not run:
    // what arrives meanwhile is kept for the handler.
    ++pumping_;
    QEventLoop::ProcessEventsFlags flags =
        userInput ? QEventLoop::AllEvents : QEventLoop::ExcludeUserInputEvents;
    if (ms > 0) {
      QElapsedTimer t;
      t.start();
      while (t.elapsed() < ms) {
        QCoreApplication::processEvents(flags, static_cast<int>(ms - t.elapsed()));
        QThread::msleep(std::min<qint64>(5, std::max<qint64>(0, ms - t.elapsed())));
      }
    } else {
      QCoreApplication::processEvents(flags);
    }
    --pumping_;
    // Kept events run once the routine that pumped returns to the loop.
    if (pumping_ == 0 && !inHandler_ && handler_) ReleaseDeferred();
  }

  void Quit() override {
    quit_ = true;
    OnGui([this] {
      if (loop_) loop_->quit();
    });
  }

  void PostEvent(const ui::Event& e) override {
    OnGui([this, e] { Dispatch(e); });
  }

  void ReleaseDeferred() {
    std::deque<ui::Event> later;
    later.swap(deferred_);
    for (const ui::Event& e : later) PostEvent(e);
  }

  void Dispatch(const ui::Event& e) {
    if (!handler_) {
      if (!started_) deferred_.push_back(e);
      return;
    }
    if (pumping_ > 0 || inHandler_) {
      // A routine that waits in a dialog must not be re-entered: run this one after it.
      deferred_.push_back(e);
      return;
    }
    inHandler_ = true;
    int r = (*handler_)(e);
    inHandler_ = false;
    if (r == 1) {
      quit_ = true;
      if (loop_) loop_->quit();
      deferred_.clear();
      return;
    }
    if (handler_) ReleaseDeferred();
  }

 private:
  const ui::EventHandler* handler_ = nullptr;
  QEventLoop* loop_ = nullptr;
  std::atomic<bool> quit_{false};
  int pumping_ = 0;
  bool inHandler_ = false;
  bool started_ = false;
  std::deque<ui::Event> deferred_;
};

std::shared_ptr<QtLoop>& Loop() {
  static auto* l = new std::shared_ptr<QtLoop>;
  return *l;
}

// ---- prompts ---------------------------------------------------------------------------------

// Every box and requester the prompt service shows carries this mark (the window dump lists them).
constexpr char kPromptMark[] = "kvPrompt";

int Fallback(ui::BoxButtons buttons) {
  return buttons == ui::BoxButtons::YesNo ? ui::AnswerNo : ui::AnswerOk;
}

QMessageBox* MakeBox(const std::string& text, const std::string& title, ui::BoxIcon icon,
                     ui::BoxButtons buttons, bool defaultNo) {
  auto* box = new QMessageBox;
  box->setProperty(kPromptMark, true);
  box->setWindowTitle(QTitle(title));
  box->setTextFormat(Qt::PlainText);
  box->setText(Q(text));
  switch (icon) {
    case ui::BoxIcon::Info: box->setIcon(QMessageBox::Information); break;
    case ui::BoxIcon::Warning: box->setIcon(QMessageBox::Warning); break;
    case ui::BoxIcon::Error: box->setIcon(QMessageBox::Critical); break;
    case ui::BoxIcon::Question: box->setIcon(QMessageBox::Question); break;
  }
  if (buttons == ui::BoxButtons::YesNo) {
    box->setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    // The toolkit's own words are English; the letters stay keys, as on the user's keyboard.
    box->button(QMessageBox::Yes)->setText(QString::fromUtf8("&Да"));
    box->button(QMessageBox::No)->setText(QString::fromUtf8("&Нет"));
    box->setDefaultButton(defaultNo ? QMessageBox::No : QMessageBox::Yes);
    box->setEscapeButton(QMessageBox::No);
  } else {
    box->setStandardButtons(QMessageBox::Ok);
    box->setEscapeButton(QMessageBox::Ok);
  }
  return box;
}

int BoxAnswer(QMessageBox* box, ui::BoxButtons buttons) {
  QMessageBox::StandardButton b = box->standardButton(box->clickedButton());
  if (buttons == ui::BoxButtons::YesNo) return b == QMessageBox::Yes ? ui::AnswerYes : ui::AnswerNo;
  return ui::AnswerOk;
}

QInputDialog* MakeInput(const std::string& title, const std::string& prompt,
                        const std::string& offered) {
  auto* d = new QInputDialog;
  d->setProperty(kPromptMark, true);
  d->setWindowTitle(QTitle(title));
  d->setLabelText(Q(prompt));
  for (QLabel* l : d->findChildren<QLabel*>()) l->setTextFormat(Qt::PlainText);
  d->setTextValue(Q(offered));
  d->setInputMode(QInputDialog::TextInput);
  d->setCancelButtonText(QString::fromUtf8("Отмена"));
  return d;
}

// Patterns of a filter as the dialog matches them ("*.*" also takes files without a dot).
QString FilterPatterns(const ui::FileFilter& f) {
  QStringList pats;
  for (const QString& p : Q(f.patterns).split(';', Qt::SkipEmptyParts))
    pats << (p.trimmed() == "*.*" ? QStringLiteral("*") : p.trimmed());
  return pats.join(' ');
}

// Icons and type texts of a requester's entries from their names and the kind the listing saw:
// the toolkit's own provider reads the start of each file to learn its type, on the GUI thread,
// and a file whose read never returns (/proc/kmsg) froze the program.
class NameOnlyIcons : public QAbstractFileIconProvider {
 public:
  QIcon icon(IconType type) const override {
    QIcon i = QAbstractFileIconProvider::icon(type);
    if (!i.isNull()) return i;
    switch (type) {
      case Folder: return Style(QStyle::SP_DirIcon);
      case Drive: return Style(QStyle::SP_DriveHDIcon);
      case Computer: return Style(QStyle::SP_ComputerIcon);
      case File: return FileTypeIcon(QString());
      default: return {};
    }
  }
  QIcon icon(const QFileInfo& info) const override {
    if (info.isRoot()) return icon(Drive);
    if (info.isDir()) return icon(Folder);
    return FileTypeIcon(info.suffix());
  }
  QString type(const QFileInfo& info) const override {
    // The toolkit's words for drives, folders, links and the rest look at nothing inside.
    if (!info.isFile() || info.isRoot()) return QAbstractFileIconProvider::type(info);
    QMimeType mime = QMimeDatabase().mimeTypeForFile(info.fileName(), QMimeDatabase::MatchExtension);
    return mime.comment().isEmpty() ? mime.name() : mime.comment();
  }

 private:
  static QIcon Style(QStyle::StandardPixmap p) { return QApplication::style()->standardIcon(p); }
};

// The requester's sizes and dates in Russian: the toolkit formats them by the environment's
// locale (English under C), which neither its translation nor the default locale reaches.
class RussianFileCells : public QIdentityProxyModel {
 public:
  using QIdentityProxyModel::QIdentityProxyModel;
  QVariant data(const QModelIndex& index, int role) const override {
    QVariant shown = QIdentityProxyModel::data(index, role);
    auto* files = qobject_cast<QFileSystemModel*>(sourceModel());
    if (role != Qt::DisplayRole || !files || shown.toString().isEmpty()) return shown;
    const QModelIndex source = mapToSource(index);
    const QLocale russian(QLocale::Russian, QLocale::Russia);
    switch (index.column()) {
      case 1: {
        if (files->isDir(source)) return shown;
        const qint64 size = files->size(source);
        if (size >= 1024) return russian.formattedDataSize(size, 2, QLocale::DataSizeTraditionalFormat);
        // The toolkit's Russian unit ("байты") does not agree with the number.
        const qint64 last = size % 10, tens = size % 100;
        const bool few = last >= 2 && last <= 4 && (tens < 12 || tens > 14);
        return QString::number(size) + (few ? " байта" : " байт");
      }
      case 3: return russian.toString(files->lastModified(source), QLocale::ShortFormat);
      default: return shown;
    }
  }
};

QFileDialog* MakeFileDialog(const std::string& title, const std::string& start,
                            const std::vector<ui::FileFilter>& filters, QFileDialog::FileMode mode,
                            bool save) {
  static auto* icons = new NameOnlyIcons;  // shared by every requester, kept for the run
  auto* d = new QFileDialog;
  d->setProperty(kPromptMark, true);
  d->setOption(QFileDialog::DontUseNativeDialog);
  d->setProxyModel(new RussianFileCells(d));
  // Before any folder is listed: the listing asks the provider on the GUI thread.
  d->setIconProvider(icons);
  // A chosen name is the program's to judge (the add dialog checks existing data, it replaces
  // nothing); no toolkit question comes between.
  if (save) d->setOption(QFileDialog::DontConfirmOverwrite);
  d->setWindowTitle(QTitle(title));
  d->setFileMode(mode);
  d->setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
  QString s = Q(start);
  QFileInfo info(s);
  if (info.isDir()) {
    d->setDirectory(s);
  } else if (!s.isEmpty()) {
    d->setDirectory(info.absolutePath());
    if (save) d->selectFile(info.fileName());
  }
  QStringList names;
  for (const ui::FileFilter& f : filters) {
    QString name = Q(f.name);
    // A name that carries its own patterns shows them; the dialog always matches ours.
    names << (name.endsWith(')') ? name.left(name.lastIndexOf('(')).trimmed() : name) + " (" +
                 FilterPatterns(f) + ")";
  }
  if (!names.isEmpty()) d->setNameFilters(names);
  d->setProperty("kvFilters", names);
  // The window speaks the program's language, not the toolkit's.
  d->setLabelText(QFileDialog::LookIn, QString::fromUtf8("Папка:"));
  d->setLabelText(QFileDialog::FileName,
                  QString::fromUtf8(mode == QFileDialog::Directory ? "Папка:" : "Имя файла:"));
  d->setLabelText(QFileDialog::FileType, QString::fromUtf8("Тип файлов:"));
  d->setLabelText(QFileDialog::Accept, QString::fromUtf8(save ? "Сохранить"
                                                         : mode == QFileDialog::Directory ? "Выбрать"
                                                                                          : "Открыть"));
  d->setLabelText(QFileDialog::Reject, QString::fromUtf8("Отмена"));
  if (mode == QFileDialog::Directory) d->setOption(QFileDialog::ShowDirsOnly);
  return d;
}

ui::FileChoice FileResult(QFileDialog* d, bool accepted) {
  ui::FileChoice c;
  if (!accepted) return c;
  for (const QString& f : d->selectedFiles()) c.files.push_back(f.toStdString());
  QStringList names = d->property("kvFilters").toStringList();
  c.filterIndex = std::max(0, static_cast<int>(names.indexOf(d->selectedNameFilter())));
  return c;
}

// One prompt a worker waits for. Answered exactly once: by the dialog or by the fallback.
struct PendingBase {
  std::atomic<bool> done{false};
  QPointer<QDialog> dialog;
  virtual ~PendingBase() = default;
  virtual void AnswerFallback() = 0;
};

template <typename T>
struct Pending : PendingBase {
  std::promise<T> answer;
  T fallback{};
  void Answer(T v) {
    if (!done.exchange(true)) answer.set_value(std::move(v));
  }
  void AnswerFallback() override { Answer(fallback); }
};

class QtPrompts : public ui::PromptService {
 public:
  int Message(const std::string& text, const std::string& title, ui::BoxIcon icon,
              ui::BoxButtons buttons, bool defaultNo) override {
    if (OnGuiThread()) {
      std::unique_ptr<QMessageBox> box(MakeBox(text, title, icon, buttons, defaultNo));
      box->exec();
      return BoxAnswer(box.get(), buttons);
    }
    return Ask<int>(Fallback(buttons), [=](const std::shared_ptr<Pending<int>>& p) {
      QMessageBox* box = MakeBox(text, title, icon, buttons, defaultNo);
      QObject::connect(box, &QDialog::finished, box,
                       [p, box, buttons](int) { p->Answer(BoxAnswer(box, buttons)); });
      return box;
    });
  }

  std::string Input(const std::string& title, const std::string& prompt,
                    const std::string& offered) override {
    if (OnGuiThread()) {
      std::unique_ptr<QInputDialog> d(MakeInput(title, prompt, offered));
      return d->exec() == QDialog::Accepted ? d->textValue().toStdString() : std::string();
    }
    return Ask<std::string>("", [=](const std::shared_ptr<Pending<std::string>>& p) {
      QInputDialog* d = MakeInput(title, prompt, offered);
      QObject::connect(d, &QDialog::finished, d, [p, d](int result) {
        p->Answer(result == QDialog::Accepted ? d->textValue().toStdString() : std::string());
      });
      return d;
    });
  }

  ui::FileChoice OpenFiles(const std::string& title, const std::string& startDir,
                           const std::vector<ui::FileFilter>& filters, bool multiple) override {
    return Files(title, startDir, filters,
                 multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile, false);
  }

  ui::FileChoice SaveFile(const std::string& title, const std::string& startPath,
                          const std::vector<ui::FileFilter>& filters) override {
    return Files(title, startPath, filters, QFileDialog::AnyFile, true);
  }

  std::string PickFolder(const std::string& title, const std::string& startDir) override {
    ui::FileChoice c = Files(title, startDir, {}, QFileDialog::Directory, false);
    if (c.files.empty()) return {};
    std::string dir = c.files.front();
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir;
  }

  void AnswerAll() {
    std::set<std::shared_ptr<PendingBase>> all;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      all.swap(pending_);
    }
    for (auto& p : all) {
      p->AnswerFallback();
      QPointer<QDialog> d = p->dialog;
      if (OnGuiThread()) {
        if (d) d->reject();
      } else {
        OnGui([d] {
          if (d) d->reject();
        });
      }
    }
  }

 private:
  ui::FileChoice Files(const std::string& title, const std::string& start,
                       const std::vector<ui::FileFilter>& filters, QFileDialog::FileMode mode,
                       bool save) {
    if (OnGuiThread()) {
      std::unique_ptr<QFileDialog> d(MakeFileDialog(title, start, filters, mode, save));
      bool ok = d->exec() == QDialog::Accepted;
      return FileResult(d.get(), ok);
    }
    return Ask<ui::FileChoice>({}, [=](const std::shared_ptr<Pending<ui::FileChoice>>& p) {
      QFileDialog* d = MakeFileDialog(title, start, filters, mode, save);
      QObject::connect(d, &QDialog::finished, d, [p, d](int result) {
        p->Answer(FileResult(d, result == QDialog::Accepted));
      });
      return d;
    });
  }

  // The worker blocks on the promise; the GUI thread opens the dialog without a nested loop.
  template <typename T, typename Build>
  T Ask(T fallback, Build build) {
    auto p = std::make_shared<Pending<T>>();
    p->fallback = fallback;
    std::future<T> f = p->answer.get_future();
    {
      std::lock_guard lk(mu_);
      if (closed_) return fallback;
      pending_.insert(p);
    }
    OnGui([p, build] {
      if (p->done) return;
      QDialog* d = build(p);
      d->setAttribute(Qt::WA_DeleteOnClose);
      p->dialog = d;
      d->open();
    });
    T r = f.get();
    std::lock_guard lk(mu_);
    pending_.erase(p);
    return r;
  }

  std::mutex mu_;
  bool closed_ = false;
  std::set<std::shared_ptr<PendingBase>> pending_;
};

std::shared_ptr<QtPrompts>& Prompts() {
  static auto* p = new std::shared_ptr<QtPrompts>;
  return *p;
}

// ---- session end and signals --------------------------------------------------------------------

std::mutex gHookMu;
std::function<void()> gShutdownHook;
int gSignalPipe[2] = {-1, -1};

void RequestShutdown() {
  // A box open on the GUI thread would hold the end of the loop until someone answers it.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible()) d->reject();
  std::function<void()> hook;
  {
    std::lock_guard lk(gHookMu);
    hook = gShutdownHook;
  }
  if (hook) hook();
  else ui::QuitEventLoop();
}

void OnSignal(int sig) {
  int saved = errno;
  char c = 1;
  (void)!::write(gSignalPipe[1], &c, 1);
  // The first signal asks for the orderly end; a second one ends the process at once.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  errno = saved;
}

void InstallSignals() {
  if (gSignalPipe[0] >= 0 || ::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* n = new QSocketNotifier(gSignalPipe[0], QSocketNotifier::Read, qApp);
  QObject::connect(n, &QSocketNotifier::activated, n, [] {
    char buf[64];
    while (::read(gSignalPipe[0], buf, sizeof buf) > 0) {
    }
    RequestShutdown();
  });
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  QObject::connect(qApp, &QGuiApplication::commitDataRequest, qApp,
                   [](QSessionManager&) { RequestShutdown(); });
}

// Text in program-drawn images, on any thread: QPainter on a QImage over the image's pixels.
class QtImageText : public ui::ImageBackend {
 public:
  void DrawText(ui::Image& image, int x, int y, const std::string& text, uint32_t argb,
                const ui::Font& font, bool up) override {
    QImage img(reinterpret_cast<uchar*>(image.Pixels().data()), image.Width(), image.Height(),
               image.Width() * 4, QImage::Format_ARGB32);
    QPainter p(&img);
    QFont f = Make(font);
    p.setFont(f);
    p.setPen(QColor::fromRgba(argb));
    QFontMetrics m(f);
    QString t = Q(text);
    if (up) {
      p.translate(x, y + m.horizontalAdvance(t));
      p.rotate(-90);
      p.drawText(0, m.ascent(), t);
    } else {
      p.drawText(x, y + m.ascent(), t);
    }
  }
  ui::TextSize Extent(const std::string& text, const ui::Font& font) override {
    QFontMetrics m(Make(font));
    return {m.horizontalAdvance(Q(text)), m.height()};
  }

 private:
  static QFont Make(const ui::Font& font) {
    QFont f(Q(font.family));
    f.setPixelSize(std::max(1, font.pixelSize));
    f.setBold(font.bold);
    return f;
  }
};

// What a shown box or requester says: its title and the texts of its visible widgets (labels,
// buttons and their tool tips, fields, list items, the headers and cells of its views).
QJsonObject PromptTexts(QWidget* dialog) {
  QJsonArray texts;
  auto add = [&texts](const QString& t) {
    if (!t.isEmpty()) texts.append(t);
  };
  for (QWidget* w : dialog->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(dialog)) continue;
    add(w->toolTip());
    if (auto* l = qobject_cast<QLabel*>(w)) add(l->text());
    else if (auto* b = qobject_cast<QAbstractButton*>(w)) add(b->text());
    else if (auto* e = qobject_cast<QLineEdit*>(w)) {
      add(e->text());
      add(e->placeholderText());
    } else if (auto* c = qobject_cast<QComboBox*>(w)) {
      for (int i = 0; i < c->count(); ++i) add(c->itemText(i));
    } else if (auto* h = qobject_cast<QHeaderView*>(w)) {
      for (int i = 0; i < h->count(); ++i)
        if (!h->isSectionHidden(i) && h->model())
          add(h->model()->headerData(i, h->orientation()).toString());
    } else if (auto* v = qobject_cast<QAbstractItemView*>(w); v && v->model()) {
      const QModelIndex root = v->rootIndex();
      const int rows = std::min(v->model()->rowCount(root), 200);
      for (int r = 0; r < rows; ++r)
        for (int c = 0; c < v->model()->columnCount(root); ++c)
          add(v->model()->index(r, c, root).data().toString());
    }
  }
  QJsonObject o;
  o["title"] = dialog->windowTitle();
  o["texts"] = texts;
  return o;
}

// The shadow as JSON with the shown boxes and requesters added as "prompts".
std::string DumpWithPrompts() {
  std::string json = ui::DumpJson();
  QJsonArray prompts;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->property(kPromptMark).toBool()) prompts.append(PromptTexts(w));
  if (json.empty() || json.back() != '}') return json;
  json.pop_back();
  json += ",\"prompts\":" + QJsonDocument(prompts).toJson(QJsonDocument::Compact).toStdString() + '}';
  return json;
}

// End-to-end tests read what the window shows from a file: the shadow as JSON, written about
// every 300 ms by the GUI thread, replaced whole (a reader never sees half a file).
void StartShadowDump() {
  const char* path = std::getenv("KESTAVINE_UI_DUMP");
  if (!path || !*path) return;
  std::string target = path;
  auto* timer = new QTimer(qApp);
  QObject::connect(timer, &QTimer::timeout, timer, [target] {
    std::string json = DumpWithPrompts();
    std::string tmp = target + ".part";
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) return;
    bool ok = std::fwrite(json.data(), 1, json.size(), f) == json.size();
    ok = std::fclose(f) == 0 && ok;
    if (ok) std::rename(tmp.c_str(), target.c_str());
  });
  timer->start(300);
}

}  // namespace

// ---- entry points ---------------------------------------------------------------------------------

void Post(const ui::Event& e) { ui::PostEvent(e); }

void SetShutdownRequestHook(std::function<void()> hook) {
  std::lock_guard lk(gHookMu);
  gShutdownHook = std::move(hook);
}

void AnswerPendingPrompts() {
  if (auto& p = Prompts()) p->AnswerAll();
}

void Init(int& argc, char** argv) {
  if (qApp) return;
  bool headless =
      !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM");
  if (headless) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  auto* app = new QApplication(argc, argv);  // lives until the process ends
  app->setQuitOnLastWindowClosed(false);
  InstallToolkitTexts(app);
  QFont font("DejaVu Sans");
  font.setPixelSize(11);
  app->setFont(font);

  if (QScreen* s = QGuiApplication::primaryScreen())
    ui::SetScreenSize(s->geometry().width(), s->geometry().height());
  ui::SetTrayAvailable(QSystemTrayIcon::isSystemTrayAvailable());
  // A tray can come and go with the desktop shell; the per-second tray check re-adds the icon.
  auto* trayWatch = new QTimer(app);
  QObject::connect(trayWatch, &QTimer::timeout, trayWatch,
                   [] { ui::SetTrayAvailable(QSystemTrayIcon::isSystemTrayAvailable()); });
  trayWatch->start(1000);
  ui::SetIconValidator([](const std::string& bytes) {
    QImage img;
    return img.loadFromData(reinterpret_cast<const uchar*>(bytes.data()),
                            static_cast<int>(bytes.size()), "ICO");
  });

  Loop() = std::make_shared<QtLoop>();
  ui::SetLoopDriver(Loop());
  // Without a display nobody could answer a dialog: the layer's own service prints the text
  // and takes the fallback answer instead.
  if (!headless) {
    Prompts() = std::make_shared<QtPrompts>();
    ui::SetPromptService(Prompts());
  }
  InstallSignals();
  StartShadowDump();
  ui::SetImageBackend(std::make_shared<QtImageText>());
  // One queued drain per batch: the layer calls this when a change enters an empty queue.
  ui::SetWakeHook([] { OnGui([] { DrainNow(); }); });
}

}  // namespace qtbridge
