// The host-lookup thread: resolves peer addresses to host names (reverse DNS, slow) away from
// every other thread, localizes them (display/flag_icons.h) and writes name, flag and country
// into the peers' PeerAddress rows, where the peers page finds them at its next refresh.
//
// For the peers page (the producer), with MainWindowLayout.DomainsName on:
//   - a row with PeerAddress.HostName set shows HostName, PeerAddress.FlagIcon (an image index
//     of PeerListView's list, -1 none) and PeerAddress.Country;
//   - a row with an empty HostName shows its Ip with no flag and becomes a candidate
//     HostLookupJob {key, Ip, IpNumber, 0}; the snapshot hands all its candidates to
//     HostLookup_QueueJobs once, while it still holds TorrentListMutex.
// HostLookup_PeerShownName does the per-row part:
//   std::vector<HostLookupJob> jobs;                 // under TorrentListMutex:
//   for (const PeerAddress& p : t.PeerAddresses)
//     if (p.Active == 1) n = HostLookup_PeerShownName(p, on, t.Meta.InfoHash, jobs); ...
//   HostLookup_QueueJobs(jobs);                      // nothing happens for no jobs
// PeerAddress.Country is shown (and copied) whatever the switch says.
// A row is filled once (with its name, or its Ip when it has none) and then never queued again.
// Names are read only from the rows: the cache belongs to the thread and has no lock.
//
// Start and end: the GUI service thread starts it through ServiceHooks.StartHostLookupThread
// (HostLookup_StartThread). At exit QuitFlag is set and HostLookupSignal released once; the
// thread ends at that wake-up without serving what is queued (a lookup under way is finished
// first). Nobody joins it: a reverse lookup can take seconds, and the process ends without it.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <string>
#include <vector>

#include "core/structures.h"
#include "platform/thread.h"

struct HostLookupJob {
  std::string TorrentKey;  // TorrentMeta.InfoHash
  std::string Ip;          // dotted IPv4 text, as PeerAddress.Ip
  int32_t IpNumber = 0;    // first octet in the low byte, as PeerAddress.IpNumber
  uint8_t InProgress = 0;  // 1 while the thread works on it
};

// Taken first to last; guarded by HostLookupMutex (core/globals.h).
extern std::list<HostLookupJob> HostLookupQueue;

struct HostNameCacheEntry {
  std::string HostName;  // never empty
  int32_t IpNumber = 0;
};
// Successful lookups, newest first, at most HostNameCacheMax; the oldest goes first (a hit does
// not move its entry). Touched only by the host-lookup thread.
inline constexpr size_t HostNameCacheMax = 1000;
extern std::deque<HostNameCacheEntry> HostNameCache;

extern plat::Thread HostLookupThread;

// Producer side: appends each candidate (InProgress 0) unless a job with the same key and Ip is
// queued already, then wakes the thread once, also when every candidate was a duplicate. Takes
// HostLookupMutex for at most 100 ms; without it the candidates are dropped (the rows stay
// unnamed and come again with the next refresh). 1 when queued, 0 when dropped; nothing
// happens for an empty list.
int HostLookup_QueueJobs(const std::vector<HostLookupJob>& candidates);

// The first column and the row image of one peer on the peers page: with `domainsName` off the
// Ip and no flag; on, the host name and its flag once looked up, else the Ip and no flag, and a
// candidate job is appended to `candidates`.
struct PeerShownName {
  std::string Text;
  int32_t FlagIcon = -1;
};
PeerShownName HostLookup_PeerShownName(const PeerAddress& peer, bool domainsName,
                                       const std::string& torrentKey,
                                       std::vector<HostLookupJob>& candidates);

// The registered host name of a dotted IPv4 address, or empty (also for a text that is no
// address and for 0.0.0.0, without asking the resolver).
std::string Misc_ReverseLookup(const std::string& ip);

// Thread procedure of HostLookupThread; 0 when it ends.
int Core_HostLookupThread();
// Starts HostLookupThread below normal priority; false when it cannot start.
bool HostLookup_StartThread();
// ServiceHooks.StartHostLookupThread := HostLookup_StartThread.
void HostLookup_InstallHooks();

// ---- parts of the thread, for tests -----------------------------------------------------------

// Serves the queue until it is empty (0) or QuitFlag is seen after a classification (1).
int HostLookup_ServeQueue();

// What the thread uses from outside; tests inject a resolver and a sleep.
struct HostLookupSeams {
  // Reverse lookup of a valid, non-zero dotted address; empty when it has no name.
  std::string (*Resolve)(const std::string& ip);
  void (*Sleep)(int ms);
};
extern HostLookupSeams LookupSeams;
// The socket library's reverse lookup and the real sleep.
HostLookupSeams HostLookup_DefaultSeams();
