// One channel publication to one subscriber: one sealed channel-data packet
// (subprotocol 0x0000) on the subscriber's session stream, with the stream's
// credit reserved first and given back on every path that does not send.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/channels/channel_name.h"
#include "core/identity/entity.h"
#include "platform/async_semaphore.h"
#include "platform/clock.h"
#include "platform/result.h"
#include "platform/shutdown_signal.h"
#include "wire/adapter_error.h"
#include "wire/packet.h"
#include "wire/shared_bytes.h"

namespace zev {

struct EgressNode;
struct KeptTargets;

// Sum over the events of (length + 4) may be at most this.
inline constexpr size_t kPublishPayloadLimit = 8108;
// Added to the events' size to give the credit one packet costs.
inline constexpr size_t kPublishOverhead = 84;
inline constexpr uint32_t kPublishStreamWindow = 65536;

// The sending node as a publication sees it.
struct PublishPath {
  std::shared_ptr<EgressNode> egress;
  OriginHash origin = 0;  // this node's, stamped on every packet
  // Pinned sends stop once it is set.
  std::shared_ptr<ShutdownSignal> shutdown;
};

struct PublishSend {
  NodeId subscriber = 0;
  ChannelHash channel;  // its low 16 bits go into the header
  StreamId stream = 0;
  bool reliable = false;
  std::vector<SharedBytes> events;  // shared by every send of a publication
  // An RPC response bound to the session its request came on: refused once
  // that session is gone, and an exhausted window is waited out for up to a
  // second (1, 2, 4 .. 32 ms pauses).
  std::optional<SessionId> pinned;
  // An unpinned send given this waits out an exhausted window with the same
  // pauses until then, instead of failing at once; the wait also ends when
  // `keep_waiting` says no, the node stops, or the subscriber's session is
  // replaced. Whoever waits holds only its own events.
  std::optional<Instant> window_wait_until;
  std::function<bool()> keep_waiting;
  // The send window of the stream when this send is what opens it; the
  // first open fixes it.
  uint32_t stream_window = kPublishStreamWindow;
};

enum class PublishOutcome : uint8_t { Sent, NoSession };

// Sent, NoSession (no peer entry), or a Connection error with its text.
asio::awaitable<Result<PublishOutcome, AdapterError>> subscriber_publish(PublishPath path,
                                                                         PublishSend send);

// subscriber_publish with NoSession as "publish: no session for subscriber 0x..".
asio::awaitable<Status<AdapterError>> publish(PublishPath path, PublishSend send);

// publish to each of `subscribers` in turn, `send` giving everything but
// the subscriber: every packet is reserved and sealed first, then the ones
// on plain UDP paths go to the socket together (sendmmsg), and a packet the
// socket cannot take at once is sent as publish sends it. Result i is
// subscriber i's. A pinned send or one that waits for window goes through
// publish one at a time. Given `kept`, subscriber i was admitted as
// `kept->targets[first + i]` and is sent there while that target is
// current, without a look-up of its own; `kept` must outlive the call.
asio::awaitable<std::vector<Status<AdapterError>>> publish_each(PublishPath path,
                                                                std::vector<NodeId> subscribers,
                                                                PublishSend send,
                                                                const KeptTargets* kept = nullptr,
                                                                size_t first = 0);

// publish while holding one permit of `permits`, shared by the callers that
// bound their sends together.
asio::awaitable<Status<AdapterError>> publish_with_permit(AsyncSemaphore& permits, PublishPath path,
                                                          PublishSend send);

}  // namespace zev
