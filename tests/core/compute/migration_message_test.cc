/*
 * Checks the binary form of migration messages from both directions. Hand-built frames go through
 * the full decoder and through the chunk view, which must agree on acceptance and on the exact
 * refusal text. Messages built as values are then encoded, decoded and compared, with snapshot
 * chunks also re-encoded from their view. The expected strings are compared in full, so rewording
 * an error or reordering the decoder's checks fails here. The last test pins the texts shown for
 * failure reasons and two phase names.
 */
#include "core/compute/migration_message.h"

#include <gtest/gtest.h>

#include "platform/le_codec.h"

namespace zev {
namespace migration_message_test {
namespace {

// A message of `tag` for origin 1, padded with zeros to `size` bytes, with
// the little-endian fields given at their offsets.
struct Frame {
  Bytes b;
  // The size must be at least 1, because the tag is written unconditionally. The origin takes
  // bytes 1 to 8, so a frame shorter than 9 bytes goes without it; the 8-byte CleanupComplete case
  // relies on that.
  Frame(uint8_t tag, size_t size) : b(size, 0) {
    b[0] = tag;
    if (size >= 9) le::store64(b.data() + 1, 1);
  }
  // The setters do not check bounds: the offset plus the field's width must fit the size given at
  // construction. Each returns the frame itself so that calls can be chained.
  Frame& u16(size_t at, uint16_t v) { le::store16(b.data() + at, v); return *this; }
  Frame& u32(size_t at, uint32_t v) { le::store32(b.data() + at, v); return *this; }
  Frame& u8(size_t at, uint8_t v) { b[at] = v; return *this; }
};

// The header takes 29 bytes, with bytes 9 to 16 left zero. `len` is only the declared chunk length
// and is independent of `size`, so the two can disagree: size 29 + 9 with len 10 is a chunk one
// byte short.
Frame ready(size_t size, uint32_t index, uint32_t total, uint32_t len) {
  // The chained setters yield an lvalue reference to the temporary, so without the move the byte
  // vector would be copied into the result.
  return std::move(Frame(1, size).u32(17, index).u32(21, total).u32(25, len));
}

TEST(MigrationMessage, DecoderChecksInOrderWithTheirTexts) {
  struct Case {
    const char* label;
    Bytes bytes;
    std::string refusal;  // empty: decodes
  };
  // Several frames break two rules, and the expected text shows which check runs first. With total
  // 0 and index 5 the total is reported; a payload length of 7001 is reported against the cap
  // although its bytes are absent too. For BufferedEvents, 13 header bytes precede events of at
  // least 44 bytes, with the payload length at offset 32 of each. Two events in 88 bytes pass the
  // count bound (88 / 44 = 2), but a 10-byte payload makes the first take 54, leaving 34 for the
  // second.
  const Case cases[] = {
      {"empty", {}, "empty message"},
      {"tag 10", {10}, "unknown message type: 10"},
      {"28-byte SnapshotReady", Frame(1, 28).b, "truncated SnapshotReady"},
      {"29-byte SnapshotReady, empty chunk", ready(29, 0, 1, 0).b, ""},
      {"total 0 before the index", ready(29, 5, 0, 0).b, "SnapshotReady: total_chunks must be >= 1"},
      {"total 700000", ready(29, 699999, 700000, 0).b, ""},
      {"total 700001", ready(29, 0, 700001, 0).b,
       "SnapshotReady: total_chunks 700001 exceeds MAX_TOTAL_CHUNKS (700000)"},
      {"index out of range", ready(29, 2, 2, 0).b, "SnapshotReady: chunk_index 2 out of range for total_chunks 2"},
      {"chunk of 7000", ready(29 + 7000, 0, 1, 7000).b, ""},
      {"chunk of 7001 with its bytes", ready(29 + 7001, 0, 1, 7001).b,
       "SnapshotReady: chunk len 7001 exceeds MAX_SNAPSHOT_CHUNK_SIZE (7000)"},
      {"chunk cut short", ready(29 + 9, 0, 1, 10).b, "truncated snapshot payload"},
      {"extra after a chunk", ready(29 + 12, 0, 1, 10).b, ""},
      {"extra after TakeSnapshot", Frame(0, 20).b, ""},
      {"short TakeSnapshot", Frame(0, 16).b, "truncated TakeSnapshot"},
      {"short ReplayComplete", Frame(3, 48).b, "truncated ReplayComplete"},
      {"short CleanupComplete", Frame(5, 8).b, "truncated CleanupComplete"},
      {"short MigrationFailed", Frame(6, 10).b, "truncated MigrationFailed header"},
      {"short ActivateAck", Frame(9, 16).b, "truncated ActivateAck"},
      {"NotReadyTimeout without attempts", Frame(6, 11).u16(9, 6).b, "truncated NotReadyTimeout attempts field"},
      {"NotReadyTimeout with attempts", Frame(6, 12).u16(9, 6).u8(11, 4).b, ""},
      {"reason code 7", Frame(6, 11).u16(9, 7).b, "unknown MigrationFailureReason code 7"},
      {"StateFailed without prefix", Frame(6, 12).u16(9, 3).b, "truncated StateFailed message length prefix"},
      {"StateFailed cut short", Frame(6, 14).u16(9, 3).u16(11, 2).b, "truncated StateFailed message body"},
      {"IdentityTransportFailed not UTF-8", Frame(6, 14).u16(9, 5).u16(11, 1).u8(13, 0xFF).b,
       "IdentityTransportFailed message is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"BufferedEvents count 1 in 13+43", Frame(7, 13 + 43).u32(9, 1).b,
       "BufferedEvents: count 1 exceeds bound (remaining=43, min_event_size=44, max_possible=0, hard_cap=1000000)"},
      {"BufferedEvents count 1 in 13+44", Frame(7, 13 + 44).u32(9, 1).b, ""},
      {"event payload over the cap", Frame(7, 13 + 88).u32(9, 2).u32(13 + 32, 7001).b,
       "buffered event payload 7001 exceeds per-event cap 7000"},
      {"event payload cut short", Frame(7, 13 + 44).u32(9, 1).u32(13 + 32, 1).b, "truncated event payload"},
      {"second event cut short", Frame(7, 13 + 88).u32(9, 2).u32(13 + 32, 10).b, "truncated buffered event"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto m = MigrationMessage::decode(c.bytes);
    // A chunk read where it lies passes and fails as the decoder does, and
    // any other message is no chunk.
    auto view = MigrationMessage::view_chunk(c.bytes);
    if (c.refusal.empty()) {
      ASSERT_TRUE(m.ok()) << m.error();
      EXPECT_EQ(m->daemon_origin, 1u);
      ASSERT_TRUE(view.ok()) << view.error();
      // This local hides the `ready` helper above. It is null for every kind but SnapshotReady,
      // and the view must hold a value in exactly the same cases.
      const auto* ready = std::get_if<MigrationMessage::SnapshotReady>(&m->body);
      ASSERT_EQ(view.value().has_value(), ready != nullptr);
      if (ready) {
        EXPECT_EQ(Bytes(view.value()->chunk.begin(), view.value()->chunk.end()), ready->chunk);
        // Equal addresses prove that the view borrows from the input and copies nothing, so the
        // input must outlive it. An empty chunk still points just past the header.
        EXPECT_EQ(view.value()->chunk.data(), c.bytes.data() + 29);
      }
    } else {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error(), c.refusal);
      // Only tag 1 makes the view report a refusal. Empty input, unknown tags and malformed
      // messages of other kinds give success without a value, so a caller cannot take that result
      // as proof of a valid message.
      if (!c.bytes.empty() && c.bytes[0] == 1) {
        ASSERT_FALSE(view.ok());
        EXPECT_EQ(view.error(), c.refusal);
      } else {
        ASSERT_TRUE(view.ok());
        EXPECT_FALSE(view.value());
      }
    }
  }
}

TEST(MigrationMessage, EveryKindRoundTrips) {
  const CausalLink link{1, 2, 3, 0xFFFFFFFFFFFFFFFF};
  const Bytes payload = {9, 8, 7};
  using M = MigrationMessage;
  // MigrationFailed appears once without extra data, with a text, with an empty text and with a
  // count, since these are laid out differently after the reason code. The 7000-byte chunk sits
  // exactly at the cap, and the default BufferedEvents covers a count of zero.
  const std::vector<M::Body> bodies = {
      M::TakeSnapshot{0x1122334455667788},
      M::SnapshotReady{12, 1, 3, Bytes(7000, 0xAB)},
      M::RestoreComplete{12},
      M::ReplayComplete{15, link},
      M::CutoverNotify{77},
      M::CleanupComplete{},
      M::MigrationFailed{{MigrationFailureReason::Kind::NoFactory, "", 0}},
      M::MigrationFailed{{MigrationFailureReason::Kind::StateFailed, "replay gap at 14", 0}},
      M::MigrationFailed{{MigrationFailureReason::Kind::IdentityTransportFailed, "", 0}},
      M::MigrationFailed{{MigrationFailureReason::Kind::NotReadyTimeout, "", 9}},
      M::BufferedEvents{{BufferedEvent{link, SharedBytes::copy_of(payload), 5}, BufferedEvent{link, {}, 6}}},
      M::BufferedEvents{},
      M::ActivateTarget{},
      M::ActivateAck{15},
  };
  for (const M::Body& body : bodies) {
    SCOPED_TRACE(body.index());
    M m{0xDEADBEEF, body};
    auto bytes = m.encode();
    ASSERT_TRUE(bytes.ok()) << bytes.error();
    // The position of a type in the body variant is its tag on the wire, so reordering the
    // alternatives would change the format.
    EXPECT_EQ((*bytes)[0], body.index());
    auto back = M::decode(*bytes);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, m);
    if (const auto* ready = std::get_if<M::SnapshotReady>(&body)) {
      auto view = M::view_chunk(*bytes);
      ASSERT_TRUE(view.ok() && view.value());
      EXPECT_EQ(view.value()->daemon_origin, 0xDEADBEEFu);
      EXPECT_EQ(view.value()->seq_through, ready->seq_through);
      EXPECT_EQ(view.value()->chunk_index, ready->chunk_index);
      EXPECT_EQ(view.value()->total_chunks, ready->total_chunks);
      EXPECT_EQ(view.value()->encode().value(), *bytes);
    }
  }
  // The text's length prefix is 16 bits wide, so 65535 is the largest it can hold. One byte more
  // must make encoding fail rather than wrap the length to 0.
  M too_long{1, M::MigrationFailed{{MigrationFailureReason::Kind::StateFailed, std::string(65536, 'x'), 0}}};
  EXPECT_EQ(too_long.encode().error(), "failure reason message length 65536 exceeds u16::MAX");
}

TEST(MigrationMessage, ReasonTextsAndPhaseNames) {
  using K = MigrationFailureReason::Kind;
  // The extra parentheses are needed because the preprocessor would otherwise split the macro's
  // arguments at the commas inside the braces.
  EXPECT_EQ((MigrationFailureReason{K::NotReady, "", 0}.display()), "target runtime not ready yet");
  EXPECT_EQ((MigrationFailureReason{K::NoFactory, "", 0}.display()), "no factory registered on target for this daemon");
  EXPECT_EQ((MigrationFailureReason{K::NoComputeRuntime, "", 0}.display()), "target does not run a compute runtime");
  EXPECT_EQ((MigrationFailureReason{K::StateFailed, "x", 0}.display()), "state failed: x");
  EXPECT_EQ((MigrationFailureReason{K::AlreadyMigrating, "", 0}.display()), "daemon is already migrating");
  EXPECT_EQ((MigrationFailureReason{K::IdentityTransportFailed, "y", 0}.display()),
            "identity envelope transport failed: y");
  EXPECT_EQ((MigrationFailureReason{K::NotReadyTimeout, "", 3}.display()), "source gave up after 3 NotReady retries");
  EXPECT_EQ(phase_name(MigrationPhase::Snapshot), "Snapshot");
  EXPECT_EQ(phase_name(MigrationPhase::Complete), "Complete");
}

}  // namespace
}  // namespace migration_message_test
}  // namespace zev
