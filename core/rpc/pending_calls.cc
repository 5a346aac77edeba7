/*
 * Matches events from reply channels to the calls that wait for them and rebuilds answers that
 * come in pieces. A call is registered under its id; each response event is checked against the
 * entry's peer and session and then folded, and the entry leaves the table once the answer is
 * complete or has failed. An assembly reserves its full size from the node's budget before it
 * takes a buffer, and its destructor gives both back. Finished buffers are pooled and used again
 * only when no slice of them is held.
 */
#include "core/rpc/pending_calls.h"

#include <algorithm>
#include <cstring>

#include "core/rpc/response_fragments.h"
#include "core/rpc/rpc_channels.h"
#include "core/rpc/rpc_event.h"
#include "platform/le_codec.h"
#include "platform/log.h"
#include "platform/log_rate.h"
#include "platform/log_targets.h"

namespace zev {

Result<std::shared_ptr<const ServiceChannels>, RpcCallError> ServiceChannelCache::resolve(
    const std::string& service, OriginHash own, NodeId target) {
  // The key is the service name alone, although the reply channel also depends on `own`. Each use
  // of one cache must therefore pass the same origin, or a hit returns the reply channel of
  // another.
  if (auto hit = cache_.get(service)) return *hit;
  auto request = rpc_request_channel(service);
  if (!request.ok()) {
    return err(RpcCallError::no_route(target, "invalid service name: " + request.error().message()));
  }
  auto reply = rpc_reply_channel(service, own);
  if (!reply.ok()) {
    return err(
        RpcCallError::no_route(target, "invalid reply channel name: " + reply.error().message()));
  }
  auto c = std::make_shared<ServiceChannels>(ServiceChannels{
      request.value(), reply.value(), channel_hash(request.value()),
      channel_hash(request.value()).value | kRpcReplyStreamBit, channel_hash(reply.value())});
  // A full cache still serves new names; their channels are just built again on each call.
  if (cache_.size() >= kCapacity) return std::shared_ptr<const ServiceChannels>(std::move(c));
  return cache_.get_or_insert_with(
      service, [&] { return std::shared_ptr<const ServiceChannels>(c); },
      [](std::shared_ptr<const ServiceChannels>& v, bool) { return v; });
}

bool ReassemblyBudget::reserve(uint64_t n) {
  uint64_t cur = reserved_.load(std::memory_order_acquire);
  for (;;) {
    // Compared by subtraction so that a huge `n` cannot wrap the sum. With 6,000,000 bytes
    // reserved, 2,388,608 more fit exactly and one byte beyond that is refused. A failed exchange
    // reloads `cur`, so the limit is tested again before the next try.
    if (n > kLimit || cur > kLimit - n) return false;
    if (reserved_.compare_exchange_weak(cur, cur + n, std::memory_order_acq_rel)) return true;
  }
}

// Takes exactly what an earlier reserve granted. The counter is unsigned and unchecked here, so a
// larger amount would wrap it and block later reservations.
void ReassemblyBudget::release(uint64_t n) { reserved_.fetch_sub(n, std::memory_order_acq_rel); }

namespace {

// A writer's zero-length region starts at the slab's start only when no
// slice of it is held any more (else it follows the last one split off).
bool nobody_holds(ReassemblyBuffer& b) { return b.writer.begin_region(0) == b.data; }

}  // namespace

ReassemblyBuffer ReassemblyBuffers::take(size_t total) {
  if (total >= kMinKept) {
    std::lock_guard lock(mu_);
    // An index equal to the size means that nothing suitable has been found yet.
    size_t best = kept_.size();
    for (size_t i = 0; i < kept_.size(); ++i) {
      const size_t cap = kept_[i].writer.capacity();
      // For a total of 200,000, capacities from 200,000 to 300,000 qualify. The upper bound keeps
      // a small answer from tying up a very large buffer.
      if (cap < total || cap > total + total / 2) continue;
      // Looks for the tightest fit, and probes for holders only when the buffer would beat the
      // best so far.
      if (best < kept_.size() && cap >= kept_[best].writer.capacity()) continue;
      if (nobody_holds(kept_[i])) best = i;
    }
    if (best < kept_.size()) {
      ReassemblyBuffer b = std::move(kept_[best]);
      kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(best));
      // The buffer leaves the pool's count here; while it is being filled, its answer is covered
      // by the assembly's reservation.
      kept_bytes_ -= b.writer.capacity();
      b.data = b.writer.begin_region(total);
      return b;
    }
  }
  // The lock is already released, so allocating does not hold up other assemblies. A total of
  // 200,000 is rounded up to 262,144, which a later answer of 180,000 can use too, since its upper
  // bound is 270,000.
  const size_t cap = total >= kMinKept ? (total + kGrain - 1) / kGrain * kGrain : total;
  ReassemblyBuffer b{SlabWriter(cap), nullptr};
  b.data = b.writer.begin_region(total);
  return b;
}

void ReassemblyBuffers::give_back(ReassemblyBuffer buffer) {
  const size_t cap = buffer.writer.capacity();
  if (cap < kMinKept) return;
  std::vector<ReassemblyBuffer> dropped;  // freed outside the lock
  std::lock_guard lock(mu_);
  kept_.push_back(std::move(buffer));
  kept_bytes_ += cap;
  // Over the limit, the oldest go first, those still held by a caller
  // before those free for use.
  for (bool held : {true, false}) {
    for (size_t i = 0; i < kept_.size() && kept_bytes_ > ReassemblyBudget::kLimit;) {
      // In the first pass `held` is true, so buffers that nobody holds are skipped and only those
      // in use are dropped; the second pass does the reverse.
      if (nobody_holds(kept_[i]) == held) {
        ++i;
        continue;
      }
      kept_bytes_ -= kept_[i].writer.capacity();
      dropped.push_back(std::move(kept_[i]));
      // The index stays where it is, because the next buffer has moved into this position.
      kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

uint64_t ReassemblyBuffers::kept_bytes() const {
  std::lock_guard lock(mu_);
  return kept_bytes_;
}

// Expects `total` bytes to be reserved already: the constructor reserves nothing, yet the
// destructor releases them. There is one received flag per piece, the last piece possibly short,
// and the count of missing pieces is read from that vector, so `received_` must stay declared
// before `remaining_`.
ResponseAssembly::ResponseAssembly(ReassemblyBudget& budget, uint32_t total)
    : budget_(&budget),
      total_(total),
      buffer_(budget.buffers().take(total)),
      received_((total + kFragmentPieceSize - 1) / kFragmentPieceSize, 0),
      remaining_(received_.size()) {}

// The source loses its budget pointer, which turns its destructor into a no-op, so buffer and
// reservation are given back once.
ResponseAssembly::ResponseAssembly(ResponseAssembly&& o) noexcept
    : budget_(std::exchange(o.budget_, nullptr)),
      total_(o.total_),
      buffer_(std::move(o.buffer_)),
      received_(std::move(o.received_)),
      remaining_(o.remaining_) {}

ResponseAssembly::~ResponseAssembly() {
  if (!budget_) return;
  // The buffer goes back before the reservation, so an assembly let in by the freed bytes can
  // already find it in the pool.
  budget_->buffers().give_back(std::move(buffer_));
  budget_->release(total_);
}

// Both public entry points end in `fold`; `run` first sorts out decoded responses that are not
// fragments. A default Reassembly means that the call keeps waiting.
struct Reassembler {
  static Reassembly failed(std::string reason) {
    Reassembly r;
    r.state = Reassembly::State::Failed;
    r.reason = std::move(reason);
    return r;
  }
  static Reassembly complete(RpcResponse resp) {
    Reassembly r;
    r.state = Reassembly::State::Complete;
    r.response = std::move(resp);
    return r;
  }

  static Reassembly run(std::optional<ResponseAssembly>& slot, ReassemblyBudget& budget,
                        RpcResponse resp) {
    auto h = std::find_if(resp.headers.begin(), resp.headers.end(), is_fragment_header);
    if (h == resp.headers.end()) {
      // A whole response with an error status may cut an assembly short: the partial bytes are
      // dropped and the error becomes the answer. A whole success in the middle of fragments
      // contradicts them and fails the call.
      if (slot && resp.status == 0) return failed("unfragmented success interrupted fragments");
      slot.reset();
      return complete(std::move(resp));
    }
    // A fragment carries status 0 and the fragment header alone; the real status and headers are
    // inside the assembled encoding.
    if (resp.status != 0 || resp.headers.size() != 1) return failed("invalid fragment envelope");
    auto value = FragmentHeaderValue::decode(h->value);
    if (!value) return failed("invalid fragment envelope");
    return fold(slot, budget, *value, resp.body.span());
  }

  static Reassembly fold(std::optional<ResponseAssembly>& slot, ReassemblyBudget& budget,
                         FragmentHeaderValue value, ByteSpan piece) {
    const uint64_t total = value.total;
    const uint64_t pieces = (total + kFragmentPieceSize - 1) / kFragmentPieceSize;
    // Runs before anything is reserved or written. The index bound also keeps the copy below
    // inside the buffer.
    if (total < 1 || total > kMaxFragmentedEncoding || value.index >= pieces) {
      return failed("fragment bounds exceeded");
    }
    const uint64_t off = uint64_t{value.index} * kFragmentPieceSize;
    // Each piece is full size except perhaps the last. With a piece size P and a total of 2P + 10
    // there are three pieces, and index 2 starts at 2P and must bring exactly 10 bytes.
    const uint64_t want = std::min<uint64_t>(total, off + kFragmentPieceSize) - off;
    if (piece.size() != want) return failed("invalid fragment length");
    if (!slot) {
      // The whole total is reserved with the first fragment to arrive, whatever its index, so an
      // assembly that has started cannot run out of budget halfway.
      if (!budget.reserve(total)) return failed("aggregate reassembly budget exhausted");
      slot.emplace(budget, static_cast<uint32_t>(total));
    } else if (slot->total_ != total) {
      return failed("inconsistent fragment total");
    }
    ResponseAssembly& a = *slot;
    if (a.received_[value.index]) {
      // A repeated piece with the same bytes is ignored and must not lower the count of missing
      // pieces, or the answer would be taken as complete with a gap in it.
      if (std::memcmp(a.buffer_.data + off, piece.data(), want) == 0) return Reassembly{};
      return failed("contradictory duplicate fragment");
    }
    std::memcpy(a.buffer_.data + off, piece.data(), want);
    a.received_[value.index] = 1;
    if (--a.remaining_ > 0) return Reassembly{};

    // The bytes are split off before the reset hands the buffer back to the pool. While `whole` or
    // a slice of it lives, `nobody_holds` keeps the buffer from being reused. The reset also
    // destroys the assembly, so `a` must not be touched after it.
    const SharedBytes whole = a.buffer_.writer.split();
    slot.reset();
    auto decoded = RpcResponse::decode(whole);
    if (!decoded.ok()) return failed("malformed assembled response");
    // The decoded response must account for the full announced total; leftover bytes fail the
    // call.
    if (decoded->encoded_size() != total) return failed("trailing assembled response bytes");
    // Reassembly goes one level deep: an assembled response may not be a fragment itself.
    if (std::any_of(decoded->headers.begin(), decoded->headers.end(), is_fragment_header)) {
      return failed("nested fragment envelope");
    }
    return complete(std::move(decoded).value());
  }
};

Reassembly reassemble_response(std::optional<ResponseAssembly>& slot, ReassemblyBudget& budget,
                               RpcResponse response) {
  return Reassembler::run(slot, budget, std::move(response));
}

Reassembly reassemble_fragment(std::optional<ResponseAssembly>& slot, ReassemblyBudget& budget,
                               const FragmentView& fragment) {
  return Reassembler::fold(slot, budget, fragment.value, fragment.piece);
}

// Removes calls whose receiver was dropped without deregistering. It runs on each registration and
// looks at no more than 64 entries, which bounds the cost added to a call.
void PendingCallTable::sweep() {
  std::vector<uint64_t> gone;
  size_t examined = 0;
  for (size_t i = 0; i < calls_.shard_count() && examined < kSweepExamined; ++i) {
    calls_.read_shard(i, [&](const auto& map) {
      for (const auto& [id, call] : map) {
        if (examined >= kSweepExamined) break;
        ++examined;
        if (call->responder.receiver_gone()) gone.push_back(id);
      }
    });
  }
  for (uint64_t id : gone) {
    // Tested again at removal, because the id may have been registered anew since the scan and
    // that call must stay.
    calls_.remove_if(id, [](const std::shared_ptr<PendingCall>& c) {
      return c->responder.receiver_gone();
    });
  }
}

// Must run before the request is sent, since a response that finds no entry is dropped.
OneshotReceiver<RpcResponse> PendingCallTable::register_call(uint64_t call_id, NodeId target,
                                                             SessionId session,
                                                             std::shared_ptr<CancelNotifier> waker) {
  sweep();
  OneshotChannel<RpcResponse> ch = oneshot<RpcResponse>();
  auto call = std::make_shared<PendingCall>();
  call->target = target;
  call->session = session;
  call->responder = std::move(ch.sender);
  call->waker = std::move(waker);
  calls_.insert(call_id, std::move(call));
  return std::move(ch.receiver);
}

bool PendingCallTable::waits_on(NodeId target, SessionId session) const {
  bool waiting = false;
  calls_.for_each([&](uint64_t, const std::shared_ptr<PendingCall>& c) {
    waiting = waiting || (c->target == target && c->session == session);
  });
  return waiting;
}

void PendingCallTable::deregister_call(uint64_t call_id) {
  auto removed = calls_.remove(call_id);
  if (removed && *removed && (*removed)->waker) {
    // Copied out because the reset below may destroy the entry that holds it. The woken task then
    // finds the channel already closed.
    auto waker = (*removed)->waker;
    removed.reset();  // closes the responder first
    waker->wake();
  }
}

void PendingCallTable::fold_client_event(const SharedBytes& event, NodeId from_node,
                                         SessionId session) {
  auto meta = read_rpc_event_meta(event.span());
  if (!meta) {
    ZEV_LOG_COUNTED(LogLevel::Warn, kLogTalvorRpc, "rpc client fold: event payload too short for EventMeta; skipping",
                 log_field("payload_len", event.size()));
    return;
  }
  const uint64_t call_id = meta->seq;
  const auto code = static_cast<RpcDispatch>(meta->dispatch);

  if (code == RpcDispatch::RequestGrant) {
    // The exact size is checked first, so the reads at fixed offsets below stay inside the event.
    if (event.size() != kRpcRequestGrantSize) {
      ZEV_LOG_DEBUG(kLogTalvorRpc, "rpc client fold: malformed REQUEST_GRANT payload",
                    log_field("call_id", call_id));
      return;
    }
    const uint64_t payload_id = le::load64(event.data() + kRpcEventHeaderSize);
    if (payload_id != call_id) {
      ZEV_LOG_DEBUG(kLogTalvorRpc, "rpc client fold: REQUEST_GRANT meta/payload call_id mismatch; dropping",
                    log_field("meta_call_id", call_id), log_field("payload_call_id", payload_id));
      return;
    }
    if (be::load32(event.data() + 40) == 0) return;
    calls_.with(call_id, [&](const std::shared_ptr<PendingCall>& c) {
      if (c->target != 0 && c->target != from_node) {
        ZEV_LOG_TRACE(kLogTalvorRpc, "rpc client: dropping REQUEST_GRANT from non-target session peer",
                      log_field("call_id", call_id), log_field("from_node", log_hex(from_node)),
                      log_field("expected", log_hex(c->target)));
      }
    });
    return;  // no pending call consumes grants
  }
  if (code != RpcDispatch::Response) return;

  // A fragment as senders write it is read in place; anything else is
  // decoded whole.
  const ByteSpan encoding = event.size() >= kRpcEventHeaderSize
                                ? event.span().subspan(kRpcEventHeaderSize)
                                : ByteSpan();
  const std::optional<FragmentView> fragment = read_fragment(encoding);
  std::optional<RpcResponse> decoded;
  if (!fragment) {
    auto r = event.size() >= kRpcEventHeaderSize
                 ? RpcResponse::decode(event.slice(kRpcEventHeaderSize,
                                                   event.size() - kRpcEventHeaderSize))
                 : Result<RpcResponse, RpcCodecError>(err(RpcCodecError::truncated("status")));
    if (!r.ok()) {
      ZEV_LOG_COUNTED(LogLevel::Warn, kLogTalvorRpc, "rpc client fold: malformed response payload",
                   log_field("error", r.error().message()), log_field("call_id", call_id));
      return;
    }
    decoded = std::move(r).value();
  }
  std::optional<RpcResponse> final_response;
  // The predicate does the folding and returns true only when the call is finished, so a pending
  // fragment updates the entry and leaves it in the table.
  auto done = calls_.remove_if(call_id, [&](std::shared_ptr<PendingCall>& c) {
    // A target of 0 accepts any peer. An answer from the wrong peer, or over another session, is
    // dropped without touching the assembly, and the call goes on waiting.
    if (c->target != 0 && c->target != from_node) {
      ZEV_LOG_TRACE(kLogTalvorRpc, "rpc client: dropping RESPONSE from non-target session peer",
                    log_field("call_id", call_id), log_field("from_node", log_hex(from_node)),
                    log_field("expected", log_hex(c->target)));
      return false;
    }
    if (c->session != session) return false;
    Reassembly r = fragment ? reassemble_fragment(c->assembly, budget_, *fragment)
                            : reassemble_response(c->assembly, budget_, std::move(*decoded));
    switch (r.state) {
      case Reassembly::State::Pending:
        return false;
      case Reassembly::State::Complete:
        final_response = std::move(r.response);
        return true;
      case Reassembly::State::Failed:
        // A failed reassembly is delivered as an error response, so the caller learns of it at
        // once rather than waiting further.
        final_response = large_response_error(r.reason);
        return true;
    }
    return false;
  });
  if (!done || !*done) return;
  std::shared_ptr<PendingCall> call = std::move(*done);
  // Frees the buffer and the reservation before the caller can resume with its answer.
  call->assembly.reset();
  (void)call->responder.send(std::move(*final_response));
  if (call->waker) call->waker->wake();
}

}  // namespace zev
