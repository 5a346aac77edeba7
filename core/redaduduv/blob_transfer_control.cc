#include "core/redaduduv/blob_transfer_control.h"

#include <cstdio>

#include "core/redaduduv/blob_transfer_engine.h"
#include "core/redaduduv/reply_stream.h"
#include "core/redaduduv/transfer_frames.h"
#include "core/zori/egress/egress_node.h"
#include "core/zori/egress/peer_route.h"
#include "core/zori/node.h"
#include "core/zori/peer_session.h"
#include "core/zori/session_tables.h"
#include "core/zori/subprotocol_table.h"
#include "platform/oneshot.h"
#include "platform/runtime.h"
#include "platform/timeout.h"
#include "wire/builder_pool.h"
#include "wire/stream.h"

namespace zev {

namespace {

constexpr Duration kRequestResendFirst = std::chrono::milliseconds(50);
constexpr Duration kRequestResendCap = std::chrono::seconds(2);
constexpr int kRequestResends = 7;
// How long a finished fetch keeps its stream for the grant that
// acknowledges its last packet: checked at 1, 2, 4, ... 32 ms.
constexpr Duration kLastGrantFirst = std::chrono::milliseconds(1);
constexpr int kLastGrantChecks = 6;

std::string holder_hex(NodeId id) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(id));
  return buf;
}

// Steps 5 to 7's failures, nested as callers read them.
BlobError send_failed(const std::string& why) {
  return BlobError::backend("blob transfer: send request failed: " + AdapterError::connection(why).message());
}

// Seals the request on the transfer stream at sequence `seq` and sends it.
asio::awaitable<Status<std::string>> send_request_packet(ZoriNode& node, const PeerEntry& entry, StreamId id,
                                                         uint64_t seq, const Bytes& request) {
  const ByteSpan events[] = {request};
  const PeerRoute route = route_to_peer(entry, static_cast<uint32_t>(node.node_id()));
  SharedBytes packet;
  {
    PooledBuilder builder = PooledBuilder::checkout(entry.session->pool());
    packet = seal_for_route(*builder, route, id, seq, events, packet_flags::kReliable, subprotocol::kBlobTransfer);
  }
  // Named first: g++ 12 mishandles owning temporaries inside co_await.
  auto sending = node.egress()->transport.send_datagram(packet.span(), route.address);
  auto sent = co_await std::move(sending);
  if (!sent.ok()) co_return err("transfer control: send failed: " + sent.error().message());
  entry.session->touch_send();
  co_return Status<std::string>();
}

// Reserves the request's sequence on the transfer stream and sends it; the
// sequence it took.
asio::awaitable<Result<uint64_t, std::string>> send_transfer_request(ZoriNode& node, const PeerEntry& entry,
                                                                     StreamId id, const Bytes& request) {
  const ByteSpan events[] = {request};
  auto reserved =
      reserve_send(entry.session->streams_handle(), id, static_cast<uint32_t>(encoded_events_size(events)));
  if (!reserved.ok()) co_return err(std::string("transfer control: send failed: no send credit on the stream"));
  const uint64_t seq = reserved->first_seq;
  reserved->guard.disarm();
  auto sending = send_request_packet(node, entry, id, seq, request);
  auto sent = co_await std::move(sending);
  if (!sent.ok()) co_return err(std::move(sent).error());
  co_return seq;
}

// Whether the holder has the request: it acknowledged the sequence, or its
// reply began. False also once the fetch's stream is gone.
enum class RequestState { Waiting, Answered, Gone };
RequestState request_state(ZoriNode& node, NodeId holder, SessionId session_id, StreamId id, uint64_t epoch,
                           uint64_t seq) {
  std::optional<PeerEntry> entry = node.sessions().get_by_node(holder);
  if (!entry || !entry->session || entry->session->session_id() != session_id) return RequestState::Gone;
  StreamRef s = entry->session->streams().get(id);
  if (!s || s->serial != epoch) return RequestState::Gone;
  if (s->rx_received.load(std::memory_order_acquire) != 0) return RequestState::Answered;
  std::lock_guard lock(s->lock);
  const std::optional<uint64_t> acked = s->reliability->highest_ack();
  return acked && *acked > seq ? RequestState::Answered : RequestState::Waiting;
}

// Sleeps on the node's clock without keeping the node alive; null once the
// node is gone.
asio::awaitable<std::shared_ptr<ZoriNode>> sleep_weakly(const std::weak_ptr<ZoriNode>& weak, Duration wait) {
  {
    std::shared_ptr<ZoriNode> node = weak.lock();
    if (!node) co_return nullptr;
    Clock& clock = node->clock();
    node.reset();
    auto sleeping = clock.sleep(wait);
    co_await std::move(sleeping);
  }
  co_return weak.lock();
}

// The request sent again at the reliable stream's timeouts (50 ms doubling,
// at most 2 s, seven times), same sequence with a fresh nonce, until the
// holder has it or the fetch ended. A duplicate is dropped by the holder's
// receive gate, so a request is never served twice.
asio::awaitable<void> resend_until_answered(std::weak_ptr<ZoriNode> weak, NodeId holder, SessionId session_id,
                                            StreamId id, uint64_t epoch, uint64_t seq, Bytes request) {
  Duration wait = kRequestResendFirst;
  for (int resend = 0; resend < kRequestResends; ++resend) {
    auto sleeping = sleep_weakly(weak, wait);
    std::shared_ptr<ZoriNode> node = co_await std::move(sleeping);
    if (!node) co_return;
    if (request_state(*node, holder, session_id, id, epoch, seq) != RequestState::Waiting) co_return;
    std::optional<PeerEntry> entry = node->sessions().get_by_node(holder);
    if (!entry || !entry->session) co_return;
    auto sending = send_request_packet(*node, *entry, id, seq, request);
    (void)co_await std::move(sending);
    wait = std::min(wait * 2, kRequestResendCap);
  }
}

// Closes a finished fetch's stream once a grant has gone out for it since
// the fetch ended, or after the last check. The receive loop sends its
// batch's grants after routing the whole batch, and the grant reads the
// acknowledgement from the stream: closed before that, the stream
// acknowledges nothing, and the holder resends its last packets until it
// gives up, to a requester that drops them.
asio::awaitable<void> close_after_last_grant(std::weak_ptr<ZoriNode> weak, NodeId holder, SessionId session_id,
                                             StreamId id, uint64_t epoch, uint64_t grants_before) {
  Duration wait = kLastGrantFirst;
  for (int check = 0; check < kLastGrantChecks; ++check) {
    auto sleeping = sleep_weakly(weak, wait);
    std::shared_ptr<ZoriNode> node = co_await std::move(sleeping);
    if (!node) co_return;
    std::optional<PeerEntry> entry = node->sessions().get_by_node(holder);
    if (!entry || !entry->session || entry->session->session_id() != session_id) co_return;
    StreamRef s = entry->session->streams().get(id);
    if (!s || s->serial != epoch) co_return;
    if (s->grants_sent.load(std::memory_order_acquire) != grants_before) break;
    wait *= 2;
  }
  std::shared_ptr<ZoriNode> node = weak.lock();
  if (!node) co_return;
  std::optional<PeerEntry> entry = node->sessions().get_by_node(holder);
  if (!entry || !entry->session) co_return;
  (void)close_stream(*entry->session, id, session_id, epoch);
}

// The grants the fetch's stream has sent so far; none when it is gone.
std::optional<uint64_t> grants_sent_on(PeerSession& session, StreamId id, uint64_t epoch) {
  StreamRef s = session.streams().get(id);
  if (!s || s->serial != epoch) return std::nullopt;
  return s->grants_sent.load(std::memory_order_acquire);
}

// A fetch abandoned mid-way (its task cancelled): out of the table, its
// side of the stream closed, and a reset for the holder, so the holder
// stops sending and does not wait out its drain for acknowledgements that
// will never come.
struct AbandonedFetch {
  BlobTransferEngine* engine;
  PeerSession* session;
  StreamId id;
  SessionId session_id;
  uint64_t epoch;
  bool armed = true;
  AbandonedFetch(BlobTransferEngine* e, PeerSession* s, StreamId i, SessionId sid, uint64_t ep)
      : engine(e), session(s), id(i), session_id(sid), epoch(ep) {}
  AbandonedFetch(const AbandonedFetch&) = delete;
  AbandonedFetch& operator=(const AbandonedFetch&) = delete;
  ~AbandonedFetch() {
    if (!armed) return;
    engine->awaited().remove(id);
    if (close_stream(*session, id, session_id, epoch) == 0) session->streams().note_stream_reset(id);
  }
};

}  // namespace

asio::awaitable<Result<Bytes, BlobError>> blob_transfer_control(std::shared_ptr<ZoriNode> node, NodeId holder,
                                                                ByteArray<32> hash, Bytes buffer) {
  std::shared_ptr<BlobTransferEngine> engine = installed_blob_engine(*node);
  if (!engine) co_return err(BlobError::backend("blob transfer: engine not installed (serve_blob_transfer?)"));
  const StreamId id = engine->next_stream_id();
  std::optional<PeerEntry> entry = node->sessions().get_by_node(holder);
  if (!entry || !entry->session) co_return err(send_failed("transfer control: no session for " + holder_hex(holder)));
  std::shared_ptr<PeerSession> session = entry->session;
  const SessionId session_id = session->session_id();

  auto [sender, receiver] = oneshot<TransferOutcome>();
  engine->awaited().register_transfer(id, holder, session_id, hash, std::move(sender), std::move(buffer));
  const uint64_t epoch = session->streams().open_stream(id, 1, kRequestStreamSettings.weight,
                                                        kRequestStreamSettings.tx_window);
  auto close = [&] { (void)close_stream(*session, id, session_id, epoch); };
  AbandonedFetch abandoned(engine.get(), session.get(), id, session_id, epoch);

  Bytes request = BlobTransferRequest{hash}.encode();
  auto sending = send_transfer_request(*node, *entry, id, request);
  auto sent = co_await std::move(sending);
  if (!sent.ok()) {
    abandoned.armed = false;
    engine->awaited().remove(id);
    close();
    co_return err(send_failed(sent.error()));
  }
  if (Runtime* rt = Runtime::current()) {
    spawn(*rt, resend_until_answered(node, holder, session_id, id, epoch, *sent, std::move(request)));
  }
  auto waiting = with_timeout(node->clock(), receiver.recv(), kTransferDeadline);
  auto outcome = co_await std::move(waiting);
  abandoned.armed = false;
  const std::optional<uint64_t> grants = grants_sent_on(*session, id, epoch);
  Runtime* rt = Runtime::current();
  // Only a fetch that took its content waits for its last grant; a cancel
  // or a refusal closes the stream at once.
  if (outcome.ok() && outcome->ok() && outcome->value().ok() && grants && rt) {
    spawn(*rt, close_after_last_grant(node, holder, session_id, id, epoch, *grants));
  } else {
    close();
  }
  if (!outcome.ok()) {
    engine->awaited().remove(id);
    co_return err(BlobError::not_found("blob transfer: timed out fetching mesh://" + hash_hex(hash)));
  }
  if (!outcome->ok()) {
    engine->awaited().remove(id);
    co_return err(BlobError::backend("blob transfer: engine dropped the reply"));
  }
  co_return std::move(outcome->value());
}

}  // namespace zev
