/*
 * Encodes and decodes signed admin and ICE commits, builds the byte strings that operators sign,
 * and describes refusals as kinds and messages. Signing and checking must both derive their input
 * from the signing-bytes functions, since one differing byte makes a signature fail. Those strings
 * are separate from the wire encoding: they start with a domain prefix, fix the time at eight
 * bytes and leave out operator ids and signatures. Field order is part of both formats.
 */
#include "core/redozu/signed_commit.h"

#include "platform/le_codec.h"

namespace zev {

namespace {

// The explicit length keeps the trailing NUL, which a view built from the plain literal would
// drop: 19 characters plus the NUL make 20. The differing prefixes keep a signature for one commit
// type from matching the other.
constexpr std::string_view kAdminDomain{"zez.redozu.admin.v1\0", 20};
constexpr std::string_view kIceDomain{"zez.redozu.ice.v1\0", 18};

// Fixed width whatever the value: 1 is appended as 01 followed by seven zero bytes.
void append_u64_le(Bytes& out, uint64_t v) {
  const ByteArray<8> b = le::bytes64(v);
  out.insert(out.end(), b.begin(), b.end());
}

}  // namespace

void encode(CompactWriter& w, const OperatorSignature& v) {
  w.put(v.operator_id);
  w.put(v.signature);
}

// Reads in the order `encode` writes. A failure returns at once and may leave `v` partly filled,
// so callers should use it only on success; the other decoders behave alike.
Status<CodecError> decode(CompactReader& r, OperatorSignature& v) {
  ZEV_TRY(r.get(v.operator_id, "operator_id"));
  return r.get(v.signature, "signature");
}

void encode(CompactWriter& w, const SignedAdminCommit& v) {
  encode_admin_event(w, v.event);
  w.put(v.operator_id);
  w.put(v.signature);
  w.put(v.issued_at_ms);
}

Status<CodecError> decode(CompactReader& r, SignedAdminCommit& v) {
  ZEV_TRY(decode_admin_event(r, v.event));
  ZEV_TRY(r.get(v.operator_id, "operator_id"));
  ZEV_TRY(r.get(v.signature, "signature"));
  return r.get(v.issued_at_ms, "issued_at_ms");
}

void encode(CompactWriter& w, const SignedIceCommit& v) {
  // Signatures lead on the wire although they are made last. They are not part of the signed
  // bytes, so each operator can sign without seeing the others' signatures.
  w.put(v.signatures);
  encode_ice_proposal(w, v.proposal);
  w.put(v.issued_at_ms);
  w.put(v.blast_hash);
}

Status<CodecError> decode(CompactReader& r, SignedIceCommit& v) {
  ZEV_TRY(r.get(v.signatures, "signatures"));
  ZEV_TRY(decode_ice_proposal(r, v.proposal));
  ZEV_TRY(r.get(v.issued_at_ms, "issued_at_ms"));
  return r.get(v.blast_hash, "blast_hash");
}

Bytes admin_commit_signing_bytes(const AdminEvent& event, uint64_t issued_at_ms) {
  Bytes out(kAdminDomain.begin(), kAdminDomain.end());
  // Uses eight raw bytes, unlike the varint in the encoded commit, so the encoded record cannot be
  // reused as the signing input.
  append_u64_le(out, issued_at_ms);
  CompactWriter w(out);
  encode_admin_event(w, event);
  return out;
}

Bytes ice_commit_signing_bytes(const IceActionProposal& proposal, uint64_t issued_at_ms,
                               const ByteArray<32>& blast_hash) {
  Bytes out(kIceDomain.begin(), kIceDomain.end());
  append_u64_le(out, issued_at_ms);
  // The hash goes in raw with no length prefix, as its size is fixed at 32. Covering it ties each
  // signature to one simulation result: the same proposal with another hash needs new signatures.
  out.insert(out.end(), blast_hash.begin(), blast_hash.end());
  CompactWriter w(out);
  encode_ice_proposal(w, proposal);
  return out;
}

SignedAdminCommit sign_admin_commit(const EntityKeypair& op, AdminEvent event, uint64_t issued_at_ms) {
  SignedAdminCommit c;
  // Built before `event` is moved into the record below; in the other order the signature would
  // cover a moved-from event.
  const Bytes msg = admin_commit_signing_bytes(event, issued_at_ms);
  const Signature sig = op.sign(msg);
  c.event = std::move(event);
  c.operator_id = op.origin_hash();
  c.signature.assign(sig.begin(), sig.end());
  c.issued_at_ms = issued_at_ms;
  return c;
}

OperatorSignature sign_ice_commit(const EntityKeypair& op, const IceActionProposal& proposal, uint64_t issued_at_ms,
                                  const ByteArray<32>& blast_hash) {
  const Signature sig = op.sign(ice_commit_signing_bytes(proposal, issued_at_ms, blast_hash));
  // Returns just the id and signature. The caller must place the same proposal, time and hash in
  // the `SignedIceCommit`, or the signature will not match it.
  return OperatorSignature{op.origin_hash(), Bytes(sig.begin(), sig.end())};
}

IceRejection IceRejection::not_authorized(uint64_t op) {
  IceRejection r;
  r.kind = IceRejectionKind::NotAuthorized;
  r.operator_id = op;
  return r;
}

IceRejection IceRejection::signature_invalid(uint64_t op, std::string reason) {
  IceRejection r;
  r.kind = IceRejectionKind::SignatureInvalid;
  r.operator_id = op;
  r.reason = std::move(reason);
  return r;
}

IceRejection IceRejection::insufficient(uint64_t got, uint64_t required) {
  IceRejection r;
  r.kind = IceRejectionKind::InsufficientSignatures;
  r.got = got;
  r.required = required;
  return r;
}

IceRejection IceRejection::expired(uint64_t issued, uint64_t verified_at, uint64_t max_age) {
  IceRejection r;
  r.kind = IceRejectionKind::EnvelopeExpired;
  r.issued_ms = issued;
  r.verified_at_ms = verified_at;
  r.limit_ms = max_age;
  return r;
}

IceRejection IceRejection::from_future(uint64_t issued, uint64_t verified_at, uint64_t tolerance) {
  // Borrows the field layout of an expired envelope and then changes the kind, so `limit_ms`
  // carries the tolerance here instead of the maximum age.
  IceRejection r = expired(issued, verified_at, tolerance);
  r.kind = IceRejectionKind::EnvelopeFromFuture;
  return r;
}

IceRejection IceRejection::simulation_required() {
  IceRejection r;
  r.kind = IceRejectionKind::SimulationRequired;
  return r;
}

IceRejection IceRejection::cooldown(std::optional<uint64_t> target, uint64_t blocked_until, uint64_t observed) {
  IceRejection r;
  r.kind = IceRejectionKind::IceCooldownActive;
  r.target = target;
  r.blocked_until_ms = blocked_until;
  // The observed time shares the field that the envelope kinds use for their verification time.
  r.verified_at_ms = observed;
  return r;
}

std::string_view IceRejection::kind_string() const {
  switch (kind) {
    case IceRejectionKind::NotAuthorized: return "not_authorized";
    case IceRejectionKind::SignatureInvalid: return "signature_invalid";
    case IceRejectionKind::InsufficientSignatures: return "insufficient_signatures";
    case IceRejectionKind::EnvelopeExpired: return "envelope_expired";
    case IceRejectionKind::EnvelopeFromFuture: return "envelope_from_future";
    case IceRejectionKind::SimulationRequired: return "simulation_required";
    case IceRejectionKind::IceCooldownActive: return "ice_cooldown_active";
  }
  // Reached only by a value outside the enumerators, for which `message()` gives an empty string.
  // The switch has no default, so compilers can warn when a new kind is not handled.
  return "not_authorized";
}

std::string IceRejection::message() const {
  using std::to_string;
  switch (kind) {
    case IceRejectionKind::NotAuthorized:
      return "operator " + to_string(operator_id) + " is not registered in the cluster's operator policy";
    case IceRejectionKind::SignatureInvalid:
      return "operator " + to_string(operator_id) + " signature invalid: " + reason;
    case IceRejectionKind::InsufficientSignatures:
      return "insufficient signatures: got " + to_string(got) + ", required " + to_string(required);
    // All three figures are in milliseconds: issued 1000, verified at 9000 and limit 5000
    // describes an envelope 8000 ms old, 3000 over the limit.
    case IceRejectionKind::EnvelopeExpired:
      return "signed envelope expired \u2014 issued " + to_string(issued_ms) + " ms, verified at " +
             to_string(verified_at_ms) + " ms, max age " + to_string(limit_ms) + " ms";
    case IceRejectionKind::EnvelopeFromFuture:
      return "signed envelope is from the future \u2014 issued " + to_string(issued_ms) + " ms, verified at " +
             to_string(verified_at_ms) + " ms, future-skew tolerance " + to_string(limit_ms) + " ms";
    case IceRejectionKind::SimulationRequired:
      return "ICE commit rejected: simulate() must precede commit() (blast-radius hash is the "
             "simulation-required sentinel)";
    case IceRejectionKind::IceCooldownActive:
      // An absent target prints as "None" and target 7 as "Some(7)", which keeps the cluster-wide
      // cooldown distinct from one on target 0.
      return "ICE cooldown active: target " + (target ? "Some(" + to_string(*target) + ")" : std::string("None")) +
             " blocked until " + to_string(blocked_until_ms) + " ms (verifier observed " + to_string(verified_at_ms) +
             " ms)";
  }
  return {};
}

}  // namespace zev
