/*
 * Checks the text that message() gives for errors built from transport, codec and server failures,
 * where of_server takes either a FoldQueryError or an AggregatorRegistryError. Rows compare whole
 * strings, so a change to a prefix, a unit or the quotes around a template name fails the test.
 */
#include "core/aggregator/aggregator_client_error.h"

#include <gtest/gtest.h>

namespace zev {
namespace aggregator_client_error_test {
namespace {

// Either service's refusal reads through the one error, with its own form.
TEST(AggregatorClientError, MessagesNameTheFailingLayer) {
  struct Case {
    AggregatorClientError error;
    std::string message;
  };
  const Case cases[] = {
      {AggregatorClientError::of_transport(RpcCallError::timeout(12)), "transport: timeout after 12ms"},
      {AggregatorClientError::of_codec("Hit the end of buffer"), "codec: Hit the end of buffer"},
      {AggregatorClientError::of_server(FoldQueryError{FoldQueryError::Kind::UnknownKind, 7, {}}),
       "server: UnknownKind { kind: 7 }"},
      {AggregatorClientError::of_server(
           AggregatorRegistryError{AggregatorRegistryError::Kind::UnknownTemplate, "t"}),
       "server: UnknownTemplate(\"t\")"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

}  // namespace
}  // namespace aggregator_client_error_test
}  // namespace zev
