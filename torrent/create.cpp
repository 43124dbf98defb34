/*
 * Builds a .torrent from one file or one folder. TorrentFiles_CreateTorrentThread resets the job's
 * results and runs CreateTorrent, which assembles the bencoded text in memory while it lists,
 * orders and hashes the sources. The "files" entries, the overwrite check and the hash stream are
 * made from the same item list, so its order must stay fixed once TorrentFiles_OrderFileList has
 * run. The text goes to a temporary file beside the output, which is then renamed over it.
 * Job.Abort is polled between steps and once per piece, and failures travel back as a code and a
 * path in the job.
 */
#include "torrent/create.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "core/misc.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/ui/ui.h"
#include "torrent/bencode.h"
#include "torrent/piece_hasher.h"

namespace {

// The start folder is passed in as depth 0, so depths 0 to 99 are read and a folder at depth 100
// contributes nothing.
constexpr int kMaxFolderDepth = 100;

// "/data/films/" gives "films". "/" gives an empty string, and so does a name without any slash,
// so callers must handle an empty result: CreateTorrent refuses such a folder with code 4, but
// falls back to the whole source path for a file.
std::string LastComponent(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  return path.substr(slash + 1);
}

// Keeps the trailing slash, so FolderOf(path) followed by the file name leads to the file again:
// "/data/a.bin" gives "/data/", and a bare "a.bin" gives "./".
std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

// The same file named another way (links, "..", a relative path) must still match.
std::string Canonical(const std::string& path) {
  // Falls back to the path as given when it cannot be resolved, so the result is not guaranteed to
  // be a real path.
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(path, ec);
  return ec ? path : p.string();
}

// "a/b/c.bin" gives three parts, and a name without a slash gives one. The parts become the "path"
// list of a file entry, where the separator itself is not stored.
std::vector<std::string> SplitPath(const std::string& rel) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t slash = rel.find('/', start);
    parts.push_back(rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

}  // namespace

namespace {

constexpr int kWarningImage = 37;

// One level of the walk, identified both by device and node and by real path, since LeadsBack
// compares with either.
struct OpenFolder {
  uint64_t Device = 0;
  uint64_t Node = 0;
  std::string Path;  // real path, without a trailing "/"
};

struct Walk {
  std::list<CreateFileItem>& List;
  const std::atomic<uint8_t>& Abort;
  std::vector<OpenFolder> Open;  // the folders from the start of the walk down to the one read now
  std::set<std::string> Skipped;  // links already logged: a folder reached twice logs them once
};

// A folder the walk is inside, or one that holds such a folder, would be walked again and again.
bool LeadsBack(const Walk& w, const plat::PathInfo& info, const std::string& real) {
  // The added slash limits the prefix test to whole components. With "/a/b" open, a link to "/a"
  // gives "/a/", which is a prefix, so it leads back. With "/a/bc" open, a link to "/a/b" gives
  // "/a/b/", which is not, so it may be entered.
  std::string within = real;
  if (within.empty() || within.back() != '/') within.push_back('/');
  for (const OpenFolder& o : w.Open) {
    if (o.Device == info.Device && o.Node == info.Node) return true;
    if (o.Path == real || o.Path.rfind(within, 0) == 0) return true;
  }
  return false;
}

constexpr const char* kLinkLoops = "она ведёт в папку, внутри которой сама лежит.";
constexpr const char* kLinkGone = "то, на что она указывает, не найдено.";
constexpr const char* kLinkSpecial = "она указывает не на файл и не на папку.";

void SkipLink(Walk& w, const std::string& path, const char* why) {
  // The insert fails for a path that is already in the set, which keeps the log to one line per
  // link in a walk.
  if (!w.Skipped.insert(path).second) return;
  Misc_Log("Создание торрента.  Ссылка '" + path + "' пропущена: " + why, kWarningImage);
}

void Scan(Walk& w, const std::string& folder, const std::string& prefix, int depth);

// `real` is the folder's real path; through a link the walk goes on there, so a loop is told
// by path as well as by identity.
void EnterFolder(Walk& w, const std::string& real, const plat::PathInfo& info,
                 const std::string& prefix, int depth) {
  // Trailing slashes go because LeadsBack compares the stored path with one that has none; a lone
  // "/" stays as it is.
  std::string path = real;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // Open works as a stack: the folder must be on it before Scan looks at its children, and must
  // leave it afterwards. A folder that was left can therefore be entered again through another
  // link, which is a repeat and not a loop.
  w.Open.push_back(OpenFolder{info.Device, info.Node, path});
  Scan(w, real, prefix, depth);
  w.Open.pop_back();
}

void Scan(Walk& w, const std::string& folder, const std::string& prefix, int depth) {
  if (w.Abort.load()) return;
  if (depth >= kMaxFolderDepth) return;
  std::string dir = folder;
  if (dir.empty() || dir.back() != '/') dir.push_back('/');
  std::vector<plat::FolderItem> items;
  // A folder that cannot be listed is left out without a log line or an error, and the walk goes
  // on with its siblings.
  if (!plat::ListFolder(dir, items)) return;
  for (const plat::FolderItem& it : items) {
    if (w.Abort.load()) return;
    const std::string path = dir + it.Name;
    if (it.Kind == 0) {
      // `prefix` is the path inside the torrent, while `dir` is the path on disk; they differ once
      // a link has been followed. Putting items at the front gives the reverse order that
      // TorrentFiles_OrderFileList starts from.
      w.List.push_front(CreateFileItem{prefix + it.Name, it.Size});
    } else if (it.Kind == 1) {
      // The folder being read is already a real path and this item is not a link, so `path` can be
      // passed on without Canonical.
      const plat::PathInfo info = plat::LookUp(path);
      if (!LeadsBack(w, info, path)) EnterFolder(w, path, info, prefix + it.Name + "/", depth + 1);
    } else if (it.Link) {
      // Linked data goes in under the link's name, as the user laid the folder out.
      const plat::PathInfo target = plat::LookUp(path);
      if (target.Kind == -1) {
        // Links that lead round to each other never reach a target: a loop, not a loss.
        SkipLink(w, path, target.Loop ? kLinkLoops : kLinkGone);
      } else if (target.Kind == 0) {
        // The size comes from the target, because the item's own size describes the link and the
        // hash stream needs the length of the data.
        w.List.push_front(CreateFileItem{prefix + it.Name, target.Size});
      } else if (target.Kind == 1) {
        // The walk continues at the target's real path, so links found further down are again
        // compared with real paths in Open.
        const std::string real = Canonical(path);
        if (LeadsBack(w, target, real))
          SkipLink(w, path, kLinkLoops);
        else
          EnterFolder(w, real, target, prefix + it.Name + "/", depth + 1);
      } else {
        // A pipe or a device has no data to hash; a link to one is named in the log, as the
        // other links left out are.
        SkipLink(w, path, kLinkSpecial);
      }
    }
  }
}

}  // namespace

void TorrentFiles_ScanFolder(const std::string& folder, const std::string& prefix, int depth,
                             std::list<CreateFileItem>& list, const std::atomic<uint8_t>& abort) {
  if (abort.load()) return;
  Walk w{list, abort, {}, {}};
  // The start folder goes through EnterFolder like the others, so it is on the Open stack too and
  // a link back to it or to one of its parents is recognised.
  const plat::PathInfo self = plat::LookUp(folder);
  if (self.Kind != 1) return;
  EnterFolder(w, Canonical(folder), self, prefix, depth);
}

// Expects the reversed list of the walk. Moving each subfolder file to the front reverses those
// files once more, while the others keep their order. Visiting a, s/b, s/c, d leaves the list d,
// s/c, s/b, a, which becomes s/b, s/c, d, a.
void TorrentFiles_OrderFileList(std::list<CreateFileItem>& list) {
  if (list.size() < 2) return;
  auto it = std::next(list.begin());
  while (it != list.end()) {
    // The successor is taken before the splice, since afterwards `it` stands at the front and its
    // next element would be one already handled.
    auto following = std::next(it);
    if (it->RelPath.find('/') != std::string::npos) list.splice(list.begin(), list, it);
    it = following;
  }
}

int64_t TorrentFiles_SumFileSizes(const std::list<CreateFileItem>& list) {
  int64_t sum = 0;
  for (const CreateFileItem& f : list) sum += f.Size;
  return sum;
}

// Takes the smallest length whose whole-piece count stays within the row's limit. For 100000000
// bytes, 65536 gives 1525 pieces, above 1000, and 131072 gives 762, so 131072 is chosen. Totals
// beyond the last row get 67108864.
int32_t TorrentFiles_ChoosePieceLength(int64_t total) {
  if (total <= 0) return 65536;
  struct Row {
    int64_t length;
    int64_t most;
  };
  static constexpr Row rows[] = {
      {65536, 1000},    {131072, 1000},   {262144, 1000},   {524288, 1000},
      {1048576, 1000},  {2097152, 1000},  {4194304, 4000},  {8388608, 4000},
      {16777216, 8000}, {33554432, 10000},
  };
  for (const Row& r : rows)
    if (total / r.length <= r.most) return static_cast<int32_t>(r.length);
  return 67108864;
}

int TorrentFiles_HashPieces(int32_t pieceLength, const std::string& baseFolder,
                            const std::list<CreateFileItem>& list, std::vector<std::string>& digests,
                            const std::function<void(const std::string&, float)>& progress,
                            const std::atomic<uint8_t>& abort) {
  // The digests are filled as the pieces finish, so after a return of 0 the vector may hold the
  // first part of them; callers must go by the return value.
  digests.clear();
  if (pieceLength <= 0) return 0;
  std::string base = baseFolder;
  if (!base.empty() && base.back() != '/') base.push_back('/');
  std::vector<StreamFile> stream;
  int64_t offset = 0;
  for (const CreateFileItem& f : list) {
    if (f.Size < 0) return 0;
    // Each file begins where the previous one ended, with no padding, so a piece may span several
    // files. Sizes 100 and 50 get the offsets 0 and 100.
    stream.push_back(StreamFile{base + f.RelPath, offset, f.Size});
    offset += f.Size;
  }
  const int64_t total = offset;
  const double step = 100.0 / (static_cast<double>(total) / pieceLength);
  double percent = 0;
  if (progress) progress(std::string(), 0);
  if (total > 0) {
    PieceHasher hasher(stream, pieceLength, total);
    digests.reserve(static_cast<size_t>(hasher.PieceCount()));
    for (int64_t i = 0; i < hasher.PieceCount(); ++i) {
      if (abort.load()) return 0;
      plat::Digest20 d{};
      if (hasher.Take(i, d) != PieceHashed) return 0;
      digests.emplace_back(reinterpret_cast<const char*>(d.data()), d.size());
      percent += step;
      if (progress) {
        // The file shown is the one holding the piece's last byte. With files of 100 and 50 bytes
        // and a piece length of 64, piece 1 ends at byte 127, in the second file; the last piece
        // is cut to the total and ends at 149.
        int64_t end = std::min<int64_t>((i + 1) * static_cast<int64_t>(pieceLength), total) - 1;
        progress(stream[hasher.FileAt(end)].Path, static_cast<float>(percent));
      }
    }
  }
  if (abort.load()) return 0;
  if (progress) progress(std::string(), 100);
  return 1;
}

std::string TorrentFiles_CreateErrorText(int code, const std::string& path) {
  switch (code) {
    case 1: return "Не найдена папка с файлами.\n" + path;
    case 2: return "Не найден добавляемый файл.\n" + path;
    case 3: return "Ошибка выделения памяти под SHA1 хеш.";
    case 4:
      return "Ошибка в пути к папке с файлами.\nВНИМАНИЕ! Нельзя указывать в раздаче корневую "
             "папку диска!\n" + path;
    case 5: return "Выбранные файлы или папки пустые!\nВыберите другое место с файлами.";
    case 6: return "Ошибка при добавлении элемента в список!\nВозможно заканчивается свободная память.";
    case 7: return "Выбранный файл пустой (0 байт)!\nВыберите другй файл.";
    case 8: return "Отсутствуют SHA1 хеши файлов.";
    case 9: return "Ошибка при генерации SHA1 хешей файлов.";
    case 10: return "Не удалось создать torrent-файл.\n" + path;
    case kCreateOverwritesSource:
      return "Торрент-файл нельзя сохранить вместо одного из файлов, из которых он создаётся.\n" +
             path;
    default: return std::string();
  }
}

// The title of the caller comes first and is joined by a dash; with an empty title the box shows
// just the fixed text.
void TorrentFiles_ShowCreateError(int code, const std::string& path, const std::string& title) {
  if (code <= 0) return;
  std::string boxTitle = title;
  if (!boxTitle.empty()) boxTitle += " —  ";
  boxTitle += "создание torrent-файла.";
  ui::MessageBox(TorrentFiles_CreateErrorText(code, path), boxTitle, ui::BoxIcon::Warning);
}

namespace {

// An empty value drops the key as well, so no key is left without its value.
void WriteKeyText(std::string& out, const char* key, const std::string& value) {
  if (value.empty()) return;
  Bencode_WriteString(out, key);
  Bencode_WriteString(out, value);
}

// Node numbers are unique only within one device, so both values have to agree.
bool SameFile(const plat::PathInfo& a, const plat::PathInfo& b) {
  return a.Device == b.Device && a.Node == b.Node;
}

// Whether the output names one of the source files by any name: a hard link, a link to it,
// another spelling. The rename would put the torrent in its place. An output that does not
// exist yet cannot.
bool OverwritesSource(const std::string& output, const std::string& base,
                      const std::list<CreateFileItem>& items) {
  const plat::PathInfo target = plat::LookUp(output);
  if (target.Kind == -1) return false;
  for (const CreateFileItem& f : items) {
    const plat::PathInfo source = plat::LookUp(base + f.RelPath);
    if (source.Kind != -1 && SameFile(target, source)) return true;
  }
  return false;
}

int CreateTorrent(TorrentCreateJob& job, std::string& part, plat::File& file) {
  const std::string output = job.OutputPath;
  const std::string source = job.SourcePath;
  const bool folder = job.IsFolder == 1;
  // Returns 0 so that a caller can record the code and leave in a single return statement.
  auto fail = [&](int code, const std::string& path) {
    job.ErrorCode = static_cast<uint8_t>(code);
    job.ErrorPath = path;
    return 0;
  };
  if (folder) {
    if (!plat::IsFolder(source)) return fail(1, source);
  } else if (plat::FileSize(source) < 0) {
    return fail(2, source);
  }

  // The temporary file is made only once the sources are listed: in the source folder the walk
  // would list it too.
  std::string out = "d";
  // Bencoded dictionaries need their keys in sorted order, and the text is appended straight
  // through. A new key must therefore be written at its sorted place, both out here and inside
  // "info", where files or length, name, piece length, pieces and private follow each other.
  if (!job.Trackers.empty()) {
    Bencode_WriteString(out, "announce");
    Bencode_WriteString(out, job.Trackers.front());
  }
  // With a single tracker "announce" is enough. Otherwise "ll" opens the list and its one tier,
  // which holds all trackers, the first included, and "ee" closes both.
  if (job.Trackers.size() >= 2) {
    Bencode_WriteString(out, "announce-list");
    out.append("ll");
    for (const std::string& t : job.Trackers) Bencode_WriteString(out, t);
    out.append("ee");
  }
  WriteKeyText(out, "comment", job.Comment);
  WriteKeyText(out, "created by", job.CreatedBy);
  Bencode_WriteString(out, "creation date");
  Bencode_WriteInteger(out, plat::UtcNowSeconds());
  Bencode_WriteString(out, "encoding");
  Bencode_WriteString(out, "UTF-8");
  Bencode_WriteString(out, "info");
  out.push_back('d');
  // Leaves without calling fail, so ErrorCode stays 0 and TorrentFiles_ShowCreateError would show
  // nothing for this abort.
  if (job.Abort.load()) return 0;

  std::list<CreateFileItem> items;
  std::string base;
  if (!folder) {
    int64_t size = plat::FileSize(source);
    // The size is read again here: 0 means an empty file (code 7), and a negative value means it
    // can no longer be found (code 2).
    if (size <= 0) return fail(size == 0 ? 7 : 2, source);
    std::string name = LastComponent(source);
    if (name.empty()) name = source;
    Bencode_WriteString(out, "length");
    Bencode_WriteInteger(out, size);
    Bencode_WriteString(out, "name");
    Bencode_WriteString(out, name);
    items.push_back(CreateFileItem{name, size});
    base = FolderOf(source);
  } else {
    std::string name = LastComponent(source);
    // "." or ".." would name a torrent that no reader accepts.
    if (name.empty() || name == "." || name == "..") return fail(4, source);
    if (job.Progress) job.Progress("Сбор информации о файлах.", 0);
    base = Canonical(source);
    if (base.empty() || base.back() != '/') base.push_back('/');
    TorrentFiles_ScanFolder(base, std::string(), 0, items, job.Abort);
    TorrentFiles_OrderFileList(items);
    if (job.Abort.load()) return 0;
    // A folder holding nothing but empty files is refused as well, since there would be no bytes
    // to hash.
    if (items.empty() || TorrentFiles_SumFileSizes(items) < 1) return fail(5, std::string());
    Bencode_WriteString(out, "files");
    out.push_back('l');
    for (const CreateFileItem& f : items) {
      out.push_back('d');
      Bencode_WriteString(out, "length");
      Bencode_WriteInteger(out, f.Size);
      Bencode_WriteString(out, "path");
      out.push_back('l');
      for (const std::string& c : SplitPath(f.RelPath)) Bencode_WriteString(out, c);
      out.append("ee");
    }
    out.push_back('e');
    Bencode_WriteString(out, "name");
    Bencode_WriteString(out, name);
  }

  // Needs the finished item list and must come before the temporary file is created, so that a
  // refusal leaves the disk untouched.
  if (OverwritesSource(output, base, items)) return fail(kCreateOverwritesSource, output);
  // A name of its own: a file or link already beside the output is never written or followed.
  if (!file.CreateUnique(output, ".part", part)) return fail(10, output);

  const int64_t total = TorrentFiles_SumFileSizes(items);
  const int32_t pieceLength =
      job.PieceLength >= 16384 ? job.PieceLength : TorrentFiles_ChoosePieceLength(total);
  if (job.Abort.load()) return 0;
  Bencode_WriteString(out, "piece length");
  Bencode_WriteInteger(out, pieceLength);
  Bencode_WriteString(out, "pieces");
  std::vector<std::string> digests;
  if (TorrentFiles_HashPieces(pieceLength, base, items, digests, job.Progress, job.Abort) == 0)
    return fail(9, std::string());
  if (digests.empty()) return fail(8, std::string());
  std::string joined;
  joined.reserve(digests.size() * 20);
  for (const std::string& d : digests) joined += d;
  Bencode_WriteString(out, joined);
  if (job.Abort.load()) return 0;
  // Written inside "info", so the flag is part of the data the info hash is computed from, unlike
  // the publisher keys further down.
  if (job.Private == 1) {
    Bencode_WriteString(out, "private");
    Bencode_WriteInteger(out, 1);
  }
  out.push_back('e');
  WriteKeyText(out, "publisher", job.Publisher);
  WriteKeyText(out, "publisher-url", job.PublisherUrl);
  out.push_back('e');

  // The complete text is written and synced before the rename, so the output name does not come to
  // stand for a half-written file.
  if (file.WriteAt(0, out.data(), static_cast<int64_t>(out.size())) !=
          static_cast<int64_t>(out.size()) ||
      !file.Sync())
    return fail(10, output);
  // The file is still open here: if the rename fails, the caller needs the handle to tell through
  // IsAt whether the temporary name still leads to this file before deleting it.
  if (!plat::RenameFile(part, output)) return fail(10, output);
  file.Close();
  return 1;
}

}  // namespace

int TorrentFiles_CreateTorrentThread(TorrentCreateJob& job) {
  if (job.Progress) job.Progress(std::string(), 0);
  job.ErrorCode = 0;
  job.ErrorPath.clear();
  job.Result = 0;
  job.Abort = 0;
  std::string part;  // the temporary file, once this creation has made it
  plat::File file;
  int result = 0;
  try {
    result = CreateTorrent(job, part, file);
  } catch (const std::bad_alloc&) {
    job.ErrorCode = 6;
    result = 0;
  }
  // Only the file made here goes, and only while that name still leads to it.
  if (result != 1 && !part.empty() && file.IsAt(part)) plat::DeleteFile(part);
  file.Close();
  job.Result = static_cast<uint8_t>(result);
  return result;
}

bool TorrentFiles_StartCreateThread(const std::shared_ptr<TorrentCreateJob>& job, plat::Thread& thread) {
  // The lambda holds its own reference, which keeps the job alive until the thread procedure has
  // finished with it.
  std::shared_ptr<TorrentCreateJob> owned = job;
  return thread.Start([owned] { TorrentFiles_CreateTorrentThread(*owned); }, plat::Priority::Normal);
}
