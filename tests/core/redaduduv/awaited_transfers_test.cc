/*
 * Exercises the table that rebuilds a blob from numbered packets and answers its waiter over a
 * oneshot channel. The rig registers one stream, the tests feed it a header at sequence 0 followed
 * by slices from sequence 1, and the result is read from the receiving end. Completion, a failure
 * or a reset from the holder's session takes the entry out of the table. Around that path the
 * tests vary arrival order, session, buffer reuse, where the hash runs and the gaps between
 * packets.
 */
#include "core/redaduduv/awaited_transfers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "blob_test_support.h"
#include "core/redaduduv/transfer_frames.h"
#include "platform/blake3.h"

namespace zev {
namespace {

constexpr uint64_t kStream = (uint64_t{1} << 61) + 7;
constexpr uint64_t kHolder = 0xB0B;
constexpr uint64_t kSession = 41;

// One transfer under test, with its waiter's end of the reply.
class AwaitedTransferRig {
 public:
  explicit AwaitedTransferRig(const ByteArray<32>& expected, Bytes buffer = {}) {
    // The table gets the only sender, so an entry dropped without an answer shows up at the
    // receiver as Closed.
    auto ch = oneshot<TransferOutcome>();
    reply_ = std::move(ch.receiver);
    table.register_transfer(kStream, kHolder, kSession, expected, std::move(ch.sender), std::move(buffer));
  }
  // The spans borrow from events, which lives only until this call returns, so whatever the table
  // holds for later has to be its own copy.
  TransferPacket packet(uint64_t seq, std::vector<Bytes> events, uint64_t session = kSession) {
    std::vector<ByteSpan> spans(events.begin(), events.end());
    return table.on_packet(kStream, session, seq, spans);
  }
  // The outcome delivered so far; nullopt while none is.
  std::optional<TransferOutcome> outcome() {
    // Receiving consumes the outcome, so a test reads it once and keeps the result. An empty
    // channel and a closed one both give nullopt here; reply_closed tells them apart.
    auto r = reply_.try_recv();
    if (!r.ok()) return std::nullopt;
    return std::move(r).value();
  }

  bool reply_closed() {
    auto r = reply_.try_recv();
    return !r.ok() && r.error() == TryRecvError::Closed;
  }

  AwaitedTransfers table;

 private:
  OneshotReceiver<TransferOutcome> reply_;
};

Bytes header(uint64_t total) { return TransferHeader::start(total).encode(); }
// The last slice takes the remainder. Empty content yields no slices at all, so a transfer of zero
// bytes has to complete on its header alone.
std::vector<Bytes> slices_of(const Bytes& content) {
  std::vector<Bytes> out;
  for (size_t at = 0; at < content.size(); at += kTransferSliceSize) {
    const size_t n = std::min(kTransferSliceSize, content.size() - at);
    out.emplace_back(content.begin() + static_cast<ptrdiff_t>(at), content.begin() + static_cast<ptrdiff_t>(at + n));
  }
  return out;
}

TEST(AwaitedTransfers, ContentArrivingInAnyOrderIsAssembledAndVerified) {
  struct Case {
    const char* name;
    size_t size;
    bool reverse;
  };
  const Case cases[] = {
      {"empty", 0, false},       {"one slice", 8000, false},        {"8001 bytes", 8001, false},
      {"reverse", 40'123, true}, {"two hash steps", 32'768, false}, {"a whole chunk", 4'194'304, false},
      {"a chunk, reversed", 4'194'304 - 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes content = testing::patterned_bytes(c.size, 3);
    AwaitedTransferRig rig(blake3(content));
    // The header takes sequence 0, which puts slice k at sequence k + 1.
    std::vector<std::pair<uint64_t, Bytes>> packets{{0, header(c.size)}};
    const auto slices = slices_of(content);
    for (size_t k = 0; k < slices.size(); ++k) packets.emplace_back(k + 1, slices[k]);
    // Reversed, the header comes last. Nothing can be consumed without sequence 0, so the earlier
    // packets are Held, and the header's arrival releases them all and completes the transfer.
    if (c.reverse) std::reverse(packets.begin(), packets.end());
    for (size_t i = 0; i < packets.size(); ++i) {
      const bool last = i + 1 == packets.size();
      EXPECT_EQ(rig.packet(packets[i].first, {packets[i].second}),
                c.reverse && !last ? TransferPacket::Held : TransferPacket::Taken);
      if (!last) {
        EXPECT_FALSE(rig.outcome().has_value());
      }
    }
    auto out = rig.outcome();
    ASSERT_TRUE(out.has_value());
    ASSERT_TRUE(out->ok()) << out->error().message();
    EXPECT_EQ(**out, content);
    EXPECT_FALSE(rig.table.contains(kStream));
    // Even a well-formed header does not bring a finished stream back; it would have to be
    // registered again.
    EXPECT_EQ(rig.packet(0, {header(1)}), TransferPacket::NotAwaited);
  }
}

// A fetch hands the last chunk's buffer back for the next one: the chunk
// must hold only its own bytes (none of the old content left before or
// after them), verify, and land in the old memory when it fits.
TEST(AwaitedTransfers, AHandedBackBufferHoldsOnlyTheNextChunk) {
  struct Case {
    const char* name;
    size_t old_size;
    size_t capacity;
    size_t size;
  };
  const Case cases[] = {{"longer old chunk", 40'000, 40'000, 8001},
                        {"a whole chunk in a chunk's room", 4'194'304, 4'194'304, 4'194'304},
                        {"empty into a used buffer", 9000, 9000, 0},
                        {"room too small: grows", 100, 100, 40'123}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 0xEE filler makes leftovers visible: any old byte kept in the result would break both
    // the hash and the comparison.
    Bytes old(c.old_size, 0xEE);
    old.reserve(c.capacity);
    // Taken before the move, because afterwards old no longer owns the memory.
    const uint8_t* memory = old.data();
    const Bytes content = testing::patterned_bytes(c.size, 9);
    AwaitedTransferRig rig(blake3(content), std::move(old));
    EXPECT_EQ(rig.packet(0, {header(c.size)}), TransferPacket::Taken);
    const auto slices = slices_of(content);
    for (size_t k = 0; k < slices.size(); ++k) EXPECT_EQ(rig.packet(k + 1, {slices[k]}), TransferPacket::Taken);
    auto out = rig.outcome();
    ASSERT_TRUE(out.has_value());
    ASSERT_TRUE(out->ok()) << out->error().message();
    EXPECT_EQ(**out, content);
    // The same address proves reuse, but only where the content fits: 8001 bytes fit in a room of
    // 40,000, while 40,123 bytes cannot stay in a room of 100. Empty content has no bytes whose
    // address matters.
    if (c.size > 0 && c.capacity >= c.size) { EXPECT_EQ((*out)->data(), memory); }
  }
}

TEST(AwaitedTransfers, EveryWayAReplyFails) {
  const Bytes content = testing::patterned_bytes(100, 5);
  struct Case {
    const char* name;
    std::vector<Bytes> events;  // one packet, sequence 0
    std::string error;
  };
  Bytes other = content;
  // One flipped bit leaves the length right, so only the hash can tell the two apart.
  other[7] ^= 1;
  // The overrun is tried across events, with 99 bytes and then 2 against a total of 100, and
  // within a single event, with 100 bytes against 99. The header over the cap asks for 16,777,217
  // bytes, one more than is accepted.
  const Case cases[] = {
      {"holder NotFound", {TransferHeader::not_found().encode()}, "blob not found: transfer: holder NotFound"},
      {"header index 2", {{2}}, "blob backend error: transfer: bad header: Serde Deserialization Error"},
      {"empty header", {{}}, "blob backend error: transfer: bad header: Hit the end of buffer, expected more data"},
      {"over the cap", {header(kTransferMaxLen + 1)}, "blob backend error: transfer: total_len 16777217 exceeds cap"},
      {"one byte too many", {header(100), Bytes(content.begin(), content.end() - 1), {0, 0}},
       "blob backend error: transfer: holder sent more than total_len"},
      {"too many in one event", {header(99), content}, "blob backend error: transfer: holder sent more than total_len"},
      {"other bytes", {header(100), other},
       "blob hash mismatch (expected " + hash_hex(blake3(content)) + ", got " + hash_hex(blake3(other)) + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AwaitedTransferRig rig(blake3(content));
    // Taken only says that the packet was in order and from the right session; the failure itself
    // travels through the reply.
    EXPECT_EQ(rig.packet(0, c.events), TransferPacket::Taken);
    auto out = rig.outcome();
    ASSERT_TRUE(out.has_value());
    ASSERT_FALSE(out->ok());
    EXPECT_EQ(out->error().message(), c.error);
    EXPECT_FALSE(rig.table.contains(kStream));
  }
}

// The digest a mismatch reports covers every byte received, wherever the
// flipped byte falls against the steps hashed while slices arrived.
TEST(AwaitedTransfers, AMismatchNamesTheDigestOfEverythingReceived) {
  const Bytes content = testing::patterned_bytes(3 * 16'384 + 5, 9);
  // With steps of 16,384 bytes, these are the first byte, the last byte of the first step, the
  // first byte of the second, and index 49,156, the end of the 5-byte tail after three full steps.
  for (size_t flip : {size_t{0}, size_t{16'383}, size_t{16'384}, content.size() - 1}) {
    SCOPED_TRACE(flip);
    Bytes other = content;
    other[flip] ^= 0x80;
    AwaitedTransferRig rig(blake3(content));
    EXPECT_EQ(rig.packet(0, {header(other.size())}), TransferPacket::Taken);
    const auto slices = slices_of(other);
    for (size_t k = 0; k < slices.size(); ++k) EXPECT_EQ(rig.packet(k + 1, {slices[k]}), TransferPacket::Taken);
    auto out = rig.outcome();
    ASSERT_TRUE(out.has_value());
    ASSERT_FALSE(out->ok());
    EXPECT_EQ(out->error().message(),
              "blob hash mismatch (expected " + hash_hex(blake3(content)) + ", got " + hash_hex(blake3(other)) + ")");
  }
}

// Verifying through a runner elsewhere: the packet that completes a
// transfer only hands the hashing over; nothing is delivered on the
// receive path until the runner has run it, then the content or the
// mismatch, whatever the content's size against the hashing steps.
TEST(AwaitedTransfers, AVerifierElsewhereHashesTheCompletedTransfer) {
  const Bytes content = testing::patterned_bytes(3 * 16'384 + 5, 4);
  Bytes other = content;
  other[16'384] ^= 0x80;
  struct Row {
    const char* what;
    const Bytes* sent;
    bool verified;
  };
  const Row rows[] = {{"the content", &content, true}, {"other bytes", &other, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    AwaitedTransferRig rig(blake3(content));
    std::vector<std::function<void()>> jobs;
    // The runner only queues the job, so the test decides when the hashing happens.
    rig.table.verify_with([&](std::function<void()> job) { jobs.push_back(std::move(job)); });
    EXPECT_EQ(rig.packet(0, {header(r.sent->size())}), TransferPacket::Taken);
    const auto slices = slices_of(*r.sent);
    for (size_t k = 0; k < slices.size(); ++k) EXPECT_EQ(rig.packet(k + 1, {slices[k]}), TransferPacket::Taken);
    // The entry is gone before the hash has run, so the job has to carry the content and the reply
    // sender itself.
    EXPECT_FALSE(rig.table.contains(kStream));
    EXPECT_FALSE(rig.outcome().has_value());
    ASSERT_EQ(jobs.size(), 1u);
    jobs.front()();
    auto out = rig.outcome();
    ASSERT_TRUE(out.has_value());
    if (r.verified) {
      ASSERT_TRUE(out->ok());
      EXPECT_TRUE(out->value() == content);
    } else {
      ASSERT_FALSE(out->ok());
      EXPECT_EQ(out->error().message(),
                "blob hash mismatch (expected " + hash_hex(blake3(content)) + ", got " + hash_hex(blake3(other)) + ")");
    }
  }
}

TEST(AwaitedTransfers, TheCapIsAcceptedAndTheHoldWindowIsBounded) {
  // No content hashes to this on purpose; the transfer is never completed, so the digest is not
  // compared.
  AwaitedTransferRig rig(testing::filled_hash(1));
  // With sequence 0 expected next, 1023 is the last of 1,024 sequences the window covers and 1024
  // is the first beyond it.
  EXPECT_EQ(rig.packet(1023, {{1}}), TransferPacket::Held);
  EXPECT_EQ(rig.packet(1024, {{1}}), TransferPacket::OutOfWindow);
  EXPECT_EQ(rig.packet(1023, {{1}}), TransferPacket::OutOfWindow);  // duplicate
  EXPECT_EQ(rig.packet(0, {header(kTransferMaxLen)}), TransferPacket::Taken);
  EXPECT_EQ(rig.packet(0, {{1}}), TransferPacket::OutOfWindow);  // behind
  // The drops are the packet past the window, the duplicate and the one behind; the held packet is
  // not counted.
  EXPECT_EQ(rig.table.out_of_window_drops(), 3u);
  auto st = rig.table.get(kStream);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->total_bytes, kTransferMaxLen);
  // Packet 1023 is still held behind a gap, so its byte does not count as received.
  EXPECT_EQ(st->bytes_received, 0u);
  EXPECT_FALSE(rig.outcome().has_value());
}

TEST(AwaitedTransfers, OnlyTheHoldersSessionCounts) {
  const Bytes content = testing::patterned_bytes(10, 8);
  AwaitedTransferRig rig(blake3(content));
  // Another session injects a header, a slice and a reset on the id.
  EXPECT_EQ(rig.packet(0, {header(3)}, kSession + 1), TransferPacket::OtherSession);
  EXPECT_EQ(rig.packet(1, {{1, 2, 3}}, kSession + 1), TransferPacket::OtherSession);
  EXPECT_FALSE(rig.table.on_reset(kStream, kSession + 1, BlobError::backend("reset")));
  // The refused reset is counted along with the two refused packets.
  EXPECT_EQ(rig.table.other_session_drops(), 3u);
  auto st = rig.table.get(kStream);
  ASSERT_TRUE(st.has_value());
  // Still no total, so the injected header announcing 3 bytes left no mark.
  EXPECT_EQ(st->total_bytes, std::nullopt);
  EXPECT_FALSE(rig.outcome().has_value());

  // Sequences 0 and 1 are still free for the holder, because packets from the other session did
  // not use them up.
  EXPECT_EQ(rig.packet(0, {header(10)}), TransferPacket::Taken);
  EXPECT_EQ(rig.packet(1, {content}), TransferPacket::Taken);
  auto out = rig.outcome();
  ASSERT_TRUE(out.has_value() && out->ok());
  EXPECT_EQ(**out, content);

  // A fresh rig, since the first transfer is over. From the right session a reset ends the
  // transfer, and its error reaches the waiter unchanged.
  AwaitedTransferRig reset(blake3(content));
  EXPECT_TRUE(reset.table.on_reset(kStream, kSession, BlobError::backend("stream reset")));
  auto failed = reset.outcome();
  ASSERT_TRUE(failed.has_value() && !failed->ok());
  EXPECT_EQ(failed->error().message(), "blob backend error: stream reset");
  EXPECT_FALSE(reset.table.contains(kStream));
}

TEST(AwaitedTransfers, RegisteringAgainReplacesTheEntryAndListsIt) {
  AwaitedTransferRig rig(testing::filled_hash(2));
  // Gives the first entry a total and two received bytes, so that the zero and the missing total
  // listed below show that progress starts over.
  EXPECT_EQ(rig.packet(0, {header(50), {1, 2}}), TransferPacket::Taken);
  auto second = oneshot<TransferOutcome>();
  // Replacing the entry drops its sender, which is what closes the first receiver.
  rig.table.register_transfer(kStream, kHolder, kSession, testing::filled_hash(3), std::move(second.sender));
  // The first waiter learns that its reply will never come.
  EXPECT_TRUE(rig.reply_closed());
  const auto list = rig.table.list();
  ASSERT_EQ(list.size(), 1u);
  const TransferStatus want{kStream, kHolder, testing::filled_hash(3), 0, std::nullopt};
  EXPECT_EQ(list[0], want);

  // The listing's compact form and debug rendering.
  TransferStatus with_total = want;
  with_total.total_bytes = 300;
  with_total.expected_hash = ByteArray<32>{};
  const Bytes enc = compact_encode(with_total);
  // Integers go out seven bits at a time, lowest first, with the top bit set while more follow.
  // The stream id 2^61 + 7 takes nine bytes, from 0x87 to 0x20, and the holder 2827 = 22 * 128 +
  // 11 becomes 0x8B 0x16.
  Bytes expect = {0x87, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x20, 0x8B, 0x16};
  expect.insert(expect.end(), 32, 0);
  // After the hash come 0 bytes received, a 1 marking the total as present, and 300 = 2 * 128 + 44
  // as 0xAC 0x02.
  expect.insert(expect.end(), {0x00, 0x01, 0xAC, 0x02});
  EXPECT_EQ(enc, expect);
  auto back = compact_decode<TransferStatus>(enc);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, with_total);
  // Searching backwards from position 0 can only match at the start, so this is a prefix check.
  EXPECT_EQ(want.debug().rfind("TransferStatus { stream_id: 2305843009213693959, holder: 2827, expected_hash: [3, 3, ", 0),
            0u);
  EXPECT_NE(want.debug().find("bytes_received: 0, total_bytes: None }"), std::string::npos);
  EXPECT_NE(with_total.debug().find("expected_hash: [0, 0, "), std::string::npos);
  EXPECT_NE(with_total.debug().find("total_bytes: Some(300) }"), std::string::npos);
}

// With timings kept, the gaps between a transfer's packets are split on
// the receive batch bound: short ones are the batch's opening and routing,
// long ones a window's round trip; one record per completed transfer.
TEST(AwaitedTransfers, TimingsSplitTheGapsBetweenPackets) {
  const Bytes content(3 * kTransferSliceSize, 0x42);
  ManualClock clock;
  // Declared before the rig, whose table is given a pointer to it, so it outlives the table.
  TransferTimings timings(clock);
  AwaitedTransferRig rig(blake3(content));
  rig.table.record_timings(&timings);
  const std::vector<Bytes> slices = slices_of(content);
  const Duration same_batch = kSameBatchGap / 2;
  const Duration next_window = kSameBatchGap * 8;
  ASSERT_EQ(rig.packet(0, {header(content.size())}), TransferPacket::Taken);
  clock.advance(same_batch);
  ASSERT_EQ(rig.packet(1, {slices[0]}), TransferPacket::Taken);
  clock.advance(next_window);
  ASSERT_EQ(rig.packet(2, {slices[1]}), TransferPacket::Taken);
  EXPECT_TRUE(timings.take_fetches().empty());  // not done yet
  // A gap of exactly the bound still counts as the same batch, which pins the comparison as
  // inclusive.
  clock.advance(kSameBatchGap);
  ASSERT_EQ(rig.packet(3, {slices[2]}), TransferPacket::Taken);
  ASSERT_TRUE(rig.outcome().has_value());
  const std::vector<FetchTiming> fetches = timings.take_fetches();
  ASSERT_EQ(fetches.size(), 1u);
  // Half a bound plus a whole one makes 1.5 bounds of opening; the gap of eight bounds is kept
  // apart as the single round trip.
  EXPECT_EQ(fetches[0].open, same_batch + kSameBatchGap);
  EXPECT_EQ(fetches[0].round_trip, next_window);
  EXPECT_EQ(fetches[0].round_trips, 1u);
}

}  // namespace
}  // namespace zev
