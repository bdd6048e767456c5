// The TCP connections of this process, reached from outside the code that serves them: for a server that is handed a
// connection by a library that keeps its socket to itself.
#pragma once

#include <cstdint>
#include <string_view>

namespace qmbase {

// Ends the connection of this process between its local port localPort and the peer at peerAddress (a numeric IPv4
// or IPv6 address) and peerPort: sends farewell first (what the socket takes at once, without waiting), then shuts
// both directions down, so that whoever reads or writes the connection sees its end at once. The descriptor stays
// open for its owner to close. False when this process holds no such connection.
bool endTcpConnection(uint16_t localPort, std::string_view peerAddress, uint16_t peerPort, std::string_view farewell);

}  // namespace qmbase
