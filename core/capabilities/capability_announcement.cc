/*
 * Renders, signs, checks and parses capability announcements. One function, render(), writes both
 * the full JSON and the signed payload, so the two differ only in signature and hop_count. A
 * received announcement is parsed into values and its payload rendered again from them for the
 * check, which means that any change to member order, number format or the rule for leaving a
 * member out changes the bytes that signatures cover. A sender fills in the record first and calls
 * sign() last.
 */
#include "core/capabilities/capability_announcement.h"

#include <array>

#include "core/capabilities/announced_addr.h"
#include "platform/hex.h"
#include "platform/panic.h"

namespace zev {

namespace {

constexpr std::string_view kExpected = "struct CapabilityAnnouncement";
// The index of a name is also its case number in read_field and its position in the array form, so
// the order here must change together with both.
constexpr std::array<std::string_view, 17> kFields = {
    "node_id",       "entity_id",      "version",        "timestamp_ns", "ttl_secs",
    "capabilities",  "signature",      "hop_count",      "reflex_addr",  "allowed_nodes",
    "allowed_subnets", "allowed_groups", "owner_cert",   "noise_pubkey", "rtc_bootstrap",
    "rtc_addr",      "rtc_stun_addr"};
// The first six names are required. They have to stay at the front, because the array form can
// only leave out elements at its end.
constexpr size_t kRequired = 6;

// Starts with a comma, so it can only follow an earlier member; render() writes node_id by hand
// for that reason. The key is not escaped and must be plain text.
void put_key(std::string& out, std::string_view key) {
  out.push_back(',');
  out.push_back('"');
  out += key;
  out += "\":";
}

// Bytes are written as decimal numbers, not hex: the two bytes 0x01 and 0xff become [1,255].
template <size_t N>
void put_byte_array(std::string& out, const ByteArray<N>& b) {
  out.push_back('[');
  for (size_t i = 0; i < N; ++i) {
    if (i) out.push_back(',');
    out += std::to_string(b[i]);
  }
  out.push_back(']');
}

template <size_t N>
void put_byte_arrays(std::string& out, const std::vector<ByteArray<N>>& list) {
  out.push_back('[');
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out.push_back(',');
    put_byte_array(out, list[i]);
  }
  out.push_back(']');
}

// Writes the record; `signed_form` leaves out signature and hop_count, and
// `tail` learns where they would go.
std::string render(const CapabilityAnnouncement& a, bool signed_form, size_t* tail = nullptr) {
  std::string out;
  out.reserve(128);
  out += "{\"node_id\":" + std::to_string(a.node_id);
  put_key(out, "entity_id");
  append_json_string(out, hex_encode(a.entity_id.span()));
  put_key(out, "version");
  out += std::to_string(a.version);
  put_key(out, "timestamp_ns");
  out += std::to_string(a.timestamp_ns);
  put_key(out, "ttl_secs");
  out += std::to_string(a.ttl_secs);
  put_key(out, "capabilities");
  a.capabilities.append_json(out);
  // This offset lies just after capabilities, where the full form has signature and hop_count.
  // What follows is either a comma or the closing brace, so members that start with a comma can be
  // inserted here and the JSON stays well formed.
  if (tail) *tail = out.size();
  if (!signed_form && a.signature) {
    put_key(out, "signature");
    append_json_string(out, hex_encode(*a.signature));
  }
  // A count of 0 is left out, and a record read without the member keeps its default of 0.
  if (!signed_form && a.hop_count != 0) {
    put_key(out, "hop_count");
    out += std::to_string(a.hop_count);
  }
  if (a.reflex_addr) {
    put_key(out, "reflex_addr");
    append_json_string(out, format_announced_addr(*a.reflex_addr));
  }
  // An empty list is left out like an absent one, so a received "allowed_nodes":[] yields the same
  // signed payload as no member at all. The two lists below follow the same rule.
  if (!a.allowed_nodes.empty()) {
    put_key(out, "allowed_nodes");
    out.push_back('[');
    for (size_t i = 0; i < a.allowed_nodes.size(); ++i) {
      if (i) out.push_back(',');
      out += std::to_string(a.allowed_nodes[i]);
    }
    out.push_back(']');
  }
  if (!a.allowed_subnets.empty()) {
    put_key(out, "allowed_subnets");
    put_byte_arrays(out, a.allowed_subnets);
  }
  if (!a.allowed_groups.empty()) {
    put_key(out, "allowed_groups");
    put_byte_arrays(out, a.allowed_groups);
  }
  if (a.owner_cert) {
    put_key(out, "owner_cert");
    append_json_string(out, hex_encode(a.owner_cert->encode()));
  }
  if (a.noise_pubkey) {
    put_key(out, "noise_pubkey");
    put_byte_array(out, *a.noise_pubkey);
  }
  if (a.rtc_bootstrap) {
    put_key(out, "rtc_bootstrap");
    append_json_string(out, *a.rtc_bootstrap);
  }
  if (a.rtc_addr) {
    put_key(out, "rtc_addr");
    append_json_string(out, format_announced_addr(*a.rtc_addr));
  }
  if (a.rtc_stun_addr) {
    put_key(out, "rtc_stun_addr");
    append_json_string(out, *a.rtc_stun_addr);
  }
  out.push_back('}');
  return out;
}

// Accepts any decoded length; callers with a fixed size check it themselves before copying.
Result<Bytes, JsonReadError> read_hex(const JsonValue& v) {
  if (v.kind != JsonValue::Kind::String) return err(json_invalid_type(v, "a hex string"));
  auto bytes = hex_decode(v.text);
  if (!bytes.ok()) return err(JsonReadError{bytes.error().message()});
  return std::move(bytes).value();
}

// Takes exactly N numbers of 0 to 255. With N = 16, 15 items give a length error and 17 give
// "trailing characters".
template <size_t N>
Result<ByteArray<N>, JsonReadError> read_number_array(const JsonValue& v) {
  const std::string expected = "an array of length " + std::to_string(N);
  if (v.kind != JsonValue::Kind::Array) return err(json_invalid_type(v, expected));
  if (v.items.size() < N) return err(json_invalid_length(v.items.size(), expected));
  if (v.items.size() > N) return err(JsonReadError{"trailing characters"});
  ByteArray<N> out{};
  for (size_t i = 0; i < N; ++i) {
    ZEV_TRY_ASSIGN(uint64_t b, json_unsigned(v.items[i], 255, "u8"));
    out[i] = static_cast<uint8_t>(b);
  }
  return out;
}

// The inner arrays have a fixed length but their number is not limited here;
// allow_lists_too_long() reports lists above the limit after parsing.
template <size_t N>
Result<std::vector<ByteArray<N>>, JsonReadError> read_number_arrays(const JsonValue& v) {
  if (v.kind != JsonValue::Kind::Array) return err(json_invalid_type(v, "a sequence"));
  std::vector<ByteArray<N>> out;
  out.reserve(v.items.size());
  for (const JsonValue& e : v.items) {
    ZEV_TRY_ASSIGN(ByteArray<N> a, read_number_array<N>(e));
    out.push_back(a);
  }
  return out;
}

Result<std::optional<SocketAddr>, JsonReadError> read_addr(const JsonValue& v) {
  if (v.kind == JsonValue::Kind::Null) return std::optional<SocketAddr>{};
  if (v.kind != JsonValue::Kind::String) return err(json_invalid_type(v, "socket address"));
  auto a = parse_announced_addr(v.text);
  if (!a.ok()) return err(JsonReadError{a.error().message()});
  return std::optional<SocketAddr>(*a);
}

Result<std::optional<std::string>, JsonReadError> read_opt_string(const JsonValue& v) {
  if (v.kind == JsonValue::Kind::Null) return std::optional<std::string>{};
  if (v.kind != JsonValue::Kind::String) return err(json_invalid_type(v, "a string"));
  return std::optional<std::string>(v.text);
}

// Reads member `field` (its index in kFields) into the record.
Status<JsonReadError> read_field(CapabilityAnnouncement& a, size_t field, const JsonValue& v) {
  switch (field) {
    case 0: {
      ZEV_TRY_ASSIGN(a.node_id, json_unsigned(v, UINT64_MAX, "u64"));
      return {};
    }
    case 1: {
      ZEV_TRY_ASSIGN(Bytes b, read_hex(v));
      // Checked before the copy, which would otherwise write past the fixed array or leave part of
      // it unset.
      if (b.size() != kEntityIdSize) return err(JsonReadError{"entity_id must be 32 bytes"});
      std::copy(b.begin(), b.end(), a.entity_id.bytes.begin());
      return {};
    }
    case 2: {
      ZEV_TRY_ASSIGN(a.version, json_unsigned(v, UINT64_MAX, "u64"));
      return {};
    }
    case 3: {
      ZEV_TRY_ASSIGN(a.timestamp_ns, json_unsigned(v, UINT64_MAX, "u64"));
      return {};
    }
    case 4: {
      // The bound makes the narrowing cast below lossless.
      ZEV_TRY_ASSIGN(uint64_t t, json_unsigned(v, UINT32_MAX, "u32"));
      a.ttl_secs = static_cast<uint32_t>(t);
      return {};
    }
    case 5: {
      ZEV_TRY_ASSIGN(a.capabilities, CapabilitySet::from_json_value(v));
      return {};
    }
    case 6: {
      // Null leaves the signature unset, so the record parses but verify() answers
      // InvalidSignature.
      if (v.kind == JsonValue::Kind::Null) return {};
      ZEV_TRY_ASSIGN(Bytes b, read_hex(v));
      if (b.size() != kSignatureSize) return err(JsonReadError{"signature must be 64 bytes"});
      Signature s{};
      std::copy(b.begin(), b.end(), s.begin());
      a.signature = s;
      return {};
    }
    case 7: {
      ZEV_TRY_ASSIGN(uint64_t h, json_unsigned(v, 255, "u8"));
      a.hop_count = static_cast<uint8_t>(h);
      return {};
    }
    case 8: {
      ZEV_TRY_ASSIGN(a.reflex_addr, read_addr(v));
      return {};
    }
    case 9: {
      if (v.kind != JsonValue::Kind::Array) return err(json_invalid_type(v, "a sequence"));
      // Appends to the list, which relies on the record being fresh and on this field being read
      // at most once; from_json_bytes ensures both.
      a.allowed_nodes.reserve(v.items.size());
      for (const JsonValue& e : v.items) {
        ZEV_TRY_ASSIGN(uint64_t n, json_unsigned(e, UINT64_MAX, "u64"));
        a.allowed_nodes.push_back(n);
      }
      return {};
    }
    case 10: {
      ZEV_TRY_ASSIGN(a.allowed_subnets, read_number_arrays<16>(v));
      return {};
    }
    case 11: {
      ZEV_TRY_ASSIGN(a.allowed_groups, read_number_arrays<32>(v));
      return {};
    }
    case 12: {
      if (v.kind == JsonValue::Kind::Null) return {};
      ZEV_TRY_ASSIGN(Bytes b, read_hex(v));
      auto cert = OrgMembershipCert::decode(b);
      if (!cert.ok()) return err(JsonReadError{cert.error()});
      a.owner_cert = *cert;
      return {};
    }
    case 13: {
      if (v.kind == JsonValue::Kind::Null) return {};
      ZEV_TRY_ASSIGN(a.noise_pubkey, read_number_array<32>(v));
      return {};
    }
    case 14: {
      ZEV_TRY_ASSIGN(a.rtc_bootstrap, read_opt_string(v));
      return {};
    }
    case 15: {
      ZEV_TRY_ASSIGN(a.rtc_addr, read_addr(v));
      return {};
    }
    case 16: {
      ZEV_TRY_ASSIGN(a.rtc_stun_addr, read_opt_string(v));
      return {};
    }
  }
  // Not reached from from_json_bytes, which passes only indexes below 17.
  return {};
}

}  // namespace

std::string CapabilityAnnouncement::signed_payload() const { return render(*this, true); }

// Covers the values as they are at this moment. Changing any member afterwards, other than
// hop_count, needs a new signature.
void CapabilityAnnouncement::sign(const EntityKeypair& keypair) {
  signature = keypair.sign(as_bytes(signed_payload()));
}

// Because the payload is rendered from the parsed values, whitespace and unknown members in the
// received text have no influence, and neither does hop_count.
Status<EntityError> CapabilityAnnouncement::verify() const {
  if (!signature) return err(EntityError::InvalidSignature);
  return entity_id.verify(as_bytes(signed_payload()), *signature);
}

// Renders once for both the check and the forwarded text. The record's own hop_count is ignored in
// favour of forwarded_hop, and `json` is left untouched when the check fails.
Status<EntityError> CapabilityAnnouncement::verify_and_render(uint8_t forwarded_hop,
                                                              std::string& json) const {
  if (!signature) return err(EntityError::InvalidSignature);
  size_t tail = 0;
  std::string payload = render(*this, true, &tail);
  ZEV_TRY(entity_id.verify(as_bytes(payload), *signature));
  // Has to match what render() writes at this place in the full form. With forwarded_hop 3 the
  // inserted text is the signature member followed by ,"hop_count":3 and with 0 it is the
  // signature alone.
  std::string inserted;
  put_key(inserted, "signature");
  append_json_string(inserted, hex_encode(*signature));
  if (forwarded_hop != 0) {
    put_key(inserted, "hop_count");
    inserted += std::to_string(forwarded_hop);
  }
  payload.insert(tail, inserted);
  json = std::move(payload);
  return {};
}

std::string CapabilityAnnouncement::to_json_bytes() const { return render(*this, false); }

bool CapabilityAnnouncement::allow_lists_too_long() const {
  return allowed_nodes.size() > kMaxAllowListLen || allowed_subnets.size() > kMaxAllowListLen ||
         allowed_groups.size() > kMaxAllowListLen;
}

Result<CapabilityAnnouncement, JsonReadError> CapabilityAnnouncement::from_json_bytes(
    std::string_view bytes) {
  ZEV_TRY_ASSIGN(JsonValue root, read_strict_json(bytes));
  CapabilityAnnouncement a;
  if (root.kind == JsonValue::Kind::Object) {
    std::array<bool, kFields.size()> seen{};
    for (const auto& [name, value] : root.members) {
      // One past the last index stands for a name that is not in the table.
      size_t field = kFields.size();
      for (size_t i = 0; i < kFields.size(); ++i) {
        if (kFields[i] == name) field = i;
      }
      if (field == kFields.size()) continue;  // unknown members are skipped
      // Refused rather than letting the last one win, which also keeps the list fields from being
      // filled twice.
      if (seen[field]) return err(json_duplicate_field(kFields[field]));
      seen[field] = true;
      ZEV_TRY(read_field(a, field, value));
    }
    for (size_t i = 0; i < kRequired; ++i) {
      if (!seen[i]) return err(json_missing_field(kFields[i]));
    }
    return a;
  }
  // The array form has no names, so the position selects the field. It takes 6 to 17 elements: 5
  // give a length error, 18 give "trailing characters", and fields past the end keep their
  // defaults.
  if (root.kind == JsonValue::Kind::Array) {
    const std::string expected = std::string(kExpected) + " with 17 elements";
    if (root.items.size() < kRequired) return err(json_invalid_length(root.items.size(), expected));
    if (root.items.size() > kFields.size()) return err(JsonReadError{"trailing characters"});
    for (size_t i = 0; i < root.items.size(); ++i) ZEV_TRY(read_field(a, i, root.items[i]));
    return a;
  }
  return err(json_invalid_type(root, kExpected));
}

uint64_t unix_nanos(WallTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // A negative count cast to unsigned would become a huge timestamp, so it is clamped first.
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

CapabilityAnnouncement build_capability_announcement(NodeId node_id, const EntityId& entity_id,
                                                     uint64_t version, CapabilitySet capabilities,
                                                     WallTime now) {
  CapabilityAnnouncement a;
  a.node_id = node_id;
  a.entity_id = entity_id;
  a.version = version;
  a.timestamp_ns = unix_nanos(now);
  a.capabilities = std::move(capabilities);
  return a;
}

uint32_t announcement_lifetime_secs(uint8_t hop_count, uint32_t ttl_secs, uint64_t timestamp_ns,
                                    WallTime now) {
  // A direct announcement keeps its full TTL whatever its timestamp says, so clock differences do
  // not shorten it.
  if (hop_count == 0) return ttl_secs;
  const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  if (wall < 0) return ttl_secs;  // a clock before the epoch deducts nothing
  const uint64_t now_ns = static_cast<uint64_t>(wall);
  // A timestamp ahead of the local clock counts as age 0; the unsigned subtraction would wrap
  // otherwise.
  const uint64_t age = now_ns > timestamp_ns ? (now_ns - timestamp_ns) / 1'000'000'000 : 0;
  const uint64_t deduction = age > 30 ? age - 30 : 0;
  // With a TTL of 300, an age of 20 s deducts nothing, 100 s deducts 70 and leaves 230, and 330 s
  // or more leaves 0. Comparing before subtracting keeps the result from wrapping.
  return deduction >= ttl_secs ? 0 : static_cast<uint32_t>(ttl_secs - deduction);
}

}  // namespace zev
