/*
 * Checks how a peer typed in by hand reaches a torrent's peer list. The tests go from the text
 * rules (what parses as an address, what the field lets stand) through AddPeer_Confirm, which
 * checks, warns and adds, up to the dialog driven by hand-made events. AddPeerHash ties them
 * together: it names the torrent that gets the peer, must be set before the dialog opens, and is
 * emptied when the dialog closes. Warnings are caught as recorded boxes, so no test waits for a
 * user.
 */
#include "gui/add_peer.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/globals.h"
#include "core/misc.h"
#include "gui/controls.h"
#include "platform/sync.h"
#include "platform/ui/form.h"
#include "registry/registry_fixture.h"

namespace {

// Two torrents stand in the list and AddPeerHash names the first. The second is there to show that
// a peer goes to the named torrent alone.
class AddPeer : public regtest::ProgramFolder {
 protected:
  void SetUp() override {
    regtest::ProgramFolder::SetUp();
    for (const char* key : {"aa", "bb"}) {
      TorrentEntry e;
      // Forty times the key's first letter: the length of a SHA-1 hash in hex, and different for
      // the two torrents.
      e.Meta.InfoHash = std::string(40, key[0]);
      Torrents.push_back(e);
    }
    AddPeerHash = Torrents.front().Meta.InfoHash;
  }
  void TearDown() override {
    AddPeerHash.clear();
    regtest::ProgramFolder::TearDown();
  }
  // Hands over the recorded texts and clears the record, so each call sees the boxes since the
  // last one. The title is checked here for all callers.
  std::vector<std::string> Boxes() {
    std::vector<std::string> out;
    for (auto& b : prompts_->boxes) {
      EXPECT_EQ(b.first, "Добавление пира");
      out.push_back(b.second);
    }
    prompts_->boxes.clear();
    return out;
  }
  // The index counts from 0 and is not checked; with this SetUp it must be 0 or 1.
  static std::list<PeerAddress>& Peers(int torrent) {
    return std::next(Torrents.begin(), torrent)->PeerAddresses;
  }
};

// Octets are read as decimal even with leading zeros, so "010" is 10 and not octal 8. A trailing
// dot or space, a fifth part and the all-zero address are refused.
TEST(AddPeerAddress, OnlyFourOctetsThatNameAHost) {
  struct Case {
    const char* text;
    const char* dotted;  // nullptr: refused
  } cases[] = {{"127.0.0.2", "127.0.0.2"}, {"010.001.0.255", "10.1.0.255"},
               {"", nullptr},          {"1.2.3", nullptr},     {"1.2.3.", nullptr},
               {"1.2.3.256", nullptr}, {"1.2.3.4.5", nullptr}, {"0.0.0.0", nullptr},
               {"1.2.3.4 ", nullptr},  {"a.b.c.d", nullptr},   {"1..2.3", nullptr}};
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(AddPeer_ParseIp(c.text, &out), c.dotted != nullptr) << c.text;
    if (c.dotted) {
      EXPECT_EQ(out, c.dotted);
    }
  }
}

// The address field takes only what can make up four octets; OK still checks the values.
TEST_F(AddPeer, TheAddressFieldKeepsTheShapeOfAnAddress) {
  // Shape only: a part is cut at three digits, and a dot is dropped when it leads, doubles or
  // would be the fourth. So "1.2.3.4.5" loses its last dot and 4 and 5 join to "45". 999 stays,
  // since the range is not judged here, and a trailing dot stays so that typing can go on.
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1", "127.0.0.1"},     {"127.0.0.317002", "127.0.0.317"},
      {"1..2", "1.2"},                {".1", "1"},
      {"1.2.3.4.5", "1.2.3.45"},      {"a1b2 ,3", "123"},
      {"1234.5", "123.5"},            {"999.999.999.999", "999.999.999.999"},
      {"", ""},                       {"1.2.3.", "1.2.3."},
  };
  for (const auto& [typed, kept] : cases) EXPECT_EQ(AddPeer_IpFieldText(typed), kept) << typed;

  ui::ResetForTests();
  Window_OpenAddPeer();
  auto form = ui::FormOf(AddPeerDialog);
  ASSERT_TRUE(form);
  // Four parts of three digits and three dots make 15 characters.
  EXPECT_EQ(form->Find(2)->maximum, 15);
  const int ip = ui::Control(AddPeerDialog, 2);
  for (const auto& [typed, kept] : {std::pair{"127.0.0.317002", "127.0.0.317"},
                                    std::pair{"127.0.0.3", "127.0.0.3"}}) {
    ui::TakeChanges();  // as the bridge would
    ui::NoteText(ip, typed);
    ui::Event e;
    e.window = AddPeerDialog;
    e.kind = ui::EventEditChange;
    e.control = ip;
    e.text = typed;
    Window_AddPeerEvents(e);
    // The handler writes the corrected text back into the control. The second text is already in
    // shape and must come through unchanged.
    EXPECT_EQ(ui::GetText(ip), kept);
    EXPECT_TRUE(ui::WindowBuilt(AddPeerDialog));
  }
  EXPECT_TRUE(Boxes().empty());
  ui::ResetForTests();
}

TEST_F(AddPeer, ChecksInOrderAndThePeerJoinsTheTorrent) {
  struct Case {
    const char* ip;
    const char* port;
    int closes;
    const char* box;
  } cases[] = {
      {"", "6881", 0, "Укажите IP адрес пира."},
      {"1.2.3", "6881", 0, "Укажите IP адрес пира."},
      {"127.0.0.2", "0", 0, "Укажите корректный номер порта пира."},
      {"127.0.0.2", "65536", 0, "Укажите корректный номер порта пира."},
      {"127.0.0.2", "", 0, "Укажите корректный номер порта пира."},
      {"127.0.0.2", "65535", 1, nullptr},
      {"127.0.0.2", "65535", 0, "Добавляемый пир уже есть в списке."},
      {"127.0.0.2", "6881", 1, nullptr},  // same address, other port
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ip) + ":" + c.port);
    EXPECT_EQ(AddPeer_Confirm(c.ip, c.port), c.closes);
    auto boxes = Boxes();
    if (c.box) {
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0], c.box);
    } else {
      EXPECT_TRUE(boxes.empty());
    }
  }
  ASSERT_EQ(Peers(0).size(), 2u);
  const PeerAddress& p = Peers(0).front();
  EXPECT_EQ(p.Ip, "127.0.0.2");
  EXPECT_EQ(p.Port, 65535);
  EXPECT_EQ(p.IpNumber, static_cast<int32_t>(Misc_IpToLong("127.0.0.2")));
  EXPECT_EQ(p.TrackerId, -1);
  EXPECT_EQ(p.FlagIcon, -1);
  EXPECT_EQ(p.Active, 0);
  EXPECT_TRUE(p.PeerId.empty());
  EXPECT_TRUE(Peers(1).empty());

  // The same address joins another torrent too.
  AddPeerHash = std::next(Torrents.begin())->Meta.InfoHash;
  // Duplicates are looked for within one torrent, not across the list.
  EXPECT_EQ(AddPeer_Confirm("127.0.0.2", "65535"), 1);
  EXPECT_EQ(Peers(1).size(), 1u);
}

TEST_F(AddPeer, BusyListOrNoTorrentClosesSilently) {
  std::atomic<bool> held{false}, release{false};
  std::thread holder([&] {
    std::lock_guard<plat::Mutex> lk(TorrentListMutex);
    held = true;
    while (!release) std::this_thread::yield();
  });
  while (!held) std::this_thread::yield();
  // Must return without waiting for the lock: the holder lets go only after this call, so a
  // blocking wait here would never end.
  EXPECT_EQ(AddPeer_Confirm("127.0.0.2", "6881"), 1);
  release = true;
  holder.join();
  AddPeerHash.clear();
  // With an empty key no torrent matches; the answer is the same silent close.
  EXPECT_EQ(AddPeer_Confirm("127.0.0.2", "6881"), 1);
  EXPECT_TRUE(Boxes().empty());
  EXPECT_TRUE(Peers(0).empty());
}

TEST_F(AddPeer, DialogIsModalOverTheMainWindowAndStaysOpenOnAWarning) {
  ui::ResetForTests();
  // Kept aside because closing the dialog empties AddPeerHash and the loop below needs it again.
  const std::string key = AddPeerHash;
  Window_OpenAddPeer();
  auto form = ui::FormOf(AddPeerDialog);
  ASSERT_TRUE(form);
  EXPECT_EQ(form->title, "Добавление пира");
  EXPECT_EQ(form->owner, MainWindow);
  EXPECT_TRUE(form->modal);
  EXPECT_EQ(form->width, 302);
  EXPECT_EQ(form->height, 89);
  EXPECT_TRUE(ui::WindowVisible(AddPeerDialog));
  ui::TakeChanges();
  // Calls the window's handler directly, so the result can be checked on the next line. In this
  // dialog 2 is the address, 4 the port, 5 OK and 6 Cancel.
  auto click = [](int id) {
    ui::Event e;
    e.window = AddPeerDialog;
    e.kind = ui::EventClick;
    e.control = ui::Control(AddPeerDialog, id);
    Window_AddPeerEvents(e);
  };
  ui::NoteText(ui::Control(AddPeerDialog, 2), "127.0.0.9");
  ui::NoteText(ui::Control(AddPeerDialog, 4), "70000");
  click(5);
  EXPECT_EQ(Boxes(), std::vector<std::string>{"Укажите корректный номер порта пира."});
  EXPECT_TRUE(ui::WindowBuilt(AddPeerDialog));
  // The key must survive the warning, or the second OK would find no torrent to add to.
  EXPECT_EQ(AddPeerHash, key);
  ui::NoteText(ui::Control(AddPeerDialog, 4), "6881");
  click(5);
  EXPECT_FALSE(ui::WindowBuilt(AddPeerDialog));
  EXPECT_TRUE(AddPeerHash.empty());
  ASSERT_EQ(Peers(0).size(), 1u);
  EXPECT_EQ(Peers(0).front().Port, 6881);

  // Cancel and the close box add nothing and empty the key.
  for (int kind : {int(ui::EventClick), int(ui::EventClose)}) {
    AddPeerHash = key;
    Window_OpenAddPeer();
    ui::Event e;
    e.window = AddPeerDialog;
    e.kind = kind;
    // The close box belongs to the window, so its event carries no control.
    e.control = kind == ui::EventClick ? ui::Control(AddPeerDialog, 6) : 0;
    Window_AddPeerEvents(e);
    EXPECT_FALSE(ui::WindowBuilt(AddPeerDialog));
    EXPECT_TRUE(AddPeerHash.empty());
  }
  EXPECT_EQ(Peers(0).size(), 1u);
  ui::ResetForTests();
}

}  // namespace
