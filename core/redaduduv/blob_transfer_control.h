// The requesting side of a blob transfer: one chunk (at most 16 MiB) named
// by its hash, fetched from one holder on a fresh transfer stream and
// verified against the hash before it is returned.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>

#include "core/identity/entity.h"
#include "core/redaduduv/blob_error.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/result.h"

namespace zev {

class ZoriNode;

inline constexpr Duration kTransferDeadline = std::chrono::seconds(30);

// Registers the transfer, opens the requester's side of its stream, sends
// the request once and waits up to kTransferDeadline on the node's clock.
// Only replies on the holder's session count. The stream is closed at the
// end, whatever the outcome. The chunk is gathered in `buffer` (its content
// dropped, its room reused) when one is given.
asio::awaitable<Result<Bytes, BlobError>> blob_transfer_control(std::shared_ptr<ZoriNode> node, NodeId holder,
                                                                ByteArray<32> hash, Bytes buffer = {});

}  // namespace zev
