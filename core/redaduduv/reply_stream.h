// Streams a node opens toward one peer for blob transfers, and the sends on
// them. A handle pins the peer's session and the stream's epoch, so a send
// or close never acts on a session or stream that replaced the one it was
// opened for.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/identity/entity.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/result.h"
#include "wire/adapter_error.h"
#include "wire/packet.h"
#include "wire/shared_bytes.h"

namespace zev {

class ZoriNode;
class PeerSession;

// A packet's events, each with its 4-byte length, fill at most this much.
inline constexpr size_t kStreamPacketFill = 8108;
inline constexpr size_t kStreamEventOverhead = 4;
// Added to a packet's fill for the credit it takes.
inline constexpr uint32_t kStreamPacketCreditOverhead = 84;
inline constexpr Duration kStreamCreditBudget = std::chrono::seconds(30);
inline constexpr Duration kStreamBackoffStart = std::chrono::milliseconds(5);
inline constexpr Duration kStreamBackoffCap = std::chrono::milliseconds(200);

struct StreamSettings {
  uint32_t tx_window = 0;
  uint8_t weight = 1;  // 0 counts as 1
  bool reliable = false;
  bool via_router = false;
};

// The holder's reply stream and the requester's side of it. The requester
// opens its side with the reply's window: its grants leave per quarter of
// that window, and its hold takes what the holder may have in flight.
inline constexpr StreamSettings kReplyStreamSettings{256'000, 1, true, true};
inline constexpr StreamSettings kRequestStreamSettings{kReplyStreamSettings.tx_window, 1, true, false};

// Where a handle's sends spent their time, added up when the handle names
// one (on the node's clock).
struct SendTimes {
  Duration sending{};  // sealing and handing packets to the socket
  Duration waiting{};  // waiting for window or congestion room
  uint32_t waits = 0;
};

struct StreamHandle {
  NodeId peer = 0;
  SessionId session_id = 0;
  StreamId stream_id = 0;
  uint64_t epoch = 0;
  StreamSettings settings;
  SendTimes* times = nullptr;  // must outlive the sends
};

// The largest event a send takes: alone in a packet it fills kStreamPacketFill.
inline constexpr size_t kMaxStreamEventSize = kStreamPacketFill - kStreamEventOverhead;

class StreamError {
 public:
  enum class Kind : uint8_t { NotConnected, SessionReplaced, WouldBlock, PayloadTooLarge, Transport };
  static StreamError of(Kind k, std::string text = {}) { return StreamError(k, std::move(text)); }
  static StreamError payload_too_large(size_t size, size_t max) {
    StreamError e(Kind::PayloadTooLarge, {});
    e.size_ = size;
    e.max_ = max;
    return e;
  }
  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::string message() const;
  friend bool operator==(const StreamError&, const StreamError&) = default;

 private:
  StreamError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;  // Transport's cause
  size_t size_ = 0;   // PayloadTooLarge: the event's length and the limit
  size_t max_ = 0;
};

// Opens (or reuses: first open wins) the stream in the peer's live session
// and its router queue; streams over the node's cap are evicted. Fails only
// for a peer without a session: "open_stream: no session for peer 0x..".
Result<StreamHandle, AdapterError> open_reply_stream(ZoriNode& node, NodeId peer, StreamId stream_id,
                                                     StreamSettings settings);

// 0 closed, 1 no such stream, 2 another epoch, 3 another session.
int close_stream(PeerSession& session, StreamId stream_id, SessionId session_id, uint64_t epoch);

// Packets a list of events takes when packed greedily into kStreamPacketFill.
size_t packets_needed(std::span<const ByteSpan> events);

// Packs the events into as few packets as fit and sends them in order on the
// handle's stream. An event over kMaxStreamEventSize fails the call before
// anything is sent; a peer in the node's partitioned set (a test facility)
// gets nothing and the call succeeds, counted by the transport. A packet
// that finds no credit fails the call with WouldBlock when it is the call's
// first, else waits for credit up to 30 s, then Transport. Each wait ends at
// the stream's next grant or after the backoff (5 ms, doubling after a full
// wait, up to 200 ms). Packets already sent stay sent.
asio::awaitable<Status<StreamError>> stream_send(std::shared_ptr<ZoriNode> node, StreamHandle handle,
                                                 std::span<const ByteSpan> events);
// The same with shared event buffers: a reliable stream keeps them for its
// retransmissions without copying them.
asio::awaitable<Status<StreamError>> stream_send(std::shared_ptr<ZoriNode> node, StreamHandle handle,
                                                 std::span<const SharedBytes> events);
// stream_send retried after WouldBlock, up to `retries` more attempts, with
// the same waits between them; a wait ended by a grant spends no attempt.
asio::awaitable<Status<StreamError>> stream_send_with_retry(std::shared_ptr<ZoriNode> node,
                                                            StreamHandle handle,
                                                            std::span<const ByteSpan> events,
                                                            uint32_t retries);
asio::awaitable<Status<StreamError>> stream_send_with_retry(std::shared_ptr<ZoriNode> node,
                                                            StreamHandle handle,
                                                            std::span<const SharedBytes> events,
                                                            uint32_t retries);

// How far a send got: the events that left, in order, also when it failed.
struct StreamSendOutcome {
  size_t sent = 0;
  Status<StreamError> status;
};
// stream_send_with_retry with shared buffers, each event a packet of its own
// (for a subprotocol whose frames carry one message each), as many at a time
// as the stream has room for.
asio::awaitable<StreamSendOutcome> stream_send_each_with_retry(std::shared_ptr<ZoriNode> node,
                                                               StreamHandle handle,
                                                               std::span<const SharedBytes> events,
                                                               uint32_t retries);

}  // namespace zev
