/*
 * Exercises the split of a large encoded response into 4096-byte pieces, each carried as the body
 * of a small response whose one header holds the total size and the piece index. Two producers are
 * compared, fragment_rpc_response, which returns records, and cut_rpc_response, which writes a
 * fragment straight into a buffer, and both must give the same bytes. read_fragment is the
 * matching in-place reader. Joining the piece bodies in index order must restore the original
 * encoding. Responses that cannot be sent are replaced by a single error response, and its exact
 * text and length are pinned too.
 */
#include "core/rpc/response_fragments.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "platform/hex.h"

namespace zev {
namespace response_fragments_test {
namespace {

// A response with one ordinary header (a value of `value_len` bytes) whose
// encoding is exactly `e` bytes, so the cut also has to carry header bytes.
RpcResponse response_of_encoding(size_t e, size_t value_len = 3) {
  RpcResponse r;
  r.status = 0x8001;
  Bytes value(value_len, 'v');
  if (value_len == 3) value = Bytes{'b', 'i', 'n'};
  r.headers.push_back(RpcHeader{"content-type", value});
  // Encoded bytes outside the value and body: status 2, header count 1, name length 1,
  // "content-type" 12, value length 2 and body length 4, which makes 22. The caller's e must be at
  // least this sum, because the unsigned subtraction below would wrap otherwise.
  const size_t fixed = 22 + value_len;
  Bytes body(e - fixed);
  // Neighbouring bytes differ, so a piece cut one byte off would not match.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 31 + 7);
  r.body = SharedBytes::copy_of(body);
  EXPECT_EQ(r.encoded_size(), e);
  return r;
}

Bytes encode(const RpcResponse& r) {
  Bytes out;
  // EXPECT, because ASSERT returns without a value and cannot be used in a function that returns
  // one.
  EXPECT_TRUE(r.encode(out).ok());
  return out;
}

std::string text(const RpcResponse& r) { return std::string(as_chars(r.body.span())); }

TEST(ResponseFragments, CutAtTheBoundaries) {
  struct Case {
    size_t e;
    size_t pieces;             // 1 with a status-6 replacement or the response itself
    size_t last_len;           // body length of the last piece
    std::string first_value;   // hex of the first fragment header value
    std::string last_value;
    size_t value_len = 3;      // of the ordinary header: 4096 puts the body's start in piece 1
  };
  // 8072 is the largest encoding sent whole: with 24 bytes of event meta and 8 of channel hash it
  // fills the 8104-byte event budget. 8073 is cut into 4096 + 3977. 1048576 gives exactly 256 full
  // pieces, so the last index is 255 (ff00). 20000 leaves 20000 - 4 * 4096 = 3616 for its fifth
  // piece. Header values are little-endian, total first: 8073 is 0x1f89, written 891f0000.
  const Case cases[] = {
      {8072, 1, 0, "", ""},
      {8073, 2, 3977, "891f00000000", "891f00000100"},
      {1'048'576, 256, 4096, "000010000000", "00001000ff00"},
      {20'000, 5, 3616, "204e00000000", "204e00000400", 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.e);
    const RpcResponse whole = response_of_encoding(c.e, c.value_len);
    // Encoded bytes that precede the body: 25 with the 3-byte value. With the 4096-byte value it
    // is 4118, so piece 0 holds header bytes alone and the body starts 22 bytes into piece 1.
    const size_t head = c.e - whole.body.size();
    const Bytes whole_bytes = encode(whole);
    const auto pieces = fragment_rpc_response(whole);
    ASSERT_EQ(pieces.size(), c.pieces);
    if (c.pieces == 1) {
      EXPECT_EQ(encode(pieces[0]), whole_bytes);  // sent whole, unchanged
      continue;
    }
    // Each fragment written in place is what its record encodes, and reads
    // back in place as that record.
    const auto way = cut_rpc_response(whole);
    ASSERT_TRUE(std::holds_alternative<ResponseCut>(way));
    // Refers into way, which has to stay alive as long as cut is used.
    const ResponseCut& cut = std::get<ResponseCut>(way);
    ASSERT_EQ(cut.count(), c.pieces);
    for (size_t i = 0; i < cut.count(); ++i) {
      // Full pieces except possibly the last: for 8073, i = 1 gives min(4096, 3977) = 3977.
      const size_t len = std::min<size_t>(4096, c.e - i * 4096);
      RpcResponse record;
      record.headers.push_back(RpcHeader{
          std::string(kFragmentHeaderName),
          FragmentHeaderValue{static_cast<uint32_t>(c.e), static_cast<uint16_t>(i)}.encode()});
      record.body = SharedBytes::copy_of(ByteSpan(whole_bytes).subspan(i * 4096, len));
      // The buffer is sized beforehand because encode writes through a bare pointer and is given
      // no length.
      Bytes written(cut.encoded_size(i));
      cut.encode(i, written.data());
      ASSERT_EQ(written, encode(record)) << i;
      const auto view = read_fragment(written);
      ASSERT_TRUE(view.has_value());
      EXPECT_EQ(view->value, (FragmentHeaderValue{static_cast<uint32_t>(c.e), static_cast<uint16_t>(i)}));
      EXPECT_EQ(Bytes(view->piece.begin(), view->piece.end()), record.body.to_bytes());
    }
    Bytes joined;
    for (size_t i = 0; i < pieces.size(); ++i) {
      const RpcResponse& p = pieces[i];
      EXPECT_EQ(p.status, 0);
      ASSERT_EQ(p.headers.size(), 1u);
      EXPECT_TRUE(is_fragment_header(p.headers[0]));
      const auto v = FragmentHeaderValue::decode(p.headers[0].value);
      ASSERT_TRUE(v.has_value());
      EXPECT_EQ(v->total, c.e);
      EXPECT_EQ(v->index, i);
      EXPECT_EQ(p.body.size(), i + 1 < pieces.size() ? 4096 : c.last_len);
      // Every delivered fragment event (32 bytes of head, then 41 + L) fits.
      EXPECT_LE(32 + encode(p).size(), 4169u);
      // A piece past the head is the body's own bytes, not a copy.
      if (i * 4096 >= head) { EXPECT_EQ(p.body.data(), whole.body.data() + i * 4096 - head); }
      joined.insert(joined.end(), p.body.span().begin(), p.body.span().end());
    }
    EXPECT_EQ(hex_encode(pieces.front().headers[0].value), c.first_value);
    EXPECT_EQ(hex_encode(pieces.back().headers[0].value), c.last_value);
    // What is reassembled is the complete encoded record, status and headers included, not just
    // the body, so it can be decoded as an ordinary response.
    EXPECT_EQ(joined, whole_bytes);
    const auto back = RpcResponse::decode(SharedBytes::copy_of(joined)).value();
    EXPECT_EQ(back.status, whole.status);
    EXPECT_EQ(back.headers, whole.headers);
  }
}

TEST(ResponseFragments, FirstFragmentLayout) {
  const auto pieces = fragment_rpc_response(response_of_encoding(8073));
  const Bytes first = encode(pieces[0]);
  // The 41 bytes before the piece are status 2, header count 1, name length 1, name 25, value
  // length 2, value 6 and body length 4.
  ASSERT_EQ(first.size(), 41u + 4096);
  // In order: status 0, one header, name length 0x19 = 25, the name, value length 6, total 8073,
  // index 0 and body length 0x1000 = 4096, with numbers little-endian.
  EXPECT_EQ(hex_encode(ByteSpan(first).first(41)),
            "0000" "01" "19" + hex_encode(as_bytes("zrpc-response-fragment-v1")) +
                "0600" "891f0000" "0000" "00100000");
}

TEST(ResponseFragments, OnlyTheSendersOwnLayoutIsReadInPlace) {
  struct Case {
    const char* what;
    size_t at;     // byte changed in the first fragment of an 8073-byte encoding
    uint8_t to;
    bool read;
  };
  // Offsets follow the 41-byte head: 0 is the status, 2 the header count, 3 the name length, 4 the
  // first letter of the name and 29 the value length. Byte 38 is the second byte of the body
  // length, so 0x11 turns 0x1000 into 0x1100 = 4352, more than the 4096 bytes that follow.
  const Case cases[] = {
      {"as sent", 0, 0, true},
      {"status 1", 0, 1, false},
      {"two headers", 2, 2, false},
      {"name one byte longer", 3, 26, false},
      {"name differs in case", 4, 'Z', false},
      {"value of 7 bytes", 29, 7, false},
      {"piece longer than the bytes", 38, 0x11, false},
  };
  const auto way = cut_rpc_response(response_of_encoding(8073));
  const ResponseCut& cut = std::get<ResponseCut>(way);
  Bytes first(cut.encoded_size(0));
  cut.encode(0, first.data());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b = first;
    if (c.at != 0 || c.to != 0) b[c.at] = c.to;
    EXPECT_EQ(read_fragment(b).has_value(), c.read);
  }
  // Bytes after the piece are ignored, as by the full decode; a cut head is
  // not read.
  Bytes longer = first;
  longer.push_back(0);
  EXPECT_EQ(read_fragment(longer)->piece.size(), 4096u);
  // 40 bytes is one short of the head, so the body length itself is incomplete.
  EXPECT_FALSE(read_fragment(ByteSpan(first).first(40)).has_value());
}

TEST(ResponseFragments, Replacements) {
  struct Case {
    const char* what;
    RpcResponse response;
    std::string text;  // "" when the response goes unchanged
  };
  RpcResponse reserved;
  // A small response that would otherwise go whole: the name alone makes it refused, since a
  // receiver would take it for a fragment.
  reserved.headers.push_back(RpcHeader{std::string(kFragmentHeaderName), Bytes(6)});
  RpcResponse other_case;
  other_case.headers.push_back(RpcHeader{"zrpc-response-fragment-V1", Bytes(6)});
  RpcResponse longer;
  longer.headers.push_back(RpcHeader{"zrpc-response-fragment-v12", Bytes(6)});
  RpcResponse unfit;
  // The value length prefix has 16 bits, so 65535 is the most it can carry.
  unfit.headers.push_back(RpcHeader{"h", Bytes(70000)});
  const Case cases[] = {
      {"reserved header, small", reserved,
       "large RPC response: reserved fragment header in handler response; handler may have "
       "completed; do not automatically retry"},
      {"name differs in case", other_case, ""},
      {"name one byte longer", longer, ""},
      {"1048577 bytes", response_of_encoding(1'048'577),
       "large RPC response: encoded response exceeds 1048576-byte limit; handler may have "
       "completed; do not automatically retry"},
      {"value beyond its prefix", unfit,
       "large RPC response: length 70000 exceeds limit 65535 for header value; handler may have "
       "completed; do not automatically retry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Refused or not, each of these cases yields one response. A refused one has status 6, no
    // headers and the reason in its body, while the two near-miss names pass through with their
    // headers intact.
    const auto out = fragment_rpc_response(c.response);
    ASSERT_EQ(out.size(), 1u);
    if (c.text.empty()) {
      EXPECT_EQ(out[0].headers, c.response.headers);
    } else {
      EXPECT_EQ(out[0].status, 6);
      EXPECT_TRUE(out[0].headers.empty());
      EXPECT_EQ(text(out[0]), c.text);
    }
  }
}

// The fixed text around the reason takes 76 bytes, 20 before it and 56 after. "fragment send
// failed" has 20, which gives 96.
TEST(ResponseFragments, FailureTextsHaveTheirLengths) {
  struct Case {
    const char* reason;
    uint16_t status;
    size_t body;
  };
  const Case cases[] = {
      {"sender capacity exhausted; no fragments sent", 4, 120},
      {"transfer deadline exhausted", 6, 103},
      {"fragment send failed", 6, 96},
      {"reserved fragment header in handler response", 6, 120},
      {"encoded response exceeds 1048576-byte limit", 6, 119},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    const RpcResponse r = large_response_error(c.reason, c.status);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body.size(), c.body);
    // A response without headers adds 7 bytes to its body: status 2, header count 1 and body
    // length 4.
    EXPECT_EQ(encode(r).size(), c.body + 7);
  }
}

TEST(ResponseFragments, HeaderValueMustBeSixBytes) {
  EXPECT_FALSE(FragmentHeaderValue::decode(Bytes(5)).has_value());
  EXPECT_FALSE(FragmentHeaderValue::decode(Bytes(7)).has_value());
  // The largest total and index a response can produce: 1048576 bytes in 256 pieces.
  const FragmentHeaderValue v{0x00100000, 255};
  EXPECT_EQ(FragmentHeaderValue::decode(v.encode()), v);
}

}  // namespace
}  // namespace response_fragments_test
}  // namespace zev
