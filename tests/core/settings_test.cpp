/*
 * Checks the settings file and the opening of the listening port. The first half compares the
 * written bytes with a fixed text, feeds hand-made files to the reader and loads from disk; the
 * second half opens real ports while scripted answers replace the user. Both halves work on the
 * global Settings record, and load and save use Setting.dat in SysFilesDir. A test therefore sets
 * the fields it depends on before it calls the code.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>

#include <gtest/gtest.h>

#include "core/globals.h"
#include "core/settings.h"
#include "platform/net.h"
#include "platform/ui/ui.h"
#include "temp_folder.h"

namespace {

// The exact text for a default record: byte-order mark, an empty line, Pos ahead of the first
// group, then the groups, with CR LF line ends. Key order and the spaces around the equals sign
// are part of the comparison.
const char kDefaultFile[] =
    "\xEF\xBB\xBF\r\n"
    "Pos = 0\r\n"
    "[Misc]\r\n"
    "MinimazeTray = 1\r\n"
    "CloseTray = 0\r\n"
    "BalloonTray = 1\r\n"
    "HideShowTray = 1\r\n"
    "[Lan]\r\n"
    "Port = 0\r\n"
    "RandomPort = 0\r\n"
    "MaxConnect = 100\r\n"
    "MaxPeer = 20\r\n"
    "SlotTorrent = 4\r\n"
    "[Torrent]\r\n"
    "MaxActiveTorrent = 100\r\n"
    "MaxLoad = 4\r\n"
    "SerialLoadPiece = 0\r\n";

// Port is left out because loading replaces a port of 0 with a drawn one.
void ExpectDefaultsButPort(const SettingsRecord& s) {
  EXPECT_EQ(s.MinimazeTray, 1);
  EXPECT_EQ(s.CloseTray, 0);
  EXPECT_EQ(s.BalloonTray, 1);
  EXPECT_EQ(s.HideShowTray, 1);
  EXPECT_EQ(s.RandomPort, 0);
  EXPECT_EQ(s.MaxConnect, 100);
  EXPECT_EQ(s.MaxPeer, 20);
  EXPECT_EQ(s.SlotTorrent, 4);
  EXPECT_EQ(s.MaxActiveTorrent, 100);
  EXPECT_EQ(s.MaxLoad, 4);
  EXPECT_EQ(s.SerialLoadPiece, 0);
  EXPECT_EQ(s.Pos, 0);
}

}  // namespace

TEST(SettingsFile, WritesTheExactBytes) {
  TempFolder t;
  Settings = SettingsRecord{};
  EXPECT_EQ(Settings_ToBytes(Settings), std::string(kDefaultFile));
  Settings.Pos = 3;
  Settings.Port = 65535;
  Settings.MaxConnect = 500;
  ASSERT_EQ(Misc_SaveSettings(), 1);
  std::string expected = kDefaultFile;
  expected.replace(expected.find("Pos = 0"), 7, "Pos = 3");
  // find returns the first match, which is the Port line itself; RandomPort, which also contains
  // "Port = 0", comes after it.
  expected.replace(expected.find("Port = 0"), 8, "Port = 65535");
  expected.replace(expected.find("MaxConnect = 100"), 16, "MaxConnect = 500");
  EXPECT_EQ(TempFolder::Read(SysFilesDir + "Setting.dat"), expected);
  // a second save replaces the file
  Settings.Pos = 1;
  ASSERT_EQ(Misc_SaveSettings(), 1);
  // Offset 5 skips the three bytes of the mark and the first CR LF.
  EXPECT_EQ(TempFolder::Read(SysFilesDir + "Setting.dat").substr(5, 9), "Pos = 1\r\n");
}

// A missing folder makes the save return 0, and the folder is not created on the way.
TEST(SettingsFile, FailedSaveIsSilent) {
  TempFolder t;
  SysFilesDir = t.Path() + "missing/";
  EXPECT_EQ(Misc_SaveSettings(), 0);
  EXPECT_FALSE(TempFolder::Exists(SysFilesDir));
}

// Group and key names match in any letter case, spaces around key and value are dropped, and a
// line may end in LF alone. Numbers are cut to the width of their field, not clamped: 70000 -
// 65536 = 4464, and -1 becomes 65535.
TEST(SettingsFile, ReadingRules) {
  SettingsRecord s = Settings_FromBytes(
      "\xEF\xBB\xBF\r\n"
      "pos = 300\r\n"
      "; a comment line\r\n"
      "[misc]\r\n"
      "  CLOSETRAY   =   3  \r\n"
      "MinimazeTray = 2\r\n"
      "[LAN]\n"
      "Port = 70000\r\n"
      "MaxPeer = many\r\n"
      "MaxConnect = 12abc\r\n"
      "SlotTorrent = -1\r\n"
      ";RandomPort = 1\r\n"
      "[Torrent]\r\n"
      "MaxLoad = 7\r\n");
  EXPECT_EQ(s.Pos, 44);          // low 8 bits of 300
  EXPECT_EQ(s.CloseTray, 1);     // 3 and 1
  EXPECT_EQ(s.MinimazeTray, 0);  // 2 and 1
  EXPECT_EQ(s.Port, 4464);       // low 16 bits of 70000
  // A key that is present but holds no number gives 0, not the default of 20.
  EXPECT_EQ(s.MaxPeer, 0);       // letters
  EXPECT_EQ(s.MaxConnect, 12);   // the leading number
  EXPECT_EQ(s.SlotTorrent, 65535);
  EXPECT_EQ(s.RandomPort, 0);    // commented out: default
  EXPECT_EQ(s.MaxLoad, 7);
  EXPECT_EQ(s.BalloonTray, 1);   // missing key: default
  EXPECT_EQ(s.MaxActiveTorrent, 100);
  EXPECT_EQ(s.SerialLoadPiece, 0);
}

// A key counts only inside its own group, so MaxPeer under Misc leaves the default, and an unknown
// non-ASCII key does no harm.
TEST(SettingsFile, KeysInTheWrongGroupOrWithoutBomStillFollowTheRules) {
  // Without the byte-order mark the file is CP1251 text; ASCII keys read the same.
  SettingsRecord s = Settings_FromBytes("[Lan]\r\nPort = 45000\r\n[Misc]\r\nMaxPeer = 5\r\n\xCF\xF0\xE8 = 1\r\n");
  EXPECT_EQ(s.Port, 45000);
  EXPECT_EQ(s.MaxPeer, 20);  // MaxPeer belongs to Lan
}

TEST(SettingsLoad, NoFileGivesDefaultsAndARandomPortAndWritesNothing) {
  TempFolder t;
  // A leftover value that the load must overwrite with the default 20, even though there is no
  // file.
  Settings.MaxPeer = 99;
  Misc_LoadSettings();
  ExpectDefaultsButPort(Settings);
  EXPECT_GE(Settings.Port, 40000);
  EXPECT_LE(Settings.Port, 60000);
  EXPECT_FALSE(TempFolder::Exists(SysFilesDir + "Setting.dat"));
}

// A non-zero Port with RandomPort off is used as it stands. With RandomPort on, the port in the
// file is ignored and a new one from 40000..60000 goes into Settings.Port.
TEST(SettingsLoad, FixedPortIsKeptAndRandomPortDrawsAnew) {
  TempFolder t;
  TempFolder::Write(SysFilesDir + "Setting.dat", "\xEF\xBB\xBF\r\n[Lan]\r\nPort = 2345\r\n");
  Misc_LoadSettings();
  EXPECT_EQ(Settings.Port, 2345);
  TempFolder::Write(SysFilesDir + "Setting.dat",
                    "\xEF\xBB\xBF\r\n[Lan]\r\nPort = 2345\r\nRandomPort = 1\r\n");
  Misc_LoadSettings();
  EXPECT_GE(Settings.Port, 40000);
  EXPECT_LE(Settings.Port, 60000);
  EXPECT_EQ(Settings.RandomPort, 1);
  // the drawn port is not saved
  EXPECT_NE(TempFolder::Read(SysFilesDir + "Setting.dat").find("Port = 2345"), std::string::npos);
}

// ---- the listening port ----------------------------------------------------------------------
namespace {

// One box the code has shown; input tells a question for a port from a plain message.
struct Prompt {
  std::string title, text;
  bool input;
};

// Replaces the user: it records the boxes in order and hands out the prepared answers from the
// front of the queue.
class ScriptedPrompts : public ui::PromptService {
 public:
  std::deque<std::string> answers;
  std::vector<Prompt> seen;
  int Message(const std::string& text, const std::string& title, ui::BoxIcon icon, ui::BoxButtons,
              bool) override {
    // The port dialogue is expected to show its messages as warnings.
    EXPECT_EQ(icon, ui::BoxIcon::Warning);
    seen.push_back({title, text, false});
    return ui::AnswerOk;
  }
  std::string Input(const std::string& title, const std::string& prompt,
                    const std::string& offered) override {
    // The offered text must be a number, or stoi throws and the test fails. Its range starts at
    // 30000, lower than that of the port drawn at load.
    int value = std::stoi(offered);
    EXPECT_GE(value, 30000);
    EXPECT_LE(value, 60000);
    seen.push_back({title, prompt, true});
    // An empty answer counts as cancel, so a test whose answers run out ends the dialogue instead
    // of looping.
    if (answers.empty()) return "";
    std::string a = answers.front();
    answers.pop_front();
    return a;
  }
};

// A port some other program listens on.
class BusyPort {
 public:
  // Port 0 lets the system choose a free port, and getsockname then tells which one. The socket
  // keeps listening until the object is destroyed, so the port stays taken for the whole test.
  BusyPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 1);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~BusyPort() { close(fd_); }
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

uint16_t FreePort() {
  BusyPort p;
  return p.Port();  // closed again when p goes
}

// Swaps in the scripted prompts before each test and puts the former service back afterwards.
// TearDown also closes the listening socket and clears NetStatus, so neither is carried into the
// next test.
class ListenPort : public ::testing::Test {
 protected:
  void SetUp() override {
    prompts = std::make_shared<ScriptedPrompts>();
    old = ui::SetPromptService(prompts);
    NetStatus = 0;
  }
  void TearDown() override {
    ui::SetPromptService(old);
    plat::net::ListenClose();
    NetStatus = 0;
  }
  std::shared_ptr<ScriptedPrompts> prompts;
  std::shared_ptr<ui::PromptService> old;
};

}  // namespace

TEST_F(ListenPort, FreePortOpensWithoutAsking) {
  Settings.Port = FreePort();
  Misc_OpenListenPort();
  EXPECT_TRUE(plat::net::ListenIsOpen());
  EXPECT_TRUE(prompts->seen.empty());
  EXPECT_EQ(NetStatus.load(), 0);
}

TEST_F(ListenPort, BusyPortAsksUntilAFreeOneInRange) {
  BusyPort busy;
  // Taken while busy still holds its port, so the two numbers differ.
  uint16_t free = FreePort();
  Settings.Port = busy.Port();
  // Below the range, above it, in range but with a leading space, and at last a usable port. The
  // third is refused because of the space.
  prompts->answers = {"999", "70000", " 5000", std::to_string(free)};
  Misc_OpenListenPort();
  const std::string ask = "К сожалению порт " + std::to_string(busy.Port()) + " занят. Выберите другой.";
  const std::string range = "Допустимый диапазон от 1000 до 65535!";
  // Four questions and three range warnings in turn, so the even positions are the questions.
  ASSERT_EQ(prompts->seen.size(), 7u);
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(prompts->seen[i].title, "Kestavine 1.2 x64");
    EXPECT_EQ(prompts->seen[i].input, i % 2 == 0) << i;
    EXPECT_EQ(prompts->seen[i].text, i % 2 == 0 ? ask : range) << i;  // always the same port
  }
  EXPECT_EQ(Settings.Port, free);
  EXPECT_TRUE(plat::net::ListenIsOpen());
  EXPECT_EQ(NetStatus.load(), 0);
}

// A busy port within the range brings no warning; the question simply comes again with the new
// number.
TEST_F(ListenPort, AnotherBusyAnswerNamesThatPort) {
  BusyPort busy, busy2;
  uint16_t free = FreePort();
  Settings.Port = busy.Port();
  // Leading zeros are accepted, and the number behind them is the port.
  prompts->answers = {std::to_string(busy2.Port()), "00" + std::to_string(free)};
  Misc_OpenListenPort();
  ASSERT_EQ(prompts->seen.size(), 2u);
  EXPECT_NE(prompts->seen[1].text.find(std::to_string(busy2.Port())), std::string::npos);
  EXPECT_EQ(Settings.Port, free);
}

// No answers are prepared, so the first question is cancelled at once.
TEST_F(ListenPort, CancelLeavesThePortAndSetsNetStatus3) {
  BusyPort busy;
  Settings.Port = busy.Port();
  Misc_OpenListenPort();
  EXPECT_EQ(prompts->seen.size(), 1u);
  EXPECT_EQ(NetStatus.load(), 3);
  EXPECT_EQ(Settings.Port, busy.Port());
  EXPECT_FALSE(plat::net::ListenIsOpen());
}
