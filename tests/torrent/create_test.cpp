#include <sys/stat.h>

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "core/globals.h"
#include "platform/random.h"
#include "torrent/create.h"
#include "torrent/data_check.h"
#include "torrent/file_table.h"
#include "torrent/torrent_files.h"
#include "torrent_test_util.h"

using namespace tt;

namespace {

// Meta and Bytes are filled only when Result is 1. The error fields are copied out of the job, so
// running the same job again does not change an earlier result.
struct Created {
  int Result = 0;
  int Code = 0;
  std::string ErrorPath;
  TorrentMeta Meta;
  std::string Bytes;
};

// The names in a folder, links and folders included.
std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    names.insert(e.path().filename().string());
  return names;
}

std::string FolderOf(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }

Created RunJob(TorrentCreateJob& job) {
  const std::string folder = FolderOf(job.OutputPath);
  const std::set<std::string> before = Names(folder);
  Created c;
  c.Result = TorrentFiles_CreateTorrentThread(job);
  c.Code = job.ErrorCode;
  c.ErrorPath = job.ErrorPath;
  if (c.Result == 1) {
    EXPECT_EQ(TorrentFiles_LoadTorrent(job.OutputPath, c.Meta), 1);
    c.Bytes = ReadFile(job.OutputPath);
  }
  // Nothing of the creation's own is left beside the output.
  std::set<std::string> added;
  for (const std::string& n : Names(folder))
    if (!before.count(n)) added.insert(n);
  if (c.Result == 1) added.erase(job.OutputPath.substr(folder.size()));
  EXPECT_TRUE(added.empty()) << *added.begin();
  return c;
}

// Every piece of a created torrent verifies against its source with the add-time check.
int64_t VerifiedBytes(const TorrentMeta& meta, const std::string& folder) {
  // Rounded up so that a short last piece counts: 170005 bytes in pieces of 65536 give 3.
  int64_t pieces = (meta.TotalSize + meta.PieceLength - 1) / meta.PieceLength;
  TorrentContent map;
  // Starts with no piece marked as present, so the total comes from the verification itself.
  map.Bitfield.assign(Bitfield_Bytes(pieces), 0);
  int64_t estimate = 0, verified = 0;
  EXPECT_EQ(Torrent_BuildFileTable(folder, map, meta), 1);
  EXPECT_EQ(Torrent_MarkCompleteFiles(map, meta, estimate), 1);
  GuiProgressList.push_back(GuiProgressItem{meta.InfoHash, 0, 0});  // else the check stops early
  // Takes the index of the last piece, not the number of pieces.
  Torrent_VerifyExistingData(folder, static_cast<int32_t>(pieces - 1), meta.TotalSize, map, meta, verified);
  GuiProgressList.clear();
  return verified;
}

}  // namespace

// Rows come in pairs around a limit. 65536 is kept up to 1000 whole pieces and doubled at 1001.
// The limit is higher for longer pieces: 4001 at 4194304 and 10001 at 33554432. A zero or negative
// total gets the smallest length.
TEST(TorrentCreate, AutomaticPieceLength) {
  struct {
    int64_t total;
    int32_t length;
  } rows[] = {{0, 65536},
              {-1, 65536},
              {1001LL * 65536 - 1, 65536},
              {1001LL * 65536, 131072},
              {1001LL * 2097152 - 1, 2097152},
              {1001LL * 2097152, 4194304},
              {4001LL * 4194304, 8388608},
              {10001LL * 33554432 - 1, 33554432},
              {10001LL * 33554432, 67108864}};
  for (auto& r : rows) EXPECT_EQ(TorrentFiles_ChoosePieceLength(r.total), r.length) << r.total;
}

TEST(TorrentCreate, FileOrder) {
  // The walk puts each file at the front: visiting a/x, r1, r2 gives r2, r1, a/x.
  std::list<CreateFileItem> list;
  // The list ends up as a/z, r2, b/y, r1, a/x. Files in subfolders return to the order of the
  // visit and go first, while top-level files follow in the reversed order. Subfolders are not
  // grouped, so b/y stays between a/x and a/z.
  for (const char* v : {"a/x", "r1", "b/y", "r2", "a/z"}) list.push_front({v, 1});
  TorrentFiles_OrderFileList(list);
  std::vector<std::string> order;
  for (auto& f : list) order.push_back(f.RelPath);
  EXPECT_EQ(order, (std::vector<std::string>{"a/x", "b/y", "a/z", "r2", "r1"}));
}

TEST(TorrentCreate, FolderTorrentReadsBackAndVerifies) {
  Scratch dir;
  WriteFile(dir / "src/sub/deep/a.bin", RandomBytes(100000, 1));
  WriteFile(dir / "src/r1", RandomBytes(70000, 2));
  WriteFile(dir / "src/empty", "");
  WriteFile(dir / "src/r2", RandomBytes(5, 3));
  // An output inside the source folder, and its temporary file, are neither listed nor hashed.
  TorrentCreateJob job;
  job.SourcePath = dir / "src";
  job.OutputPath = dir / "src/out.torrent";
  job.IsFolder = 1;
  job.Trackers = {"http://t1/announce", "udp://t2:80"};
  job.CreatedBy = "Kestavine__1.2";
  job.Comment = "комментарий";
  job.Private = 1;
  job.Publisher = "pub";
  std::vector<std::pair<std::string, float>> progress;
  job.Progress = [&](const std::string& t, float p) { progress.push_back({t, p}); };
  Created c = RunJob(job);
  ASSERT_EQ(c.Result, 1);
  EXPECT_EQ(c.Code, 0);
  const TorrentMeta& m = c.Meta;
  EXPECT_EQ(m.MultiFile, 1);
  EXPECT_EQ(m.Name, "src");
  EXPECT_EQ(m.PieceLength, 65536);
  EXPECT_EQ(m.TotalSize, 170005);
  EXPECT_EQ(m.Pieces.size(), 3u);
  ASSERT_EQ(m.Files.size(), 4u);
  EXPECT_EQ(m.Files[0].Path, (std::vector<std::string>{"sub", "deep", "a.bin"}));
  EXPECT_EQ(m.Private, 1);
  EXPECT_EQ(m.Comment, "комментарий");
  EXPECT_EQ(m.Publisher, "pub");
  EXPECT_EQ(m.AnnounceList, (std::vector<std::string>{"http://t1/announce", "udp://t2:80"}));
  EXPECT_NEAR(m.CreationDate, std::time(nullptr), 60);
  EXPECT_EQ(c.Bytes.rfind("d8:announce18:http://t1/announce13:announce-listll18:http://t1/announce11:udp://t2:80ee", 0), 0u);
  EXPECT_EQ(VerifiedBytes(m, dir / "src/"), 170005);
  // Progress: empty text and 0 first, the walk, per piece a file path, 100 at the end.
  ASSERT_GE(progress.size(), 4u);
  EXPECT_EQ(progress.front(), (std::pair<std::string, float>{"", 0}));
  EXPECT_EQ(progress[1].first, "Сбор информации о файлах.");
  EXPECT_EQ(progress.back(), (std::pair<std::string, float>{"", 100}));
  EXPECT_NE(progress[progress.size() - 2].first.find("/src/"), std::string::npos);
}

TEST(TorrentCreate, FollowsLinksAndLeavesOutLoops) {
  Scratch dir;
  namespace fs = std::filesystem;
  WriteFile(dir / "src/own.bin", RandomBytes(40000, 11));
  WriteFile(dir / "src/sub/in.bin", RandomBytes(3000, 12));
  WriteFile(dir / "else/data.bin", RandomBytes(70000, 13));
  WriteFile(dir / "else/folder/x.bin", RandomBytes(20000, 14));
  fs::create_symlink("../else/data.bin", dir / "src/linked.bin");
  fs::create_symlink("../else/folder", dir / "src/linkdir");
  WriteFile(dir / "src/twice/t.bin", RandomBytes(3000, 15));
  fs::create_symlink("twice", dir / "src/again");        // a folder listed twice is no loop
  fs::create_symlink("..", dir / "src/sub/up");           // back to the source folder
  fs::create_symlink(".", dir / "src/linkdir_self");      // the source folder itself
  fs::create_symlink(".", dir / "else/folder/self");       // inside a linked folder, to itself
  fs::create_symlink("../..", dir / "src/sub/top");         // to the folder that holds src
  fs::create_symlink("../else/missing", dir / "src/gone");
  fs::create_symlink("ring2", dir / "src/ring1");         // links leading to each other
  fs::create_symlink("ring1", dir / "src/ring2");
  ui::TakeChanges();
  TorrentCreateJob job;
  job.SourcePath = dir / "src";
  job.OutputPath = dir / "out.torrent";
  job.IsFolder = 1;
  Created c = RunJob(job);
  ASSERT_EQ(c.Result, 1);
  std::vector<std::string> paths;
  for (const MetaFile& f : c.Meta.Files) {
    std::string joined;
    for (const std::string& part : f.Path) joined += (joined.empty() ? "" : "/") + part;
    paths.push_back(joined);
  }
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"again/t.bin", "linkdir/x.bin", "linked.bin",
                                             "own.bin", "sub/in.bin", "twice/t.bin"}));
  EXPECT_EQ(c.Meta.TotalSize, 40000 + 3000 + 2 * 3000 + 70000 + 20000);
  std::vector<std::string> logs;
  for (const ui::Change& ch : ui::TakeChanges())
    if (ch.kind == ui::Change::Log) logs.push_back(ch.text);
  const std::string skipped = "' пропущена: ";
  const std::string loop = skipped + "она ведёт в папку, внутри которой сама лежит.";
  const std::string gone = skipped + "то, на что она указывает, не найдено.";
  const std::string want[] = {dir / "else/folder/self" + loop, dir / "src/gone" + gone,
                              dir / "src/linkdir_self" + loop, dir / "src/ring1" + loop,
                              dir / "src/ring2" + loop, dir / "src/sub/up" + loop,
                              dir / "src/sub/top" + loop};
  EXPECT_EQ(logs.size(), std::size(want));
  for (const std::string& line : want) {
    const std::string text = "Создание торрента.  Ссылка '" + line;
    EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                            [&](const std::string& l) { return l.find(text) != std::string::npos; }),
              1)
        << line;
  }
  // The same folder, links and all, passes the add-time check.
  EXPECT_EQ(VerifiedBytes(c.Meta, dir / "src/"), c.Meta.TotalSize);
}

// Every link left out is named in the log once, with why, however often the walk meets it; a
// plain pipe is left out silently.
TEST(TorrentCreate, LinksLeftOutAreLoggedOnceEach) {
  namespace fs = std::filesystem;
  const std::string loop = "она ведёт в папку, внутри которой сама лежит.";
  const std::string gone = "то, на что она указывает, не найдено.";
  const std::string special = "она указывает не на файл и не на папку.";
  struct Link {
    std::string at, to;
  };
  struct Case {
    const char* what;
    std::vector<Link> links;
    std::vector<Link> logged;  // the link and why
  } cases[] = {
      {"two links leading to each other",
       {{"chain1", "chain2"}, {"chain2", "chain1"}},
       {{"chain1", loop}, {"chain2", loop}}},
      {"a link to itself", {{"self", "self"}}, {{"self", loop}}},
      {"a ring of links reached twice",
       {{"ring/c1", "c2"}, {"ring/c2", "c1"}, {"again", "ring"}},
       {{"ring/c1", loop}, {"ring/c2", loop}}},
      {"a loop reached twice", {{"a/back", ".."}, {"b", "a"}}, {{"a/back", loop}}},
      {"a link whose target is gone, reached twice",
       {{"d/gone", "missing"}, {"e", "d"}},
       {{"d/gone", gone}}},
      {"a link to a pipe", {{"pipe", "fifo"}}, {{"pipe", special}}},
      {"a link to a device", {{"null", "/dev/null"}}, {{"null", special}}},
  };
  for (const Case& c : cases) {
    Scratch dir;
    const std::string src = dir / "src/";
    WriteFile(src + "keep.bin", "data");
    ASSERT_EQ(mkfifo((src + "fifo").c_str(), 0600), 0);
    for (const Link& l : c.links) {
      fs::create_directories(fs::path(src + l.at).parent_path());
      fs::create_symlink(l.to, src + l.at);
    }
    ui::TakeChanges();
    std::list<CreateFileItem> list;
    std::atomic<uint8_t> abort{0};
    TorrentFiles_ScanFolder(src, "", 0, list, abort);
    ASSERT_EQ(list.size(), 1u) << c.what;
    EXPECT_EQ(list.front().RelPath, "keep.bin") << c.what;
    std::vector<std::string> logs;
    for (const ui::Change& ch : ui::TakeChanges())
      if (ch.kind == ui::Change::Log) logs.push_back(ch.text);
    EXPECT_EQ(logs.size(), c.logged.size()) << c.what;
    for (const Link& l : c.logged) {
      const std::string line = "Создание торрента.  Ссылка '" + src + l.at + "' пропущена: " + l.to;
      EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                              [&](const std::string& t) { return t.find(line) != std::string::npos; }),
                1)
          << c.what << ": " << line;
    }
  }
}

// An output that is one of the source files by any of its names is refused before anything is
// hashed or written, and every file keeps its bytes.
TEST(TorrentCreate, RefusesToWriteOverItsOwnSource) {
  namespace fs = std::filesystem;
  Scratch dir;
  WriteFile(dir / "data.bin", RandomBytes(30000, 21));
  fs::create_hard_link(dir / "data.bin", dir / "hard.bin");
  fs::create_symlink("data.bin", dir / "link.bin");
  WriteFile(dir / "src/one.bin", RandomBytes(40000, 23));
  WriteFile(dir / "src/sub/two.bin", RandomBytes(5000, 24));
  WriteFile(dir / "src/old.torrent", "d4:infodee");  // made earlier, now one of the folder's files
  WriteFile(dir / "else/linked.bin", RandomBytes(7000, 25));
  fs::create_symlink("../else/linked.bin", dir / "src/linked.bin");
  fs::create_hard_link(dir / "src/one.bin", dir / "onehard.bin");
  fs::create_symlink("src", dir / "alias");
  auto contents = [&] {
    std::map<std::string, std::string> all;
    for (const auto& e : fs::recursive_directory_iterator(dir.Path()))
      if (!e.is_symlink() && e.is_regular_file())
        all[e.path().string()] = ReadFile(e.path().string());
    return all;
  };
  const auto before = contents();
  struct Case {
    const char* what;
    uint8_t folder;
    std::string source, output;
  } cases[] = {
      {"the source file", 0, "data.bin", "data.bin"},
      {"the source file spelled with ./ and ..", 0, "data.bin", "./src/../data.bin"},
      {"a hard link of the source file", 0, "data.bin", "hard.bin"},
      {"a link to the source file", 0, "data.bin", "link.bin"},
      {"a file of the folder", 1, "src", "src/one.bin"},
      {"a deeper file through a linked parent folder", 1, "src", "alias/sub/two.bin"},
      {"the target of a link in the folder", 1, "src", "else/linked.bin"},
      {"a hard link of a file of the folder", 1, "src", "onehard.bin"},
      {"an older torrent in the folder", 1, "src/", "src/old.torrent"},
  };
  for (const Case& c : cases) {
    TorrentCreateJob job;
    job.SourcePath = dir / c.source;
    job.OutputPath = dir / c.output;
    job.IsFolder = c.folder;
    bool hashed = false;
    job.Progress = [&](const std::string& text, float percent) {
      if (percent > 0 || (!text.empty() && text != "Сбор информации о файлах.")) hashed = true;
    };
    EXPECT_EQ(TorrentFiles_CreateTorrentThread(job), 0) << c.what;
    EXPECT_EQ(job.ErrorCode, kCreateOverwritesSource) << c.what;
    EXPECT_EQ(job.ErrorPath, dir / c.output) << c.what;
    EXPECT_FALSE(hashed) << c.what;
    EXPECT_TRUE(contents() == before) << c.what;  // no temporary file either
  }
  EXPECT_EQ(TorrentFiles_CreateErrorText(kCreateOverwritesSource, "/d/one.bin"),
            "Торрент-файл нельзя сохранить вместо одного из файлов, из которых он создаётся.\n/d/one.bin");
  // An unrelated file of that name is still replaced, without a question.
  TorrentCreateJob job;
  job.SourcePath = dir / "src";
  job.OutputPath = dir / "else/linked.bin.torrent";
  WriteFile(job.OutputPath, "unrelated");
  job.IsFolder = 1;
  Created ok = RunJob(job);
  EXPECT_EQ(ok.Result, 1);
  EXPECT_EQ(ok.Meta.Files.size(), 4u);
}

// The temporary file is a new file of the creation's own: a user's file or link at the name it
// once had ("<output>.part") or at the name a creation tries first is never written, followed or
// deleted, whether the creation succeeds, is refused or is cancelled, beside the source folder
// or inside it; the output is a plain file once made, and nothing of the creation is left.
TEST(TorrentCreate, TheTemporaryFileNeverTakesAnotherFilesPlace) {
  namespace fs = std::filesystem;
  constexpr uint64_t kSeed = 20270105;  // the same random tags on every run
  // Every entry under `root` as what a reader without following links sees.
  auto snapshot = [](const std::string& root) {
    std::map<std::string, std::string> all;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const std::string p = e.path().string();
      if (e.is_symlink())
        all[p] = "link to " + fs::read_symlink(e.path()).string();
      else if (e.is_regular_file())
        all[p] = "file " + ReadFile(p);
      else
        all[p] = "folder";
    }
    return all;
  };
  enum Run { Succeeds, Refused, CancelledInTheWalk, CancelledInTheHashing };
  const char* const runNames[] = {"succeeds", "is refused", "is cancelled during the walk",
                                  "is cancelled during the hashing"};
  struct Row {
    bool inside;     // the output in the source folder, else beside it
    bool firstTried;  // at the name a creation tries first, else at "<output>.part"
    bool link;       // a link to victim.txt, else a file of the user's
  };
  std::vector<Row> rows;
  for (bool inside : {false, true})
    for (bool firstTried : {false, true})
      for (bool link : {false, true}) rows.push_back({inside, firstTried, link});
  for (const Row& r : rows) {
    for (Run run : {Succeeds, Refused, CancelledInTheWalk, CancelledInTheHashing}) {
      const std::string what = std::string(r.link ? "a link" : "a file") + " at " +
                               (r.firstTried ? "the name tried first" : "<output>.part") +
                               (r.inside ? " inside" : " beside") + " the source folder; " +
                               runNames[run];
      Scratch dir;
      WriteFile(dir / "victim.txt", RandomBytes(600, 31));
      WriteFile(dir / "src/a.bin", RandomBytes(100000, 32));
      WriteFile(dir / "src/sub/b.bin", RandomBytes(3000, 33));
      const std::string place = r.inside ? dir / "src/" : dir.Path();
      TorrentCreateJob job;
      job.SourcePath = dir / "src";
      job.OutputPath = place + "x.torrent";
      job.IsFolder = 1;
      job.PieceLength = 16384;
      std::string planted = job.OutputPath + ".part";
      if (r.firstTried) {
        // A creation that runs to its end shows the name: the one entry it adds while hashing.
        const std::set<std::string> before = Names(place);
        std::string seen;
        job.Progress = [&](const std::string&, float p) {
          if (p <= 0 || !seen.empty()) return;
          for (const std::string& n : Names(place))
            if (!before.count(n)) seen = place + n;
        };
        plat::SeedRandomForTests(kSeed);
        ASSERT_EQ(TorrentFiles_CreateTorrentThread(job), 1) << what;
        ASSERT_FALSE(seen.empty()) << what;
        fs::remove(job.OutputPath);
        planted = seen;
      }
      if (r.link)
        fs::create_symlink(dir / "victim.txt", planted);
      else
        WriteFile(planted, RandomBytes(600, 34));
      if (run == Refused) fs::create_hard_link(dir / "src/a.bin", job.OutputPath);
      const auto before = snapshot(dir.Path());
      job.Progress = [&](const std::string& text, float p) {
        if ((run == CancelledInTheWalk && !text.empty()) || (run == CancelledInTheHashing && p > 0))
          job.Abort = 1;
      };
      plat::SeedRandomForTests(kSeed);
      Created c = RunJob(job);
      EXPECT_EQ(c.Result, run == Succeeds ? 1 : 0) << what;
      const int code[] = {0, kCreateOverwritesSource, 0, 9};
      EXPECT_EQ(c.Code, code[run]) << what;
      auto after = snapshot(dir.Path());
      if (run == Succeeds) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(job.OutputPath))) << what;
        EXPECT_EQ(c.Meta.Files.size(), r.inside ? 3u : 2u) << what;  // inside, the user's file too
        after.erase(job.OutputPath);
      }
      EXPECT_TRUE(after == before) << what;
    }
  }
}

// A temporary file that someone else moved away, with a file of theirs put in its place, is not
// deleted by name when the creation is cancelled.
TEST(TorrentCreate, ACancelDeletesOnlyTheFileItMade) {
  namespace fs = std::filesystem;
  Scratch dir;
  WriteFile(dir / "src/a.bin", RandomBytes(100000, 35));
  TorrentCreateJob job;
  job.SourcePath = dir / "src";
  job.OutputPath = dir / "x.torrent";
  job.IsFolder = 1;
  job.PieceLength = 16384;
  std::string taken;
  job.Progress = [&](const std::string&, float p) {
    if (p <= 0 || !taken.empty()) return;
    for (const std::string& n : Names(dir.Path()))
      if (n.ends_with(".part")) taken = dir / n;
    if (taken.empty()) return;
    fs::rename(taken, dir / "moved");
    WriteFile(taken, "theirs");
    job.Abort = 1;
  };
  EXPECT_EQ(TorrentFiles_CreateTorrentThread(job), 0);
  ASSERT_FALSE(taken.empty());
  EXPECT_EQ(ReadFile(taken), "theirs");
  EXPECT_FALSE(Exists(job.OutputPath));
}

TEST(TorrentCreate, SingleFileAndTrackerKeys) {
  Scratch dir;
  // One and a half pieces of the requested length give two digests.
  WriteFile(dir / "f.bin", RandomBytes(16384 + 8192, 9));
  TorrentCreateJob job;
  job.SourcePath = dir / "f.bin";
  job.OutputPath = dir / "f.torrent";
  job.PieceLength = 16384;
  Created none = RunJob(job);
  ASSERT_EQ(none.Result, 1);
  EXPECT_EQ(none.Meta.Pieces.size(), 2u);
  EXPECT_EQ(none.Meta.PieceLength, 16384);
  EXPECT_EQ(none.Meta.Files[0].Path[0], "f.bin");
  // With no trackers both keys are left out, not written empty.
  EXPECT_EQ(none.Bytes.find("announce"), std::string::npos);
  EXPECT_EQ(VerifiedBytes(none.Meta, dir.Path()), 16384 + 8192);

  job.Trackers = {"http://only"};
  // One byte under 16384. The value is replaced rather than refused, and the job still succeeds.
  job.PieceLength = 16383;  // below the minimum: automatic
  Created one = RunJob(job);
  ASSERT_EQ(one.Result, 1);
  EXPECT_EQ(one.Meta.PieceLength, 65536);
  EXPECT_NE(one.Bytes.find("8:announce11:http://only"), std::string::npos);
  // A lone tracker needs only "announce"; the list appears from two trackers on.
  EXPECT_EQ(one.Bytes.find("announce-list"), std::string::npos);
  EXPECT_EQ(one.Bytes.find("created by"), std::string::npos);
}

TEST(TorrentCreate, ErrorCodes) {
  Scratch dir;
  PromptScope prompts;
  WriteFile(dir / "empty.bin", "");
  std::filesystem::create_directories(dir / "emptydir/sub");
  WriteFile(dir / "emptydir/sub/z", "");
  WriteFile(dir / "data/x", "abc");
  // Codes 1 and 2 cover a source that is missing or of the wrong kind, for folder and file jobs.
  // Code 4 is a root or a path ending in "..", 5 a folder holding only empty files, 7 an empty
  // file, and 10 an output that cannot be created.
  struct Case {
    std::string source, output;
    uint8_t folder;
    int code;
    std::string path;
  } cases[] = {
      {dir / "nothing", dir / "o1.torrent", 1, 1, dir / "nothing"},
      {dir / "data/x", dir / "o2.torrent", 1, 1, dir / "data/x"},
      {dir / "nothing", dir / "o3.torrent", 0, 2, dir / "nothing"},
      {dir / "data", dir / "o4.torrent", 0, 2, dir / "data"},
      {"/", dir / "o5.torrent", 1, 4, "/"},
      {dir / "data/..", dir / "o6.torrent", 1, 4, dir / "data/.."},
      {dir / "emptydir", dir / "o7.torrent", 1, 5, ""},
      {dir / "empty.bin", dir / "o8.torrent", 0, 7, ""},
      {dir / "data/x", dir / "no/such/folder/o9.torrent", 0, 10, dir / "no/such/folder/o9.torrent"},
  };
  for (const Case& c : cases) {
    TorrentCreateJob job;
    job.SourcePath = c.source;
    job.OutputPath = c.output;
    job.IsFolder = c.folder;
    Created r = RunJob(job);
    EXPECT_EQ(r.Result, 0) << c.source;
    EXPECT_EQ(r.Code, c.code) << c.source;
    // For codes 5 and 7 the job's error path is not checked.
    if (c.code != 5 && c.code != 7) {
      EXPECT_EQ(r.ErrorPath, c.path) << c.source;
    }
    EXPECT_FALSE(Exists(c.output)) << c.source;
  }
  // Code 0 means no error and shows nothing, so three calls leave two boxes.
  TorrentFiles_ShowCreateError(0, "", "T");
  TorrentFiles_ShowCreateError(4, "/", "Kestavine 1.2 x64");
  TorrentFiles_ShowCreateError(7, "", "");
  ASSERT_EQ(prompts.Prompts->Boxes.size(), 2u);
  EXPECT_EQ(prompts.Prompts->Boxes[0].Title, "Kestavine 1.2 x64 —  создание torrent-файла.");
  EXPECT_EQ(prompts.Prompts->Boxes[0].Text,
            "Ошибка в пути к папке с файлами.\nВНИМАНИЕ! Нельзя указывать в раздаче корневую папку диска!\n/");
  // With an empty program title the dash is dropped as well.
  EXPECT_EQ(prompts.Prompts->Boxes[1].Title, "создание torrent-файла.");
  EXPECT_EQ(prompts.Prompts->Boxes[1].Text, "Выбранный файл пустой (0 байт)!\nВыберите другй файл.");
  EXPECT_EQ(TorrentFiles_CreateErrorText(10, "/p"), "Не удалось создать torrent-файл.\n/p");
  EXPECT_EQ(TorrentFiles_CreateErrorText(9, ""), "Ошибка при генерации SHA1 хешей файлов.");
}

TEST(TorrentCreate, AbortAndFailuresNeverTouchTheUsersFile) {
  Scratch dir;
  // Forty pieces of 16384 bytes, so progress passes 5 with plenty of hashing still to do.
  WriteFile(dir / "src/a", RandomBytes(16384 * 40, 4));
  WriteFile(dir / "out.torrent", "the user's file");
  TorrentCreateJob job;
  job.SourcePath = dir / "src";
  job.OutputPath = dir / "out.torrent";
  job.IsFolder = 1;
  job.PieceLength = 16384;
  // Abort during the hashing: code 9, only the temporary file goes.
  job.Progress = [&](const std::string&, float p) {
    if (p > 5) job.Abort = 1;
  };
  Created hashing = RunJob(job);
  EXPECT_EQ(hashing.Result, 0);
  EXPECT_EQ(hashing.Code, 9);
  EXPECT_EQ(ReadFile(dir / "out.torrent"), "the user's file");
  // Abort during the walk: no code, nothing written.
  job.Progress = [&](const std::string& t, float) {
    // The first report has an empty text, so this waits for the one that announces the walk and
    // stops before any hashing.
    if (!t.empty()) job.Abort = 1;
  };
  Created walk = RunJob(job);
  EXPECT_EQ(walk.Result, 0);
  EXPECT_EQ(walk.Code, 0);
  EXPECT_EQ(ReadFile(dir / "out.torrent"), "the user's file");
  // Success replaces it.
  job.Progress = nullptr;
  // Abort is still 1 from the run before and RunJob does not clear it, so the creation has to
  // reset the flag itself for the job to be usable again.
  Created ok = RunJob(job);
  EXPECT_EQ(ok.Result, 1);
  EXPECT_EQ(ok.Meta.Files.size(), 1u);
}

TEST(TorrentCreate, HashesExactlyTheWalkedSizes) {
  Scratch dir;
  std::string bytes = RandomBytes(50000, 5);
  WriteFile(dir / "f", bytes);
  std::atomic<uint8_t> abort{0};
  std::vector<std::string> digests;
  // The file grew after the walk: only the walked bytes count.
  std::list<CreateFileItem> shorter = {{"f", 40000}};
  ASSERT_EQ(TorrentFiles_HashPieces(16384, dir.Path(), shorter, digests, nullptr, abort), 1);
  std::string joined;
  for (auto& d : digests) joined += d;
  EXPECT_EQ(joined, Hashes(bytes.substr(0, 40000), 16384));
  // The file shrank: a failure, never a torrent with wrong lengths.
  std::list<CreateFileItem> longer = {{"f", 60000}};
  EXPECT_EQ(TorrentFiles_HashPieces(16384, dir.Path(), longer, digests, nullptr, abort), 0);
  std::list<CreateFileItem> missing = {{"gone", 10}};
  EXPECT_EQ(TorrentFiles_HashPieces(16384, dir.Path(), missing, digests, nullptr, abort), 0);
}

TEST(TorrentCreate, RunsOnItsOwnThread) {
  Scratch dir;
  WriteFile(dir / "f", RandomBytes(1000, 6));
  // Shared, so the job stays alive for as long as either the test or the worker holds it.
  auto job = std::make_shared<TorrentCreateJob>();
  job->SourcePath = dir / "f";
  job->OutputPath = dir / "f.torrent";
  plat::Thread thread;
  ASSERT_TRUE(TorrentFiles_StartCreateThread(job, thread));
  // The result may be read only after the thread has ended; the limit keeps a stuck worker from
  // blocking the test forever.
  ASSERT_TRUE(thread.WaitFor(10000));
  EXPECT_EQ(job->Result, 1);
  EXPECT_TRUE(Exists(dir / "f.torrent"));
}
