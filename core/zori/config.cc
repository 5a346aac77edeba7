/*
 * Copies node configurations and checks them, returning the first fault found as an error.
 * validate_config runs the general checks and hands back the export map it built through
 * validate_exports, so the caller need not build it again. Subnet authorities and the admission
 * rate limit are outside that pass and have functions of their own, to be called separately. The
 * checks read their argument and change nothing in it.
 */
#include "core/zori/config.h"

#include <set>

namespace zev {

// Tests the two plain scopes first, since std::get throws if the variant holds anything but an
// Allowlist. An allowlist with only node 7 prints as Allowlist({7}), an empty one as
// Allowlist({}).
std::string PeerScope::debug() const {
  if (std::holds_alternative<LocalOnly>(scope)) return "LocalOnly";
  if (std::holds_alternative<AnyAdmittedPeer>(scope)) return "AnyAdmittedPeer";
  std::string out = "Allowlist({";
  bool first = true;
  for (NodeId id : std::get<Allowlist>(scope).nodes) {
    if (!first) out += ", ";
    first = false;
    out += std::to_string(id);
  }
  return out + "})";
}

// Copies field by field, with the keys going through their own clone. A field added to the struct
// needs a line here too, or the copy silently keeps its default.
ZoriNodeConfig ZoriNodeConfig::clone() const {
  ZoriNodeConfig c;
  c.bind_addr = bind_addr;
  c.secondary_addr = secondary_addr;
  c.psk = psk.clone();
  // An unset key must not be dereferenced; the copy's then stays unset as well.
  if (noise_static_key) c.noise_static_key = noise_static_key->clone();
  c.recv_buffer_size = recv_buffer_size;
  c.send_buffer_size = send_buffer_size;
  c.builder_pool_size = builder_pool_size;
  c.handshake_timeout = handshake_timeout;
  c.handshake_attempts = handshake_attempts;
  c.router_capacity = router_capacity;
  c.identity_proof_timeout = identity_proof_timeout;
  c.identity_proof_attempts = identity_proof_attempts;
  c.heartbeat_interval = heartbeat_interval;
  c.session_timeout = session_timeout;
  c.idle_timeout = idle_timeout;
  c.max_streams = max_streams;
  c.stream_give_up_after = stream_give_up_after;
  c.shut_window_reopen_after = shut_window_reopen_after;
  c.max_sessions = max_sessions;
  c.max_handshake_replies = max_handshake_replies;
  c.max_sessions_per_addr = max_sessions_per_addr;
  c.max_handshakes_per_second = max_handshakes_per_second;
  c.pingwave_pass_on_peers = pingwave_pass_on_peers;
  c.reliable_control_streams = reliable_control_streams;
  c.transfer_receive_polls = transfer_receive_polls;
  c.maintenance_interval = maintenance_interval;
  c.reannounce_interval = reannounce_interval;
  c.announce_spacing = announce_spacing;
  c.change_announce_interval = change_announce_interval;
  c.announcement_limits = announcement_limits;
  c.subscriber_eviction_interval = subscriber_eviction_interval;
  c.port_mapping = port_mapping;
  c.advertise_noise_key = advertise_noise_key;
  c.reflex_override_addr = reflex_override_addr;
  c.direct_upgrade_enabled = direct_upgrade_enabled;
  c.upgrade_max_attempts = upgrade_max_attempts;
  c.subnet = subnet;
  c.subnet_override = subnet_override;
  c.subnet_policy = subnet_policy;
  c.subnet_authorities = subnet_authorities;
  c.exports = exports;
  c.subnet_floor_store = subnet_floor_store;
  c.node_authority_dir = node_authority_dir;
  c.emit_owner_cert = emit_owner_cert;
  c.admission_replay = admission_replay;
  c.admission_rate_limit = admission_rate_limit;
  c.large_response_wait = large_response_wait;
  c.large_response_queue_bytes = large_response_queue_bytes;
  c.unregistered_channel_policy = unregistered_channel_policy;
  c.channel_name = channel_name;
  c.membership_ack_timeout = membership_ack_timeout;
  c.membership_attempts = membership_attempts;
  c.membership_dedup_window = membership_dedup_window;
  c.max_channels_per_peer = max_channels_per_peer;
  c.inbound_shard_count = inbound_shard_count;
  c.inbound_shard_bytes = inbound_shard_bytes;
  c.publish_plan_bytes = publish_plan_bytes;
  c.default_channel_visibility = default_channel_visibility;
  c.strike_limit = strike_limit;
  c.strike_window = strike_window;
  c.penalty_duration = penalty_duration;
  c.pass_through = pass_through;
  c.sensing_owner_root_switch = sensing_owner_root_switch;
  c.sensing_leader_ttl_ceiling = sensing_leader_ttl_ceiling;
  c.sensing_leader_limits = sensing_leader_limits;
  return c;
}

// A zero period means 50 ms, and the result is then capped by the liveness window. Period 0 with a
// 20 ms window gives 20 ms; 100 ms with an 80 ms window gives 80 ms.
WideDuration ZoriNodeConfig::effective_sensing_delivery_period() const {
  WideDuration p = pass_through.sensing_delivery_period;
  if (p.is_zero()) p = WideDuration::from_millis(50);
  const WideDuration& cap = pass_through.liveness_window;
  // A zero window sets no cap; without this test it would turn the period into zero.
  if (!cap.is_zero() && cap < p) p = cap;
  return p;
}

// Returns the first fault as a SubnetError number, or kSubnetNoError, which an empty list also
// gets. For each authority the order is duplicate, no roots, repeated root, zero lifetime.
uint8_t validate_subnet_authorities(const std::vector<SubnetAuthorityConfig>& authorities) {
  std::set<ByteArray<32>> seen;
  for (const auto& a : authorities) {
    if (!seen.insert(a.authority).second) {
      return static_cast<uint8_t>(SubnetError::DuplicateAuthority);
    }
    if (a.roots.empty()) return static_cast<uint8_t>(SubnetError::EmptyAuthorityRoots);
    // Fresh for each authority, so two authorities may name the same root, while one may not name
    // it twice.
    std::set<ByteArray<32>> roots;
    for (const auto& r : a.roots) {
      if (!roots.insert(r).second) {
        return static_cast<uint8_t>(SubnetError::DuplicateAuthorityRoot);
      }
    }
    if (a.grant_lifetime == 0) return static_cast<uint8_t>(SubnetError::ZeroGrantLifetime);
  }
  return kSubnetNoError;
}

Result<ExportMap, SubnetError> validate_exports(const std::vector<SubnetExportConfig>& exports) {
  ExportMap out;
  for (const auto& e : exports) {
    if (e.name.empty()) return err(SubnetError::EmptyExportName);
    // When the name is taken, emplace keeps the first entry and reports false, so a repeat is
    // refused rather than overwriting.
    if (!out.emplace(e.name, e).second) return err(SubnetError::DuplicateExportName);
  }
  return out;
}

Result<ExportMap, AdapterError> validate_config(const ZoriNodeConfig& c) {
  if (c.heartbeat_interval.is_zero()) {
    return err(AdapterError::fatal("heartbeat interval must be greater than zero"));
  }
  if (c.session_timeout.is_zero()) {
    return err(AdapterError::fatal("session timeout must be greater than zero"));
  }
  auto exports = validate_exports(c.exports);
  if (!exports.ok()) return err(AdapterError::fatal(message(exports.error())));
  if (c.emit_owner_cert && !c.node_authority_dir) {
    return err(AdapterError::fatal(
        "emit_owner_cert requires node_authority_dir: emission is sourced only from an adopted "
        "authority"));
  }
  // Every session pre-builds its pool; an empty pool could never send.
  if (c.builder_pool_size == 0) {
    return err(AdapterError::fatal("builder pool size must be greater than zero"));
  }
  if (c.router_capacity == 0) return err(AdapterError::fatal("capacity must be non-zero"));
  // The dispatch context doubles this value.
  if (c.pass_through.dispatch_short.secs >= (uint64_t{1} << 63)) {
    // In 64 bits 2^63 doubled wraps to 0, while 2^63 - 1 doubles to 2^64 - 2 and still fits.
    return err(AdapterError::fatal("dispatch interval is too large to double"));
  }
  return std::move(exports).value();
}

// Leaves the limits to check_admission_rate_limit and wraps its message in a fatal AdapterError,
// the same kind validate_config gives.
Status<AdapterError> validate_admission_rate_limit(const AdmissionRateLimitConfig& c) {
  auto checked = check_admission_rate_limit(c);
  if (checked.ok()) return {};
  return err(AdapterError::fatal(checked.error().message()));
}

}  // namespace zev
