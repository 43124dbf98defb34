// Registration of torrents, kept copies and the tracker merge, on a throw-away program folder.
#include <algorithm>
#include <future>
#include <iterator>
#include <thread>

#include "gui/add_torrent.h"
#include "peer/engine.h"
#include "registry_fixture.h"
#include "torrent/control.h"
#include "torrent/registry.h"
#include "torrent/torrent_files.h"

namespace {

using namespace regtest;

// Builds torrents in memory, decodes their bytes and registers them through Torrent_Add, then
// compares the global registry, the progress list, the list control and the disk with what the
// torrent should give. Data goes to disk before the registration, because the piece check runs
// inside it and settles state and byte counts. The fixture's Add and Entry carry most cases: one
// registers, the other finds the live entry by key. The remaining cases call the naming, merge and
// tracker sync functions directly, on hand-made entries where the registry is not needed.
TorrentMeta Parse(const TorrentSpec& t) {
  TorrentMeta m;
  EXPECT_EQ(TorrentFiles_DecodeTorrent(t.Bytes(), m), 1);
  return m;
}

// Two files of 20000 and 15000 bytes make 35000 bytes, or three pieces of 16384, 16384 and 2232
// bytes. The first file ends inside the second piece, so that piece needs correct data from both
// files. The counts expected further down rest on these sizes.
TorrentSpec Multi(const std::string& name, std::vector<std::string> trackers = {}) {
  TorrentSpec t;
  t.name = name;
  t.multi = true;
  t.files = {{{"x.bin"}, Data(20000, 1)}, {{"sub", "y.bin"}, Data(15000, 2)}};
  t.trackers = std::move(trackers);
  return t;
}

// The only file carries the torrent's own name, so a save path ending in another name counts as a
// rename. The tracker URL points at the local machine, so no outside host is involved.
TorrentSpec Single(const std::string& name, size_t size, uint8_t seed) {
  TorrentSpec t;
  t.name = name;
  t.files = {{{name}, Data(size, seed)}};
  t.trackers = {"http://127.0.0.1:1/announce"};
  return t;
}

// Adds two helpers on top of the program folder fixture: one to register a torrent with fixed
// label and title, one to reach its entry. The fixed texts matter, as "label" is expected in the
// entry and "title" as the caption of the error box.
class RegistryTest : public ProgramFolder {
 protected:
  int Add(const TorrentSpec& t, const std::string& savePath, bool start, bool skipCheck = false,
          uint8_t* busy = nullptr) {
    // Starts at 9, which is neither of the expected answers 0 and 1, so a caller that reads the
    // flag can tell that Torrent_Add really set it.
    uint8_t lockBusy = 9;
    TorrentMeta m = Parse(t);
    int r = Torrent_Add(savePath, "label", skipCheck, start, m.TotalSize, m, "title", t.Bytes(),
                        lockBusy);
    if (busy) *busy = lockBusy;
    return r;
  }
  // Gives a reference into the global registry, so a test can change the entry in place, as the
  // merge test does with AckEvent. The torrent must already be registered.
  TorrentEntry& Entry(const TorrentSpec& t) {
    auto it = Torrent_FindByKey(t.Key());
    EXPECT_NE(it, Torrents.end());
    return *it;
  }
};

TEST_F(RegistryTest, CompleteDataIsVerifiedSeededAndKept) {
  // The first URL is repeated at the end. The repeat must give no third tracker, which leaves ids
  // 0 and 1 and a next id of 2.
  TorrentSpec t = Multi("Folder", {"http://a/ann", "http://b/ann", "http://a/ann"});
  const std::string folder = TorrentFilesDir() + "Folder/";
  // The files must lie in place before the call, since the check made while registering decides
  // between seeding and downloading.
  WriteData(t, folder);
  ASSERT_EQ(Add(t, folder, true), 1);
  ASSERT_EQ(Torrents.size(), 1u);
  TorrentEntry& e = Entry(t);
  EXPECT_EQ(e.State, StateSeeding);
  EXPECT_EQ(e.DisplayName, "Folder");
  EXPECT_EQ(e.Label, "label");
  EXPECT_EQ(e.Content.SavePath, folder);
  EXPECT_EQ(e.Content.PieceCount, 3);
  EXPECT_EQ(e.Content.PiecesDone, 3);
  EXPECT_EQ(e.Content.BytesDone, 35000);
  // Three piece bits would fit in one byte, yet two bytes are expected here, and the availability
  // map has the same length.
  EXPECT_EQ(e.Content.Bitfield.size(), 2u);
  EXPECT_EQ(e.AvailabilityMap, std::vector<uint8_t>(2, 0));
  EXPECT_EQ(e.Stats.Eta, -1);
  EXPECT_EQ(e.Content.TorrentFileName, "Folder.torrent");
  EXPECT_EQ(ReadFile(SysFilesDir + "Folder.torrent"), t.Bytes());
  // One tracker per distinct URL, ids in list order, each due 2 s from now with "started".
  ASSERT_EQ(e.Trackers.size(), 2u);
  int id = 0;
  for (const auto& tr : e.Trackers) {
    EXPECT_EQ(tr.TrackerId, id++);
    EXPECT_EQ(tr.PendingEvent, EventStarted);
    EXPECT_EQ(tr.Countdown, 2);
    EXPECT_EQ(tr.Interval, 1800);
    EXPECT_EQ(tr.MinInterval, 60);
  }
  EXPECT_EQ(e.NextTrackerId, 2);
  EXPECT_TRUE(TrackerQueue.empty());  // the countdown brings the first announce
  // Element, progress and row line up.
  ASSERT_EQ(GuiProgressList.size(), 1u);
  EXPECT_EQ(GuiProgressList.front().Key, t.Key());
  // Progress is counted in thousandths, so complete data gives 1000 and not 100.
  EXPECT_EQ(GuiProgressList.front().Progress, 1000);
  ASSERT_EQ(ui::ListRowCount(kTorrentList), 1);
  EXPECT_EQ(ui::ListGetText(kTorrentList, 0, 0), "Folder");
  // The size column divides by 1024: 35000 / 1024 = 34.1797, shown with two decimals as 34.18.
  EXPECT_EQ(ui::ListGetText(kTorrentList, 0, 2), "34.18 Кб");
  EXPECT_EQ(ui::ListGetImage(kTorrentList, 0), 21);
  EXPECT_EQ(plat::FileSize(SysFilesDir + "TorrentInfo.dat") > 56, true);
}

// A second registration must return 0 and leave the entry, the progress list, the window row and
// the kept copies as they were.
TEST_F(RegistryTest, TheSameTorrentTwiceIsRefused) {
  TorrentSpec t = Multi("Twice");
  ASSERT_EQ(Add(t, TorrentFilesDir() + "Twice", false), 1);
  // Upper-case key from another source is the same torrent.
  TorrentMeta m = Parse(t);
  // The key is hexadecimal text, so the same hash can arrive in either letter case. Without
  // folding the case, the lookup would miss the entry and register the torrent a second time.
  m.InfoHash = plat::AsciiUpper(m.InfoHash);
  uint8_t busy = 9;
  EXPECT_EQ(Torrent_Add(TorrentFilesDir() + "Other", "", true, true, m.TotalSize, m, "", t.Bytes(),
                        busy),
            0);
  // A refused duplicate reports 0 here, while a lock that could not be taken reports 1. Both
  // return 0, so this flag is what tells the two apart.
  EXPECT_EQ(busy, 0);
  EXPECT_EQ(Torrents.size(), 1u);
  EXPECT_EQ(GuiProgressList.size(), 1u);
  EXPECT_EQ(ui::ListRowCount(kTorrentList), 1);
  // The path was given without a closing slash and is stored with one, and the refused call's
  // "Other" folder has not replaced it.
  EXPECT_EQ(Torrents.front().Content.SavePath, TorrentFilesDir() + "Twice/");
  // "Twice_0" is the name a second copy would have received, so its absence shows that the refusal
  // comes before a copy is left on disk.
  EXPECT_FALSE(std::filesystem::exists(SysFilesDir + "Twice_0.torrent"));
}

TEST_F(RegistryTest, FinalStateFollowsStartAndData) {
  struct Case {
    bool data, start, skip;
    int8_t state;
    int64_t done;
  };
  // Complete data leads to seeding only when a start was asked for; otherwise the torrent is
  // stopped but still credited with its 35000 bytes. Missing data with a start gives a download
  // from 0.
  const Case cases[] = {
      {false, true, false, StateDownloading, 0},
      {true, true, false, StateSeeding, 35000},
      {true, false, false, StateStopped, 35000},
      {true, true, true, StateSeeding, 35000},  // estimate from the sizes only
  };
  char n = 'a';
  for (const auto& c : cases) {
    // Every case registers into the same registry, so each needs its own name: "Sa", "Sb" and so
    // on. The name is part of the hashed info, and an equal one would be refused as a duplicate.
    TorrentSpec t = Multi(std::string("S") + n++);
    const std::string folder = TorrentFilesDir() + t.name + "/";
    if (c.data) WriteData(t, folder);
    ASSERT_EQ(Add(t, folder, c.start, c.skip), 1);
    EXPECT_EQ(Entry(t).State, c.state) << t.name;
    EXPECT_EQ(Entry(t).Content.BytesDone, c.done) << t.name;
  }
}

TEST_F(RegistryTest, FileCountsStartFromTheBytesHeld) {
  // The engine adds what it writes to these counts, so a missing file must start at 0.
  struct Case {
    bool data, skip;
  };
  // All four pairs of data present and check skipped. The expected count depends on the data
  // alone: the full file size when the files exist and 0 when they don't, whichever way it was
  // found.
  const Case cases[] = {{false, false}, {false, true}, {true, false}, {true, true}};
  char n = 'a';
  for (const auto& c : cases) {
    TorrentSpec t = Multi(std::string("C") + n++);
    const std::string folder = TorrentFilesDir() + t.name + "/";
    if (c.data) WriteData(t, folder);
    ASSERT_EQ(Add(t, folder, true, c.skip), 1);
    const auto& files = Entry(t).Content.Files;
    ASSERT_EQ(files.size(), 2u);
    for (const FileEntry& f : files)
      EXPECT_EQ(f.BytesWritten, c.data ? f.Size : 0) << t.name << " " << f.RelPath;
  }
}

// Damages the first file alone and checks how far the loss spreads. A piece counts only as a
// whole, so one bad file can also cost bytes of its neighbour.
TEST_F(RegistryTest, WrongDataIsClearedByTheCheckButKeptByTheEstimate) {
  TorrentSpec t = Multi("Bad");
  TorrentSpec wrong = t;
  wrong.files[0].bytes = Data(20000, 9);  // right size, wrong bytes
  const std::string folder = TorrentFilesDir() + "Bad/";
  WriteData(wrong, folder);
  ASSERT_EQ(Add(t, folder, true), 1);
  TorrentEntry& e = Entry(t);
  EXPECT_EQ(e.State, StateDownloading);
  // Piece 0 covers bytes 0 to 16383 and piece 1 covers 16384 to 32767, and both contain bytes of
  // x.bin, which ends at 20000. Piece 2 starts at 32768 and lies wholly in y.bin.
  EXPECT_EQ(e.Content.PiecesDone, 1);  // only the last piece, inside y.bin
  // What remains is the short last piece: 35000 - 32768 = 2232 bytes.
  EXPECT_EQ(e.Content.BytesDone, 35000 - 2 * 16384);
}

TEST_F(RegistryTest, SingleFileSavedUnderAnotherNameKeepsTheRename) {
  TorrentSpec t = Single("orig.bin", 30000, 3);
  const std::string folder = TorrentFilesDir();
  WriteFile(folder + "mine.bin", t.files[0].bytes);
  // For a single file the last part of the save path is the file's name, not a folder. It is split
  // off: the folder stays in SavePath and "mine.bin" becomes the shown name, the rename and the
  // file's relative path.
  ASSERT_EQ(Add(t, folder + "mine.bin", true), 1);
  TorrentEntry& e = Entry(t);
  EXPECT_EQ(e.State, StateSeeding);
  EXPECT_EQ(e.DisplayName, "mine.bin");
  EXPECT_EQ(e.RenamedFile, "mine.bin");
  EXPECT_EQ(e.Content.SavePath, folder);
  ASSERT_EQ(e.Content.Files.size(), 1u);
  EXPECT_EQ(e.Content.Files[0].RelPath, "mine.bin");
  // The kept copy is the .torrent as it came, with its own file name.
  EXPECT_EQ(ReadFile(SysFilesDir + e.Content.TorrentFileName), t.Bytes());
  // An invalid name falls back to the torrent's own.
  TorrentSpec u = Single("own.bin", 20000, 4);
  // The colon makes the last part unusable as a file name, so the torrent's own name is taken and
  // RenamedFile stays empty, which stands for no rename.
  ASSERT_EQ(Add(u, folder + "bad:name", false), 1);
  EXPECT_EQ(Entry(u).DisplayName, "own.bin");
  EXPECT_EQ(Entry(u).RenamedFile, "");
}

// The count is of copies, not bytes. A Cyrillic letter takes two bytes in UTF-8, so 150 copies
// make 300 bytes; a count of 0 gives an empty string.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Names of the regular files and folders below `root`, relative to it, sorted.
std::vector<std::string> Below(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& p : std::filesystem::recursive_directory_iterator(root))
    out.push_back(std::filesystem::relative(p.path(), root).string());
  // Directory iteration has no fixed order, so the names are sorted to let callers compare whole
  // lists.
  std::sort(out.begin(), out.end());
  return out;
}

// Follows names over the 255-byte limit through the save path, the check, the engine's path, the
// kept copy and the deletion. All of them must derive the same disk name, or one layer would miss
// files that another wrote, while the entry goes on showing the full names.
TEST_F(RegistryTest, NamesTooLongForTheDiskAreStoredShortenedAndFoundByEveryLayer) {
  // A folder and two files whose names agree in far more than a file name's 255 bytes.
  const std::string name = "Альбом " + Repeat("А", 150);
  const std::string disc = "Диск " + Repeat("Д", 150);
  // The two names share their first 281 bytes (140 two-byte letters and a space) and differ in the
  // digit after them. Simply cutting both at 255 bytes would give one name for two files.
  const std::string f1 = Repeat("Ж", 140) + " 1.flac", f2 = Repeat("Ж", 140) + " 2.flac";
  TorrentSpec t;
  t.name = name;
  t.multi = true;
  t.files = {{{disc, f1}, Data(20000, 1)}, {{disc, f2}, Data(15000, 2)},
             {{"cover.jpg"}, Data(3000, 3)}};
  const TorrentMeta m = Parse(t);
  ASSERT_EQ(m.Name, name);

  // The add dialog offers the torrent's folder under a name the disk takes.
  const std::string save = AddTorrent_SavePathFor(TorrentFilesDir(), m);
  ASSERT_EQ(save, TorrentFilesDir() + plat::DiskFileName(name) + "/");
  ASSERT_LE(plat::DiskFileName(name).size(), 255u);
  for (const auto& f : t.files) {
    std::string rel;
    // Joins the path parts with slashes into the full relative path first; the shortening is then
    // applied to the whole path, so the long folder and the long file are both covered.
    for (const auto& c : f.path) rel += (rel.empty() ? "" : "/") + c;
    WriteFile(save + plat::DiskRelativePath(rel), f.bytes);
  }
  // A file that doesn't belong to the torrent, placed beside its folder. It has to survive both
  // deletions below.
  WriteFile(TorrentFilesDir() + "mine.txt", "mine");
  const std::vector<std::string> onDisk = Below(save);
  ASSERT_EQ(onDisk.size(), 4u);  // the folder and three distinct files
  for (const std::string& p : onDisk)
    for (const auto& c : std::filesystem::path(p)) EXPECT_LE(c.string().size(), 255u) << p;

  // The check finds every piece; the window keeps the torrent's own names.
  ASSERT_EQ(Add(t, save, true), 1);
  TorrentEntry& e = Entry(t);
  EXPECT_EQ(e.State, StateSeeding);
  EXPECT_EQ(e.Content.BytesDone, t.Total());
  EXPECT_EQ(e.DisplayName, name);
  EXPECT_EQ(e.Content.SavePath, save);
  ASSERT_EQ(e.Content.Files.size(), 3u);
  EXPECT_EQ(e.Content.Files[0].RelPath, disc + "/" + f1);
  EXPECT_EQ(e.Content.Files[1].RelPath, disc + "/" + f2);
  for (const FileEntry& f : e.Content.Files) {
    EXPECT_EQ(f.Created, 1) << f.RelPath;
    // The engine reads and writes the same files.
    EXPECT_EQ(plat::FileSize(Peer_SafeFilePath(e.Content, f)), f.Size) << f.RelPath;
  }
  EXPECT_EQ(ReadFile(SysFilesDir + e.Content.TorrentFileName), t.Bytes());
  EXPECT_LE(e.Content.TorrentFileName.size(), 255u);

  // Removal with the data deletes exactly those files and the folders they leave empty.
  Torrent_DeleteData(kCommandRemoveWithData, e);
  // The torrent's own folder must go too, not just the files in it, because nothing is left
  // inside.
  EXPECT_FALSE(std::filesystem::exists(save));
  EXPECT_EQ(Below(TorrentFilesDir()), (std::vector<std::string>{"mine.txt"}));

  // A single file offered under its shortened name is no rename: it keeps the torrent's name.
  const std::string single = "Очень длинное имя " + Repeat("Ж", 190) + ".flac";
  // The name is over the limit, so the path offered ends in a shortened form that differs from the
  // torrent's name. Comparing the two directly would look like a rename.
  TorrentSpec u = Single(single, 30000, 4);
  const TorrentMeta um = Parse(u);
  const std::string path = AddTorrent_SavePathFor(TorrentFilesDir(), um);
  ASSERT_EQ(path, TorrentFilesDir() + plat::DiskFileName(single));
  WriteFile(path, u.files[0].bytes);
  ASSERT_EQ(Add(u, path, true), 1);
  TorrentEntry& ue = Entry(u);
  EXPECT_EQ(ue.State, StateSeeding);
  EXPECT_EQ(ue.DisplayName, single);
  EXPECT_EQ(ue.RenamedFile, "");
  EXPECT_EQ(ue.Content.Files.at(0).RelPath, single);
  // The file lies directly in the shared download folder, which still holds mine.txt, so here the
  // file goes and the folder stays.
  Torrent_DeleteData(kCommandRemoveWithData, ue);
  EXPECT_EQ(Below(TorrentFilesDir()), (std::vector<std::string>{"mine.txt"}));
}

TEST(KeptCopyName, UnsafeNamesStayInsideSysFiles) {
  // The fallback when nothing usable is left of a name, as with ".." or an empty one.
  const std::string key(40, 'f');
  struct Case {
    std::string in, out;
  };
  // Separators, reserved signs and control characters each become an underscore, and leading dots
  // are dropped. "../../etc/passwd" first turns into ".._.._etc_passwd" and then, without its
  // leading dots, into "_.._etc_passwd", which can no longer climb out of the folder.
  const Case cases[] = {
      {"Plain name", "Plain name"},
      {"../../etc/passwd", "_.._etc_passwd"},
      {"a/b\\c:d*e?f\"g<h>i|j", "a_b_c_d_e_f_g_h_i_j"},
      {"tab\there\x01", "tab_here_"},
      {"...hidden", "hidden"},
      {"..", key},
      {"", key},
  };
  for (const auto& c : cases) EXPECT_EQ(Torrent_KeptCopyBaseName(c.in, key), c.out) << c.in;
  std::string longName;
  for (int i = 0; i < 150; ++i) longName += "я";  // 300 bytes of two-byte characters
  // The limit is 200 bytes, so 100 of the 150 two-byte letters remain.
  std::string cut = Torrent_KeptCopyBaseName(longName, key);
  EXPECT_EQ(cut.size(), 200u);
  EXPECT_EQ(cut, longName.substr(0, 200));
  // With one byte in front, the hundredth letter takes bytes 200 and 201. Keeping 200 bytes would
  // split it, so the cut falls back to 199: the "x" and 99 whole letters.
  std::string odd = "x" + longName;  // the 200th byte falls inside a character
  EXPECT_EQ(Torrent_KeptCopyBaseName(odd, key), odd.substr(0, 199));
}

TEST_F(RegistryTest, KeptCopiesOfTheSameNameGetNumbers) {
  std::vector<TorrentSpec> specs;
  for (uint8_t seed : {5, 6, 7}) {
    TorrentSpec t = Multi("Dup");
    // Different contents give different piece hashes and so different keys. The three torrents are
    // therefore separate entries that merely want the same copy name.
    t.files[0].bytes = Data(20000, seed);
    specs.push_back(t);
  }
  for (const auto& t : specs) ASSERT_EQ(Add(t, TorrentFilesDir(), false), 1);
  EXPECT_EQ(Entry(specs[0]).Content.TorrentFileName, "Dup.torrent");
  EXPECT_EQ(Entry(specs[1]).Content.TorrentFileName, "Dup_0.torrent");
  EXPECT_EQ(Entry(specs[2]).Content.TorrentFileName, "Dup_1.torrent");
  EXPECT_EQ(ReadFile(SysFilesDir + "Dup_0.torrent"), specs[1].Bytes());
  // A torrent that gives no name is listed and kept as "Новый торрент".
  TorrentSpec n = Multi("Nameless");
  TorrentMeta m = Parse(n);
  // Clears the name after decoding, so the key stays the one Entry looks up while the registration
  // sees a nameless torrent.
  m.Name.clear();
  uint8_t busy = 0;
  ASSERT_EQ(Torrent_Add(TorrentFilesDir(), "", true, false, m.TotalSize, m, "", n.Bytes(), busy),
            1);
  EXPECT_EQ(Entry(n).DisplayName, "Новый торрент");
  EXPECT_EQ(Entry(n).Content.TorrentFileName, "Новый торрент.torrent");
}

// Eight threads ask for the same base name at once. Looking for a free name and then creating the
// file in separate steps could give two threads one name, and one copy would overwrite the other.
TEST_F(RegistryTest, TwoThreadsNeverShareAKeptCopyName) {
  // Sized before the threads start, so each thread writes its own element and the vector itself
  // never changes; no lock is needed.
  std::vector<std::string> names(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&names, i] {
      names[i] = Torrent_StoreKeptCopy("Same", std::string(40, 'a'), "copy" + std::to_string(i));
    });
  for (auto& th : threads) th.join();
  std::sort(names.begin(), names.end());
  // std::unique only finds equal neighbours, which is why the names are sorted first. It returns
  // the end when there is no repeat.
  EXPECT_EQ(std::unique(names.begin(), names.end()), names.end());
  for (const auto& n : names) {
    ASSERT_FALSE(n.empty());
    EXPECT_EQ(ReadFile(SysFilesDir + n).substr(0, 4), "copy");
  }
}

TEST_F(RegistryTest, AKeptCopyThatCannotBeWrittenGivesTheBoxAndNoName) {
  TorrentSpec t = Multi("NoCopy");
  // With the folder gone the copy can't be created. The registration must still succeed with 1:
  // the user gets one message box and the entry an empty copy name.
  std::filesystem::remove_all(SysFilesDir);
  ASSERT_EQ(Add(t, TorrentFilesDir() + "NoCopy", true), 1);
  EXPECT_EQ(Entry(t).Content.TorrentFileName, "");
  EXPECT_EQ(Entry(t).State, StateDownloading);
  ASSERT_EQ(prompts_->boxes.size(), 1u);
  EXPECT_EQ(prompts_->boxes[0].first, "title");
  EXPECT_EQ(prompts_->boxes[0].second, "Ошибка копирования торрент-файла!");
}

// The lock is held by another thread for the whole call. The holder lets go only after Add has
// returned, so Add has to give up by itself, and it must do so before touching any of the lists.
TEST_F(RegistryTest, BusyProgressLockRegistersNothing) {
  TorrentSpec t = Multi("Busy");
  std::promise<void> locked, release;
  std::thread holder([&] {
    GuiProgressMutex.lock();
    locked.set_value();
    release.get_future().wait();
    GuiProgressMutex.unlock();
  });
  // Waits until the holder really has the mutex; otherwise Add could win the race and register the
  // torrent.
  locked.get_future().wait();
  uint8_t busy = 0;
  EXPECT_EQ(Add(t, TorrentFilesDir() + "Busy", true, false, &busy), 0);
  release.set_value();
  holder.join();
  EXPECT_EQ(busy, 1);
  EXPECT_TRUE(Torrents.empty());
  EXPECT_TRUE(GuiProgressList.empty());
  EXPECT_EQ(ui::ListRowCount(kTorrentList), 0);
}

TEST_F(RegistryTest, MergeAddsOnlyNewTrackersAndKeepsTheInfoHash) {
  TorrentSpec t = Multi("Merge", {"http://a/1", "http://b/2"});
  ASSERT_EQ(Add(t, TorrentFilesDir() + "Merge", false), 1);
  const std::string kept = SysFilesDir + Entry(t).Content.TorrentFileName;
  const std::string before = ReadFile(kept);

  // Nothing new: nothing changes, nothing is written.
  TorrentMeta same = Parse(t);
  Torrent_MergeTrackers(t.Key(), same);
  EXPECT_EQ(Entry(t).Trackers.size(), 2u);
  EXPECT_EQ(ReadFile(kept), before);

  TorrentSpec more = t;
  // One known URL, one new URL given twice, and one that differs from a known URL only in letter
  // case. URLs are compared exactly, so two are added: c/3 with id 2 and A/1 with id 3.
  more.trackers = {"http://b/2", "http://c/3", "http://c/3", "http://A/1"};
  TorrentMeta given = Parse(more);
  Entry(t).Trackers.front().AckEvent = EventStarted;  // a known tracker keeps its state
  Torrent_MergeTrackers(t.Key(), given);
  TorrentEntry& e = Entry(t);
  ASSERT_EQ(e.Trackers.size(), 4u);
  EXPECT_EQ(e.Trackers.front().AckEvent, EventStarted);
  EXPECT_EQ(e.Trackers.back().Url, "http://A/1");
  EXPECT_EQ(e.Trackers.back().TrackerId, 3);
  EXPECT_EQ(e.Meta.AnnounceList,
            (std::vector<std::string>{"http://a/1", "http://b/2", "http://c/3", "http://A/1"}));
  // The merged list is also written back into the metadata passed in, so the caller ends up with
  // the full set and not just what it supplied.
  EXPECT_EQ(given.AnnounceList, e.Meta.AnnounceList);
  // The re-written copy brings the trackers back and still has the torrent's key.
  TorrentMeta reread;
  ASSERT_EQ(TorrentFiles_LoadTorrent(kept, reread), 1);
  // The trackers lie outside the hashed info part of a .torrent, so adding some must leave the key
  // unchanged. A different key would mean that the info part was altered when the copy was
  // written.
  EXPECT_EQ(reread.InfoHash, t.Key());
  EXPECT_EQ(reread.AnnounceList, e.Meta.AnnounceList);
}

// The stub holds little more than the key, the size and the copy's name, so the file on disk is
// the fuller record. The new tracker is added in memory, and the file must stay byte for byte the
// same.
TEST_F(RegistryTest, MergeIntoAnEntryNotYetRestoredNeverWritesItsCopy) {
  TorrentSpec t = Multi("Stub", {"http://a/1"});
  WriteFile(SysFilesDir + "Stub.torrent", t.Bytes());
  TorrentEntry stub;  // as the loader leaves it before the restore
  stub.Meta.InfoHash = t.Key();
  stub.Meta.TotalSize = t.Total();
  stub.Content.TorrentFileName = "Stub.torrent";
  Torrents.push_back(stub);
  TorrentSpec more = t;
  more.trackers = {"http://new/1"};
  TorrentMeta given = Parse(more);
  Torrent_MergeTrackers(t.Key(), given);
  EXPECT_EQ(ReadFile(SysFilesDir + "Stub.torrent"), t.Bytes());
  EXPECT_EQ(Torrents.front().Trackers.size(), 1u);
}

// An unknown key must neither create an entry nor change the list passed in.
TEST_F(RegistryTest, MergeOfAnUnknownTorrentDoesNothing) {
  TorrentSpec t = Multi("Unknown", {"http://a/1"});
  TorrentMeta given = Parse(t);
  Torrent_MergeTrackers(t.Key(), given);
  EXPECT_TRUE(Torrents.empty());
  EXPECT_EQ(given.AnnounceList, (std::vector<std::string>{"http://a/1"}));
}

// A torrent may carry a million trackers; the sync must stay linear and keep the old result.
TEST(TrackerSync, ManyDistinctUrlsInListOrderWithDuplicatesSkipped) {
  // Large enough to expose a sync that searches the whole list for each URL: that would take about
  // five billion comparisons.
  constexpr int kUrls = 100000;
  TorrentEntry e;
  // One tracker exists beforehand with id 0, so new ones are numbered from 1 and url(i) must end
  // up with id i + 1.
  e.Trackers.push_back(TrackerInfo{});
  e.Trackers.back().TrackerId = 0;
  e.Trackers.back().Url = "http://known/0";
  e.Trackers.back().AckEvent = EventStarted;
  e.NextTrackerId = 1;
  e.AllTrackersFailing = 1;
  auto url = [](int i) { return "http://t" + std::to_string(i) + ".example/announce"; };
  auto& list = e.Meta.AnnounceList;
  for (int i = 0; i < kUrls; ++i) {
    list.push_back(url(i));
    // Adds 100 repeats; at i = 999, for example, url(499) is listed again. With the known URL and
    // the upper-case one the list has 100102 items, of which 100001 are new.
    if (i % 1000 == 999) list.push_back(url(i - 500));  // repeat inside the list
  }
  list.push_back("http://known/0");  // already a tracker
  list.push_back("HTTP://T0.EXAMPLE/announce");  // differs only in case: a new tracker

  ASSERT_EQ(Torrent_SyncTrackers(e), 1);
  ASSERT_EQ(e.Trackers.size(), static_cast<size_t>(kUrls) + 2);
  EXPECT_EQ(e.AllTrackersFailing, 0);
  EXPECT_EQ(e.Trackers.front().AckEvent, EventStarted);  // the known one is left as it was
  int id = 0;
  // Collects the result in one flag, so a wrong order gives one failure instead of a hundred
  // thousand.
  bool inOrder = true;
  for (const auto& t : e.Trackers) {
    if (id >= 1 && id <= kUrls && t.Url != url(id - 1)) inOrder = false;
    if (t.TrackerId != id++) inOrder = false;
  }
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(std::next(e.Trackers.begin())->Url, url(0));
  EXPECT_EQ(std::next(e.Trackers.begin())->TrackerId, 1);
  EXPECT_EQ(std::next(e.Trackers.begin())->PendingEvent, EventStarted);
  EXPECT_EQ(e.Trackers.back().Url, "HTTP://T0.EXAMPLE/announce");
  EXPECT_EQ(e.Trackers.back().TrackerId, kUrls + 1);
  EXPECT_EQ(e.NextTrackerId, kUrls + 2);

  // A second sync of the same list adds nothing.
  e.AllTrackersFailing = 1;
  ASSERT_EQ(Torrent_SyncTrackers(e), 1);
  EXPECT_EQ(e.Trackers.size(), static_cast<size_t>(kUrls) + 2);
  EXPECT_EQ(e.NextTrackerId, kUrls + 2);
  // The failing mark is cleared only when a tracker was really added. The sync still returns 1
  // when there was nothing to add.
  EXPECT_EQ(e.AllTrackersFailing, 1);
}

}  // namespace
