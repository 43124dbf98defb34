// A NetTorrent with connected links over the fake TCP layer.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "core/globals.h"
#include "peer/engine.h"
#include "tests/peer/fake_net.h"

// Writes the most significant byte first, the order used by peer messages: 0x01020304 becomes 01
// 02 03 04.
inline void PutBe(uint8_t* p, uint32_t x) {
  p[0] = static_cast<uint8_t>(x >> 24);
  p[1] = static_cast<uint8_t>(x >> 16);
  p[2] = static_cast<uint8_t>(x >> 8);
  p[3] = static_cast<uint8_t>(x);
}

// A frame with the given length prefix, id and 32-bit payload words.
inline std::vector<uint8_t> Msg(uint32_t length, uint8_t id, std::vector<uint32_t> words = {},
                                size_t extra = 0) {
  // The length prefix is written exactly as given and is not derived from the payload, so a test
  // can also build frames that lie about their size. For a block, 9 + 16384 covers the id, two
  // words and the data.
  std::vector<uint32_t> all;
  all.reserve(words.size() + 1);
  all.push_back(length);
  all.insert(all.end(), words.begin(), words.end());
  std::vector<uint8_t> m;
  m.reserve(5 + 4 * words.size() + extra);
  for (size_t i = 0; i < all.size(); ++i) {
    uint8_t b[4];
    PutBe(b, all[i]);
    m.insert(m.end(), b, b + 4);
    // The id byte belongs directly after the length prefix, so it goes in after the first word and
    // before the payload words.
    if (i == 0) m.insert(m.end(), id);
  }
  m.insert(m.end(), extra, 0xAB);
  return m;
}

inline std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Supplies one ready torrent and a context whose clock moves only when a test changes it. As net
// is declared before ctx, it is built first and destroyed last, so the fake backend is still
// registered while the context goes away.
class EngineTest : public ::testing::Test {
 protected:
  FakeNet net;
  NetworkContext ctx;
  NetTorrent* t = nullptr;

  void SetUp() override {
    Settings = SettingsRecord{};
    PauseAll = 0;
    const char* id = "-kx1200-abcdefghijkl";
    for (int i = 0; i < 20; ++i) LocalPeerIdBytes[i] = static_cast<uint8_t>(id[i]);
    // The hooks capture this fixture object, so each test has to install its own before the engine
    // can log anything.
    Peer_Hooks().Log = [this](const std::string& text, int image) {
      logs.push_back(std::to_string(image) + " " + text);
    };
    Peer_Hooks().QueueBalloon = [this](const std::string&, const std::string& text, int kind) {
      balloons.push_back(std::to_string(kind) + " " + text);
    };
    Peer_Hooks().SetRowStateIcon = nullptr;
    Peer_Hooks().AnnounceCompleted = nullptr;
    ctx.Clock = 1000;
    ctx.Buffer.assign(71680, 0);
    // Nine full pieces and a last one of 1000 bytes, which gives every test a short final piece to
    // reckon with.
    t = &AddTorrent(10, 262144, 9LL * 262144 + 1000);
  }
  void TearDown() override {
    // The connect queues are globals shared between tests. Leftover entries would be seen by the
    // next test's engine, so they are emptied under their mutex.
    std::lock_guard<plat::Mutex> lk(ConnectMutex);
    PendingConnects.clear();
    ConnectResults.clear();
    ConnectAttempts.clear();
    ConnectAttemptCount = 0;
  }

  NetTorrent& AddTorrent(int pieces, int32_t pieceLength, int64_t total) {
    auto tp = std::make_unique<NetTorrent>();
    tp->State = StateDownloading;
    tp->Key = std::string(39, '0') + std::to_string(ctx.NetTorrents.size());
    // The torrent's index shifts every hash byte, giving each torrent in the context a different
    // hash. The key ends in the same index.
    for (int i = 0; i < 20; ++i) tp->InfoHash[i] = static_cast<uint8_t>(0x40 + i + ctx.NetTorrents.size());
    tp->PieceLength = pieceLength;
    tp->TotalSize = total;
    tp->Name = "T";
    tp->Content.TotalSize = total;
    tp->Content.PieceCount = pieces;
    tp->Content.Bitfield.assign(Bitfield_Bytes(pieces), 0);
    // Placeholder hashes that the tests' filler data will not match, so a completed piece is
    // expected to fail its check.
    tp->PieceHashes.assign(static_cast<size_t>(pieces), std::string(40, '0'));
    tp->MaxActivePieces = 10;
    ctx.NetTorrents.push_back(std::move(tp));
    return *ctx.NetTorrents.back();
  }

  // Callers hold on to the returned reference while adding more links, so PeerLinks must be a
  // container that does not move its elements when it grows.
  PeerLink& NewLink(NetTorrent& nt, uint32_t ip, uint16_t port = 6881) {
    nt.PeerLinks.emplace_back();
    PeerLink& l = nt.PeerLinks.back();
    PeerAddress a;
    a.Ip = plat::net::Ipv4Text(ip);
    a.IpNumber = static_cast<int32_t>(ip);
    a.Port = port;
    a.TrackerId = 0;
    Peer_InitFromAddress(nt, l, a);
    return l;
  }
  // A link holding an incoming connection whose handshake is done.
  PeerLink& Incoming(uint32_t ip, NetTorrent* nt = nullptr) {
    NetTorrent& x = nt ? *nt : *t;
    PeerLink& l = NewLink(x, ip, 0);
    ConnId c = net.Accept(ip);
    // This removes whichever event is first in the queue. Earlier events must have been read
    // already, or one of those would be lost in place of this connection's.
    net.PollServer();  // the NEW event
    Peer_TakeConnection(ctx, x, l, c, 2);
    l.HandshakeDone = 1;
    return l;
  }
  PeerLink& Outgoing(uint32_t ip, NetTorrent* nt = nullptr) {
    NetTorrent& x = nt ? *nt : *t;
    PeerLink& l = NewLink(x, ip);
    ConnId c = net.ConnectStart(l.Ip, l.Port);
    Peer_TakeConnection(ctx, x, l, c, 1);
    l.HandshakeDone = 1;
    return l;
  }
  int Feed(PeerLink& l, const std::vector<uint8_t>& bytes) {
    // Works on t. For a link of another torrent, point t at that torrent first or call
    // Peer_ProcessMessages directly.
    return Peer_ProcessMessages(ctx, *t, l, bytes.data(), static_cast<int>(bytes.size()));
  }

  std::vector<std::string> logs;
  std::vector<std::string> balloons;
};

inline uint32_t Ip(int a, int b, int c, int d) {
  return static_cast<uint32_t>(a) | static_cast<uint32_t>(b) << 8 | static_cast<uint32_t>(c) << 16 |
         static_cast<uint32_t>(d) << 24;
}
