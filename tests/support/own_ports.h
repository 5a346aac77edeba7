// Loopback tests run side by side in separate processes, and a node of one
// test may still send to a port that a later test has bound again. Tests
// that read raw datagrams ask whether a sender belongs to their own process.
#pragma once

#include <cstdint>

namespace zev::testing {

// True when a UDP socket of this process is bound to `port` (IPv4 or IPv6),
// and also when /proc cannot tell.
bool udp_port_is_ours(uint16_t port);

// Datagrams the kernel dropped on the socket `fd` because its receive buffer
// was full; 0 when the kernel cannot tell.
uint64_t udp_socket_drops(int fd);

}  // namespace zev::testing
