// Publishing one payload on a channel: this node's own right to publish,
// the roster snapshot, each subscriber admitted again, then one send per
// admitted subscriber with a bounded number in flight.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "core/channels/channel_name.h"
#include "core/identity/entity.h"
#include "platform/async_semaphore.h"
#include "platform/result.h"
#include "wire/adapter_error.h"
#include "wire/packet.h"
#include "wire/shared_bytes.h"

namespace zev {

class ZoriNode;

inline constexpr size_t kPublishMaxInflight = 32;

struct PublishOptions {
  ChannelKey channel;
  size_t max_inflight = kPublishMaxInflight;  // 0 counts as 1
  bool sequential = false;  // one after another; the first failure ends it
  bool reliable = false;    // the channel's stream is opened reliable
};

struct PublishReport {
  std::vector<std::pair<NodeId, AdapterError>> failures;  // in admitted order
  size_t attempted = 0;  // subscribers admitted
  size_t delivered = 0;
};

// The stream of a publication: the channel's hash with bit 48 set.
constexpr StreamId publication_stream(ChannelHash h) { return h.value | kPublicationStreamBit; }

// Fails with "channel: publish denied by channel ACL" when this node may not
// publish, and with "all {n} peers failed (first: {id}: {error})" when every
// concurrent send failed. Dropping it cancels the sends still outstanding.
asio::awaitable<Result<PublishReport, AdapterError>> publish_fanout(ZoriNode& node,
                                                                    PublishOptions options,
                                                                    SharedBytes payload);

// The send step alone, over admitted subscribers: `send` runs once per
// subscriber and takes its permit from the semaphore it is given.
using PublishOne =
    std::function<asio::awaitable<Status<AdapterError>>(AsyncSemaphore& permits, NodeId)>;
asio::awaitable<Result<PublishReport, AdapterError>> fan_out(std::vector<NodeId> admitted,
                                                             PublishOptions options,
                                                             PublishOne send);

// The send step in groups: the admitted subscribers, in order, in groups
// of at most max_inflight (sequential: one, the first failure ending it),
// each group handed to `send` whole with the position of its first
// subscriber among the admitted; its result i is the group's subscriber
// i's. A group's sends are the ones in flight together.
using PublishGroup = std::function<asio::awaitable<std::vector<Status<AdapterError>>>(
    std::vector<NodeId> group, size_t first)>;
asio::awaitable<Result<PublishReport, AdapterError>> fan_out_groups(std::vector<NodeId> admitted,
                                                                    PublishOptions options,
                                                                    PublishGroup send);

}  // namespace zev
