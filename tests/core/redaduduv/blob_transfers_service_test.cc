/*
 * Pins down the wire bytes and the texts of the blob transfer RPC. Requests and responses are
 * encoded, decoded and compared with the value they came from, and malformed bodies must come back
 * as failed results. The service function is called only with a null engine, which is enough to
 * see which refusal wins. Client errors are checked by their message text alone.
 */
#include "core/redaduduv/blob_transfers_service.h"

#include <gtest/gtest.h>

#include "platform/hex.h"

namespace zev {
namespace {

using Response = BlobTransfersResponse;
using ErrKind = BlobTransfersError::Kind;

// The total is a parameter so that the tests cover an entry with one and an entry without.
TransferStatus status(uint64_t id, std::optional<uint64_t> total) {
  TransferStatus s;
  s.stream_id = id;
  s.holder = 2;
  s.expected_hash.fill(0);
  s.expected_hash[0] = 9;
  s.bytes_received = 5;
  s.total_bytes = total;
  return s;
}

TEST(TransferRpcRequest, BytesOfEachVariantAndRefusals) {
  struct Case {
    TransferRpcRequest req;
    const char* hex;
  };
  // The first byte is the kind, then the id follows as a base-128 varint, low bits first; List
  // writes no id. 300 is 2 * 128 + 44, so it becomes 2c with the continue bit set (ac), then 02.
  // The id with bit 61 set takes nine bytes and would not survive a 32-bit or double conversion.
  const Case cases[] = {
      {{TransferRpcRequest::Kind::List, 0}, "00"},
      {{TransferRpcRequest::Kind::Get, (uint64_t{1} << 61) + 1}, "01818080808080808020"},
      {{TransferRpcRequest::Kind::Cancel, 300}, "02ac02"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(hex_encode(c.req.encode()), c.hex);
    EXPECT_EQ(TransferRpcRequest::decode(c.req.encode()).value(), c.req);
  }
  EXPECT_FALSE(TransferRpcRequest::decode(Bytes{}).ok());
  EXPECT_FALSE(TransferRpcRequest::decode(Bytes{3}).ok());
  EXPECT_FALSE(TransferRpcRequest::decode(Bytes{1}).ok());  // Get without its id
}

TEST(BlobTransfersResponse, RoundTripsDebugFormsAndRefusals) {
  struct Case {
    Response r;
    const char* debug;
  };
  const Case cases[] = {
      {{std::vector<TransferStatus>{}}, "Transfers([])"},
      {{std::optional<TransferStatus>()}, "Transfer(None)"},
      {{Response::Cancelled{true}}, "Cancelled { existed: true }"},
      {{BlobTransfersError{ErrKind::EngineNotInstalled, {}}}, "Error(EngineNotInstalled)"},
      {{BlobTransfersError{ErrKind::Unauthorized, {}}}, "Error(Unauthorized)"},
      {{BlobTransfersError{ErrKind::DecodeFailed, "bad \"x\""}}, "Error(DecodeFailed(\"bad \\\"x\\\"\"))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.r.debug(), c.debug);
    EXPECT_EQ(Response::decode(c.r.encode()).value(), c.r);
  }
  const Response list{std::vector<TransferStatus>{status(7, std::nullopt), status(8, 100)}};
  EXPECT_EQ(Response::decode(list.encode()).value(), list);
  const Response one{std::optional<TransferStatus>(status(7, 4))};
  EXPECT_EQ(Response::decode(one.encode()).value(), one);
  // One byte for the variant, one for a count of zero.
  EXPECT_EQ(hex_encode(Response{std::vector<TransferStatus>{}}.encode()), "0000");

  struct Bad {
    const char* what;
    Bytes body;
  };
  // The five count bytes spell 4294967295 with no entry after them, so decode must fail on the
  // missing data.
  const Bad bad[] = {
      {"variant 4", Bytes{4}},
      {"option byte 2", Bytes{1, 2}},
      {"bool byte 2", Bytes{2, 2}},
      {"error kind 3", Bytes{3, 3}},
      {"a count above what is present", Bytes{0, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
      {"empty", Bytes{}},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    EXPECT_FALSE(Response::decode(b.body).ok());
  }
}

TEST(BlobTransfersService, RefusalsComeBeforeTheEngineIsRead) {
  const Bytes list = TransferRpcRequest{}.encode();
  // Both calls pass a null engine and differ only in the flag: authorization is judged first, so
  // an unauthorized caller does not learn whether an engine is installed.
  EXPECT_EQ(answer_blob_transfers(nullptr, false, list).debug(), "Error(Unauthorized)");
  EXPECT_EQ(answer_blob_transfers(nullptr, true, list).debug(), "Error(EngineNotInstalled)");
}

TEST(TransferClientError, Texts) {
  EXPECT_EQ(TransferClientError::transport("rpc timed out").message(), "transport: rpc timed out");
  EXPECT_EQ(TransferClientError::codec("eof").message(), "codec: eof");
  EXPECT_EQ(TransferClientError::server(BlobTransfersError{ErrKind::Unauthorized, {}}).message(),
            "server: caller is not authorized to administer this node's transfers");
  EXPECT_EQ(TransferClientError::server(BlobTransfersError{ErrKind::DecodeFailed, "x"}).message(),
            "server: request decode failed: x");
}

}  // namespace
}  // namespace zev
