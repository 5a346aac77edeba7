// Receive-side UDP offload (UDP_GRO). With it on, the kernel may hand a
// receive a run of datagrams of one sender that arrived together (a GSO
// send on this host, or coalesced by the network device) as one buffer, and
// says in a control message the size the run is cut at: every datagram of
// the run is that size but the last, which may be shorter. Without it every
// receive is one datagram.
#pragma once

#include <cstddef>

struct msghdr;

namespace zev {

// Turns UDP_GRO on for a UDP socket; false when the kernel refuses it (an
// older kernel, another kind of socket), which leaves the socket as it was.
bool enable_udp_gro(int fd);

// Whether the socket has UDP_GRO on.
bool udp_gro_enabled(int fd);

// The segment size a receive's control message gave; 0 when the receive
// holds one datagram.
size_t udp_gro_segment(const msghdr& h);

}  // namespace zev
