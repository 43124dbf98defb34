/*
 * Lets the user choose or type a label and applies it to the torrents that were selected when the
 * dialog opened. Window_OpenLabelDialog fixes those torrents in LabelTargets, presets the field
 * from them and shows the modal form; Window_LabelDialogEvents later applies the text to the same
 * targets or just closes. Dialogs_InstallHooks enters these two and the add-peer dialog in the
 * shared hook tables.
 */
#include "gui/label_dialog.h"

#include "core/hooks.h"
#include "gui/add_peer.h"
#include "gui/commands.h"
#include "gui/controls.h"
#include "gui/popup_menus.h"
#include "platform/ui/form.h"

std::vector<TorrentKeyLabel> LabelTargets;

namespace {

enum LabelControl { IdCaption = 1, IdLabel, IdOk, IdCancel };

using Ctl = ui::FormControl;

void Close() { ui::DestroyWindow(LabelDialog); }

}  // namespace

// Searches from the back and skips empty labels: "A", "B", "" gives "B". No targets, or none with
// a label, gives an empty text.
std::string LabelDialog_Preset(const std::vector<TorrentKeyLabel>& targets) {
  for (auto it = targets.rbegin(); it != targets.rend(); ++it)
    if (!it->Label.empty()) return it->Label;
  return {};
}

void Window_OpenLabelDialog() {
  // Returning here also protects LabelTargets: a second call must not replace the targets of the
  // dialog that is already open.
  if (ui::WindowBuilt(LabelDialog)) return;
  using K = ui::ControlKind;
  ui::Form f;
  f.kind = LabelDialog;
  f.title = "  Выбор метки торрента.";
  f.width = 269;
  f.height = 101;
  f.owner = MainWindow;
  f.modal = true;
  f.tool = true;
  f.controls = {
      Ctl(K::Static, IdCaption, 10, 10, 250, 16, "Выберите метку для торрента."),
      Ctl(K::Combo, IdLabel, 10, 30, 250, 22, "", ui::FlagEditable),
      // "ОК" in Cyrillic letters.
      Ctl(K::Button, IdOk, 50, 65, 70, 24, "ОК", ui::FlagDefault),
      Ctl(K::Button, IdCancel, 145, 65, 70, 24, "Отмена", ui::FlagCancel),
  };
  // Index 1 is the combo in the list above, so reordering the controls means changing it here as
  // well.
  Controls_CollectLabels(f.controls[1].items);
  f.controls[1].value = -1;
  LabelTargets.clear();
  OutGui_GetSelectedTorrents(LabelTargets);
  f.controls[1].text = LabelDialog_Preset(LabelTargets);
  ui::FormOpen(f);
  ui::WindowShow(LabelDialog, true);
  ui::ControlFocus(ui::Control(LabelDialog, IdLabel));
  ui::WindowRaise(LabelDialog);
}

void Window_LabelDialogEvents(const ui::Event& e) {
  // Enter may come both as a key and as the default button's click: the second finds it closed.
  if (!ui::WindowBuilt(LabelDialog)) return;
  const bool ok = (e.kind == ui::EventClick && e.control == ui::Control(LabelDialog, IdOk)) ||
                  (e.kind == ui::EventKey && e.command == ui::KeyEnter);
  if (ok) {
    // The text has to be read before Close destroys the field.
    OutGui_SetLabelForTorrents(LabelTargets, ui::GetText(ui::Control(LabelDialog, IdLabel)));
    Close();
    return;
  }
  if (e.kind == ui::EventClose ||
      (e.kind == ui::EventClick && e.control == ui::Control(LabelDialog, IdCancel)) ||
      (e.kind == ui::EventKey && e.command == ui::KeyEscape))
    Close();
}

void Dialogs_InstallHooks() {
  Hooks.LabelDialogEvents = Window_LabelDialogEvents;
  Hooks.AddPeerEvents = Window_AddPeerEvents;
  CommandOut.OpenLabelDialog = Window_OpenLabelDialog;
  CommandOut.OpenAddPeer = [](const std::string& infoHash) {
    // The hash is stored first so that it is in place when the window opens.
    AddPeerHash = infoHash;
    Window_OpenAddPeer();
  };
}
