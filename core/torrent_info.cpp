/*
 * Encodes the registered torrents and all-time totals into one checksummed byte string, and
 * rebuilds the program's lists from it. TorrentInfo_Encode and TorrentInfo_Decode work on bytes
 * alone; Misc_SaveTorrentInfo and Misc_LoadTorrentInfo add files, locks and list rows around them.
 * PutRecord and DecodeRecord must handle the same fields in the same order, since the format
 * carries no field names. A CRC over the whole file decides whether it is used at all, and a CRC
 * per record decides whether that single torrent is kept. The load falls back to the backup, which
 * the save refreshes only from a sound earlier file.
 */
#include "core/torrent_info.h"

#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>

#include "core/globals.h"
#include "core/misc.h"
#include "common/ids.h"
#include "platform/files.h"
#include "platform/hash.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "platform/ui/ui.h"

// Put and Get copy raw memory, so the byte order of the machine becomes the byte order of the
// file.
static_assert(std::endian::native == std::endian::little, "the file is little-endian");

namespace {

constexpr int64_t kMaxFileSize = 9999999;
// A count of 10000 is itself refused by both save and load, so 9999 torrents is the most a file
// can hold.
constexpr int32_t kMaxRecords = 10000;
// The seven statistics fields add up to this: 8 + 8 + 4 + 4 + 8 + 4 + 4 = 40.
constexpr int32_t kStatsLength = 40;
constexpr size_t kPrefixLength = 10;  // "?Portable\"

// ---- writing ----------------------------------------------------------------------------
template <typename T>
void Put(std::string& out, T v) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  out.append(b, sizeof(T));
}

void PutText(std::string& out, std::string_view text) {
  Put<int32_t>(out, static_cast<int32_t>(text.size()));
  out.append(text);
}

// With program folder "/opt/app/", the path "/opt/app/files/a/" is stored as "?Portable\files/a/".
// DecodeRecord puts the program folder of the loading run in front again, so the saved path
// follows the program when it is moved.
std::string PortablePath(const std::string& path, const std::string& programDir) {
  if (!programDir.empty() && path.compare(0, programDir.size(), programDir) == 0)
    return kPortablePrefix + path.substr(programDir.size());
  return path;
}

// The first element with this key wins; a torrent without one is saved with progress 0.
int16_t ProgressOf(const std::list<GuiProgressItem>& progress, const std::string& key) {
  for (const GuiProgressItem& p : progress)
    if (p.Key == key) return p.Progress;
  return 0;
}

void PutRecord(std::string& out, const TorrentEntry& e, int16_t progress,
               const std::string& programDir) {
  // It is built first because the length and the CRC stand before it in the file and depend on it.
  std::string body;  // everything after RecordLength and Crc
  PutText(body, e.Content.TorrentFileName);
  PutText(body, e.Meta.InfoHash);
  PutText(body, e.DisplayName);
  PutText(body, e.Label);
  PutText(body, PortablePath(e.Content.SavePath, programDir));
  Put<int32_t>(body, kStatsLength);
  Put<int64_t>(body, e.Stats.Downloaded);
  Put<int64_t>(body, e.Stats.Uploaded);
  Put<int32_t>(body, e.Stats.DownLimit);
  Put<int32_t>(body, e.Stats.UpLimit);
  Put<int64_t>(body, e.Stats.Wasted);
  Put<int32_t>(body, e.Stats.Eta);
  Put<float>(body, e.Stats.Ratio);
  // The stored N is one less than the array size. 20 pieces need ceil(20 / 8) + 1 = 4 bytes, so N
  // is 3 and 4 bytes follow; an empty array gives N = -1 and no bytes.
  Put<int32_t>(body, static_cast<int32_t>(e.Content.Bitfield.size()) - 1);
  body.append(reinterpret_cast<const char*>(e.Content.Bitfield.data()), e.Content.Bitfield.size());
  Put<int32_t>(body, e.Content.PieceCount);
  Put<int64_t>(body, e.Content.BytesDone);
  Put<int8_t>(body, e.State);
  Put<int32_t>(body, e.AddedDate);
  Put<int32_t>(body, e.ActiveTime);
  Put<int16_t>(body, progress);
  Put<int64_t>(body, e.Content.TotalSize);
  Put<int64_t>(body, e.Meta.TotalSize);
  // Written last and only when set, so its presence is recognised by bytes remaining in the
  // record.
  if (!e.RenamedFile.empty()) PutText(body, e.RenamedFile);
  // The length counts itself and the CRC, 4 bytes each: a body of 200 bytes gives 208, and the
  // next record starts 208 bytes after this one.
  Put<int32_t>(out, static_cast<int32_t>(body.size() + 8));
  Put<uint32_t>(out, plat::Crc32(body.data(), body.size()));
  out += body;
}

// ---- reading ----------------------------------------------------------------------------
template <typename T>
T Get(std::string_view data, int64_t at) {
  // There is no bounds check here, so the caller must have made sure that the bytes exist. The
  // copy is needed because fields follow each other without padding and may be unaligned.
  T v;
  std::memcpy(&v, data.data() + at, sizeof(T));
  return v;
}

// Reads the fields of one record; every read must lie inside [start, end).
class RecordReader {
 public:
  RecordReader(std::string_view data, int64_t start, int64_t end)
      : data_(data), pos_(start), end_(end) {}
  template <typename T>
  bool Read(T& v) {
    // A failed read leaves the position and the target untouched.
    if (pos_ + static_cast<int64_t>(sizeof(T)) > end_) return false;
    v = Get<T>(data_, pos_);
    pos_ += sizeof(T);
    return true;
  }
  bool Bytes(int64_t n, std::string_view& v) {
    // A negative length from the file must be stopped here, before the cast to size_t turns it
    // into a huge one.
    if (n < 0 || pos_ + n > end_) return false;
    // The view points into the file buffer, so it is valid only as long as that buffer lives.
    v = data_.substr(static_cast<size_t>(pos_), static_cast<size_t>(n));
    pos_ += n;
    return true;
  }
  // An i32 length (at least `minLength`) and that many bytes.
  bool Text(int32_t minLength, std::string_view& v) {
    int32_t n = 0;
    return Read(n) && n >= minLength && Bytes(n, v);
  }
  bool AtEnd() const { return pos_ >= end_; }

 private:
  std::string_view data_;
  int64_t pos_;
  int64_t end_;
};

std::string UpToNul(std::string_view bytes) {
  // Without a NUL, find returns npos and the whole text is taken.
  size_t nul = bytes.find('\0');
  return std::string(bytes.substr(0, nul));
}

std::string Utf8Text(std::string_view bytes) { return plat::Utf8Sanitize(bytes); }

// A kept copy lives directly in SysFilesDir; a name that would point elsewhere is refused.
bool PlainName(const std::string& name) {
  return name != "." && name != ".." && name.find('/') == std::string::npos;
}

// One record at [p, p + r); false when it is skipped.
bool DecodeRecord(std::string_view data, int64_t p, int64_t r, const std::string& programDir,
                  const std::function<bool(const std::string&)>& keptCopyUsable,
                  TorrentInfoItem& item) {
  // The caller guarantees r >= 8, so the checksummed length r - 8 cannot be negative.
  if (plat::Crc32(data.data() + p + 8, static_cast<size_t>(r - 8)) != Get<uint32_t>(data, p + 4))
    return false;
  RecordReader in(data, p + 8, p + r);
  std::string_view text;
  if (!in.Text(1, text)) return false;
  std::string fileName = Utf8Text(text);
  // Without its kept copy a torrent is not restored, so the record is dropped before anything else
  // is decoded.
  if (fileName.empty() || !PlainName(fileName) || !keptCopyUsable(fileName)) return false;

  TorrentEntry& e = item.Entry;
  e = TorrentEntry{};
  e.Content.TorrentFileName = fileName;
  if (!in.Text(1, text)) return false;
  // An empty result leaves the field at its default and does not reject the record; the name and
  // the save folder below behave the same way.
  if (std::string key = UpToNul(text); !key.empty()) e.Meta.InfoHash = key;
  if (!in.Text(1, text)) return false;
  if (std::string name = Utf8Text(text); !name.empty()) e.DisplayName = name;
  if (!in.Text(0, text)) return false;
  e.Label = Utf8Text(text);
  if (!in.Text(1, text)) return false;
  if (std::string path = Utf8Text(text); !path.empty()) {
    if (path.compare(0, kPrefixLength, kPortablePrefix) == 0)
      path = programDir + path.substr(kPrefixLength);
    e.Content.SavePath = path;
  }

  int32_t statsLength = 0;
  // Another length would mean another set of fields, and everything after it would be read from
  // the wrong place.
  if (!in.Read(statsLength) || statsLength != kStatsLength) return false;
  if (!in.Read(e.Stats.Downloaded) || !in.Read(e.Stats.Uploaded) || !in.Read(e.Stats.DownLimit) ||
      !in.Read(e.Stats.UpLimit) || !in.Read(e.Stats.Wasted) || !in.Read(e.Stats.Eta) ||
      !in.Read(e.Stats.Ratio))
    return false;

  int32_t n = 0;
  // The sum is formed in 64 bits because N + 1 would overflow an int32_t at its largest value.
  if (!in.Read(n) || n < -1 || !in.Bytes(int64_t{n} + 1, text)) return false;
  // The empty array comes back as a single zero byte, so the spare last byte is present after a
  // load.
  if (n == -1)
    e.Content.Bitfield.assign(1, 0);
  else
    e.Content.Bitfield.assign(text.begin(), text.end());

  int16_t progress = 0;
  if (!in.Read(e.Content.PieceCount) || !in.Read(e.Content.BytesDone) || !in.Read(e.State) ||
      !in.Read(e.AddedDate) || !in.Read(e.ActiveTime) || !in.Read(progress) ||
      !in.Read(e.Content.TotalSize) || !in.Read(e.Meta.TotalSize))
    return false;
  item.Progress = progress < 0 ? 0 : progress;

  // The optional renamed file: ignored (the record still counts) when it does not fit or is not
  // a plain file name.
  if (!in.AtEnd() && in.Text(1, text)) {
    std::string renamed = Utf8Text(text);
    if (plat::IsValidFileName(renamed)) e.RenamedFile = renamed;
  }
  return true;
}

std::atomic<bool (*)(const std::string&, std::string_view)> g_write{nullptr};

bool WriteFile(const std::string& path, std::string_view data) {
  // The pointer is loaded once, so the one tested is also the one called even if the hook changes
  // in between.
  auto write = g_write.load();
  return write ? write(path, data) : plat::WriteFileAtomic(path, data);
}

}  // namespace

std::string TorrentInfo_Encode(const std::list<TorrentEntry>& torrents,
                               const std::list<GuiProgressItem>& progress, int64_t downloaded,
                               int64_t uploaded, const std::string& programDir) {
  // With no torrents the result is 32 + 8 + 8 + 4 + 4 = 56 bytes, the last four being the CRC.
  std::string out(32, '\0');
  Put<int64_t>(out, downloaded);
  Put<int64_t>(out, uploaded);
  Put<int32_t>(out, static_cast<int32_t>(torrents.size()));
  for (const TorrentEntry& e : torrents)
    PutRecord(out, e, ProgressOf(progress, e.Meta.InfoHash), programDir);
  Put<uint32_t>(out, plat::Crc32(out.data(), out.size()));
  return out;
}

bool TorrentInfo_IsSound(std::string_view file) {
  if (file.size() < 4 || static_cast<int64_t>(file.size()) > kMaxFileSize) return false;
  return plat::Crc32(file.data(), file.size() - 4) == Get<uint32_t>(file, file.size() - 4);
}

bool TorrentInfo_Decode(std::string_view file, const std::string& programDir,
                        const std::function<bool(const std::string&)>& keptCopyUsable,
                        TorrentInfoContents& out) {
  if (!TorrentInfo_IsSound(file)) return false;
  out = TorrentInfoContents{};
  // A tiny file still "has" a header: missing bytes read as zeros.
  std::string header(file.substr(0, 52));
  // The header ends at 32 + 8 + 8 + 4 = 52, where the first record starts.
  header.resize(52, '\0');
  out.Downloaded = Get<int64_t>(header, 32);
  out.Uploaded = Get<int64_t>(header, 40);
  int32_t count = Get<int32_t>(header, 48);
  // The totals are still delivered, only without torrents. A negative count ends the same way
  // because the loop never runs.
  if (count >= kMaxRecords) return true;

  // Records must end before the four CRC bytes at the end of the file.
  const int64_t d = static_cast<int64_t>(file.size()) - 4;
  int64_t p = 52;
  for (int32_t i = 0; i < count; ++i) {
    if (p + 4 > d) break;
    int64_t r = Get<int32_t>(file, p);
    // A bad length hides where the next record starts, so reading stops and keeps what was
    // accepted so far. The lower limit also ensures that p moves forward.
    if (r < 8 || p + r > d) break;
    TorrentInfoItem item;
    // A rejected record costs only that torrent: its length is still usable to reach the next one.
    if (DecodeRecord(file, p, r, programDir, keptCopyUsable, item)) out.Items.push_back(std::move(item));
    p += r;
  }
  return true;
}

int Misc_SaveTorrentInfo() {
  if (!plat::TryLockRepeated(TorrentInfoMutex, 80, 10)) return 0;
  // Takes over the lock already held, so every return below releases it.
  std::unique_lock<plat::Mutex> infoLock(TorrentInfoMutex, std::adopt_lock);
  const std::string dat = SysFilesDir + "TorrentInfo.dat";
  const std::string backup = dat + "bk";

  std::string old;
  // The old file is checked before it is replaced, so a damaged one never overwrites a good
  // backup.
  bool oldSound = plat::ReadWholeFile(dat, 1, kMaxFileSize, old) == plat::ReadResult::Ok &&
                  TorrentInfo_IsSound(old);

  std::string bytes;
  {
    // The list and progress locks are held only while the bytes are built, not during the disk
    // writes. The load takes these two in the same order.
    if (!plat::TryLockRepeated(TorrentListMutex, 80, 10)) return 0;
    std::unique_lock<plat::Mutex> listLock(TorrentListMutex, std::adopt_lock);
    // The add threads append to GuiProgressList under its own lock only.
    if (!plat::TryLockRepeated(GuiProgressMutex, 80, 10)) return 0;
    std::unique_lock<plat::Mutex> progressLock(GuiProgressMutex, std::adopt_lock);
    // A file the loader would refuse (or read no torrent from) is no save at all.
    if (Torrents.size() >= static_cast<size_t>(kMaxRecords)) return 0;
    bytes = TorrentInfo_Encode(Torrents, GuiProgressList, TotalDownloaded, TotalUploaded,
                               ProgramDir);
  }
  if (static_cast<int64_t>(bytes.size()) > kMaxFileSize) return 0;

  // The new main file replaces the old one whole or not at all; only then does the old one,
  // still in memory, become the backup. A failed backup refresh keeps the previous backup.
  if (!WriteFile(dat, bytes)) return 0;
  // The result is ignored because the main file has already been saved.
  if (oldSound) WriteFile(backup, old);
  return 1;
}

void TorrentInfo_SetWriterForTests(bool (*write)(const std::string& path, std::string_view data)) {
  g_write = write;
}

void Misc_LoadTorrentInfo() {
  const std::string dat = SysFilesDir + "TorrentInfo.dat";
  std::string file;
  bool usable = plat::ReadWholeFile(dat, 1, kMaxFileSize, file) == plat::ReadResult::Ok &&
                TorrentInfo_IsSound(file);
  if (!usable)
    usable = plat::ReadWholeFile(dat + "bk", 1, kMaxFileSize, file) == plat::ReadResult::Ok &&
             TorrentInfo_IsSound(file);
  // With neither file usable, the lists, rows and totals stay as they are.
  if (!usable) return;

  TorrentInfoContents contents;
  // Decoding and the file checks happen before the locks are taken, so other threads do not wait
  // for the disk.
  TorrentInfo_Decode(file, ProgramDir,
                     [](const std::string& name) { return plat::FileSize(SysFilesDir + name) >= 1; },
                     contents);

  std::lock_guard<plat::Mutex> listLock(TorrentListMutex);
  std::lock_guard<plat::Mutex> progressLock(GuiProgressMutex);
  std::lock_guard<plat::Mutex> rowsLock(GuiListMutex);
  Torrents.clear();
  GuiProgressList.clear();
  ui::ListClear(TorrentListView);
  TotalDownloaded = contents.Downloaded;
  TotalUploaded = contents.Uploaded;
  // Entry, progress element and row are made together so that element i, progress i and row i
  // always describe the same torrent.
  for (TorrentInfoItem& item : contents.Items) {
    GuiProgressItem progress;
    // The key is copied here because the entry is moved into Torrents below; after that, only e
    // may be read.
    progress.Key = item.Entry.Meta.InfoHash;
    progress.Progress = item.Progress;
    GuiProgressList.push_back(progress);
    Torrents.push_back(std::move(item.Entry));
    const TorrentEntry& e = Torrents.back();
    int row = ui::ListAppendRow(TorrentListView);
    ui::ListSetText(TorrentListView, row, 0, e.DisplayName);
    ui::ListSetText(TorrentListView, row, 2, Misc_FormatSize(e.Content.TotalSize, 2));
    ui::ListSetText(TorrentListView, row, 10, e.Label);
  }
}
