/*
 * Checks how the label dialog picks its targets and starting text, and which ways of closing it
 * change the labels. The fixture fills the global Torrents list together with matching list rows
 * and selects three of the four. Each test opens the dialog, notes text as if typed and passes
 * events straight to Window_LabelDialogEvents, then compares the labels of all four torrents.
 */
#include "gui/label_dialog.h"

#include <gtest/gtest.h>

#include "core/globals.h"
#include "gui/controls.h"
#include "platform/ui/form.h"
#include "registry/registry_fixture.h"

namespace {

class LabelDialogTest : public regtest::ProgramFolder {
 protected:
  void SetUp() override {
    regtest::ProgramFolder::SetUp();
    ui::ResetForTests();
    // The selected rows carry "A", "" and "B"; "C" belongs to the unselected fourth row, so it
    // shows whether a change spills over.
    const char* labels[] = {"A", "", "B", "C"};
    std::vector<uint64_t> ids;
    for (int i = 0; i < 4; ++i) {
      TorrentEntry e;
      // Forty equal letters, 'a' to 'd', give each torrent a distinct hash of hexadecimal digits.
      e.Meta.InfoHash = std::string(40, static_cast<char>('a' + i));
      e.DisplayName = "t" + std::to_string(i);
      e.Label = labels[i];
      Torrents.push_back(e);
      uint64_t id = 0;
      ui::ListAppendRow(TorrentListView, &id);
      ids.push_back(id);
    }
    // The first three rows are selected.
    ui::NoteSelection(TorrentListView, {ids[0], ids[1], ids[2]});
  }
  void TearDown() override {
    ui::ResetForTests();
    regtest::ProgramFolder::TearDown();
  }
  static ui::Event Ev(int kind, int id = 0, int command = 0) {
    ui::Event e;
    e.window = LabelDialog;
    e.kind = kind;
    e.control = id ? ui::Control(LabelDialog, id) : 0;
    e.command = command;
    return e;
  }
  static std::vector<std::string> Labels() {
    std::vector<std::string> out;
    for (const TorrentEntry& e : Torrents) out.push_back(e.Label);
    return out;
  }
};

TEST_F(LabelDialogTest, PresetFromTheLastLabelledTargetAndEmptiedFieldRemoves) {
  Window_OpenLabelDialog();
  auto form = ui::FormOf(LabelDialog);
  ASSERT_TRUE(form);
  EXPECT_EQ(form->title, "  Выбор метки торрента.");
  EXPECT_TRUE(form->modal);
  EXPECT_TRUE(form->tool);
  EXPECT_EQ(form->owner, MainWindow);
  EXPECT_EQ(form->Find(3)->text, "ОК");  // Cyrillic letters
  // The choices come from all torrents, "C" included, without the empty label. The preset looks
  // only at the selected ones and takes the last label that is not empty, "B".
  EXPECT_EQ(ui::ComboItems(ui::Control(LabelDialog, 2)),
            (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(ui::GetText(ui::Control(LabelDialog, 2)), "B");
  ASSERT_EQ(LabelTargets.size(), 3u);
  EXPECT_TRUE(ui::WindowVisible(LabelDialog));

  ui::TakeChanges();
  ui::NoteText(ui::Control(LabelDialog, 2), "");
  Window_LabelDialogEvents(Ev(ui::EventClick, 3));
  EXPECT_FALSE(ui::WindowBuilt(LabelDialog));
  EXPECT_EQ(Labels(), (std::vector<std::string>{"", "", "", "C"}));
}

TEST_F(LabelDialogTest, EnterConfirmsAndCancelChangesNothing) {
  struct Case {
    int kind, id, command;
    bool sets;
  } cases[] = {{ui::EventKey, 2, ui::KeyEnter, true},
               {ui::EventClick, 4, 0, false},
               {ui::EventKey, 2, ui::KeyEscape, false},
               {ui::EventClose, 0, 0, false}};
  for (const Case& c : cases) {
    // Reset in each round, because a confirmed round leaves "Новая" behind and would hide a cancel
    // that wrongly sets labels.
    for (TorrentEntry& e : Torrents) e.Label = "old";
    Window_OpenLabelDialog();
    ui::TakeChanges();
    ui::NoteText(ui::Control(LabelDialog, 2), "Новая");
    Window_LabelDialogEvents(Ev(c.kind, c.id, c.command));
    EXPECT_FALSE(ui::WindowBuilt(LabelDialog));
    // The default button's click that follows the Enter key finds the dialog closed.
    Window_LabelDialogEvents(Ev(ui::EventClick, 3));
    const std::string want = c.sets ? "Новая" : "old";
    // The fourth torrent was never selected and keeps "old" even when the text is confirmed.
    EXPECT_EQ(Labels(), (std::vector<std::string>{want, want, want, "old"}));
  }
}

}  // namespace
