/*
 * Checks the in-memory state behind the ui calls: a write must read back at once, without a GUI,
 * and must queue a change for the GUI side only when something really differs. The usual pattern
 * is to write, drain the queue with TakeChanges, then check the count, order and fields of what
 * came out. Since draining empties the queue, a test often calls it once after its set-up so that
 * the next drain shows only the step under test. Other cases cover notes coming back from the GUI
 * side, the wake hook, and the replaceable prompt service and loop driver.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/ui/ui.h"

namespace {

// The ui layer is reached through free functions, so its state outlives the fixture object.
// Resetting on both sides keeps rows, hooks and queued changes from leaking between tests, even
// when one stops early at a failed ASSERT.
class Shadow : public ::testing::Test {
 protected:
  void SetUp() override { ui::ResetForTests(); }
  void TearDown() override { ui::ResetForTests(); }
};

// A minimal valid icon file: header, one entry and 8 bytes of image data.
std::string TinyIcon() {
  // Built from a brace list because a string literal would end at its first zero byte.
  std::string b = {0, 0, 1, 0, 1, 0};
  std::string entry(16, '\0');
  // Both values fit the low byte of a little-endian field. The offset is the 6-byte header plus
  // the 16-byte entry, 22, and with 8 data bytes the file ends at 30.
  entry[8] = 8;    // size
  entry[12] = 22;  // offset
  return b + entry + std::string(8, 'x');
}

TEST_F(Shadow, ListRowsReadBackAtOnce) {
  EXPECT_EQ(ui::ListAppendRow(3), 0);
  EXPECT_EQ(ui::ListAppendRow(3), 1);
  EXPECT_EQ(ui::ListInsertRow(3, 0), 0);
  EXPECT_EQ(ui::ListInsertRow(3, 99), 3);  // clamped to the end
  // A negative index appends too instead of going to the top: four rows exist by now, so the new
  // one is number 4.
  EXPECT_EQ(ui::ListInsertRow(3, -5), 4);
  ui::ListSetText(3, 1, 2, "b");
  ui::ListSetImage(3, 1, 4);
  ui::ListSetData(3, 1, 77);
  EXPECT_EQ(ui::ListRowCount(3), 5);
  EXPECT_EQ(ui::ListGetText(3, 1, 2), "b");
  // A cell never written reads as empty, and a row never given an image reads as -1, so callers
  // need no separate existence check.
  EXPECT_EQ(ui::ListGetText(3, 1, 7), "");
  EXPECT_EQ(ui::ListGetImage(3, 1), 4);
  EXPECT_EQ(ui::ListGetImage(3, 0), -1);
  EXPECT_EQ(ui::ListGetData(3, 1), 77);
  ui::ListDeleteRow(3, 0);
  EXPECT_EQ(ui::ListGetText(3, 0, 2), "b");  // rows below moved up
  ui::ListClear(3);
  EXPECT_EQ(ui::ListRowCount(3), 0);
  EXPECT_EQ(ui::ListRowCount(6), 0);
}

TEST_F(Shadow, OutOfRangeWritesAreIgnored) {
  ui::ListAppendRow(6);
  // Drops the change queued by the append, so the final check sees only what the bad writes did.
  // The list has just row 0, which makes row 1 the nearest index out of range.
  ui::TakeChanges();
  ui::ListSetText(6, 1, 0, "x");
  ui::ListSetText(6, -1, 0, "x");
  ui::ListSetText(6, 0, -1, "x");
  ui::ListSetImage(9, 0, 1);
  ui::ListDeleteRow(6, 5);
  ui::ListDeleteRow(7, 0);
  ui::ListClear(8);
  EXPECT_TRUE(ui::TakeChanges().empty());
  EXPECT_EQ(ui::ListGetText(6, 1, 0), "");
}

TEST_F(Shadow, UnchangedWritesQueueNothing) {
  ui::ListAppendRow(3);
  ui::ListSetText(3, 0, 1, "a");
  ui::SetText(42, "1 Мб");
  ui::WindowShow(2, true);
  ui::StatusSetText(2, "x");
  ui::SetControlImage(66, 17);
  ui::MenuSetChecked(4, 70, true);
  // One change for each of the seven first writes. This must hold before the repeats below, or an
  // empty queue there would prove nothing.
  ASSERT_EQ(ui::TakeChanges().size(), 7u);

  ui::ListSetText(3, 0, 1, "a");
  ui::ListSetText(3, 0, 5, "");  // empty over an absent cell
  // Writes of a default value count as unchanged even the first time: image -1, data 0, a hidden
  // window, an enabled menu item, an empty tooltip.
  ui::ListSetImage(3, 0, -1);
  ui::ListSetData(3, 0, 0);
  ui::SetText(42, "1 Мб");
  ui::SetText(43, "");  // a static starts empty
  ui::WindowShow(2, true);
  ui::WindowShow(5, false);
  ui::StatusSetText(2, "x");
  ui::SetControlImage(66, 17);
  ui::MenuSetChecked(4, 70, true);
  ui::MenuSetEnabled(5, 71, true);
  ui::SetToolTip(66, "", "", 0);
  EXPECT_TRUE(ui::TakeChanges().empty());

  // A new value still gets through after the suppressed repeats, as the comparison is with the
  // last value written.
  ui::SetText(42, "2 Мб");
  auto c = ui::TakeChanges();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].kind, ui::Change::Text);
  EXPECT_EQ(c[0].control, 42);
  EXPECT_EQ(c[0].text, "2 Мб");
  EXPECT_EQ(ui::GetText(42), "2 Мб");
}

TEST_F(Shadow, PicturesAreQueuedOnlyWhenTheyDiffer) {
  std::vector<uint32_t> px(6, 0xff00ff00u);
  ui::SetControlBitmap(14, 3, 2, px);
  ui::SetControlBitmap(14, 3, 2, px);
  ui::SetControlBitmap(14, 2, 3, px);  // same pixels, other shape
  // A 4 by 2 picture needs 8 pixels and px holds 6. The read-back below still gives 2 by 3, so the
  // refused write left the stored picture alone.
  ui::SetControlBitmap(14, 4, 2, px);  // wrong pixel count: ignored
  auto c = ui::TakeChanges();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].kind, ui::Change::Bitmap);
  // A bitmap change carries its width in row, its height in column and the raw pixels in text: 6
  // pixels of 4 bytes make 24.
  EXPECT_EQ(c[0].row, 3);
  EXPECT_EQ(c[0].column, 2);
  EXPECT_EQ(c[0].text.size(), 24u);
  int w = 0, h = 0;
  std::vector<uint32_t> back;
  ASSERT_TRUE(ui::GetControlBitmap(14, &w, &h, &back));
  EXPECT_EQ(w, 2);
  EXPECT_EQ(h, 3);
  EXPECT_EQ(back, px);
  EXPECT_FALSE(ui::GetControlBitmap(15, &w, &h, &back));
}

TEST_F(Shadow, NotesFromTheGuiSideReadBackAnywhere) {
  EXPECT_TRUE(ui::ListSelectedRows(3).empty());
  std::vector<uint64_t> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(ui::ListRowId(3, ui::ListAppendRow(3)));
  ui::TakeChanges();
  // Selection is noted by row id, in no particular order, but is read back as ascending row
  // indexes.
  ui::NoteSelection(3, {ids[5], ids[1], ids[3]});
  EXPECT_EQ(ui::ListSelectedRows(3), (std::vector<int>{1, 3, 5}));
  EXPECT_FALSE(ui::ListColumnLayout(6, nullptr, nullptr));
  ui::NoteColumns(6, {200, 120}, {1, 0});
  std::vector<int> w, o;
  // The layout is noted on one thread and read on another. The join comes before w and o are
  // looked at, so the test itself has no race.
  std::thread([&] { ui::ListColumnLayout(6, &w, &o); }).join();
  EXPECT_EQ(w, (std::vector<int>{200, 120}));
  EXPECT_EQ(o, (std::vector<int>{1, 0}));
  EXPECT_EQ(ui::SplitterPosition(), -1);
  ui::NoteSplitter(150);
  EXPECT_EQ(ui::SplitterPosition(), 150);
  ui::Placement p;
  EXPECT_FALSE(ui::WindowPlacement(2, &p));
  ui::NotePlacement(2, {-5, 10, 700, 400, true});
  ASSERT_TRUE(ui::WindowPlacement(2, &p));
  EXPECT_EQ(p.x, -5);
  EXPECT_TRUE(p.maximized);
  EXPECT_TRUE(ui::TakeChanges().empty());  // notes are not changes for the GUI
}

TEST_F(Shadow, ProgramMenusTravelThroughTheQueue) {
  // The list mixes empty texts, flags and submenu values of 1 and -1, so that each field has
  // something to lose in the encoding.
  std::vector<ui::MenuItem> items = {
      {12, "Открыть папку торрента"},
      {0, ""},
      {0, "Метка", false, false, true, 1},
      {15, "Новая метка", false, true},
      {17, "R&D", true},
      {0, "", false, false, true, -1},
      {9, "Удалить", false, false, false}};
  ui::MenuDefine(3, items);
  ui::MenuDefine(3, items);  // the same menu again: nothing to rebuild
  ui::MenuPopup(3);
  auto c = ui::TakeChanges();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].kind, ui::Change::MenuDefine);
  EXPECT_EQ(c[1].kind, ui::Change::MenuPopup);
  // The items cross the queue encoded in the change's text, so they are decoded and compared field
  // by field.
  auto back = ui::DecodeMenuItems(c[0].text);
  ASSERT_EQ(back.size(), items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(back[i].command, items[i].command) << i;
    EXPECT_EQ(back[i].text, items[i].text) << i;
    EXPECT_EQ(back[i].checked, items[i].checked) << i;
    EXPECT_EQ(back[i].isDefault, items[i].isDefault) << i;
    EXPECT_EQ(back[i].enabled, items[i].enabled) << i;
    EXPECT_EQ(back[i].submenu, items[i].submenu) << i;
  }
  // The ampersand comes back single and unescaped. An unknown command, or a menu that was never
  // defined, gives an empty text.
  EXPECT_EQ(ui::MenuItemText(3, 17), "R&D");
  EXPECT_EQ(ui::MenuItemText(3, 40), "");
  EXPECT_EQ(ui::MenuItemText(4, 17), "");
}

TEST_F(Shadow, ShellOpensOnlyFoldersAndWebAddresses) {
  EXPECT_TRUE(ui::OpenFolder("/tmp"));
  EXPECT_FALSE(ui::OpenFolder("/no/such/folder"));
  EXPECT_FALSE(ui::OpenFolder(""));
  EXPECT_TRUE(ui::OpenUrl("http://example.test/check-port/?port=6881"));
  EXPECT_TRUE(ui::OpenUrl("HTTPS://example.test/"));
  // Only http and https pass, in either letter case, and the scheme needs its slashes: "http:x" is
  // refused. So is an address with a line break inside.
  for (const char* bad : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", "/tmp",
                          "http:x", ""})
    EXPECT_FALSE(ui::OpenUrl(bad)) << bad;
  EXPECT_FALSE(ui::OpenUrl(std::string("http://a\nb")));
  auto c = ui::TakeChanges();
  // One folder and two addresses were accepted; the refused calls queued nothing. In the change,
  // value 1 marks a folder and 0 an address.
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].value, 1);
  EXPECT_EQ(c[1].value, 0);
}

TEST_F(Shadow, EnablingAndEditing) {
  EXPECT_TRUE(ui::ControlEnabled(64));
  ui::ControlEnable(64, true);  // already enabled
  EXPECT_TRUE(ui::TakeChanges().empty());
  ui::ControlEnable(64, false);
  EXPECT_FALSE(ui::ControlEnabled(64));
  ui::ListEditCell(3, 0, 0);  // no such row
  // The single change is the disabling of control 64; editing a cell of a missing row adds none.
  EXPECT_EQ(ui::TakeChanges().size(), 1u);
  ui::ListAppendRow(3);
  ui::TakeChanges();
  ui::ListEditCell(3, 0, 0);
  auto c = ui::TakeChanges();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].kind, ui::Change::EditCell);
}

TEST_F(Shadow, ValuesAndWindowsThatComeAndGo) {
  // Unlike an empty text, a first value of 0 is queued. The repeat is dropped and 40 is queued,
  // which gives the two changes expected below.
  ui::SetValue(4011, 0);  // first write of a control always reaches it
  ui::SetValue(4011, 0);
  ui::SetValue(4011, 40);
  EXPECT_EQ(ui::GetValue(4011), 40);
  EXPECT_EQ(ui::TakeChanges().size(), 2u);
  ui::DestroyWindow(4);  // never built
  ui::BuildWindow(4);
  ui::BuildWindow(4);
  ui::WindowShow(4, true);
  ui::DestroyWindow(4);
  EXPECT_FALSE(ui::WindowBuilt(4));
  EXPECT_FALSE(ui::WindowVisible(4));
  ui::BuildWindow(4);
  ui::DestroyWindow(2);  // the main window stays
  auto c = ui::TakeChanges();
  // Build, show, destroy, build. Destroying an unbuilt window, building twice and destroying
  // window 2 queue nothing, and the destroy also clears the visible flag without a separate
  // change.
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0].kind, ui::Change::Build);
  EXPECT_EQ(c[2].kind, ui::Change::Destroy);
  EXPECT_EQ(c[3].kind, ui::Change::Build);
}

TEST_F(Shadow, RedrawIsAlwaysPosted) {
  ui::ListAppendRow(3);
  ui::TakeChanges();
  // A redraw has no stored value to compare with, so identical requests are both queued.
  ui::ListRedrawRow(3, 0);
  ui::ListRedrawRow(3, 0);
  EXPECT_EQ(ui::TakeChanges().size(), 2u);
}

TEST_F(Shadow, WakeHookOnlyWhenQueueWasEmpty) {
  std::atomic<int> wakes{0};
  ui::SetWakeHook([&] { ++wakes; });
  ui::SetText(16, "a");
  // The queue already holds a change here, so the wake given for the first one covers this one
  // too. Only a drain makes the next change wake again.
  ui::SetText(17, "b");
  EXPECT_EQ(wakes, 1);
  ui::TakeChanges();
  ui::SetText(16, "a");  // unchanged: no change, no wake
  EXPECT_EQ(wakes, 1);
  ui::SetText(16, "c");
  EXPECT_EQ(wakes, 2);
}

TEST_F(Shadow, WakeHookMayWriteAgainWithoutDeadlock) {
  // The hook runs outside the layer's lock, so it may call back into the layer.
  int seen = -1;
  // The hook runs before ListAppendRow returns and after the row is stored, which is why it
  // already counts 1.
  ui::SetWakeHook([&] { seen = ui::ListRowCount(3); });
  ui::ListAppendRow(3);
  EXPECT_EQ(seen, 1);
}

TEST_F(Shadow, HookInstalledLateStillWakes) {
  ui::SetText(16, "early");
  int wakes = 0;
  // Installing a hook while changes are waiting calls it at once; otherwise the early change would
  // sit unnoticed until the queue was next drained and refilled.
  ui::SetWakeHook([&] { ++wakes; });
  EXPECT_EQ(wakes, 1);
}

TEST_F(Shadow, FifoOrderHoldsPerWriterAcrossThreads) {
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      // Each writer has its own control and never repeats a text, so no write is suppressed. The
      // drain loop relies on this: it ends only after all 4 * 500 = 2000 changes have arrived.
      for (int i = 0; i < kEach; ++i) ui::SetText(100 + t, std::to_string(i));
    });
  std::vector<ui::Change> all;
  while (static_cast<int>(all.size()) < kThreads * kEach) {
    auto part = ui::TakeChanges();  // drained while the writers run
    all.insert(all.end(), part.begin(), part.end());
  }
  for (auto& th : threads) th.join();
  // Holds the number expected next from each writer. Writers may interleave freely, but each one's
  // own numbers must come out as 0, 1, 2 and so on.
  std::vector<int> next(kThreads, 0);
  for (auto& c : all) {
    int t = c.control - 100;
    ASSERT_EQ(c.text, std::to_string(next[t])) << "writer " << t;
    ++next[t];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(ui::GetText(100 + t), std::to_string(kEach - 1));
}

TEST_F(Shadow, ChangesCarryWhatTheBridgeNeeds) {
  ui::ListAppendRow(7);
  ui::ListSetText(7, 0, 3, "t");
  ui::LogAppend("line", 37);
  ui::SelectTabPage(2);
  ui::SelectTabPage(2);
  auto c = ui::TakeChanges();
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0].kind, ui::Change::RowInsert);
  EXPECT_EQ(c[1].kind, ui::Change::CellText);
  EXPECT_EQ(c[1].row, 0);
  EXPECT_EQ(c[1].column, 3);
  EXPECT_EQ(c[2].kind, ui::Change::Log);
  // A log line is kept as a row of list 11 with its number as the row's image, yet it travels as
  // one Log change and not as a row insert plus cell writes.
  EXPECT_EQ(c[2].control, 11);
  EXPECT_EQ(c[2].value, 37);
  EXPECT_EQ(c[3].kind, ui::Change::SelectTab);
  EXPECT_EQ(c[3].value, 2);
  EXPECT_EQ(ui::ListRowCount(11), 1);
  EXPECT_EQ(ui::ListGetImage(11, 0), 37);
  EXPECT_EQ(ui::ShownTabPage(), 2);
}

TEST_F(Shadow, ExtensionIconsAreImageNumbers) {
  ASSERT_TRUE(ui::ImageLoadIcon(36, TinyIcon()));
  int folder = ui::ListAddImage(8, 36);
  // The extension is folded to lower case, so "MKV" and "mkv" share one number, and the queued
  // change carries "mkv".
  int mkv = ui::ListExtensionIcon(8, "MKV");
  EXPECT_NE(mkv, folder);
  EXPECT_GE(mkv, ui::kFirstLayerImage);
  EXPECT_EQ(ui::ListExtensionIcon(8, "mkv"), mkv);  // one look-up per extension
  int txt = ui::ListExtensionIcon(8, "txt");
  EXPECT_NE(txt, mkv);
  EXPECT_EQ(ui::ListExtensionIcon(9, "mkv"), mkv);  // one numbering for every list
  auto c = ui::TakeChanges();
  // Loading the icon and adding it to the list give the first two changes, the first look-ups of
  // mkv and txt the others. The repeated look-up and the one from list 9 queue nothing.
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[2].kind, ui::Change::ExtensionIcon);
  EXPECT_EQ(c[2].text, "mkv");
  EXPECT_EQ(c[2].value, mkv);

  // The program's own type icons go to the GUI thread under their names; no image number.
  EXPECT_TRUE(ui::FileTypeIconLoad("package-x-generic gnome-mime-application-zip", TinyIcon()));
  EXPECT_FALSE(ui::FileTypeIconLoad("  ", TinyIcon()));
  EXPECT_FALSE(ui::FileTypeIconLoad("text-x-generic", "not an icon"));
  c = ui::TakeChanges();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].kind, ui::Change::FileTypeIcon);
  EXPECT_EQ(c[0].text, "package-x-generic gnome-mime-application-zip");
  EXPECT_EQ(c[0].text2, TinyIcon());
}

TEST_F(Shadow, BalloonTextsAreCutAsTheShellCutsThem) {
  ui::SetTrayAvailable(true);
  ui::TrayAdd(17);
  ui::TakeChanges();
  std::string title(70, 't');
  std::string text;
  for (int i = 0; i < 300; ++i) text += "ж";  // two bytes, one unit each
  EXPECT_TRUE(ui::TrayBalloon(title, text + "\xF0\x9F\x98\x80", 1, 20000));
  // 254 letters plus a character of two UTF-16 units make 256. A cut at 255 would leave half a
  // pair, so the whole character goes and 254 units remain.
  std::string astral = std::string(254, 'a') + "\xF0\x9F\x98\x80";  // a pair would be split
  EXPECT_TRUE(ui::TrayBalloon("t", astral, 1, 20000));
  auto c = ui::TakeChanges();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].text, std::string(63, 't'));
  // The limits are 63 units for the title and 255 for the text, counted in UTF-16 units and not
  // bytes: 255 two-byte letters are 510 bytes.
  EXPECT_EQ(c[0].text2.size(), 255u * 2);
  EXPECT_EQ(c[1].text2, std::string(254, 'a'));
  ui::TrayRemove();
  EXPECT_FALSE(ui::TrayBalloon("t", "x", 1, 20000));
}

TEST_F(Shadow, TrayNeedsAvailability) {
  EXPECT_FALSE(ui::TrayAdd(17));
  EXPECT_FALSE(ui::TrayExists());
  ui::TrayBalloon("t", "x", 1, 20000);
  EXPECT_TRUE(ui::TakeChanges().empty());
  ui::SetTrayAvailable(true);
  EXPECT_TRUE(ui::TrayAdd(17));
  EXPECT_TRUE(ui::TrayExists());
  ui::TraySetTip("tip");
  ui::TraySetTip("tip");
  ui::TrayBalloon("t", "x", 2, 20000);
  ui::TrayRemove();
  EXPECT_FALSE(ui::TrayExists());
  auto c = ui::TakeChanges();
  // Add, tip, balloon and remove; the repeated tip is dropped. The balloon carries its icon number
  // in value and its timeout in row.
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[2].kind, ui::Change::Balloon);
  EXPECT_EQ(c[2].value, 2);
  EXPECT_EQ(c[2].row, 20000);
  EXPECT_EQ(c[2].text2, "x");
}

TEST_F(Shadow, IconsAreCheckedAndAppendedToImageLists) {
  EXPECT_FALSE(ui::ImageLoadIcon(10, ""));
  EXPECT_FALSE(ui::ImageLoadIcon(10, "not an icon at all"));
  std::string bad = TinyIcon();
  // Byte 12 of the entry is the low byte of the data offset. Moving it from 22 to 100 points
  // beyond the 30-byte file.
  bad[12 + 6] = 100;  // data past the end
  EXPECT_FALSE(ui::ImageLoadIcon(10, bad));
  EXPECT_TRUE(ui::ImageLoadIcon(19, TinyIcon()));
  EXPECT_EQ(ui::ListAddImage(3, 18), -1);
  // Each copy is a fresh image number holding the picture of that moment.
  int a = ui::ListAddImage(3, 19), b = ui::ListAddImage(3, 19);
  EXPECT_GE(a, ui::kFirstLayerImage);
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(ui::ImageBytes(a), TinyIcon());
  EXPECT_EQ(ui::ListImageCount(3), 2);
  // The validator has the last word even on a well-formed file. A refusal stores nothing under 20
  // and leaves the picture loaded earlier as 19 in place.
  ui::SetIconValidator([](const std::string&) { return false; });
  EXPECT_FALSE(ui::ImageLoadIcon(20, TinyIcon()));
  EXPECT_EQ(ui::ImageBytes(19), TinyIcon());
  EXPECT_EQ(ui::ImageBytes(20), "");
}

// Records what was asked and plays back prepared answers in order. Load one answer for each
// expected Message call, since taking the front of an empty vector is undefined.
struct ScriptedPrompts : ui::PromptService {
  std::vector<std::string> asked;
  std::vector<int> answers;
  int Message(const std::string& text, const std::string& title, ui::BoxIcon, ui::BoxButtons,
              bool) override {
    asked.push_back(title + "|" + text);
    int a = answers.front();
    answers.erase(answers.begin());
    return a;
  }
  std::string Input(const std::string&, const std::string& prompt,
                    const std::string& offered) override {
    asked.push_back(prompt);
    return offered + "1";
  }
};

TEST_F(Shadow, PromptServiceIsReplaceable) {
  // Without a service the boxes answer their fallback.
  EXPECT_EQ(ui::MessageBox("m", "t", ui::BoxIcon::Info), ui::AnswerOk);
  EXPECT_EQ(ui::MessageBox("m", "t", ui::BoxIcon::Question, ui::BoxButtons::YesNo), ui::AnswerNo);
  EXPECT_EQ(ui::InputBox("t", "p", "6881"), "");

  auto scripted = std::make_shared<ScriptedPrompts>();
  scripted->answers = {ui::AnswerYes, ui::AnswerNo};
  auto old = ui::SetPromptService(scripted);
  // The fallback is itself a service object, so the first replacement returns it and not null.
  EXPECT_NE(old, nullptr);
  int first = 0;
  // The answer must reach the calling thread even when that is not the main one. Joining first
  // also keeps the order of the recorded questions fixed.
  std::thread worker([&] { first = ui::MessageBox("a", "T", ui::BoxIcon::Question,
                                                  ui::BoxButtons::YesNo); });
  worker.join();
  EXPECT_EQ(first, ui::AnswerYes);
  EXPECT_EQ(ui::MessageBox("b", "T", ui::BoxIcon::Question, ui::BoxButtons::YesNo), ui::AnswerNo);
  EXPECT_EQ(ui::InputBox("T", "port", "6881"), "68811");
  EXPECT_EQ(scripted->asked, (std::vector<std::string>{"T|a", "T|b", "port"}));
  ui::SetPromptService(nullptr);  // back to the fallback
  EXPECT_EQ(ui::MessageBox("m", "t", ui::BoxIcon::Question, ui::BoxButtons::YesNo), ui::AnswerNo);
}

TEST_F(Shadow, WorkerWindowsGetTheirOwnEvents) {
  // Stands in for the GUI loop and notes just the window of each event that reaches it, which
  // shows how events are routed.
  struct Recorder : ui::LoopDriver {
    std::vector<int> posted;
    void Run(const ui::EventHandler&) override {}
    void Pump(int) override {}
    void Quit() override {}
    void PostEvent(const ui::Event& e) override { posted.push_back(e.window); }
  };
  auto loop = std::make_shared<Recorder>();
  ui::SetLoopDriver(loop);
  ui::WindowEventsToThread(100, true);
  ui::Event got;
  EXPECT_FALSE(ui::WaitWindowEvent(100, 0, &got));
  // One thread posts for both windows: the event of window 100 goes to the waiting thread, while
  // that of window 2 goes to the loop driver.
  std::thread gui([] {
    ui::Event e;
    e.window = 100;
    e.command = 7;
    ui::PostEvent(e);
    e.window = 2;
    ui::PostEvent(e);
  });
  ASSERT_TRUE(ui::WaitWindowEvent(100, 5000, &got));
  gui.join();
  EXPECT_EQ(got.command, 7);
  EXPECT_EQ(loop->posted, std::vector<int>{2});
  ui::WindowEventsToThread(100, false);
  EXPECT_FALSE(ui::WaitWindowEvent(100, 1000, &got));  // off: returns at once
  ui::Event later;
  later.window = 100;
  ui::PostEvent(later);
  // With the routing switched off, events of window 100 go to the driver again.
  EXPECT_EQ(loop->posted, (std::vector<int>{2, 100}));
  ui::SetLoopDriver(nullptr);
}

TEST_F(Shadow, LoopWithoutDriver) {
  int calls = 0;
  // Without a driver the loop returns at once and never calls the handler; pumping, quitting and
  // posting must be harmless as well.
  ui::RunEventLoop([&](const ui::Event&) { return ++calls; });
  EXPECT_EQ(calls, 0);
  ui::PumpEvents(0);
  ui::QuitEventLoop();
  ui::PostEvent(ui::Event{});
}

}  // namespace
