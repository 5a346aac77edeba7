#include "core/compute/daemon_snapshot.h"

#include <gtest/gtest.h>

#include "platform/le_codec.h"

namespace zev {
namespace daemon_snapshot_test {
namespace {

DaemonSnapshot snapshot_of(size_t state_size, uint64_t seq = 11) {
  DaemonSnapshot s;
  s.entity_id = EntityKeypair::from_secret(ByteArray<32>{4}).entity_id();
  s.through_seq = seq;
  s.head = CausalLink{s.entity_id.origin_hash(), 0xF0, seq, 0x1234};
  s.created_at_ns = 99;
  s.state = Bytes(state_size, 0x5C);
  return s;
}

TEST(DaemonSnapshot, WireFormAndItsRefusals) {
  DaemonSnapshot bare = snapshot_of(0);
  const Bytes bytes = bare.to_bytes().value();
  ASSERT_EQ(bytes.size(), 94u);
  EXPECT_EQ(bytes[4], 2);
  auto back = DaemonSnapshot::from_bytes(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->head, bare.head);
  EXPECT_FALSE(back->head_payload);

  // A head payload makes version 3 and comes back.
  DaemonSnapshot headed = snapshot_of(3);
  headed.bindings_bytes = {0, 0, 0, 0};
  headed.head_payload = Bytes{7, 7};
  const Bytes v3 = headed.to_bytes().value();
  EXPECT_EQ(v3.size(), 94u + 3 + 4 + 4 + 2);
  EXPECT_EQ(v3[4], 3);
  auto headed_back = DaemonSnapshot::from_bytes(v3);
  ASSERT_TRUE(headed_back);
  EXPECT_EQ(headed_back->head_payload, headed.head_payload);
  EXPECT_EQ(headed_back->bindings_bytes, headed.bindings_bytes);

  struct Case {
    const char* label;
    Bytes bytes;
  };
  Bytes flag2 = bytes;
  flag2[93] = 2;
  Bytes env0 = bytes;
  env0[93] = 1;
  env0.resize(env0.size() + kIdentityEnvelopeSize, 0);
  Bytes trailing = bytes;
  trailing.push_back(0);
  Bytes seq_differs = bytes;
  seq_differs[61] ^= 1;
  Bytes other_entity = bytes;
  other_entity[5] ^= 1;
  Bytes v4 = bytes;
  v4[4] = 4;
  const Case cases[] = {
      {"envelope flag 2", flag2},         {"envelope version 0", env0},
      {"one trailing byte", trailing},    {"head sequence differs", seq_differs},
      {"entity of another origin", other_entity}, {"version 4", v4},
      {"88 bytes", Bytes(bytes.begin(), bytes.begin() + 88)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_FALSE(DaemonSnapshot::from_bytes(c.bytes));
    EXPECT_FALSE(DaemonSnapshot::from_bytes(Bytes(c.bytes)));
  }
}

// The state taken in place reads the same as a copy, and chunks cut from the
// frame around the state are the chunks of the whole encoding.
TEST(DaemonSnapshot, InPlaceReadAndChunksCutAroundTheState) {
  DaemonSnapshot headed = snapshot_of(14001);
  for (size_t i = 0; i < headed.state.size(); ++i) headed.state[i] = static_cast<uint8_t>(i * 7);
  headed.bindings_bytes = Bytes(5000, 0xB1);
  headed.head_payload = Bytes(3000, 0xE2);
  for (const DaemonSnapshot& snapshot : {snapshot_of(0), snapshot_of(10), headed}) {
    SCOPED_TRACE(snapshot.state.size());
    const Bytes whole = snapshot.to_bytes().value();
    auto copied = DaemonSnapshot::from_bytes(whole);
    auto in_place = DaemonSnapshot::from_bytes(Bytes(whole));
    ASSERT_TRUE(copied && in_place);
    EXPECT_EQ(in_place->state, snapshot.state);
    EXPECT_EQ(in_place->bindings_bytes, copied->bindings_bytes);
    EXPECT_EQ(in_place->head_payload, copied->head_payload);
    EXPECT_EQ(in_place->head, copied->head);

    const DaemonSnapshot::Frame frame = snapshot.frame().value();
    const ByteSpan parts[] = {frame.before, snapshot.state, frame.after};
    const auto chunks = snapshot_chunks(1, 11, whole).value();
    ASSERT_EQ(snapshot_chunk_count(whole.size()).value(), chunks.size());
    Bytes reused;
    for (uint32_t i = 0; i < chunks.size(); ++i) {
      fill_snapshot_chunk(parts, i, reused);
      EXPECT_EQ(reused, std::get<MigrationMessage::SnapshotReady>(chunks[i].body).chunk) << i;
    }
  }
}

TEST(DaemonSnapshot, ChunkingAndTheFirstChunkCheck) {
  const OriginHash origin = snapshot_of(0).entity_id.origin_hash();
  struct Case {
    size_t size;
    std::vector<size_t> chunks;
  };
  for (const Case& c : {Case{94, {94}}, Case{7000, {7000}}, Case{7001, {7000, 1}}, Case{14001, {7000, 7000, 1}}}) {
    SCOPED_TRACE(c.size);
    auto chunks = snapshot_chunks(origin, 5, Bytes(c.size, 1)).value();
    ASSERT_EQ(chunks.size(), c.chunks.size());
    for (size_t i = 0; i < chunks.size(); ++i) {
      const auto& r = std::get<MigrationMessage::SnapshotReady>(chunks[i].body);
      EXPECT_EQ(r.chunk.size(), c.chunks[i]);
      EXPECT_EQ(r.chunk_index, i);
      EXPECT_EQ(r.total_chunks, c.chunks.size());
      EXPECT_EQ(r.seq_through, 5u);
      EXPECT_EQ(chunks[i].daemon_origin, origin);
    }
  }

  const Bytes whole = snapshot_of(10).to_bytes().value();
  using Ready = MigrationMessage::SnapshotReady;
  auto ok = check_first_chunk(origin, Ready{11, 0, 1, whole});
  ASSERT_TRUE(ok.ok()) << ok.error();
  ASSERT_TRUE(ok->has_value());
  EXPECT_EQ((*ok)->state, Bytes(10, 0x5C));
  Bytes bad_magic = whole;
  bad_magic[0] = 0;
  Bytes bad_version = whole;
  bad_version[4] = 9;
  struct Refusal {
    Ready chunk;
    std::string text;
  };
  const Refusal refusals[] = {
      {Ready{11, 0, 1, Bytes(36, 0)}, "SnapshotReady chunk 0 is 36 bytes \u2014 too short for snapshot envelope (need >= 37)"},
      {Ready{11, 0, 1, bad_magic}, "SnapshotReady chunk 0 has wrong magic bytes: [0, 68, 83, 49]"},
      {Ready{11, 0, 1, bad_version}, "SnapshotReady chunk 0 carries snapshot version 9 (expected 2)"},
      {Ready{12, 0, 1, whole}, "SnapshotReady: wire seq_through 12 disagrees with snapshot.through_seq 11"},
      {Ready{11, 0, 1, Bytes(whole.begin(), whole.end() - 1)}, "failed to parse snapshot bytes"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.text);
    auto checked = check_first_chunk(origin, r.chunk);
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error(), r.text);
  }
  auto wrong_origin = check_first_chunk(origin + 1, Ready{11, 0, 1, whole});
  ASSERT_FALSE(wrong_origin.ok());
  EXPECT_TRUE(wrong_origin.error().starts_with("SnapshotReady chunk 0 entity_id origin 0x")) << wrong_origin.error();
  // Only chunk 0 is looked at.
  auto later = check_first_chunk(origin, Ready{11, 3, 4, Bytes{1}});
  ASSERT_TRUE(later.ok());
  EXPECT_FALSE(later->has_value());
}

// Put back together from its chunks, in order or not, a snapshot's state
// starts the buffer its chunks were copied to and is taken with it; read
// from any split of its bytes it reads as from one buffer.
TEST(DaemonSnapshot, ReassembledStateStartsItsOwnBuffer) {
  DaemonSnapshot headed = snapshot_of(30000);
  for (size_t i = 0; i < headed.state.size(); ++i) headed.state[i] = static_cast<uint8_t>(i * 13);
  headed.bindings_bytes = Bytes(300, 0xB1);
  headed.head_payload = Bytes(20, 0xE2);
  DaemonSnapshot stateless = snapshot_of(0);
  stateless.bindings_bytes = Bytes(9000, 0xB2);
  const OriginHash origin = headed.entity_id.origin_hash();
  const DaemonSnapshot small = snapshot_of(10);
  ManualClock clock;
  SnapshotReassembler r(clock);
  uint64_t seq = 1;
  for (const DaemonSnapshot* snapshot : std::initializer_list<const DaemonSnapshot*>{&headed, &stateless, &small}) {
    const Bytes whole = snapshot->to_bytes().value();
    for (bool swap_first_two : {false, true}) {
      SCOPED_TRACE(std::to_string(whole.size()) + (swap_first_two ? " chunk 1 first" : " in order"));
      std::vector<MigrationMessage> chunks = snapshot_chunks(origin, ++seq, whole).value();
      if (swap_first_two && chunks.size() > 1) std::swap(chunks[0], chunks[1]);
      std::optional<SnapshotBytes> done;
      for (const MigrationMessage& m : chunks) {
        const auto& c = std::get<MigrationMessage::SnapshotReady>(m.body);
        auto got = r.accept_chunk(origin, seq, c.chunk_index, c.total_chunks, ByteSpan(c.chunk));
        ASSERT_TRUE(got.ok()) << got.error().debug();
        if (got.value()) done = std::move(*got.value());
      }
      ASSERT_TRUE(done);
      EXPECT_EQ(done->joined(), whole);
      EXPECT_EQ(done->head.size(), chunks.size() > 1 ? 89u : 0u);
      const uint8_t* body_at = done->body.data();
      auto back = DaemonSnapshot::from_bytes(std::move(*done));
      ASSERT_TRUE(back);
      EXPECT_EQ(back->state, snapshot->state);
      EXPECT_EQ(back->bindings_bytes, snapshot->bindings_bytes);
      EXPECT_EQ(back->head_payload, snapshot->head_payload);
      if (chunks.size() > 1 && !snapshot->state.empty()) {
        EXPECT_EQ(back->state.data(), body_at);
      }
    }
  }

  // Any split reads as the whole does; a cut or padded encoding is refused
  // whatever the split.
  const Bytes whole = headed.to_bytes().value();
  Bytes padded = whole;
  padded.push_back(0);
  for (size_t head : {size_t{0}, size_t{1}, size_t{40}, size_t{88}, size_t{89}, size_t{90}, size_t{5000}}) {
    SCOPED_TRACE(head);
    auto split = [&](const Bytes& b) {
      return SnapshotBytes{Bytes(b.begin(), b.begin() + static_cast<ptrdiff_t>(head)),
                           Bytes(b.begin() + static_cast<ptrdiff_t>(head), b.end())};
    };
    auto back = DaemonSnapshot::from_bytes(split(whole));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->state, headed.state);
    EXPECT_EQ(back->head_payload, headed.head_payload);
    EXPECT_EQ(back->through_seq, headed.through_seq);
    EXPECT_FALSE(DaemonSnapshot::from_bytes(split(Bytes(whole.begin(), whole.end() - 1))));
    EXPECT_FALSE(DaemonSnapshot::from_bytes(split(padded)));
  }
  EXPECT_FALSE(DaemonSnapshot::from_bytes(SnapshotBytes{Bytes(whole.begin(), whole.begin() + 50), {}}));
}

TEST(DaemonSnapshot, ReassemblyOnTheNodeClock) {
  ManualClock clock;
  SnapshotReassembler r(clock);
  const Bytes a(7000, 'a'), b(7000, 'b'), c{'c'};
  using K = ReassemblyError::Kind;
  auto kind_of = [](const auto& res) { return res.ok() ? std::optional<K>() : std::optional<K>(res.error().kind); };

  // Out of order, with a repeated index that replaces and does not count twice.
  const Instant start = clock.now();
  EXPECT_FALSE(r.accept_chunk(1, 5, 2, 3, c, 0x77).value());
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(r.accept_chunk(1, 5, 0, 3, Bytes(5, 'x'), 0x88).value());
  EXPECT_FALSE(r.accept_chunk(1, 5, 0, 3, a).value());
  EXPECT_EQ(r.pending_bytes(), 7001u);
  // What arrived so far: from the first chunk's sender and time.
  const std::vector<SnapshotReassembler::Arrival> arriving = r.arrivals();
  ASSERT_EQ(arriving.size(), 1u);
  EXPECT_EQ(arriving[0].daemon_origin, 1u);
  EXPECT_EQ(arriving[0].from, 0x77u);
  EXPECT_EQ(arriving[0].started, start);
  EXPECT_EQ(arriving[0].chunks, 2u);
  EXPECT_EQ(arriving[0].total_chunks, 3u);
  EXPECT_EQ(arriving[0].bytes, 7001u);
  EXPECT_EQ(r.started(1, 5), start);
  EXPECT_FALSE(r.started(1, 4));
  auto done = r.accept_chunk(1, 5, 1, 3, b).value();
  ASSERT_TRUE(done);
  Bytes want = a;
  want.insert(want.end(), b.begin(), b.end());
  want.insert(want.end(), c.begin(), c.end());
  EXPECT_EQ(done->joined(), want);
  EXPECT_FALSE(r.holds(1));
  EXPECT_TRUE(r.arrivals().empty());

  // In order, a repeat of a chunk already in place replaces it, of the same
  // length or not.
  const Bytes a2(7000, 'A'), c2{'C', 'C'};
  EXPECT_FALSE(r.accept_chunk(1, 6, 0, 3, a).value());
  EXPECT_FALSE(r.accept_chunk(1, 6, 1, 3, c).value());
  EXPECT_FALSE(r.accept_chunk(1, 6, 0, 3, a2).value());
  EXPECT_FALSE(r.accept_chunk(1, 6, 1, 3, c2).value());
  EXPECT_EQ(r.pending_bytes(), 7002u);
  auto again = r.accept_chunk(1, 6, 2, 3, b).value();
  ASSERT_TRUE(again);
  want = a2;
  want.insert(want.end(), c2.begin(), c2.end());
  want.insert(want.end(), b.begin(), b.end());
  EXPECT_EQ(again->joined(), want);

  // Header refusals, then a 0-byte chunk.
  EXPECT_EQ(kind_of(r.accept_chunk(2, 1, 0, 0, c)), K::ZeroTotalChunks);
  EXPECT_EQ(kind_of(r.accept_chunk(2, 1, 0, 700001, c)), K::TotalChunksTooLarge);
  EXPECT_EQ(r.accept_chunk(2, 1, 2, 2, c).error().debug(), "ChunkIndexOutOfRange { chunk_index: 2, total_chunks: 2 }");
  EXPECT_EQ(r.accept_chunk(2, 1, 0, 2, Bytes{}).error().debug(), "ChunkTooLarge { len: 0 }");

  // A higher seq_through discards the lower one's partial; the lower is stale.
  EXPECT_FALSE(r.accept_chunk(3, 10, 0, 2, a).value());
  EXPECT_FALSE(r.accept_chunk(3, 11, 0, 2, a).value());
  EXPECT_EQ(r.accept_chunk(3, 10, 1, 2, b).error().debug(), "StaleSeqThrough { got: 10, latest: 11 }");
  EXPECT_EQ(r.accept_chunk(3, 11, 1, 3, b).error().debug(), "TotalChunksMismatch { expected: 2, got: 3 }");
  EXPECT_EQ(r.accept_chunk(3, 11, 0, 1, b).error().debug(), "TotalChunksMismatch { expected: 2, got: 1 }");

  // A partial idle for 300 s is gone when the next chunk arrives.
  EXPECT_EQ(r.pending_bytes(), 7000u);
  ASSERT_EQ(r.arrivals().size(), 1u);  // daemon 1 is done, 2 holds nothing
  EXPECT_EQ(r.arrivals()[0].daemon_origin, 3u);
  clock.advance(std::chrono::seconds(300));
  EXPECT_TRUE(r.arrivals().empty());
  EXPECT_FALSE(r.accept_chunk(3, 11, 1, 2, b).value());
  EXPECT_EQ(r.pending_bytes(), 7000u);
  r.drop(3);
  EXPECT_EQ(r.pending_bytes(), 0u);

  // 64 MiB of pending chunk bytes at most.
  const uint32_t total = 10000;
  const size_t fit = kSnapshotPendingCap / 7000;
  for (uint32_t i = 0; i < fit; ++i) ASSERT_TRUE(r.accept_chunk(4, 1, i, total, a).ok()) << i;
  auto over = r.accept_chunk(4, 1, static_cast<uint32_t>(fit), total, a);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().debug(), "TooManyPendingBytes { buffered: " + std::to_string(fit * 7000) +
                                      ", incoming: 7000, cap: 67108864 }");
}

// A large snapshot's room is faulted in ahead of its chunks: asked at the
// first chunk, then about every 4 MiB, the last time once the room's end is
// within 16 to 20 MiB; the jobs leave the bytes as they are; a small
// snapshot asks for none.
TEST(DaemonSnapshot, ReassemblyFaultsTheRoomInAheadOfTheChunks) {
  ManualClock clock;
  SnapshotReassembler r(clock);
  std::vector<size_t> asks;  // bytes in when each ask came
  std::vector<std::function<void()>> jobs;
  size_t received = 0;
  r.set_prefault([&](std::function<void()> job) { jobs.push_back(std::move(job)); });

  const uint32_t total = 4500;  // about 30 MiB
  std::optional<SnapshotBytes> done;
  for (uint32_t i = 0; i < total; ++i) {
    const Bytes chunk(7000, static_cast<uint8_t>(i));
    const size_t before = jobs.size();
    auto r_ok = r.accept_chunk(7, 1, i, total, chunk);
    ASSERT_TRUE(r_ok.ok());
    received += chunk.size();
    if (jobs.size() > before) {
      // Each job runs now, as a blocking thread would, while chunks arrive.
      jobs.back()();
      asks.push_back(received);
    }
    if (r_ok.value()) done = std::move(*r_ok.value());
  }
  ASSERT_TRUE(done);
  ASSERT_EQ(done->size(), size_t{total} * 7000);
  const Bytes all = done->joined();
  for (uint32_t i = 0; i < total; i += 97) EXPECT_EQ(all[size_t{i} * 7000 + 3], static_cast<uint8_t>(i)) << i;
  // The first chunk asks at once; then about every 4 MiB; the last ask
  // reaches the end of the room.
  const size_t room = size_t{total} * 7000;
  ASSERT_GE(asks.size(), 2u);
  EXPECT_EQ(asks.front(), 7000u);
  for (size_t k = 1; k < asks.size(); ++k) EXPECT_GE(asks[k] - asks[k - 1], (size_t{4} << 20) - 7000) << k;
  EXPECT_GE(asks.back(), room - (size_t{20} << 20));
  EXPECT_LE(asks.back(), room - (size_t{16} << 20));

  // A snapshot under 8 MiB asks for nothing.
  jobs.clear();
  for (uint32_t i = 0; i < 100; ++i) ASSERT_TRUE(r.accept_chunk(8, 1, i, 100, Bytes(7000, 1)).ok());
  EXPECT_TRUE(jobs.empty());
}

}  // namespace
}  // namespace daemon_snapshot_test
}  // namespace zev
