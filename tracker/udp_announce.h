// UDP tracker announce: one connect and one announce step on a connected datagram socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tracker/tracker_socket.h"
#include "tracker/tracker_update.h"

// 1 on failure (status set), 0 on success (resp filled). Clears resp and status first.
int UdpTracker_Exchange(TrackerConn& conn, const AnnounceRequest& req, AnnounceResponse& resp,
                        std::string& status, uint64_t deadlineMs);
int UdpTracker_Announce(TrackerConn& conn, const uint8_t* connectReply,
                        const AnnounceRequest& req, AnnounceResponse& resp, std::string& status,
                        uint64_t deadlineMs);
// A reply of at least `minimum` bytes (datagrams appended), or false with a status text.
bool UdpTracker_Receive(TrackerConn& conn, std::vector<uint8_t>& out, size_t minimum,
                        std::string& status, uint64_t deadlineMs);
std::string UdpTracker_ErrorText(const uint8_t* reply, size_t count, const uint8_t* transactionId);
void UdpTracker_ParseAnnounceReply(const uint8_t* reply, size_t count, AnnounceResponse& resp);

// The two requests, for tests.
void UdpTracker_BuildConnect(uint32_t transactionId, uint8_t out[16]);
void UdpTracker_BuildAnnounce(const uint8_t* connectReply, const AnnounceRequest& req,
                              uint8_t out[98]);
