// The Network thread and its loop.
#include "peer/network.h"

#include <cstring>

#include "core/globals.h"
#include "core/misc.h"
#include "common/ids.h"
#include "peer/engine.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "platform/ui/ui.h"

// Linked in when the tracker subsystem is part of the program; unit tests run without it.
void Tracker_AnnounceCompleted(TorrentEntry& entry) __attribute__((weak));
void Tracker_AnnounceStopped(TorrentEntry& entry) __attribute__((weak));
// The status display's balloon queue, when the program links it.
void OutGui_QueueBalloon(const std::string& title, const std::string& text, int kind)
    __attribute__((weak));

namespace {

constexpr size_t kBufferSize = 71680;
// Kept below kBufferSize so that the largest read fits the shared buffer.
constexpr int kRecvMax = 65536;

plat::Thread NetworkThread;
std::atomic<bool> started{false};

// A weak function that is not linked in has a null address, which is why the hooks below test it
// before calling.
PeerHooks MakeDefaultHooks() {
  PeerHooks h;
  h.AnnounceCompleted = [](TorrentEntry& e) {
    if (Tracker_AnnounceCompleted) Tracker_AnnounceCompleted(e);
  };
  h.AnnounceStopped = [](TorrentEntry& e) {
    if (Tracker_AnnounceStopped) Tracker_AnnounceStopped(e);
  };
  h.SetRowStateIcon = [](int row, int image) { ui::ListSetImage(TorrentListView, row, image); };
  h.QueueBalloon = [](const std::string& title, const std::string& text, int kind) {
    if (OutGui_QueueBalloon) OutGui_QueueBalloon(title, text, kind);
  };
  h.Log = [](const std::string& text, int image) { Misc_Log(text, image); };
  return h;
}

bool Servable(const NetTorrent& t) {
  return t.State == StateDownloading || t.State == StateSeeding || t.State == StatePaused;
}

}  // namespace

// Built on first use and handed out by reference, so a hook replaced through it is replaced for
// all callers. The Network thread calls the hooks without a lock, so exchange them before it
// starts.
PeerHooks& Peer_Hooks() {
  static PeerHooks hooks = MakeDefaultHooks();
  return hooks;
}

// Serves one torrent per call, in turn, and returns 0 once a whole lap was quiet. With three
// servable torrents and no activity, the calls give 1, 1 and then 0, which lets the loop sleep.
int Peer_ServiceNextTorrent(NetworkContext& ctx) {
  int64_t last = static_cast<int64_t>(ctx.NetTorrents.size()) - 1;
  if (last < 0) {
    ctx.ServiceActive = 0;
    return 0;
  }
  // Also catches an index left too high when records were removed.
  if (ctx.ServiceIndex > last) {
    ctx.ServiceIndex = 0;
    ctx.ServiceActive = 0;
  }
  while (ctx.ServiceIndex <= last && !Servable(*ctx.NetTorrents[ctx.ServiceIndex]))
    ctx.ServiceIndex++;
  // The rest of the list has nothing to serve. The index stays past the end, so the next call
  // starts a new lap.
  if (ctx.ServiceIndex > last) return ctx.ServiceActive;
  NetTorrent& t = *ctx.NetTorrents[ctx.ServiceIndex];
  int activity = 0;
  if (t.State == StateDownloading && !PauseAll.load() && PeerDownload_Step(ctx, t) == 1)
    activity = 1;
  for (PeerLink& l : t.PeerLinks) {
    if (!l.Connection) continue;
    if (!l.HeldRequests.empty()) {
      PeerUpload_ServeHeld(ctx, t, l);
      if (t.State == StateError) break;
      // Serving can drop the link, so its connection is tested again before more is done with it.
      if (!l.Connection) continue;
    }
    if (!l.SendQueue.empty()) Peer_SendGathered(ctx, t, l, ctx.BusyCredit);
    if (l.Connection && l.Direction == 1 && Peer_PollOutgoing(ctx, t, l) == 1) activity = 1;
    if (t.State == StateError) break;
  }
  ctx.ServiceIndex++;
  // One credit passes a quiet service off as active. A piece sent earns 4, which covers four such
  // services.
  if (!activity && ctx.BusyCredit > 0) {
    ctx.BusyCredit--;
    activity = 1;
  }
  int64_t lap = 0;
  for (auto& tp : ctx.NetTorrents)
    if (Servable(*tp)) ++lap;
  // A pass is idle only when a whole lap of services passed without activity.
  ctx.IdleServices = activity ? 0 : ctx.IdleServices + 1;
  if (activity) ctx.ServiceActive = 1;
  return ctx.IdleServices < lap ? 1 : 0;
}

// Supplies a clock and a wait function only where the caller has set none, so a caller can drive
// the loop with its own. The first tick runs at once and creates the records before the first
// pass.
void Peer_LoopStart(NetworkContext& ctx, LoopState& s) {
  if (ctx.Buffer.size() < kBufferSize) ctx.Buffer.assign(kBufferSize, 0);
  if (!s.EngineSeconds) s.EngineSeconds = Peer_EngineSeconds;
  if (!s.Idle) s.Idle = [](int ms) { plat::net::WaitReadable(ms); };
  Peer_SecondTick(ctx, 0);
  s.LastSecond = SecondsClock.load();
  s.LastEngineSecond = s.EngineSeconds();
  // Pieces and requests started before the first new second are stamped with a real time.
  ctx.Clock = s.LastEngineSecond;
  s.BusyStreak = 0;
  s.BusyMax = 0;
}

// Handles at most one server event and one torrent, sleeps if there was nothing to do, then runs
// the second's work if the clock has moved. Returns the milliseconds asked of the wait.
int Peer_LoopPass(NetworkContext& ctx, LoopState& s) {
  bool event = false;
  plat::net::ServerEvent ev = plat::net::PollServer();
  if (ev.Kind != plat::net::ServerEventKind::None) {
    event = true;
    if (ev.Server == 2) {
      if (ev.Kind == plat::net::ServerEventKind::Closed) {
        Peer_OnServerDisconnect(ctx, ev.Conn);
      } else if (ev.Kind == plat::net::ServerEventKind::Data) {
        int n = plat::net::Recv(ev.Conn, ctx.Buffer.data(), kRecvMax);
        if (n >= 1 && n <= kRecvMax) Peer_OnServerData(ctx, ev.Conn, ctx.Buffer.data(), n);
      } else if (ev.Kind == plat::net::ServerEventKind::New) {
        Peer_OnServerNew(ctx, ev.Conn);
      }
    } else {
      // Connections from other servers are not peers: waiting data is read and ignored, and the
      // connection is closed.
      if (ev.Kind == plat::net::ServerEventKind::Data)
        plat::net::Recv(ev.Conn, ctx.Buffer.data(), kRecvMax);
      plat::net::Close(ev.Conn);
    }
  }
  if (s.BusyStreak > s.BusyMax) s.BusyMax = s.BusyStreak;
  int active = Peer_ServiceNextTorrent(ctx);
  int waited = 0;
  // Even a loop that stays busy waits after 1000 passes. The longer the streak, the shorter the
  // wait: 20 ms after 50 passes, 10 after 300, 2 after 1000.
  if ((!active && !event) || s.BusyStreak >= 1000) {
    waited = s.BusyStreak > 500 ? 2 : s.BusyStreak > 200 ? 10 : 20;
    s.Idle(waited);
    s.BusyStreak = 0;
  } else {
    s.BusyStreak++;
  }
  int32_t sec = SecondsClock.load();
  if (sec != s.LastSecond) {
    // If a pass took three seconds, one tick still runs, but the timers advance by the engine
    // clock's difference of 3.
    int32_t eng = s.EngineSeconds();
    int32_t diff = eng - s.LastEngineSecond;
    // Set before the tick, so that whatever the tick stamps carries the new second.
    ctx.Clock = eng;
    Peer_SecondTick(ctx, s.BusyMax);
    if (diff > 0) Peer_AdvanceTimers(diff, ctx);
    s.BusyMax = 0;
    s.LastSecond = sec;
    s.LastEngineSecond = eng;
  }
  return waited;
}

int Core_NetworkThread() {
  plat::SleepMs(200);
  NetworkContext ctx;
  LoopState s;
  Peer_LoopStart(ctx, s);
  while (!QuitFlag.load()) Peer_LoopPass(ctx, s);
  // Runs after the last loop pass on the same thread, so nothing in the context changes while the
  // final bytes are counted.
  Peer_ExitPass(ctx);
  return 0;
}

bool Peer_StartNetworkThread() {
  // The exchange lets just one caller start the thread; later ones get true at once.
  if (started.exchange(true)) return true;
  plat::net::Init();
  if (!NetworkThread.Start([] { Core_NetworkThread(); }, plat::Priority::Normal)) {
    // A failed start clears the flag so that another call can try again.
    started = false;
    return false;
  }
  return true;
}

bool Peer_NetworkThreadRunning() { return NetworkThread.Started() && NetworkThread.IsRunning(); }

bool Peer_WaitNetworkThread(int ms) {
  // A thread that was not started has nothing to wait for and counts as finished.
  if (!NetworkThread.Started()) return true;
  return NetworkThread.WaitFor(ms);
}

void Peer_EmptyConnectLists() {
  std::lock_guard<plat::Mutex> lk(ConnectMutex);
  PendingConnects.clear();
  // A result not yet taken over still holds its connection, so it is closed before the list is
  // emptied.
  for (ConnectResult& r : ConnectResults)
    if (r.Connection) plat::net::Close(r.Connection);
  ConnectResults.clear();
  // The attempts belong to the Network thread; while it might still run they are left to the
  // end of the process.
  if (!Peer_NetworkThreadRunning()) {
    for (ConnectAttempt& a : ConnectAttempts) plat::net::Close(a.Connection);
    ConnectAttempts.clear();
  }
}
