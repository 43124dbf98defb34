/*
 * Tests the binary file that keeps the torrent list: its exact bytes, what the loader accepts,
 * skips or stops at, and saving and loading on disk with a backup. Expected bytes come from two
 * sources besides the writer, fixed hex dumps and a record builder in the test, and one test
 * checks that builder and writer agree. The loader cases then spoil single fields of the builder's
 * record. The disk tests work in a fresh temporary folder and share the global torrent list,
 * progress list, totals and list 3, which the fixture empties before and after each test.
 */
#include <zlib.h>

#include <bit>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/globals.h"
#include "core/torrent_info.h"
#include "platform/files.h"
#include "platform/sync.h"
#include "platform/ui/ui.h"
#include "temp_folder.h"

namespace {

// Turns each pair of hex digits into one byte, so "e803" gives e8 03. A single digit left over at
// the end is ignored.
std::string FromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// The reference record, laid out field by field by hand (CRC-32s computed independently).
const char kGoldenOneRecord[] =
    "0000000000000000000000000000000000000000000000000000000000000000"
    "e803000000000000d00700000000000001000000bb00000070356b4509000000"
    "612e746f7272656e742800000030313233343536373839616263646566303132"
    "33343536373839616263646566303132333435363708000000d0a2d0b5d181d1"
    "82000000000d0000003f506f727461626c655c646c2f28000000080706050403"
    "02010500000000000000ffffffffffffffff0700000000000000640000000000"
    "003f0100000001000100000000400000000000000200f15365100e0000e80300"
    "400000000000000040000000000000f0c380af";
// 32 zero bytes, two 8-byte totals, a 4-byte count and a 4-byte checksum: 32 + 8 + 8 + 4 + 4 = 56.
const char kGoldenEmpty[] =
    "0000000000000000000000000000000000000000000000000000000000000000"
    "0000000000000000000000000000000000000000b00f2bcc";
const char kKey[] = "0123456789abcdef0123456789abcdef01234567";

// Gives fields different values so that two swapped ones show up in the bytes. Those marked as not
// saved are filled on purpose: if the writer put them out, the comparison with the reference bytes
// would fail. The save folder lies inside programDir, which brings in the portable form of the
// path.
TorrentEntry GoldenEntry(const std::string& programDir) {
  TorrentEntry e;
  e.Content.TorrentFileName = "a.torrent";
  e.Meta.InfoHash = kKey;
  e.DisplayName = "Тест";
  e.Content.SavePath = programDir + "dl/";
  e.Stats.Downloaded = 0x0102030405060708;
  e.Stats.Uploaded = 5;
  e.Stats.Wasted = 7;
  e.Stats.Eta = 100;
  e.Stats.Ratio = 0.5f;
  e.Stats.SecondDown = 999;  // not saved
  e.Content.Bitfield = {1, 0};
  e.Content.PieceCount = 1;
  e.Content.PiecesDone = 1;  // not saved
  e.Content.BytesDone = 16384;
  e.State = StateSeeding;
  e.AddedDate = 1700000000;
  e.ActiveTime = 3600;
  e.Content.TotalSize = 16384;
  e.Meta.TotalSize = 16384;
  e.Meta.Name = "not saved";
  return e;
}

// ---- a record built by hand for the loader cases --------------------------------------------
template <typename T>
void Put(std::string& s, T v) {
  // Copies the value as it lies in memory, so the type given decides how many bytes are written.
  // The result matches the file's low-byte-first order only on a little-endian machine.
  char b[sizeof v];
  std::memcpy(b, &v, sizeof v);
  s.append(b, sizeof v);
}
// Starts from 0, so the checksum of an empty text is 0 as well.
uint32_t Crc(std::string_view s) {
  return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), s.size()));
}

// The defaults describe a sound record, and a case changes just what it is about. The optional
// members replace a length field but leave the bytes behind it alone, which lets a record lie
// about its own layout.
struct Fields {
  std::string file = "a.torrent", key = kKey, name = "name", label = "label", path = "/data/";
  std::optional<int32_t> l1, l2, l3, l4, l5;  // length fields written in place of the true ones
  int32_t statsLength = 40;
  std::string bits = std::string("\x03\x00", 2);
  std::optional<int32_t> n;
  int16_t progress = 500;
  std::string extra;  // bytes after the fixed tail
  size_t cutTail = 0;  // bytes dropped from the end of the tail
  bool badCrc = false;
  // Replaces the length of the whole record, which the loader needs to find the next one.
  std::optional<int32_t> length;
};

void Text(std::string& s, const std::string& t, std::optional<int32_t> len) {
  Put<int32_t>(s, len.value_or(static_cast<int32_t>(t.size())));
  s += t;
}

// Builds the body first and the header last, because the header holds the body's length and
// checksum.
std::string Record(const Fields& r) {
  std::string b;
  Text(b, r.file, r.l1);
  Text(b, r.key, r.l2);
  Text(b, r.name, r.l3);
  Text(b, r.label, r.l4);
  Text(b, r.path, r.l5);
  Put<int32_t>(b, r.statsLength);
  // Stays at 40 bytes even when statsLength says otherwise, so that case tests the number alone
  // and nothing behind it moves.
  b += std::string(40, '\x11');
  // The stored number is one less than the count of bitfield bytes: the two default bytes give 1,
  // and an empty bitfield gives -1.
  Put<int32_t>(b, r.n.value_or(static_cast<int32_t>(r.bits.size()) - 1));
  b += r.bits;
  std::string tail;
  Put<int32_t>(tail, 9);           // pieces
  Put<int64_t>(tail, 4096);        // bytes done
  Put<int8_t>(tail, 3);            // state
  Put<int32_t>(tail, 1600000000);  // added
  Put<int32_t>(tail, 60);          // active time
  Put<int16_t>(tail, r.progress);
  Put<int64_t>(tail, 100000);      // content size
  Put<int64_t>(tail, 100000);      // meta size
  // The full tail has 4 + 8 + 1 + 4 + 4 + 2 + 8 + 8 = 39 bytes, so cutting even one leaves its
  // last number incomplete.
  tail.resize(tail.size() - r.cutTail);
  b += tail + r.extra;
  std::string rec;
  // The length counts the whole record, including the 8 bytes of this length and the checksum,
  // hence the + 8.
  Put<int32_t>(rec, r.length.value_or(static_cast<int32_t>(b.size() + 8)));
  // The checksum is taken over the body as already altered, so a spoiled field gets past it and
  // meets its own check. Only badCrc flips a bit to make it fail.
  Put<uint32_t>(rec, Crc(b) ^ (r.badCrc ? 1u : 0u));
  return rec + b;
}

// The count can be made to differ from the number of records, while the checksum at the end still
// fits. Without a fitting checksum the loader would refuse the file before reading a single
// record.
std::string File(const std::vector<std::string>& records, std::optional<int32_t> count = {},
                 int64_t down = 11, int64_t up = 22) {
  std::string f(32, '\0');
  Put<int64_t>(f, down);
  Put<int64_t>(f, up);
  Put<int32_t>(f, count.value_or(static_cast<int32_t>(records.size())));
  for (const std::string& r : records) f += r;
  // Crc(f) is worked out before Put appends, so it covers everything in front of itself.
  Put<uint32_t>(f, Crc(f));
  return f;
}

// Takes the place of the check for a kept .torrent file, so the byte tests need nothing on disk.
bool AllCopiesExist(const std::string&) { return true; }

// Expects the file as a whole to be accepted, so a test that calls it looks only at which records
// came through. A refusal fails the test and leaves the contents at their defaults.
TorrentInfoContents Decode(const std::string& file, const std::string& programDir = "/prog/") {
  TorrentInfoContents c;
  EXPECT_TRUE(TorrentInfo_Decode(file, programDir, AllCopiesExist, c));
  return c;
}

std::vector<std::string> Names(const TorrentInfoContents& c) {
  std::vector<std::string> v;
  for (const auto& i : c.Items) v.push_back(i.Entry.DisplayName);
  return v;
}

}  // namespace

TEST(TorrentInfoBytes, EmptyListIs56Bytes) {
  std::string f = TorrentInfo_Encode({}, {}, 0, 0, "/prog/");
  EXPECT_EQ(f.size(), 56u);
  EXPECT_EQ(f, FromHex(kGoldenEmpty));
}

TEST(TorrentInfoBytes, OneRecordMatchesTheReferenceBytes) {
  std::list<TorrentEntry> list = {GoldenEntry("/prog/")};
  // The matching element stands second, so the progress has to be looked up by key and not by
  // position.
  std::list<GuiProgressItem> progress = {{"other", 5, -1}, {kKey, 1000, -1}};
  std::string f = TorrentInfo_Encode(list, progress, 1000, 2000, "/prog/");
  EXPECT_EQ(f, FromHex(kGoldenOneRecord));

  TorrentInfoContents c = Decode(FromHex(kGoldenOneRecord), "/elsewhere/");
  EXPECT_EQ(c.Downloaded, 1000);
  EXPECT_EQ(c.Uploaded, 2000);
  ASSERT_EQ(c.Items.size(), 1u);
  const TorrentEntry& e = c.Items[0].Entry;
  EXPECT_EQ(c.Items[0].Progress, 1000);
  EXPECT_EQ(e.Content.TorrentFileName, "a.torrent");
  EXPECT_EQ(e.Meta.InfoHash, kKey);
  EXPECT_EQ(e.DisplayName, "Тест");
  EXPECT_EQ(e.Label, "");
  EXPECT_EQ(e.Content.SavePath, "/elsewhere/dl/");  // the program folder moved
  EXPECT_EQ(e.Stats.Downloaded, 0x0102030405060708);
  EXPECT_EQ(e.Stats.Uploaded, 5);
  // GoldenEntry leaves both limits alone, so -1 is their default, carried through the file.
  EXPECT_EQ(e.Stats.DownLimit, -1);
  EXPECT_EQ(e.Stats.UpLimit, -1);
  EXPECT_EQ(e.Stats.Wasted, 7);
  EXPECT_EQ(e.Stats.Eta, 100);
  EXPECT_EQ(e.Stats.Ratio, 0.5f);
  EXPECT_EQ(e.Content.Bitfield, (std::vector<uint8_t>{1, 0}));
  EXPECT_EQ(e.Content.PieceCount, 1);
  EXPECT_EQ(e.Content.BytesDone, 16384);
  EXPECT_EQ(e.State, StateSeeding);
  EXPECT_EQ(e.AddedDate, 1700000000);
  EXPECT_EQ(e.ActiveTime, 3600);
  EXPECT_EQ(e.Content.TotalSize, 16384);
  EXPECT_EQ(e.Meta.TotalSize, 16384);
  EXPECT_EQ(e.RenamedFile, "");
}

// The loader tests rest on the builder, so it has to produce exactly what the writer does. The
// values below repeat the defaults of Fields one by one; changing a default means changing it here
// too.
TEST(TorrentInfoBytes, TheHandBuiltRecordAgreesWithTheWriter) {
  TorrentEntry e;
  e.Content.TorrentFileName = "a.torrent";
  e.Meta.InfoHash = kKey;
  e.DisplayName = "name";
  e.Label = "label";
  e.Content.SavePath = "/data/";
  // the saved part of the statistics block, all bytes 0x11
  e.Stats.Downloaded = e.Stats.Uploaded = e.Stats.Wasted = 0x1111111111111111;
  // Three 8-byte and four 4-byte values fill the block: 24 + 16 = 40 bytes.
  e.Stats.DownLimit = e.Stats.UpLimit = e.Stats.Eta = 0x11111111;
  // bit_cast sets the float's bytes directly, because no decimal number written here would plainly
  // give four bytes of 0x11.
  e.Stats.Ratio = std::bit_cast<float>(0x11111111u);
  e.Content.Bitfield = {3, 0};
  e.Content.PieceCount = 9;
  e.Content.BytesDone = 4096;
  e.State = 3;
  e.AddedDate = 1600000000;
  e.ActiveTime = 60;
  e.Content.TotalSize = e.Meta.TotalSize = 100000;
  EXPECT_EQ(TorrentInfo_Encode({e}, {{kKey, 500, -1}}, 11, 22, "/prog/"), File({Record(Fields{})}));
}

// A folder below the program folder is stored relative to it, so the list still works when the
// program is moved: "/prog/dl/x/" is stored as "?Portable\dl/x/" and loads under "/new/" as
// "/new/dl/x/". The comparison includes the closing slash, so "/progress/" does not count as being
// inside "/prog/".
TEST(TorrentInfoBytes, PortableFormOfTheSaveFolder) {
  struct Case {
    std::string path, stored, loaded;
  } cases[] = {
      {"/prog/", "?Portable\\", "/new/"},
      {"/prog/dl/x/", "?Portable\\dl/x/", "/new/dl/x/"},
      {"/Prog/dl/", "/Prog/dl/", "/Prog/dl/"},  // case matters
      {"/progress/", "/progress/", "/progress/"},
      {"/mnt/usb/", "/mnt/usb/", "/mnt/usb/"},
  };
  for (const Case& c : cases) {
    TorrentEntry e = GoldenEntry("");
    e.Content.SavePath = c.path;
    std::string f = TorrentInfo_Encode({e}, {}, 0, 0, "/prog/");
    // The text is searched together with the length before it and the 40 (0x28) of the statistics
    // block after it, so a wrong length or a stray closing byte is found too. "?Portable\dl/x/"
    // has the length 10 + 5 = 15.
    std::string needle = std::string(4, '\0');
    int32_t len = static_cast<int32_t>(c.stored.size());
    std::memcpy(needle.data(), &len, 4);
    EXPECT_NE(f.find(needle + c.stored + std::string("\x28\0\0\0", 4)), std::string::npos) << c.path;
    TorrentInfoContents got = Decode(f, "/new/");
    ASSERT_EQ(got.Items.size(), 1u);
    EXPECT_EQ(got.Items[0].Entry.Content.SavePath, c.loaded);
  }
}

TEST(TorrentInfoBytes, RoundTripOfSeveralTorrents) {
  TorrentEntry a = GoldenEntry("/prog/");
  TorrentEntry b = GoldenEntry("/prog/");
  b.Meta.InfoHash = std::string(40, 'b');
  b.Content.TorrentFileName = "b_0.torrent";
  b.Label = "метка";
  b.Content.SavePath = "/prog/";
  b.Content.Bitfield = {};  // no bitfield yet: loads as one zero byte
  b.RenamedFile = "новое имя.mkv";
  TorrentEntry c = GoldenEntry("/prog/");
  c.Meta.InfoHash = std::string(40, 'c');
  c.Content.SavePath = "/other/place/";
  c.Content.Bitfield = std::vector<uint8_t>(1251, 0xAB);
  c.State = StateAdding;
  std::list<GuiProgressItem> progress = {{std::string(40, 'c'), 333, -1}};
  // The totals use a negative number and the largest 64-bit one, to show that neither the sign nor
  // the upper bytes get lost.
  std::string f = TorrentInfo_Encode({a, b, c}, progress, -1, INT64_MAX, "/prog/");
  TorrentInfoContents got = Decode(f, "/prog/");
  EXPECT_EQ(got.Downloaded, -1);
  EXPECT_EQ(got.Uploaded, INT64_MAX);
  ASSERT_EQ(got.Items.size(), 3u);
  EXPECT_EQ(got.Items[0].Progress, 0);  // no progress element: 0
  EXPECT_EQ(got.Items[1].Entry.Label, "метка");
  EXPECT_EQ(got.Items[1].Entry.Content.SavePath, "/prog/");
  EXPECT_EQ(got.Items[1].Entry.Content.Bitfield, std::vector<uint8_t>{0});
  EXPECT_EQ(got.Items[1].Entry.RenamedFile, "новое имя.mkv");
  EXPECT_EQ(got.Items[1].Entry.Content.TorrentFileName, "b_0.torrent");
  EXPECT_EQ(got.Items[2].Entry.Content.SavePath, "/other/place/");
  EXPECT_EQ(got.Items[2].Entry.Content.Bitfield, c.Content.Bitfield);
  EXPECT_EQ(got.Items[2].Entry.State, StateAdding);
  EXPECT_EQ(got.Items[2].Progress, 333);
}

TEST(TorrentInfoBytes, RenamedFileRidesInsideTheRecordLength) {
  TorrentEntry e = GoldenEntry("/prog/");
  std::string plain = TorrentInfo_Encode({e}, {}, 0, 0, "/prog/");
  e.RenamedFile = "x.bin";
  std::string renamed = TorrentInfo_Encode({e}, {}, 0, 0, "/prog/");
  // The name adds its 4-byte length and the five characters of "x.bin": 9 bytes.
  ASSERT_EQ(renamed.size(), plain.size() + 9);
  int32_t r1, r2;
  // The first record starts at 52, after 32 zero bytes, two 8-byte totals and the 4-byte count.
  // Its length comes first, then its checksum, so its body starts at 60.
  std::memcpy(&r1, plain.data() + 52, 4);
  std::memcpy(&r2, renamed.data() + 52, 4);
  EXPECT_EQ(r2, r1 + 9);
  // the fixed part is unchanged, the name follows the tail
  EXPECT_EQ(renamed.substr(60, r1 - 8), plain.substr(60, r1 - 8));
  // 52 + r1 is where the record without a rename ended. A loader that knows nothing of the name
  // could still step over it, because the record's length includes it.
  EXPECT_EQ(renamed.substr(52 + r1, 9), std::string("\x05\0\0\0x.bin", 9));
}

// There are three outcomes. A record with a bad field is dropped and reading goes on, because its
// length still leads to the next one. If that length itself is below 8 or runs past the end, the
// next record cannot be found, so reading stops and the records before it are kept.
TEST(TorrentInfoLoader, AcceptSkipStopTable) {
  struct Case {
    const char* what;
    Fields fields;
    std::vector<std::string> names;  // of the records "first", the case, "last"
  };
  // Sets the name "case" before it applies the change, so a case can still empty or replace the
  // name.
  auto with = [](auto change) {
    Fields s;
    s.name = "case";
    change(s);
    return s;
  };
  const std::vector<std::string> skip = {"first", "last"};
  const std::vector<std::string> take = {"first", "case", "last"};
  const std::vector<std::string> stop = {"first"};
  // L1 to L5 are the lengths of file name, key, display name, label and save folder, N is the
  // bitfield's number and R is the record's length. Of the five texts only the label may be empty.
  // N = -1 is allowed and means no bitfield bytes, while -2 is below the lowest value.
  std::vector<Case> cases = {
      {"sound record", with([](Fields&) {}), take},
      {"record CRC", with([](Fields& s) { s.badCrc = true; }), skip},
      {"L1 = 0", with([](Fields& s) { s.file = ""; }), skip},
      {"name ends at NUL, empty", with([](Fields& s) { s.file = std::string("\0x", 2); }), skip},
      {"name leaves SysFiles", with([](Fields& s) { s.file = "../../x.torrent"; }), skip},
      {"L2 = 0", with([](Fields& s) { s.key = ""; }), skip},
      {"L3 = 0", with([](Fields& s) { s.name = ""; }), skip},
      {"L4 = 0", with([](Fields& s) { s.label = ""; }), take},
      {"L4 < 0", with([](Fields& s) { s.l4 = -1; s.label = ""; }), skip},
      {"L5 = 0", with([](Fields& s) { s.path = ""; }), skip},
      {"L5 past the record", with([](Fields& s) { s.l5 = 100000; }), skip},
      {"stats length 41", with([](Fields& s) { s.statsLength = 41; }), skip},
      {"N = -1", with([](Fields& s) { s.bits = ""; }), take},
      {"N = -2", with([](Fields& s) { s.n = -2; s.bits = ""; }), skip},
      {"N past the record", with([](Fields& s) { s.n = 5000; }), skip},
      {"tail cut short", with([](Fields& s) { s.cutTail = 1; }), skip},
      {"progress < 0", with([](Fields& s) { s.progress = -7; }), take},
      {"extra bytes after the tail", with([](Fields& s) { s.extra = "zz"; }), take},
      {"R < 8", with([](Fields& s) { s.length = 7; }), stop},
      {"R past the end", with([](Fields& s) { s.length = 100000; }), stop},
  };
  for (const Case& c : cases) {
    Fields first, last;
    first.name = "first";
    last.name = "last";
    // The case stands between two sound records, so the presence of "last" tells a skip from a
    // stop.
    TorrentInfoContents got = Decode(File({Record(first), Record(c.fields), Record(last)}));
    EXPECT_EQ(Names(got), c.names) << c.what;
    EXPECT_EQ(got.Downloaded, 11) << c.what;
    // The size is checked first, so a case that already failed above does not index past the end
    // of the list.
    if (got.Items.size() == 3 && std::string(c.what) == "progress < 0") {
      EXPECT_EQ(got.Items[1].Progress, 0);
    }
    if (got.Items.size() == 3 && std::string(c.what) == "N = -1") {
      EXPECT_EQ(got.Items[1].Entry.Content.Bitfield, std::vector<uint8_t>{0});
    }
  }
}

TEST(TorrentInfoLoader, KeptCopyMustBeUsable) {
  Fields a, b;
  a.name = "kept";
  b.name = "gone";
  b.file = "gone.torrent";
  // The first and third records are identical, key included, and both come back: decoding does not
  // merge duplicates. The record between them is dropped because the callback refuses its file.
  std::string f = File({Record(a), Record(b), Record(a)});
  TorrentInfoContents c;
  ASSERT_TRUE(TorrentInfo_Decode(
      f, "/p/", [](const std::string& n) { return n == "a.torrent"; }, c));
  EXPECT_EQ(Names(c), (std::vector<std::string>{"kept", "kept"}));
}

TEST(TorrentInfoLoader, TextsEndAtTheirFirstNul) {
  Fields s;
  // The explicit length keeps the zero byte and what follows it in the string. The field is stored
  // with all 7 bytes, and the loader keeps "abc".
  s.key = std::string("abc\0def", 7);
  s.name = std::string("nm\0junk", 7);
  TorrentInfoContents c = Decode(File({Record(s)}));
  ASSERT_EQ(c.Items.size(), 1u);
  EXPECT_EQ(c.Items[0].Entry.Meta.InfoHash, "abc");
  EXPECT_EQ(c.Items[0].Entry.DisplayName, "nm");
}

// The rename follows the fixed tail. If it is unsound, only the rename is given up and the torrent
// itself still loads, which is why the helper expects one item each time.
TEST(TorrentInfoLoader, OptionalRenameIsTakenOnlyWhenSound) {
  auto renamed = [](const std::string& name, std::optional<int32_t> len = {}) {
    Fields s;
    Put<int32_t>(s.extra, len.value_or(static_cast<int32_t>(name.size())));
    s.extra += name;
    TorrentInfoContents c = Decode(File({Record(s)}));
    EXPECT_EQ(c.Items.size(), 1u);
    // "?" marks a dropped record, so it cannot be confused with the empty text of a rename that
    // was ignored.
    return c.Items.empty() ? std::string("?") : c.Items[0].Entry.RenamedFile;
  };
  EXPECT_EQ(renamed("film.mkv"), "film.mkv");
  EXPECT_EQ(renamed("../../.bashrc"), "");  // never a path
  EXPECT_EQ(renamed("a/b"), "");
  EXPECT_EQ(renamed("film.mkv", 50), "");  // does not fit the record
}

// The count is an upper limit, not a promise. With two records, a count of 1 loads one and -3
// loads none. 9999 is the highest count accepted; at 10000 no record is read, though the totals
// are still taken.
TEST(TorrentInfoLoader, CountRules) {
  Fields s;
  std::string rec = Record(s);
  EXPECT_EQ(Decode(File({rec, rec}, 1)).Items.size(), 1u);
  EXPECT_EQ(Decode(File({rec, rec}, -3)).Items.size(), 0u);
  TorrentInfoContents many = Decode(File({rec}, 10000, 77, 88));
  EXPECT_EQ(many.Items.size(), 0u);
  EXPECT_EQ(many.Downloaded, 77);
  EXPECT_EQ(many.Uploaded, 88);
  EXPECT_EQ(Decode(File({rec}, 9999)).Items.size(), 1u);  // the count ends at the file's end
}

TEST(TorrentInfoLoader, SoundnessOfTheWholeFile) {
  std::string f = File({Record(Fields{})});
  EXPECT_TRUE(TorrentInfo_IsSound(f));
  std::string damaged = f;
  // Offset 60 is the first byte of the record's body. One flipped bit there must be enough to fail
  // the checksum of the whole file.
  damaged[60] ^= 0x40;
  EXPECT_FALSE(TorrentInfo_IsSound(damaged));
  TorrentInfoContents c;
  // A value that the file does not hold, so a refused decode that still wrote to its output would
  // be noticed.
  c.Downloaded = 5;
  EXPECT_FALSE(TorrentInfo_Decode(damaged, "/", AllCopiesExist, c));
  EXPECT_EQ(c.Downloaded, 5);  // untouched
  // Three bytes are too short to hold even the 4-byte checksum.
  EXPECT_FALSE(TorrentInfo_IsSound("abc"));
  EXPECT_TRUE(TorrentInfo_IsSound(std::string(4, '\0')));  // CRC of nothing is 0
  TorrentInfoContents tiny = Decode(std::string(4, '\0'));  // a header of zeros, no records
  EXPECT_EQ(tiny.Items.size(), 0u);
}

// ---- the files ---------------------------------------------------------------------------------
namespace {

class TorrentInfoFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to be worked out here at run time, since SysFilesDir changes with each test's folder.
    dat = SysFilesDir + "TorrentInfo.dat";
    bk = dat + "bk";
    ClearAll();
  }
  void TearDown() override { ClearAll(); }
  // Empties what is in memory and leaves the files alone, so a test can call it between a save and
  // a load to be sure that what it sees comes from disk.
  void ClearAll() {
    Torrents.clear();
    GuiProgressList.clear();
    ui::ListClear(3);
    TotalDownloaded = TotalUploaded = 0;
  }
  // Adds the entry and its progress element under the same key, as the save looks the progress up
  // by it. The small file written next to them gives a later load the kept copy that a record
  // needs.
  void AddTorrent(const std::string& key, const std::string& name, int16_t progress) {
    TorrentEntry e = GoldenEntry(ProgramDir);
    e.Meta.InfoHash = key;
    e.DisplayName = name;
    e.Label = "L-" + name;
    e.Content.TorrentFileName = name + ".torrent";
    TempFolder::Write(SysFilesDir + e.Content.TorrentFileName, "d4:infoe");
    Torrents.push_back(e);
    GuiProgressList.push_back({key, progress, -1});
  }
  TempFolder t;  // constructed first: SysFilesDir points into it
  std::string dat, bk;
};

}  // namespace

TEST_F(TorrentInfoFiles, SaveThenLoadRebuildsEntriesProgressAndRows) {
  AddTorrent(std::string(40, '1'), "one", 250);
  AddTorrent(std::string(40, '2'), "two", 1000);
  TotalDownloaded = 123;
  TotalUploaded = 456;
  ASSERT_EQ(Misc_SaveTorrentInfo(), 1);
  EXPECT_FALSE(TempFolder::Exists(bk));  // nothing to back up yet
  // The save must not leave its temporary file behind.
  EXPECT_FALSE(TempFolder::Exists(dat + ".tmp"));
  ClearAll();
  ui::ListAppendRow(3);  // a stale row must not survive the load

  Misc_LoadTorrentInfo();
  EXPECT_EQ(TotalDownloaded, 123);
  EXPECT_EQ(TotalUploaded, 456);
  ASSERT_EQ(Torrents.size(), 2u);
  ASSERT_EQ(GuiProgressList.size(), 2u);
  ASSERT_EQ(ui::ListRowCount(3), 2);
  auto e = Torrents.begin();
  auto p = GuiProgressList.begin();
  for (int row = 0; row < 2; ++row, ++e, ++p) {
    EXPECT_EQ(p->Key, e->Meta.InfoHash);
    EXPECT_EQ(ui::ListGetText(3, row, 0), e->DisplayName);
    // GoldenEntry's size of 16384 bytes is 16 * 1024.
    EXPECT_EQ(ui::ListGetText(3, row, 2), "16 Кб");
    EXPECT_EQ(ui::ListGetText(3, row, 10), e->Label);
    EXPECT_EQ(e->Content.SavePath, ProgramDir + "dl/");
  }
  EXPECT_EQ(Torrents.front().DisplayName, "one");
  EXPECT_EQ(GuiProgressList.front().Progress, 250);
  EXPECT_EQ(GuiProgressList.back().Progress, 1000);
}

// Each save keeps the main file as it was before that save. The third save changes nothing in the
// list and still moves the backup on, from the first state to the second.
TEST_F(TorrentInfoFiles, BackupLagsOneSaveBehind) {
  AddTorrent(std::string(40, '1'), "one", 0);
  ASSERT_EQ(Misc_SaveTorrentInfo(), 1);
  std::string first = TempFolder::Read(dat);
  AddTorrent(std::string(40, '2'), "two", 0);
  ASSERT_EQ(Misc_SaveTorrentInfo(), 1);
  EXPECT_EQ(TempFolder::Read(bk), first);
  std::string second = TempFolder::Read(dat);
  ASSERT_EQ(Misc_SaveTorrentInfo(), 1);
  EXPECT_EQ(TempFolder::Read(bk), second);
}

TEST_F(TorrentInfoFiles, DamagedMainFileFallsBackToTheBackup) {
  AddTorrent(std::string(40, '1'), "one", 0);
  ASSERT_EQ(Misc_SaveTorrentInfo(), 1);
  AddTorrent(std::string(40, '2'), "two", 0);
  ASSERT_EQ(Misc_SaveTorrentInfo(), 1);  // backup: "one" only
  std::string main = TempFolder::Read(dat);
  // Flips one bit of the stored checksum itself; the records before it are intact, yet the file
  // has to count as damaged.
  main[main.size() - 1] ^= 1;
  TempFolder::Write(dat, main);
  std::string backup = TempFolder::Read(bk);

  ClearAll();
  Misc_LoadTorrentInfo();
  ASSERT_EQ(Torrents.size(), 1u);
  EXPECT_EQ(Torrents.front().DisplayName, "one");

  // The next save backs up nothing (the main file is unsound) and writes a new main file.
  ASSERT_EQ(Misc_SaveTorrentInfo(), 1);
  // Copying the damaged main file over the backup would have destroyed the only good list.
  EXPECT_EQ(TempFolder::Read(bk), backup);
  EXPECT_TRUE(TorrentInfo_IsSound(TempFolder::Read(dat)));
}

TEST_F(TorrentInfoFiles, NeitherFileUsableLoadsNothing) {
  // Both ways of being unusable: seven bytes whose end does not match their checksum, and a file
  // too short to hold one.
  TempFolder::Write(dat, "garbage");
  TempFolder::Write(bk, "");
  TotalDownloaded = 0;
  Misc_LoadTorrentInfo();
  EXPECT_TRUE(Torrents.empty());
  EXPECT_EQ(TotalDownloaded, 0);
  EXPECT_EQ(ui::ListRowCount(3), 0);
}

TEST_F(TorrentInfoFiles, FailedWriteLeavesBothFilesAsTheyWere) {
  AddTorrent(std::string(40, '1'), "one", 0);
  ASSERT_EQ(Misc_SaveTorrentInfo(), 1);
  AddTorrent(std::string(40, '2'), "two", 0);
  ASSERT_EQ(Misc_SaveTorrentInfo(), 1);
  std::string main = TempFolder::Read(dat), backup = TempFolder::Read(bk);
  // If the two files were equal, the checks below could not tell a backup that was left alone from
  // one overwritten with the main file.
  ASSERT_NE(main, backup);

  // Being static, it is visible to the lambda without a capture, and changing it later aims the
  // failure at another file without setting the writer again.
  static std::string failing;
  auto failWrites = [](const std::string& path, std::string_view data) {
    return path == failing ? false : plat::WriteFileAtomic(path, data);
  };
  TorrentInfo_SetWriterForTests(failWrites);
  failing = dat;
  AddTorrent(std::string(40, '3'), "three", 0);
  EXPECT_EQ(Misc_SaveTorrentInfo(), 0);
  EXPECT_EQ(TempFolder::Read(dat), main);
  // When the main write fails, the backup must not have moved on either; otherwise both files
  // would hold the same state and the older one would be lost.
  EXPECT_EQ(TempFolder::Read(bk), backup);

  // A backup that cannot be refreshed keeps the one before; the save itself stands.
  failing = bk;
  EXPECT_EQ(Misc_SaveTorrentInfo(), 1);
  EXPECT_EQ(TempFolder::Read(bk), backup);
  EXPECT_NE(TempFolder::Read(dat), main);
  // The writer is global, so later saves would keep failing on this path if it stayed set.
  TorrentInfo_SetWriterForTests(nullptr);
}

TEST_F(TorrentInfoFiles, UnwritableFolderFailsTheSave) {
  AddTorrent(std::string(40, '1'), "one", 0);
  // The fixture's TempFolder puts SysFilesDir back when it is destroyed, so the change does not
  // reach the next test.
  SysFilesDir = t.Path() + "no such folder/";
  EXPECT_EQ(Misc_SaveTorrentInfo(), 0);
}

TEST_F(TorrentInfoFiles, LockNotHadInTimeWritesNothing) {
  AddTorrent(std::string(40, '1'), "one", 0);
  std::atomic<int> sleeps{0};
  static std::atomic<int>* counter;
  counter = &sleeps;
  // Counts the waits instead of sleeping, so the test does not spend the real time. The lambda
  // captures nothing and therefore reaches the counter through a static pointer.
  plat::SetLockSleepForTests([](int ms) {
    EXPECT_EQ(ms, 10);
    ++*counter;
  });
  // Holds each of the three locks in turn while the other two are free, so the save has to give up
  // on any one of them.
  for (plat::Mutex* m : {&TorrentInfoMutex, &TorrentListMutex, &GuiProgressMutex}) {
    sleeps = 0;
    std::promise<void> held, release;
    // The lock is held by another thread, as a busy part of the program would hold it. Waiting for
    // held makes sure that it is taken before the save starts, and release keeps it taken until
    // the result has been checked.
    std::thread holder([&] {
      std::lock_guard<plat::Mutex> lock(*m);
      held.set_value();
      release.get_future().wait();
    });
    held.get_future().wait();
    EXPECT_EQ(Misc_SaveTorrentInfo(), 0);
    // 80 waits of 10 ms make 800 ms in which a lock may still become free before the save gives
    // up.
    EXPECT_EQ(sleeps.load(), 80);
    release.set_value();
    holder.join();
    EXPECT_FALSE(TempFolder::Exists(dat));
    EXPECT_FALSE(TempFolder::Exists(bk));
  }
  plat::SetLockSleepForTests(nullptr);
  EXPECT_EQ(Misc_SaveTorrentInfo(), 1);  // every lock was released
}
