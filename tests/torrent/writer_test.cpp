/*
 * Checks how torrents are written, mostly by loading or building a TorrentMeta, encoding or saving
 * it, and comparing bytes or reading the result back. The central rule is that the info dictionary
 * keeps its exact bytes when it came from a file, because the info hash is computed over them.
 * Where no raw bytes are held, the dictionary is built from the fields and compared with literal
 * bencode. Other cases cover a refused save, which must leave the existing file alone, and names
 * in a legacy encoding.
 */
#include <gtest/gtest.h>

#include "platform/text.h"
#include "torrent/torrent_files.h"
#include "torrent_test_util.h"

using namespace tt;

TEST(TorrentWriter, RewriteKeepsNonCanonicalInfoBytes) {
  Scratch dir;
  // Unsorted keys, an unknown key, a UTF-8 variant and a non-canonical integer: a rebuilt info
  // dictionary would hash differently.
  std::string info = "d" + S("name") + S("x.bin") + S("length") + "i040000e" + S("md5sum") + S("abc") +
                     S("name.utf-8") + S("x.bin") + S("piece length") + I(16384) + S("pieces") +
                     S(std::string(60, 'q')) + "e";
  // The announce URL also opens the first tier and a second tier holds another one, so loading has
  // to flatten two tiers and drop a duplicate.
  std::string file = Torrent(info, S("announce") + S("http://a/ann") + S("announce-list") + "ll" +
                                       S("http://a/ann") + "el" + S("udp://b") + "ee");
  WriteFile(dir / "in.torrent", file);
  TorrentMeta m;
  ASSERT_EQ(TorrentFiles_LoadTorrent(dir / "in.torrent", m), 1);
  // Changes something outside the info dictionary, so the save has new content to write while the
  // info bytes must stay as they were.
  m.AnnounceList.push_back("http://merged/ann");
  ASSERT_EQ(TorrentFiles_SaveTorrent(dir / "out.torrent", m), 1);
  std::string out = ReadFile(dir / "out.torrent");
  EXPECT_NE(out.find(S("info") + info), std::string::npos);
  TorrentMeta back;
  ASSERT_EQ(TorrentFiles_LoadTorrent(dir / "out.torrent", back), 1);
  // The expected hash is taken over the original text, including the leading zero in i040000e;
  // normalizing it to i40000e would change the result.
  EXPECT_EQ(back.InfoHash, Sha1Hex(info));
  EXPECT_EQ(back.AnnounceList, (std::vector<std::string>{"http://a/ann", "udp://b", "http://merged/ann"}));
  // Tiers merged into one; creation date 0 and the encoding written.
  EXPECT_NE(out.find(S("announce-list") + "ll" + S("http://a/ann") + S("udp://b") + S("http://merged/ann") + "ee"),
            std::string::npos);
  EXPECT_NE(out.find(S("creation date") + I(0) + S("encoding") + S("UTF-8")), std::string::npos);
}

// Pins the exact output for both layouts. In the multi-file one, the empty announce entry, the
// empty name and the zero-length file are all written out, not dropped.
TEST(TorrentWriter, GoldenBytesFromFields) {
  TorrentMeta m;
  m.Announce = "http://t/a";
  m.AnnounceList = {"http://t/a", ""};
  m.CreationDate = 7;
  m.MultiFile = 1;
  m.Name = "";
  m.PieceLength = 16384;
  // The first file is "d/f" with 5 bytes: the path is written as a list of components, pl1:d1:fe
  // after "4:path".
  m.Files = {MetaFile{5, {"d", "f"}}, MetaFile{0, {"g"}}};
  PieceHash ph;
  ph.Bytes.fill('h');
  m.Pieces = {ph};
  m.Private = 1;
  m.Publisher = "p";
  const std::string expect =
      "d8:announce10:http://t/a13:announce-listll10:http://t/a0:ee13:creation datei7e8:encoding5:UTF-8"
      "4:infod5:filesld6:lengthi5e4:pathl1:d1:feed6:lengthi0e4:pathl1:geee4:name0:12:piece lengthi16384e"
      "6:pieces20:hhhhhhhhhhhhhhhhhhhh7:privatei1ee9:publisher1:pe";
  EXPECT_EQ(TorrentFiles_EncodeTorrent(m), expect);

  // With no announce data set, both announce keys are absent, while the creation date is still
  // written as 0. The name "a" comes from the file path, as Name is not set here.
  TorrentMeta single;
  single.PieceLength = 16384;
  single.Files = {MetaFile{3, {"a"}}};
  single.Pieces = {ph};
  EXPECT_EQ(TorrentFiles_EncodeTorrent(single),
            "d13:creation datei0e8:encoding5:UTF-84:infod6:lengthi3e4:name1:a12:piece lengthi16384e"
            "6:pieces20:hhhhhhhhhhhhhhhhhhhhee");
}

TEST(TorrentWriter, CanonicalInfoRebuiltByteForByte) {
  // "private" sorts after "pieces", so the input is already in canonical order and a rebuild can
  // match it byte for byte.
  std::string info = SingleInfo("a.bin", 40000, S("private") + I(1));
  TorrentMeta m;
  ASSERT_EQ(TorrentFiles_DecodeTorrent(Torrent(info), m), 1);
  m.RawInfo.clear();  // rebuilt from the fields
  std::string out = TorrentFiles_EncodeTorrent(m);
  EXPECT_NE(out.find(S("info") + info), std::string::npos);
}

TEST(TorrentWriter, RefusesAMetaWithoutFilesOrPieces) {
  Scratch dir;
  // Existing content lets the test see whether a refused save truncated or replaced the target.
  WriteFile(dir / "keep.torrent", "old");
  TorrentMeta stub;  // what a loader stub holds: a hash and a size only
  stub.InfoHash = std::string(40, 'a');
  stub.TotalSize = 100;
  EXPECT_EQ(TorrentFiles_SaveTorrent(dir / "keep.torrent", stub), 0);
  // Now a file is present but there are still no pieces, so the second refusal rests on the
  // missing pieces alone.
  stub.Files = {MetaFile{100, {"a"}}};
  EXPECT_EQ(TorrentFiles_SaveTorrent(dir / "keep.torrent", stub), 0);
  EXPECT_EQ(ReadFile(dir / "keep.torrent"), "old");
}

TEST(TorrentWriter, AnsiTorrentReadsBackWithTheSameNames) {
  Scratch dir;
  // These four bytes are not valid UTF-8. The name has to be converted for display, yet the bytes
  // in the info dictionary must not change, or the hash would.
  std::string info = SingleInfo("\xD2\xE5\xF1\xF2");  // CP1251
  WriteFile(dir / "in.torrent", Torrent(info, S("encoding") + S("ansi")));
  TorrentMeta m;
  ASSERT_EQ(TorrentFiles_LoadTorrent(dir / "in.torrent", m), 1);
  m.Publisher = "Издатель";
  ASSERT_EQ(TorrentFiles_SaveTorrent(dir / "out.torrent", m), 1);
  TorrentMeta back;
  ASSERT_EQ(TorrentFiles_LoadTorrent(dir / "out.torrent", back), 1);
  // An equal hash shows the info bytes survived; the two checks after it show that the CP1251 name
  // and the UTF-8 publisher still read correctly from one file.
  EXPECT_EQ(back.InfoHash, m.InfoHash);
  EXPECT_EQ(back.Files[0].Path[0], "Тест");
  EXPECT_EQ(back.Publisher, "Издатель");
}
