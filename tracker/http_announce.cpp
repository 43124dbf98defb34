/*
 * Performs an HTTP announce: builds the GET request, sends it over a tracker connection, reads the
 * reply and returns its body or a status text. Tracker_HttpExchange drives the rest. The response
 * reader parses the header as data arrives, undoes chunking and compression, and reports a
 * redirect through a non-empty location instead of a body. The exchange then resolves that
 * location against the current address and fetches it on a new connection, up to a fixed number of
 * hops. One absolute deadline covers the sending, the reading and the hops together.
 */
#include "tracker/http_announce.h"

#include <algorithm>
#include <charconv>

#include "core/globals.h"
#include "platform/clock.h"
#include "platform/hash.h"
#include "platform/text.h"
#include "tracker/percent.h"

namespace {

// A read may start at offset 65536 and ask for another 65536 bytes, 131072 in all, so the buffer
// must stay larger than twice kMaxReply.
constexpr size_t kBufferSize = 132096;
// Counts header and body together, as received and before inflating.
constexpr size_t kMaxReply = 65536;
constexpr int kMaxHops = 10;

// Everything after the first "://" (the whole text when there is none).
std::string_view AfterScheme(std::string_view url) {
  size_t s = url.find("://");
  return s == std::string_view::npos ? url : url.substr(s + 3);
}

// Ends with the empty line that finishes the request. "Connection: close" lets the end of the
// stream mark the end of a reply that gives no length.
std::string Headers(const TrackerUrl& url) {
  return "Host: " + url.Host + url.HostSuffix + "\r\nUser-Agent: " + kUserAgent +
         "\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n";
}

// Takes the line end from the first line break in the text. Empty means no break yet, or a first
// "\n" and "\r" that are not adjacent. A lone "\r" may be half of a pair cut by the read;
// ParseHeader then finds no header end and asks again with more data.
std::string LineEndOf(std::string_view text) {
  size_t nl = text.find('\n');
  size_t cr = text.find('\r');
  if (nl != std::string_view::npos && cr != std::string_view::npos) {
    if (cr == nl + 1) return "\n\r";
    if (nl == cr + 1) return "\r\n";
    return std::string();
  }
  if (nl != std::string_view::npos) return "\n";
  if (cr != std::string_view::npos) return "\r";
  return std::string();
}

// True for an empty string, so callers test for that themselves.
bool AllHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// More means keep reading. It is returned both while the header is incomplete and after an
// accepted header; Reader::headerEnd tells the two apart.
enum class HeaderResult { More, Done, Error, Redirect };

// headerEnd is the offset of the first body byte, with 0 meaning the header is not complete.
// contentLength 0 means no usable length, and the reply then ends with the stream or with silence.
struct Reader {
  size_t headerEnd = 0;
  std::string lineEnd;
  size_t contentLength = 0;
  bool compressed = false;
  bool chunked = false;
};

// The value of a header's first occurrence before the header end: the rest of its line.
bool HeaderLine(std::string_view lower, std::string_view text, size_t headerEnd,
                std::string_view name, std::string_view lineEnd, std::string& value,
                std::string& lowerValue) {
  // The name is given in lower case with its colon. Positions found in the lowered copy are used
  // in the original text, so the two must have the same length.
  size_t at = lower.find(name);
  if (at == std::string_view::npos || at >= headerEnd) return false;
  size_t from = at + name.size();
  size_t to = lower.find(lineEnd, from);
  if (to == std::string_view::npos || to > headerEnd) to = headerEnd;
  value = plat::Trim(text.substr(from, to - from));
  lowerValue = plat::Trim(lower.substr(from, to - from));
  return true;
}

// Runs again from the start of the buffer after each read until the header is complete; nothing is
// kept in the Reader before that.
HeaderResult ParseHeader(const std::string& buf, size_t total, Reader& r, std::string& status,
                         std::string& location) {
  std::string_view text(buf.data(), total);
  std::string le = LineEndOf(text);
  if (le.empty()) return HeaderResult::More;
  std::string lower = plat::AsciiLower(text);
  size_t h = lower.find("http/");
  if (h == std::string::npos) return HeaderResult::More;
  size_t sp = lower.find(' ', h);
  if (sp == std::string::npos) return HeaderResult::More;
  size_t q = lower.find(le + le, sp);
  if (q == std::string::npos) return HeaderResult::More;
  r.headerEnd = q + 2 * le.size();
  r.lineEnd = le;
  size_t eol = lower.find(le, sp);
  // For "HTTP/1.1 200 OK" the text from the first space on is trimmed to "200 OK" and cut at the
  // next space, leaving "200".
  std::string code = plat::Trim(text.substr(sp, eol - sp));
  code = code.substr(0, code.find(' '));

  std::string value, lowerValue;
  if (code == "200") {
    if (HeaderLine(lower, text, r.headerEnd, "content-encoding:", le, value, lowerValue)) {
      r.compressed = lowerValue.find("gzip") != std::string::npos ||
                     lowerValue.find("deflate") != std::string::npos;
    }
    if (HeaderLine(lower, text, r.headerEnd, "transfer-encoding:", le, value, lowerValue)) {
      r.chunked = lowerValue.find("chunked") != std::string::npos;
    }
    if (HeaderLine(lower, text, r.headerEnd, "content-length:", le, value, lowerValue) &&
        !value.empty() && value.find_first_not_of("0123456789") == std::string::npos) {
      // Anything that cannot fit the reply limit fails now, and never overflows.
      size_t digits = value.size() - std::min(value.find_first_not_of('0'), value.size());
      uint64_t n = 0;
      if (digits <= 7) std::from_chars(value.data(), value.data() + value.size(), n);
      if (digits > 7 || n > kMaxReply) {
        status = kTrOverflow;
        return HeaderResult::Error;
      }
      r.contentLength = static_cast<size_t>(n);
    }
    return HeaderResult::More;
  }
  if (code == "301" || code == "302" || code == "303" || code == "304" || code == "307") {
    if (HeaderLine(lower, text, r.headerEnd, "location:", le, value, lowerValue) &&
        !value.empty()) {
      location = value;
      return HeaderResult::Redirect;
    }
    // A redirect code without a location is not an error by itself; reading goes on and the body,
    // if one comes, is returned.
    return HeaderResult::More;
  }
  // For other codes the rest of the status line becomes the message, such as "404 Not Found".
  std::string_view rest = text.substr(sp + 1, eol == std::string::npos ? 0 : eol - sp - 1);
  status = "Ошибка \"" + Tracker_DisplayText(std::string(rest)) + "\".";
  return HeaderResult::Error;
}

}  // namespace

std::string Tracker_BuildAnnounceRequest(const AnnounceRequest& req, const TrackerUrl& url) {
  // An empty request tells Tracker_SendAnnounce to fail before anything is sent.
  if (!Tracker_UrlIsSafe(req.Url)) return std::string();
  std::string_view rest = AfterScheme(req.Url);
  size_t slash = rest.find('/');
  std::string t;
  if (slash != std::string_view::npos) {
    std::string_view path = rest.substr(slash);
    // An address that already has a query, such as "/announce?id=1", is continued with "&" so the
    // two sets of parameters form one query.
    t = "GET " + std::string(path) + (path.find('?') != std::string_view::npos ? "&" : "?");
  } else {
    // An address without a path gets the customary announce path.
    t = "GET /announce?";
  }
  // The hash is raw bytes, so it must be percent-encoded byte by byte.
  t += "info_hash=" + Misc_UrlEncodeBytes(req.InfoHash.data(), req.InfoHash.size());
  t += "&peer_id=" + Misc_UrlEncodeBytes(LocalPeerId);
  t += "&port=" + plat::Decimal(req.Port);
  t += "&uploaded=" + plat::Decimal(req.Uploaded);
  t += "&downloaded=" + plat::Decimal(req.Downloaded);
  t += "&left=" + plat::Decimal(req.Left);
  // Values above 1 mean the parameter is left out; no_peer_id below works the same way.
  if (req.Compact <= 1) t += "&compact=" + plat::Decimal(req.Compact);
  if (!req.Key.empty()) t += "&key=" + req.Key;
  if (req.Event == EventStarted) t += "&event=started";
  if (req.Event == EventStopped) t += "&event=stopped";
  if (req.Event == EventCompleted) t += "&event=completed";
  if (req.NumWant) t += "&numwant=" + plat::Decimal(req.NumWant);
  // Encoded like the peer id: a raw tracker id could break the request line.
  if (!req.ServerTrackerId.empty()) t += "&trackerid=" + Misc_UrlEncodeBytes(req.ServerTrackerId);
  if (req.NoPeerId <= 1) t += "&no_peer_id=" + plat::Decimal(req.NoPeerId);
  t += " HTTP/1.1\r\n" + Headers(url);
  return plat::Utf8ToCp1251(t);
}

int Tracker_SendAnnounce(TrackerConn& conn, const AnnounceRequest& req, const TrackerUrl& url,
                         uint64_t deadlineMs) {
  std::string text = Tracker_BuildAnnounceRequest(req, url);
  if (text.empty()) return 0;
  // A partly sent request counts as a failure.
  return conn.SendAll(text.data(), text.size(), deadlineMs) == text.size() ? 1 : 0;
}

// Replaces buf with the joined chunks and returns their size. On 0 the buffer is unchanged, so the
// caller can still use the raw reply. With "\r\n" line ends, "5\r\nhello\r\n0\r\n\r\n" gives
// "hello" and 5.
size_t Tracker_DecodeChunked(std::string& buf, size_t start, size_t end, std::string_view lineEnd) {
  if (end <= start || end > buf.size() || lineEnd.empty()) return 0;
  std::string_view data(buf.data(), end);
  std::string out;
  size_t p = start;
  auto skipLineEnds = [&] {
    while (p + lineEnd.size() <= end && data.compare(p, lineEnd.size(), lineEnd) == 0) {
      p += lineEnd.size();
    }
  };
  for (;;) {
    size_t e = data.find(lineEnd, p);
    if (e == std::string_view::npos) return 0;
    std::string_view line = data.substr(p, e - p);
    // More than 8 digits cannot fit in a reply of at most 65,536 bytes.
    if (line.empty() || line.size() > 8 || !AllHex(line)) return 0;
    uint64_t n = 0;
    std::from_chars(line.data(), line.data() + line.size(), n, 16);
    p = e + lineEnd.size();
    if (n == 0) {
      skipLineEnds();
      break;
    }
    // A chunk that claims more bytes than have arrived is refused before it is copied.
    if (n > end - std::min(p, end)) return 0;
    out.append(data.substr(p, n));
    p += n;
    skipLineEnds();
    // Data that ends right after a chunk is accepted without the closing zero chunk.
    if (p >= end) break;
  }
  // Bytes left after the zero chunk, or no content at all, count as a failure.
  if (p < end || out.empty()) return 0;
  buf = std::move(out);
  return buf.size();
}

// The range from start over length must lie inside buf.
size_t Tracker_ExtractBody(const std::string& buf, size_t start, size_t length, bool compressed,
                           std::string& body) {
  std::string_view b(buf.data() + start, length);
  // Recognises gzip data by its first bytes, for replies whose header does not announce the
  // compression.
  bool gzipMagic = length >= 3 && static_cast<uint8_t>(b[0]) == 0x1F &&
                   static_cast<uint8_t>(b[1]) == 0x8B && b[2] == 8;
  if (compressed || gzipMagic) {
    std::string out;
    // The output limit grows with the input: 1000 compressed bytes may become at most 20000. If
    // inflating fails, the bytes are returned as they came.
    if (plat::InflateAuto(b, length * 10 + 10000, out) && !out.empty()) {
      // A bencoded dictionary ends with "e", so whatever follows the last one is cut off.
      size_t lastE = out.find_last_of("eE");
      if (lastE != std::string::npos) out.resize(lastE + 1);
      body = std::move(out);
      return body.size();
    }
  }
  body.assign(b);
  return body.size();
}

size_t Tracker_ReadHttpResponse(TrackerConn& conn, uint64_t deadlineMs, std::string& body,
                                std::string& status, std::string& location) {
  location.clear();
  body.clear();
  const TrackerTimings& tm = Tracker_Timings();
  std::string buf(kBufferSize, '\0');
  size_t total = 0;
  Reader r;
  // Counts quiet polls. The first data resets it to a separate limit, since the wait for a reply
  // to begin and the gaps within one are judged differently.
  int idle = tm.HttpFirstIdle;
  for (;;) {
    uint64_t now = plat::MonotonicMs();
    if (now >= deadlineMs) {
      status = kTrNoGetReply;
      return 0;
    }
    int err = 0;
    long n = conn.ReadSome(&buf[total], kMaxReply, &err);
    if (n > 0) {
      total += static_cast<size_t>(n);
      idle = tm.HttpAfterData;
      if (total > kMaxReply) {
        status = kTrOverflow;
        return 0;
      }
      if (!r.headerEnd) {
        HeaderResult h = ParseHeader(buf, total, r, status, location);
        if (h == HeaderResult::Error || h == HeaderResult::Redirect) return 0;
      }
      // With a known length the body is returned at once, without waiting for the peer to close.
      if (r.headerEnd && r.contentLength && total >= r.headerEnd + r.contentLength) {
        return Tracker_ExtractBody(buf, r.headerEnd, r.contentLength, r.compressed, body);
      }
      continue;
    }
    if (n == TrackerConn::kError) {
      status = Tracker_ErrorText(err);
      return 0;
    }
    if (n == TrackerConn::kNothing) {
      // Never waits past the deadline; the difference is positive because of the check at the top
      // of the loop.
      int wait = static_cast<int>(std::min<uint64_t>(tm.HttpPollMs, deadlineMs - now));
      if (conn.WaitReadable(wait)) continue;
      if (--idle > 0) continue;
    }
    // Silence, or the end of the stream: the reply is what came.
    if (!r.headerEnd) {
      status = kTrNoGetReply;
      return 0;
    }
    size_t start = r.headerEnd;
    if (r.chunked) {
      // If decoding fails, start and total keep their values and the undecoded bytes are used as
      // the body.
      size_t decoded = Tracker_DecodeChunked(buf, r.headerEnd, total, r.lineEnd);
      if (decoded) {
        total = decoded;
        start = 0;
      }
    }
    if (total <= start) {
      status = kTrNoGetReply;
      return 0;
    }
    return Tracker_ExtractBody(buf, start, total - start, r.compressed, body);
  }
}

std::string Tracker_ResolveLocation(const std::string& base, const std::string& location) {
  size_t bs = base.find("://");
  if (bs == std::string::npos) return std::string();
  std::string baseScheme = plat::AsciiLower(base.substr(0, bs));
  std::string result;
  size_t ls = location.find("://");
  size_t firstDelim = location.find_first_of("/?#");
  if (ls != std::string::npos && (firstDelim == std::string::npos || ls < firstDelim)) {
    result = location;
  } else if (location.rfind("//", 0) == 0) {
    result = base.substr(0, bs) + ":" + location;
  } else {
    size_t authEnd = base.find_first_of("/?#", bs + 3);
    std::string origin = base.substr(0, authEnd == std::string::npos ? base.size() : authEnd);
    std::string path = authEnd == std::string::npos ? "/" : base.substr(authEnd);
    path = path.substr(0, path.find_first_of("?#"));
    if (path.empty() || path[0] != '/') path = "/" + path;
    if (!location.empty() && location[0] == '/') {
      result = origin + location;
    } else if (!location.empty() && location[0] == '?') {
      result = origin + path + location;
    } else {
      result = origin + path.substr(0, path.rfind('/') + 1) + location;
    }
  }
  size_t rs = result.find("://");
  std::string scheme = plat::AsciiLower(result.substr(0, rs));
  if (scheme != "http" && scheme != "https") return std::string();
  // A redirect must not drop from an encrypted connection to a plain one.
  if (baseScheme == "https" && scheme == "http") return std::string();
  // A fragment is not part of what is sent to a server.
  size_t hash = result.find('#');
  if (hash != std::string::npos) result.resize(hash);
  if (!Tracker_UrlIsSafe(result)) return std::string();
  return result;
}

// Returns -1 when the request could not be sent, otherwise the body size. A result of 0 may be
// another redirect, so location has to be checked as well. The announce parameters are not added
// again: the request carries the path and query of the given address.
long Tracker_FollowRedirect(const std::string& url, uint64_t deadlineMs, std::string& body,
                            std::string& status, std::string& location) {
  TrackerUrl u = Tracker_SplitUrl(url);
  if (u.Host.empty() || !Tracker_UrlIsSafe(url)) return -1;
  TrackerConn conn;
  if (!conn.ConnectTcp(u.Host, u.Port, u.Tls, Tracker_Timings().ConnectTimeoutMs, deadlineMs)) {
    return -1;
  }
  std::string_view rest = AfterScheme(url);
  size_t slash = rest.find_first_of("/?");
  std::string path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (path[0] == '?') path = "/" + path;
  std::string text = plat::Utf8ToCp1251("GET " + path + " HTTP/1.1\r\n" + Headers(u));
  if (conn.SendAll(text.data(), text.size(), deadlineMs) != text.size()) return -1;
  return static_cast<long>(Tracker_ReadHttpResponse(conn, deadlineMs, body, status, location));
}

size_t Tracker_HttpExchange(TrackerConn& conn, const AnnounceRequest& req, const TrackerUrl& url,
                            uint64_t deadlineMs, std::string& body, std::string& status) {
  body.clear();
  status.clear();
  if (!Tracker_SendAnnounce(conn, req, url, deadlineMs)) {
    status = kTrGetError;
    return 0;
  }
  std::string location;
  size_t n = Tracker_ReadHttpResponse(conn, deadlineMs, body, status, location);
  // No redirect: this reply is final, and a failure without a text of its own gets the general
  // one.
  if (location.empty()) {
    if (n == 0 && status.empty()) status = kTrNoGetReply;
    return n;
  }
  conn.Close();
  std::string remembered = status;
  std::string current = req.Url;
  for (int hop = 0; hop < kMaxHops; ++hop) {
    status.clear();
    body.clear();
    std::string next = Tracker_ResolveLocation(current, location);
    std::string newLocation;
    long r = next.empty() ? -1 : Tracker_FollowRedirect(next, deadlineMs, body, status, newLocation);
    if (r < 0) {
      // A hop that cannot be sent ends the chain instead of being retried.
      body.clear();
      status = kTrConnectError;
      return 0;
    }
    // The next relative location must be resolved against the address that sent it, not against
    // the first one.
    current = next;
    if (status.empty() && r > 0 && newLocation.empty() && !body.empty()) {
      return static_cast<size_t>(r);
    }
    body.clear();
    if (!status.empty()) return 0;
    if (newLocation.empty()) {
      status = remembered.empty() ? kTrNoGetReply : remembered;
      return 0;
    }
    location = newLocation;
  }
  // The hops are used up and the last reply was still a redirect.
  body.clear();
  status = kTrConnectError;
  return 0;
}
