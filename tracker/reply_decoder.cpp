/*
 * Decodes a bencoded announce reply in one recursive pass that writes fields straight into the
 * response, without building a tree. Tracker_ParseResponse clears the result and starts
 * ParseLevel, which takes strings alternately as key and value, recurses for lists and
 * dictionaries and hands each completed pair to Store. A shared Walk carries the input and an
 * error flag that, once set, ends the loop at every level. Store compares names in lower case and
 * leaves a field alone when the value has the wrong type.
 */
#include "tracker/reply_decoder.h"

#include <cstring>

#include "platform/text.h"

namespace {

constexpr int kMaxDepth = 20;
// Seventeen digits stay below 10^17, so the 64-bit totals built from them cannot overflow.
constexpr int kMaxDigits = 17;

bool IsDigit(uint8_t b) { return b >= '0' && b <= '9'; }

// Reads "<1..17 digits>:"; n and the index after the colon, or false.
bool ReadLength(const uint8_t* data, size_t pos, size_t length, uint64_t& n, size_t& after) {
  size_t p = pos;
  uint64_t v = 0;
  int digits = 0;
  while (p < length && IsDigit(data[p])) {
    if (++digits > kMaxDigits) return false;
    v = v * 10 + (data[p] - '0');
    ++p;
  }
  if (digits == 0 || p >= length || data[p] != ':') return false;
  n = v;
  after = p + 1;
  return true;
}

std::string CutAtNul(std::string s) {
  size_t z = s.find('\0');
  if (z != std::string::npos) s.resize(z);
  return s;
}

struct Value {
  bool isInt = false;
  int64_t num = 0;
  std::string text;
};

struct Walk {
  const uint8_t* data;
  size_t length;
  AnnounceResponse* resp;
  bool error = false;
};

// peerStarted belongs to the calling level: the first peer field met there appends an entry and
// later ones fill it, so a dictionary with "ip" and "port" yields one peer.
void Store(const std::string& key, const Value& v, AnnounceResponse& r, bool& peerStarted) {
  if (key.empty()) return;
  std::string k = plat::AsciiLower(key);
  // Keeps the low 32 bits rather than clamping: 4294967297 is stored as 1.
  auto low32 = [&] { return static_cast<int32_t>(static_cast<uint32_t>(v.num)); };
  if (k == "complete") {
    if (v.isInt) r.Complete = low32();
  } else if (k == "incomplete") {
    if (v.isInt) r.Incomplete = low32();
  } else if (k == "interval") {
    if (v.isInt) r.Interval = low32();
  } else if (k == "min interval") {
    if (v.isInt) r.MinInterval = low32();
  } else if (k == "tracker id") {
    if (!v.isInt) r.TrackerId = v.text;
  } else if (k == "failure reason") {
    if (!v.isInt) r.FailureReason = Tracker_DisplayText(CutAtNul(v.text));
  } else if (k == "warning message") {
    if (!v.isInt) r.WarningMessage = Tracker_DisplayText(CutAtNul(v.text));
  } else if (k == "peer id" || k == "ip" || k == "port") {
    if (!peerStarted) {
      peerStarted = true;
      r.Peers.emplace_back();
    }
    ResponsePeer& peer = r.Peers.back();
    if (k == "peer id") {
      if (!v.isInt) peer.PeerId = v.text;
    } else if (k == "ip") {
      if (!v.isInt) peer.Ip = CutAtNul(v.text);
    } else if (v.isInt) {
      peer.Port = static_cast<uint16_t>(static_cast<uint64_t>(v.num));
    }
  }
}

// On a closing "e", pos ends up just behind it, where the parent level continues. At the depth
// limit the call returns without consuming anything, which bounds the recursion.
void ParseLevel(int depth, const std::string& parentKey, Walk& w, size_t& pos) {
  if (depth >= kMaxDepth || w.error) return;
  size_t p = pos;
  std::string key = parentKey;
  bool keyPending = false;
  bool peerStarted = false;
  while (p < w.length) {
    uint8_t b = w.data[p];
    if (b == 'd' || b == 'D' || b == 'l' || b == 'L') {
      ++p;
      ParseLevel(depth + 1, key, w, p);
      // The nested item was the value of the pending key, so the next string is a key again, and
      // the next peer field starts a new peer.
      keyPending = false;
      peerStarted = false;
    } else if (b == 'i' || b == 'I') {
      Value v;
      v.isInt = true;
      v.num = Tracker_ParseInteger(w.data, p, w.length, w.error);
      // An integer without a pending key, such as a list element, is parsed to move past it and
      // then dropped.
      if (!w.error && keyPending) {
        keyPending = false;
        Store(key, v, *w.resp, peerStarted);
      }
    } else if (IsDigit(b)) {
      // A string directly after "peers" is the compact binary form and must not be read as text; a
      // list of peer dictionaries takes the recursive branch instead.
      if (keyPending && plat::AsciiLower(key) == "peers") {
        keyPending = false;
        key.clear();
        if (!Tracker_ParseCompactPeers(*w.resp, w.data, p, w.length)) w.error = true;
      } else {
        Value v;
        v.text = Tracker_ParseString(w.data, p, w.length, w.error);
        if (!w.error) {
          if (!keyPending && !v.text.empty()) {
            key = v.text;
            keyPending = true;
          } else {
            Store(key, v, *w.resp, peerStarted);
            keyPending = false;
            key.clear();
          }
        }
      }
    } else if (b == 'e' || b == 'E') {
      pos = p + 1;
      return;
    } else {
      // An unknown byte ends the walk quietly at the top level, but inside a list or dictionary it
      // makes the reply unusable.
      ++p;
      if (depth == 0) break;  // bytes after the top-level value
      w.error = true;
    }
    if (w.error) break;
  }
  // Also reached when the data runs out before a closing "e"; that sets no error, and the fields
  // stored so far stand.
  pos = p;
}

// The lead byte gives the number of continuation bytes, and each of those must have the form
// 10xxxxxx. C0, C1 and F5 upwards cannot lead.
bool ValidUtf8(const std::string& s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t extra = 0;
    if (c < 0x80) extra = 0;
    else if (c >= 0xC2 && c <= 0xDF) extra = 1;
    else if (c >= 0xE0 && c <= 0xEF) extra = 2;
    else if (c >= 0xF0 && c <= 0xF4) extra = 3;
    else return false;
    if (i + extra >= n && extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace

std::string Tracker_DisplayText(const std::string& bytes) {
  // Text that is not valid UTF-8 is taken as CP1251: in CF F0 the first byte announces a
  // continuation byte that F0 is not, so the pair is converted.
  std::string s = bytes.substr(0, bytes.find('\0'));
  return ValidUtf8(s) ? s : plat::Cp1251ToUtf8(s);
}

int64_t Tracker_ParseInteger(const uint8_t* data, size_t& pos, size_t length, bool& error) {
  size_t i = pos;
  if (i >= length || (data[i] != 'i' && data[i] != 'I')) {
    error = true;
    return 0;
  }
  // The sign counts towards the 17 characters allowed before the "e". For "i-42e" at position 0, p
  // stops at 4, the result is -42 and pos becomes 5.
  size_t p = i + 1;
  while (p < length && p - i <= 18 && (IsDigit(data[p]) || data[p] == '-')) ++p;
  if (p >= length || p - i > 18 || p == i + 1 || (data[p] != 'e' && data[p] != 'E')) {
    error = true;
    return 0;
  }
  size_t q = i + 1;
  bool neg = false;
  if (data[q] == '-') {
    neg = true;
    ++q;
  }
  int64_t v = 0;
  while (q < p && IsDigit(data[q])) v = v * 10 + (data[q++] - '0');  // at most 17 digits
  pos = p + 1;
  return neg ? -v : v;
}

std::string Tracker_ParseString(const uint8_t* data, size_t& pos, size_t length, bool& error) {
  uint64_t n = 0;
  size_t after = 0;
  // ReadLength leaves after at most equal to length, so the subtraction cannot wrap, and comparing
  // this way avoids overflow in after + n.
  if (!ReadLength(data, pos, length, n, after) || n > length - after) {
    error = true;
    return std::string();
  }
  pos = after + n;
  return std::string(reinterpret_cast<const char*>(data + after), n);
}

int Tracker_ParseCompactPeers(AnnounceResponse& resp, const uint8_t* data, size_t& pos,
                              size_t length) {
  uint64_t n = 0;
  size_t p = 0;
  if (!ReadLength(data, pos, length, n, p)) return 0;
  // A valid reply closes its dictionary after the string, so it cannot end the data.
  if (n >= length - p) return 0;
  // A length that is not a multiple of 6 adds no peers, yet the string is still skipped and counts
  // as parsed.
  if (n % 6 == 0) {
    for (uint64_t k = 0; k < n; k += 6) {
      const uint8_t* e = data + p + k;
      ResponsePeer peer;
      peer.Ip = std::to_string(e[0]) + "." + std::to_string(e[1]) + "." + std::to_string(e[2]) +
                "." + std::to_string(e[3]);
      // The port is in network byte order: bytes 1A E1 give 6881.
      peer.Port = static_cast<uint16_t>((e[4] << 8) | e[5]);
      resp.Peers.push_back(std::move(peer));
    }
  }
  pos = p + n;
  return 1;
}

int Tracker_ParseResponse(const uint8_t* data, size_t length, AnnounceResponse& resp) {
  // Nothing from an earlier reply survives; after a failure, resp may hold the fields stored
  // before the bad item.
  resp = AnnounceResponse();
  if (!data) return length ? 1 : 0;
  Walk w{data, length, &resp};
  size_t pos = 0;
  ParseLevel(0, std::string(), w, pos);
  return w.error ? 1 : 0;
}
