#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/random.h"
#include "platform/text.h"

namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "kvfilesXXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and tmpl
    // holds the real path afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    // The trailing slash lets tests append a bare name to dir_.
    dir_ = tmpl + "/";
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string Put(const std::string& name, const std::string& data) {
    EXPECT_TRUE(plat::WriteFileAtomic(dir_ + name, data));
    return dir_ + name;
  }
  std::string Read(const std::string& path) {
    std::string out;
    // The upper bound is 1 MiB, so a test that reads back through here must stay below that size.
    EXPECT_EQ(plat::ReadWholeFile(path, 0, 1 << 20, out), plat::ReadResult::Ok) << path;
    return out;
  }
  std::vector<std::string> Names() {
    std::vector<plat::FolderItem> items;
    EXPECT_TRUE(plat::ListFolder(dir_, items));
    std::vector<std::string> names;
    for (const auto& it : items) names.push_back(it.Name);
    // Folder entries come in no fixed order, so they are sorted before being compared with a
    // literal list.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string dir_;
};

TEST_F(FilesTest, FileSizeKinds) {
  const std::string file = Put("f.bin", "12345");
  ASSERT_EQ(mkdir((dir_ + "sub").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((dir_ + "fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink("nowhere", (dir_ + "dangling").c_str()), 0);
  ASSERT_EQ(symlink("f.bin", (dir_ + "link").c_str()), 0);
  EXPECT_EQ(plat::FileSize(file), 5);
  EXPECT_EQ(plat::FileSize(dir_ + "link"), 5);
  EXPECT_EQ(plat::FileSize(dir_ + "missing"), -1);
  EXPECT_EQ(plat::FileSize(dir_ + "dangling"), -1);
  // A path that goes through a regular file counts as missing and gives -1.
  EXPECT_EQ(plat::FileSize(dir_ + "f.bin/below"), -1);
  // -2 says that something exists at the path but is not a regular file, while -1 says that no
  // file was reached.
  EXPECT_EQ(plat::FileSize(dir_ + "sub"), -2);
  EXPECT_EQ(plat::FileSize(dir_ + "fifo"), -2);
  EXPECT_EQ(plat::FileSize("/dev/null"), -2);
  EXPECT_TRUE(plat::IsFolder(dir_ + "sub"));
  EXPECT_FALSE(plat::IsFolder(file));
  EXPECT_FALSE(plat::IsFolder(dir_ + "missing"));
}

TEST_F(FilesTest, ReadWholeFileResults) {
  const std::string file = Put("f.bin", "hello");
  std::string out;
  EXPECT_EQ(plat::ReadWholeFile(file, 1, 5, out), plat::ReadResult::Ok);
  EXPECT_EQ(out, "hello");
  // Both size bounds are inclusive: 5 bytes pass for 1 to 5, but fail for 6 to 100 and for 1 to 4.
  EXPECT_EQ(plat::ReadWholeFile(file, 6, 100, out), plat::ReadResult::BadSize);
  EXPECT_EQ(plat::ReadWholeFile(file, 1, 4, out), plat::ReadResult::BadSize);
  EXPECT_EQ(plat::ReadWholeFile(dir_ + "missing", 0, 9, out), plat::ReadResult::CannotOpen);
  // POSIX lets a folder be opened for reading, so the refusal has to come as CannotOpen even with
  // this wide size range.
  EXPECT_EQ(plat::ReadWholeFile(dir_, 0, 1 << 30, out), plat::ReadResult::CannotOpen);
  // A FIFO with no writer must not block the reader.
  ASSERT_EQ(mkfifo((dir_ + "fifo").c_str(), 0644), 0);
  EXPECT_EQ(plat::ReadWholeFile(dir_ + "fifo", 0, 9, out), plat::ReadResult::CannotOpen);
}

TEST_F(FilesTest, WriteFileAtomicReplacesAndLeavesNoTemporary) {
  const std::string file = Put("state.dat", "first");
  EXPECT_TRUE(plat::WriteFileAtomic(file, "second, longer"));
  EXPECT_EQ(Read(file), "second, longer");
  EXPECT_TRUE(plat::WriteFileAtomic(file, ""));
  EXPECT_EQ(plat::FileSize(file), 0);
  // The whole listing is compared, so a temporary file left by any of the three writes would fail
  // here.
  EXPECT_EQ(Names(), std::vector<std::string>{"state.dat"});
}

TEST_F(FilesTest, WriteFileAtomicFailureKeepsOldData) {
  const std::string file = Put("state.dat", "old");
  // Target is a folder: nothing may replace it.
  ASSERT_EQ(mkdir((dir_ + "sub").c_str(), 0755), 0);
  EXPECT_FALSE(plat::WriteFileAtomic(dir_ + "sub", "data"));
  EXPECT_TRUE(plat::IsFolder(dir_ + "sub"));
  // Folder of the target is missing.
  EXPECT_FALSE(plat::WriteFileAtomic(dir_ + "nofolder/state.dat", "data"));

  // The write itself fails part-way (file size limit, works even for root).
  struct rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Going past the file size limit raises SIGXFSZ, which kills the process by default. With the
  // signal ignored, the write call returns an error instead.
  auto prev = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Lowering just the soft limit lets a process without privileges raise it again below.
  small.rlim_cur = 1000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // 5000 bytes against a limit of 1000, so the data cannot be written in full.
  const bool wrote = plat::WriteFileAtomic(file, std::string(5000, 'x'));
  // The limit covers the whole process, so it is lifted before the checks, whose own output may go
  // to a file.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, prev);
  EXPECT_FALSE(wrote);
  EXPECT_EQ(Read(file), "old");

  // Folder not writable (root ignores the mode, so only as a normal user).
  if (geteuid() != 0) {
    // Creating or renaming a file needs write permission on its folder, which 0555 takes away. It
    // is given back below so that TearDown can delete the contents.
    ASSERT_EQ(chmod(dir_.c_str(), 0555), 0);
    EXPECT_FALSE(plat::WriteFileAtomic(file, "new"));
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    EXPECT_EQ(Read(file), "old");
  }
  EXPECT_EQ(Names(), (std::vector<std::string>{"state.dat", "sub"}));
}

TEST_F(FilesTest, CopyFileAtomic) {
  const std::string src = Put("a", std::string(200000, 'q') + "end");
  EXPECT_TRUE(plat::CopyFileAtomic(src, dir_ + "b"));
  EXPECT_EQ(Read(dir_ + "b"), Read(src));
  // A failed copy must leave the existing destination as it was, which the next line confirms.
  EXPECT_FALSE(plat::CopyFileAtomic(dir_ + "missing", dir_ + "b"));
  EXPECT_EQ(Read(dir_ + "b"), Read(src));
}

TEST_F(FilesTest, DeleteRenameFolders) {
  const std::string a = Put("a", "A"), b = Put("b", "B");
  // The target already exists, so this rename also has to replace it.
  EXPECT_TRUE(plat::RenameFile(a, b));
  EXPECT_EQ(Read(b), "A");
  EXPECT_EQ(plat::FileSize(a), -1);
  EXPECT_TRUE(plat::CreateFolder(dir_ + "sub"));
  EXPECT_FALSE(plat::CreateFolder(dir_ + "sub"));
  // Missing parent folders are not created along the way.
  EXPECT_FALSE(plat::CreateFolder(dir_ + "x/y"));
  EXPECT_FALSE(plat::DeleteFile(dir_ + "sub"));
  Put("sub/inner", "i");
  // RemoveFolder refuses a folder that still has something in it, so the inner file has to go
  // first.
  EXPECT_FALSE(plat::RemoveFolder(dir_ + "sub"));
  EXPECT_TRUE(plat::DeleteFile(dir_ + "sub/inner"));
  EXPECT_TRUE(plat::RemoveFolder(dir_ + "sub"));
  EXPECT_TRUE(plat::DeleteFile(b));
  EXPECT_FALSE(plat::DeleteFile(b));
}

TEST_F(FilesTest, ListFolderDoesNotFollowLinks) {
  Put("file", "12345");
  ASSERT_EQ(mkdir((dir_ + "sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink("sub", (dir_ + "linkdir").c_str()), 0);
  ASSERT_EQ(symlink("file", (dir_ + "linkfile").c_str()), 0);
  ASSERT_EQ(mkfifo((dir_ + "fifo").c_str(), 0644), 0);
  std::vector<plat::FolderItem> items;
  ASSERT_TRUE(plat::ListFolder(dir_, items));
  std::sort(items.begin(), items.end(),
            [](const auto& x, const auto& y) { return x.Name < y.Name; });
  ASSERT_EQ(items.size(), 5u);
  const std::pair<const char*, int> want[] = {
      {"fifo", 2}, {"file", 0}, {"linkdir", 2}, {"linkfile", 2}, {"sub", 1}};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(items[i].Name, want[i].first);
    EXPECT_EQ(items[i].Kind, want[i].second) << want[i].first;
    EXPECT_EQ(items[i].Link, i == 2 || i == 3) << want[i].first;
  }
  EXPECT_EQ(items[1].Size, 5);
  EXPECT_FALSE(plat::ListFolder(dir_ + "missing", items));
  EXPECT_FALSE(plat::ListFolder(dir_ + "file", items));
}

TEST_F(FilesTest, LookUpFollowsLinks) {
  Put("file", "12345");
  ASSERT_EQ(mkdir((dir_ + "sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink("sub", (dir_ + "linkdir").c_str()), 0);
  ASSERT_EQ(symlink("file", (dir_ + "linkfile").c_str()), 0);
  ASSERT_EQ(symlink("missing", (dir_ + "dangling").c_str()), 0);
  ASSERT_EQ(mkfifo((dir_ + "fifo").c_str(), 0644), 0);
  const std::pair<const char*, int> kinds[] = {{"file", 0}, {"linkfile", 0}, {"sub", 1},
                                               {"linkdir", 1}, {"fifo", 2}, {"dangling", -1},
                                               {"missing", -1}};
  for (const auto& [name, kind] : kinds) EXPECT_EQ(plat::LookUp(dir_ + name).Kind, kind) << name;
  EXPECT_EQ(plat::LookUp(dir_ + "linkfile").Size, 5);
  const plat::PathInfo sub = plat::LookUp(dir_ + "sub"), link = plat::LookUp(dir_ + "linkdir");
  EXPECT_EQ(sub.Device, link.Device);
  EXPECT_EQ(sub.Node, link.Node);
  EXPECT_NE(sub.Node, plat::LookUp(dir_ + "file").Node);
}

TEST_F(FilesTest, FileModes) {
  const std::string path = dir_ + "data";
  plat::File f;
  // Read and ReadWrite do not create a missing file.
  EXPECT_FALSE(f.Open(path, plat::File::Read));
  EXPECT_FALSE(f.Open(path, plat::File::ReadWrite));
  ASSERT_TRUE(f.Open(path, plat::File::CreateExclusive));
  EXPECT_EQ(f.WriteAt(0, "abcdef", 6), 6);
  f.Close();
  EXPECT_FALSE(f.IsOpen());
  EXPECT_FALSE(f.Open(path, plat::File::CreateExclusive));
  // CreateReadWrite keeps existing content, hence the size of 6 below, while CreateTruncate
  // further down empties the file.
  ASSERT_TRUE(f.Open(path, plat::File::CreateReadWrite));
  EXPECT_EQ(f.Size(), 6);
  // f is still open here: Open on an open object switches it to the new mode.
  ASSERT_TRUE(f.Open(path, plat::File::Read));
  EXPECT_EQ(f.WriteAt(0, "x", 1), -1);
  char buf[8] = {};
  EXPECT_EQ(f.ReadAt(4, buf, 8), 2);  // short only at the end
  EXPECT_EQ(std::string(buf, 2), "ef");
  EXPECT_EQ(f.ReadAt(100, buf, 8), 0);
  ASSERT_TRUE(f.Open(path, plat::File::CreateTruncate));
  EXPECT_EQ(f.Size(), 0);
  plat::File moved = std::move(f);
  // The moved-from object reports closed and can be opened again, as the checks below do.
  EXPECT_FALSE(f.IsOpen());
  EXPECT_TRUE(moved.IsOpen());
  // Folders and FIFOs are not data files (and a FIFO must not block the open).
  ASSERT_EQ(mkfifo((dir_ + "fifo").c_str(), 0644), 0);
  EXPECT_FALSE(f.Open(dir_ + "fifo", plat::File::Read));
  EXPECT_FALSE(f.Open(dir_, plat::File::Read));
}

// A new file beside a path, named after it: a name in use, by a file or by a link, is passed
// over and left as it was; a long name is cut to fit, whole characters kept.
TEST_F(FilesTest, CreateUniqueMakesAFileOfItsOwn) {
  constexpr uint64_t kSeed = 7;
  const std::string out = dir_ + "out.torrent";
  plat::File f;
  std::string first, second, third;
  plat::SeedRandomForTests(kSeed);
  ASSERT_TRUE(f.CreateUnique(out, ".part", first));
  EXPECT_TRUE(f.IsAt(first));
  EXPECT_EQ(first.size(), out.size() + 14) << first;  // "." 8 hex digits ".part"
  EXPECT_TRUE(first.starts_with(out + ".") && first.ends_with(".part")) << first;
  ASSERT_EQ(f.WriteAt(0, "mine", 4), 4);
  // The same tags again: the name is taken by a file, then by a link.
  plat::SeedRandomForTests(kSeed);
  ASSERT_TRUE(f.CreateUnique(out, ".part", second));
  EXPECT_NE(second, first);
  EXPECT_EQ(Read(first), "mine");
  const std::string victim = Put("victim", "theirs");
  ASSERT_EQ(std::rename(first.c_str(), (dir_ + "moved").c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), first.c_str()), 0);
  ASSERT_EQ(unlink(second.c_str()), 0);
  plat::SeedRandomForTests(kSeed);
  ASSERT_TRUE(f.CreateUnique(out, ".part", third));
  EXPECT_EQ(third, second);
  EXPECT_EQ(Read(victim), "theirs");
  EXPECT_FALSE(f.IsAt(first));
  // Moved away, the file is no longer at its name.
  ASSERT_EQ(std::rename(third.c_str(), (dir_ + "moved2").c_str()), 0);
  EXPECT_FALSE(f.IsAt(third));

  std::string name;
  for (int i = 0; i < 125; ++i) name += "я";  // 250 bytes
  ASSERT_TRUE(f.CreateUnique(dir_ + name, ".part", third));
  const std::string made = third.substr(dir_.size());
  EXPECT_LE(made.size(), plat::kMaxFileNameBytes);
  EXPECT_EQ(plat::Utf8Sanitize(made), made);
  EXPECT_TRUE(made.starts_with(name.substr(0, 200)) && made.ends_with(".part")) << made;
  EXPECT_FALSE(f.CreateUnique(dir_ + "missing/out.torrent", ".part", third));
  EXPECT_EQ(third, "");
}

TEST_F(FilesTest, OffsetsPastFourGiB) {
  plat::File f;
  ASSERT_TRUE(f.Open(dir_ + "big", plat::File::CreateTruncate));
  const int64_t size = (5LL << 30) + 17;
  ASSERT_TRUE(f.Truncate(size));  // sparse
  EXPECT_EQ(f.Size(), size);
  // Cut to 32 bits this offset would become 3, so the write would land near the start of the file.
  const int64_t at = (4LL << 30) + 3;
  EXPECT_EQ(f.WriteAt(at, "piece", 5), 5);
  char buf[7] = {};
  // Starts one byte early and ends one byte late, so the piece comes back between two zero bytes
  // from the unwritten part of the sparse file.
  EXPECT_EQ(f.ReadAt(at - 1, buf, 7), 7);
  EXPECT_EQ(std::string(buf, 7), std::string("\0piece\0", 7));
  EXPECT_EQ(f.ReadAt(size - 2, buf, 7), 2);
  // Writing exactly at the end makes the file one byte longer.
  EXPECT_EQ(f.WriteAt(size, "Z", 1), 1);
  EXPECT_EQ(f.Size(), size + 1);
  EXPECT_EQ(f.ReadAt(-1, buf, 1), -1);
  EXPECT_TRUE(f.Sync());
  ASSERT_TRUE(f.Truncate(0));
}

TEST_F(FilesTest, ProcessAndDrive) {
  // FileSize is negative for missing and non-regular paths, so a positive value shows that the
  // path names a real file.
  EXPECT_EQ(plat::FileSize(plat::ProgramFilePath()) > 0, true);
  EXPECT_GT(plat::FreeSpace(dir_), 0);
  EXPECT_EQ(plat::FreeSpace(dir_ + "missing"), -1);
  EXPECT_EQ(plat::DriveType(dir_ + "missing"), 0);
  plat::SetHidden(dir_);  // no-op outside FAT
  EXPECT_TRUE(plat::IsFolder(dir_));
  const int t = plat::DriveType(dir_);
  // The kind depends on where the temporary folder is mounted, so several are accepted; 0 is the
  // answer for a missing path.
  EXPECT_TRUE(t == 1 || t == 2 || t == 4) << t;
}

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(FilesTest, NamesTooLongForTheDiskAreShortenedAlikeEveryTime) {
  // Names that fit stay as they are.
  for (const std::string& name : {std::string("a.txt"), std::string(255, 'n'),
                                  Repeat("я", 127) + "n", std::string("~.~")})
    EXPECT_EQ(plat::DiskFileName(name), name);

  const std::string flac = "Очень длинное имя " + Repeat("Ж", 190) + ".flac";  // 418 bytes
  const std::string shared = Repeat("Ж", 150);                                // 300 bytes
  const std::vector<std::string> longNames = {
      flac,
      shared + "1.flac",
      shared + "2.flac",
      shared + ".mp3",
      std::string(300, 'n'),
      Repeat("я", 2048),
      "Том." + Repeat("ю", 150),  // a long tail after the dot is no extension
      "x" + std::string(254, 'y') + ".",
  };
  std::vector<std::string> disk;
  for (const std::string& name : longNames) {
    const std::string d = plat::DiskFileName(name);
    EXPECT_LE(d.size(), 255u) << name;
    EXPECT_GE(d.size(), 240u) << name;
    EXPECT_EQ(plat::Utf8Sanitize(d), d) << "cut inside a character: " << name;
    EXPECT_EQ(plat::DiskFileName(name), d) << name;
    // The start of the name is kept, and the file can be made under the shortened name.
    EXPECT_EQ(name.compare(0, 100, d, 0, 100), 0) << d;
    plat::File f;
    EXPECT_TRUE(f.Open(dir_ + d, plat::File::CreateExclusive)) << d;
    disk.push_back(d);
  }
  EXPECT_TRUE(disk[0].ends_with(".flac")) << disk[0];
  EXPECT_TRUE(disk[1].ends_with(".flac") && disk[3].ends_with(".mp3"));
  EXPECT_NE(disk[1], disk[2]);  // agree in every byte kept, still two files
  EXPECT_FALSE(disk[6].ends_with(longNames[6].substr(longNames[6].rfind('.'))));
  EXPECT_EQ(Names().size(), longNames.size());

  // A path shortens component by component; one whose names fit is unchanged.
  const std::string folder = "Папка " + Repeat("П", 200);
  EXPECT_EQ(plat::DiskRelativePath(folder + "/sub/" + flac),
            plat::DiskFileName(folder) + "/sub/" + plat::DiskFileName(flac));
  EXPECT_EQ(plat::DiskRelativePath("a/b c/d.bin"), "a/b c/d.bin");
  EXPECT_EQ(plat::DiskRelativePath(flac), plat::DiskFileName(flac));
}

}  // namespace
