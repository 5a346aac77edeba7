/*
 * Turns subnet facts into framed bytes and back, and signs and checks them. A signing function
 * fills one variant alternative, sign_fact stamps version and signer and signs the label plus the
 * unsigned bytes, and encode later appends the stored signature to those same bytes. decode goes
 * the other way: it settles the exact length from the kind byte before Reader walks the fields
 * without bounds checks. Field order in Writer and Reader, the size constants and the variant
 * order must change together, since kind, label and name follow from the variant position.
 */
#include "core/subnet/subnet_control_fact.h"

#include <cstring>

#include "platform/le_codec.h"

namespace zev {

namespace {

using Fact = SubnetControlFact;

// Indexed by kind - 1, so the order must follow the variant in SubnetControlFact. The label is
// part of the signed message: changing one makes existing signatures of that kind fail to verify.
constexpr std::string_view kLabels[] = {
    "zez.subnet.descriptor.v1",    "zez.subnet.gateway-ad.v1", "zez.subnet.export-policy.v1",
    "zez.subnet.floor.v1",         "zez.subnet.subject-floor.v1",
};
constexpr std::string_view kKindNames[] = {"descriptor", "gateway_advertisement",
                                           "export_policy", "revocation_floor", "subject_floor"};

// Appends fields to a growing buffer, so the order of calls is the wire layout. Integers go
// through the little-endian helpers, which keeps the bytes independent of the host's byte order.
struct Writer {
  Bytes out;
  void u8(uint8_t v) { out.push_back(v); }
  void u32(uint32_t v) {
    uint8_t b[4];
    le::store32(b, v);
    out.insert(out.end(), b, b + 4);
  }
  void u64(uint64_t v) {
    uint8_t b[8];
    le::store64(b, v);
    out.insert(out.end(), b, b + 8);
  }
  void raw(ByteSpan b) { out.insert(out.end(), b.begin(), b.end()); }
  // Writes 1 + 1 + 32 + 4 + 4 + 32 = 74 bytes, so the kind's own fields start at offset 74.
  void header(uint8_t kind, const SubnetFactHeader& h) {
    u8(kind);
    u8(h.version);
    raw(h.authority.bytes);
    u32(h.scope.value);
    u32(h.topology_epoch);
    raw(h.signer.bytes);
  }
};

// Reads fields in order; the caller has checked the exact length.
struct Reader {
  // A cursor with no end pointer: each read advances it by the field's width, and only the length
  // check in decode keeps it inside the input.
  const uint8_t* p;
  uint8_t u8() { return *p++; }
  uint32_t u32() {
    uint32_t v = le::load32(p);
    p += 4;
    return v;
  }
  uint64_t u64() {
    uint64_t v = le::load64(p);
    p += 8;
    return v;
  }
  EntityId id() {
    EntityId e;
    std::memcpy(e.bytes.data(), p, kEntityIdSize);
    p += kEntityIdSize;
    return e;
  }
  Signature sig() {
    Signature s;
    std::memcpy(s.data(), p, kSignatureSize);
    p += kSignatureSize;
    return s;
  }
  // Reads no kind, since decode starts the cursor after that byte; the 73 bytes taken here leave
  // it at offset 74. The reads must stay in wire order because each one moves the cursor.
  SubnetFactHeader header() {
    SubnetFactHeader h;
    h.version = u8();
    h.authority = id();
    h.scope = SubnetId{u32()};
    h.topology_epoch = u32();
    h.signer = id();
    return h;
  }
};

// Builds the frame up to but not including the signature. encode and signing_message both use it,
// so the bytes sent and the bytes signed cannot drift apart.
Bytes encode_unsigned(const Fact& f) {
  Writer w;
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        w.header(f.kind(), v.header);
        if constexpr (std::is_same_v<T, Fact::Descriptor>) {
          w.u64(v.revision);
          w.u64(v.issued_at);
        } else if constexpr (std::is_same_v<T, Fact::GatewayAdvertisement>) {
          w.raw(v.gateway.bytes);
          w.u64(v.gateway_node);
          w.u64(v.revision);
          w.u64(v.not_before);
          w.u64(v.not_after);
        } else if constexpr (std::is_same_v<T, Fact::ExportPolicy>) {
          // One byte holds the count because sign_export_policy_fact and decode cap it at 16. It
          // precedes the list so that decode finds it at the fixed offset 74.
          w.u8(static_cast<uint8_t>(v.channels.size()));
          for (uint64_t c : v.channels) w.u64(c);
          w.u64(v.revision);
          w.u64(v.not_before);
          w.u64(v.not_after);
        } else if constexpr (std::is_same_v<T, Fact::RevocationFloor>) {
          w.u32(v.minimum_generation);
          w.u64(v.revision);
          w.u64(v.issued_at);
        } else {
          // SubjectFloor by elimination; a sixth alternative would fall in here unless it gets its
          // own branch.
          w.raw(v.subject.bytes);
          w.u8(v.rights);
          w.u32(v.minimum_generation);
          w.u64(v.revision);
          w.u64(v.issued_at);
        }
      },
      f.value);
  return std::move(w.out);
}

// Puts the kind's label in place of the kind byte, which ties a signature to one kind. A
// descriptor's unsigned frame is 154 - 64 = 90 bytes; dropping the kind leaves 89, and the 24-byte
// label makes a message of 113. kind must be 1..5, as it indexes kLabels unchecked.
Bytes transcript_of(uint8_t kind, const Bytes& unsigned_frame) {
  std::string_view label = kLabels[kind - 1];
  Bytes t(label.begin(), label.end());
  t.insert(t.end(), unsigned_frame.begin() + 1, unsigned_frame.end());
  return t;
}

// Fills the header's signer and version, then signs.
template <class T>
Result<T, SubnetError> sign_fact(const EntityKeypair& root, T v) {
  // Both fields are inside the signed bytes, so they must be set before signing_message runs.
  v.header.version = 1;
  v.header.signer = root.entity_id();
  // The copy's signature is still zero, which does not matter because encode_unsigned leaves it
  // out.
  Fact f{v};
  auto sig = root.try_sign(f.signing_message());
  if (!sig.ok()) return err(SubnetError::InvalidSignature);
  v.signature = *sig;
  return v;
}

SubnetFactHeader make_header(const EntityId& authority, SubnetId scope, uint32_t epoch) {
  SubnetFactHeader h;
  h.authority = authority;
  h.scope = scope;
  h.topology_epoch = epoch;
  return h;
}

}  // namespace

std::string_view SubnetControlFact::kind_name() const { return kKindNames[value.index()]; }

const SubnetFactHeader& SubnetControlFact::header() const {
  // The explicit reference return type is needed: a lambda returning plain auto would yield a
  // copy, and this method a reference to a dead temporary.
  return std::visit([](const auto& v) -> const SubnetFactHeader& { return v.header; }, value);
}

const Signature& SubnetControlFact::signature() const {
  return std::visit([](const auto& v) -> const Signature& { return v.signature; }, value);
}

Bytes SubnetControlFact::encode() const {
  Bytes out = encode_unsigned(*this);
  const Signature& s = signature();
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

Bytes SubnetControlFact::signing_message() const {
  return transcript_of(kind(), encode_unsigned(*this));
}

// The key comes from the fact's own header, so true means the named signer signed these fields.
// Whether that signer may act for header.authority is not compared here.
bool SubnetControlFact::signature_verifies() const {
  return header().signer.verify(signing_message(), signature()).ok();
}

Result<SubnetControlFact, SubnetError> SubnetControlFact::decode(ByteSpan bytes) {
  if (bytes.empty() || bytes[0] < 1 || bytes[0] > 5) return err(SubnetError::InvalidFormat);
  const uint8_t kind = bytes[0];
  size_t want = 0;
  switch (kind) {
    case 1: want = kDescriptorFactSize; break;
    case 2: want = kGatewayAdvertisementSize; break;
    case 3:
      // The size test runs first so that byte 74, the channel count, exists before it is read. A
      // count of 2 wants 163 + 8 * 2 = 179 bytes; a count of 0 is accepted and wants 163.
      if (bytes.size() < kExportPolicyBaseSize || bytes[74] > kMaxExportPolicyChannels) {
        return err(SubnetError::InvalidFormat);
      }
      want = kExportPolicyBaseSize + 8 * size_t{bytes[74]};
      break;
    case 4: want = kRevocationFloorFactSize; break;
    default: want = kSubjectFloorFactSize; break;
  }
  // Equality refuses trailing bytes as well as short input. It is tested before bytes[1], so a
  // one-byte input is refused without reading past its end.
  if (bytes.size() != want || bytes[1] != 1) return err(SubnetError::InvalidFormat);
  Reader r{bytes.data() + 1};
  SubnetFactHeader h = r.header();
  switch (kind) {
    case 1: {
      Descriptor d{h};
      d.revision = r.u64();
      d.issued_at = r.u64();
      d.signature = r.sig();
      return Fact{d};
    }
    case 2: {
      GatewayAdvertisement g{h};
      g.gateway = r.id();
      g.gateway_node = r.u64();
      g.revision = r.u64();
      g.not_before = r.u64();
      g.not_after = r.u64();
      g.signature = r.sig();
      // The window must not be empty: 100 to 100 is refused, 100 to 101 passes.
      if (g.not_before >= g.not_after) return err(SubnetError::InvalidValidityWindow);
      return Fact{g};
    }
    case 3: {
      ExportPolicy e{h};
      // The same byte 74 that was capped above, so the loop stays inside the length already
      // checked.
      size_t n = r.u8();
      e.channels.reserve(n);
      for (size_t i = 0; i < n; ++i) e.channels.push_back(r.u64());
      e.revision = r.u64();
      e.not_before = r.u64();
      e.not_after = r.u64();
      e.signature = r.sig();
      if (e.not_before >= e.not_after) return err(SubnetError::InvalidValidityWindow);
      return Fact{std::move(e)};
    }
    case 4: {
      RevocationFloor f{h};
      f.minimum_generation = r.u32();
      f.revision = r.u64();
      f.issued_at = r.u64();
      f.signature = r.sig();
      return Fact{f};
    }
    default: {
      SubjectFloor s{h};
      s.subject = r.id();
      s.rights = r.u8();
      s.minimum_generation = r.u32();
      s.revision = r.u64();
      s.issued_at = r.u64();
      s.signature = r.sig();
      // Refuses 0 and anything above 7, the same rule sign_subject_floor_fact applies before
      // signing.
      if (!subnet_rights_valid(s.rights)) return err(SubnetError::InvalidRights);
      return Fact{s};
    }
  }
}

Result<SubnetControlFact::Descriptor, SubnetError> sign_descriptor_fact(
    const EntityKeypair& root, const EntityId& authority, SubnetId scope, uint32_t topology_epoch,
    uint64_t revision, uint64_t issued_at) {
  Fact::Descriptor d{make_header(authority, scope, topology_epoch)};
  d.revision = revision;
  d.issued_at = issued_at;
  return sign_fact(root, d);
}

Result<SubnetControlFact::GatewayAdvertisement, SubnetError>
SubnetControlFact::GatewayAdvertisement::sign(const EntityKeypair& root, const EntityId& authority,
                                              SubnetId scope, uint32_t topology_epoch,
                                              const EntityId& gateway, uint64_t gateway_node,
                                              uint64_t revision, uint64_t not_before,
                                              uint64_t not_after) {
  // Repeats decode's test before signing, so no advertisement is signed that receivers would
  // refuse for its window.
  if (not_before >= not_after) return err(SubnetError::InvalidValidityWindow);
  GatewayAdvertisement g{make_header(authority, scope, topology_epoch)};
  g.gateway = gateway;
  g.gateway_node = gateway_node;
  g.revision = revision;
  g.not_before = not_before;
  g.not_after = not_after;
  return sign_fact(root, g);
}

Result<SubnetControlFact::ExportPolicy, SubnetError> sign_export_policy_fact(
    const EntityKeypair& root, const EntityId& authority, SubnetId scope, uint32_t topology_epoch,
    std::vector<uint64_t> channels, uint64_t revision, uint64_t not_before, uint64_t not_after) {
  if (not_before >= not_after) return err(SubnetError::InvalidValidityWindow);
  // A longer list would not pass decode, so it is refused here with the same error.
  if (channels.size() > kMaxExportPolicyChannels) return err(SubnetError::InvalidFormat);
  Fact::ExportPolicy e{make_header(authority, scope, topology_epoch)};
  e.channels = std::move(channels);
  e.revision = revision;
  e.not_before = not_before;
  e.not_after = not_after;
  return sign_fact(root, std::move(e));
}

Result<SubnetControlFact::RevocationFloor, SubnetError> sign_revocation_floor_fact(
    const EntityKeypair& root, const EntityId& authority, SubnetId scope, uint32_t topology_epoch,
    uint32_t minimum_generation, uint64_t revision, uint64_t issued_at) {
  // Any minimum_generation, 0 included, is signed as given; the only error this function returns
  // is a failed signing.
  Fact::RevocationFloor f{make_header(authority, scope, topology_epoch)};
  f.minimum_generation = minimum_generation;
  f.revision = revision;
  f.issued_at = issued_at;
  return sign_fact(root, f);
}

Result<SubnetControlFact::SubjectFloor, SubnetError> sign_subject_floor_fact(
    const EntityKeypair& root, const EntityId& authority, SubnetId scope, uint32_t topology_epoch,
    const EntityId& subject, uint8_t rights, uint32_t minimum_generation, uint64_t revision,
    uint64_t issued_at) {
  if (!subnet_rights_valid(rights)) return err(SubnetError::InvalidRights);
  Fact::SubjectFloor s{make_header(authority, scope, topology_epoch)};
  s.subject = subject;
  s.rights = rights;
  s.minimum_generation = minimum_generation;
  s.revision = revision;
  s.issued_at = issued_at;
  return sign_fact(root, s);
}

}  // namespace zev
