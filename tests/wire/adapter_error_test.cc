#include "wire/adapter_error.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

TEST(AdapterError, DisplayAndDebug) {
  EXPECT_EQ(AdapterError::backpressure().message(), "backend backpressure");
  EXPECT_EQ(AdapterError::shutdown().message(), "adapter is shut down");
  EXPECT_EQ(AdapterError::connection("").message(), "connection error: ");
  EXPECT_EQ(AdapterError::transient("x").message(), "transient error: x");
  EXPECT_EQ(AdapterError::fatal("bad config").message(), "fatal error: bad config");
  EXPECT_EQ(AdapterError::serialization("expected value", 3, 7).message(),
            "serialization error: expected value at line 3 column 7");
  EXPECT_EQ(AdapterError::serialization("eof").message(), "serialization error: eof");
  EXPECT_EQ(AdapterError::connection("unknown \"peer\"").debug(),
            "Connection(\"unknown \\\"peer\\\"\")");
  EXPECT_EQ(AdapterError::shutdown().debug(), "Shutdown");
}

}  // namespace
}  // namespace zev
