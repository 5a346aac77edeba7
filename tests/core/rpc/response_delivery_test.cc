/*
 * Builds a valid response event around a chosen header name, then renames the header or damages
 * the bytes to show what is_fragment_event rejects.
 */
#include "core/rpc/response_delivery.h"

#include <gtest/gtest.h>

#include "core/rpc/response_fragments.h"
#include "core/rpc/rpc_event.h"

namespace zev {
namespace {

Bytes event_with_header(std::string name) {
  RpcResponse r;
  r.headers.push_back({std::move(name), Bytes(6)});
  return build_rpc_response_event(1, 2, r).value();
}

TEST(FragmentEvent, OnlyADecodableResponseWithTheExactHeader) {
  EXPECT_TRUE(is_fragment_event(event_with_header(std::string(kFragmentHeaderName))));
  EXPECT_FALSE(is_fragment_event(event_with_header("ZRPC-response-fragment-v1")));
  EXPECT_FALSE(is_fragment_event(event_with_header("zrpc-response-fragment-v1x")));
  Bytes request = event_with_header(std::string(kFragmentHeaderName));
  // Byte 0 is the dispatch code, so the rest stays a well-formed response record while the event
  // turns into a request.
  request[0] = 0x10;
  EXPECT_FALSE(is_fragment_event(request));
  Bytes bare = build_rpc_response_event(1, 2, RpcResponse{}).value();
  // Keeps the 24-byte meta and removes the whole record.
  bare.resize(24);
  EXPECT_FALSE(is_fragment_event(bare));
  Bytes cut = event_with_header(std::string(kFragmentHeaderName));
  cut.resize(cut.size() - 1);  // no longer decodes
  EXPECT_FALSE(is_fragment_event(cut));
}

}  // namespace
}  // namespace zev
