// Helpers of the .torrent tests: a scratch folder, bencode pieces and torrents laid out on disk.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/structures.h"
#include "platform/hash.h"
#include "platform/text.h"
#include "platform/ui/ui.h"

namespace tt {

// Owns one temporary directory for the life of the object and deletes the whole tree in the
// destructor. The stored path ends in "/", so operator/ is plain concatenation and takes a
// relative name. Keep one owner per folder: a copy would hold the same path and remove it when it
// dies.
class Scratch {
 public:
  Scratch() {
    // mkdtemp replaces the six X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/kv-torrent-XXXXXX";
    path_ = mkdtemp(tmpl);
    path_ += "/";
  }
  ~Scratch() {
    // The error_code overload reports failure without throwing, which matters because an exception
    // leaving a destructor ends the program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + rel; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& bytes) {
  // Parent folders come first because ofstream does not create them. The temporary stream below is
  // closed at the end of its statement, so a reader can open the file as soon as this returns.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline bool Exists(const std::string& path) { return std::filesystem::exists(path); }

inline std::string RandomBytes(size_t n, uint32_t seed) {
  // The output of mt19937 is fixed by the standard, so a given size and seed yield the same bytes
  // on each run.
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Bencode pieces for hand-made files.
inline std::string S(const std::string& s) { return std::to_string(s.size()) + ":" + s; }
inline std::string I(long long v) { return "i" + std::to_string(v) + "e"; }

// Joins the 20-byte SHA-1 of each L-byte slice; the last slice may be shorter. 40000 bytes with L
// 16384 are hashed as 16384, 16384 and 7232, giving 60 bytes. L must be positive or the loop would
// not advance; an empty stream gives an empty result.
inline std::string Hashes(const std::string& stream, int64_t L) {
  std::string out;
  for (int64_t at = 0; at < static_cast<int64_t>(stream.size()); at += L) {
    plat::Digest20 d = plat::Sha1Of(stream.data() + at, std::min<size_t>(L, stream.size() - at));
    out.append(reinterpret_cast<const char*>(d.data()), 20);
  }
  return out;
}

// A valid single-file info dictionary of `length` bytes with piece length 16384.
inline std::string SingleInfo(const std::string& name = "a.bin", long long length = 40000,
                              const std::string& extra = "") {
  // Rounds up to whole pieces: (40000 + 16383) / 16384 = 3, so "pieces" gets 60 filler bytes. They
  // are not hashes of any content.
  long long n = (length + 16383) / 16384;
  // Keys are in sorted order and `extra` lands after "pieces", so an added key has to sort after
  // it for the dictionary to stay canonical.
  return "d" + S("length") + I(length) + S("name") + S(name) + S("piece length") + I(16384) +
         S("pieces") + S(std::string(static_cast<size_t>(20 * n), 'x')) + extra + "e";
}

// `before` and `after` are spliced in as ready bencoded key and value pairs; nothing here sorts or
// checks them.
inline std::string Torrent(const std::string& info, const std::string& before = "",
                           const std::string& after = "") {
  return "d" + before + S("info") + info + after + "e";
}

inline std::string Sha1Hex(const std::string& s) { return plat::Sha1Hex(s); }

// Files with random content under `folder`, and the meta that describes them (no read needed).
struct DiskTorrent {
  TorrentMeta Meta;
  std::string Stream;  // all file bytes back to back
};

// `folder` must end in "/", since file names are appended to it directly. The order of `files`
// fixes the order of bytes in Stream and so the piece hashes.
inline DiskTorrent MakeDiskTorrent(const std::string& folder,
                                   const std::vector<std::pair<std::string, int64_t>>& files,
                                   int32_t pieceLength, uint32_t seed = 1) {
  DiskTorrent t;
  t.Meta.MultiFile = files.size() > 1 ? 1 : 0;
  t.Meta.Name = "t";
  t.Meta.PieceLength = pieceLength;
  for (size_t i = 0; i < files.size(); ++i) {
    // The seed moves on by the file index, so each file gets its own content while the set stays
    // reproducible.
    std::string bytes = RandomBytes(static_cast<size_t>(files[i].second), seed + static_cast<uint32_t>(i));
    WriteFile(folder + files[i].first, bytes);
    t.Stream += bytes;
    MetaFile mf;
    mf.Length = files[i].second;
    std::string rel = files[i].first;
    size_t start = 0;
    // Splits the relative path at each slash: "d/f" becomes {"d", "f"}, and a name without a slash
    // becomes a single component.
    while (true) {
      size_t slash = rel.find('/', start);
      mf.Path.push_back(rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    t.Meta.Files.push_back(mf);
  }
  // Hashing runs over the joined stream, so a piece can span the end of one file and the start of
  // the next.
  std::string h = Hashes(t.Stream, pieceLength);
  for (size_t k = 0; k < h.size(); k += 20) {
    PieceHash ph;
    std::copy_n(reinterpret_cast<const uint8_t*>(h.data()) + k, 20, ph.Bytes.begin());
    ph.Hex = plat::ToHex(ph.Bytes.data(), 20);
    t.Meta.Pieces.push_back(ph);
  }
  t.Meta.TotalSize = static_cast<int64_t>(t.Stream.size());
  // This is only a repeatable identifier made from folder and seed, not the hash of an info
  // dictionary. Two calls with the same folder and seed share it even if their file lists differ.
  t.Meta.InfoHash = Sha1Hex(folder + std::to_string(seed));
  return t;
}

// Answers every box with OK and remembers what was shown.
class RecordingPrompts : public ui::PromptService {
 public:
  struct Box {
    std::string Text, Title;
    ui::BoxIcon Icon;
  };
  int Message(const std::string& text, const std::string& title, ui::BoxIcon icon,
              ui::BoxButtons, bool) override {
    Boxes.push_back({text, title, icon});
    return ui::AnswerOk;
  }
  std::string Input(const std::string&, const std::string&, const std::string&) override { return ""; }
  std::vector<Box> Boxes;
};

// Installs a recording service and puts the former one back on exit. Nested scopes have to end in
// reverse order, or an outer service would be restored too early.
struct PromptScope {
  std::shared_ptr<RecordingPrompts> Prompts = std::make_shared<RecordingPrompts>();
  std::shared_ptr<ui::PromptService> Previous;
  PromptScope() { Previous = ui::SetPromptService(Prompts); }
  ~PromptScope() { ui::SetPromptService(Previous); }
};

}  // namespace tt
