#include <QAbstractFileIconProvider>
#include <QAbstractItemModel>
#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLineEdit>
#include <QProgressBar>
#include <QSpinBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileSystemModel>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QMimeDatabase>
#include <QPushButton>
#include <QHeaderView>
#include <QStackedWidget>
#include <QTableView>
#include <QTimer>
#include <QTextDocument>
#include <QToolTip>
#include <QUrl>
#include <QHelpEvent>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "core/globals.h"
#include "core/misc.h"
#include "gui/controls.h"
#include "gui/window.h"
#include "platform/qt/bridge.h"
#include "platform/qt/state.h"
#include "platform/ui/ui.h"
#include "resources/icon_stores.h"
#include "tests/qt/qt_start.h"

namespace {

class QtBridge : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { QtTest_Start(); }
  // Lets the posted drains and events run.
  static void Spin() {
    // Several rounds, since handling one event may post another.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  }
};

TEST_F(QtBridge, IconStoresLoadAsIcons) {
  auto first = QtTest_IconFiles(IconStore_First());
  auto flags = QtTest_IconFiles(IconStore_Second());
  ASSERT_EQ(first.size(), 28u);
  ASSERT_EQ(flags.size(), 105u);
  // The icons take consecutive image numbers from ImageFirstStore, in file order.
  for (size_t i = 0; i < first.size(); ++i)
    EXPECT_TRUE(ui::ImageLoadIcon(ImageFirstStore + static_cast<int>(i), first[i])) << i;
  for (size_t i = 0; i < flags.size(); ++i) {
    // These are decoded by Qt directly because their pixel size is checked as well.
    QImage img;
    ASSERT_TRUE(img.loadFromData(reinterpret_cast<const uchar*>(flags[i].data()),
                                 static_cast<int>(flags[i].size()), "ICO")) << i;
    EXPECT_EQ(img.size(), QSize(16, 16)) << i;
  }
  // A file cut in half must be reported as a failure.
  EXPECT_FALSE(ui::ImageLoadIcon(38, first[0].substr(0, first[0].size() / 2)));
}

TEST_F(QtBridge, DrainAppliesChangesToWidgets) {
  Window_BuildPopupMenus();
  Window_CreateMainWindow();
  Spin();
  QMainWindow* w = qtbridge::MainWindowWidget();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->windowTitle(), QString::fromUtf8("Kestavine 1.2 x64"));
  // Creating the window does not show it; WindowShow does that below.
  EXPECT_FALSE(w->isVisible());

  // Rows written by a worker arrive in order.
  std::thread worker([] {
    for (int i = 0; i < 50; ++i) {
      // The row number comes back at once. The main thread runs no events until join returns, so a
      // list call that waited for it would hang here.
      int r = ui::ListAppendRow(TorrentListView);
      ui::ListSetText(TorrentListView, r, 0, "t" + std::to_string(i));
    }
    // A second write to row 0, which must win over "t0". Its markup has to arrive as ordinary
    // characters.
    ui::ListSetText(TorrentListView, 0, 0, "<b>a & b</b>");
  });
  worker.join();
  ui::SetText(42, "<i>12 Мб</i>");
  ui::LogAppend("line", ImageWarning);
  ui::WindowShow(MainWindow, true);
  ui::SelectTabPage(PageFiles);
  Spin();

  // The model is fetched once and used to the end of the test, so clearing the list must empty
  // this model and not swap it for another.
  QAbstractItemModel* m = qtbridge::ListModel(TorrentListView);
  ASSERT_EQ(m->rowCount(), 50);
  EXPECT_EQ(m->columnCount(), 14);
  EXPECT_EQ(m->headerData(0, Qt::Horizontal).toString(), QString::fromUtf8("Торрент"));
  EXPECT_EQ(m->index(0, 0).data().toString(), QString::fromUtf8("<b>a & b</b>"));
  EXPECT_EQ(m->index(49, 0).data().toString(), "t49");
  EXPECT_EQ(qtbridge::ListModel(LogListView)->rowCount(), 1);
  auto* label = qobject_cast<QLabel*>(qtbridge::ControlWidget(42));
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(), QString::fromUtf8("<i>12 Мб</i>"));
  // Plain text format keeps Qt from treating the tags in the label as markup.
  EXPECT_EQ(label->textFormat(), Qt::PlainText);
  auto* caption = qobject_cast<QLabel*>(qtbridge::ControlWidget(12));
  ASSERT_NE(caption, nullptr);
  EXPECT_EQ(caption->text(), QString::fromUtf8("Доступно:"));
  EXPECT_TRUE(w->isVisible());
  auto* stack = w->findChild<QStackedWidget*>();
  ASSERT_NE(stack, nullptr);
  EXPECT_EQ(stack->currentIndex(), PageFiles);

  // A drawn picture takes its own size in the image control.
  std::vector<uint32_t> px(120 * 24, 0xff4d8648u);
  ui::SetControlBitmap(AvailabilityBar, 120, 24, px);
  Spin();
  auto* bar = qobject_cast<QLabel*>(qtbridge::ControlWidget(AvailabilityBar));
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->size(), QSize(120, 24));
  // Reading a pixel back shows that the values are taken as alpha, red, green, blue from the top
  // byte down.
  EXPECT_EQ(bar->pixmap().toImage().pixel(5, 5), 0xff4d8648u);

  // Tool tips show outside text as typed.
  ui::SetToolTip(PortStatusIcon, "Ошибка <b>порт</b>", "Ошибка запуска сервера.", 3);
  Spin();
  QString tip = qtbridge::ControlWidget(PortStatusIcon)->toolTip();
  // The tip is shown as HTML, so the caller's text must be escaped while the title gets real bold
  // tags.
  EXPECT_TRUE(tip.contains("&lt;b&gt;")) << tip.toStdString();
  EXPECT_TRUE(tip.contains(QString::fromUtf8("<b>Ошибка запуска сервера.</b>")));
  // The title carries the icon of its kind, which the tip's text document can load.
  int src = tip.indexOf("data:image/png;base64,");
  ASSERT_GE(src, 0) << tip.toStdString();
  QTextDocument doc;
  doc.setHtml(tip);
  // Cuts out the address from "data:" up to the closing quote of the attribute, the same string
  // the document looks up.
  QUrl url(tip.mid(src, tip.indexOf('"', src) - src));
  EXPECT_FALSE(doc.resource(QTextDocument::ImageResource, url).value<QImage>().isNull());
  ui::SetToolTip(PortStatusIcon, "Порт открыт.", "Сервер запущен.", 0);
  Spin();
  // Kind 0 has no icon, unlike kind 3 above.
  EXPECT_FALSE(qtbridge::ControlWidget(PortStatusIcon)->toolTip().contains("<img"));

  // File-type icons are found for any extension.
  int ext = ui::ListExtensionIcon(FilesListView, "TXT");
  int row = ui::ListAppendRow(FilesListView);
  ui::ListSetImage(FilesListView, row, ext);
  Spin();
  EXPECT_FALSE(qtbridge::ListModel(FilesListView)->index(row, 0).data(Qt::DecorationRole)
                   .value<QIcon>().isNull());

  // A state icon set by row refers to the list's own image list.
  ASSERT_GE(StateIcons[0], 0);
  // StateIcons is indexed from the first state image, so ImageStateFirst is subtracted from the
  // image's number.
  ui::ListSetImage(TorrentListView, 1, StateIcons[ImageSeeding - ImageStateFirst]);
  Spin();
  EXPECT_FALSE(m->index(1, 0).data(Qt::DecorationRole).value<QIcon>().isNull());

  // What the user arranges is noted for the layout file.
  auto* view = qobject_cast<QTableView*>(qtbridge::ControlWidget(TorrentListView));
  ASSERT_NE(view, nullptr);

  // A cell too narrow for its text shows it whole, as plain text, in its tool tip.
  ui::ListSetText(TorrentListView, 2, 4, "очень длинный текст <i>x</i>");
  Spin();
  QRect cell = view->visualRect(qtbridge::ListModel(TorrentListView)->index(2, 4));
  // Sent to the viewport because that is where an item view receives its tool tip events, in
  // viewport coordinates.
  QHelpEvent help(QEvent::ToolTip, cell.center(), view->viewport()->mapToGlobal(cell.center()));
  QCoreApplication::sendEvent(view->viewport(), &help);
  EXPECT_TRUE(QToolTip::text().contains("&lt;i&gt;")) << QToolTip::text().toStdString();
  QToolTip::hideText();
  view->selectRow(3);
  view->horizontalHeader()->resizeSection(2, 91);
  // Moves the second column to the front, so the order starts 1, 0. Widths stay indexed by column
  // number, and column 2 keeps its place.
  view->horizontalHeader()->moveSection(1, 0);
  std::vector<int> widths, order;
  ASSERT_TRUE(ui::ListColumnLayout(TorrentListView, &widths, &order));
  EXPECT_EQ(widths[2], 91);
  EXPECT_EQ(order[0], 1);
  EXPECT_EQ(order[1], 0);
  EXPECT_EQ(ui::ListSelectedRows(TorrentListView), std::vector<int>{3});
  // Shown in the normal state first, so that position and size describe an unmaximized window.
  w->showNormal();
  w->move(150, 120);
  w->resize(640, 480);
  Spin();
  ui::Placement p;
  ASSERT_TRUE(ui::WindowPlacement(MainWindow, &p));
  EXPECT_EQ(p.x, 150);
  EXPECT_EQ(p.y, 120);
  EXPECT_EQ(p.width, 640);
  EXPECT_EQ(p.height, 480);
  EXPECT_FALSE(p.maximized);
  EXPECT_GE(ui::SplitterPosition(), 100);

  ui::ListClear(TorrentListView);
  ui::WindowShow(MainWindow, false);
  Spin();
  // The clear and the hide reach the widgets in the Spin above, like the earlier changes.
  EXPECT_EQ(m->rowCount(), 0);
  EXPECT_FALSE(w->isVisible());
}

TEST_F(QtBridge, WorkerBoxIsAnsweredWithoutDeadlock) {
  std::atomic<int> answer{0};
  std::atomic<bool> finished{false};
  std::thread worker([&] {
    answer = ui::MessageBox("Удалить <b>x</b>?", "Kestavine 1.2 x64", ui::BoxIcon::Question,
                            ui::BoxButtons::YesNo, true);
    finished = true;
  });
  // The scripted user: presses "Yes" on the box once it is open.
  QMessageBox* seenBox = nullptr;
  QTimer clicker;
  QObject::connect(&clicker, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible() && !seenBox) {
        seenBox = box;
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::No));
        // The buttons speak Russian and answer to their underlined letter, as "y" did before.
        EXPECT_EQ(box->button(QMessageBox::Yes)->text(), QString::fromUtf8("&Да"));
        EXPECT_EQ(box->button(QMessageBox::No)->text(), QString::fromUtf8("&Нет"));
        QKeyEvent press(QEvent::KeyPress, 0x414, Qt::NoModifier, QString::fromUtf8("д"));
        QCoreApplication::sendEvent(box, &press);
        return;
      }
  });
  clicker.start(5);
  for (int i = 0; i < 1000 && !finished; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  clicker.stop();
  // A key that did not answer must fail the test, not hang it.
  for (int i = 0; i < 1000 && !finished; ++i) {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) box->reject();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  worker.join();
  EXPECT_NE(seenBox, nullptr);
  EXPECT_EQ(answer.load(), ui::AnswerYes);

  // A worker's file dialog: the scripted user picks a file.
  std::string picked = QDir::temp().filePath("kv_pick.torrent").toStdString();
  { QFile f(QString::fromStdString(picked)); f.open(QIODevice::WriteOnly); f.write("x"); }
  ui::FileChoice choice;
  std::atomic<bool> chosen{false};
  std::thread opener([&] {
    choice = ui::OpenFiles("", QDir::tempPath().toStdString(),
                           {{"Торрент-файлы (*.torrent)", "*.torrent"}, {"Все файлы", "*.*"}}, true);
    chosen = true;
  });
  QTimer picker;
  QObject::connect(&picker, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) {
        EXPECT_EQ(d->nameFilters().size(), 2);
        EXPECT_EQ(d->nameFilters().value(1), QString::fromUtf8("Все файлы (*)"));
        // What the user types into the file-name field.
        if (auto* edit = d->findChild<QLineEdit*>("fileNameEdit"))
          edit->setText(QString::fromStdString(picked));
        static_cast<QDialog*>(d)->accept();
        return;
      }
  });
  picker.start(5);
  for (int i = 0; i < 1000 && !chosen; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  picker.stop();
  if (!chosen) qtbridge::AnswerPendingPrompts();  // never hang the suite
  opener.join();
  ASSERT_EQ(choice.files.size(), 1u);
  EXPECT_EQ(QFileInfo(QString::fromStdString(choice.files[0])).fileName(), "kv_pick.torrent");
  EXPECT_EQ(choice.filterIndex, 0);
  QFile::remove(QString::fromStdString(picked));

  // A worker's save requester on a folder holding the chosen name and a file whose contents say
  // more than its name: types come from names, and choosing the existing name asks nothing.
  QDir folder(QDir::temp().filePath("kv_save_requester"));
  folder.removeRecursively();
  ASSERT_TRUE(folder.mkpath("."));
  const QString taken = folder.filePath("taken.torrent"), peek = folder.filePath("peek");
  { QFile f(taken); f.open(QIODevice::WriteOnly); f.write("d4:infod4:name1:xee"); }
  { QFile f(peek); f.open(QIODevice::WriteOnly); f.write("\x89PNG\r\n\x1a\n0000000000000000"); }
  ui::FileChoice saved;
  std::atomic<bool> done{false};
  std::thread saver([&] {
    saved = ui::SaveFile("", taken.toStdString(), {{"Торрент-файлы (*.torrent)", "*.torrent"}});
    done = true;
  });
  bool accepted = false, asked = false;
  QString peekType;
  // A question would run its own loop inside accept(): a timer of its own answers it.
  QTimer question;
  QObject::connect(&question, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
        asked = true;
        box->reject();
      }
  });
  question.start(5);
  QTimer saveUser;
  QObject::connect(&saveUser, &QTimer::timeout, [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible() && !accepted) {
        accepted = true;
        if (const QAbstractFileIconProvider* icons = d->iconProvider()) {
          peekType = icons->type(QFileInfo(peek));
          EXPECT_FALSE(icons->icon(QFileInfo(peek)).isNull());
        }
        static_cast<QDialog*>(d)->accept();
        return;
      }
    }
  });
  saveUser.start(5);
  for (int i = 0; i < 1000 && !done; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  saveUser.stop();
  question.stop();
  if (!done) qtbridge::AnswerPendingPrompts();
  saver.join();
  QMimeDatabase mimes;
  EXPECT_FALSE(peekType.isEmpty());
  EXPECT_NE(peekType, mimes.mimeTypeForName("image/png").comment()) << "the file was read";
  EXPECT_FALSE(asked) << "replacing the existing name was questioned";
  ASSERT_EQ(saved.files.size(), 1u);
  EXPECT_EQ(QString::fromStdString(saved.files[0]), taken);
  folder.removeRecursively();

  // At shutdown a waiting worker gets the fallback, and later ones get it at once.
  std::atomic<int> late{0};
  std::thread waiting([&] {
    late = ui::MessageBox("q", "t", ui::BoxIcon::Question, ui::BoxButtons::YesNo);
  });
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  qtbridge::AnswerPendingPrompts();
  waiting.join();
  EXPECT_EQ(late.load(), ui::AnswerNo);
  std::string typed = "?";
  std::thread after([&] { typed = ui::InputBox("t", "p", "x"); });
  after.join();
  EXPECT_EQ(typed, "");
}

TEST_F(QtBridge, ProgramMenusAndInPlaceEditing) {
  // After the number and text come checked, default, enabled and a level step. The step 1 on the
  // third entry opens a submenu under that text, and -1 closes it again. An entry with number 0
  // and no text is a separator.
  ui::MenuDefine(TorrentPopupMenu, {{12, "Открыть папку торрента"},
                                    {0, ""},
                                    {0, "Метка", false, false, true, 1},
                                    {15, "Новая метка", false, true},
                                    {17, "A&B", true},
                                    {0, "", false, false, true, -1},
                                    {9, "Удалить торрент из списка", false, false, false}});
  Spin();
  QMenu* m = qtbridge::PopupMenu(TorrentPopupMenu);
  ASSERT_NE(m, nullptr);
  // Seven entries leave four at the top level: the first command, the separator, the submenu and
  // the removal command.
  ASSERT_EQ(m->actions().size(), 4);
  QMenu* sub = m->actions()[2]->menu();
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->title(), QString::fromUtf8("Метка"));
  EXPECT_EQ(sub->defaultAction(), sub->actions()[0]);
  // Qt reads a single "&" as the mark of a shortcut letter, so it is doubled to appear as itself.
  EXPECT_EQ(sub->actions()[1]->text(), "A&&B");
  EXPECT_TRUE(sub->actions()[1]->isChecked());
  EXPECT_FALSE(m->actions()[3]->isEnabled());
  // The dump tells a user-level test when the menu is on screen, so it can type into it.
  ui::MenuPopup(TorrentPopupMenu);
  Spin();
  EXPECT_NE(ui::DumpJson().find("\"popup\":" + std::to_string(TorrentPopupMenu)), std::string::npos);
  m->hide();
  Spin();
  EXPECT_NE(ui::DumpJson().find("\"popup\":0"), std::string::npos);

  Window_CreateMainWindow();
  ui::WindowShow(MainWindow, true);  // editors show only in a shown view
  Spin();
  // The main window and its rows may remain from an earlier test, so the list is emptied to make
  // the new row number 0.
  ui::ListClear(TorrentListView);
  ui::ListAppendRow(TorrentListView);
  ui::ListSetText(TorrentListView, 0, 0, "old");
  ui::ListEditCell(TorrentListView, 0, 0);
  Spin();
  auto* view = qobject_cast<QTableView*>(qtbridge::ControlWidget(TorrentListView));
  ASSERT_NE(view, nullptr);
  auto* editor = view->findChild<QLineEdit*>();
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(ui::ListEditingRow(TorrentListView), 0);  // what a user-level test waits for
  editor->setText("new name");
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  // Ends the edit before the event loop runs, so the resulting event has to wait in the queue
  // until RunEventLoop hands it over.
  QCoreApplication::sendEvent(editor, &enter);
  std::vector<ui::Event> ends;
  QTimer::singleShot(5000, [] { ui::QuitEventLoop(); });  // guard
  // Returning 0 keeps the loop going and 1 ends it, which happens at the second edit's end.
  ui::RunEventLoop([&](const ui::Event& e) {
    if (e.kind != EventEditEnd) return 0;
    ends.push_back(e);
    if (ends.size() == 1) {  // now a second edit, cancelled with Escape
      ui::ListEditCell(TorrentListView, 0, 0);
      // The delay gives the new editor time to open once this handler has returned.
      QTimer::singleShot(20, [view] {
        // The first editor may still exist while its deletion is pending, so the key goes to the
        // visible one.
        for (auto* ed : view->findChildren<QLineEdit*>())
          if (ed->isVisible()) {
            QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
            QCoreApplication::sendEvent(ed, &esc);
          }
      });
      return 0;
    }
    return 1;
  });
  ASSERT_EQ(ends.size(), 2u);
  EXPECT_EQ(ui::ListEditingRow(TorrentListView), -1);
  EXPECT_EQ(ends[0].text, "new name");
  EXPECT_EQ(ends[0].command, 0);
  EXPECT_EQ(ends[0].row, 0);
  // command tells how the edit ended: 0 for accepted with Return, 1 for cancelled with Escape.
  EXPECT_EQ(ends[1].command, 1);
  // The cell keeps its text until the program writes the new one.
  EXPECT_EQ(qtbridge::ListModel(TorrentListView)->index(0, 0).data().toString(), "old");
  ui::WindowShow(MainWindow, false);
  Spin();
}

TEST_F(QtBridge, OtherWindowsAreBuiltByTheirOwnCode) {
  const int window = SettingsWindow;
  int builds = 0;
  // Called when the window is built, not here. The builder registers its widgets under the same
  // control numbers that the ui calls use.
  qtbridge::SetWindowBuilder(window, [&]() -> QWidget* {
    ++builds;
    auto* d = new QDialog;
    auto* edit = new QLineEdit(d);
    auto* bar = new QProgressBar(d);
    qtbridge::RegisterControl(WindowControl(window, 10), edit);
    qtbridge::RegisterControl(WindowControl(window, 11), bar);
    return d;
  });
  ui::SetText(WindowControl(window, 10), "<b>6881</b>");  // before the window exists
  ui::BuildWindow(window);
  ui::WindowShow(window, true);
  ui::SetValue(WindowControl(window, 11), 40);
  Spin();
  QWidget* w = qtbridge::WindowWidget(window);
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->isVisible());
  auto* edit = qobject_cast<QLineEdit*>(qtbridge::ControlWidget(WindowControl(window, 10)));
  ASSERT_NE(edit, nullptr);
  // Text set before the build was kept and given to the new widget, again as typed.
  EXPECT_EQ(edit->text(), "<b>6881</b>");
  auto* bar = qobject_cast<QProgressBar*>(qtbridge::ControlWidget(WindowControl(window, 11)));
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->value(), 40);

  ui::DestroyWindow(window);
  Spin();
  // Objects given to deleteLater wait for a DeferredDelete event, which processEvents may leave in
  // the queue. Sending it here makes sure that the widgets are gone before the lookups.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(qtbridge::WindowWidget(window), nullptr);
  EXPECT_EQ(qtbridge::ControlWidget(WindowControl(window, 10)), nullptr);
  ui::BuildWindow(window);
  Spin();
  // The builder stays registered after the window is destroyed, so building again calls it a
  // second time.
  EXPECT_EQ(builds, 2);
  // A destroyed window's controls left the shadow: the new one starts empty.
  edit = qobject_cast<QLineEdit*>(qtbridge::ControlWidget(WindowControl(window, 10)));
  ASSERT_NE(edit, nullptr);
  EXPECT_EQ(edit->text(), "");
  EXPECT_EQ(ui::GetText(WindowControl(window, 10)), "");
  // The new window is hidden although the old one was shown: visibility does not carry over
  // either.
  EXPECT_FALSE(qtbridge::WindowWidget(window)->isVisible());
  ui::DestroyWindow(window);
  Spin();
}

// The end of the main loop answers worker prompts from then on, so this runs after the box test.
TEST_F(QtBridge, TrayMenuCommandsReachTheMainLoop) {
  Window_BuildPopupMenus();
  Spin();
  QMenu* tray = qtbridge::PopupMenu(TrayPopupMenu);
  ASSERT_NE(tray, nullptr);
  QAction* pause = nullptr;
  QAction* exitItem = nullptr;
  QStringList texts;
  for (QAction* a : tray->actions()) {
    texts << a->text();
    if (a->text() == QString::fromUtf8("Пауза для всех торрентов")) pause = a;
    if (a->text() == QString::fromUtf8("Выход")) exitItem = a;
  }
  EXPECT_EQ(texts.size(), 5);
  ASSERT_TRUE(pause && exitItem);

  // Reset because the flag is global and the command is expected to turn it from 0 to 1.
  PauseAll = 0;
  std::vector<int> seen;
  // Scheduled beforehand because RunEventLoop does not return until the loop ends. The 20 ms gap
  // puts the pause command ahead of the exit.
  QTimer::singleShot(0, [&] { pause->trigger(); });
  QTimer::singleShot(20, [&] { exitItem->trigger(); });
  QTimer::singleShot(5000, [] { ui::QuitEventLoop(); });  // guard
  ui::RunEventLoop([&](const ui::Event& e) {
    if (e.kind == EventMenu) seen.push_back(e.command);
    // The program's own handler decides when to stop. If the exit command did not end the loop,
    // the guard would.
    return Window_MainWindowEvents(e);
  });
  EXPECT_EQ(seen, (std::vector<int>{CmdPauseAll, CmdExit}));
  EXPECT_EQ(PauseAll.load(), 1);
  // The handler changed the menu's state, and the check mark appears once that change has been
  // drained.
  Spin();
  EXPECT_TRUE(pause->isChecked());
}

}  // namespace

namespace {

// Runs after the tray test: the main loop's end answers prompts, which nothing here asks.
TEST_F(QtBridge, EventsSeenWhilePumpingAreKeptForTheHandler) {
  std::vector<int> seen;
  bool pumped = false;
  // Posted from a timer so that the first event arrives while the loop is running.
  QTimer::singleShot(0, [] {
    ui::Event e;
    e.window = MainWindow;
    e.kind = EventMenu;
    e.command = 1;
    ui::PostEvent(e);
  });
  QTimer::singleShot(5000, [] { ui::QuitEventLoop(); });  // guard
  ui::RunEventLoop([&](const ui::Event& e) {
    if (e.kind != EventMenu) return 0;
    seen.push_back(e.command);
    if (e.command == 1) {
      // A routine waiting with the window's events pumped (the removal's wait): the balloon's
      // end and a selection change arrive meanwhile and must not be lost.
      ui::Event later;
      later.window = MainWindow;
      later.kind = EventMenu;
      later.command = 2;
      ui::PostEvent(later);
      later.command = 3;
      ui::PostEvent(later);
      // Runs inside the handler for command 1. Events 2 and 3 are queued by now, and the pump must
      // hold them back for the outer loop instead of calling the handler again.
      ui::PumpEvents(50);
      pumped = true;
      EXPECT_EQ(seen, std::vector<int>{1});  // not run inside the pump
    }
    return e.command == 3 ? 1 : 0;
  });
  EXPECT_TRUE(pumped);
  // Events 2 and 3 come once each and in the order posted. Command 3 ends the loop, so a lost
  // event would leave that to the guard.
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

}  // namespace

namespace {

// The toolkit's own words in the file requesters, edit menus and standard buttons are Russian.
QImage Picture(const QIcon& icon) { return icon.pixmap(16, 16).toImage().convertToFormat(QImage::Format_ARGB32); }

int Opaque(const QImage& img) {
  int n = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) n += qAlpha(img.pixel(x, y)) > 0;
  return n;
}

TEST_F(QtBridge, EveryFileTypeHasAPictureFromItsNameAlone) {
  // No desktop theme here: the types' pictures come from the program's own set.
  ASSERT_TRUE(QIcon::fromTheme("package-x-generic").isNull()) << "a desktop icon theme is present";
  const QImage plain = Picture(qtbridge::FileTypeIcon("txt"));
  EXPECT_GT(Opaque(plain), 40);
  for (const char* ext : {"zip", "mkv", "mp3", "pdf", "exe", "png", "html", "ttf"}) {
    QImage img = Picture(qtbridge::FileTypeIcon(ext));
    EXPECT_GT(Opaque(img), 40) << ext;
    EXPECT_NE(img, plain) << ext << " has a picture of its own type";
  }
  EXPECT_EQ(Picture(qtbridge::FileTypeIcon("ZIP")), Picture(qtbridge::FileTypeIcon("zip")));
  EXPECT_EQ(Picture(qtbridge::FileTypeIcon("mkv")), Picture(qtbridge::FileTypeIcon("avi")));
  // Types nobody knows, and no extension, get the plain document.
  EXPECT_EQ(Picture(qtbridge::FileTypeIcon("qqzz")), plain);
  EXPECT_EQ(Picture(qtbridge::FileTypeIcon("")), plain);
}

// The toolkit's own words in the file requesters, edit menus and standard buttons are Russian.
TEST_F(QtBridge, TheToolkitsOwnWordsAreRussian) {
  QFileSystemModel files;
  EXPECT_EQ(files.headerData(0, Qt::Horizontal).toString(), QString::fromUtf8("Имя"));
  EXPECT_EQ(files.headerData(3, Qt::Horizontal).toString(), QString::fromUtf8("Изменён"));
  QLineEdit edit;
  // The caller owns the menu that createStandardContextMenu returns, so a smart pointer deletes
  // it.
  std::unique_ptr<QMenu> menu(edit.createStandardContextMenu());
  ASSERT_FALSE(menu->actions().isEmpty());
  // Compares just the beginning, as the entry's text may go on with its keyboard shortcut.
  EXPECT_TRUE(menu->actions().first()->text().startsWith(QString::fromUtf8("&Отменить")));
  QDialogButtonBox buttons(QDialogButtonBox::Cancel | QDialogButtonBox::Yes);
  EXPECT_EQ(buttons.button(QDialogButtonBox::Cancel)->text(), QString::fromUtf8("Отмена"));
  EXPECT_EQ(buttons.button(QDialogButtonBox::Yes)->text(), QString::fromUtf8("&Да"));
}

}  // namespace

namespace {

// The toolkit's translation is the program's own (it reads no system folder), our words stand
// over it where it has others or none, and the Russian default locale leaves the program's
// numbers as they are.
TEST_F(QtBridge, TheToolkitsTranslationIsBuiltInAndOurWordsWin) {
  auto tr = [](const char* context, const char* source, const char* comment = nullptr) {
    return QCoreApplication::translate(context, source, comment);
  };
  EXPECT_TRUE(QFile::exists(":/kestavine/qtbase_ru.qm"));
  EXPECT_EQ(tr("QFileDialog", "Directories"), QString::fromUtf8("Каталоги"));  // only the translation
  EXPECT_EQ(tr("QFileDialog", "&Open"), QString::fromUtf8("&Открыть"));
  EXPECT_EQ(tr("QFileDialog", "Parent Directory"), QString::fromUtf8("Папка выше"));  // ours over it
  EXPECT_EQ(tr("QPlatformTheme", "Discard"), QString::fromUtf8("Не сохранять"));
  EXPECT_EQ(QAbstractFileIconProvider().type(QFileInfo(QDir::tempPath())), QString::fromUtf8("Папка"));
  EXPECT_EQ(QLocale().language(), QLocale::Russian);
  QSpinBox port;
  port.setRange(1000, 65535);
  port.setValue(65535);
  EXPECT_EQ(port.text(), QString("65535"));
}

}  // namespace
