/*
 * Pins the exact message of the call errors, and how a response body becomes message text.
 */
#include "core/rpc/rpc_call_error.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

TEST(RpcCallError, Texts) {
  const struct {
    RpcCallError e;
    const char* text;
  } rows[] = {
      {RpcCallError::no_route(0x2a, "x"), "no route to target 0x2a: x"},
      {RpcCallError::no_route(0, "x"), "no route to target 0x0: x"},
      {RpcCallError::timeout(12), "timeout after 12ms"},
      {RpcCallError::server_status(0x8001, "nope"), "server returned status 0x8001: nope"},
      {RpcCallError::server_status(6, "x"), "server returned status 0x0006: x"},
      // A provider's text can neither forge a line nor drive the terminal.
      {RpcCallError::server_status(1, "no\nzev-edev: forged\x1b]0;t\x07"),
       R"(server returned status 0x0001: no\nzev-edev: forged\u{1b}]0;t\u{7})"},
      {RpcCallError::server_status(1, "a\xe2\x80\xae" "b\xc2\x9b"), R"(server returned status 0x0001: a\u{202e}b\u{9b})"},
      {RpcCallError::transport_error(AdapterError::connection("gone")),
       "transport: connection error: gone"},
      {RpcCallError::codec(CodecDirection::Encode, "m"), "codec (Encode): m"},
      {RpcCallError::codec(CodecDirection::Decode, "m"), "codec (Decode): m"},
      {RpcCallError::capability_denied(0x2a, "svc"),
       "capability denied: target 0x2a does not authorize zrpc:svc"},
      {RpcCallError::cancelled(), "call cancelled by caller"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(r.e.message(), r.text);
  }
}

TEST(RpcCallError, NonUtf8BodiesAreCounted) {
  // 0xFF cannot occur in UTF-8, so the body is replaced by its size.
  EXPECT_EQ(response_body_message(SharedBytes::copy_of(Bytes{0xFF, 0xFE, 0x80})),
            "<3 bytes of non-utf8 body>");
  // 0xC3 opens a two-byte sequence that 0x28 cannot continue. The count covers the whole body,
  // valid bytes included.
  EXPECT_EQ(response_body_message(SharedBytes::copy_of(Bytes{0xC3, 0x28, 1, 2, 3})),
            "<5 bytes of non-utf8 body>");
  EXPECT_EQ(response_body_message(SharedBytes::copy_of(Bytes{'o', 'k'})), "ok");
}

}  // namespace
}  // namespace zev
