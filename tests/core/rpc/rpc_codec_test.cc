/*
 * Pins the binary layout of request and response records, and the two different sets of limits
 * applied to it. Decoding reads field by field and reports the first one that is missing,
 * malformed or over its limit, while encoding refuses just the lengths its prefixes cannot
 * express. Test input is either a valid encoding made by the helpers and then altered, or bytes
 * written out by hand. A decoded body shares the input's buffer instead of being copied.
 */
#include "core/rpc/rpc_codec.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/le_codec.h"

namespace zev {
namespace {

SharedBytes shared(const Bytes& b) { return SharedBytes::copy_of(b); }

Bytes encode(const RpcRequest& r) {
  Bytes out;
  EXPECT_TRUE(r.encode(out).ok());
  return out;
}

Bytes encode(const RpcResponse& r) {
  Bytes out;
  EXPECT_TRUE(r.encode(out).ok());
  return out;
}

// The headers are identical, so these records also rely on repeated names being allowed. The 0xFF
// fill is not UTF-8, which is permitted in values but not in names.
RpcRequest request_with_headers(size_t n, size_t name_len = 1, size_t value_len = 0) {
  RpcRequest r;
  r.service = "s";
  for (size_t i = 0; i < n; ++i) {
    r.headers.push_back(RpcHeader{std::string(name_len, 'h'), Bytes(value_len, 0xFF)});
  }
  return r;
}

TEST(RpcCodec, SmallestRecordsAndRoundTrip) {
  RpcRequest small;
  small.service = "a";
  // Service length 1, name 1, deadline 8, flags 2, header count 1 and body length 4 add up to 17.
  // A response has just status 2, header count 1 and body length 4, which makes 7.
  EXPECT_EQ(encode(small).size(), 17u);
  EXPECT_EQ(small.encoded_size(), 17u);
  EXPECT_EQ(encode(RpcResponse{}).size(), 7u);

  RpcRequest r;
  r.service = "svc.echo";
  r.deadline_ns = 0x0102030405060708;
  r.flags = kRpcFlagFragments | kRpcFlagTraceContext;
  // A repeated name, an empty value and a value that is not UTF-8 must all come back unchanged and
  // in order.
  r.headers = {{"traceparent", {1, 2}}, {"dup", {}}, {"dup", {0xC3, 0x28}}};
  r.body = SharedBytes::copy_of(Bytes{9, 8, 7});
  Bytes bytes = encode(r);
  ASSERT_EQ(bytes.size(), r.encoded_size());
  bytes.push_back(0xEE);  // trailing bytes are ignored
  const auto back = RpcRequest::decode(shared(bytes));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back.value().service, r.service);
  EXPECT_EQ(back.value().deadline_ns, r.deadline_ns);
  EXPECT_EQ(back.value().flags, r.flags);
  EXPECT_EQ(back.value().headers, r.headers);
  EXPECT_EQ(back.value().body.to_bytes(), (Bytes{9, 8, 7}));

  RpcResponse resp;
  resp.status = 0x1234;
  resp.headers = {{"x", {0}}};
  resp.body = SharedBytes::copy_of(Bytes{5});
  Bytes rb = encode(resp);
  rb.push_back(1);
  const auto rback = RpcResponse::decode(shared(rb));
  ASSERT_TRUE(rback.ok());
  EXPECT_EQ(rback.value().status, 0x1234);
  // Takes the extra byte off again, so that re-encoding the decoded record can be compared with
  // the original bytes.
  rb.pop_back();
  EXPECT_EQ(encode(rback.value()), rb);
}

TEST(RpcCodec, DecodedBodyIsASliceOfTheInput) {
  RpcResponse resp;
  resp.body = SharedBytes::copy_of(Bytes(100, 1));
  const SharedBytes input = shared(encode(resp));
  const auto back = RpcResponse::decode(input);
  ASSERT_TRUE(back.ok());
  // The same address proves that nothing was copied. With no headers the body starts after status,
  // header count and body length, at offset 7.
  EXPECT_EQ(back.value().body.data(), input.data() + 7);
}

TEST(RpcCodec, RequestRefusals) {
  // Builds a request that declares a body of b bytes but carries `present` of them, so the
  // declared and the real length can disagree.
  auto body_len = [](uint32_t b, size_t present) {
    Bytes out = encode(request_with_headers(0));
    // Drops the zero body length that ends an encoding without a body. The next two lines put b in
    // its place, little-endian.
    out.resize(out.size() - 4);
    out.resize(out.size() + 4);
    le::store32(out.data() + out.size() - 4, b);
    out.resize(out.size() + present, 0xAB);
    return out;
  };
  struct Case {
    const char* what;
    Bytes input;
    std::string error;  // "" when it decodes
  };
  // Limits are tested in pairs, at the bound and one above: 32 and 33 headers, names of 64 and 65,
  // values of 4096 and 4097. The 4194305-byte body has no bytes behind it and still reports the
  // limit, so the declared length is checked before the decoder looks for the data. A zero service
  // length is refused as an empty name.
  const Case cases[] = {
      {"empty", {}, "truncated payload at service length"},
      {"zero service length", {0}, "truncated payload at empty service name"},
      {"service cut", {3, 'a'}, "truncated payload at service bytes"},
      {"service not utf8", {1, 0xFF}, "non-utf8 string in service"},
      {"no deadline", {1, 'a', 0, 0}, "truncated payload at deadline_ns"},
      {"no flags", {1, 'a', 0, 0, 0, 0, 0, 0, 0, 0, 1}, "truncated payload at flags"},
      {"no header count", {1, 'a', 0, 0, 0, 0, 0, 0, 0, 0, 1, 0},
       "truncated payload at headers count"},
      {"32 headers", encode(request_with_headers(32)), ""},
      {"33 headers", encode(request_with_headers(33)), "length 33 exceeds limit 32 for headers"},
      {"name 64", encode(request_with_headers(1, 64)), ""},
      {"name 65", encode(request_with_headers(1, 65)),
       "length 65 exceeds limit 64 for header name"},
      {"value 4096", encode(request_with_headers(1, 1, 4096)), ""},
      {"value 4097", encode(request_with_headers(1, 1, 4097)),
       "length 4097 exceeds limit 4096 for header value"},
      {"body 4194304", body_len(4'194'304, 4'194'304), ""},
      {"body 4194305, input short", body_len(4'194'305, 0),
       "length 4194305 exceeds limit 4194304 for body"},
      {"body cut", body_len(10, 9), "truncated payload at body bytes"},
      {"no body length", [] {
         Bytes b = encode(request_with_headers(0));
         // Leaves three of the four body length bytes.
         b.resize(b.size() - 1);
         return b;
       }(), "truncated payload at body length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = RpcRequest::decode(shared(c.input));
    if (c.error.empty()) {
      // The streamed message is evaluated on failure alone, so error() is not called on a
      // successful result.
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(RpcCodec, HeaderRefusals) {
  // After a response's status: count, then (name length, name, value length, value).
  struct Case {
    const char* what;
    Bytes input;
    std::string error;
  };
  // Rows grow by one field at a time, so each stops the decoder at a different step. The last one
  // is complete: status 0, one header, name "a", value length 1, value 0xFF and body length 0.
  const Case cases[] = {
      {"one byte", {0}, "truncated payload at status"},
      {"no count", {0, 0}, "truncated payload at headers count"},
      {"no name length", {0, 0, 1}, "truncated payload at header name length"},
      {"empty name", {0, 0, 1, 0}, "truncated payload at empty header name"},
      {"name cut", {0, 0, 1, 2, 'a'}, "truncated payload at header name bytes"},
      {"name not utf8", {0, 0, 1, 1, 0x80}, "non-utf8 string in header name"},
      {"no value length", {0, 0, 1, 1, 'a', 0}, "truncated payload at header value length"},
      {"value cut", {0, 0, 1, 1, 'a', 2, 0, 1}, "truncated payload at header value bytes"},
      {"binary value", {0, 0, 1, 1, 'a', 1, 0, 0xFF, 0, 0, 0, 0}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = RpcResponse::decode(shared(c.input));
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// A length its prefix cannot carry is refused whole: a shortened prefix
// would make the receiver read a different record.
TEST(RpcCodec, EncoderRefusesWhatItsPrefixCannotCarry) {
  struct Case {
    const char* what;
    RpcRequest request;
    std::string error;
  };
  RpcRequest long_service;
  // Service length, header count and name length have one-byte prefixes, which end at 255. Value
  // length has two bytes and ends at 65535. Each case is one above its maximum.
  long_service.service = std::string(256, 's');
  const Case cases[] = {
      {"service 256", long_service, "length 256 exceeds limit 255 for service"},
      {"256 headers", request_with_headers(256), "length 256 exceeds limit 255 for headers"},
      {"name 256", request_with_headers(1, 256), "length 256 exceeds limit 255 for header name"},
      {"value 65536", request_with_headers(1, 1, 65536),
       "length 65536 exceeds limit 65535 for header value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts with a byte already in the buffer, so the last check shows that a refused encode
    // leaves the caller's earlier output as it was, with no partial record after it.
    Bytes out = {0xAA};
    const auto st = c.request.encode(out);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(out, Bytes{0xAA});
  }
  // Within the prefixes the encoder does not apply the decoder's bounds.
  Bytes out;
  // 40 headers fit the one-byte count, yet the decoder would refuse them for exceeding 32. A
  // successful encode therefore does not mean the other side will accept the record.
  EXPECT_TRUE(request_with_headers(40).encode(out).ok());
}

}  // namespace
}  // namespace zev
