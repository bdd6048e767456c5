// Stream sockets of this process seen from outside the library that owns them: which are connected to a peer,
// a time limit for their sends, and a shutdown that wakes a thread blocked on one.
#pragma once

#include <chrono>
#include <set>
#include <string>

namespace ZeltrovaSockets {

// Descriptors of this process's stream sockets connected to the peer given by its raw address (4 bytes for
// IPv4, 16 for IPv6, network order) and port.
std::set<int> connectedTo(const std::string& rawAddress, int port);
// Makes every later send on fd that cannot go on for limit fail instead of waiting. False when refused.
bool limitSends(int fd, std::chrono::milliseconds limit);
// Ends both directions of fd: a thread blocked sending or receiving on it returns at once. fd stays open.
void shutdownBoth(int fd);

}  // namespace ZeltrovaSockets
