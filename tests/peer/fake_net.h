// A scripted TCP layer for the engine's unit tests and the fuzzer.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/net.h"

// Stands in for the real sockets by registering itself as the process-wide backend for as long as
// it lives. A test plays the remote side through Accept, Feed and PeerClose, and the engine
// reaches the overrides through plat::net. Keep one instance at a time, since destroying any of
// them clears the registration.
class FakeNet : public plat::net::Backend {
 public:
  struct Conn {
    bool server = false;        // accepted by the listening server
    // The two close flags are separate because they act differently. After the engine's own close,
    // Recv and Send fail with BadHandle, whereas after the peer's close the bytes already queued
    // can still be read.
    bool closedByEngine = false;
    bool peerClosed = false;
    uint32_t ip = 0;
    std::string connectIp;
    uint16_t connectPort = 0;
    plat::net::ConnectState connect = plat::net::ConnectState::Connected;
    std::deque<uint8_t> inbound;  // bytes the peer sent, not yet received
    std::vector<uint8_t> sent;    // bytes the engine sent
    int sendLimit = 1 << 30;      // bytes taken per send call
    plat::net::NetError sendError = plat::net::NetError::None;
    int sendCalls = 0;
    int gatherCalls = 0;  // gathered sends (each may take several slices)
  };

  FakeNet() { plat::net::SetBackendForTests(this); }
  ~FakeNet() override { plat::net::SetBackendForTests(nullptr); }
  // The backend registration holds this object's address, so a copy would not be the one receiving
  // calls, and its destructor would unregister the original.
  FakeNet(const FakeNet&) = delete;
  FakeNet& operator=(const FakeNet&) = delete;

  // An incoming connection from `ip` (first octet in the low byte).
  plat::net::ConnId Accept(uint32_t ip) {
    // Incoming and outgoing connections draw ids from the same counter, so an id identifies one
    // connection whichever side opened it.
    plat::net::ConnId id = next_++;
    conns_[id].server = true;
    conns_[id].ip = ip;
    events_.push_back({plat::net::ServerEventKind::New, 2, id});
    return id;
  }
  void Feed(plat::net::ConnId id, const std::vector<uint8_t>& bytes) {
    // No event is queued for data. PollServer finds it by looking at the inbound queues, so it
    // keeps being reported until Recv has emptied them.
    auto& q = conns_[id].inbound;
    q.insert(q.end(), bytes.begin(), bytes.end());
  }
  void PeerClose(plat::net::ConnId id) {
    conns_[id].peerClosed = true;
    // Only server connections announce a close through the event queue. For outgoing ones
    // PollClient reads the flag.
    if (conns_[id].server) events_.push_back({plat::net::ServerEventKind::Closed, 2, id});
  }
  // An unknown id creates a fresh entry here, unlike in Open. Entries are not erased and a map
  // does not move its elements, so the reference stays valid while the fake lives.
  Conn& At(plat::net::ConnId id) { return conns_[id]; }
  bool Open(plat::net::ConnId id) {
    auto it = conns_.find(id);
    return it != conns_.end() && !it->second.closedByEngine && !it->second.peerClosed;
  }
  std::vector<uint8_t> TakeSent(plat::net::ConnId id) {
    std::vector<uint8_t> out;
    out.swap(conns_[id].sent);
    return out;
  }
  // Outcome of the next connects to ip:port (default: connected at once).
  void SetConnectOutcome(const std::string& ip, uint16_t port, plat::net::ConnectState s) {
    // The outcome is copied when a connect starts. To change one already under way, set
    // At(id).connect instead.
    outcomes_[ip + ":" + std::to_string(port)] = s;
  }
  std::vector<plat::net::ConnId> Connects() const { return connectIds_; }
  int waits = 0;

  plat::net::ServerEvent PollServer() override {
    // Queued New and Closed events go ahead of data, so a peer's close can be reported while its
    // last bytes are still unread. Events for connections the engine has closed are dropped.
    while (!events_.empty()) {
      auto ev = events_.front();
      events_.pop_front();
      auto it = conns_.find(ev.Conn);
      if (it == conns_.end() || it->second.closedByEngine) continue;
      return ev;
    }
    // level-triggered data, in id order starting after the last one reported
    for (int round = 0; round < 2; ++round) {
      for (auto it = conns_.upper_bound(lastData_); it != conns_.end(); ++it) {
        if (it->second.server && !it->second.closedByEngine && !it->second.inbound.empty()) {
          lastData_ = it->first;
          return {plat::net::ServerEventKind::Data, 2, it->first};
        }
      }
      lastData_ = 0;
    }
    return {};
  }
  int Recv(plat::net::ConnId c, void* buf, int max) override {
    auto it = conns_.find(c);
    if (it == conns_.end() || it->second.closedByEngine) {
      err_ = plat::net::NetError::BadHandle;
      return -1;
    }
    auto& q = it->second.inbound;
    // An empty queue gives 0 without setting an error, even after the peer has closed. A result of
    // -1 is kept for handles that are unknown or closed by the engine.
    int n = static_cast<int>(std::min<size_t>(q.size(), static_cast<size_t>(max)));
    std::copy(q.begin(), q.begin() + n, static_cast<uint8_t*>(buf));
    q.erase(q.begin(), q.begin() + n);
    return n;
  }
  int Send(plat::net::ConnId c, const void* buf, int len) override {
    auto it = conns_.find(c);
    if (it == conns_.end() || it->second.closedByEngine) {
      err_ = plat::net::NetError::BadHandle;
      return -1;
    }
    Conn& k = it->second;
    // Counted before the error check, so failed attempts show up in sendCalls too. The scripted
    // error persists until the test clears it.
    k.sendCalls++;
    if (k.sendError != plat::net::NetError::None) {
      err_ = k.sendError;
      return -1;
    }
    // Produces partial sends: with a limit of 100, a call for 300 bytes stores 100 and returns
    // 100, and the engine has to keep the rest.
    int n = std::min(len, k.sendLimit);
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    k.sent.insert(k.sent.end(), p, p + n);
    return n;
  }
  int SendGather(plat::net::ConnId c, const plat::net::SendSlice* slices, int count) override {
    auto it = conns_.find(c);
    if (it != conns_.end()) it->second.gatherCalls++;
    // One call as the real layer makes it: the send limit holds for all slices together.
    std::vector<uint8_t> all;
    for (int i = 0; i < count; ++i) {
      const uint8_t* p = static_cast<const uint8_t*>(slices[i].Data);
      all.insert(all.end(), p, p + slices[i].Length);
    }
    // Passing through Send means a gathered call raises both counters. Slices of 5 and 16384 bytes
    // under a limit of 1000 deliver the 5 and then 995 of the second.
    return Send(c, all.data(), static_cast<int>(all.size()));
  }
  plat::net::NetError LastError() override { return err_; }
  plat::net::ClientPoll PollClient(plat::net::ConnId c) override {
    auto it = conns_.find(c);
    if (it == conns_.end() || it->second.closedByEngine) return plat::net::ClientPoll::Closed;
    // Data is checked before the peer's close, so the engine gets to read the final bytes before
    // it learns that the connection ended.
    if (!it->second.inbound.empty()) return plat::net::ClientPoll::Data;
    if (it->second.peerClosed) return plat::net::ClientPoll::Closed;
    return plat::net::ClientPoll::None;
  }
  void Close(plat::net::ConnId c) override {
    auto it = conns_.find(c);
    // The entry is kept, which lets a test inspect the sent bytes and flags after the engine has
    // closed the connection.
    if (it != conns_.end()) it->second.closedByEngine = true;
  }
  uint32_t RemoteIpv4(plat::net::ConnId c) override {
    auto it = conns_.find(c);
    return it == conns_.end() ? 0 : it->second.ip;
  }
  plat::net::ConnId ConnectStart(const std::string& ip, uint16_t port) override {
    // An id is handed out even when the scripted outcome is a failure. The caller learns the
    // result from ConnectPoll.
    plat::net::ConnId id = next_++;
    Conn& k = conns_[id];
    k.connectIp = ip;
    k.connectPort = port;
    auto o = outcomes_.find(ip + ":" + std::to_string(port));
    k.connect = o == outcomes_.end() ? plat::net::ConnectState::Connected : o->second;
    connectIds_.push_back(id);
    return id;
  }
  plat::net::ConnectState ConnectPoll(plat::net::ConnId c) override {
    auto it = conns_.find(c);
    return it == conns_.end() ? plat::net::ConnectState::Failed : it->second.connect;
  }
  void WaitReadable(int) override { ++waits; }

 private:
  std::map<plat::net::ConnId, Conn> conns_;
  std::deque<plat::net::ServerEvent> events_;
  std::map<std::string, plat::net::ConnectState> outcomes_;
  std::vector<plat::net::ConnId> connectIds_;
  plat::net::ConnId next_ = 1000;
  plat::net::ConnId lastData_ = 0;
  plat::net::NetError err_ = plat::net::NetError::None;
};
