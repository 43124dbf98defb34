// TCP and UDP layer. Connection ids are 64-bit and never reused; sockets are non-blocking.
// The peer engine's part of this layer (server events, connects, sends) is declared further
// down by its owner; the start-up code needs only the listening server.
#pragma once

#include <cstdint>
#include <string>

namespace plat::net {

using ConnId = uint64_t;  // 0 = none

// The program's listening server ("server 2"): TCP, all IPv4 addresses, backlog 100,
// SO_REUSEADDR, non-blocking. An open one is closed first. False when it cannot be opened.
bool ListenOpen(uint16_t port);
void ListenClose();
bool ListenIsOpen();
// Opens and closes a listener on the port: true when the port could be listened on.
bool TestPort(uint16_t port);

}  // namespace plat::net
