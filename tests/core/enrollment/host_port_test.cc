/*
 * Runs `parse_host_port` over a table of addresses, checking that accepted text comes back
 * unchanged and refused text gives the exact reason. The length rows sit right at the limits, so
 * each shows which rule answers first.
 */
#include "core/enrollment/host_port.h"

#include <gtest/gtest.h>

#include <string>

#include "core/enrollment/enrollment_test_support.h"

namespace zev {
namespace host_port_test {

TEST(HostPort, AcceptsUnchangedOrNamesTheRule) {
  using enrollment_test::repeated;
  std::string label63 = repeated(63, 'a', ".");
  // Each `label63` is 64 bytes with its dot, so the host is 3 * 64 + 61 = 253 bytes.
  std::string host253 = label63 + label63 + label63 + repeated(61, 'b');
  // The 250-byte label plus ":12345" makes 256 bytes and is refused for its host, while 252 plus
  // ":1234" makes 257 and is refused for its length.
  struct Case {
    std::string text;
    std::string want;  // "ok" or the reason
  } cases[] = {
      {"192.0.2.1:4100", "ok"},
      {"node-1.example.org:65535", "ok"},
      {"[2001:db8::1]:7000", "ok"},
      {"[::1]:1", "ok"},
      {host253 + ":1", "ok"},
      {repeated(250, 'a', ":12345"), "invalid host"},  // a label of 250 bytes
      {host253 + "c:1", "invalid host"},               // 254-byte host
      {"a:0", "invalid port"},
      {"a:65536", "invalid port"},
      {"a:000080", "invalid port"},
      {"a:", "invalid port"},
      {"a:8o", "invalid port"},
      {"a:+80", "invalid port"},
      {"node.example", "port required"},
      {":80", "invalid host"},
      {"-node:80", "invalid host"},
      {"node-:80", "invalid host"},
      {"a..b:80", "invalid host"},
      {"a.:80", "invalid host"},
      {"no_underscore:80", "invalid host"},
      {"[2001:db8::1:80", "invalid IPv6 literal"},
      {"[:80", "invalid IPv6 literal"},
      {"[192.0.2.1]:80", "invalid IPv6 literal"},
      {"2001:db8::1:80", "invalid host"},         // unbracketed: the host has colons
      {repeated(252, 'a', ":1234"), "too long"},  // 257 bytes
  };
  for (const auto& c : cases) {
    // Names the row in any failure, since the assertions are shared by all rows.
    SCOPED_TRACE(c.text);
    auto r = parse_host_port(c.text);
    if (c.want == "ok") {
      ASSERT_TRUE(r.ok()) << message(r.error());
      EXPECT_EQ(*r, c.text);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(message(r.error()), c.want);
    }
  }
}

}  // namespace host_port_test
}  // namespace zev
