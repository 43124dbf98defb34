// The add dialog and the many-files window as forms. They live on the GUI thread; the add
// thread builds them through the layer, takes their events from its own queue and reads back
// what the user typed and ticked.
#include <mutex>
#include <set>

#include "gui/add_torrent.h"
#include "gui/controls.h"
#include "platform/ui/form.h"
#include "platform/ui/ui.h"

namespace {

// Controls of the add dialog.
enum AddDialogControl {
  // IdDate through IdComment must stay consecutive, because AddTorrent_DialogForm colours the
  // value texts by testing for that range of ids.
  IdPathCaption = 1, IdPath, IdBrowse, IdStart, IdSkipCheck, IdLabelCaption, IdLabel, IdFrame,
  IdTree, IdSelectAll, IdClearAll, IdDateCaption, IdSizeCaption, IdNameCaption, IdCommentCaption,
  IdDate, IdSize, IdName, IdComment, IdOk, IdCancel,
};
// Controls of the many-files window.
enum ProgressControl { IdProgressText = 1, IdProgressBar, IdProgressCancel };

constexpr uint32_t kValueColour = 0x3800C7;  // RGB(56, 0, 199)

// Instance numbers of the add threads' windows; each thread takes the lowest free one.
std::mutex gInstanceMutex;
std::set<int> gInstances;

// With 0 and 2 taken the search stops at 1. Search and insert share one lock, so two threads
// starting together cannot get the same number.
int TakeInstance() {
  std::lock_guard<std::mutex> lk(gInstanceMutex);
  int i = 0;
  while (gInstances.count(i)) ++i;
  gInstances.insert(i);
  return i;
}

void GiveInstance(int i) {
  std::lock_guard<std::mutex> lk(gInstanceMutex);
  gInstances.erase(i);
}

using Ctl = ui::FormControl;

// The window pair of one add thread. The two open flags make a second close do nothing, so the
// destructor can call both Close methods whatever the flow has done before.
class FormWindows : public AddTorrentWindows {
 public:
  FormWindows() : instance_(TakeInstance()) {
    // Both window numbers carry the instance, so the control numbers derived from them stay
    // distinct between add threads that have windows open at the same time.
    dialog_ = ui::WindowNumber(AddTorrentWindow, instance_);
    progress_ = ui::WindowNumber(AddProgressWindow, instance_);
  }
  ~FormWindows() override {
    ProgressClose();
    DialogClose();
    // The number is given back last, after both windows are closed; released earlier, it could be
    // taken by a new thread while this one still uses it.
    GiveInstance(instance_);
  }

  void ProgressOpen(const std::string& text, int range) override {
    ui::Form f = AddTorrent_ProgressForm(instance_, text, range);
    // Routing is switched on before the form is opened, so a click made as soon as the window
    // appears already goes to this thread's queue.
    ui::WindowEventsToThread(progress_, true);
    ui::FormOpen(f);
    ui::WindowShow(progress_, true);
    progressOpen_ = true;
  }
  void ProgressSet(int value) override {
    ui::SetValue(ui::Control(progress_, IdProgressBar), value);
  }
  bool ProgressCancelAsked() override {
    bool cancel = false;
    ui::Event e;
    // The zero timeout ends the loop as soon as the queue is empty, and the cap of ten keeps a
    // flood of events from holding up the add thread. A cancel found early does not stop the
    // draining.
    for (int i = 0; i < 10 && ui::WaitWindowEvent(progress_, 0, &e); ++i)
      if (e.kind == ui::EventClose ||
          (e.kind == ui::EventClick && e.control == ui::Control(progress_, IdProgressCancel)))
        cancel = true;
    return cancel;
  }
  void ProgressClose() override {
    if (!progressOpen_) return;
    progressOpen_ = false;
    ui::WindowEventsToThread(progress_, false);
    ui::DestroyWindow(progress_);
  }

  bool DialogOpen(const AddDialogContent& c) override {
    ui::Form f = AddTorrent_DialogForm(instance_, c);
    ui::WindowEventsToThread(dialog_, true);
    ui::FormOpen(f);
    dialogOpen_ = true;
    const int tree = ui::Control(dialog_, IdTree);
    // Translates an index in c.Files into the tree's own item id. A parent must come before its
    // children in c.Files: for a node with Parent 0, ids[0] has to be filled by the time the node
    // is added.
    std::vector<uint64_t> ids;
    ids.reserve(c.Files.size());
    for (const AddFileNode& n : c.Files) {
      const int image = n.Folder ? ImageFolder : ui::ListExtensionIcon(tree, n.Extension);
      // A negative Parent marks a top-level node, for which the tree is given 0 as the parent
      // item.
      ids.push_back(ui::TreeAddItem(tree, n.Parent < 0 ? 0 : ids[n.Parent], n.Text, image));
    }
    // Shown only after the tree is filled, so the user does not watch the items being added one by
    // one.
    ui::WindowShow(dialog_, true);
    ui::ControlFocus(ui::Control(dialog_, IdBrowse));
    return true;
  }
  AddDialogEvent DialogWait(AddDialogState* s) override {
    while (true) {
      ui::Event e;
      // The timeout of 1000 is there only to notice that the window is gone; if it is still built,
      // the loop waits again. When it is gone, *s is left as the caller passed it.
      if (!ui::WaitWindowEvent(dialog_, 1000, &e)) {
        // Gone without us (the layer shut down): nothing more will come.
        if (!ui::WindowBuilt(dialog_)) return AddDialogCancel;
        continue;
      }
      AddDialogEvent ev;
      if (e.kind == ui::EventClose) {
        ev = AddDialogCancel;
      } else if (e.kind == ui::EventClick && e.control == ui::Control(dialog_, IdBrowse)) {
        ev = AddDialogBrowse;
      } else if (e.kind == ui::EventClick && e.control == ui::Control(dialog_, IdOk)) {
        ev = AddDialogOk;
      } else if (e.kind == ui::EventClick && e.control == ui::Control(dialog_, IdCancel)) {
        ev = AddDialogCancel;
      } else if (e.kind == ui::EventKey && e.command == ui::KeyEnter) {
        ev = AddDialogOk;  // Enter is "OK" wherever the focus is
      } else if (e.kind == ui::EventKey && e.command == ui::KeyEscape) {
        ev = AddDialogCancel;
      } else {
        continue;  // the tree and the two disabled buttons do nothing
      }
      // The fields are read for a browse or a cancel as well, so after one of these events the
      // caller has the current path, label and ticks, not those from when the dialog opened.
      s->SavePath = ui::GetText(ui::Control(dialog_, IdPath));
      s->Label = ui::GetText(ui::Control(dialog_, IdLabel));
      s->Start = ui::GetValue(ui::Control(dialog_, IdStart)) != 0;
      s->SkipCheck = ui::GetValue(ui::Control(dialog_, IdSkipCheck)) != 0;
      return ev;
    }
  }
  void DialogSetSavePath(const std::string& path) override {
    ui::SetText(ui::Control(dialog_, IdPath), path);
  }
  // Only hides: the form and its event routing stay until DialogClose.
  void DialogHide() override { ui::WindowShow(dialog_, false); }
  void DialogClose() override {
    if (!dialogOpen_) return;
    dialogOpen_ = false;
    ui::WindowEventsToThread(dialog_, false);
    ui::DestroyWindow(dialog_);
  }

 private:
  int instance_;
  int dialog_ = 0, progress_ = 0;
  bool dialogOpen_ = false, progressOpen_ = false;
};

}  // namespace

// The caller owns the result. Creating it reserves an instance number, and destroying it closes
// whatever is still open and frees the number.
std::unique_ptr<AddTorrentWindows> AddTorrent_MakeFormWindows() {
  return std::make_unique<FormWindows>();
}

// Only describes the dialog; FormOpen builds it. The tree is empty here and c.Files is not used,
// since DialogOpen adds the nodes once the tree control exists.
ui::Form AddTorrent_DialogForm(int instance, const AddDialogContent& c) {
  using K = ui::ControlKind;
  ui::Form f;
  f.kind = AddTorrentWindow;
  f.instance = instance;
  f.title = c.Title;
  f.width = 373;
  f.height = 388;
  f.icon = ImageAddTorrent;
  f.controls = {
      Ctl(K::Static, IdPathCaption, 10, 10, 320, 15, "Путь к месту сохранения файлов:"),
      Ctl(K::Edit, IdPath, 10, 25, 320, 20, c.SavePath),
      Ctl(K::Button, IdBrowse, 335, 24, 30, 22, "..."),
      Ctl(K::Check, IdStart, 10, 55, 135, 15, "Запустить торрент"),
      Ctl(K::Check, IdSkipCheck, 10, 75, 135, 15, "Без проверки хеша"),
      Ctl(K::Static, IdLabelCaption, 144, 56, 70, 15, "Метка:", ui::FlagRight),
      Ctl(K::Combo, IdLabel, 220, 50, 110, 22, "", ui::FlagEditable),
      Ctl(K::Group, IdFrame, 20, 100, 335, 245, "Файлы торрента"),
      Ctl(K::Tree, IdTree, 30, 120, 310, 125),
      Ctl(K::Button, IdSelectAll, 260, 250, 85, 22, "Выбрать всё", ui::FlagDisabled),
      Ctl(K::Button, IdClearAll, 260, 274, 85, 22, "Снять отметки", ui::FlagDisabled),
      Ctl(K::Static, IdDateCaption, 30, 260, 70, 15, "Дата:"),
      Ctl(K::Static, IdSizeCaption, 30, 280, 70, 15, "Размер:"),
      Ctl(K::Static, IdNameCaption, 30, 300, 70, 15, "Имя:"),
      Ctl(K::Static, IdCommentCaption, 30, 320, 70, 15, "Описание:"),
      Ctl(K::Static, IdDate, 105, 260, 150, 15, c.Date),
      Ctl(K::Static, IdSize, 105, 280, 150, 15, c.Size),
      Ctl(K::Static, IdName, 105, 300, 240, 15, c.Name),
      Ctl(K::Static, IdComment, 105, 320, 240, 15, c.Comment),
      Ctl(K::Button, IdOk, 195, 355, 70, 24, "OK", ui::FlagDefault),
      Ctl(K::Button, IdCancel, 285, 355, 70, 24, "Отмена", ui::FlagCancel),
  };
  // Sets what the list above leaves out: the start box begins ticked, the label box has its
  // choices but none selected (-1), and the four value texts get their colour.
  for (ui::FormControl& ctl : f.controls) {
    if (ctl.id == IdStart) ctl.value = 1;
    if (ctl.id == IdLabel) {
      ctl.items = c.Labels;
      ctl.value = -1;
    }
    if (ctl.id >= IdDate && ctl.id <= IdComment) ctl.colour = kValueColour;
  }
  return f;
}

ui::Form AddTorrent_ProgressForm(int instance, const std::string& text, int range) {
  using K = ui::ControlKind;
  ui::Form f;
  f.kind = AddProgressWindow;
  f.instance = instance;
  f.title = "добавление торрента.";
  f.width = 370;
  f.height = 50;
  f.owner = MainWindow;
  f.controls = {
      Ctl(K::Static, IdProgressText, 10, 4, 350, 16, text),
      Ctl(K::Progress, IdProgressBar, 10, 24, 270, 16),
      Ctl(K::Button, IdProgressCancel, 290, 20, 70, 22, "Отмена"),
  };
  // Index 1 is the bar's place in the list above; a control inserted before it would receive the
  // range instead.
  f.controls[1].minimum = 0;
  f.controls[1].maximum = range;
  return f;
}
