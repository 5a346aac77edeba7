#include "core/rpc/rpc_reply.h"

#include <gtest/gtest.h>

#include <string>

namespace zev {
namespace {

// The reply owns its body: the caller's buffer may go away before the send.
TEST(RpcReply, OwnsItsBodyAndCarriesNoHeaders) {
  std::string text = "node is shutting down";
  RpcResponse r = rpc_reply(6, text);
  text.assign(text.size(), 'x');
  EXPECT_EQ(r.status, 6);
  EXPECT_TRUE(r.headers.empty());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(r.body.span().data()), r.body.span().size()),
            "node is shutting down");

  Bytes body = {0, 1, 2};
  RpcResponse b = rpc_reply(0, ByteSpan(body));
  body[0] = 9;
  EXPECT_EQ(Bytes(b.body.span().begin(), b.body.span().end()), (Bytes{0, 1, 2}));
  EXPECT_EQ(rpc_reply(1, "").body.span().size(), 0u);
}

}  // namespace
}  // namespace zev
