// kvtorrent: reads, checks, rewrites and creates .torrent files with the client's own code.
//
//   kvtorrent show FILE                  one "key value" line per field, files as "file LEN PATH"
//   kvtorrent check FILE SAVE_FOLDER     checks the data (a multi-file torrent lies in
//                                        SAVE_FOLDER/<name>/) and prints the verified bytes
//   kvtorrent rewrite FILE OUT           writes FILE again through the writer
//   kvtorrent create [-d] [-t URL]... [-l LEN] [-c COMMENT] [-b CREATED_BY] [-p] SOURCE OUT
//                                        -d: SOURCE is a folder
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/structures.h"
#include "torrent/create.h"
#include "torrent/data_check.h"
#include "torrent/file_table.h"
#include "torrent/torrent_files.h"

namespace {

void Line(const char* key, const std::string& value) { std::printf("%s %s\n", key, value.c_str()); }

// Returns 1 with meta filled, or prints the reader's code and text and returns 0, on which each
// caller here exits with 1.
int Load(const char* path, TorrentMeta& meta) {
  if (TorrentFiles_LoadTorrent(path, meta) == 1) return 1;
  std::printf("code %d\n", meta.ErrorCode);
  std::printf("error %s", TorrentFiles_LoadErrorText(meta.ErrorCode).c_str());
  return 0;
}

int Show(const char* path) {
  TorrentMeta meta;
  if (!Load(path, meta)) return 1;
  // On failure Load prints its own "code" line, so a script can tell the outcome from the first
  // line in both cases.
  Line("code", "0");
  Line("infohash", meta.InfoHash);
  // A single-file torrent is named by the first path part of its file entry.
  Line("name", meta.MultiFile ? meta.Name : meta.Files[0].Path[0]);
  Line("multifile", std::to_string(meta.MultiFile));
  Line("piece_length", std::to_string(meta.PieceLength));
  Line("piece_count", std::to_string(meta.Pieces.size()));
  Line("total_size", std::to_string(meta.TotalSize));
  Line("private", std::to_string(meta.Private));
  Line("creation_date", std::to_string(meta.CreationDate));
  // Optional texts are left out when empty, so a missing key means an empty field.
  if (!meta.Announce.empty()) Line("announce", meta.Announce);
  for (const std::string& t : meta.AnnounceList) Line("tracker", t);
  if (!meta.Comment.empty()) Line("comment", meta.Comment);
  if (!meta.CreatedBy.empty()) Line("created_by", meta.CreatedBy);
  for (const MetaFile& f : meta.Files) {
    std::string p;
    for (const std::string& c : f.Path) p += (p.empty() ? "" : "/") + c;
    std::printf("file %lld %s\n", static_cast<long long>(f.Length), p.c_str());
  }
  return 0;
}

// Exits with 0 when the verified bytes equal the total size, 2 when some data is missing or wrong,
// and 1 when the torrent or its file table could not be used.
int Check(const char* path, std::string folder) {
  TorrentMeta meta;
  if (!Load(path, meta)) return 1;
  if (folder.empty() || folder.back() != '/') folder.push_back('/');
  if (meta.MultiFile) folder += meta.Name + "/";
  const int64_t L = meta.PieceLength;
  // Rounds up so that a short last piece counts: 2,500,000 bytes in pieces of 1,048,576 give 3,
  // the last holding 402,848.
  const int64_t pieces = (meta.TotalSize + L - 1) / L;
  TorrentContent map;
  map.Bitfield.assign(Bitfield_Bytes(pieces), 0);
  int64_t estimate = 0, verified = 0;
  // Marking works on the table built first, and runs only if building succeeded. Its estimate is
  // printed beside the verified bytes, so the two can be compared.
  if (!Torrent_BuildFileTable(folder, map, meta) || !Torrent_MarkCompleteFiles(map, meta, estimate)) {
    Line("error", "file table");
    return 1;
  }
  // The check reports into the torrent's progress element, as it does in the client.
  GuiProgressList.push_back(GuiProgressItem{meta.InfoHash, 0, 0});
  // The call takes the index of the last piece, so 3 pieces pass 2.
  int read = Torrent_VerifyExistingData(folder, static_cast<int32_t>(pieces - 1), meta.TotalSize,
                                        map, meta, verified);
  int sizes = Torrent_CheckFileSizes(map, meta.PieceLength, meta.InfoHash);
  Line("estimate_bytes", std::to_string(estimate));
  Line("verified_bytes", std::to_string(verified));
  Line("pieces_ok", std::to_string(Bitfield_CountSet(map.Bitfield, pieces)) + "/" + std::to_string(pieces));
  Line("any_read", std::to_string(read));
  Line("sizes_ok", std::to_string(sizes));
  Line("progress", std::to_string(GuiProgressList.back().Progress));
  return verified == meta.TotalSize ? 0 : 2;
}

// The writer is handed the meta just loaded, so running show on FILE and OUT tells whether reader
// and writer agree.
int Rewrite(const char* path, const char* out) {
  TorrentMeta meta;
  if (!Load(path, meta)) return 1;
  int ok = TorrentFiles_SaveTorrent(out, meta);
  Line("written", std::to_string(ok));
  return ok ? 0 : 1;
}

// argv starts after the word "create", so index 0 is already an option or a path.
int Create(int argc, char** argv) {
  TorrentCreateJob job;
  std::vector<std::string> rest;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "-d") job.IsFolder = 1;
    else if (a == "-p") job.Private = 1;
    else if (a == "-t") job.Trackers.push_back(next());
    else if (a == "-l") job.PieceLength = std::stoi(next());
    else if (a == "-c") job.Comment = next();
    else if (a == "-b") job.CreatedBy = next();
    else rest.push_back(a);
  }
  // Anything that isn't a known option lands in rest, so a mistyped "-x" beside SOURCE and OUT
  // makes three entries and ends here.
  if (rest.size() != 2) {
    std::fprintf(stderr, "create: SOURCE and OUT are needed\n");
    return 64;
  }
  // The window always hands over absolute paths.
  job.SourcePath = std::filesystem::absolute(rest[0]).string();
  job.OutputPath = std::filesystem::absolute(rest[1]).string();
  // Runs within this call rather than on a thread started here, so the result and the error fields
  // are read after it returns.
  int result = TorrentFiles_CreateTorrentThread(job);
  Line("result", std::to_string(result));
  Line("code", std::to_string(job.ErrorCode.load()));
  if (job.ErrorCode) Line("error", TorrentFiles_CreateErrorText(job.ErrorCode, job.ErrorPath));
  return result == 1 ? 0 : 1;
}

}  // namespace

// The argc test comes first in each condition, as argv[1] may be missing. Create needs just its
// own word, since it counts its paths itself.
int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "show") == 0) return Show(argv[2]);
  if (argc >= 4 && std::strcmp(argv[1], "check") == 0) return Check(argv[2], argv[3]);
  if (argc >= 4 && std::strcmp(argv[1], "rewrite") == 0) return Rewrite(argv[2], argv[3]);
  if (argc >= 2 && std::strcmp(argv[1], "create") == 0) return Create(argc - 2, argv + 2);
  std::fprintf(stderr,
               "usage: kvtorrent show FILE | check FILE SAVE_FOLDER | rewrite FILE OUT |\n"
               "       create [-d] [-t URL]... [-l LEN] [-c COMMENT] [-b BY] [-p] SOURCE OUT\n");
  return 64;
}
