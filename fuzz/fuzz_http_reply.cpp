// The byte-level pieces of an HTTP/UDP tracker reply: de-chunking, body extraction (gzip/zlib),
// redirect Location resolution and the UDP announce/error replies. The first byte picks one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/text.h"
#include "tracker/http_announce.h"
#include "tracker/udp_announce.h"

namespace {

// Only s is lowered, so p must be given in lower case. A text shorter than p simply compares
// unequal.
bool StartsWith(const std::string& s, std::string_view p) {
  return plat::AsciiLower(s.substr(0, p.size())) == p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 140000) return 0;
  // arg supplies the small parameters of each mode from separate bits. In mode 0 the low three
  // bits give the start and the top two the line ending, so 0xC5 means start 5 and kEnds[3].
  const uint8_t mode = data[0] % 4, arg = data[1];
  std::string rest(reinterpret_cast<const char*>(data + 2), size - 2);
  switch (mode) {
    case 0: {
      static const char* const kEnds[] = {"\r\n", "\n", "\r", "\n\r"};
      const size_t start = arg % 8 < rest.size() ? arg % 8 : 0;
      const std::string before = rest;
      std::string buf = rest;
      size_t n = Tracker_DecodeChunked(buf, start, buf.size(), kEnds[arg >> 6]);
      // A result of 0 must leave the buffer untouched; any other must equal the new size, and
      // decoding may never make the text longer.
      if (n == 0 ? buf != before : (buf.size() != n || n > before.size())) std::abort();
      break;
    }
    case 1: {
      const size_t start = arg % 16 < rest.size() ? arg % 16 : 0;
      // Cannot wrap: start is either below the size or 0, also for an empty rest.
      const size_t length = rest.size() - start;
      std::string body;
      size_t n = Tracker_ExtractBody(rest, start, length, arg & 0x80, body);
      // Bounds what unpacking may produce: 100 input bytes may give at most 11000.
      if (n != body.size() || n > length * 10 + 10000) std::abort();
      break;
    }
    case 2: {
      // With no newline the whole input becomes the base and the location is empty.
      size_t nl = rest.find('\n');
      std::string base = rest.substr(0, nl);
      std::string location = nl == std::string::npos ? std::string() : rest.substr(nl + 1);
      std::string r = Tracker_ResolveLocation(base, location);
      if (r.empty()) break;
      if (!StartsWith(r, "http://") && !StartsWith(r, "https://")) std::abort();
      // A redirect may not lead from https down to http.
      if (StartsWith(base, "https://") && StartsWith(r, "http://")) std::abort();
      if (r.find('#') != std::string::npos) std::abort();
      for (char c : r) {
        // The cast keeps bytes from 0x80 up out of the control range where char is signed.
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) std::abort();
      }
      break;
    }
    default: {
      const auto* reply = reinterpret_cast<const uint8_t*>(rest.data());
      AnnounceResponse resp;
      if (rest.size() >= 20) UdpTracker_ParseAnnounceReply(reply, rest.size(), resp);
      // A peer takes six bytes, four of address and two of port, so more peers than that would
      // have been read from beyond the reply.
      if (resp.Peers.size() > rest.size() / 6) std::abort();
      const uint8_t tid[4] = {arg, 0, 0, 1};
      // Every error reply reads as a failure, one with no message too.
      if (UdpTracker_ErrorText(reply, rest.size(), tid).empty()) std::abort();
      break;
    }
  }
  return 0;
}
