// NetTorrent records and the per-second pass that keeps them and the torrent list in step.
#include <algorithm>
#include <cstdio>

#include "core/globals.h"
#include "core/misc.h"
#include "peer/client_name.h"
#include "peer/engine.h"
#include "torrent/registry.h"

// Keeps the torrent list and the network side's own NetTorrent records in step, once a second.
// Peer_SecondTick walks the list under TorrentListMutex and adds a record for a new entry or lets
// Peer_SyncNetTorrent settle state, figures, address rows and links for a known one. Bytes go from
// the links through Peer_UpdateStatistics into the entry and the Traffic counters, and
// HandTrackerTraffic passes those on to the trackers; the counters are cleared on the way so that
// no byte counts twice. Records to be dropped are noted under the lock and removed after it.
// Peer_ExitPass makes the closing count when the thread ends.
int32_t RechokeTick = 0;
std::atomic<int32_t> GlobalSecondDown{0};
std::atomic<int32_t> GlobalSecondUp{0};

namespace {

std::list<int32_t> GlobalDownSamples;
std::list<int32_t> GlobalUpSamples;

// The first row whose upTo is not below the piece length wins: 200000 bytes falls in the 262144
// row and gives 16 cached and 40 active pieces. Pieces above 4194304 bytes keep the defaults of 1
// and 2.
void Limits(NetTorrent& t) {
  static const struct { int64_t upTo; int cache; int active; } kTable[] = {
      {65536, 80, 150}, {131072, 32, 80}, {262144, 16, 40}, {524288, 8, 20},
      {1048576, 4, 10}, {4194304, 2, 4}};
  t.CacheCapacity = 1;
  t.MaxActivePieces = 2;
  for (const auto& r : kTable)
    if (t.PieceLength <= r.upTo) {
      t.CacheCapacity = r.cache;
      t.MaxActivePieces = r.active;
      return;
    }
}

std::string Cut(std::string s, size_t n) {
  if (s.size() > n) s.resize(n);
  return s;
}

// The torrents' progress in thousandths for the list (GuiProgressMutex held).
void PublishProgress(NetworkContext& ctx) {
  for (auto& tp : ctx.NetTorrents) {
    NetTorrent& t = *tp;
    if (t.State != StateDownloading && t.State != StateSeeding) continue;
    float p = 0;
    // Nothing done stays at 0 and avoids a division by zero. With 500 of 2000 bytes done, 1000 /
    // (2000 / 500) gives 250 thousandths.
    if (t.Content.BytesDone > 0)
      p = 1000.0f /
          (static_cast<float>(t.Content.TotalSize) / static_cast<float>(t.Content.BytesDone));
    for (GuiProgressItem& g : GuiProgressList)
      if (g.Key == t.Key) {
        g.Progress = static_cast<int16_t>(std::clamp(static_cast<int>(p), 0, 1000));
        break;
      }
  }
}

// The second's traffic counters into the trackers' figures.
void HandTrackerTraffic(TorrentEntry& e, NetTorrent& t) {
  for (TrackerInfo& ti : e.Trackers) {
    auto it = std::find_if(t.Traffic.begin(), t.Traffic.end(),
                           [&](const TrackerTraffic& x) { return x.TrackerId == ti.TrackerId; });
    // A tracker added since the last pass gets a counter at zero here, and its traffic counts from
    // the next Peer_UpdateStatistics on.
    if (it == t.Traffic.end()) {
      t.Traffic.push_back({ti.TrackerId, 0, 0});
      continue;
    }
    ti.Downloaded += it->Downloaded;
    ti.Uploaded += it->Uploaded;
    it->Downloaded = 0;
    it->Uploaded = 0;
  }
  // By now each tracker in the entry has a counter, so a surplus means counters of trackers that
  // were removed.
  if (e.Trackers.size() < t.Traffic.size()) {
    t.Traffic.remove_if([&](const TrackerTraffic& x) {
      return std::none_of(e.Trackers.begin(), e.Trackers.end(),
                          [&](const TrackerInfo& ti) { return ti.TrackerId == x.TrackerId; });
    });
  }
}

// The figures of the part of a second before a torrent's links are dropped.
void TakeLastSecond(NetworkContext& ctx, TorrentEntry& e, NetTorrent& t) {
  // This order matters: the first call fills Traffic from the links and the second hands it on.
  // The other way round, the next statistics call would zero these bytes before a tracker got
  // them.
  Peer_UpdateStatistics(ctx, e, t);
  HandTrackerTraffic(e, t);
}

}  // namespace

// The record stays owned by NetTorrents; the pointer holds until Peer_RemoveNetTorrent erases it.
// Null means there is no record for the key.
NetTorrent* Peer_FindNetTorrent(NetworkContext& ctx, const std::string& key) {
  for (auto& t : ctx.NetTorrents)
    if (t->Key == key) return t.get();
  return nullptr;
}

// Builds a record with its own copy of the entry's content, so that network work changes the copy
// and the per-second pass carries the results back. The entry must stay unchanged during the call;
// Peer_SecondTick holds the list lock for that.
void Peer_AddNetTorrent(NetworkContext& ctx, const TorrentEntry& e) {
  auto tp = std::make_unique<NetTorrent>();
  NetTorrent& t = *tp;
  t.Key = e.Meta.InfoHash;
  t.PieceLength = e.Meta.PieceLength;
  t.TotalSize = e.Meta.TotalSize;
  t.InfoHash = e.Meta.InfoHashBytes;
  t.State = e.State;
  t.Content = e.Content;
  // Missing bytes are filled with zeros, meaning pieces not yet held. This has to happen before
  // the links are made, as they take their bitfield size from here.
  t.Content.Bitfield.resize(Bitfield_Bytes(t.Content.PieceCount), 0);
  for (FileEntry& f : t.Content.Files) {
    // Handle values copied from the entry are cleared, so the record starts with no file open.
    f.Handle = 0;
    f.OpenForWrite = 0;
  }
  t.OpenFiles.resize(t.Content.Files.size());
  t.PieceHashes.reserve(e.Meta.Pieces.size());
  for (const PieceHash& h : e.Meta.Pieces) t.PieceHashes.push_back(h.Hex);
  for (const TrackerInfo& ti : e.Trackers) t.Traffic.push_back({ti.TrackerId, 0, 0});
  for (const PeerAddress& a : e.PeerAddresses) {
    t.PeerLinks.emplace_back();
    Peer_InitFromAddress(t, t.PeerLinks.back(), a);
  }
  Limits(t);
  ctx.NetTorrents.push_back(std::move(tp));
}

// Counts and clears what moved since the last call. Traffic is set anew and not added to, so
// HandTrackerTraffic has to run before the next call or those bytes miss the trackers' figures.
void Peer_UpdateStatistics(NetworkContext& ctx, TorrentEntry& e, NetTorrent& t) {
  e.Stats.Wasted += t.WastedBytes;
  t.WastedBytes = 0;
  // Every byte that moved counts, also on a link that is no longer interested or was dropped
  // within the second. A peer that came to us (no tracker of its own) counts for every tracker.
  for (TrackerTraffic& tt : t.Traffic) {
    tt.Downloaded = 0;
    tt.Uploaded = 0;
    for (const PeerLink& l : t.PeerLinks)
      if (l.TrackerId == tt.TrackerId || l.TrackerId == -1) {
        tt.Downloaded += l.DownBytes;
        tt.Uploaded += l.UpBytes;
      }
  }
  const int32_t pieces = t.Content.PieceCount;
  int seeds = 0, activeSeeds = 0, peers = 0, activePeers = 0;
  for (PeerLink& l : t.PeerLinks) {
    t.SecondDown += l.DownBytes;
    t.SecondUp += l.UpBytes;
    const bool moved = l.DownBytes != 0 || l.UpBytes != 0;
    l.Downloaded += l.DownBytes;
    l.Uploaded += l.UpBytes;
    int have = Bitfield_CountSet(l.Bitfield, pieces);
    // Without the test for pieces above 0, a torrent of no pieces would show all its peers as
    // seeds.
    bool seed = pieces > 0 && have >= pieces;
    if (seed) {
      ++seeds;
      if (l.Active == 1) ++activeSeeds;
    } else {
      ++peers;
      if (l.Active == 1) ++activePeers;
    }
    PeerAddress* row = nullptr;
    for (PeerAddress& a : e.PeerAddresses)
      if (static_cast<uint32_t>(a.IpNumber) == l.IpNumber) {
        row = &a;
        break;
      }
    if (row && l.Active == 1) {
      std::string flags;
      // A capital letter means the way is open, a small one that it is choked. If we let an
      // interested peer load while it chokes us and we want its pieces, the flags start with "Ud".
      if (l.PeerInterested == 1) flags += l.AmChoking == 0 ? "U" : "u";
      if (l.AmInterested == 1) flags += l.PeerChoking == 0 ? "D" : "d";
      if (l.ReachedUs == 1) flags += "I";
      if (l.IdleTimer >= 60) flags += "S";
      row->Flags = Cut(flags, 10);
      std::string req;
      if (t.State == StateDownloading) req = "(" + std::to_string(l.InFlight) + ") ";
      req += std::to_string(l.ReqSent) + " | " + std::to_string(l.ReqRecv);
      row->Requests = Cut(req, 16);
      if (have < 1) {
        row->Progress = 0;
      } else {
        // With 250 of 1000 pieces this gives 1000 / 4 = 250 thousandths; adding 0.5 rounds to the
        // nearest. The branch above keeps a zero count out of the division.
        float p = 1000.0f / (static_cast<float>(pieces) / static_cast<float>(have));
        row->Progress = static_cast<uint16_t>(p + 0.5f);
      }
      l.DownRate = Misc_AverageLong(l.DownSamples, l.DownBytes, 10);
      row->DownRate = l.DownRate;
      l.UpRate = Misc_AverageLong(l.UpSamples, l.UpBytes, 10);
      row->UpRate = l.UpRate;
      row->Downloaded = l.Downloaded;
      row->Uploaded = l.Uploaded;
      // Estimates the peer's own download speed from HaveCount: 2 pieces of 262144 bytes make
      // 524288. The product is taken in 64 bits and capped at INT32_MAX, since the average takes a
      // 32-bit sample.
      int64_t estimate = static_cast<int64_t>(l.HaveCount) * t.PieceLength;
      row->PeerRate = Misc_AverageLong(
          l.PeerRateSamples, static_cast<int32_t>(std::min<int64_t>(estimate, INT32_MAX)), 10);
    } else if (row && moved) {
      // A link that moved bytes and then stopped being active still brings its row's totals up to
      // date; the row's rates are left alone.
      row->Downloaded = l.Downloaded;
      row->Uploaded = l.Uploaded;
    }
    // Cleared for links without a row as well, or the next call would count their bytes a second
    // time.
    l.ReqRecv = 0;
    l.ReqSent = 0;
    l.DownBytes = 0;
    l.UpBytes = 0;
    l.HaveCount = 0;
  }
  // These add up over all torrents of one pass, so the caller zeroes them before the first.
  ctx.SecondDownTotal += t.SecondDown;
  ctx.SecondUpTotal += t.SecondUp;
  e.DownSpeed = Misc_AverageLong(e.DownSpeedSamples, t.SecondDown, 10);
  e.UpSpeed = Misc_AverageLong(e.UpSpeedSamples, t.SecondUp, 10);
  e.Stats.SecondDown = t.SecondDown;
  e.Stats.SecondUp = t.SecondUp;
  e.Stats.SeedersTotal = seeds;
  e.Stats.ActiveSeeds = activeSeeds;
  e.Stats.LeechersTotal = peers;
  e.Stats.ActivePeers = activePeers;
  e.Stats.Downloaded += e.Stats.SecondDown;
  e.Stats.Uploaded += e.Stats.SecondUp;
  // With nothing downloaded, the upload is measured against the torrent's size: 500 bytes sent of
  // a 1000-byte torrent gives 0.5.
  if (e.Stats.Downloaded > 0)
    e.Stats.Ratio = static_cast<float>(e.Stats.Uploaded) / static_cast<float>(e.Stats.Downloaded);
  else
    e.Stats.Ratio = e.Meta.TotalSize > 0 ? static_cast<float>(e.Stats.Uploaded) /
                                               static_cast<float>(e.Meta.TotalSize)
                                         : 0.0f;
  if (e.State == StateDownloading || e.State == StatePaused) {
    // With 1000 bytes left at 100 a second, Eta is 10. Without speed it is -1, which also avoids
    // dividing by zero.
    if (e.DownSpeed > 0)
      e.Stats.Eta = static_cast<int32_t>(
          std::min<int64_t>((t.Content.TotalSize - t.Content.BytesDone) / e.DownSpeed, INT32_MAX));
    else
      e.Stats.Eta = -1;
    while (e.PieceRows.size() < t.ActivePieces.size()) e.PieceRows.emplace_back();
    while (e.PieceRows.size() > t.ActivePieces.size()) e.PieceRows.pop_back();
    // The loops above made both lists equally long, so this iterator can follow the active pieces
    // without an end test.
    auto row = e.PieceRows.begin();
    for (const ActivePiece& p : t.ActivePieces) {
      PieceRow& r = *row++;
      r.Piece = p.Piece;
      r.Size = static_cast<int32_t>(Peer_PieceSize(t, p.Piece));
      r.BlockCount = static_cast<int32_t>(p.Blocks.size());
      r.BlockStates.resize(p.Blocks.size());
      for (size_t i = 0; i < p.Blocks.size(); ++i) {
        const Block& b = p.Blocks[i];
        // Data outranks a connection: 2 is a block that has its data, 1 one assigned to a
        // connection, 0 one that is neither.
        r.BlockStates[i] = b.HasData ? 2 : (b.Connection ? 1 : 0);
      }
      int with = 0;
      for (const PeerLink& l : t.PeerLinks)
        if (l.Active == 1 && Bitfield_Get(l.Bitfield, p.Piece)) ++with;
      r.PeersWithPiece = with;
    }
  } else if (e.State == StateSeeding) {
    e.PieceRows.clear();
  }
  t.SecondDown = 0;
  t.SecondUp = 0;
}

// Joins our pieces with those of connected, active links. The figure sums shares of the torrent:
// half of it here, one full peer and one with a quarter give 1.75. It reads the entry's content,
// so the record's progress has to be copied there first.
void Peer_UpdateAvailability(TorrentEntry& e, NetTorrent& t) {
  e.AvailabilityMap = e.Content.Bitfield;
  const int32_t n = e.Content.PieceCount;
  float figure = n > 0 ? static_cast<float>(e.Content.PiecesDone) / static_cast<float>(n) : 0.0f;
  for (const PeerLink& l : t.PeerLinks) {
    if (!l.Connection || l.Active != 1) continue;
    for (size_t i = 0; i < e.AvailabilityMap.size() && i < l.Bitfield.size(); ++i)
      e.AvailabilityMap[i] |= l.Bitfield[i];
    int c = Bitfield_CountSet(l.Bitfield, n);
    if (c > 0 && n > 0) figure += static_cast<float>(c) / static_cast<float>(n);
  }
  e.Stats.Availability = figure;
}

// T is the state the list asks for and N the one the network side has reached. T usually wins; an
// error or a finished download found by the network side goes into the entry instead. The list
// lock must be held, since entry and rows are changed here. netState is raised and not lowered, so
// it sums up all torrents of the pass.
void Peer_SyncNetTorrent(NetworkContext& ctx, TorrentEntry& e, int row, NetTorrent& t,
                         int& netState) {
  if (e.DisplayName != t.Name) t.Name = e.DisplayName;
  const int8_t T = e.State, N = t.State;
  PeerHooks& hooks = Peer_Hooks();
  if (N == StateError && (T == StateDownloading || T == StateSeeding)) {
    e.State = StateError;
    if (hooks.SetRowStateIcon) hooks.SetRowStateIcon(row, 25);
    // With the entry in error the function returns before its regular statistics call, so the
    // bytes are counted here, before the links go.
    TakeLastSecond(ctx, e, t);
    Peer_StopNetTorrent(ctx, t, 0, &e);
  } else if (N == StateError && T == StateStopped) {
    // Stopped before the error reached the entry: the links go as in any stop, their last
    // bytes counted first.
    TakeLastSecond(ctx, e, t);
    Peer_StopNetTorrent(ctx, t, 0, &e);
    t.State = StateStopped;
  } else if (N == StateError) {
    t.State = T;
  } else if (N == StateSeeding && T == StateDownloading) {
    e.State = StateSeeding;
    if (hooks.SetRowStateIcon) hooks.SetRowStateIcon(row, 21);
    // The figures first, so the announce carries the finished totals.
    e.Content.PiecesDone = t.Content.PiecesDone;
    e.Content.BytesDone = t.Content.BytesDone;
    e.Content.Bitfield = t.Content.Bitfield;
    if (hooks.AnnounceCompleted) hooks.AnnounceCompleted(e);
    Peer_FinishDownload(ctx, t, e);
    t.State = StateSeeding;
    ctx.Completed = true;
  } else if (N == StateStopped && (T == StateDownloading || T == StateSeeding)) {
    Peer_RestartNetTorrent(ctx, t, e);
    t.State = T;
  } else if ((N == StateDownloading || N == StateSeeding || N == StatePaused) &&
             T == StateStopped) {
    TakeLastSecond(ctx, e, t);
    Peer_StopNetTorrent(ctx, t, 0, &e);
    t.State = StateStopped;
  } else {
    // Covers pausing and resuming as well as equal states: the links stay and the record just
    // takes the entry's state.
    t.State = T;
  }
  // Read again because a branch above may have changed it: a download that has just finished goes
  // on from here as seeding.
  const int8_t now = e.State;
  if (now != StateDownloading && now != StateSeeding && now != StatePaused) return;
  netState = std::max(netState, 1);
  Peer_UpdateStatistics(ctx, e, t);
  // The bitfield goes along only when one of the two counts differs, which spares a copy in a
  // second without progress.
  if (e.Content.PiecesDone != t.Content.PiecesDone || e.Content.BytesDone != t.Content.BytesDone) {
    e.Content.PiecesDone = t.Content.PiecesDone;
    e.Content.BytesDone = t.Content.BytesDone;
    e.Content.Bitfield = t.Content.Bitfield;
  }
  for (size_t i = 0; i < e.Content.Files.size() && i < t.Content.Files.size(); ++i) {
    e.Content.Files[i].BytesWritten = t.Content.Files[i].BytesWritten;
    e.Content.Files[i].Created = t.Content.Files[i].Created;
    // Priority runs the other way, from the entry into the record.
    t.Content.Files[i].Priority = e.Content.Files[i].Priority;
  }
  HandTrackerTraffic(e, t);
  // rows to links
  for (auto it = e.PeerAddresses.begin(); it != e.PeerAddresses.end();) {
    PeerAddress& a = *it;
    // 255 marks a row or link for removal. It has to go before the line below resets the mark.
    if (a.Active == 255) {
      it = e.PeerAddresses.erase(it);
      continue;
    }
    // A row that finds no link shows as inactive; otherwise the link's value replaces this.
    a.Active = 0;
    PeerLink* found = nullptr;
    for (PeerLink& l : t.PeerLinks)
      if (l.IpNumber == static_cast<uint32_t>(a.IpNumber) && l.Port == a.Port) {
        found = &l;
        break;
      }
    if (found) {
      if (a.PeerId != found->PeerId) a.PeerId = found->PeerId;
      a.Active = found->Active;
      if (a.Active == 1 && a.ClientName.empty() && !a.PeerId.empty())
        a.ClientName = ClientName_Decode(a.PeerId);
    } else {
      t.PeerLinks.emplace_back();
      Peer_InitFromAddress(t, t.PeerLinks.back(), a);
    }
    ++it;
  }
  // links to rows
  for (auto it = t.PeerLinks.begin(); it != t.PeerLinks.end();) {
    PeerLink& l = *it;
    if (l.Active == 255) {
      // Disconnecting first is necessary: LinkByConn still points at this link, and erasing it
      // alone would leave that pointer dangling and the counters too high. Its bytes were counted
      // by the statistics call above.
      Peer_Disconnect(ctx, t, l);
      it = t.PeerLinks.erase(it);
      continue;
    }
    PeerAddress* row = nullptr;
    for (PeerAddress& a : e.PeerAddresses)
      if (static_cast<uint32_t>(a.IpNumber) == l.IpNumber && a.Port == l.Port) {
        row = &a;
        break;
      }
    if (row) {
      if (row->PeerId != l.PeerId) row->PeerId = l.PeerId;
      row->Active = l.Active;
    } else {
      PeerAddress a;
      a.PeerId = l.PeerId;
      a.Ip = l.Ip;
      a.IpNumber = static_cast<int32_t>(l.IpNumber);
      a.Port = l.Port;
      a.TrackerId = l.TrackerId;
      a.Active = l.Active;
      a.ClientName = ClientName_Decode(l.PeerId);
      // A peer that came and went within its first second shows what it moved.
      a.Downloaded = l.Downloaded;
      a.Uploaded = l.Uploaded;
      e.PeerAddresses.push_back(a);
    }
    // 1 stands for a running torrent, 2 for one with a connected peer that has also reached us.
    if (l.Connection && l.ReachedUs == 1) netState = 2;
    ++it;
  }
  // If the counts still differ, the longer side is trimmed by IP number alone, ignoring the port.
  // A row or link goes only if the other side has nothing with its IP.
  if (e.PeerAddresses.size() != t.PeerLinks.size()) {
    if (t.PeerLinks.size() < e.PeerAddresses.size()) {
      e.PeerAddresses.remove_if([&](const PeerAddress& a) {
        return std::none_of(t.PeerLinks.begin(), t.PeerLinks.end(), [&](const PeerLink& l) {
          return l.IpNumber == static_cast<uint32_t>(a.IpNumber);
        });
      });
    } else {
      for (auto it = t.PeerLinks.begin(); it != t.PeerLinks.end();) {
        bool known = std::any_of(e.PeerAddresses.begin(), e.PeerAddresses.end(),
                                 [&](const PeerAddress& a) {
                                   return static_cast<uint32_t>(a.IpNumber) == it->IpNumber;
                                 });
        if (known) {
          ++it;
          continue;
        }
        Peer_Disconnect(ctx, t, *it);
        it = t.PeerLinks.erase(it);
      }
    }
  }
  Peer_UpdateAvailability(e, t);
  PeerDownload_AdjustPipelines(t);
  Peer_DropStalled(ctx, t, 0);
  PeerDownload_ExpirePieces(ctx, t);
  PeerUpload_SeedConnect(ctx, t);
  // The tick moves on after the whole list has been walked, so the torrents synced in one pass
  // rechoke together.
  if (RechokeTick == 0) PeerUpload_Rechoke(ctx, t);
}

void Peer_RemoveNetTorrent(const std::string& key, NetworkContext& ctx) {
  for (auto it = ctx.NetTorrents.begin(); it != ctx.NetTorrents.end(); ++it) {
    if ((*it)->Key != key) continue;
    NetTorrent& t = **it;
    // The torrent's entry is gone; what its links moved since the last pass still went out.
    for (PeerLink& l : t.PeerLinks) {
      // There is no entry left to book these bytes to, so they go straight into the global
      // counters. Peer_Disconnect leaves a link's byte counters alone, hence the clearing here.
      UnsampledDown += l.DownBytes;
      UnsampledUp += l.UpBytes;
      l.DownBytes = 0;
      l.UpBytes = 0;
      Peer_Disconnect(ctx, t, l);
    }
    Peer_StopNetTorrent(ctx, t, 1, nullptr);
    // This destroys the record and invalidates the iterator, so the loop must end here.
    ctx.NetTorrents.erase(it);
    return;
  }
}

void Peer_SecondTick(NetworkContext& ctx, int busiest) {
  Peer_TakeConnectResults(ctx);
  Peer_CloseUnowned(ctx);
  int netState = 0;
  std::vector<std::string> drop;
  ctx.Completed = false;
  {
    std::lock_guard<plat::Mutex> lk(TorrentListMutex);
    ctx.SecondDownTotal = 0;
    ctx.SecondUpTotal = 0;
    int row = 0;
    for (TorrentEntry& e : Torrents) {
      NetTorrent* t = Peer_FindNetTorrent(ctx, e.Meta.InfoHash);
      // Records of entries left out here are not synced; the check after the loop decides whether
      // they are dropped.
      bool qualifies = e.State != StateAdding && e.State != StateError && e.RemovePending != 1;
      if (qualifies) {
        if (t)
          Peer_SyncNetTorrent(ctx, e, row, *t, netState);
        else if (Torrent_HasFullMeta(e.Meta) && e.Meta.PieceLength > 0)
          // An entry whose restore failed keeps only its saved values: nothing to serve or check.
          Peer_AddNetTorrent(ctx, e);
      }
      // Whatever the entry's state now, its links' bytes up to here are in the trackers'
      // figures: the "stopped" a stop in the window held back can go. An entry the pass leaves
      // alone (being removed) has them taken here; its record goes below.
      if (e.StopHeld == 1) {
        if (t && !qualifies) TakeLastSecond(ctx, e, *t);
        e.StopHeld = 0;
        if (Peer_Hooks().AnnounceStopped) Peer_Hooks().AnnounceStopped(e);
      }
      ++row;
    }
    RechokeTick++;
    // Runs from 0 to 10, so a rechoke comes in one pass out of 11, the first one included.
    if (RechokeTick > 10) RechokeTick = 0;
    NetworkLoad = Misc_AverageWord(ctx.LoadSamples, static_cast<uint16_t>(std::clamp(busiest, 0, 1000)), 4);
    GlobalSecondDown = ctx.SecondDownTotal;
    GlobalSecondUp = ctx.SecondUpTotal;
    UnsampledDown += ctx.SecondDownTotal;
    UnsampledUp += ctx.SecondUpTotal;
    GlobalDownSpeed = Misc_AverageLong(GlobalDownSamples, ctx.SecondDownTotal, 10);
    GlobalUpSpeed = Misc_AverageLong(GlobalUpSamples, ctx.SecondUpTotal, 10);
    for (auto& tp : ctx.NetTorrents) {
      NetTorrent& t = *tp;
      // An error record goes even though its entry stays. That entry is in StateError and does not
      // qualify, so no new record is made until its state changes.
      if (t.State == StateError) {
        drop.push_back(t.Key);
        continue;
      }
      auto e = Torrent_FindByKey(t.Key);
      if (e == Torrents.end() || e->RemovePending == 1) drop.push_back(t.Key);
    }
  }
  // This pass produces 0, 1 or 2; a 3 set elsewhere is left standing.
  if (NetStatus.load() != 3) NetStatus = static_cast<uint8_t>(netState);
  // The keys are copies, since the removal destroys the record they came from. The list lock is
  // already released.
  for (const std::string& k : drop) Peer_RemoveNetTorrent(k, ctx);
  // The pass does not wait for this lock; progress skipped now is published by a later pass.
  if (GuiProgressMutex.try_lock()) {
    PublishProgress(ctx);
    GuiProgressMutex.unlock();
  }
  // The finished state and bitfield are in the entry (and its progress, unless that lock was
  // busy): the GUI service thread saves them soon instead of up to 120 s later.
  if (ctx.Completed) TorrentInfoSaveAsked = 1;
  Core_ProcessConnects(ctx);
}

void Peer_ExitPass(NetworkContext& ctx) {
  // The totals still hold the last tick's bytes, which have already been added up, so they start
  // again from zero.
  ctx.SecondDownTotal = 0;
  ctx.SecondUpTotal = 0;
  {
    std::lock_guard<plat::Mutex> lk(TorrentListMutex);
    for (TorrentEntry& e : Torrents) {
      NetTorrent* t = Peer_FindNetTorrent(ctx, e.Meta.InfoHash);
      // A torrent being removed keeps nothing, unless its stop's "stopped" is still to go.
      if (!t || (e.RemovePending == 1 && e.StopHeld != 1)) continue;
      // A stop no pass has carried out yet still has its links' last bytes to count.
      const bool stopPending = e.State == StateStopped && t->State != StateStopped;
      if (e.State != StateDownloading && e.State != StateSeeding && e.State != StatePaused &&
          !stopPending)
        continue;
      // A download finished since the last pass is saved as finished.
      if (t->State == StateSeeding && e.State == StateDownloading) {
        e.State = StateSeeding;
        // The statistics call below leaves Eta alone for a seeding entry, so the old estimate is
        // cleared here.
        e.Stats.Eta = -1;
      }
      Peer_UpdateStatistics(ctx, e, *t);
      // The stopped announces that follow tell the trackers these bytes too.
      HandTrackerTraffic(e, *t);
      e.Content.PiecesDone = t->Content.PiecesDone;
      e.Content.BytesDone = t->Content.BytesDone;
      e.Content.Bitfield = t->Content.Bitfield;
      for (size_t i = 0; i < e.Content.Files.size() && i < t->Content.Files.size(); ++i) {
        e.Content.Files[i].BytesWritten = t->Content.Files[i].BytesWritten;
        e.Content.Files[i].Created = t->Content.Files[i].Created;
      }
    }
  }
  {
    // Unlike the per-second pass this one waits for the lock, because no later pass could make up
    // for it.
    std::lock_guard<plat::Mutex> lk(GuiProgressMutex);
    PublishProgress(ctx);
  }
  ExitPassDown += ctx.SecondDownTotal;
  ExitPassUp += ctx.SecondUpTotal;
}
