// Start-up restore of a program folder prepared by hand: TorrentInfo.dat written byte by byte,
// kept .torrent copies in SysFiles and data in TorrentFiles.
#include <algorithm>
#include <mutex>

#include "core/misc.h"
#include "core/torrent_info.h"
#include "platform/hash.h"
#include "registry_fixture.h"
#include "torrent/registry.h"
#include "torrent/restore.h"
#include "torrent/torrent_files.h"

namespace {

using namespace regtest;

// Gives the bytes of v as they lie in memory, so T sets the width of the field in the file. The
// callers name the type for that reason: a plain -1 must be written as the 4 or 8 bytes the format
// has at that place.
template <typename T>
std::string Le(T v) {
  std::string s(sizeof(T), '\0');
  std::memcpy(s.data(), &v, sizeof(T));
  return s;
}

// A 4-byte length and then the characters without a closing zero: "Alpha" takes 9 bytes.
std::string Text(const std::string& s) { return Le<int32_t>(static_cast<int32_t>(s.size())) + s; }

// One record of TorrentInfo.dat.
struct Record {
  std::string file, key, name, label, save;  // save folder in its stored form
  int64_t downloaded = 500, uploaded = 300;
  int32_t eta = 77;
  float ratio = 0.5f;
  // One bit per piece, filled from the lowest bit: {0x07, 0} marks the first three pieces.
  std::vector<uint8_t> bits;
  int32_t pieces = 0;
  int64_t done = 0;
  int8_t state = 0;
  int32_t added = 1700000000, active = 42;
  // In thousandths: 32768 of 40000 bytes is 0.8192 and is stored as 819.
  int16_t progress = 0;
  int64_t total = 0;
  std::string renamed;

  // Fields carry no tags, so their order and widths are the format. A change here has to match
  // what Misc_LoadTorrentInfo reads.
  std::string Bytes() const {
    std::string b = Text(file) + Text(key) + Text(name) + Text(label) + Text(save);
    // 40 is the size of the block that follows it: 8 + 8 + 4 + 4 + 8 + 4 + 4 bytes, from
    // downloaded to ratio.
    b += Le<int32_t>(40) + Le<int64_t>(downloaded) + Le<int64_t>(uploaded) + Le<int32_t>(-1) +
         Le<int32_t>(-1) + Le<int64_t>(0) + Le<int32_t>(eta) + Le<float>(ratio);
    // The highest index is stored and not the count, so two bytes of bits are written as 1 and an
    // empty bitfield as -1.
    b += Le<int32_t>(static_cast<int32_t>(bits.size()) - 1);
    b.append(bits.begin(), bits.end());
    b += Le<int32_t>(pieces) + Le<int64_t>(done) + Le<int8_t>(state) + Le<int32_t>(added) +
         Le<int32_t>(active) + Le<int16_t>(progress) + Le<int64_t>(total) + Le<int64_t>(total);
    // Left out altogether when there is no rename, so it has to stay the last field: the record
    // length is what shows whether it is there.
    if (!renamed.empty()) b += Text(renamed);
    // The length counts itself and the checksum, 4 bytes each, hence the 8. The checksum covers
    // just the body after them.
    return Le<int32_t>(static_cast<int32_t>(b.size() + 8)) +
           Le<uint32_t>(plat::Crc32(b.data(), b.size())) + b;
  }
};

// Besides the checksum in each record, the file ends with one over everything before it, so it
// must be computed after the last record has been appended.
std::string InfoFile(const std::vector<Record>& records) {
  std::string f(32, '\0');
  f += Le<int64_t>(1000000) + Le<int64_t>(2000000) + Le<int32_t>(static_cast<int32_t>(records.size()));
  for (const auto& r : records) f += r.Bytes();
  return f + Le<uint32_t>(plat::Crc32(f.data(), f.size()));
}

TorrentSpec Alpha() {
  TorrentSpec t;
  t.name = "Alpha";
  t.multi = true;
  t.files = {{{"x.bin"}, Data(20000, 1)}, {{"sub", "y.bin"}, Data(15000, 2)}};
  t.trackers = {"http://127.0.0.1:1/a", "udp://127.0.0.1:2/b"};
  return t;
}

// The piece counts used in the records follow from size: 10000 bytes give one piece, 20000 two and
// 40000 three.
TorrentSpec SingleSpec(const std::string& file, size_t size, uint8_t seed) {
  TorrentSpec t;
  t.name = file;
  t.files = {{{file}, Data(size, seed)}};
  t.trackers = {"http://127.0.0.1:1/" + file};
  return t;
}

// The name passed in sets both the display name and the name of the kept copy, and may differ from
// the name in the torrent. Key, piece count and total come from the spec, so a test makes a
// mismatch by changing one field afterwards.
Record RecordOf(const TorrentSpec& t, const std::string& name, const std::string& save,
                int8_t state, std::vector<uint8_t> bits, int64_t done, int16_t progress) {
  Record r;
  r.file = name + ".torrent";
  r.key = t.Key();
  r.name = name;
  r.save = save;
  r.state = state;
  r.bits = std::move(bits);
  r.pieces = static_cast<int32_t>(t.Pieces());
  r.done = done;
  r.progress = progress;
  r.total = t.Total();
  return r;
}

// Filled from the calling thread and from the restore thread.
std::mutex g_startedMutex;
std::vector<std::string> g_started;

void Started(const char* what) {
  std::lock_guard<std::mutex> lk(g_startedMutex);
  g_started.push_back(what);
}

// Returns a copy made under the lock, so the caller can examine it while the restore thread may
// still be adding entries.
std::vector<std::string> StartedSoFar() {
  std::lock_guard<std::mutex> lk(g_startedMutex);
  return g_started;
}

// RestoreOut is shared by the whole process. The fixture swaps its hooks for ones that just note
// the call, so no real network or GUI thread starts, and puts the old ones back after each test.
class RestoreTest : public ProgramFolder {
 protected:
  void SetUp() override {
    ProgramFolder::SetUp();
    // Has to come before the hooks are replaced; otherwise TearDown would put the test's own hooks
    // back.
    saved_ = RestoreOut;
    g_started.clear();
    RestoreOut.StartNetworkThread = [] {
      Started("network");
      return true;
    };
    RestoreOut.StartGuiServiceThread = [] {
      Started("service");
      return true;
    };
    RestoreOut.LoadFlagIcons = [] { Started("flags"); };
    RestoreOut.MainWindowVisible = [] { return false; };
    // Window 2 starts hidden, so a test that finds it visible knows that the restore showed it.
    ui::WindowShow(2, false);
  }
  void TearDown() override {
    RestoreOut = saved_;
    ProgramFolder::TearDown();
  }
  // The portable form of a folder below the program folder.
  static std::string Portable(const std::string& below) { return "?Portable\\" + below; }
  // Goes through the real loader, so the entries are in the state the restore meets at start-up. A
  // failed ASSERT in here leaves this helper but does not stop the test that called it.
  void Load(const std::vector<Record>& records) {
    WriteFile(SysFilesDir + "TorrentInfo.dat", InfoFile(records));
    Misc_LoadTorrentInfo();
    ASSERT_EQ(Torrents.size(), records.size());
  }
  // Something has to be returned for the reference, so an unknown name records a failure and gives
  // the first entry.
  TorrentEntry& Named(const std::string& name) {
    for (auto& t : Torrents)
      if (t.DisplayName == name) return t;
    ADD_FAILURE() << name;
    return Torrents.front();
  }
  // Counts positions in Torrents and uses them as row numbers, which holds as long as rows and
  // entries are in the same order. Returns -1 for an unknown name.
  int RowOf(const std::string& name) {
    int i = 0;
    for (auto& t : Torrents) {
      if (t.DisplayName == name) return i;
      ++i;
    }
    return -1;
  }
  // Pass the LogRows() value taken before the step under test; lines that were already there are
  // left out.
  std::vector<std::string> LogSince(int rows) {
    std::vector<std::string> out;
    for (int r = rows; r < LogRows(); ++r) out.push_back(LogLine(r));
    return out;
  }

  RestoreHooks saved_;
};

// Six records go through one restore, each with its own outcome, which also shows that a failing
// torrent does not stop those after it.
TEST_F(RestoreTest, APreparedFolderComesBackInItsSavedStates) {
  const std::string data = "Kestavine/TorrentFiles/";
  TorrentSpec alpha = Alpha();
  WriteFile(SysFilesDir + "Alpha.torrent", alpha.Bytes());
  WriteData(alpha, TorrentFilesDir() + "Alpha/");

  // Beta lost bytes of its file: "Ошибка." with its log line.
  TorrentSpec beta = SingleSpec("b.bin", 40000, 3);
  WriteFile(SysFilesDir + "Beta.torrent", beta.Bytes());
  // The record claims two pieces, but the file is 10000 bytes short of the 40000 in the torrent,
  // and the size alone is enough for the error.
  WriteFile(TorrentFilesDir() + "b.bin", beta.files[0].bytes.substr(0, 30000));

  // Gamma's kept copy does not parse: warning box, saved values kept.
  WriteFile(SysFilesDir + "Gamma.torrent", "not a torrent at all");

  // Delta was saved under another file name when it was added.
  TorrentSpec delta = SingleSpec("orig.bin", 10000, 4);
  WriteFile(SysFilesDir + "Delta.torrent", delta.Bytes());
  WriteFile(TorrentFilesDir() + "mine.bin", delta.files[0].bytes);

  // Epsilon's saved piece count does not fit its torrent.
  TorrentSpec eps = SingleSpec("e.bin", 20000, 5);
  WriteFile(SysFilesDir + "Epsilon.torrent", eps.Bytes());
  WriteFile(TorrentFilesDir() + "e.bin", eps.files[0].bytes);

  // Zeta's record names a kept copy that holds another torrent.
  WriteFile(SysFilesDir + "Zeta.torrent", SingleSpec("z.bin", 100, 6).Bytes());

  Record a = RecordOf(alpha, "Alpha", Portable(data + "Alpha/"), StateSeeding, {0x07, 0}, 35000, 1000);
  a.label = "films";
  Record b = RecordOf(beta, "Beta", Portable(data), StateDownloading, {0x03, 0}, 32768, 819);
  Record g = RecordOf(SingleSpec("g.bin", 100, 7), "Gamma", Portable(data), StateStopped, {0x01, 0},
                      100, 1000);
  Record d = RecordOf(delta, "Delta", Portable(data), StateSeeding, {0x01, 0}, 10000, 1000);
  d.renamed = "mine.bin";
  Record e = RecordOf(eps, "Epsilon", Portable(data), StateDownloading, {0x1F, 0}, 20000, 1000);
  // 20000 bytes make two pieces, while the record gives 5 and sets five bits (0x1F). Its bitfield
  // cannot be matched to the torrent.
  e.pieces = 5;
  Record z = RecordOf(beta, "Zeta", Portable(data), StatePaused, {0x00, 0}, 0, 0);
  z.key = std::string(40, '0');
  Load({a, b, g, d, e, z});
  // Taken after Load, so that anything the loader logs is not counted.
  const int logRows = LogRows();

  Torrent_StartThreads();
  // The caller starts the GUI service thread itself; the restore thread runs alongside it and
  // may reach its end first.
  const auto atReturn = StartedSoFar();
  EXPECT_EQ(std::count(atReturn.begin(), atReturn.end(), "service"), 1);
  // The entries are read without a lock from here on, so the restore thread must have ended first.
  ASSERT_TRUE(RestoreThread.WaitFor(20000));
  auto started = StartedSoFar();
  EXPECT_EQ(std::count(started.begin(), started.end(), "service"), 1);
  // "service" is noted by the calling thread and can land at any position. Without it the order is
  // fixed, since the restore thread notes the other two itself: flags before network.
  std::erase(started, "service");
  EXPECT_EQ(started, (std::vector<std::string>{"flags", "network"}));

  TorrentEntry& ea = Named("Alpha");
  EXPECT_EQ(ea.State, StateSeeding);
  EXPECT_EQ(ea.Content.SavePath, TorrentFilesDir() + "Alpha/");
  EXPECT_EQ(ea.Content.PiecesDone, 3);
  EXPECT_EQ(ea.Content.BytesDone, 35000);
  EXPECT_EQ(ea.Content.Files.size(), 2u);
  EXPECT_EQ(ea.Meta.Name, "Alpha");
  EXPECT_EQ(ea.AvailabilityMap, ea.Content.Bitfield);
  EXPECT_FLOAT_EQ(ea.Stats.Availability, 1.0f);
  // The saved value was 77. An old estimate is dropped, while the downloaded bytes and the active
  // time are carried over.
  EXPECT_EQ(ea.Stats.Eta, -1);
  EXPECT_EQ(ea.Stats.Downloaded, 500);
  EXPECT_EQ(ea.Label, "films");
  EXPECT_EQ(ea.ActiveTime, 42);
  // The record has no field for trackers. They are built anew from the kept copy, with ids from 0
  // and the same first countdown as after an add.
  ASSERT_EQ(ea.Trackers.size(), 2u);
  EXPECT_EQ(ea.Trackers.front().PendingEvent, EventStarted);
  EXPECT_EQ(ea.Trackers.front().Countdown, 2);
  EXPECT_EQ(ea.Trackers.back().TrackerId, 1);
  EXPECT_EQ(ui::ListGetImage(kTorrentList, RowOf("Alpha")), 21);

  TorrentEntry& eb = Named("Beta");
  // The saved state was Downloading, so the error comes from the size check in the restore.
  EXPECT_EQ(eb.State, StateError);
  EXPECT_EQ(ui::ListGetImage(kTorrentList, RowOf("Beta")), 25);
  EXPECT_EQ(eb.Trackers.size(), 1u);  // made all the same

  TorrentEntry& eg = Named("Gamma");
  EXPECT_EQ(eg.State, StateStopped);
  EXPECT_EQ(eg.Content.BytesDone, 100);
  // Trackers and the file list come from the kept copy, so both stay empty when it cannot be
  // parsed. The saved state and byte count are left as loaded.
  EXPECT_TRUE(eg.Trackers.empty());
  EXPECT_TRUE(eg.Meta.Files.empty());
  EXPECT_EQ(ui::ListGetImage(kTorrentList, RowOf("Gamma")), 24);

  TorrentEntry& ed = Named("Delta");
  EXPECT_EQ(ed.State, StateSeeding);
  ASSERT_EQ(ed.Content.Files.size(), 1u);
  // The torrent says orig.bin; the rename in the record wins, or the file would not be found on
  // disk.
  EXPECT_EQ(ed.Content.Files[0].RelPath, "mine.bin");

  TorrentEntry& ee = Named("Epsilon");
  EXPECT_EQ(ee.State, StateDownloading);
  // The piece count is taken from the torrent and the pieces start again from none. The torrent
  // stays in Downloading and is not put into the error state.
  EXPECT_EQ(ee.Content.PieceCount, 2);
  EXPECT_EQ(ee.Content.PiecesDone, 0);
  EXPECT_EQ(ee.Content.BytesDone, 0);
  EXPECT_EQ(ee.Content.Bitfield, std::vector<uint8_t>(2, 0));

  EXPECT_EQ(Named("Zeta").State, StatePaused);

  // Progress elements and rows still line up with the entries.
  ASSERT_EQ(GuiProgressList.size(), Torrents.size());
  auto p = GuiProgressList.begin();
  for (auto& t : Torrents) EXPECT_EQ((p++)->Key, t.Meta.InfoHash);
  EXPECT_EQ(ui::ListRowCount(kTorrentList), 6);

  const auto log = LogSince(logRows);
  // Beta and Epsilon give a log line, in record order. Gamma and Zeta, whose copies cannot be
  // used, give a message box instead.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(EndsWith(log[0], "Ошибка торрента 'Beta'.  Файл 'b.bin' имеет некорректный размер и "
                               "скорее всего поврежден."))
      << log[0];
  EXPECT_TRUE(EndsWith(log[1], "Ошибка торрента 'Epsilon'.  Сохранённые данные о частях не "
                               "подходят к торрент-файлу и сброшены."))
      << log[1];

  ASSERT_EQ(prompts_->boxes.size(), 2u);
  EXPECT_EQ(prompts_->boxes[0].first, "");
  EXPECT_EQ(prompts_->boxes[0].second, "Ошибка при инициализации торрента\nGamma");
  EXPECT_EQ(prompts_->boxes[1].second, "Ошибка при инициализации торрента\nZeta");
  // No tray here, so the window is shown although it was hidden at the last exit.
  EXPECT_TRUE(ui::WindowVisible(2));
}

TEST_F(RestoreTest, AMovedProgramFolderFindsEveryTorrentWithoutARecheck) {
  const std::string data = "Kestavine/TorrentFiles/";
  TorrentSpec alpha = Alpha();
  WriteFile(SysFilesDir + "Alpha.torrent", alpha.Bytes());
  // Sizes right, bytes wrong: a recheck would clear the pieces, the restore must not read them.
  TorrentSpec other = alpha;
  other.files[0].bytes = Data(20000, 8);
  WriteData(other, TorrentFilesDir() + "Alpha/");
  TorrentSpec delta = SingleSpec("orig.bin", 10000, 4);
  WriteFile(SysFilesDir + "Delta.torrent", delta.Bytes());
  WriteFile(TorrentFilesDir() + "mine.bin", delta.files[0].bytes);
  Record a = RecordOf(alpha, "Alpha", Portable(data + "Alpha/"), StateSeeding, {0x07, 0}, 35000, 1000);
  Record d = RecordOf(delta, "Delta", Portable(data), StateSeeding, {0x01, 0}, 10000, 1000);
  d.renamed = "mine.bin";
  // Written directly and not through Load, because loading has to wait until the folder has moved.
  WriteFile(SysFilesDir + "TorrentInfo.dat", InfoFile({a, d}));

  const std::string moved = root_.string() + "/elsewhere/deeper/prog/";
  // Creates the parent folders only, since a rename needs its target's parent to exist.
  // UsePrograms must then point the program at the new place before the loader turns the portable
  // paths into full ones.
  std::filesystem::create_directories(root_ / "elsewhere/deeper");
  std::filesystem::rename(root_ / "prog", moved);
  UsePrograms(moved);
  Misc_LoadTorrentInfo();
  ASSERT_EQ(Torrents.size(), 2u);
  const int logRows = LogRows();
  // Called on the test's own thread, so there is nothing to wait for and no "service" among the
  // noted calls.
  Torrent_RestoreThread();

  EXPECT_TRUE(prompts_->boxes.empty());
  EXPECT_TRUE(LogSince(logRows).empty());
  TorrentEntry& ea = Named("Alpha");
  EXPECT_EQ(ea.Content.SavePath, moved + data + "Alpha/");
  EXPECT_EQ(ea.State, StateSeeding);
  EXPECT_EQ(ea.Content.PiecesDone, 3);
  // x.bin has the right size but wrong bytes. The full count and the three pieces show that the
  // saved values were accepted without hashing.
  EXPECT_EQ(ea.Content.Files[0].BytesWritten, 20000);
  EXPECT_EQ(Named("Delta").State, StateSeeding);
  EXPECT_EQ(g_started, (std::vector<std::string>{"flags", "network"}));

  // The next save writes the folders in their portable form again.
  ASSERT_EQ(Misc_SaveTorrentInfo(), 1);
  const std::string saved = ReadFile(SysFilesDir + "TorrentInfo.dat");
  EXPECT_NE(saved.find("?Portable\\" + data + "Alpha/"), std::string::npos);
  // An absolute path in the saved file would break the next move, so the new location must not
  // appear in it.
  EXPECT_EQ(saved.find(moved), std::string::npos);
}

TEST_F(RestoreTest, FirstRowsAreMadeForEveryEntryWithItsStateImage) {
  const int8_t states[] = {StateAdding, StateDownloading, StateSeeding, StatePaused, StateStopped,
                           StateError};
  // Images in the order of the states above; -1 means that a torrent still being added has no
  // image.
  const int images[] = {-1, 19, 21, 23, 24, 25};
  for (int8_t st : states) {
    TorrentEntry e;
    e.Meta.InfoHash = std::string(40, static_cast<char>('a' + st));
    e.DisplayName = "T" + std::to_string(st);
    e.State = st;
    // This and RemovePending are left-over values that the start has to reset, to -1 and 0.
    e.Stats.Eta = 500;
    e.RemovePending = 1;
    // The entries go in without rows or progress elements, so the six rows checked below must have
    // been made by Torrent_StartThreads.
    Torrents.push_back(e);
  }
  Torrent_StartThreads();
  ASSERT_TRUE(RestoreThread.WaitFor(20000));
  ASSERT_EQ(ui::ListRowCount(kTorrentList), 6);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(ui::ListGetImage(kTorrentList, i), images[i]) << i;
  for (const auto& t : Torrents) {
    EXPECT_EQ(t.Stats.Eta, -1);
    EXPECT_EQ(t.RemovePending, 0);
  }
  EXPECT_EQ(prompts_->boxes.size(), 6u);  // no kept copies at all
}

TEST_F(RestoreTest, AnEmptyListStillShowsTheWindowAndStartsTheNetwork) {
  RestoreOut.MainWindowVisible = [] { return true; };
  Torrent_RestoreThread();
  EXPECT_TRUE(prompts_->boxes.empty());
  EXPECT_TRUE(ui::WindowVisible(2));
  EXPECT_EQ(g_started, (std::vector<std::string>{"flags", "network"}));
}

TEST_F(RestoreTest, ANetworkThreadThatCannotStartEndsTheProcess) {
  static int ended = 0;
  // A static keeps its value when the tests are repeated in one process, so it is set back for
  // each run.
  ended = 0;
  RestoreOut.StartNetworkThread = [] { return false; };
  RestoreOut.EndProcess = [] {
    ++ended;
    throw 1;  // stands for the end of the process in the test
  };
  // Called directly so that the exception thrown by EndProcess reaches this macro. Leaving the
  // function of a separate std::thread would end the whole test program.
  EXPECT_ANY_THROW(Torrent_RestoreThread());
  EXPECT_EQ(ended, 1);
  ASSERT_EQ(prompts_->boxes.size(), 1u);
  EXPECT_EQ(prompts_->boxes[0].first, "Kestavine 1.2 x64");
  EXPECT_EQ(prompts_->boxes[0].second, "Ошибка запуска потока\nподдержки работы сети!");
}

TEST_F(RestoreTest, MergeAfterTheRestoreKeepsTheCopyReadable) {
  TorrentSpec alpha = Alpha();
  WriteFile(SysFilesDir + "Alpha.torrent", alpha.Bytes());
  // The folder x/ holds no data, which does not matter for a stopped torrent with no pieces: no
  // message box is expected.
  Load({RecordOf(alpha, "Alpha", Portable("x/"), StateStopped, {0x00, 0}, 0, 0)});
  Torrent_RestoreThread();
  TorrentSpec more = alpha;
  more.trackers = {"http://127.0.0.1:9/new"};
  TorrentMeta given;
  ASSERT_EQ(TorrentFiles_DecodeTorrent(more.Bytes(), given), 1);
  Torrent_MergeTrackers(alpha.Key(), given);
  // Next start: the kept copy is found again, with the added tracker.
  Reset();
  Misc_LoadTorrentInfo();
  Torrent_RestoreThread();
  ASSERT_EQ(Torrents.size(), 1u);
  EXPECT_FALSE(Torrents.front().Meta.Files.empty());
  // Two trackers of its own and the merged one. TorrentInfo.dat does not hold trackers, so the
  // third can only come from the rewritten copy.
  EXPECT_EQ(Torrents.front().Trackers.size(), 3u);
  EXPECT_TRUE(prompts_->boxes.empty());
}

}  // namespace
