/*
 * Converts an admission proof to and from its header bytes and computes the digests that tie its
 * signature to one call. The service and request digests go into OrgCallBinding::make; transcript
 * lays the binding out as fixed bytes and call_digest hashes them. The caller signs that digest
 * and verify checks it, so both sides must fill an identical binding for a call to pass. verify
 * covers the caller's signature alone, not those carried inside the certificate and grants.
 */
#include "core/org/org_admission_proof.h"

#include <cstring>

#include "platform/blake3.h"
#include "platform/compact_codec.h"
#include "platform/ed25519.h"
#include "platform/le_codec.h"

namespace zev {
namespace {

// Stops at the first violation, in the order service, header count, each header's name then value,
// body. A size equal to its limit passes.
Status<RpcCodecError> check_request_bounds(const RpcRequest& r) {
  if (r.service.size() > kRpcMaxServiceLen) {
    return err(RpcCodecError::too_long(r.service.size(), kRpcMaxServiceLen, "service"));
  }
  if (r.headers.size() > kRpcMaxHeaders) {
    return err(RpcCodecError::too_long(r.headers.size(), kRpcMaxHeaders, "headers"));
  }
  for (const auto& h : r.headers) {
    if (h.name.size() > kRpcMaxHeaderNameLen) {
      return err(RpcCodecError::too_long(h.name.size(), kRpcMaxHeaderNameLen, "header name"));
    }
    if (h.value.size() > kRpcMaxHeaderValueLen) {
      return err(
          RpcCodecError::too_long(h.value.size(), kRpcMaxHeaderValueLen, "header value"));
    }
  }
  if (r.body.size() > kRpcMaxBodyLen) {
    return err(RpcCodecError::too_long(r.body.size(), kRpcMaxBodyLen, "body"));
  }
  return {};
}

}  // namespace

Bytes OrgAdmissionProof::encode() const {
  Bytes out;
  CompactWriter w(out);
  w.write_bytes(membership.encode());
  w.write_bytes(dispatcher_grant.encode());
  // An absent grant is the single byte 0 with nothing behind it, so decode goes straight on to the
  // expiry.
  w.write_u8(capability_grant ? 1 : 0);
  if (capability_grant) w.write_bytes(capability_grant->encode());
  w.write_u64(expires_at);
  w.write_bytes(signature);
  return out;
}

std::optional<OrgAdmissionProof> OrgAdmissionProof::decode(ByteSpan value) {
  // The cap is applied before any parsing, so an oversized header costs no record decoding.
  if (value.size() > kMaxOrgAdmissionHeaderLen) return std::nullopt;
  CompactReader r(value);
  OrgAdmissionProof p;
  auto cert = r.read_byte_view();
  if (!cert.ok() || cert->size() != OrgMembershipCert::kSize) return std::nullopt;
  p.membership = *OrgMembershipCert::decode(*cert);
  auto grant = r.read_byte_view();
  if (!grant.ok()) return std::nullopt;
  auto dispatcher = OrgDispatcherGrant::decode(*grant);
  if (!dispatcher.ok()) return std::nullopt;
  p.dispatcher_grant = *dispatcher;
  auto presence = r.read_u8();
  if (!presence.ok() || *presence > 1) return std::nullopt;
  if (*presence == 1) {
    auto cap = r.read_byte_view();
    if (!cap.ok()) return std::nullopt;
    auto decoded = OrgCapabilityGrant::decode(*cap);
    if (!decoded.ok()) return std::nullopt;
    p.capability_grant = *decoded;
  }
  auto expires = r.read_u64();
  if (!expires.ok()) return std::nullopt;
  p.expires_at = *expires;
  auto sig = r.read_byte_view();
  // The copy below reads exactly 64 bytes, so the length has to be checked first.
  if (!sig.ok() || sig->size() != 64) return std::nullopt;
  std::memcpy(p.signature.data(), sig->data(), 64);
  return p;
}

ByteArray<32> OrgAdmissionProof::replay_key() const { return blake3(signature); }

ByteArray<32> org_service_digest(std::string_view service) {
  return org_capability_digest("zrpc:" + std::string(service));
}

Result<ByteArray<32>, RpcCodecError> org_request_digest(const RpcRequest& request) {
  ZEV_TRY(check_request_bounds(request));
  RpcRequest stripped;
  stripped.service = request.service;
  stripped.deadline_ns = request.deadline_ns;
  stripped.flags = request.flags;
  stripped.body = request.body;
  // The caller hashes before its proof header exists, the receiver hashes with it attached;
  // dropping it here gives both the same digest. The other headers keep their order.
  for (const auto& h : request.headers) {
    if (h.name != kOrgAdmissionHeader) stripped.headers.push_back(h);
  }
  ZEV_TRY(check_request_bounds(stripped));
  Bytes wire;
  wire.reserve(stripped.encoded_size());
  ZEV_TRY(stripped.encode(wire));
  return blake3_derive_key("zez-org-rpc-request-v1", wire);
}

OrgCallBinding OrgCallBinding::make(const OrgAdmissionProof& proof, const OrgId& provider_org,
                                    const EntityId& provider, uint64_t call_id,
                                    const ByteArray<32>& service_digest,
                                    const ByteArray<32>& request_digest) {
  OrgCallBinding b;
  b.acting_org = proof.dispatcher_grant.org;
  b.caller = proof.membership.member_entity_id;
  b.provider_org = provider_org;
  b.provider = provider;
  b.call_id = call_id;
  b.service_digest = service_digest;
  b.expires_at = proof.expires_at;
  b.certificate_digest = blake3(proof.membership.encode());
  b.dispatcher_digest = blake3(proof.dispatcher_grant.encode());
  // Without a grant the digest stays zero, so adding or removing a grant changes the transcript
  // and invalidates the signature.
  if (proof.capability_grant) b.capability_grant_digest = blake3(proof.capability_grant->encode());
  b.request_digest = request_digest;
  return b;
}

// Fields sit at fixed offsets with no gaps or length prefixes: call_id fills 128 to 135, the
// service digest starts at 136, and the request digest ends at 272 + 32 = 304, the full size.
// Moving a field changes what is signed, so both sides must change together.
ByteArray<OrgCallBinding::kTranscriptSize> OrgCallBinding::transcript() const {
  ByteArray<kTranscriptSize> t{};
  uint8_t* p = t.data();
  std::memcpy(p, acting_org.data(), 32);
  std::memcpy(p + 32, caller.data(), 32);
  std::memcpy(p + 64, provider_org.data(), 32);
  std::memcpy(p + 96, provider.bytes.data(), 32);
  le::store64(p + 128, call_id);
  std::memcpy(p + 136, service_digest.data(), 32);
  le::store64(p + 168, expires_at);
  std::memcpy(p + 176, certificate_digest.data(), 32);
  std::memcpy(p + 208, dispatcher_digest.data(), 32);
  std::memcpy(p + 240, capability_grant_digest.data(), 32);
  std::memcpy(p + 272, request_digest.data(), 32);
  return t;
}

ByteArray<32> OrgCallBinding::call_digest() const {
  return blake3_derive_key("zez-org-call-v1", transcript());
}

// The key is the binding's own caller field. With a binding from make that is the certificate's
// member, so the signature must come from that member's key.
bool OrgCallBinding::verify(const ByteArray<64>& signature) const {
  return ed25519_verify(caller, call_digest(), signature).ok();
}

}  // namespace zev
