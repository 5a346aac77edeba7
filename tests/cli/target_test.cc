#include "cli/target.h"

#include <gtest/gtest.h>

#include "cli/grammar/parser.h"

namespace zev {
namespace {

const std::string kKey = std::string(64, '1');
const std::string kPsk = std::string(64, '2');

TEST(RemoteAttach, FlagsAreCheckedAtParseTimeAndKeptAsTyped) {
  grammar::Command c("attach");
  add_remote_attach_args(c);
  auto parse = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "attach");
    return grammar::parse_args(c, args, [](const std::string&) { return std::nullopt; });
  };
  auto ok = parse({"--bind", "[::]:0", "--node-addr", "10.0.0.5:7000", "--node-pubkey", "0x" + kKey, "--node-id",
                   "0x1F", "--psk-hex", kPsk, "--inspect-target"});
  ASSERT_TRUE(ok.ok()) << ok.error().text;
  auto a = remote_attach_args_from_matches(*ok);
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a->inspect_target);
  EXPECT_EQ(a->bind, "[::]:0");
  EXPECT_EQ(a->node_pubkey, "0x" + kKey);
  EXPECT_EQ(a->remote_node_id, "0x1F");

  struct Bad {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Bad> bad = {
      {{"--bind", "localhost:9000"},
       "invalid value 'localhost:9000' for '--bind <BIND>': invalid IP:port `localhost:9000`: invalid socket "
       "address syntax"},
      {{"--node-pubkey", std::string(62, 'a')},
       "for '--node-pubkey <NODE_PUBKEY>': expected 32 bytes, got 31"},
      {{"--node-id", "0x"}, "for '--node-id <REMOTE_NODE_ID>': invalid hex: cannot parse integer from empty string"},
      {{"--psk-hex", "zz"}, "for '--psk-hex <PSK_HEX>': invalid hex: Invalid character 'z' at position 0"},
  };
  for (const Bad& b : bad) {
    auto r = parse(b.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().exit_code, 2);
    EXPECT_NE(r.error().text.find(b.message), std::string::npos) << r.error().text;
  }
}

struct Case {
  const char* name;
  Profile profile;
  RemoteAttachArgs args;
  std::string default_bind;
  std::string error;   // empty: resolves (or names no target when `none`)
  bool none = false;
  std::string bind;    // resolved bind when it resolves
};

TEST(RemoteAttach, ResolutionTable) {
  Profile full;
  full.node_addr = "192.168.1.10:7000";
  full.node_pubkey = kKey;
  full.node_id = "31";
  full.psk_hex = SecretBuffer::copy_of(as_bytes(kPsk));
  Profile only_psk;
  only_psk.psk_hex = SecretBuffer::copy_of(as_bytes(kPsk));
  Profile only_bind;
  only_bind.bind = "0.0.0.0:0";
  Profile bad_id = full;
  bad_id.node_id = "abc";
  Profile local_endpoint;
  local_endpoint.endpoint = "local";
  Profile in_process = full;
  in_process.endpoint = "in-process";
  in_process.bind = "0.0.0.0:0";

  RemoteAttachArgs none;
  RemoteAttachArgs bind_only;
  bind_only.bind = "0.0.0.0:0";
  RemoteAttachArgs addr_key;
  addr_key.node_addr = "127.0.0.1:7000";
  addr_key.node_pubkey = kKey;
  RemoteAttachArgs wildcard;
  wildcard.bind = "0.0.0.0:0";
  RemoteAttachArgs zero_port = wildcard;
  zero_port.node_addr = "10.0.0.5:0";
  RemoteAttachArgs v6 = none;
  v6.node_addr = "[fe80::1]:7000";
  RemoteAttachArgs bad_flag_id;
  bad_flag_id.remote_node_id = "nope";
  RemoteAttachArgs bad_bind;
  bad_bind.bind = "239.0.0.1:1";

  const std::string family = "--bind and remote target must use the same IP address family";
  const std::vector<Case> cases = {
      {"nothing anywhere", {}, none, "127.0.0.1:0", "", true},
      {"a profile bind alone is no target", only_bind, none, "127.0.0.1:0", "", true},
      {"--bind alone", {}, bind_only, "127.0.0.1:0", "--bind requires a complete remote target"},
      {"addr and key only", {}, addr_key, "127.0.0.1:0",
       "remote-attach requires --node-id (or `node_id` in the profile)"},
      {"profile with only a psk", only_psk, none, "127.0.0.1:0",
       "remote-attach requires --node-addr (or `node_addr` in the profile)"},
      {"loopback default cannot reach a LAN peer", full, none, "127.0.0.1:0",
       "loopback bind cannot reach a non-loopback peer; set --bind to a reachable local interface or wildcard "
       "(IPv4: 0.0.0.0:0; IPv6: [::]:0)"},
      {"wildcard bind reaches it", full, wildcard, "127.0.0.1:0", "", false, "0.0.0.0:0"},
      {"profile bind is used", in_process, none, "127.0.0.1:0", "", false, "0.0.0.0:0"},
      {"zero port", full, zero_port, "127.0.0.1:0", "remote target must be a unicast peer IP with a nonzero port"},
      {"family mismatch", full, v6, "127.0.0.1:0", family},
      {"profile id is parsed under the flag's name", bad_id, wildcard, "127.0.0.1:0",
       "--node-id: invalid integer: invalid digit found in string"},
      {"a present flag replaces the profile value whole", full, bad_flag_id, "127.0.0.1:0",
       "--node-id: invalid integer: invalid digit found in string"},
      {"multicast bind", full, bad_bind, "127.0.0.1:0",
       "--bind must be a local interface or wildcard, not multicast or broadcast"},
      {"endpoint first", local_endpoint, bind_only, "127.0.0.1:0", std::string(kEndpointUnsupported)},
  };
  for (const Case& c : cases) {
    auto r = resolve_attach_args(c.profile, c.args, c.default_bind);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), cli_error(c.error, 2)) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
    if (c.none) {
      EXPECT_FALSE(r->has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(r->has_value()) << c.name;
    const RemoteAttachTarget& t = **r;
    EXPECT_EQ(t.bind.to_string(), c.bind) << c.name;
    EXPECT_EQ(t.node_addr.to_string(), "192.168.1.10:7000");
    EXPECT_EQ(t.node_id, 31u);
    EXPECT_EQ(t.node_pubkey[0], 0x11);
    EXPECT_EQ(t.psk[31], 0x22);
  }
}

TEST(RemoteAttach, HexAndDecimalIdsAgree) {
  Profile p;
  p.node_addr = "127.0.0.1:9";
  p.node_pubkey = kKey;
  p.psk_hex = SecretBuffer::copy_of(as_bytes(kPsk));
  RemoteAttachArgs hex;
  hex.remote_node_id = "0x1F";
  RemoteAttachArgs dec;
  dec.remote_node_id = "31";
  EXPECT_EQ((*resolve_attach_args(p, hex, "127.0.0.1:0"))->node_id, 31u);
  EXPECT_EQ((*resolve_attach_args(p, dec, "127.0.0.1:0"))->node_id, 31u);
}

TEST(RemoteAttach, BindReachability) {
  auto a = [](const char* s) { return *SocketAddr::parse(s); };
  struct C {
    const char* bind;
    const char* peer;
    const char* error;
  };
  const std::vector<C> cases = {
      {"0.0.0.0:0", "0.0.0.0:7000", "remote target must be a unicast peer IP with a nonzero port"},
      {"0.0.0.0:0", "224.1.1.1:7000", "remote target must be a unicast peer IP with a nonzero port"},
      {"[::]:0", "[ff02::1]:7000", "remote target must be a unicast peer IP with a nonzero port"},
      {"[::]:0", "[::]:7000", "remote target must be a unicast peer IP with a nonzero port"},
      {"[::1]:0", "10.0.0.1:7000", "--bind and remote target must use the same IP address family"},
      {"255.255.255.255:0", "10.0.0.1:7000",
       "--bind must be a local interface or wildcard, not multicast or broadcast"},
      {"[::1]:0", "[2001:db8::1]:7000",
       "loopback bind cannot reach a non-loopback peer; set --bind to a reachable local interface or wildcard "
       "(IPv4: 0.0.0.0:0; IPv6: [::]:0)"},
      {"127.0.0.2:0", "127.0.0.1:7000", nullptr},
      {"[::1]:0", "[::1]:7000", nullptr},
      {"10.0.0.2:0", "10.0.0.1:7000", nullptr},
  };
  for (const C& c : cases) {
    auto r = check_bind_reaches_peer(a(c.bind), a(c.peer));
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << c.bind << " -> " << c.peer;
    } else {
      ASSERT_FALSE(r.ok()) << c.bind << " -> " << c.peer;
      EXPECT_EQ(r.error(), cli_error(c.error, 2));
    }
  }
}

}  // namespace
}  // namespace zev
