// The Qt 6 side of the GUI layer: the application object, the drain of the change queue on the
// GUI thread, the prompt service with real dialogs, the tray and the loop driver.
#pragma once

#include <functional>

class QAbstractItemModel;
class QMainWindow;
class QMenu;
class QWidget;

namespace qtbridge {

// Creates the application and installs the drain, prompt service and loop driver. With no
// display configured it falls back to the offscreen platform instead of aborting.
void Init(int& argc, char** argv);

// Called on the GUI thread for SIGTERM, SIGINT, SIGHUP and the session manager's commit-data
// request. The core installs a hook that ends the main loop (its Main_Run then saves); without
// one the loop is simply quit.
void SetShutdownRequestHook(std::function<void()> hook);

// Answers every prompt a worker is waiting for with its fallback (Ok / No / empty) and lets
// later worker prompts answer so at once; prompts of the GUI thread are still shown.
void AnswerPendingPrompts();

// GUI thread: applies every queued change now (the posted drain does the same later).
void DrainNow();

// GUI thread: windows other than the main window are built by their own widget code. The
// builder runs when the program asks for window `window` (ui::BuildWindow); it registers the
// window's controls so that texts, values, visibility and the rest reach them by number.
void SetWindowBuilder(int window, std::function<QWidget*()> builder);
void RegisterControl(int control, QWidget* widget);

// GUI thread, for tests and the widget code: the widgets registered by control number.
QWidget* ControlWidget(int control);
QWidget* WindowWidget(int window);
QAbstractItemModel* ListModel(int list);
QMainWindow* MainWindowWidget();
QMenu* PopupMenu(int menu);

}  // namespace qtbridge
