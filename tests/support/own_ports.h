// Loopback tests run side by side in separate processes, and a node of one
// test may still send to a port that a later test has bound again. Tests
// that read raw datagrams ask whether a sender belongs to their own process.
#pragma once

#include <cstdint>

namespace zev::testing {

// True when a UDP socket of this process is bound to `port` (IPv4 or IPv6),
// and also when /proc cannot tell.
bool udp_port_is_ours(uint16_t port);

// A loopback port that neither a UDP nor a TCP socket holds right now, for
// a program told to bind a number of its own (a node binds UDP and its
// enrollment listener TCP on the same one). It lies below the kernel's
// ephemeral range, so no connection another test opens meanwhile is given
// it; 0 when none was found.
uint16_t unused_loopback_port();

// Datagrams the kernel dropped on the socket `fd` because its receive buffer
// was full; 0 when the kernel cannot tell.
uint64_t udp_socket_drops(int fd);

}  // namespace zev::testing
