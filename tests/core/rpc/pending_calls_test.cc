/*
 * Checks how responses find their way back to the calls waiting for them, including large ones
 * that arrive in fragments. Fragments are gathered in an optional slot whose full size is reserved
 * from a shared budget, and the slot and reservation go away when the assembly completes or fails.
 * Several tests feed the same pieces first to the reassembly function and then, as encoded events,
 * to a pending-call table, which must reach the same result. The rest cover the reuse of assembly
 * buffers, the matching of events to calls, and the cache of channel names.
 */
#include "core/rpc/pending_calls.h"

#include <gtest/gtest.h>

#include <set>

#include "core/rpc/response_fragments.h"
#include "core/rpc/rpc_event.h"

namespace zev {
namespace {

RpcResponse whole(size_t body_size, uint16_t status = 0) {
  RpcResponse r;
  r.status = status;
  Bytes b(body_size);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 13 + 1);
  r.body = SharedBytes::copy_of(b);
  return r;
}

// Builds one fragment by hand, so that total, index and body length can contradict each other in
// ways a real cut would not produce.
RpcResponse piece(uint32_t total, uint16_t index, Bytes body) {
  RpcResponse r;
  r.headers.push_back({std::string(kFragmentHeaderName), FragmentHeaderValue{total, index}.encode()});
  r.body = SharedBytes::copy_of(body);
  return r;
}

using State = Reassembly::State;

TEST(Reassembly, FragmentsOfACutResponseComeBackAsIt) {
  // The larger body nearly fills the largest accepted total of 1'048'576 bytes, leaving 7 bytes
  // for the rest of the encoding.
  for (size_t body : {size_t{8066}, size_t{1'048'569}}) {
    SCOPED_TRACE(body);
    ReassemblyBudget budget;
    std::optional<ResponseAssembly> slot;
    RpcResponse original = whole(body);
    std::vector<RpcResponse> pieces = fragment_rpc_response(original);
    ASSERT_GE(pieces.size(), 2u);
    // Out of order, with one piece repeated unchanged.
    std::swap(pieces.front(), pieces.back());
    Reassembly r;
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (i == 1) {
        // The repeat must not count as progress: with only two pieces, counting it would complete
        // the response before the second one arrived.
        EXPECT_EQ(reassemble_response(slot, budget, pieces[0]).state, State::Pending);
      }
      r = reassemble_response(slot, budget, pieces[i]);
      EXPECT_EQ(r.state, i + 1 == pieces.size() ? State::Complete : State::Pending) << i;
      if (i + 1 < pieces.size()) {
        ASSERT_TRUE(slot);
        // The whole announced total is reserved with the first piece, not piece by piece, so a
        // started assembly can't run out of budget later.
        EXPECT_EQ(budget.reserved(), slot->total());
      }
    }
    EXPECT_EQ(r.response.body.to_bytes(), original.body.to_bytes());
    EXPECT_FALSE(slot);
    EXPECT_EQ(budget.reserved(), 0u);

    // The same pieces as events on a caller's table.
    PendingCallTable table;
    auto rx = table.register_call(7, 5, 9, nullptr);
    for (const RpcResponse& p : pieces) {
      // Checked before each event, so the call is known to be unanswered until the last piece has
      // been folded in.
      EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
      Bytes e = build_rpc_response_event(0xABC, 7, p).value();
      table.fold_client_event(SharedBytes::copy_of(insert_channel_hash(e, 0x1234)), 5, 9);
    }
    auto got = rx.try_recv();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->status, 0);
    EXPECT_EQ(got->body.to_bytes(), original.body.to_bytes());
    EXPECT_EQ(table.budget().reserved(), 0u);
  }
}

// Each row is a sequence whose last response must fail. Fragments are 4096 bytes except for the
// last one, so a total of 1'048'576 allows indexes 0 to 255: index 256 is out of bounds, and index
// 255 must carry exactly 4096 bytes, which makes 4095 a wrong length.
TEST(Reassembly, RefusalsNameTheirReason) {
  const Bytes full(4096, 1);
  struct Row {
    const char* reason;
    std::vector<RpcResponse> in;  // the last one fails
  };
  RpcResponse two_headers = piece(4096, 0, full);
  two_headers.headers.push_back({"x", {}});
  RpcResponse bad_status = piece(4096, 0, full);
  bad_status.status = 3;
  RpcResponse short_value = piece(4096, 0, full);
  short_value.headers[0].value.pop_back();
  const std::vector<Row> rows = {
      {"invalid fragment envelope", {two_headers}},
      {"invalid fragment envelope", {bad_status}},
      {"invalid fragment envelope", {short_value}},
      {"fragment bounds exceeded", {piece(1'048'576, 256, full)}},
      {"fragment bounds exceeded", {piece(0, 0, {})}},
      {"fragment bounds exceeded", {piece(1'048'577, 0, full)}},
      {"invalid fragment length", {piece(1'048'576, 255, Bytes(4095, 1))}},
      {"inconsistent fragment total", {piece(8192, 0, full), piece(8193, 1, full)}},
      {"contradictory duplicate fragment", {piece(8192, 0, full), piece(8192, 0, Bytes(4096, 2))}},
      {"unfragmented success interrupted fragments", {piece(8192, 0, full), whole(3)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    ReassemblyBudget budget;
    std::optional<ResponseAssembly> slot;
    Reassembly r;
    for (const RpcResponse& resp : row.in) r = reassemble_response(slot, budget, resp);
    EXPECT_EQ(r.state, State::Failed);
    EXPECT_EQ(r.reason, row.reason);

    // The same as events on a caller's table, fragments read in place or
    // decoded whole: the call ends with the same refusal.
    PendingCallTable table;
    auto rx = table.register_call(7, 5, 9, nullptr);
    for (const RpcResponse& resp : row.in) {
      // Shows that the earlier responses of a row don't end the call; the loop above keeps only
      // the last result and would not notice.
      EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
      Bytes e = build_rpc_response_event(0xABC, 7, resp).value();
      table.fold_client_event(SharedBytes::copy_of(insert_channel_hash(e, 0x1234)), 5, 9);
    }
    auto got = rx.try_recv();
    ASSERT_TRUE(got.ok());
    // The caller gets an ordinary response with an error status, not a closed receiver, so the
    // reason reaches it in the body.
    EXPECT_EQ(got->status, 6);
    EXPECT_EQ(got->body.to_bytes(), large_response_error(row.reason).body.to_bytes());
    EXPECT_EQ(table.budget().reserved(), 0u);
  }
}

TEST(Reassembly, AnErrorEndsAnAssemblyAndASinglePieceCompletes) {
  ReassemblyBudget budget;
  std::optional<ResponseAssembly> slot;
  EXPECT_EQ(reassemble_response(slot, budget, piece(8192, 0, Bytes(4096, 1))).state, State::Pending);
  EXPECT_EQ(budget.reserved(), 8192u);
  // A whole response with an error status may replace a half-built assembly and completes the
  // call, whereas a whole success in the same place is refused as an interruption.
  auto r = reassemble_response(slot, budget, whole(5, 6));
  EXPECT_EQ(r.state, State::Complete);
  EXPECT_EQ(r.response.status, 6);
  EXPECT_EQ(budget.reserved(), 0u);

  Bytes enc;
  ASSERT_TRUE(whole(100).encode(enc).ok());
  // The total equals this piece's own length, so index 0 is also the last fragment and may be
  // shorter than 4096 bytes.
  r = reassemble_response(slot, budget, piece(static_cast<uint32_t>(enc.size()), 0, enc));
  ASSERT_EQ(r.state, State::Complete);
  EXPECT_EQ(r.response.body.size(), 100u);
}

TEST(Reassembly, TheBudgetBoundsWhatPeersCanPin) {
  ReassemblyBudget budget;
  // Leaves 100 bytes free. The piece announces a total of 8192, which can't be reserved; once the
  // budget is released, the same slot accepts the same piece, so the failure left nothing behind.
  ASSERT_TRUE(budget.reserve(ReassemblyBudget::kLimit - 100));
  std::optional<ResponseAssembly> slot;
  auto r = reassemble_response(slot, budget, piece(8192, 0, Bytes(4096, 1)));
  EXPECT_EQ(r.state, State::Failed);
  EXPECT_EQ(r.reason, "aggregate reassembly budget exhausted");
  budget.release(ReassemblyBudget::kLimit - 100);
  EXPECT_EQ(reassemble_response(slot, budget, piece(8192, 0, Bytes(4096, 1))).state,
            State::Pending);
}

// Assembles `original` from its fragments in order.
Reassembly assemble(std::optional<ResponseAssembly>& slot, ReassemblyBudget& budget,
                    const RpcResponse& original) {
  Reassembly r;
  for (const RpcResponse& p : fragment_rpc_response(original)) r = reassemble_response(slot, budget, p);
  return r;
}

TEST(ReassemblyBuffers, AnAnswersBufferServesALaterOneOnlyOnceItsCallerLetsGo) {
  ReassemblyBudget budget;
  std::optional<ResponseAssembly> slot;
  const RpcResponse big = whole(1'048'569);
  Reassembly first = assemble(slot, budget, big);
  Reassembly second = assemble(slot, budget, big);
  ASSERT_EQ(first.state, State::Complete);
  ASSERT_EQ(second.state, State::Complete);
  // The first is still held: the second had a buffer of its own.
  EXPECT_NE(first.response.body.data(), second.response.body.data());
  // Buffers count as kept while callers still hold the answers in them; only their reuse has to
  // wait.
  EXPECT_EQ(budget.buffers().kept_bytes(), 2u * 1'048'576);
  const uint8_t* freed = first.response.body.data();
  // Drops the last reference to the first answer, which makes its buffer free to be written again.
  // The saved address is only compared, not read through.
  first = Reassembly{};

  // A smaller answer within half again its size reuses it, one a third its
  // size does not; the bytes are the new answer's.
  const RpcResponse smaller = whole(800'000);
  // The free buffer has 1'048'576 bytes. Half again 800'000 is 1'200'000, so it fits; for the
  // later 300'000 the bound is about 450'000, so it is too large.
  Reassembly third = assemble(slot, budget, smaller);
  ASSERT_EQ(third.state, State::Complete);
  EXPECT_EQ(third.response.body.data(), freed);
  EXPECT_EQ(third.response.body.to_bytes(), smaller.body.to_bytes());
  // Frees the buffer again, so that the next answer passes it over for its size and not because it
  // is in use.
  third = Reassembly{};
  Reassembly fourth = assemble(slot, budget, whole(300'000));
  ASSERT_EQ(fourth.state, State::Complete);
  EXPECT_NE(fourth.response.body.data(), freed);
  EXPECT_EQ(budget.reserved(), 0u);

  // An assembly dropped halfway gives its buffer back too.
  std::vector<RpcResponse> pieces = fragment_rpc_response(big);
  EXPECT_EQ(reassemble_response(slot, budget, pieces[0]).state, State::Pending);
  // Read while the assembly has its buffer out of the pool, so dropping the slot must raise the
  // figure by exactly that buffer.
  const uint64_t kept = budget.buffers().kept_bytes();
  slot.reset();
  EXPECT_EQ(budget.buffers().kept_bytes(), kept + 1'048'576);
  EXPECT_EQ(budget.reserved(), 0u);
}

TEST(ReassemblyBuffers, WhatIsKeptStaysWithinItsLimitAndSmallBuffersAreNot) {
  // Twelve answers at once, every other one still held by its caller.
  ReassemblyBuffers buffers;
  std::vector<ReassemblyBuffer> answers;
  for (int i = 0; i < 12; ++i) answers.push_back(buffers.take(1'048'576));
  std::vector<SharedBytes> held;
  for (int i = 0; i < 12; ++i) {
    // The split-off bytes share the buffer's memory and stand for an answer its caller has not let
    // go.
    if (i % 2 == 0) held.push_back(answers[i].writer.split());
    buffers.give_back(std::move(answers[i]));
    EXPECT_LE(buffers.kept_bytes(), ReassemblyBudget::kLimit);
  }
  // The limit is eight of these buffers. Of the twelve returned, six are free and six held; four
  // held ones are dropped, which leaves the six free and two held. Taking six then leaves two.
  EXPECT_EQ(buffers.kept_bytes(), ReassemblyBudget::kLimit);
  // Those still held were let go first: six takes find the six free ones.
  std::vector<ReassemblyBuffer> taken;
  std::set<const uint8_t*> seen;
  for (int i = 0; i < 6; ++i) {
    taken.push_back(buffers.take(1'048'576));
    seen.insert(taken.back().data);
  }
  EXPECT_EQ(seen.size(), 6u);
  for (const SharedBytes& h : held) EXPECT_EQ(seen.count(h.data()), 0u);
  EXPECT_EQ(buffers.kept_bytes(), 2u * 1'048'576);

  ReassemblyBuffers small;
  small.give_back(small.take(ReassemblyBuffers::kMinKept - 1));
  EXPECT_EQ(small.kept_bytes(), 0u);
}

Bytes response_event(uint64_t call_id, const RpcResponse& r) {
  Bytes e = build_rpc_response_event(0xABC, call_id, r).value();
  return insert_channel_hash(e, 0x1234);
}

TEST(PendingCallTable, ResponsesReachOnlyTheirCallFromItsTargetAndSession) {
  PendingCallTable table;
  auto waker = std::make_shared<CancelNotifier>();
  auto rx = table.register_call(7, /*target=*/5, /*session=*/9, waker);
  const SharedBytes ok = SharedBytes::copy_of(response_event(7, whole(3)));
  table.fold_client_event(ok, 6, 9);  // another peer
  table.fold_client_event(ok, 5, 10);  // another session
  table.fold_client_event(SharedBytes::copy_of(response_event(8, whole(3))), 5, 9);  // no call
  EXPECT_EQ(rx.try_recv().error(), TryRecvError::Empty);
  // The epoch is taken after the three stray events and compared after the real one, so a change
  // shows that the delivery woke the waiter.
  const uint64_t epoch = waker->epoch();
  table.fold_client_event(ok, 5, 9);
  auto got = rx.try_recv();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->body.size(), 3u);
  EXPECT_NE(waker->epoch(), epoch);
  // An answered call leaves the table by itself; deregistering is for calls that end without an
  // answer.
  EXPECT_EQ(table.size(), 0u);

  // Short, malformed and grant events change nothing.
  auto rx2 = table.register_call(8, 0, 9, waker);
  for (Bytes e : {Bytes(23, 0x11), Bytes(24, 0x11), Bytes(32, 0x11),
                  build_rpc_request_grant(1, 8, ChannelHash{2}, 5)}) {
    e[0] = e.size() == kRpcRequestGrantSize ? 0x16 : 0x11;
    table.fold_client_event(SharedBytes::copy_of(e), 5, 9);
  }
  // Empty rather than Closed: the call is still registered, and only deregistering it closes the
  // receiver.
  EXPECT_EQ(rx2.try_recv().error(), TryRecvError::Empty);
  table.deregister_call(8);
  EXPECT_EQ(rx2.try_recv().error(), TryRecvError::Closed);
}

TEST(ServiceChannelCache, NamesAndTheirRefusals) {
  ServiceChannelCache cache;
  auto c = cache.resolve("echo", 0x2a, 1);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->request.text(), "echo.requests");
  EXPECT_EQ((*c)->reply.text(), "echo.replies.000000000000002a");
  // The key is the channel hash with bit 48 set as well.
  EXPECT_EQ((*c)->request_key, (*c)->request_hash.value | 0x0001000000000000ULL);
  auto bad = cache.resolve("bad name", 0x2a, 0x2a);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message().starts_with("no route to target 0x2a: invalid service name: "));
  // A service whose reply name alone is too long.
  auto longer = cache.resolve(std::string(240, 'a'), 0x2a, 0x2a);
  ASSERT_FALSE(longer.ok());
  EXPECT_NE(longer.error().message().find("invalid reply channel name: "), std::string::npos);
  // More distinct names than the cache holds: each must still resolve, so old entries make way
  // instead of new ones being refused.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(cache.resolve("s" + std::to_string(i), 1, 1).ok());
  EXPECT_EQ(cache.size(), ServiceChannelCache::kCapacity);
}

}  // namespace
}  // namespace zev
