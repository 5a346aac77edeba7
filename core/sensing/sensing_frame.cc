/*
 * Turns sensing frames into bytes and back, with a writer and a reader that walk the same fields
 * in the same order. Encoding picks the layout from the form and bounds the finished payload.
 * Decoding checks the payload size, then reads the form number and the fields it selects, stopping
 * at the first error. The bytes carry no field names, so a change of order on one side has to be
 * made on the other. The builders compute the digests of a registration from its interest, while
 * decoding only copies the digests it receives.
 */
#include "core/sensing/sensing_frame.h"

#include "platform/compact_codec.h"

namespace zev {

namespace {

// Highest form number each reader accepts. A new form needs its limit raised here as well as a
// case in both the writer and the reader.
constexpr uint32_t kMaxFrameForm = 4;
constexpr uint32_t kMaxSelectorForm = 4;
constexpr uint32_t kMaxQuorumForm = 3;

// Only the field of the active form is written. A node id left over in a Tags selector, for
// example, is dropped, so such a selector does not come back equal.
void put_selector(CompactWriter& w, const SensingSelector& s) {
  w.write_variant(static_cast<uint32_t>(s.form));
  switch (s.form) {
    case SensingSelector::Form::Any:
      break;
    case SensingSelector::Form::Node:
      w.write_u64(s.node);
      break;
    case SensingSelector::Form::Nodes:
      w.write_length(s.nodes.size());
      for (NodeId n : s.nodes) w.write_u64(n);
      break;
    case SensingSelector::Form::Key:
      put_sized(w, s.key);
      break;
    case SensingSelector::Form::Tags:
      w.write_length(s.tags.size());
      for (const auto& [k, v] : s.tags) {
        w.write_string(k);
        w.write_string(v);
      }
      break;
  }
}

Result<SensingSelector, CodecError> get_selector(CompactReader& r) {
  constexpr std::string_view kField = "selector";
  ZEV_TRY_ASSIGN(uint32_t form, r.read_variant(kField));
  // Checked before the switch, which has no default: an unknown form would otherwise match no case
  // and leave its body to be read as the quorum.
  if (form > kMaxSelectorForm) return err(CompactReader::error(CodecErrorKind::Deserialize, kField));
  SensingSelector s;
  s.form = static_cast<SensingSelector::Form>(form);
  switch (s.form) {
    case SensingSelector::Form::Any:
      break;
    case SensingSelector::Form::Node: {
      ZEV_TRY_ASSIGN(s.node, r.read_u64(kField));
      break;
    }
    case SensingSelector::Form::Nodes: {
      ZEV_TRY_ASSIGN(size_t n, r.read_length(kField));
      // Each id takes at least one byte: a larger count cannot be real.
      if (n > r.remaining()) return err(CompactReader::error(CodecErrorKind::EndOfBuffer, kField));
      // Reserved only after the count check, so the payload bounds the allocation: with 10 bytes
      // left, a count of 11 is refused before memory is taken for it.
      s.nodes.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        ZEV_TRY_ASSIGN(NodeId id, r.read_u64(kField));
        s.nodes.push_back(id);
      }
      break;
    }
    case SensingSelector::Form::Key: {
      ZEV_TRY_ASSIGN(s.key, get_sized<32>(r, kField));
      break;
    }
    case SensingSelector::Form::Tags: {
      ZEV_TRY_ASSIGN(size_t n, r.read_length(kField));
      // Each pair takes at least two bytes.
      if (n > r.remaining() / 2) {
        return err(CompactReader::error(CodecErrorKind::EndOfBuffer, kField));
      }
      // Two bytes are the least a pair can take because even an empty text has its length byte.
      // Seven remaining bytes therefore admit at most three pairs.
      s.tags.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        ZEV_TRY_ASSIGN(std::string k, r.read_string(kField));
        ZEV_TRY_ASSIGN(std::string v, r.read_string(kField));
        s.tags.emplace_back(std::move(k), std::move(v));
      }
      break;
    }
  }
  return s;
}

void put_quorum(CompactWriter& w, const SensingQuorum& q) {
  w.write_variant(static_cast<uint32_t>(q.form));
  // The count follows only the forms that have one, and get_quorum asks the same has_count, so the
  // two sides agree on whether those bytes exist.
  if (q.has_count()) w.write_u16(q.count);
}

Result<SensingQuorum, CodecError> get_quorum(CompactReader& r) {
  ZEV_TRY_ASSIGN(uint32_t form, r.read_variant("quorum"));
  if (form > kMaxQuorumForm) return err(CompactReader::error(CodecErrorKind::Deserialize, "quorum"));
  SensingQuorum q;
  q.form = static_cast<SensingQuorum::Form>(form);
  if (q.has_count()) {
    ZEV_TRY_ASSIGN(q.count, r.read_u16("quorum"));
  }
  return q;
}

// The fields both address forms carry between the addressing and the tail.
void put_interest_fields(CompactWriter& w, const SensingRegistration& g) {
  w.write_string(g.capability);
  w.write_bytes(g.constraints);
  put_sized(w, g.constraints_digest.bytes);
  put_optional_duration(w, g.first_bound);
  put_optional_duration(w, g.second_bound);
  put_selector(w, g.selector);
  put_quorum(w, g.quorum);
}

// Fills g in place, so after an error it holds the fields read so far. The caller returns the
// error and drops that partial frame. The constraints are kept as raw bytes and not compared with
// their digest here.
Status<CodecError> get_interest_fields(CompactReader& r, SensingRegistration& g) {
  ZEV_TRY_ASSIGN(g.capability, r.read_string("capability"));
  ZEV_TRY_ASSIGN(g.constraints, r.read_bytes("constraints"));
  ZEV_TRY_ASSIGN(g.constraints_digest.bytes, get_sized<32>(r, "constraints_digest"));
  ZEV_TRY_ASSIGN(g.first_bound, get_optional_duration(r, "first_bound"));
  ZEV_TRY_ASSIGN(g.second_bound, get_optional_duration(r, "second_bound"));
  ZEV_TRY_ASSIGN(g.selector, get_selector(r));
  ZEV_TRY_ASSIGN(g.quorum, get_quorum(r));
  return {};
}

void put_membership(CompactWriter& w, const OrgMembershipCert& c) { w.write_bytes(c.encode()); }

Result<OrgMembershipCert, CodecError> get_membership(CompactReader& r) {
  ZEV_TRY_ASSIGN(ByteSpan blob, r.read_byte_view("membership"));
  auto cert = OrgMembershipCert::decode(blob);
  // The certificate's own decode error is replaced by a codec error on this field, so callers
  // handle one error type.
  if (!cert.ok()) return err(CompactReader::error(CodecErrorKind::Deserialize, "membership"));
  return std::move(cert).value();
}

// Fills only the part of the frame its form uses; the rest keeps its defaults. A Release leaves
// the registration untouched, and a registration leaves the release untouched.
Result<SensingFrame, CodecError> read_sensing_frame(CompactReader& r) {
  ZEV_TRY_ASSIGN(uint32_t form, r.read_variant("form"));
  // The check has to come before the cast because the enum is one byte wide: 256 would wrap to 0
  // and pass as a CapabilityRegistration.
  if (form > kMaxFrameForm) return err(CompactReader::error(CodecErrorKind::Deserialize, "form"));
  SensingFrame f;
  f.form = static_cast<SensingFrame::Form>(form);
  SensingRegistration& g = f.registration;
  switch (f.form) {
    case SensingFrame::Form::Release: {
      ZEV_TRY_ASSIGN(f.release.interest_digest.bytes, get_sized<32>(r, "interest_digest"));
      ZEV_TRY_ASSIGN(bool present, r.read_option_tag("provider"));
      // An absent provider stays nullopt, which keeps it distinct from a provider whose id is 0.
      if (present) {
        ZEV_TRY_ASSIGN(f.release.provider, r.read_u64("provider"));
      }
      break;
    }
    // The tail differs from that of the provider-addressed forms: here the audience follows the
    // ttl, there it precedes the interest digest. The two cases cannot be merged without changing
    // the wire format.
    case SensingFrame::Form::CapabilityRegistration:
    case SensingFrame::Form::OrgCapabilityRegistration: {
      ZEV_TRY(get_interest_fields(r, g));
      ZEV_TRY_ASSIGN(g.interest_digest.bytes, get_sized<32>(r, "interest_digest"));
      ZEV_TRY_ASSIGN(g.interval, get_duration(r, "interval"));
      ZEV_TRY_ASSIGN(g.ttl, get_duration(r, "ttl"));
      ZEV_TRY_ASSIGN(g.audience, get_sized<32>(r, "audience"));
      ZEV_TRY_ASSIGN(g.consumer, r.read_u64("consumer"));
      break;
    }
    case SensingFrame::Form::ProviderRegistration:
    case SensingFrame::Form::ProviderOrgRegistration: {
      ZEV_TRY_ASSIGN(g.provider, r.read_u64("provider"));
      ZEV_TRY(get_interest_fields(r, g));
      ZEV_TRY_ASSIGN(uint32_t kind, r.read_variant("kind"));
      // Kind 0 is the one value encode writes. Another kind is refused before the fields after it
      // are interpreted.
      if (kind != 0) return err(CompactReader::error(CodecErrorKind::Deserialize, "kind"));
      ZEV_TRY_ASSIGN(g.audience, get_sized<32>(r, "audience"));
      ZEV_TRY_ASSIGN(g.interest_digest.bytes, get_sized<32>(r, "interest_digest"));
      ZEV_TRY_ASSIGN(g.interval, get_duration(r, "interval"));
      ZEV_TRY_ASSIGN(g.ttl, get_duration(r, "ttl"));
      break;
    }
  }
  // The membership comes last, which lets each organization-bound form share the case of its plain
  // counterpart above.
  if (f.is_org_bound()) {
    ZEV_TRY_ASSIGN(g.membership, get_membership(r));
  }
  // Has to stay after the last read, which for organization-bound forms is the membership.
  ZEV_TRY(r.finish());
  return f;
}

}  // namespace

SensingFrame SensingFrame::release_of(const Digest256& interest_digest,
                                      std::optional<NodeId> provider) {
  SensingFrame f;
  f.form = Form::Release;
  f.release = SensingRelease{interest_digest, provider};
  return f;
}

// Both digests are taken from the interest at this moment. Changing a field of the returned
// registration later does not update them, so a changed interest needs a new frame.
SensingFrame SensingFrame::provider_registration(const SensingInterest& interest, NodeId provider,
                                                 WideDuration interval, WideDuration ttl) {
  SensingFrame f;
  f.form = Form::ProviderRegistration;
  SensingRegistration& g = f.registration;
  g.provider = provider;
  g.capability = interest.capability;
  g.constraints = interest.constraints.encode();
  g.constraints_digest = interest.constraints.digest();
  g.first_bound = interest.first_bound;
  g.second_bound = interest.second_bound;
  g.selector = interest.selector;
  g.quorum = interest.quorum;
  g.audience = interest.audience;
  g.interest_digest = interest.digest();
  g.interval = interval;
  g.ttl = ttl;
  return f;
}

SensingFrame SensingFrame::provider_org_registration(const SensingInterest& interest,
                                                     NodeId provider, WideDuration interval,
                                                     WideDuration ttl,
                                                     const OrgMembershipCert& membership) {
  SensingFrame f = provider_registration(interest, provider, interval, ttl);
  // The form has to change along with the membership: encode writes the membership only for
  // organization-bound forms and would leave it out under the plain one.
  f.form = Form::ProviderOrgRegistration;
  f.registration.membership = membership;
  return f;
}

// The size limit is applied to the finished bytes, so an oversized frame is built in full before
// it is refused. A Release takes 34 bytes before its option tag: one for the form, one for the
// digest's length and 32 for the digest.
Result<Bytes, FrameTooLarge> SensingFrame::encode() const {
  Bytes out;
  CompactWriter w(out);
  w.write_variant(static_cast<uint32_t>(form));
  const SensingRegistration& g = registration;
  switch (form) {
    case Form::Release:
      put_sized(w, release.interest_digest.bytes);
      w.write_option_tag(release.provider.has_value());
      if (release.provider) w.write_u64(*release.provider);
      break;
    case Form::CapabilityRegistration:
    case Form::OrgCapabilityRegistration:
      put_interest_fields(w, g);
      put_sized(w, g.interest_digest.bytes);
      put_duration(w, g.interval);
      put_duration(w, g.ttl);
      put_sized(w, g.audience);
      w.write_u64(g.consumer);
      break;
    case Form::ProviderRegistration:
    case Form::ProviderOrgRegistration:
      w.write_u64(g.provider);
      put_interest_fields(w, g);
      w.write_variant(0);  // kind: capability interest
      put_sized(w, g.audience);
      put_sized(w, g.interest_digest.bytes);
      put_duration(w, g.interval);
      put_duration(w, g.ttl);
      break;
  }
  if (is_org_bound()) put_membership(w, g.membership);
  return bounded_sensing_payload(std::move(out));
}

Result<SensingFrame, SensingDecodeError> SensingFrame::decode(ByteSpan payload) {
  // Runs before the reader exists, so an oversized payload is refused without parsing any of it.
  ZEV_TRY(check_sensing_payload_size(payload));
  CompactReader r(payload);
  auto f = read_sensing_frame(r);
  if (!f.ok()) return err(malformed_sensing_payload(payload.size(), std::move(f).error()));
  return std::move(f).value();
}

}  // namespace zev
