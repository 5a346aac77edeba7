/*
 * Checks the way from flags and a profile to an attached remote node. The grammar checks the flags
 * but keeps their text; resolve_attach_args then merges them with the profile, a flag replacing
 * the profile's value, and yields a target, no target or a usage error. The address rules are
 * tested both on their own and through build_cli_zori, which applies them again before it
 * attaches. The early tests are tables that open no socket, while the last two run nodes over
 * loopback UDP, one against a silent peer and one against a live one.
 */
#include "cli/target.h"

#include <gtest/gtest.h>

#include <asio/ip/udp.hpp>

#include "cli/grammar/parser.h"
#include "core/zori/session_tables.h"
#include "core/zori/transport.h"
#include "tests/support/runtime_support.h"
#include "tests/support/temp_dir.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {
namespace target_test {
namespace {

// Each string is 64 hexadecimal digits, or 32 bytes: every key byte reads 0x11 and every PSK byte
// 0x22, the values the resolution tests look for.
const std::string kKey = std::string(64, '1');
const std::string kPsk = std::string(64, '2');

TEST(RemoteAttach, FlagsAreCheckedAtParseTimeAndKeptAsTyped) {
  grammar::Command c("attach");
  add_remote_attach_args(c);
  // Puts the command name in front, as the parser expects it there, and passes a lookup that finds
  // nothing for any name, so the result depends on the given words alone.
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
  // The 0x prefix is still there: checking does not convert the value, and the number or the bytes
  // are made only when the target is resolved.
  EXPECT_EQ(a->node_pubkey, "0x" + kKey);
  EXPECT_EQ(a->remote_node_id, "0x1F");

  struct Bad {
    std::vector<std::string> args;
    std::string message;
  };
  // The lengths and prefixes are chosen to reach different checks: 62 digits make 31 bytes, one
  // short of a key, and 0x alone leaves an empty string once the prefix is gone.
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
    // Only a part of the text is compared, since the parser may put more around it; the exit code
    // is checked exactly.
    EXPECT_NE(r.error().text.find(b.message), std::string::npos) << r.error().text;
  }
}

// One row of the resolution table. The loop looks at `error` first and then at `none`, so `bind`
// counts only in a row where both are unset.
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
  // A complete target on a LAN address. Most rows start from it and spoil or override one thing,
  // so the error they expect has a single cause.
  Profile full;
  full.node_addr = "192.168.1.10:7000";
  full.node_pubkey = kKey;
  full.node_id = "31";
  full.psk_hex = SecretBuffer::copy_of(as_bytes(kPsk));
  // A PSK alone already counts as naming a target, so resolution asks for the missing address; a
  // bind alone, as in the next profile, does not.
  Profile only_psk;
  only_psk.psk_hex = SecretBuffer::copy_of(as_bytes(kPsk));
  Profile only_bind;
  only_bind.bind = "0.0.0.0:0";
  Profile bad_id = full;
  bad_id.node_id = "abc";
  Profile local_endpoint;
  local_endpoint.endpoint = "local";
  // Unlike the local endpoint above, this one is accepted and the target resolves. It also brings
  // its own bind, which must win over the loopback default.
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
  // Copied from the wildcard bind so that the zero port is the only fault left.
  RemoteAttachArgs zero_port = wildcard;
  zero_port.node_addr = "10.0.0.5:0";
  RemoteAttachArgs v6 = none;
  v6.node_addr = "[fe80::1]:7000";
  // The profile's id, 31, is valid but must not be used as a fallback. The row also keeps the
  // loopback default, which could not reach the LAN address, so its expected error shows that the
  // id is parsed before the bind is judged.
  RemoteAttachArgs bad_flag_id;
  bad_flag_id.remote_node_id = "nope";
  RemoteAttachArgs bad_bind;
  bad_bind.bind = "239.0.0.1:1";

  const std::string family = "--bind and remote target must use the same IP address family";
  // Where several things are wrong, the row fixes which is reported. With address and key only,
  // both id and PSK are missing and the id is asked for. In the last row --bind alone would be an
  // error by itself, but the unsupported endpoint comes first.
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
      // The whole error is compared, message and code 2, so a change of wording must be made here
      // too.
      EXPECT_EQ(r.error(), cli_error(c.error, 2)) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message;
    if (c.none) {
      // Naming no target is a success with an empty optional, which lets the caller tell it from a
      // faulty target.
      EXPECT_FALSE(r->has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(r->has_value()) << c.name;
    const RemoteAttachTarget& t = **r;
    EXPECT_EQ(t.bind.to_string(), c.bind) << c.name;
    // Every row that resolves takes its address, id and keys from the full profile, so these
    // values are fixed and only the bind comes from the table.
    EXPECT_EQ(t.node_addr.to_string(), "192.168.1.10:7000");
    EXPECT_EQ(t.node_id, 31u);
    EXPECT_EQ(t.node_pubkey[0], 0x11);
    // The last byte is checked so that a key filled only in part would show.
    EXPECT_EQ(t.psk[31], 0x22);
  }
}

// The key may come from an owner-only file instead of the command line;
// the flag then wins over the profile as --psk-hex does, and a file others
// can read is refused, as `up` refuses it.
// The profile's relay as a running command's second way back: taken as
// host:port text, refused with code 2 otherwise, nothing without one.
TEST(RemoteAttach, ProfileRelayTable) {
  // A malformed relay is needed only once the link is lost: the command
  // runs, with the fallback off and one warning saying so.
  const std::string off =
      "; the relay fallback is off for this profile: a lost link is attached again at the node's address only";
  struct Case {
    const char* name;
    std::optional<std::string> relay;
    std::optional<std::string> want;     // the relay taken
    std::optional<std::string> warning;  // else nothing is said
  };
  // A relay is kept as typed: a host name stays a name and IPv6 keeps its brackets. A port must be
  // present and not zero, and the two faults give different reasons in the warning.
  const Case cases[] = {
      {"none", std::nullopt, std::nullopt, std::nullopt},
      {"name", "relay.example:7000", "relay.example:7000", std::nullopt},
      {"ipv4", "127.0.0.1:9", "127.0.0.1:9", std::nullopt},
      {"ipv6", "[::1]:9", "[::1]:9", std::nullopt},
      {"no port", "relay.example", std::nullopt,
       "zev-edev: warning: profile `relay` `relay.example`: port required" + off},
      {"port 0", "127.0.0.1:0", std::nullopt, "zev-edev: warning: profile `relay` `127.0.0.1:0`: invalid port" + off},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Profile profile;
    profile.relay = c.relay;
    // The choice carries a relay or a warning rather than an error, so a bad relay cannot stop the
    // caller; with no relay in the profile both stay empty.
    const LinkRelayChoice got = profile_link_relay(profile);
    EXPECT_EQ(got.relay, c.want);
    EXPECT_EQ(got.warning, c.warning);
  }
}

TEST(RemoteAttach, KeyFromAFile) {
  testing::TempDir dir;
  const std::string owner_only = dir / "mesh.psk";
  const std::string shared = dir / "shared.psk";
  // Both files hold the same key and differ only in mode, so a refusal of the second can come only
  // from its permissions. The trailing newline, as an editor leaves it, must not count as part of
  // the key.
  testing::write_text(owner_only, kPsk + "\n", 0600);
  testing::write_text(shared, kPsk + "\n", 0644);
  Profile peer;
  peer.node_addr = "127.0.0.1:7000";
  peer.node_pubkey = kKey;
  peer.node_id = "31";
  Profile with_other_key = peer;
  // This key would give bytes of 0x33, so finding 0x22 below proves that the file was used and not
  // the profile.
  with_other_key.psk_hex = SecretBuffer::copy_of(as_bytes(std::string(64, '3')));
  struct KeyCase {
    const char* name;
    const Profile* profile;
    std::optional<std::string> psk_from;
    std::string error;  // empty: resolves with kPsk
  } cases[] = {
      {"owner-only file", &peer, "file:" + owner_only, ""},
      {"the file over the profile's key", &with_other_key, "file:" + owner_only, ""},
      {"readable by others", &peer, "file:" + shared, "--psk-from file:" + shared + ": "},
      {"missing file", &peer, "file:" + (dir / "none"), "--psk-from file:" + (dir / "none") + ": "},
      {"no key anywhere", &peer, std::nullopt,
       "remote-attach requires --psk-from or --psk-hex (or `psk_hex` in the profile)"},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    RemoteAttachArgs args;
    args.psk_from = c.psk_from;
    // The peer is on loopback, so the default bind passes and the outcome depends on the key
    // source alone.
    auto r = resolve_attach_args(*c.profile, args, "127.0.0.1:0");
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code, 2);
      // Only the beginning is compared: it names the flag and the file, and the reason after it is
      // left open.
      EXPECT_EQ(r.error().message.substr(0, c.error.size()), c.error) << r.error().message;
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((**r).psk[0], 0x22);
    EXPECT_EQ((**r).psk[31], 0x22);
  }
}

// `--psk-from` is checked when parsed; a command whose standard input
// carries its protocol refuses `stdin`, and one way of giving the key
// excludes the other.
TEST(RemoteAttach, KeySourceIsCheckedAtParseTime) {
  struct ParseCase {
    // Set when the arguments are added to the command, not when they are parsed, which is why each
    // row builds a command of its own.
    PskStdin stdin_use;
    std::vector<std::string> args;
    std::string error;  // empty: parses
  } cases[] = {
      {PskStdin::Allowed, {"--psk-from", "stdin"}, ""},
      {PskStdin::Allowed, {"--psk-from", "file:k"}, ""},
      {PskStdin::Refused, {"--psk-from", "file:k"}, ""},
      {PskStdin::Refused, {"--psk-from", "stdin"}, "standard input"},
      {PskStdin::Allowed, {"--psk-from", kPsk}, "a literal PSK is never accepted"},
      {PskStdin::Allowed, {"--psk-from", "file:"}, "a literal PSK is never accepted"},
      {PskStdin::Allowed, {"--psk-hex", kPsk, "--psk-from", "file:k"}, "cannot be used with"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.args.back());
    grammar::Command cmd("attach");
    add_remote_attach_args(cmd, c.stdin_use);
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), "attach");
    auto r = grammar::parse_args(cmd, argv, [](const std::string&) { return std::nullopt; });
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text;
      auto a = remote_attach_args_from_matches(*r);
      ASSERT_TRUE(a.ok());
      // Element 1 is the value after the flag; it must come back unchanged, prefix included.
      EXPECT_EQ(a->psk_from, c.args[1]);
      // A key source alone counts as naming a target, although the address, public key and id are
      // still to come from elsewhere.
      EXPECT_TRUE(a->names_target());
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().exit_code, 2);
    EXPECT_NE(r.error().text.find(c.error), std::string::npos) << r.error().text;
  }
}

TEST(RemoteAttach, HexAndDecimalIdsAgree) {
  Profile p;
  p.node_addr = "127.0.0.1:9";
  p.node_pubkey = kKey;
  p.psk_hex = SecretBuffer::copy_of(as_bytes(kPsk));
  // The profile has no id, so the number can come only from the flag: 0x1F is 1 * 16 + 15 = 31.
  // The result is dereferenced unchecked, since the rest of the profile is complete.
  RemoteAttachArgs hex;
  hex.remote_node_id = "0x1F";
  RemoteAttachArgs dec;
  dec.remote_node_id = "31";
  EXPECT_EQ((*resolve_attach_args(p, hex, "127.0.0.1:0"))->node_id, 31u);
  EXPECT_EQ((*resolve_attach_args(p, dec, "127.0.0.1:0"))->node_id, 31u);
}

TEST(RemoteAttach, BindReachability) {
  // Every address in the table must be valid, because the parse result is dereferenced without a
  // check.
  auto a = [](const char* s) { return *SocketAddr::parse(s); };
  struct C {
    const char* bind;
    const char* peer;
    // Null marks a pair that must be accepted.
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

// The span has a fixed size of 32, so a buffer of another length would not compile.
SecretBytes<32> psk_of(uint8_t fill) {
  ByteArray<32> b{};
  b.fill(fill);
  return SecretBytes<32>(std::span<const uint8_t, 32>(b));
}

// Skips resolution and fills the target directly. The fill 0x5a is also what the attach test gives
// its daemon: both sides need the same PSK, so the two must be changed together.
RemoteAttachTarget target_of(const char* bind, SocketAddr node_addr, ByteArray<32> key, NodeId id) {
  RemoteAttachTarget t;
  t.bind = *SocketAddr::parse(bind);
  t.node_addr = node_addr;
  t.node_pubkey = key;
  t.node_id = id;
  t.psk = psk_of(0x5a);
  return t;
}

// Starts the build as a task and returns without waiting, so a caller can move a clock meanwhile.
// The join yields two layers: whether the task itself ran to its end, then the result of the
// build. The target's contents are moved out, so each call needs a fresh target.
JoinHandle<Result<Zori, CliError>> spawn_attach(Runtime& rt, std::optional<ZoriIdentity> identity,
                                                std::shared_ptr<RemoteAttachTarget> target, NodeEnvironment env = {}) {
  return spawn(rt, [identity = std::move(identity), target, env = std::move(env)]() mutable {
    return build_cli_zori(std::move(identity), std::move(*target), std::move(env));
  });
}

// Shutting down consumes the object. The pointer is taken by value so that the coroutine keeps the
// object alive until it has finished.
asio::awaitable<void> shut_down(std::shared_ptr<Zori> z) { (void)co_await Zori::shutdown(std::move(*z)); }

// Callers other than the resolver hand in targets of their own: the build
// checks reachability again before any socket is opened.
TEST(BuildCliZori, RefusesAnUnreachableBindBeforeBuilding) {
  auto rt = testing::make_runtime(2);
  struct Case {
    const char* bind;
    const char* peer;
    const char* error;
  };
  const Case cases[] = {
      {"127.0.0.1:0", "192.168.1.10:7000",
       "loopback bind cannot reach a non-loopback peer; set --bind to a reachable local interface or wildcard "
       "(IPv4: 0.0.0.0:0; IPv6: [::]:0)"},
      {"127.0.0.1:0", "[::1]:7000", "--bind and remote target must use the same IP address family"},
      // An address that no local interface has: a build would fail with code 6.
      {"192.0.2.1:0", "192.0.2.2:0", "remote target must be a unicast peer IP with a nonzero port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    // A new target for each row, as the build moves its contents out.
    auto target = std::make_shared<RemoteAttachTarget>(target_of(c.bind, *SocketAddr::parse(c.peer), {}, 9));
    auto r = spawn_attach(*rt, std::nullopt, target).blocking_join();
    // The task must have finished normally; the refusal is in the inner result, checked next.
    ASSERT_TRUE(r.ok());
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error(), cli_error(c.error, kExitUsage));
  }
}

TEST(BuildCliZori, SilentTargetFailsWithCodeSixAndReleasesTheNode) {
  auto rt = testing::make_runtime(2);
  // Time on this clock moves only when the test advances it, so the handshake timeouts pass
  // without real waiting.
  ManualClock clock;
  using asio::ip::udp;
  // Bound and never read: every handshake attempt goes unanswered.
  udp::socket silent(rt->io_context(), udp::endpoint(asio::ip::address_v4::loopback(), 0));
  // The socket was bound to port 0, so the system chose a free port, which is read back for the
  // target address and the expected message.
  const uint16_t silent_port = silent.local_endpoint().port();
  // The node's socket is bound here and set aside for its bind: the port
  // the test checks afterwards is the node's own, with no window for
  // another program.
  udp::socket bound(rt->io_context(), udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const uint16_t bind_port = bound.local_endpoint().port();
  // Releasing the socket hands over its descriptor without closing it, so the port stays taken all
  // the while.
  auto held = HeldUdpSocket::set_aside(UniqueFd(bound.release(), default_file_ops()));
  ASSERT_TRUE(held.ok()) << held.error();
  const std::string bind = "127.0.0.1:" + std::to_string(bind_port);
  // The id 0x2a is 42, the decimal number expected in the error text.
  auto target = std::make_shared<RemoteAttachTarget>(
      target_of(bind.c_str(), SocketAddr::v4_loopback(silent_port), ByteArray<32>{7}, 0x2a));
  NodeEnvironment env;
  env.clock = &clock;
  // Not joined yet: the timeouts need the clock, which is moved from this thread, so an early join
  // would wait for time that never passes.
  auto attaching = spawn_attach(*rt, std::nullopt, target, std::move(env));
  // Each step lets every attempt's timeout or back-off run out.
  for (int step = 0; step < 40 && !attaching.is_finished(); ++step) {
    (void)testing::settled_sleepers(clock);
    // At most 40 steps of 5 seconds, 200 seconds on the manual clock; the loop ends sooner once
    // the attach has given up.
    clock.advance(std::chrono::seconds(5));
  }
  auto r = attaching.blocking_join();
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(r->ok());
  // The failure names the peer's address and id and carries the connectivity code, not the usage
  // code of the refusals above.
  EXPECT_EQ(r->error(), cli_error("routed handshake with 127.0.0.1:" + std::to_string(silent_port) +
                                      " (node_id=42) failed: connection error: handshake timeout",
                                  kExitConnectivity));
  // The node that was built is gone with its socket: its port binds again.
  EXPECT_TRUE(testing::eventually([&] {
    asio::error_code ec;
    // The socket may be closed a moment after the task ends, so binding is tried repeatedly. Each
    // try opens a new socket without address reuse, which cannot bind while the node still holds
    // the port, and closes it on return.
    udp::socket again(rt->io_context());
    again.open(udp::v4(), ec);
    if (!ec) again.bind(udp::endpoint(asio::ip::address_v4::loopback(), bind_port), ec);
    return !ec;
  }));
  rt->stop();
}

TEST(BuildCliZori, AttachesToTheTargetUnderTheGivenIdentity) {
  auto rt = testing::make_runtime(2);
  const SecretBytes<32> psk = psk_of(0x5a);
  auto built = rt->block_on([&]() -> asio::awaitable<Result<Zori, SdkError>> {
    auto b = Zori::builder("127.0.0.1:0", psk);
    Result<Zori, SdkError> z = co_await Zori::build(std::move(b).value());
    // The daemon is the side that answers, so its node is started before anything attaches to it.
    if (z.ok()) (void)ZoriNode::start_task(z->node());
    co_return z;
  });
  ASSERT_TRUE(built.ok() && built->ok());
  auto daemon = std::make_shared<Zori>(std::move(*built).value());
  // Refers into the daemon object, so it must not be used once shutting down has moved that object
  // away.
  const ZoriNode& d = *daemon->node();

  ByteArray<32> seed{};
  // A fixed seed gives the same key pair on each run, whose entity id is compared below.
  seed.fill(0x31);
  const ZoriIdentity operator_id = ZoriIdentity::from_seed(seed);
  struct Case {
    const char* name;
    std::optional<ZoriIdentity> identity;
  };
  // Without an identity the build must still succeed, with a key of the node's own.
  const Case cases[] = {{"identity", operator_id}, {"fresh node key", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The daemon was bound to port 0, so its address is known only from the running node; its
    // public key and id are read from there as well.
    auto target = std::make_shared<RemoteAttachTarget>(
        target_of("127.0.0.1:0", d.local_addr(), d.noise_public_key(), d.node_id()));
    auto r = spawn_attach(*rt, c.identity, target).blocking_join();
    ASSERT_TRUE(r.ok());
    ASSERT_TRUE(r->ok()) << r->error().message;
    auto own = std::make_shared<Zori>(std::move(*r).value());
    // A session under the daemon's id must exist as soon as the attach returns; a successful
    // result alone would not show it.
    EXPECT_TRUE(own->node()->sessions().session_of(d.node_id()));
    // One line checks both rows: the entity ids must be equal when the identity was given and must
    // differ when it was not.
    EXPECT_EQ(own->node()->keypair()->entity_id() == operator_id.keypair->entity_id(), c.identity.has_value());
    (void)rt->block_on(shut_down(own));
  }
  (void)rt->block_on(shut_down(daemon));
  // The runtime stops last, because the shutdowns before it are coroutines that still have to run
  // on it.
  rt->stop();
}

}  // namespace
}  // namespace target_test
}  // namespace zev

#pragma GCC diagnostic pop
