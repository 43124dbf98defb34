/*
 * Turns queued peer addresses into host names, flags and countries on a thread of its own and
 * writes them into the peer rows. A producer fills HostLookupQueue and releases the signal; the
 * thread marks one job, resolves it through the cache or the resolver, classifies it, updates the
 * rows and then deletes the job. The thread never holds HostLookupMutex and TorrentListMutex
 * together, and it holds neither during a lookup, so a slow resolver does not keep other threads
 * waiting for them.
 */
#include "display/host_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "core/globals.h"
#include "core/misc.h"
#include "core/service_thread.h"
#include "display/flag_icons.h"
#include "platform/clock.h"

std::list<HostLookupJob> HostLookupQueue;
std::deque<HostNameCacheEntry> HostNameCache;
plat::Thread HostLookupThread;

namespace {

std::string SocketReverseLookup(const std::string& ip) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  if (::inet_pton(AF_INET, ip.c_str(), &sin.sin_addr) != 1) return {};
  char host[NI_MAXHOST];
  // NI_NAMEREQD: without a name the numeric text would come back and pass for a host name.
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&sin), sizeof sin, host, sizeof host,
                    nullptr, 0, NI_NAMEREQD) != 0)
    return {};
  return host;
}

// The result points into the deque, so the caller copies the name before the cache is changed
// again.
const std::string* CachedName(int32_t ipNumber) {
  for (const HostNameCacheEntry& e : HostNameCache)
    if (e.IpNumber == ipNumber) return &e.HostName;
  return nullptr;
}

// Under TorrentListMutex: every row of that torrent with the address and no name yet (a peer
// may be listed under several ports). A torrent removed meanwhile just drops the result.
void WriteResult(const HostLookupJob& job, const std::string& shown, const HostInfo& info) {
  if (!Misc_TryLockMutexTimeout(TorrentListMutex, 200)) return;
  auto t = Torrent_FindByKey(job.TorrentKey);
  if (t != Torrents.end()) {
    for (PeerAddress& p : t->PeerAddresses) {
      if (p.Ip != job.Ip || !p.HostName.empty()) continue;
      p.HostName = shown;
      p.FlagIcon = info.FlagIcon;
      p.Country = info.Country;
    }
  }
  TorrentListMutex.unlock();
}

// When the lock is not had in time the job stays queued with InProgress 1, and the next scan in
// HostLookup_ServeQueue erases it.
void DeleteServedJob(const HostLookupJob& job) {
  if (!Misc_TryLockMutexTimeout(HostLookupMutex, 800)) return;
  for (auto it = HostLookupQueue.begin(); it != HostLookupQueue.end(); ++it) {
    if (it->InProgress == 1 && it->TorrentKey == job.TorrentKey && it->Ip == job.Ip) {
      HostLookupQueue.erase(it);
      break;
    }
  }
  HostLookupMutex.unlock();
}

}  // namespace

HostLookupSeams HostLookup_DefaultSeams() { return {SocketReverseLookup, plat::SleepMs}; }

HostLookupSeams LookupSeams = HostLookup_DefaultSeams();

std::string Misc_ReverseLookup(const std::string& ip) {
  if (ip.empty()) return {};
  in_addr a{};
  if (::inet_pton(AF_INET, ip.c_str(), &a) != 1 || a.s_addr == 0) return {};
  return LookupSeams.Resolve(ip);
}

PeerShownName HostLookup_PeerShownName(const PeerAddress& peer, bool domainsName,
                                       const std::string& torrentKey,
                                       std::vector<HostLookupJob>& candidates) {
  if (domainsName && !peer.HostName.empty()) return {peer.HostName, peer.FlagIcon};
  if (domainsName) candidates.push_back({torrentKey, peer.Ip, peer.IpNumber, 0});
  return {peer.Ip, -1};
}

int HostLookup_QueueJobs(const std::vector<HostLookupJob>& candidates) {
  if (candidates.empty()) return 0;
  if (!Misc_TryLockMutexTimeout(HostLookupMutex, 100)) return 0;
  for (const HostLookupJob& c : candidates) {
    // The search also sees the job being served and the ones this loop has just appended, so a
    // peer listed under two ports gives one job.
    bool queued = false;
    for (const HostLookupJob& j : HostLookupQueue) {
      if (j.TorrentKey == c.TorrentKey && j.Ip == c.Ip) {
        queued = true;
        break;
      }
    }
    if (queued) continue;
    HostLookupQueue.push_back(c);
    HostLookupQueue.back().InProgress = 0;
  }
  HostLookupMutex.unlock();
  // Released after the unlock, so that the woken thread does not run straight into the held mutex.
  HostLookupSignal.Release();
  return 1;
}

int HostLookup_ServeQueue() {
  for (;;) {
    // Room is made before the lookup: with 1000 entries the last one goes, and the push_front
    // below brings the size back to 1000 at most.
    if (HostNameCache.size() >= HostNameCacheMax) HostNameCache.pop_back();

    HostLookupJob job;
    while (!Misc_TryLockMutexTimeout(HostLookupMutex, 100)) LookupSeams.Sleep(2);
    if (HostLookupQueue.empty()) {
      HostLookupMutex.unlock();
      LookupSeams.Sleep(32);
      return 0;
    }
    for (auto it = HostLookupQueue.begin(); it != HostLookupQueue.end();) {
      if (it->InProgress == 1) {
        // A served job whose removal timed out.
        it = HostLookupQueue.erase(it);
        continue;
      }
      job.TorrentKey = it->TorrentKey;
      job.Ip = it->Ip;
      job.IpNumber = it->IpNumber;
      // The job is marked, not removed, so that producers still find it as a duplicate while its
      // lookup runs.
      it->InProgress = 1;
      break;
    }
    HostLookupMutex.unlock();

    // The job is empty when the scan met nothing but leftovers; then nothing is looked up,
    // DeleteServedJob finds no match, and the next pass sees the empty queue.
    if (!job.TorrentKey.empty() && !job.Ip.empty()) {
      // No lock is held from here to the write-back.
      std::string name;
      if (const std::string* cached = CachedName(job.IpNumber)) {
        name = *cached;
      } else {
        name = Misc_ReverseLookup(job.Ip);
        // A failed lookup is not cached, so the same address under another torrent asks the
        // resolver again.
        if (!name.empty()) HostNameCache.push_front({name, job.IpNumber});
      }
      HostInfo info;
      info.HostName = name;
      info.IpNumber = job.IpNumber;
      FlagIcon_Classify(info);
      const std::string& shown = name.empty() ? job.Ip : name;
      // Checked after the slow part and before the shared rows are touched; the 1 makes
      // Core_HostLookupThread end.
      if (QuitFlag.load() != 0) return 1;
      WriteResult(job, shown, info);
    }
    DeleteServedJob(job);
  }
}

int Core_HostLookupThread() {
  for (;;) {
    HostLookupSignal.Acquire();
    if (QuitFlag.load() != 0) return 0;
    if (HostLookup_ServeQueue() != 0) return 0;
  }
}

bool HostLookup_StartThread() {
  return HostLookupThread.Start([] { Core_HostLookupThread(); }, plat::Priority::BelowNormal);
}

void HostLookup_InstallHooks() { ServiceHooks.StartHostLookupThread = HostLookup_StartThread; }
