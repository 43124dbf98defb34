/*
 * Builds torrents as byte strings, decodes them and checks the TorrentMeta that comes out, or the
 * error code left behind by a refusal. The helpers below assemble an info dictionary; Torrent
 * wraps it with keys before and after it, and Decode hands the result to the reader and checks its
 * verdict. Much of the code is tables of cases, where a label names the rule, a number gives the
 * expected verdict and the loop below runs the cases. Verdict 1 means accepted and 0 refused, and
 * a refusal for bad structure carries ErrorCode 6. The last tests go through real files in a
 * scratch folder and through the message box shown for a load error.
 */
#include <gtest/gtest.h>

#include "platform/files.h"
#include "platform/text.h"
#include "torrent/torrent_files.h"
#include "torrent_test_util.h"

using namespace tt;

namespace {

// A wrong verdict is recorded without ending the test, and whatever the reader left in m is still
// returned. A caller that then indexes Files has to assert its size first. Refusal checks pass 0
// and read ErrorCode from the returned value. The message shows at most 200 bytes, as some inputs
// run to megabytes.
TorrentMeta Decode(const std::string& bytes, int expectOk = 1) {
  TorrentMeta m;
  EXPECT_EQ(TorrentFiles_DecodeTorrent(bytes, m), expectOk) << bytes.substr(0, 200);
  return m;
}

// Each path must arrive already encoded, one component after another, so a folder and a file are
// two encoded strings joined together. An empty path gives an empty list. The name is passed plain
// and encoded here. The count in pieces is not checked against the lengths, which lets a test
// build a mismatch on purpose.
std::string MultiInfo(const std::string& name, const std::vector<std::pair<long long, std::string>>& files,
                      long long pieces, long long L = 16384) {
  std::string list;
  // The first of the two closing bytes ends the path list and the second ends the file's
  // dictionary.
  for (auto& [len, path] : files) list += "d" + S("length") + I(len) + S("path") + "l" + path + "ee";
  return "d" + S("files") + "l" + list + "e" + S("name") + S(name) + S("piece length") + I(L) +
         S("pieces") + S(std::string(static_cast<size_t>(20 * pieces), 'p')) + "e";
}

// Counts copies, not bytes: 190 copies of a two-byte Cyrillic letter make 380 bytes.
std::string Repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

}  // namespace

TEST(TorrentReader, SingleFileFieldsAndInfoHashOfRawBytes) {
  // 40000 bytes in pieces of 16384 need three hashes, since two pieces cover only 32768. The info
  // is kept in its own variable because the expected hash is taken over exactly these bytes.
  std::string info = SingleInfo("a.bin", 40000, S("private") + I(1));
  std::string file = Torrent(info, S("announce") + S("http://t/a") + S("comment") + S("c") +
                                       S("created by") + S("me") + S("creation date") + I(0x1234567890LL));
  TorrentMeta m = Decode(file);
  EXPECT_EQ(m.InfoHash, Sha1Hex(info));
  EXPECT_EQ(plat::ToHex(m.InfoHashBytes.data(), 20), m.InfoHash);
  EXPECT_EQ(m.RawInfo, info);
  EXPECT_EQ(m.MultiFile, 0);
  ASSERT_EQ(m.Files.size(), 1u);
  EXPECT_EQ(m.Files[0].Path, std::vector<std::string>{"a.bin"});
  EXPECT_EQ(m.Files[0].Length, 40000);
  EXPECT_EQ(m.TotalSize, 40000);
  EXPECT_EQ(m.PieceLength, 16384);
  EXPECT_EQ(m.Pieces.size(), 3u);
  EXPECT_EQ(m.Pieces[0].Hex, plat::ToHex("xxxxxxxxxxxxxxxxxxxx", 20));
  EXPECT_EQ(m.Private, 1);
  // Only the low 32 bits of the date are kept: 0x1234567890 loses its leading 0x12.
  EXPECT_EQ(m.CreationDate, 0x34567890);
  EXPECT_EQ(m.Comment, "c");
  EXPECT_EQ(m.CreatedBy, "me");
  EXPECT_EQ(m.AnnounceList, std::vector<std::string>{"http://t/a"});
}

TEST(TorrentReader, MultiFileAndCapitalKeys) {
  // Container marks and keys are both accepted in capitals, and the two file entries mix the
  // spellings. The lengths add up to 35000, which takes three pieces and so 60 hash bytes. The
  // name.utf-8 key comes after the plain name and must not replace it.
  std::string info = "D" + S("FILES") + "L" + "d" + S("Length") + I(20000) + S("PATH") + "l" + S("d") +
                     S("x.bin") + "e" + "e" + "d" + S("length") + I(15000) + S("path") + "l" + S("y") +
                     "ee" + "E" + S("NAME") + S("files") + S("PIECE LENGTH") + I(16384) + S("Pieces") +
                     S(std::string(60, 'p')) + S("name.utf-8") + S("ignored") + "E";
  TorrentMeta m = Decode("D" + S("INFO") + info + "E");
  EXPECT_EQ(m.MultiFile, 1);
  EXPECT_EQ(m.Name, "files");  // a name "files" stays a name
  ASSERT_EQ(m.Files.size(), 2u);
  EXPECT_EQ(m.Files[0].Path, (std::vector<std::string>{"d", "x.bin"}));
  EXPECT_EQ(m.Files[1].Length, 15000);
  // The hash covers the bytes as they were written, capitals included. Hashing a normalised or
  // re-encoded info would give another torrent identity.
  EXPECT_EQ(m.InfoHash, Sha1Hex(info));
}

TEST(TorrentReader, StructureRules) {
  // One info serves the cases that hold a readable one, so an accepted case can be compared with a
  // single hash. That also shows that an info key nested in another dictionary does not take the
  // place of the top-level one.
  const std::string info = SingleInfo();
  // The closing byte of the top dictionary may be missing when the value before it ended in its
  // own closing byte: an empty list or i5e at the end passes, a string at the end does not.
  // Integers hold 1 to 17 characters, all digits in the accepted case; 18 are refused.
  struct Case {
    const char* what;
    std::string bytes;
    int ok;
  } cases[] = {
      {"line end after the top dictionary", Torrent(info) + "\n", 0},
      {"missing final e after a closed container", "d" + S("info") + info + S("x") + "le", 1},
      {"pieces string followed by one byte only", "d" + S("info") + info, 0},
      {"missing final e after an integer", "d" + S("info") + info + S("x") + I(5), 1},
      {"missing final e after a string", "d" + S("info") + info + S("x") + S("y"), 0},
      {"container on the last byte", Torrent(info) + "d", 0},
      {"unknown byte", "d" + S("info") + info + "x" + "e", 0},
      {"integer of 18 characters", Torrent(info, S("a") + "i123456789012345678e"), 0},
      {"integer of 17 characters", Torrent(info, S("a") + "i12345678901234567e"), 1},
      {"empty integer", Torrent(info, S("a") + "ie"), 0},
      {"integer with a letter", Torrent(info, S("a") + "i12ae"), 0},
      {"string length past the end", "d" + S("info") + info + "99:ab", 0},
      {"string head without colon", Torrent(info, "12"), 0},
      {"dictionary-valued key after info",
       Torrent(info, "", S("resume") + "d" + S("info") + "d" + S("x") + I(1) + "e" + "e"), 1},
      {"nested info before the top-level one",
       Torrent(info, S("a") + "d" + S("info") + "d" + S("x") + I(1) + "e" + "e"), 1},
      {"info that is not a dictionary", "d" + S("info") + "l" + info + "e" + "e", 0},
      {"empty file", "", 0},
      {"unicode encoding before info", Torrent(info, S("encoding") + S("unicode")), 0},
  };
  for (const Case& c : cases) {
    TorrentMeta m;
    EXPECT_EQ(TorrentFiles_DecodeTorrent(c.bytes, m), c.ok) << c.what;
    // ErrorCode is checked as well as the verdict, so a refusal that left no reason behind would
    // fail here.
    if (!c.ok) {
      EXPECT_EQ(m.ErrorCode, 6) << c.what;
    } else {
      EXPECT_EQ(m.InfoHash, Sha1Hex(info)) << c.what;
    }
  }
}

TEST(TorrentReader, PiecesAndSizeValidation) {
  // pieceBytes is the raw size of the hash string, so a test can pass a size that is no multiple
  // of 20. The number of pieces n is that size divided by 20.
  auto info = [](long long length, long long L, size_t pieceBytes) {
    return "d" + S("length") + I(length) + S("name") + S("f") + S("piece length") + I(L) + S("pieces") +
           S(std::string(pieceBytes, 'h')) + "e";
  };
  // With n pieces of length L the total T must lie in (n-1)*L to n*L, both ends included. For 40
  // hash bytes and L = 16384, n is 2: 16384 and 32768 pass, 16383 and 32769 do not. A total of
  // zero with one piece would fit that range, so it is refused by a rule of its own. L itself must
  // be at least 16384.
  struct Case {
    const char* what;
    std::string info;
    int ok;
  } cases[] = {
      {"19 piece bytes", info(100, 16384, 19), 0},
      {"21 piece bytes", info(100, 16384, 21), 0},
      {"piece length 16383", info(100, 16383, 20), 0},
      {"piece length 16384", info(100, 16384, 20), 1},
      {"T > n*L", info(2 * 16384 + 1, 16384, 40), 0},
      {"T < (n-1)*L", info(16383, 16384, 40), 0},
      {"T = (n-1)*L", info(16384, 16384, 40), 1},
      {"T = n*L", info(32768, 16384, 40), 1},
      {"negative piece length", info(100, -16384, 20), 0},
      {"zero total", info(0, 16384, 20), 0},
      {"negative length", info(-5, 16384, 20), 0},
  };
  for (const Case& c : cases) {
    TorrentMeta m;
    EXPECT_EQ(TorrentFiles_DecodeTorrent(Torrent(c.info), m), c.ok) << c.what;
  }
  // Low 32 bits of the piece length: 2^32 + 16384 reads as 16384.
  TorrentMeta m = Decode(Torrent(info(100, (1LL << 32) + 16384, 20)));
  EXPECT_EQ(m.PieceLength, 16384);
}

TEST(TorrentReader, LengthsThatCancelOrOverflowAreRefused) {
  const long long L = 16384;
  // +2L and -L sum to L with one piece: must not pass.
  EXPECT_EQ(Decode(Torrent(MultiInfo("t", {{2 * L, S("a")}, {-L, S("b")}}, 1)), 0).ErrorCode, 6);
  // Two huge lengths whose sum overflows 64 bits.
  const long long big = 99999999999999999LL;
  std::string many;
  std::vector<std::pair<long long, std::string>> files;
  // A hundred lengths of just under 10^17 come to about 10^19, past the signed 64-bit limit of
  // about 9.22 * 10^18. Each one alone is short enough for the integer rule, so the refusal has to
  // come from the adding.
  for (int i = 0; i < 100; ++i) files.push_back({big, S("f" + std::to_string(i))});
  EXPECT_EQ(Decode(Torrent(MultiInfo("t", files, 1)), 0).ErrorCode, 6);
  // Zero-length files next to data are fine.
  TorrentMeta ok = Decode(Torrent(MultiInfo("t", {{0, S("e")}, {L, S("a")}, {0, S("z")}}, 1)));
  // Empty files are accepted before and after the data, and they leave the total unchanged.
  EXPECT_EQ(ok.TotalSize, L);
}

TEST(TorrentReader, NamesThatWouldLeaveTheSaveFolderAreRefused) {
  // Each entry is an encoded component and the verdict expected for it. The length limit counts
  // bytes: 2048 two-byte letters make 4096 and pass, and one more byte is refused. A name is
  // judged as it stands after the cut at a NUL, so ".." followed by NUL is refused like "..".
  // Strings holding a NUL need the explicit size 3, or the literal would end early.
  const std::vector<std::pair<std::string, int>> components = {
      {S(".."), 0},      {S("."), 0},         {S(""), 0},          {S("a/b"), 0},
      {S("a\\b"), 0},    {S("/etc"), 0},      {S(std::string("x\0y", 3)), 1},  // ends at NUL: "x"
      {S(std::string("..\0", 3)), 0},    {S("...") , 1},      {S("ok name"), 1},   {S("..a"), 1},
      // Longer than a file system name (stored shortened), up to the longest path there is.
      {S(std::string(256, 'n')), 1},      {S(Repeat("я", 190) + ".flac"), 1},
      {S(std::string(4096, 'n')), 1},     {S(std::string(4097, 'n')), 0},
      {S(Repeat("я", 2048)), 1},          {S(Repeat("я", 2048) + "n"), 0},
  };
  // Every component is tried in three places, because each of them ends up in a path on disk:
  // inside a file's path, as the name of a single-file torrent and as the name of a multi-file
  // torrent.
  for (auto& [comp, ok] : components) {
    TorrentMeta m;
    std::string multi = Torrent(MultiInfo("t", {{100, S("d") + comp}}, 1));
    EXPECT_EQ(TorrentFiles_DecodeTorrent(multi, m), ok) << comp;
    // MultiInfo encodes the name itself, so the length prefix is taken off here. The first colon
    // ends the prefix: "2:.." becomes "..".
    std::string name = comp.substr(comp.find(':') + 1);
    std::string single = Torrent("d" + S("length") + I(100) + S("name") + comp + S("piece length") +
                                 I(16384) + S("pieces") + S(std::string(20, 'h')) + "e");
    TorrentMeta s;
    EXPECT_EQ(TorrentFiles_DecodeTorrent(single, s), ok) << "single " << comp;
    TorrentMeta n;
    EXPECT_EQ(TorrentFiles_DecodeTorrent(Torrent(MultiInfo(name, {{100, S("f")}}, 1)), n), ok)
        << "torrent name " << comp;
  }
  // A single-file torrent with a 10 MB name is a structure error, as the other unsafe names.
  std::string huge = Torrent("d" + S("length") + I(100) + S("name") + S(std::string(10000000, 'n')) +
                             S("piece length") + I(16384) + S("pieces") + S(std::string(20, 'h')) + "e");
  EXPECT_EQ(Decode(huge, 0).ErrorCode, 6);
  // An empty path list is refused as well.
  EXPECT_EQ(Decode(Torrent(MultiInfo("t", {{100, S("a")}, {100, ""}}, 1)), 0).ErrorCode, 6);
}

TEST(TorrentReader, FilesThatWouldShareOneDiskPath) {
  // Names as the disk holds them: over 255 bytes they are cut, tagged and keep their extension.
  const std::string flac = Repeat("Ж", 153) + ".flac";  // 311 bytes
  // Two 290-byte names whose 8-digit tags agree (a birthday search over the counter found
  // them): they differ only past the bytes the shortened form keeps.
  const std::string tagged1 = std::string(276, 'p') + "0000043808.bin";
  const std::string tagged2 = std::string(276, 'p') + "0000053062.bin";
  const std::string folder = Repeat("Д", 140);  // 280 bytes
  // These asserts guard the inputs, not the reader. If the shortening rule in DiskFileName
  // changes, the two tagged names may stop colliding; the cases built on them would then test
  // nothing, and a new pair would have to be found.
  ASSERT_EQ(flac.size(), 311u);
  ASSERT_EQ(tagged1.size(), 290u);
  ASSERT_NE(tagged1, tagged2);
  ASSERT_EQ(plat::DiskFileName(tagged1), plat::DiskFileName(tagged2));
  const std::string stored = plat::DiskFileName(flac);
  ASSERT_NE(stored, flac);
  std::string otherTag = stored;  // the last hex digit changed
  // The stored name still ends in ".flac", five bytes, so the sixth byte from the end is the last
  // digit of the tag.
  char& digit = otherTag[otherTag.size() - 6];
  digit = digit == '0' ? '1' : '0';
  using Files = std::vector<std::pair<long long, std::string>>;
  // The paths are compared as stored on disk, and apart is 1 when no two entries clash. A clash is
  // the same path twice, or a file where another entry needs a folder. With "x", "x!" and "x/y",
  // the "!" sorts before "/", so "x!" falls between the file and the folder's content. Comparing
  // only neighbours in a sorted list would miss that clash.
  struct Case {
    const char* what;
    Files files;
    int apart;
  } cases[] = {
      {"one path listed twice", {{30000, S("a.bin")}, {20000, S("a.bin")}}, 0},
      {"a long name beside a file named as it is stored",
       {{30000, S(flac)}, {20000, S(stored)}}, 0},
      {"two long names with one tag", {{30000, S(tagged1)}, {20000, S(tagged2)}}, 0},
      {"a file beside a folder of its name", {{30000, S("x")}, {20000, S("x") + S("y")}}, 0},
      {"the folder's file listed first", {{30000, S("x") + S("y")}, {20000, S("x")}}, 0},
      {"a file where a deeper folder lies",
       {{100, S("d") + S("x")}, {100, S("d") + S("x") + S("y") + S("z")}}, 0},
      {"a name sorting between a file and its folder's files",
       {{100, S("x")}, {100, S("x!")}, {100, S("x") + S("y")}}, 0},
      {"a long folder beside its stored form",
       {{100, S(folder) + S("a")}, {100, S(plat::DiskFileName(folder)) + S("a")}}, 0},
      {"an empty file counts too", {{0, S("e")}, {100, S("b")}, {0, S("e")}}, 0},
      {"a file and a folder that only begins alike",
       {{30000, S("x")}, {20000, S("xy") + S("z")}}, 1},
      {"files side by side in one folder",
       {{100, S("x") + S("y")}, {100, S("x") + S("z")}, {100, S("x!")}}, 1},
      {"names differing in case", {{100, S("a.bin")}, {100, S("A.bin")}}, 1},
      {"a long name beside another tag", {{100, S(flac)}, {100, S(otherTag)}}, 1},
      {"long names differing in the bytes kept",
       {{100, S("a" + tagged1)}, {100, S("b" + tagged1)}}, 1},
      {"the same name in two folders", {{100, S("d1") + S("a")}, {100, S("d2") + S("a")}}, 1},
  };
  for (const Case& c : cases) {
    long long total = 0;
    // The total is needed for a piece count the reader accepts. It is rounded up: 30000 + 20000
    // gives (50000 + 16383) / 16384 = 4.
    for (auto& f : c.files) total += f.first;
    // The reader takes them all (a torrent listed already restores as it was); adding asks.
    TorrentMeta m = Decode(Torrent(MultiInfo("t", c.files, (total + 16383) / 16384)));
    EXPECT_EQ(TorrentFiles_CheckDiskPaths(m), c.apart) << c.what;
  }
  // The hash inputs aside, a single file has nothing to clash with, even when its name is long
  // enough to be shortened.
  EXPECT_EQ(TorrentFiles_CheckDiskPaths(Decode(Torrent(SingleInfo(flac)))), 1);

  // Padding files ("attr" with "p") hold zeros: several may share a name.
  struct Entry {
    long long length;
    const char* attr;  // nullptr: no "attr" key
  };
  // Sharing is allowed only between padding files. One real file of the same name makes a clash,
  // and so does an entry whose attribute is something other than "p".
  struct PadCase {
    const char* what;
    std::vector<Entry> entries;  // every entry is named ".pad/16384"
    int apart;
  } padCases[] = {
      {"padding files of one name", {{16384, "p"}, {16384, "p"}, {16384, "p"}}, 1},
      {"a real file beside a padding file of its name", {{16384, "p"}, {16384, nullptr}}, 0},
      {"an attribute that is not padding", {{16384, "x"}, {16384, "p"}}, 0},
  };
  for (const PadCase& c : padCases) {
    std::string list;
    for (const Entry& e : c.entries) {
      const std::string path = S("path") + "l" + S(".pad") + S("16384") + "e";
      // The attr key is left out altogether for a null pointer, which is a different input from an
      // empty value. MultiInfo cannot write this key, so the list is built by hand.
      list += "d" + (e.attr ? S("attr") + S(e.attr) : "") + S("length") + I(e.length) + path + "e";
    }
    // Each entry is exactly one piece long, so the number of entries is also the number of hashes.
    const long long pieces = static_cast<long long>(c.entries.size());
    const std::string info = "d" + S("files") + "l" + list + "e" + S("name") + S("t") +
                             S("piece length") + I(16384) + S("pieces") +
                             S(std::string(static_cast<size_t>(20 * pieces), 'p')) + "e";
    TorrentMeta m = Decode(Torrent(info));
    // Padding files must stay in the list. Were they dropped while reading, the path check below
    // would pass without having seen them.
    ASSERT_EQ(m.Files.size(), c.entries.size()) << c.what;
    EXPECT_EQ(TorrentFiles_CheckDiskPaths(m), c.apart) << c.what;
  }
}

TEST(TorrentReader, KeysAreTakenAtTheirOwnPlaceOnly) {
  const std::string multi = MultiInfo("t", {{20000, S("a.bin")}, {15000, S("d") + S("b.bin")}}, 3);
  const std::string single = SingleInfo();
  const std::string ann = S("announce") + S("http://t/a");
  // Drops the closing byte of the dictionary, appends the pair and closes it again. The key is
  // passed plain, the value already encoded.
  auto with = [](const std::string& dict, const std::string& key, const std::string& value) {
    return dict.substr(0, dict.size() - 1) + S(key) + value + "e";
  };
  // The depth limit counts the containers around these lists too. In the info, the top dictionary
  // and the info are levels 1 and 2, so 17 lists reach level 19 and pass while 18 are refused. At
  // the top level only one container lies outside, so 18 pass and 19 are refused.
  auto nested = [](int lists) { return std::string(lists, 'l') + S("x") + std::string(lists, 'e'); };
  // Decoys: the keys a reader looks for, with values that would show up in the result if they were
  // taken from the wrong place. A length of 5 would spoil the total, "other" the name and "zz" a
  // path.
  const std::string fileKeys = "d" + S("files") + "le" + S("length") + I(5) + S("name") + S("other") +
                               S("path") + "l" + S("zz") + "ee";
  const std::string entries = "l" + ("d" + S("length") + I(5) + S("path") + "l" + S("zz") + "ee") + "e";
  const std::string topKeys = "d" + S("announce") + S("http://other/a") + S("length") + I(5) +
                              S("name") + S("other") + S("pieces") + S(std::string(20, 'o')) + "e";
  const std::string v2Only = "d" + S("file tree") + "d" + S("a.bin") + "d" + S("") + "d" + S("length") +
                             I(40000) + S("pieces root") + S(std::string(32, 'r')) + "eeee" +
                             S("meta version") + I(2) + S("name") + S("a.bin") + S("piece length") +
                             I(16384) + "e";
  // Info hashes as libtorrent 2.0.8 gives them; nullptr: refused as broken.
  struct Case {
    const char* what;
    std::string bytes;
    const char* hash;
    const char* name = "";  // the torrent's, or its one file's
    size_t files = 0;
    const char* announce = "";
  } cases[] = {
      {"multi-file hybrid made by libtorrent", ReadFile(KV_TORRENT_DATA "libtorrent-hybrid-multi.torrent"),
       "b1782b0e79a4e25662d1b2fcac8f2d5d450f4196", "hyb", 6, ""},
      {"single-file hybrid made by libtorrent", ReadFile(KV_TORRENT_DATA "libtorrent-hybrid-single.torrent"),
       "1166898cc3456f7f119c43183c31623eb3439e8c", "one.bin", 1, ""},
      {"file and info keys in an unknown dictionary of a multi-file info",
       Torrent(with(multi, "x-extra", fileKeys), ann), "6502e10021cfaa65cc9cd40d1a79fc68d6e03ad9", "t", 2,
       "http://t/a"},
      {"file and info keys in an unknown dictionary of a single-file info",
       Torrent(with(single, "x-extra", fileKeys), ann), "8418a6eae8d1ed6783b2f3da67ab17cd07cbec41", "a.bin",
       1, "http://t/a"},
      {"file entries in an unknown list of the info", Torrent(with(multi, "x-list", entries), ann),
       "5c087af74b0af2441a7716cb5a56324efebaf028", "t", 2, "http://t/a"},
      {"top-level and info keys in an unknown dictionary of the top level",
       Torrent(multi, ann, S("x-meta") + topKeys), "74876dd718f48612c82f509f54a98983c51acd06", "t", 2,
       "http://t/a"},
      {"a list reaching level 19 in the info", Torrent(with(multi, "x-deep", nested(17)), ann),
       "ac56510e085df2193590687500bfcc2f1115e8e9", "t", 2, "http://t/a"},
      {"a list reaching level 20 in the info", Torrent(with(multi, "x-deep", nested(18)), ann), nullptr},
      {"a list 25 deep in the info", Torrent(with(multi, "x-deep", nested(25)), ann), nullptr},
      {"a list reaching level 19 after the info", Torrent(multi, ann, S("x-deep") + nested(18)),
       "74876dd718f48612c82f509f54a98983c51acd06", "t", 2, "http://t/a"},
      {"a list reaching level 20 after the info", Torrent(multi, ann, S("x-deep") + nested(19)), nullptr},
      {"v2 keys only", Torrent(v2Only, ann), nullptr},
  };
  for (const Case& c : cases) {
    // An empty input is itself refused by the reader, so a data file that yields no bytes is
    // reported here under its own label.
    ASSERT_FALSE(c.bytes.empty()) << c.what;
    TorrentMeta m;
    const int ok = TorrentFiles_DecodeTorrent(c.bytes, m);
    if (!c.hash) {
      EXPECT_EQ(ok, 0) << c.what;
      EXPECT_EQ(m.ErrorCode, 6) << c.what;
      continue;
    }
    EXPECT_EQ(ok, 1) << c.what;
    EXPECT_EQ(m.InfoHash, c.hash) << c.what;
    EXPECT_EQ(m.Files.size(), c.files) << c.what;
    // The checks above do not stop the test on failure, so this keeps the next line from indexing
    // an empty list.
    if (m.Files.empty() || m.Files[0].Path.empty()) continue;
    // A multi-file torrent is compared by its own name, a single-file one by the only component of
    // its file's path.
    EXPECT_EQ(m.MultiFile == 1 ? m.Name : m.Files[0].Path[0], c.name) << c.what;
    EXPECT_EQ(m.Announce, c.announce) << c.what;
  }

  // The hybrid is taken by its v1 files, padding files included, as libtorrent lists them.
  TorrentMeta h = Decode(ReadFile(KV_TORRENT_DATA "libtorrent-hybrid-multi.torrent"));
  struct File {
    std::vector<std::string> path;
    long long length;
    bool padding;
  };
  // Each padding file fills up the last piece of the file before it: 20000 + 12768 = 32768, 100 +
  // 16284 = 16384 and 5000 + 11384 = 16384. Together that is 65536 bytes, or four full pieces, so
  // the padding has to count towards the total for the piece check to hold.
  const std::vector<File> files = {{{"a.bin"}, 20000, false}, {{".pad", "12768"}, 12768, true},
                                   {{"c.txt"}, 100, false},   {{".pad", "16284"}, 16284, true},
                                   {{"sub", "b.bin"}, 5000, false}, {{".pad", "11384"}, 11384, true}};
  ASSERT_EQ(h.Files.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(h.Files[i].Path, files[i].path) << i;
    EXPECT_EQ(h.Files[i].Length, files[i].length) << i;
    EXPECT_EQ(h.Files[i].Padding, files[i].padding) << i;
  }
  EXPECT_EQ(h.PieceLength, 16384);
  EXPECT_EQ(h.Pieces.size(), 4u);
  EXPECT_EQ(h.TotalSize, 65536);
  EXPECT_EQ(TorrentFiles_CheckDiskPaths(h), 1);
  TorrentMeta one = Decode(ReadFile(KV_TORRENT_DATA "libtorrent-hybrid-single.torrent"));
  EXPECT_EQ(one.MultiFile, 0);
  EXPECT_EQ(one.TotalSize, 40000);

  // A path directly in a multi-file info adds to no file's path.
  std::string pathInInfo = multi;
  // Searching for the key in its encoded form puts the new pair ahead of the key's length prefix,
  // not in the middle of a string. It lands in the info itself, after the file list has closed.
  pathInInfo.insert(pathInInfo.find(S("piece length")), S("path") + "l" + S("zz") + "e");
  TorrentMeta p = Decode(Torrent(pathInInfo, ann));
  EXPECT_EQ(p.InfoHash, "d36ab21dfc70276515167785c34cc70b4e34d959");
  ASSERT_EQ(p.Files.size(), 2u);
  EXPECT_EQ(p.Files[1].Path, (std::vector<std::string>{"d", "b.bin"}));
}

TEST(TorrentReader, PathInSingleFileTorrentIsRefused) {
  // The same key directly in the info is ignored when there is a file list, as the test above
  // shows, but refuses the torrent when the info describes a single file.
  std::string info = "d" + S("length") + I(100) + S("name") + S("f") + S("path") + "l" + S("x") + "e" +
                     S("piece length") + I(16384) + S("pieces") + S(std::string(20, 'h')) + "e";
  EXPECT_EQ(Decode(Torrent(info), 0).ErrorCode, 6);
}

TEST(TorrentReader, DeepNestingNeverCrashes) {
  // 19 levels nest; a container that would be level 20 refuses the torrent, even after the info.
  std::string nested = std::string(25, 'l') + std::string(25, 'e');
  EXPECT_EQ(Decode(Torrent(SingleInfo(), "", S("deep") + nested), 0).ErrorCode, 6);
  // A million opening bytes: bounded recursion, refused by the validation.
  TorrentMeta deep;
  EXPECT_EQ(TorrentFiles_DecodeTorrent(std::string(1000000, 'd'), deep), 0);
  EXPECT_EQ(deep.ErrorCode, 6);
  // The opening bytes now lie inside the info, so the depth limit has to hold there as well as at
  // the top level.
  TorrentMeta deep2;
  EXPECT_EQ(TorrentFiles_DecodeTorrent("d" + S("info") + std::string(200000, 'l') + "i1e", deep2), 0);
}

TEST(TorrentReader, EveryTruncationIsRefusedWithoutCrash) {
  std::string file = Torrent(SingleInfo(), S("announce") + S("http://x/a"), S("z") + I(1));
  // The loop stops before the cut that removes only the final closing byte. What is left then ends
  // with a finished integer, and StructureRules shows that such input is accepted.
  for (size_t n = 0; n + 1 < file.size(); ++n) {
    TorrentMeta m;
    int ok = TorrentFiles_DecodeTorrent(file.substr(0, n), m);
    // Only cuts right after a complete value of the top dictionary may pass.
    if (ok) EXPECT_FALSE(m.InfoHash.empty()) << n;
    else EXPECT_EQ(m.ErrorCode, 6) << n;
  }
}

TEST(TorrentReader, EncodingsAndAddressRepair) {
  // CP1251 "Тест" = D2 E5 F1 F2.
  std::string ansiName = "\xD2\xE5\xF1\xF2";
  std::string info = SingleInfo(ansiName);
  // Order matters here: the encoding key applies to strings read after it. The comment precedes it
  // and is taken as UTF-8, while the info follows it and its name is converted.
  TorrentMeta m = Decode(Torrent(info, S("comment") + S("\xD2") + S("encoding") + S("ANSI")));
  EXPECT_EQ(m.Files[0].Path[0], "Тест");
  EXPECT_EQ(m.Encoding, kEncodingAnsi);
  EXPECT_EQ(m.InfoEncoding, kEncodingAnsi);
  EXPECT_EQ(m.Comment, "\xEF\xBF\xBD");  // read as UTF-8 before the key: invalid -> U+FFFD

  TorrentMeta r = Decode(Torrent(SingleInfo(), S("announce") + S("http//a.b/ann") + S("announce-list") +
                                                   "ll" + S("udp//x") + S("") + "el" + S("http://c") + "ee" +
                                                   S("comment") + S("see https//d")));
  EXPECT_EQ(r.Announce, "http://a.b/ann");
  // The tiers are flattened into one list and an empty address is kept. Only the announce address
  // is repaired: "udp//x" has its slashes within the window too, yet stays as written. The
  // repaired address is not among the tiers, so it is put in front.
  EXPECT_EQ(r.AnnounceList, (std::vector<std::string>{"http://a.b/ann", "udp//x", "", "http://c"}));
  EXPECT_EQ(r.Comment, "see https//d");  // "//" at position 10: left alone
  // Repair window: positions 2..8.
  EXPECT_EQ(Decode(Torrent(SingleInfo(), S("announce") + S("abcdefg//h"))).Announce, "abcdefg://h");
  // Positions count from 1. Seven letters put the slashes at position 8, the last one repaired;
  // eight letters put them at 9.
  EXPECT_EQ(Decode(Torrent(SingleInfo(), S("announce") + S("abcdefgh//h"))).Announce, "abcdefgh//h");
}

TEST(TorrentReader, AnnounceGoesFirstOnlyWhenAbsent) {
  // An empty announce leaves the key out instead of writing an empty string.
  auto list = [](const std::string& announce, const std::string& tiers) {
    return Decode(Torrent(SingleInfo(), (announce.empty() ? "" : S("announce") + S(announce)) +
                                            S("announce-list") + tiers))
        .AnnounceList;
  };
  EXPECT_EQ(list("http://b", "ll" + S("http://a") + "el" + S("http://b") + "ee"),
            (std::vector<std::string>{"http://a", "http://b"}));
  EXPECT_EQ(list("http://c", "ll" + S("http://a") + "ee"), (std::vector<std::string>{"http://c", "http://a"}));
  // The comparison is by exact bytes, so an address differing only in case counts as absent and
  // both are kept.
  EXPECT_EQ(list("HTTP://a", "ll" + S("http://a") + "ee"), (std::vector<std::string>{"HTTP://a", "http://a"}));
  EXPECT_EQ(list("", "ll" + S("http://a") + "ee"), (std::vector<std::string>{"http://a"}));
}

TEST(TorrentReader, PrivateOnlyForOne) {
  EXPECT_EQ(Decode(Torrent(SingleInfo("a", 100, S("private") + I(2)))).Private, 0);
  EXPECT_EQ(Decode(Torrent(SingleInfo("a", 100, S("private") + I(1)))).Private, 1);
  // A text where an integer belongs (and the other way round) is ignored.
  TorrentMeta m = Decode(Torrent(SingleInfo("a", 100, S("private") + S("1")), S("comment") + I(5)));
  EXPECT_EQ(m.Private, 0);
  EXPECT_EQ(m.Comment, "");
}

TEST(TorrentReader, LoadErrorsFromFiles) {
  Scratch dir;
  // One object is used for all the loads below, so each load has to replace the code and path left
  // by the one before; the last load must bring ErrorCode back to 0.
  TorrentMeta m;
  EXPECT_EQ(TorrentFiles_LoadTorrent(dir / "missing.torrent", m), 0);
  EXPECT_EQ(m.ErrorCode, 4);
  EXPECT_EQ(m.ErrorPath, dir / "missing.torrent");

  WriteFile(dir / "empty.torrent", "");
  EXPECT_EQ(TorrentFiles_LoadTorrent(dir / "empty.torrent", m), 0);
  EXPECT_EQ(m.ErrorCode, 3);
  {
    // The inner scope closes the file before it is loaded. Truncate extends it to 20000000 bytes
    // without writing content, and the load reports the size, code 3, not the structure.
    plat::File f;
    ASSERT_TRUE(f.Open(dir / "big.torrent", plat::File::CreateTruncate));
    ASSERT_TRUE(f.Truncate(20000000));
  }
  EXPECT_EQ(TorrentFiles_LoadTorrent(dir / "big.torrent", m), 0);
  EXPECT_EQ(m.ErrorCode, 3);

  // The raw copy comes back whatever the parse says.
  std::string bad = Torrent(SingleInfo()) + "\n";
  WriteFile(dir / "bad.torrent", bad);
  std::string raw;
  EXPECT_EQ(TorrentFiles_LoadTorrent(dir / "bad.torrent", m, &raw), 0);
  EXPECT_EQ(m.ErrorCode, 6);
  EXPECT_EQ(m.ErrorPath, dir / "bad.torrent");
  EXPECT_EQ(raw, bad);

  WriteFile(dir / "good.torrent", bad.substr(0, bad.size() - 1));
  EXPECT_EQ(TorrentFiles_LoadTorrent(dir / "good.torrent", m, &raw), 1);
  EXPECT_EQ(m.ErrorCode, 0);
  // raw still held the bad file's bytes, one more than now, so it must be replaced and not
  // appended to.
  EXPECT_EQ(raw.size(), bad.size() - 1);
}

TEST(TorrentReader, LoadErrorBox) {
  PromptScope scope;
  // Code 0 means no error and opens no box, which is why only two boxes are counted below.
  TorrentFiles_ShowLoadError(0, "/x", "Kestavine 1.2 x64");
  EXPECT_TRUE(scope.Prompts->Boxes.empty());
  TorrentFiles_ShowLoadError(6, "/x/a.torrent", "Kestavine 1.2 x64");
  TorrentFiles_ShowLoadError(4, "/y", "");
  ASSERT_EQ(scope.Prompts->Boxes.size(), 2u);
  EXPECT_EQ(scope.Prompts->Boxes[0].Text, "Ошибка в структуре torrent-файла.\n/x/a.torrent");
  EXPECT_EQ(scope.Prompts->Boxes[0].Title, "Kestavine 1.2 x64 —  декодирование torrent-файла.");
  EXPECT_EQ(scope.Prompts->Boxes[0].Icon, ui::BoxIcon::Warning);
  EXPECT_EQ(scope.Prompts->Boxes[1].Text, "Не получилось открыть для чтения torrent-файл.\n/y");
  // With an empty program name the title also loses the dash, leaving no separator at its start.
  EXPECT_EQ(scope.Prompts->Boxes[1].Title, "декодирование torrent-файла.");
  // The texts end in a line break because the box puts the path right after them. Codes 4 and 6
  // are covered by the boxes above.
  EXPECT_EQ(TorrentFiles_LoadErrorText(1), "Ошибка при чтении torrent-файла.\n");
  EXPECT_EQ(TorrentFiles_LoadErrorText(2), "Ошибка при чтении torrent-файла (память).\n");
  EXPECT_EQ(TorrentFiles_LoadErrorText(3), "Некорректный размер torrent-файла.\n");
  EXPECT_EQ(TorrentFiles_LoadErrorText(5), "Ошибка при выделении памяти под данные.\n");
}
