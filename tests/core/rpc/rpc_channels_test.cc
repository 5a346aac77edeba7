/*
 * Checks how channel names, the service tag and the reply stream id are derived from a service
 * name, then compares channel hashes with Python's xxhash as an independent implementation.
 */
#include "core/rpc/rpc_channels.h"

#include <gtest/gtest.h>

#include "core/channels/python_support.h"
#include "support/python.h"

namespace zev {
namespace {

TEST(RpcChannels, NamesAndStream) {
  EXPECT_EQ(rpc_request_channel("svc.echo").value().text(), "svc.echo.requests");
  EXPECT_EQ(rpc_reply_channel("svc.echo", 0xAB).value().text(),
            "svc.echo.replies.00000000000000ab");
  EXPECT_EQ(rpc_reply_channel("s", 0xFEDCBA9876543210).value().text(),
            "s.replies.fedcba9876543210");
  EXPECT_EQ(rpc_service_tag("svc.echo"), "zrpc:svc.echo");
  // Bit 48 is set on top of the hash.
  EXPECT_EQ(rpc_reply_stream_id(ChannelHash{0x0000FFFF12345678}), 0x0001FFFF12345678u);
  // With ".requests" the name would have 259 characters, which is too long.
  EXPECT_FALSE(rpc_request_channel(std::string(250, 'a')).ok());
}

TEST(RpcChannels, HashesMatchPythonXxhash) {
  if (!testing::have_python_module("xxhash")) {
    GTEST_SKIP() << "python3-xxhash is not installed (scripts/setup installs it)";
  }
  const std::vector<std::string> names = {
      rpc_request_channel("svc.echo").value().to_string(),
      rpc_request_channel("zez.members.observe").value().to_string(),
      rpc_reply_channel("svc.echo", 0x1122334455667788).value().to_string(),
      rpc_reply_channel("zez.subnet.floor", 1).value().to_string(),
  };
  std::string script = "import xxhash\n";
  for (const auto& n : names) {
    // '#018x' pads to 18 characters, 0x and 16 digits, so leading zeros survive the comparison.
    // Names go into the literal unescaped, so they must hold no quotes or backslashes.
    script += "print(format(xxhash.xxh3_64_intdigest(b'" + n + "'), '#018x'))\n";
  }
  const auto lines = testing::run_python_lines(script);
  // Must stop the test on a mismatch, because lines is indexed by name below.
  ASSERT_EQ(lines.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(channel_hash(ChannelName::create(names[i]).value()).to_string(), lines[i]);
  }
}

}  // namespace
}  // namespace zev
