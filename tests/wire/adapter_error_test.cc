#include "wire/adapter_error.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

TEST(AdapterError, DisplayAndDebug) {
  EXPECT_EQ(AdapterError::backpressure().to_string(), "backend backpressure");
  EXPECT_EQ(AdapterError::shutdown().to_string(), "adapter is shut down");
  EXPECT_EQ(AdapterError::connection("").to_string(), "connection error: ");
  EXPECT_EQ(AdapterError::transient("x").to_string(), "transient error: x");
  EXPECT_EQ(AdapterError::fatal("bad config").to_string(), "fatal error: bad config");
  EXPECT_EQ(AdapterError::serialization("expected value", 3, 7).to_string(),
            "serialization error: expected value at line 3 column 7");
  EXPECT_EQ(AdapterError::serialization("eof").to_string(), "serialization error: eof");
  EXPECT_EQ(AdapterError::connection("unknown \"peer\"").debug_string(),
            "Connection(\"unknown \\\"peer\\\"\")");
  EXPECT_EQ(AdapterError::shutdown().debug_string(), "Shutdown");
}

}  // namespace
}  // namespace zev
