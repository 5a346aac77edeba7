/*
 * Pins down how a handler's result becomes what goes on the wire. The first test routes finished
 * responses by encoded size, fragment flag and sender, and checks which go out directly, which
 * take the large path and which turn into a status-6 refusal. The second maps handler errors and
 * stream end reasons to status, body and headers. The last checks that the in-flight table tells
 * two calls under one key apart by their record.
 */
#include "core/rpc/rpc_handler.h"

#include <gtest/gtest.h>

#include "core/rpc/response_fragments.h"

namespace zev {
namespace {

std::string str(const SharedBytes& b) { return std::string(b.span().begin(), b.span().end()); }

// A status-0 response whose encoding is exactly `e` bytes.
RpcResponse of_encoding(size_t e) {
  RpcResponse r;
  // The encoding of a response without headers adds 7 bytes to its body, so 8073 needs a body of
  // 8066. `e` must be at least 7, or the unsigned subtraction wraps.
  r.body = SharedBytes::copy_of(Bytes(e - 7, 0x5A));
  return r;
}

TEST(FinalRoute, SizesFlagsAndTheReservedHeader) {
  struct Row {
    const char* what;
    size_t encoding;
    bool fragments, sender;
    bool large;
    size_t direct;
    uint16_t first_status;
  };
  const Row rows[] = {
      {"8072 bytes go whole", 8072, true, true, false, 1, 0},
      {"8073 bytes take the large path", 8073, true, true, true, 1, 0},
      {"8073 bytes without a sender: 2 pieces", 8073, true, false, false, 2, 0},
      {"1 MiB without a sender: 256 pieces", 1'048'576, true, false, false, 256, 0},
      {"1 MiB + 1 is refused", 1'048'577, true, true, false, 1, 6},
      {"without flag 0x40 any size goes whole", 2'000'000, false, true, false, 1, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    FinalRoute route = route_final_response(of_encoding(r.encoding), r.fragments, r.sender);
    EXPECT_EQ(route.large, r.large);
    // Fatal on a mismatch, because the next check indexes the first entry.
    ASSERT_EQ(route.direct.size(), r.direct);
    EXPECT_EQ(route.direct[0].status, r.first_status);
  }
  auto refused = route_final_response(of_encoding(1'048'577), true, true);
  EXPECT_EQ(str(refused.direct[0].body),
            "large RPC response: encoded response exceeds 1048576-byte limit; handler may have "
            "completed; do not automatically retry");
  // The cut is made over the encoding, not the body: 4096 + 3977 = 8073, which includes the 7
  // bytes around the 8066-byte body.
  auto cut = route_final_response(of_encoding(8073), true, false);
  EXPECT_EQ(cut.direct[0].body.size(), 4096u);
  EXPECT_EQ(cut.direct[1].body.size(), 3977u);

  // The reserved header is refused whatever the size and flags; other
  // spellings are ordinary headers.
  for (bool fragments : {true, false}) {
    RpcResponse small;
    small.headers.push_back({std::string(kFragmentHeaderName), {}});
    auto route = route_final_response(small, fragments, true);
    ASSERT_EQ(route.direct.size(), 1u);
    EXPECT_EQ(route.direct[0].status, 6);
    EXPECT_NE(str(route.direct[0].body).find("reserved fragment header in handler response"),
              std::string::npos);
  }
  // One name differs only in case and the other only by a trailing character, so a case-blind or
  // prefix comparison would fail here.
  for (const char* name : {"ZRPC-response-fragment-v1", "zrpc-response-fragment-v12"}) {
    RpcResponse ok;
    ok.headers.push_back({name, {}});
    EXPECT_EQ(route_final_response(ok, true, true).direct[0].status, 0) << name;
  }
}

TEST(HandlerOutcome, StatusCodesAndEndReasons) {
  // Codes a handler may choose start at 0x8000. One below that, 0x7FFF, is replaced by 6, while
  // both ends of the upper range pass unchanged.
  EXPECT_EQ(handler_outcome_response(err(RpcHandlerError::status(0x7FFF, "low"))).status, 6);
  EXPECT_EQ(handler_outcome_response(err(RpcHandlerError::status(0x8000, "app"))).status, 0x8000);
  EXPECT_EQ(handler_outcome_response(err(RpcHandlerError::status(0xFFFF, "app"))).status, 0xFFFF);
  auto internal = handler_outcome_response(err(RpcHandlerError::internal("boom")));
  EXPECT_EQ(internal.status, 6);
  EXPECT_EQ(str(internal.body), "boom");

  struct Row {
    std::optional<StreamEnd> end;
    uint16_t status;
    Bytes body;
  };
  auto text = [](std::string_view t) { return Bytes(t.begin(), t.end()); };
  // A missing end reads the same as a cancellation. Both organisation endings share status 9 and
  // differ only in their single body byte, and a custom end brings its own status and text.
  const Row rows[] = {
      {std::nullopt, 5, text(kCancelObservedText)},
      {StreamEnd{StreamEndReason::Cancelled}, 5, text(kCancelObservedText)},
      {StreamEnd{StreamEndReason::RegistrationRetired}, 5, text(kCancelObservedText)},
      {StreamEnd{StreamEndReason::DeadlineExceeded}, 3, text("stream deadline_ns exceeded")},
      {StreamEnd{StreamEndReason::OrgRevoked}, 9, Bytes{0x00}},
      {StreamEnd{StreamEndReason::OrgEndedCoded}, 9, Bytes{0x02}},
      {StreamEnd{StreamEndReason::PeerSessionReplaced}, 5, text("peer session replaced")},
      {StreamEnd{StreamEndReason::ResponsePumpFailed}, 6, text("response pump failed")},
      {StreamEnd{StreamEndReason::Custom, 0x9001, "own"}, 0x9001, text("own")},
  };
  for (const Row& r : rows) {
    auto resp = end_reason_response(r.end);
    EXPECT_EQ(resp.status, r.status);
    EXPECT_EQ(resp.body.to_bytes(), r.body);
  }
  // Kept out of the table because a normal end is told by a header with an empty body, which the
  // rows do not check.
  auto ended = end_reason_response(StreamEnd{StreamEndReason::Ended});
  EXPECT_EQ(ended.status, 0);
  ASSERT_EQ(ended.headers.size(), 1u);
  EXPECT_EQ(ended.headers[0].name, "zrpc-streaming");
  EXPECT_EQ(ended.headers[0].value, (Bytes{'e', 'n', 'd'}));
  EXPECT_TRUE(ended.body.empty());
}

TEST(InFlightCalls, ANewerCallUnderTheSameKeyKeepsItsEntry) {
  InFlightCalls calls;
  const CallKey k{1, 2, 3, 4};
  auto old_record = std::make_shared<CallRecord>();
  auto new_record = std::make_shared<CallRecord>();
  calls.insert(k, old_record);
  calls.insert(k, new_record);
  // Removal compares the record pointer as well as the key, so the older call finishing late
  // cannot take out the entry that replaced its own.
  EXPECT_FALSE(calls.remove_if_same(k, old_record.get()));
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls.remove_if_same(k, new_record.get()));
}

}  // namespace
}  // namespace zev
