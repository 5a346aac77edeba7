// A run of packets to one subscriber on one stream, sent together. Kept
// apart from subscriber_publish.h, which most of the node includes.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <vector>

#include "core/zori/egress/subscriber_publish.h"

namespace zev {

// Packets of a run sealed before they go to the socket, in one batched send.
inline constexpr size_t kSealedRun = 4;

// subscriber_publish for a run of packets, each of `packets` the one event
// of its packet (send.events is not read): the first waits for window as
// `send` says, the others follow in order as far as the window holds them
// at once, and the socket takes them kSealedRun at a time, each few as soon
// as they are sealed. A send the socket cuts short ends the run. A window
// found shut has the first kSealedRun sealed ahead while the run waits
// (AheadPackets): the receive loop that applies a grant sends them, and the
// run goes on once they are all out. Returns how many were sent from the
// front, 0 when the subscriber has no peer entry; the rest gave their
// credit and sequences back.
asio::awaitable<Result<size_t, AdapterError>> subscriber_publish_run(PublishPath path, PublishSend send,
                                                                     std::vector<SharedBytes> packets);

}  // namespace zev
