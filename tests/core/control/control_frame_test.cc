/*
 * Runs control frames through an in-memory stream to pin down their layout and what the reader
 * refuses. A frame is a 4-byte big-endian length, the encrypted body and a 32-byte tag, and the
 * length counts body plus tag. Writer and reader have to agree on session, direction and counter.
 * Tests alter a written frame or one of those three and compare the message: "control message" for
 * a refused frame, "early eof" for a stream that ends too soon.
 */
#include "core/control/control_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "platform/le_codec.h"

namespace zev {
namespace {

// An in-memory stream that records how many bytes each read asked for.
class MemoryStream : public ControlStream {
 public:
  Bytes data;
  size_t pos = 0;
  size_t bytes_read = 0;

  Status<ControlIoError> read_exact(MutableByteSpan out) override {
    // The subtraction cannot wrap while pos stays within data, so shrink data only before reading.
    // A short read uses up the rest but leaves bytes_read alone, since nothing was delivered.
    if (data.size() - pos < out.size()) {
      pos = data.size();
      return err(ControlIoError{ControlIoError::Kind::UnexpectedEof, {}});
    }
    std::memcpy(out.data(), data.data() + pos, out.size());
    pos += out.size();
    bytes_read += out.size();
    return {};
  }
  Status<ControlIoError> write_all(ByteSpan in) override {
    data.insert(data.end(), in.begin(), in.end());
    return {};
  }
};

// The nonces are fixed and seed sets just the first secret byte, so sessions from different seeds
// differ by secret alone.
ControlSession session_of(uint8_t seed) {
  ControlSecret secret;
  secret[0] = seed;
  ControlNonce sn{}, cn{};
  sn[0] = 1;
  cn[0] = 2;
  return control_session_keys(secret, sn, cn);
}

TEST(ControlFrame, RoundTripAndLayout) {
  auto s = session_of(1);
  for (size_t n : {size_t{0}, size_t{1}, size_t{200}, kControlBodyMax}) {
    MemoryStream m;
    Bytes body(n, 'x');
    ASSERT_TRUE(control_write_frame(m, s, ControlDirection::ToNode, 0, body).ok());
    ASSERT_EQ(m.data.size(), 4 + n + 32);
    EXPECT_EQ(be::load32(m.data.data()), n + 32);
    // Two empty ranges compare equal, so this check would fail for n = 0.
    if (n > 0) {
      EXPECT_FALSE(std::equal(body.begin(), body.end(), m.data.begin() + 4));
    }
    auto got = control_read_frame(m, s, ControlDirection::ToNode, 0);
    ASSERT_TRUE(got.ok()) << n;
    EXPECT_TRUE(std::equal(body.begin(), body.end(), got->span().begin(), got->span().end()));
  }
}

TEST(ControlFrame, EveryBitFlipIsRefused) {
  auto s = session_of(1);
  MemoryStream clean;
  Bytes body = {'{', '}', 'a', 'b'};
  ASSERT_TRUE(control_write_frame(clean, s, ControlDirection::ToClient, 0, body).ok());
  // Starts past the length field, because a flipped length changes how many bytes are read and can
  // end in "early eof" instead. The frame is 4 + 4 + 32 = 40 bytes, which leaves 36 * 8 = 288
  // flips.
  for (size_t i = 4; i < clean.data.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      MemoryStream m;
      m.data = clean.data;
      m.data[i] ^= static_cast<uint8_t>(1 << bit);
      auto got = control_read_frame(m, s, ControlDirection::ToClient, 0);
      ASSERT_FALSE(got.ok()) << i << ":" << bit;
      EXPECT_EQ(got.error().message(), "control message");
    }
  }
}

TEST(ControlFrame, WrongDirectionCounterOrSessionIsRefused) {
  auto s = session_of(1);
  MemoryStream clean;
  ASSERT_TRUE(control_write_frame(clean, s, ControlDirection::ToNode, 0, as_bytes("{}")).ok());
  struct Case {
    const char* name;
    ControlSession session;
    ControlDirection dir;
    uint64_t counter;
  } cases[] = {
      // A request reflected back to its client.
      {"direction", session_of(1), ControlDirection::ToClient, 0},
      {"counter", session_of(1), ControlDirection::ToNode, 1},
      // A replay on another connection: other nonces, other keys.
      {"session", session_of(2), ControlDirection::ToNode, 0},
  };
  for (auto& c : cases) {
    MemoryStream m;
    m.data = clean.data;
    auto got = control_read_frame(m, c.session, c.dir, c.counter);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().message(), "control message") << c.name;
  }
}

TEST(ControlFrame, LengthCheckedBeforeAnyBodyByte) {
  auto s = session_of(1);
  // The length includes the tag: 31 cannot hold one, 32 is an empty body, and 16384 is the
  // 16352-byte body limit plus 32. For 16384, bytes_read must reach 16388; for 16385 it stays at
  // 4.
  struct Case {
    uint32_t len;
    bool accepted;
  } cases[] = {{0, false}, {31, false}, {32, true}, {16384, true}, {16385, false},
               {0xFFFFFFFF, false}};
  for (const auto& c : cases) {
    MemoryStream m;
    m.data.resize(4);
    be::store32(m.data.data(), c.len);
    // A body long enough for any accepted length, never a valid tag.
    m.data.resize(4 + std::min<uint32_t>(c.len, 20000), 0);
    auto got = control_read_frame(m, s, ControlDirection::ToNode, 0);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), "control message") << c.len;
    // A refused length stops after the 4 length bytes; an accepted one reads
    // its whole body before the tag fails.
    EXPECT_EQ(m.bytes_read, c.accepted ? 4 + c.len : 4) << c.len;
  }
}

TEST(ControlFrame, EmptyFrameBodyAndShortFrames) {
  auto s = session_of(1);
  MemoryStream m;
  ASSERT_TRUE(control_write_frame(m, s, ControlDirection::ToNode, 0, {}).ok());
  EXPECT_EQ(be::load32(m.data.data()), 32u);
  auto got = control_read_frame(m, s, ControlDirection::ToNode, 0);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->empty());

  // An empty frame is 36 bytes, so these cuts leave nothing, part of the length, the length alone,
  // and a tag one byte short.
  for (size_t cut : {size_t{0}, size_t{3}, size_t{4}, size_t{35}}) {
    MemoryStream shortm;
    ASSERT_TRUE(control_write_frame(shortm, s, ControlDirection::ToNode, 0, {}).ok());
    shortm.data.resize(cut);
    auto r = control_read_frame(shortm, s, ControlDirection::ToNode, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "early eof") << cut;
  }
}

TEST(ControlFrame, WriterDoesNotApplyTheReadLimit) {
  auto s = session_of(1);
  MemoryStream m;
  // One byte over the limit gives length 16385, which the writer sends and the reader refuses, so
  // the caller has to bound the body.
  Bytes big(kControlBodyMax + 1, 'y');
  ASSERT_TRUE(control_write_frame(m, s, ControlDirection::ToNode, 0, big).ok());
  auto got = control_read_frame(m, s, ControlDirection::ToNode, 0);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "control message");
}

}  // namespace
}  // namespace zev
