/*
 * Performs a UDP announce in two round trips: a connect request obtains a connection id, and an
 * announce request carrying that id brings back the interval, swarm counts and peers. Both trips
 * send one datagram, pause, then poll for the reply until the idle budget or the deadline runs
 * out. A reply is accepted only if its action and transaction id match the request; otherwise it
 * is turned into a status text. The connect reply must stay alive through the announce, which
 * takes both ids from it.
 */
#include "tracker/udp_announce.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cstring>

#include "core/globals.h"
#include "core/misc.h"
#include "platform/clock.h"
#include "platform/random.h"

namespace {

constexpr size_t kBufferSize = 4048;
constexpr size_t kMaxRecv = 2048;

// Writes the low `bytes` bytes of v, highest first: 443 in two bytes becomes 0x01 0xBB. Higher
// bits are dropped.
void PutBe(uint8_t* p, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v & 0xFF);
    v >>= 8;
  }
}

uint32_t GetBe32(const uint8_t* p) {
  // The casts come before the shifts because a byte of 0x80 or more shifted by 24 would not fit a
  // signed int.
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// The error this socket holds, as text; "" when none.
std::string SocketError(const TrackerConn& conn, bool probe) {
  int code = 0;
  return Misc_SocketErrorText(conn.Fd(), &code, probe);
}

void Pause(int ms, uint64_t deadlineMs) {
  uint64_t now = plat::MonotonicMs();
  // Must return before the subtraction below, which would wrap to a huge unsigned value once the
  // deadline has passed.
  if (now >= deadlineMs) return;
  plat::SleepMs(static_cast<int>(std::min<uint64_t>(ms, deadlineMs - now)));
}

}  // namespace

void UdpTracker_BuildConnect(uint32_t transactionId, uint8_t out[16]) {
  // The fixed id the protocol prescribes for a connect request, followed by action 0.
  PutBe(out, 0x41727101980ULL, 8);
  PutBe(out + 8, 0, 4);
  // Only echoed by the tracker, so it goes in the host's order.
  for (int i = 0; i < 4; ++i) out[12 + i] = static_cast<uint8_t>(transactionId >> (8 * i));
}

// Reads bytes 4 to 15 of connectReply, so the caller must have checked that it holds at least 16.
void UdpTracker_BuildAnnounce(const uint8_t* connectReply, const AnnounceRequest& req,
                              uint8_t out[98]) {
  // Maps our event numbers to those of the protocol, where 1 is completed, 2 started and 3
  // stopped: our 3 goes out as 1. Numbers outside the table are sent as 0, no event.
  static const uint8_t kEvent[4] = {0, 2, 3, 1};
  std::memcpy(out, connectReply + 8, 8);
  PutBe(out + 8, 1, 4);
  std::memcpy(out + 12, connectReply + 4, 4);
  std::memcpy(out + 16, req.InfoHash.data(), 20);
  // Zeroed first so that a peer id shorter than 20 bytes is padded instead of leaving stack
  // contents in the packet.
  std::memset(out + 36, 0, 20);
  std::memcpy(out + 36, LocalPeerId.data(), std::min<size_t>(LocalPeerId.size(), 20));
  PutBe(out + 56, static_cast<uint64_t>(req.Downloaded), 8);
  PutBe(out + 64, static_cast<uint64_t>(req.Left), 8);
  PutBe(out + 72, static_cast<uint64_t>(req.Uploaded), 8);
  PutBe(out + 80, req.Event < 4 ? kEvent[req.Event] : 0, 4);
  // A zero address asks the tracker to use the one the datagram came from.
  PutBe(out + 84, 0, 4);
  PutBe(out + 88, AnnounceKey, 4);
  PutBe(out + 92, req.NumWant, 4);
  PutBe(out + 96, req.Port, 2);
}

std::string UdpTracker_ErrorText(const uint8_t* reply, size_t count, const uint8_t* transactionId) {
  if (count < 8) return kTrUdpPacket;
  // Checked before the action, so text from a reply to some other request is never shown.
  if (std::memcmp(reply + 4, transactionId, 4) != 0) return kTrUdpPacket;
  if (GetBe32(reply) == 3) {
    std::string msg(reinterpret_cast<const char*>(reply + 8), count - 8);
    // Cuts at the first zero byte: "busy" followed by zeros keeps 4 characters. Without a zero,
    // find gives npos and the minimum keeps the full length.
    msg.resize(std::min(msg.find('\0'), msg.size()));
    // An error with no text must still read as a failure.
    std::string text = Tracker_DisplayText(msg);
    return text.empty() ? kTrUdpFormat : text;
  }
  return kTrUdpFormat;
}

// The caller guarantees at least 20 bytes. On the wire the leechers come before the seeders.
void UdpTracker_ParseAnnounceReply(const uint8_t* reply, size_t count, AnnounceResponse& resp) {
  resp.Interval = static_cast<int32_t>(GetBe32(reply + 8));
  resp.Incomplete = static_cast<int32_t>(GetBe32(reply + 12));
  resp.Complete = static_cast<int32_t>(GetBe32(reply + 16));
  // Takes whole 6-byte entries: 32 bytes give two peers, 30 give one and the last 4 bytes are
  // ignored.
  for (size_t off = 20; off + 6 <= count; off += 6) {
    const uint8_t* e = reply + off;
    ResponsePeer p;
    p.Ip = std::to_string(e[0]) + "." + std::to_string(e[1]) + "." + std::to_string(e[2]) + "." +
           std::to_string(e[3]);
    p.Port = static_cast<uint16_t>((e[4] << 8) | e[5]);
    resp.Peers.push_back(std::move(p));
  }
}

// True can also mean fewer than `minimum` bytes, when something arrived and then the line went
// quiet, so callers must check the size. Error replies are often that short.
bool UdpTracker_Receive(TrackerConn& conn, std::vector<uint8_t>& out, size_t minimum,
                        std::string& status, uint64_t deadlineMs) {
  const TrackerTimings& tm = Tracker_Timings();
  status.clear();
  out.assign(kBufferSize, 0);
  size_t total = 0;
  int idle = tm.UdpPolls;
  int empty = 0;
  for (;;) {
    int waiting = 0;
    // The size of the next datagram; never recv() blindly, which would eat a pending error.
    if (ioctl(conn.Fd(), FIONREAD, &waiting) == 0 && waiting > 0) {
      size_t room = std::min(kMaxRecv, kBufferSize - total);
      int err = 0;
      long n = room ? conn.ReadSome(out.data() + total, room, &err) : 0;
      if (n > 0) {
        total += static_cast<size_t>(n);
        if (total >= minimum) {
          out.resize(total);
          return true;
        }
        // After a short datagram the wait shrinks: at the default timings from 400 polls of 16 ms,
        // about 6.4 s, to 20 polls, about 0.3 s.
        idle = tm.UdpPollsAfterShort;
        continue;
      }
    }
    if (++empty > tm.UdpErrorCheckAfter) {
      std::string text = SocketError(conn, true);
      if (!text.empty()) {
        // With data already in hand the socket error is dropped and the partial reply goes to the
        // caller.
        if (total == 0) {
          status = text;
          out.clear();
          return false;
        }
        out.resize(total);
        return true;
      }
    }
    // Past the deadline the count is set so that the decrement below ends the loop in this same
    // pass.
    if (plat::MonotonicMs() >= deadlineMs) idle = 1;
    else plat::SleepMs(tm.UdpPollMs);
    if (--idle <= 0) {
      if (total == 0) {
        status = kTrNoUdpReply;
        out.clear();
        return false;
      }
      out.resize(total);
      return true;
    }
  }
}

namespace {

// One datagram out, the pause, then a reply of at least `minReply` bytes; false with the
// status text set when any of it fails.
bool SendAndReceive(TrackerConn& conn, const uint8_t* pkt, size_t size, size_t minReply,
                    std::vector<uint8_t>& reply, std::string& status, uint64_t deadlineMs) {
  if (conn.SendDatagram(pkt, size) != static_cast<long>(size)) {
    status = kTrSendError;
    return false;
  }
  // Looked at before the pause, so an error already known fails at once instead of costing the
  // full wait.
  std::string err = SocketError(conn, false);
  if (!err.empty()) {
    status = err;
    return false;
  }
  Pause(Tracker_Timings().UdpPauseMs, deadlineMs);
  return UdpTracker_Receive(conn, reply, minReply, status, deadlineMs);
}

}  // namespace

int UdpTracker_Announce(TrackerConn& conn, const uint8_t* connectReply,
                        const AnnounceRequest& req, AnnounceResponse& resp, std::string& status,
                        uint64_t deadlineMs) {
  uint8_t pkt[98];
  UdpTracker_BuildAnnounce(connectReply, req, pkt);
  std::vector<uint8_t> reply;
  if (!SendAndReceive(conn, pkt, sizeof pkt, 20, reply, status, deadlineMs)) return 1;
  // The fields at offsets 8 to 19 are not all there; the reply can still be an error message, such
  // as 8 bytes of header plus "busy", 12 in all.
  if (reply.size() < 20) {
    status = UdpTracker_ErrorText(reply.data(), reply.size(), connectReply + 4);
    return 1;
  }
  if (std::memcmp(reply.data() + 4, connectReply + 4, 4) == 0 && GetBe32(reply.data()) == 1) {
    UdpTracker_ParseAnnounceReply(reply.data(), reply.size(), resp);
    return 0;
  }
  // Reached by error replies of 20 bytes or more and by replies with a foreign transaction id or
  // action.
  status = UdpTracker_ErrorText(reply.data(), reply.size(), connectReply + 4);
  return 1;
}

int UdpTracker_Exchange(TrackerConn& conn, const AnnounceRequest& req, AnnounceResponse& resp,
                        std::string& status, uint64_t deadlineMs) {
  resp = AnnounceResponse();
  status.clear();
  uint32_t tid = static_cast<uint32_t>(plat::RandomInt(2147483647));
  uint8_t pkt[16];
  UdpTracker_BuildConnect(tid, pkt);
  std::vector<uint8_t> reply;
  if (!SendAndReceive(conn, pkt, sizeof pkt, 16, reply, status, deadlineMs)) return 1;
  if (reply.size() < 16) {
    status = UdpTracker_ErrorText(reply.data(), reply.size(), pkt + 12);
    return 1;
  }
  // The id is compared as the raw bytes sent in pkt, so its byte order does not matter.
  if (GetBe32(reply.data()) == 0 && std::memcmp(reply.data() + 4, pkt + 12, 4) == 0) {
    return UdpTracker_Announce(conn, reply.data(), req, resp, status, deadlineMs);
  }
  status = UdpTracker_ErrorText(reply.data(), reply.size(), pkt + 12);
  return 1;
}
