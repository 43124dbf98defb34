// HTTP(S) announce: the GET request, the polling reader with its time-outs, de-chunking,
// gzip/zlib bodies and redirects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tracker/tracker_socket.h"
#include "tracker/tracker_update.h"

// The request text as it goes on the wire; "" for a URL that is not safe to send.
std::string Tracker_BuildAnnounceRequest(const AnnounceRequest& req, const TrackerUrl& url);
// 1 when every byte went out, else 0.
int Tracker_SendAnnounce(TrackerConn& conn, const AnnounceRequest& req, const TrackerUrl& url,
                         uint64_t deadlineMs);
// One response: the body length (0 when none) with the body, or a status text, or a redirect
// location (the location is emptied first).
size_t Tracker_ReadHttpResponse(TrackerConn& conn, uint64_t deadlineMs, std::string& body,
                                std::string& status, std::string& location);
// One redirect hop on a connection of its own; -1 when no request could be sent.
long Tracker_FollowRedirect(const std::string& url, uint64_t deadlineMs, std::string& body,
                            std::string& status, std::string& location);
// De-chunks buf[start, end); on success buf holds only the decoded body and its length is
// returned; 0 when the chunked data is malformed (buf untouched).
size_t Tracker_DecodeChunked(std::string& buf, size_t start, size_t end, std::string_view lineEnd);
// Inflates when flagged or when the body starts like gzip; copies the body out.
size_t Tracker_ExtractBody(const std::string& buf, size_t start, size_t length, bool compressed,
                           std::string& body);
// The absolute URL a Location names, seen from `base`; "" when it must not be followed
// (another scheme, https to http, or a blank or control byte in it).
std::string Tracker_ResolveLocation(const std::string& base, const std::string& location);
// The whole exchange on an open connection: the body length with the body, or a status text.
size_t Tracker_HttpExchange(TrackerConn& conn, const AnnounceRequest& req, const TrackerUrl& url,
                            uint64_t deadlineMs, std::string& body, std::string& status);
