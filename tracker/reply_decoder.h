// Decoder of HTTP announce replies: one pass over bencode, keys recognised by name at any depth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tracker/tracker_update.h"

// Fills `resp` (cleared first); 0 decoded, 1 the reply is not usable.
int Tracker_ParseResponse(const uint8_t* data, size_t length, AnnounceResponse& resp);
inline int Tracker_ParseResponse(const std::string& body, AnnounceResponse& resp) {
  return Tracker_ParseResponse(reinterpret_cast<const uint8_t*>(body.data()), body.size(), resp);
}

// The pieces, for tests. On a malformed item they set `error` and leave the position.
int64_t Tracker_ParseInteger(const uint8_t* data, size_t& pos, size_t length, bool& error);
std::string Tracker_ParseString(const uint8_t* data, size_t& pos, size_t length, bool& error);
int Tracker_ParseCompactPeers(AnnounceResponse& resp, const uint8_t* data, size_t& pos,
                              size_t length);
