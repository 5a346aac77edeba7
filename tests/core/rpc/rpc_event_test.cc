/*
 * Fixes the byte layout of RPC events: 24 bytes of meta (dispatch code, origin, call id,
 * checksum), an 8-byte channel hash, then the payload. Cancels, grants and requests are built with
 * the hash in place, whereas a response is built without it and gains it through
 * insert_channel_hash on delivery. Size checks must therefore count 8 bytes that a response does
 * not have yet. fit_rpc_event applies that budget and treats responses and control events
 * differently when they exceed it.
 */
#include "core/rpc/rpc_event.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/hex.h"

namespace zev {
namespace {

// The bytes of these constants differ from one another, so a swapped order or a shifted field
// shows up in the hex dumps.
constexpr OriginHash kOrigin = 0x1122334455667788;
constexpr uint64_t kCall = 0x0102030405060708;
constexpr ChannelHash kChannel{0xA1A2A3A4A5A6A7A8};

std::string hex(ByteSpan b) { return hex_encode(b); }

TEST(RpcEvent, GoldenCancelAndRequestGrant) {
  const Bytes cancel = build_rpc_cancel_event(kOrigin, kCall, kChannel);
  EXPECT_EQ(hex(cancel),
            "12000000"                  // CANCEL, flags, reserved
            "8877665544332211"          // origin
            "0807060504030201"          // call id
            "00000000"                  // checksum, never computed
            "a8a7a6a5a4a3a2a1");        // request channel hash
  const Bytes grant = build_rpc_request_grant(kOrigin, kCall, kChannel, 0x00010203);
  EXPECT_EQ(hex(grant),
            "16000000"
            "8877665544332211"
            "0807060504030201"
            "00000000"
            "a8a7a6a5a4a3a2a1"
            "0807060504030201"          // call id again, little-endian
            "00010203");                // grant, big-endian
  EXPECT_EQ(read_rpc_request_grant(grant), 0x00010203u);
}

TEST(RpcEvent, RequestGrantReaderRefusesMisshapenGrants) {
  const Bytes good = build_rpc_request_grant(kOrigin, kCall, kChannel, 5);
  struct Case {
    const char* what;
    Bytes event;
  };
  Bytes longer = good;
  longer.push_back(0);
  Bytes shorter(good.begin(), good.end() - 1);
  Bytes other_call = good;
  // Byte 32 is the first after meta and hash, where the payload repeats the call id. The copy in
  // the meta stays as it was, so the two disagree.
  other_call[32] ^= 1;
  Bytes other_code = good;
  // 0x11 is the response code. The length and both call ids remain correct, so the dispatch code
  // alone causes the refusal.
  other_code[0] = 0x11;
  for (const Case& c : {Case{"45 bytes", longer}, Case{"43 bytes", shorter},
                        Case{"payload call id differs", other_call},
                        Case{"not a grant", other_code}}) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(read_rpc_request_grant(c.event).has_value());
  }
}

TEST(RpcEvent, RequestAndResponseLayout) {
  RpcRequest req;
  req.service = "a";
  const Bytes event = build_rpc_request_event(kOrigin, kCall, kChannel, req).value();
  // 24 bytes of meta, 8 of hash and the 17-byte smallest request.
  ASSERT_EQ(event.size(), 49u);
  const EventMeta meta = *read_rpc_event_meta(event);
  EXPECT_EQ(meta, rpc_event_meta(RpcDispatch::Request, kOrigin, kCall));
  EXPECT_EQ(meta.checksum, 0u);
  EXPECT_EQ(read_rpc_event_channel(event), kChannel);
  EXPECT_EQ(RpcRequest::decode(SharedBytes::copy_of(ByteSpan(event).subspan(32))).value().service,
            "a");

  const Bytes resp = build_rpc_response_event(kOrigin, kCall, RpcResponse{}).value();
  EXPECT_EQ(resp.size(), 31u);  // no channel hash until delivery
  // The hash goes in at offset 24, pushing the record from there to offset 32: 31 bytes become 39.
  const Bytes delivered = insert_channel_hash(resp, kChannel.value);
  ASSERT_EQ(delivered.size(), 39u);
  EXPECT_TRUE(std::equal(resp.begin(), resp.begin() + 24, delivered.begin()));
  EXPECT_EQ(read_rpc_event_channel(delivered), kChannel);
  EXPECT_TRUE(std::equal(resp.begin() + 24, resp.end(), delivered.begin() + 32));

  // One byte short of the meta, and on the next line one byte short of meta plus hash.
  EXPECT_FALSE(read_rpc_event_meta(Bytes(23)).has_value());
  EXPECT_FALSE(read_rpc_event_channel(Bytes(31)).has_value());
}

TEST(RpcEvent, InsertChannelHashEdges) {
  const Bytes short_event(23, 7);
  // Without a complete meta there is no place for the hash, so the event is returned unchanged.
  EXPECT_EQ(insert_channel_hash(short_event, 1), short_event);
  const Bytes meta_only(24, 7);
  const Bytes out = insert_channel_hash(meta_only, kChannel.value);
  ASSERT_EQ(out.size(), 32u);
  EXPECT_EQ(hex(ByteSpan(out).subspan(24)), "a8a7a6a5a4a3a2a1");
}

Bytes response_event_of_size(size_t total) {
  RpcResponse r;
  // 24 bytes of meta and 7 of an otherwise empty response surround the body. A total below 31
  // would wrap the unsigned subtraction.
  r.body = SharedBytes::copy_of(Bytes(total - 24 - 7, 0x5A));
  Bytes e = build_rpc_response_event(kOrigin, kCall, r).value();
  EXPECT_EQ(e.size(), total);
  return e;
}

TEST(RpcEvent, FitToTheSingleEventBudget) {
  // 8096 plus the 8-byte hash still to come is exactly the 8104-byte limit. The next size, 8097,
  // counts as 8105, the figure in the error text.
  const Bytes at_limit = response_event_of_size(8096);
  const auto kept = fit_rpc_event(at_limit);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept.value(), at_limit);

  const Bytes over = response_event_of_size(8097);
  const auto replaced = fit_rpc_event(over);
  ASSERT_TRUE(replaced.ok());
  const Bytes& r = replaced.value();
  // Keeping the meta keeps the origin and call id, so the error still belongs to the call it
  // answers.
  EXPECT_TRUE(std::equal(over.begin(), over.begin() + 24, r.begin()));
  const auto resp = RpcResponse::decode(SharedBytes::copy_of(ByteSpan(r).subspan(24))).value();
  EXPECT_EQ(resp.status, 6);
  EXPECT_TRUE(resp.headers.empty());
  EXPECT_EQ(std::string(as_chars(resp.body.span())),
            "RPC response event of 8105 bytes exceeds the 8104-byte single-packet limit; "
            "large-response transport is not supported on this path. The handler may have "
            "completed; do not automatically retry.");
  // The replacement itself fits, hash included.
  EXPECT_LE(r.size() + 8, kRpcEventBudget);

  // An oversized event that is not a response gets no replacement record. The call fails instead,
  // and the caller has nothing to send.
  Bytes control(8097, 0);
  control[0] = static_cast<uint8_t>(RpcDispatch::Cancel);
  const auto refused = fit_rpc_event(control);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "connection error: RPC control event of 8105 bytes exceeds the 8104-byte "
            "single-packet limit; nothing was sent");

  // The first byte is the response code, but an event shorter than its meta is passed through
  // untouched.
  const Bytes tiny(23, 0x11);
  EXPECT_EQ(fit_rpc_event(tiny).value(), tiny);
}

}  // namespace
}  // namespace zev
