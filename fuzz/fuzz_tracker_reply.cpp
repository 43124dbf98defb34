// libFuzzer target: announce replies as a tracker might send them, straight into the decoder.
#include <cstddef>
#include <cstdint>

#include "tracker/reply_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  AnnounceResponse resp;
  Tracker_ParseResponse(data, size, resp);
  for (const ResponsePeer& p : resp.Peers) {
    if (p.Ip.size() > size) __builtin_trap();
  }
  return 0;
}
