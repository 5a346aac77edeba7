/*
 * Checks the node configuration: its default values, the validation functions that reject bad
 * settings, the getters that work out effective values, the error texts and the clone. Most tests
 * start from a default config or a small list, change one or two things and compare the outcome
 * with an exact text, code or value. The validation tests are tables of cases, and several rows
 * break two rules at once to fix which error is reported first. No node is built and no state
 * passes from one test to another.
 */
#include "core/zori/config.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

// Fills all 32 bytes with one value, so equal numbers give equal keys and different numbers give
// different ones. The tables below rely on this to create repeated ids and roots.
ByteArray<32> key(uint8_t b) {
  ByteArray<32> k{};
  k.fill(b);
  return k;
}

// Ids and roots both go through key(). The default lifetime is non-zero, so a row trips the
// lifetime rule only when it passes 0 itself.
SubnetAuthorityConfig authority(uint8_t id, std::vector<uint8_t> roots, uint64_t lifetime = 60) {
  SubnetAuthorityConfig a;
  a.authority = key(id);
  for (uint8_t r : roots) a.roots.push_back(key(r));
  a.grant_lifetime = lifetime;
  return a;
}

SubnetExportConfig export_named(std::string name) {
  SubnetExportConfig e;
  e.name = std::move(name);
  return e;
}

TEST(NodeConfig, Defaults) {
  ZoriNodeConfig c;
  EXPECT_EQ(c.recv_buffer_size, 262144u);
  EXPECT_EQ(c.send_buffer_size, 262144u);
  EXPECT_EQ(c.builder_pool_size, 64u);
  EXPECT_EQ(c.handshake_timeout, WideDuration::from_secs(5));
  EXPECT_EQ(c.handshake_attempts, 3u);
  EXPECT_EQ(c.router_capacity, 1024u);
  EXPECT_EQ(c.heartbeat_interval, WideDuration::from_secs(5));
  EXPECT_EQ(c.session_timeout, WideDuration::from_secs(30));
  EXPECT_EQ(c.idle_timeout, WideDuration::from_secs(300));
  EXPECT_EQ(c.max_streams, 4096u);
  EXPECT_EQ(c.shut_window_reopen_after, WideDuration::from_secs(1));
  EXPECT_EQ(c.maintenance_interval, WideDuration::from_secs(60));
  EXPECT_EQ(c.reannounce_interval, WideDuration::from_secs(150));
  EXPECT_EQ(c.announce_spacing, WideDuration::from_secs(10));
  EXPECT_EQ(c.change_announce_interval, WideDuration::from_millis(100));
  EXPECT_EQ(c.subscriber_eviction_interval, WideDuration::from_secs(30));
  EXPECT_EQ(c.admission_replay.max_entries, 65536u);
  EXPECT_EQ(c.admission_replay.max_entries_per_caller, 4096u);
  EXPECT_EQ(c.admission_replay.owner_reserved_entries, 16384u);
  EXPECT_EQ(c.admission_replay.max_entries_per_external_org, 4096u);
  EXPECT_EQ(c.admission_rate_limit.max_entries, 4096u);
  EXPECT_EQ(c.admission_rate_limit.max_entries_per_caller, 64u);
  EXPECT_EQ(c.admission_rate_limit.max_entries_per_external_org, 8u);
  EXPECT_EQ(c.unregistered_channel_policy.value, 0);
  EXPECT_EQ(c.subnet, 0u);
  EXPECT_FALSE(c.port_mapping);
  EXPECT_FALSE(c.emit_owner_cert);
  // The extra parentheses keep the commas inside the braces from being read as separators between
  // macro arguments.
  EXPECT_EQ(c.pass_through.flag_bytes, (std::array<uint8_t, 3>{1, 0, 1}));
  EXPECT_EQ(c.pass_through.relay_keepalive_backoff, WideDuration::from_millis(250));
  EXPECT_FALSE(c.sensing_owner_root_switch);
  EXPECT_FALSE(c.sensing_leader_ttl_ceiling.has_value());
  EXPECT_EQ(c.sensing_leader_limits, (LeaderLimits{3, 1, 8, 64}));
  // The table tests below edit a default config, so it has to pass unedited, or their failures
  // could come from something other than the edit.
  EXPECT_TRUE(validate_config(c).ok());
}

// Validation reports one error, the first in a fixed order. Rows with two faults pin that order:
// heartbeat, session timeout, exports, then the owner certificate setting. The last row uses 2^63
// seconds because doubling it gives 2^64, one more than an unsigned 64-bit count can hold.
TEST(NodeConfig, BuildChecksInOrder) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*edit)(ZoriNodeConfig&);
    const char* text;  // nullptr: valid
  };
  const Case cases[] = {
      {"zero heartbeat wins over zero timeout",
       [](ZoriNodeConfig& c) {
         c.heartbeat_interval = {};
         c.session_timeout = {};
       },
       "heartbeat interval must be greater than zero"},
      {"zero timeout", [](ZoriNodeConfig& c) { c.session_timeout = {}; },
       "session timeout must be greater than zero"},
      {"a nanosecond heartbeat is not zero",
       [](ZoriNodeConfig& c) { c.heartbeat_interval = WideDuration::from_nanos(1); }, nullptr},
      {"repeated export name",
       [](ZoriNodeConfig& c) { c.exports = {export_named("a"), export_named("a")}; },
       "subnet:duplicate_export_name"},
      {"empty export name before a valid one",
       [](ZoriNodeConfig& c) { c.exports = {export_named(""), export_named("b")}; },
       "subnet:empty_export_name"},
      {"timing before exports",
       [](ZoriNodeConfig& c) {
         c.session_timeout = {};
         c.exports = {export_named("")};
       },
       "session timeout must be greater than zero"},
      {"emit without directory",
       [](ZoriNodeConfig& c) { c.emit_owner_cert = true; },
       "emit_owner_cert requires node_authority_dir: emission is sourced only from an adopted "
       "authority"},
      {"exports before emit",
       [](ZoriNodeConfig& c) {
         // Both faults are present, since no directory is set either, and the duplicate name must
         // be the one reported.
         c.emit_owner_cert = true;
         c.exports = {export_named("x"), export_named("x")};
       },
       "subnet:duplicate_export_name"},
      {"emit with directory",
       [](ZoriNodeConfig& c) {
         c.emit_owner_cert = true;
         // Setting a path is enough to pass, so this check must not depend on opening the
         // directory.
         c.node_authority_dir = "/nonexistent";
       },
       nullptr},
      {"empty builder pool", [](ZoriNodeConfig& c) { c.builder_pool_size = 0; },
       "builder pool size must be greater than zero"},
      {"zero router capacity", [](ZoriNodeConfig& c) { c.router_capacity = 0; },
       "capacity must be non-zero"},
      {"undoublable dispatch interval",
       [](ZoriNodeConfig& c) { c.pass_through.dispatch_short = WideDuration::from_secs(1ull << 63); },
       "dispatch interval is too large to double"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ZoriNodeConfig c;
    tc.edit(c);
    auto r = validate_config(c);
    if (tc.text == nullptr) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(r.ok()) << r.error().message();
    } else {
      // This must be an ASSERT because the next line reads the error. A failure here ends the
      // test, so later rows do not run.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), AdapterError::fatal(tc.text));
    }
  }
}

// The names go in as b, a and the first entry that comes out is a, so iteration follows the name
// and not the input order. An empty list is valid.
TEST(NodeConfig, ExportsAreKeptByName) {
  auto r = validate_exports({export_named("b"), export_named("a")});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ(r->begin()->first, "a");
  EXPECT_TRUE(validate_exports({}).ok());
}

// The validator returns a bare code, and 255 means that no rule was broken. In the row with two
// bad entries, the first has no roots and the second repeats both the id and a root. The result is
// 27, not 28 or 29, so checking ends at the first bad entry. A root may appear under two different
// authorities, but not twice under one.
TEST(NodeConfig, AuthorityValidation) {
  struct Case {
    const char* name;
    std::vector<SubnetAuthorityConfig> list;
    uint8_t code;
  };
  const Case cases[] = {
      {"empty list", {}, 255},
      {"valid", {authority(1, {2, 3}), authority(4, {2})}, 255},
      {"same id, different roots", {authority(1, {2}), authority(1, {3})}, 29},
      {"repeated root", {authority(1, {2, 3, 2})}, 28},
      {"no roots", {authority(1, {})}, 27},
      {"zero lifetime", {authority(1, {2}, 0)}, 30},
      {"stops at the first failing entry", {authority(1, {}), authority(1, {2, 2})}, 27},
      {"roots checked per entry", {authority(1, {2}), authority(3, {2})}, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validate_subnet_authorities(c.list), c.code);
  }
}

// Each row with a single zero must name that field. With all three at zero, max_entries is
// reported, so it is checked first.
TEST(NodeConfig, AdmissionRateLimitNamesTheWrongField) {
  struct Case {
    AdmissionRateLimitConfig c;
    const char* text;
  };
  const Case cases[] = {
      {{4096, 64, 8}, nullptr},
      {{0, 64, 8}, "invalid admission rate-limit config: max_entries must be > 0"},
      {{4096, 0, 8}, "invalid admission rate-limit config: max_entries_per_caller must be > 0"},
      {{4096, 64, 0},
       "invalid admission rate-limit config: max_entries_per_external_org must be > 0"},
      {{0, 0, 0}, "invalid admission rate-limit config: max_entries must be > 0"},
  };
  for (const auto& c : cases) {
    auto r = validate_admission_rate_limit(c.c);
    if (c.text == nullptr) {
      EXPECT_TRUE(r.ok());
    } else {
      ASSERT_FALSE(r.ok());
      // message() puts the error kind before the text, so the prefix is added here and left out of
      // the table.
      EXPECT_EQ(r.error().message(), std::string("fatal error: ") + c.text);
    }
  }
}

TEST(NodeConfig, EffectiveValues) {
  ZoriNodeConfig c;
  c.subnet_override = 7;
  EXPECT_EQ(c.effective_subnet(), 7u);
  // The override changes only the effective value and leaves the configured subnet as it was.
  EXPECT_EQ(c.subnet, 0u);

  struct Period {
    WideDuration period, cap, want;
  };
  // A zero period counts as unset: with a 30 ms window the result is 30 ms, and with a zero window
  // it is 50 ms. A set period of 20 ms under a 30 s window comes back unchanged.
  const Period periods[] = {
      {WideDuration::zero(), WideDuration::from_millis(30), WideDuration::from_millis(30)},
      {WideDuration::zero(), WideDuration::zero(), WideDuration::from_millis(50)},
      {WideDuration::from_millis(20), WideDuration::from_secs(30), WideDuration::from_millis(20)},
      {WideDuration::from_millis(50), WideDuration::from_secs(30), WideDuration::from_millis(50)},
  };
  // The config is shared between rows, which works because each pass overwrites both fields the
  // getter is tested on.
  for (const auto& p : periods) {
    c.pass_through.sensing_delivery_period = p.period;
    c.pass_through.liveness_window = p.cap;
    EXPECT_EQ(c.effective_sensing_delivery_period(), p.want);
  }
}

TEST(NodeConfig, PeerScopeDebugAndSubnetErrorText) {
  EXPECT_EQ(PeerScope{PeerScope::LocalOnly{}}.debug(), "LocalOnly");
  EXPECT_EQ(PeerScope{PeerScope::AnyAdmittedPeer{}}.debug(), "AnyAdmittedPeer");
  // The ids are given as 42, 7 and printed as 7, 42, so the text does not depend on the order they
  // were listed in.
  EXPECT_EQ((PeerScope{PeerScope::Allowlist{{42, 7}}}.debug()), "Allowlist({7, 42})");
  EXPECT_EQ(PeerScope{PeerScope::Allowlist{}}.debug(), "Allowlist({})");

  EXPECT_EQ(message(SubnetError::UnknownAuthority), "subnet:unknown_authority");
  EXPECT_EQ(message(SubnetError::StateNotPersisted), "subnet:state_not_persisted");
  EXPECT_EQ(message(SubnetError::InvalidAccess), "subnet:invalid_access");
  EXPECT_EQ(message(SubnetError::ZeroGrantLifetime), "subnet:zero_grant_lifetime");
  // 255 is the validator's success code, so it must not map to an error.
  EXPECT_FALSE(subnet_error_from_code(255).has_value());
  EXPECT_EQ(subnet_error_from_code(28), SubnetError::DuplicateAuthorityRoot);
}

TEST(NodeConfig, CloneKeepsSecrets) {
  ZoriNodeConfig c;
  // The span views a temporary array that is gone after this statement, so the secret has to hold
  // its own bytes for the comparisons below.
  c.psk = SecretBytes<32>(std::span<const uint8_t, 32>(key(9)));
  c.noise_static_key = SecretBytes<32>(std::span<const uint8_t, 32>(key(5)));
  c.exports = {export_named("x")};
  c.sensing_owner_root_switch = true;
  c.sensing_leader_ttl_ceiling = WideDuration::from_secs(90);
  // All four numbers differ from the defaults 3, 1, 8, 64, so a clone that fell back to a default
  // in one of them would be caught.
  c.sensing_leader_limits = {2, 0, 4, 16};
  ZoriNodeConfig d = c.clone();
  EXPECT_TRUE(d.sensing_owner_root_switch);
  EXPECT_EQ(d.sensing_leader_ttl_ceiling, WideDuration::from_secs(90));
  EXPECT_EQ(d.sensing_leader_limits, (LeaderLimits{2, 0, 4, 16}));
  // The source is read again after the clone, so cloning must leave its secrets in place and not
  // move them out.
  EXPECT_TRUE(d.psk.equals_ct(c.psk));
  ASSERT_TRUE(d.noise_static_key.has_value());
  EXPECT_TRUE(d.noise_static_key->equals_ct(*c.noise_static_key));
  EXPECT_EQ(d.exports.size(), 1u);
}

}  // namespace
}  // namespace zev
