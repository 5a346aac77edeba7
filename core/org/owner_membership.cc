/*
 * Turns a node's own membership record into JSON text and back, and decides whether that record
 * holds for a given member. Parsing checks the shape of the text: strict JSON, known keys, hex
 * lengths, a decodable certificate and version 1. Whether the certificate fits the member is left
 * to check_owner_membership, which needs no clock. verify_owner_membership_at runs that check
 * first and then adds the time window and the revocation floor, so a parsed config still has to
 * pass through it before it is relied on.
 */
#include "core/org/owner_membership.h"

#include "core/capabilities/strict_json.h"
#include "core/org/org_validity.h"
#include "platform/hex.h"

namespace zev {

// The text is joined by hand without JSON escaping, which works because the values are decimal
// numbers or hex strings. A new free-text field would need escaping here.
Bytes serialize_node_authority_config(const NodeAuthorityConfig& config) {
  const std::string s = "{\n  \"version\": " + std::to_string(config.version) +
                        ",\n  \"owner_org\": \"" + hex_encode(config.owner_org) +
                        "\",\n  \"owner_cert\": \"" + hex_encode(config.owner_cert.encode()) +
                        "\",\n  \"verification_skew_secs\": " +
                        std::to_string(config.verification_skew_secs) + "\n}";
  return Bytes(s.begin(), s.end());
}

namespace {

// `size` counts decoded bytes, so a 32-byte id needs 64 hex digits. `wrong` is the complete error
// text for a length mismatch.
Result<Bytes, JsonReadError> hex_field(const JsonValue& v, size_t size, std::string_view wrong) {
  if (v.kind != JsonValue::Kind::String) return err(json_invalid_type(v, "a hex string"));
  auto bytes = hex_decode(v.text);
  if (!bytes.ok()) return err(json_invalid_value(v, "a hex string"));
  if (bytes->size() != size) return err(JsonReadError{std::string(wrong)});
  return std::move(*bytes);
}

Result<NodeAuthorityConfig, JsonReadError> read_config(std::string_view text) {
  ZEV_TRY_ASSIGN(JsonValue root, read_strict_json(text));
  if (root.kind != JsonValue::Kind::Object) {
    return err(json_invalid_type(root, "struct NodeAuthorityConfig"));
  }
  // A name's index here is also its slot in `found`. The first three are required and the last is
  // optional, so reordering this list changes which keys may be absent.
  static constexpr std::string_view kNames[] = {"version", "owner_org", "owner_cert",
                                                "verification_skew_secs"};
  // These point into `root.members`, so `root` must stay alive and unchanged until the last field
  // is read.
  const JsonValue* found[4] = {};
  for (const auto& m : root.members) {
    size_t i = 0;
    while (i < 4 && kNames[i] != m.key) ++i;
    if (i == 4) return err(JsonReadError{"unknown field `" + m.key + "`"});
    if (found[i]) return err(json_duplicate_field(m.key));
    found[i] = &m.value;
  }
  for (size_t i = 0; i < 3; ++i) {
    if (!found[i]) return err(json_missing_field(kNames[i]));
  }
  NodeAuthorityConfig c;
  ZEV_TRY_ASSIGN(uint64_t version, json_unsigned(*found[0], 0xffffffffu, "a u32"));
  c.version = static_cast<uint32_t>(version);
  ZEV_TRY_ASSIGN(Bytes org, hex_field(*found[1], 32, "org_id must be 32 bytes"));
  // The copy has no bound of its own; it relies on hex_field having refused anything but 32 bytes.
  std::copy(org.begin(), org.end(), c.owner_org.begin());
  ZEV_TRY_ASSIGN(Bytes cert, hex_field(*found[2], OrgMembershipCert::kSize,
                                       "owner_cert must be 156 bytes"));
  auto decoded = OrgMembershipCert::decode(cert);
  if (!decoded.ok()) return err(JsonReadError{decoded.error()});
  c.owner_cert = *decoded;
  // An absent key leaves the default 0. The full 64-bit range is accepted here, and the upper
  // limit is applied later in verify_owner_membership_at.
  if (found[3]) {
    ZEV_TRY_ASSIGN(c.verification_skew_secs, json_unsigned(*found[3], ~uint64_t{0}, "a u64"));
  }
  return c;
}

}  // namespace

Result<NodeAuthorityConfig, NodeAuthorityError> parse_node_authority_config(
    ByteSpan bytes, const std::string& path) {
  auto c = read_config(as_chars(bytes));
  if (!c.ok()) {
    return err(NodeAuthorityError::at_path(NodeAuthorityError::Kind::FileCorrupt, path,
                                           c.error().text));
  }
  // The version is judged after the whole object has been read. A version 2 file with an extra key
  // is therefore reported as FileCorrupt, not as UnsupportedVersion.
  if (c->version != 1) return err(NodeAuthorityError::unsupported_version(path, c->version));
  return std::move(*c);
}

Status<NodeAuthorityError> check_owner_membership(const NodeAuthorityConfig& config,
                                                  const EntityId& member) {
  using Kind = NodeAuthorityError::Kind;
  const OrgMembershipCert& cert = config.owner_cert;
  // Checked again because a config can also be built in code without going through the parser. No
  // path is known here, so the error carries the file's usual name.
  if (config.version != 1) {
    return err(NodeAuthorityError::unsupported_version("owner-membership.json", config.version));
  }
  if (config.owner_org != cert.org_id) {
    return err(NodeAuthorityError::orgs(Kind::OwnerOrgMismatch, config.owner_org, cert.org_id));
  }
  const EntityId cert_member(cert.member_entity_id);
  if (cert_member != member) return err(NodeAuthorityError::member_mismatch(cert_member, member));
  // Signature checking comes last, so a config for the wrong org or member is reported as that
  // mismatch even if its certificate is bad too.
  auto v = cert.verify();
  if (!v.ok()) return err(NodeAuthorityError::certificate_invalid(v.error()));
  return {};
}

Status<NodeAuthorityError> verify_owner_membership_at(const NodeAuthorityConfig& config,
                                                      const EntityId& member,
                                                      const FloorMap* floors, uint64_t now) {
  ZEV_TRY(check_owner_membership(config, member));
  const OrgMembershipCert& cert = config.owner_cert;
  const uint64_t skew = config.verification_skew_secs;
  // Must come before the window check, since the skew widens the window and a huge value would let
  // a long-expired certificate pass. A skew equal to the limit is accepted.
  if (skew > kMaxTokenClockSkewSecs) {
    return err(NodeAuthorityError::certificate_invalid(OrgAuthorityError::SkewExceedsMax));
  }
  // check_owner_membership verified window shape, key and signature.
  auto w = check_org_window(now, cert.not_before, cert.not_after, skew);
  if (!w.ok()) return err(NodeAuthorityError::certificate_invalid(w.error()));
  if (floors) {
    const uint32_t floor = floor_of(*floors, cert.org_id, EntityId(cert.member_entity_id));
    // The floor is the lowest generation still accepted: with a floor of 5, generation 4 is
    // refused and 5 passes. A null `floors` skips this step.
    if (cert.generation < floor) {
      return err(NodeAuthorityError::below_floor(cert.generation, floor));
    }
  }
  return {};
}

Status<NodeAuthorityError> verify_owner_membership_now(const NodeAuthorityConfig& config,
                                                       const EntityId& member,
                                                       const FloorMap* floors) {
  return verify_owner_membership_at(config, member, floors, org_now_secs());
}

}  // namespace zev
