/*
 * Renews a device's subnet leaf over RPC, with both ends of the exchange here. The device side,
 * renew_subnet_leaf, packs its original invite, a timestamp and a nonce into a signed
 * SubnetLeafRenewal, sends it and decodes the credential set that comes back. On the issuing node
 * the handler passes the body to judge_subnet_renewal, which decodes it, checks floors, clock and
 * signature, and compares it with the ledger under the ledger's lock. A fresh leaf is issued after
 * that lock is released, on the terms of the invite's own offer.
 */
#include "sdk/enrollment/renew.h"

#include <algorithm>
#include <cstring>

#include "core/rpc/call_rpc.h"
#include "core/rpc/rpc_reply.h"
#include "core/subnet/credential_verification.h"
#include "core/subnet/subnet_state.h"
#include "core/zori/node.h"
#include "platform/le_codec.h"
#include "platform/random.h"
#include "platform/saturating.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {
namespace {

constexpr uint8_t kRenewalTag[4] = {'R', 'M', 'S', 'R'};
// Tag 4, length 4, device 32, timestamp 8, nonce 16 and signature 64 make 128.
constexpr size_t kRenewalFixed = 128;  // everything but the invite
constexpr uint16_t kRenewalRefused = 2;

RpcResponse renewal_refusal(EnrollmentRefusal refusal) {
  std::string text = "renewal refused: ";
  text += message(refusal);
  return rpc_reply(kRenewalRefused, text);
}

// Held by the registration for every call, so a member coroutine's `this`
// stays valid.
class SubnetRenewalRpcHandler final : public RpcHandler {
 public:
  explicit SubnetRenewalRpcHandler(std::weak_ptr<const SubnetRenewalService> service)
      : service_(std::move(service)) {}

  asio::awaitable<RpcHandlerResult> handle(RpcRequest request, RpcCallContext) override {
    // The weak pointer is locked for each call, and the strong copy keeps the service alive until
    // the reply is built. The registration itself does not prolong the service's life.
    std::shared_ptr<const SubnetRenewalService> service = service_.lock();
    if (!service || !service->ledger) co_return renewal_refusal(EnrollmentRefusal::ServiceUnavailable);
    const uint64_t now = service->ledger->now_unix();
    Result<Bytes, EnrollmentRefusal> judged = judge_subnet_renewal(*service, request.body.span(), now);
    if (!judged.ok()) co_return renewal_refusal(judged.error());
    co_return rpc_reply(0, *judged);
  }

 private:
  std::weak_ptr<const SubnetRenewalService> service_;
};

}  // namespace

Bytes SubnetLeafRenewal::encode_body() const {
  Bytes out;
  // The body's fixed fields take 4 + 4 + 32 + 8 + 16 = 64 bytes; the second 64 leaves room for the
  // signature that encode() appends. The order of the writes must stay in step with decode().
  out.reserve(64 + invite.size() + 64);
  LeWriter w(out);
  w.write_fixed(kRenewalTag);
  w.write_u32(static_cast<uint32_t>(invite.size()));
  w.write_fixed(invite);
  w.write_fixed(device.bytes);
  w.write_u64(timestamp);
  w.write_fixed(nonce);
  return out;
}

Bytes SubnetLeafRenewal::signing_message() const {
  // The label goes in front of the signed bytes but is not sent, so both sides must use the same
  // one. It keeps a signature made for another purpose from passing as a renewal.
  Bytes out(kSubnetRenewalLabel.begin(), kSubnetRenewalLabel.end());
  const Bytes body = encode_body();
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes SubnetLeafRenewal::encode() const {
  Bytes out = encode_body();
  out.insert(out.end(), signature.begin(), signature.end());
  return out;
}

std::optional<SubnetLeafRenewal> SubnetLeafRenewal::decode(ByteSpan bytes) {
  // 72 is the 8-byte header plus the 64-byte signature. The test must come first: it keeps the
  // length read within the buffer and the subtraction of 64 below from wrapping.
  if (bytes.size() < 72 || std::memcmp(bytes.data(), kRenewalTag, 4) != 0) return std::nullopt;
  const uint64_t l = le::load32(bytes.data() + 4);
  // The length is widened to 64 bits, so adding 128 cannot overflow even for the largest u32. The
  // total must match exactly: L = 10 needs 138 bytes, and one byte more or less is refused.
  if (l + 8 > bytes.size() - 64 || l + kRenewalFixed != bytes.size()) return std::nullopt;
  const size_t n = static_cast<size_t>(l);
  SubnetLeafRenewal r;
  r.invite.assign(bytes.begin() + 8, bytes.begin() + 8 + static_cast<ptrdiff_t>(n));
  // From here the offsets are relative to the end of the invite: device at 0, timestamp at 32,
  // nonce at 40, signature at 56, ending at 120, which is the end of the record.
  const uint8_t* p = bytes.data() + 8 + n;
  std::copy_n(p, 32, r.device.bytes.begin());
  r.timestamp = le::load64(p + 32);
  std::copy_n(p + 40, 16, r.nonce.begin());
  std::copy_n(p + 56, 64, r.signature.begin());
  return r;
}

}  // namespace zev

namespace zev {

SubnetRenewalService::FloorCheck node_floor_check(std::weak_ptr<ZoriNode> node) {
  // The closure holds the node weakly, so a service that stores it does not keep the node alive.
  // With the node gone or without subnet state it reports no floor.
  return [node = std::move(node)](const SubnetOffer& offer, const EntityId& device) {
    std::shared_ptr<ZoriNode> n = node.lock();
    if (!n || !n->subnet_state()) return false;
    // A delegated leaf never clears a non-zero subject floor.
    return subject_floor_revokes(n->subnet_state()->floors, offer.authority.bytes, offer.topology_epoch, device,
                                 offer.scope, offer.rights, 0, true);
  };
}

// The order decides which refusal is given when several apply: a floor answers Revoked before the
// timestamp or signature is looked at. The signature is verified before the ledger lock is taken,
// so badly signed requests do not hold up other ledger users.
Result<Bytes, EnrollmentRefusal> judge_subnet_renewal(const SubnetRenewalService& service, ByteSpan body,
                                                      uint64_t now) {
  std::optional<SubnetLeafRenewal> renewal = SubnetLeafRenewal::decode(body);
  if (!renewal) return err(EnrollmentRefusal::InvalidProof);
  auto invite = InviteRecord::decode(renewal->invite);
  if (!invite.ok() || !invite->subnet_offer) return err(EnrollmentRefusal::InvalidProof);
  const SubnetOffer& offer = *invite->subnet_offer;
  if (service.floor_revokes && service.floor_revokes(offer, renewal->device)) {
    return err(EnrollmentRefusal::Revoked);
  }
  // Both directions are tested with additions that stop at the maximum instead of wrapping. At now
  // = 1000, timestamps 700 to 1300 pass; 699 fails because 1000 > 999, and 1301 fails because it
  // exceeds 1300.
  if (renewal->timestamp > saturating_add(now, kRenewalSkewSecs) ||
      now > saturating_add(renewal->timestamp, kRenewalSkewSecs)) {
    return err(EnrollmentRefusal::Expired);
  }
  const Bytes signed_part = renewal->signing_message();
  if (!renewal->device.verify(signed_part, renewal->signature).ok()) return err(EnrollmentRefusal::InvalidProof);
  if (!service.ledger) return err(EnrollmentRefusal::ServiceUnavailable);
  {
    InviteService& ledger_service = *service.ledger;
    std::lock_guard lock(ledger_service.ledger_mu);
    const EnrollmentLedger& ledger = ledger_service.ledger;
    if (ledger.issuer() != invite->issuer || ledger.durability_uncertain()) {
      return err(EnrollmentRefusal::InvalidProof);
    }
    auto entry = std::find_if(ledger.entries().begin(), ledger.entries().end(),
                              [&](const LedgerEntry& e) { return e.nonce == invite->nonce; });
    // The nonce finds the entry and the digest then ties it to the invite presented, so an altered
    // invite that reuses a recorded nonce is refused.
    if (entry == ledger.entries().end() || entry->invite_digest != invite_digest(*invite)) {
      return err(EnrollmentRefusal::InvalidProof);
    }
    auto claimed = ledger.issued_claim(invite->nonce);
    if (!claimed.ok()) {
      return err(claimed.error().kind == EnrollmentLedgerError::Kind::InvitationRevoked
                     ? EnrollmentRefusal::Revoked
                     : EnrollmentRefusal::InvalidProof);
    }
    // The signature proved that the sender holds the device key; this proves that the invite was
    // issued to that same device.
    if (*claimed != renewal->device) return err(EnrollmentRefusal::BoundToAnotherClaim);
  }
  if (!service.issuer) return err(EnrollmentRefusal::ServiceUnavailable);
  auto leaf = issue_delegated_leaf(*service.issuer, offer.authority, offer.scope, offer.topology_epoch,
                                   offer.rights, renewal->device, now);
  if (!leaf.ok()) return err(EnrollmentRefusal::ServiceUnavailable);
  return leaf->encode();
}

std::shared_ptr<RpcHandler> subnet_renewal_handler(std::weak_ptr<const SubnetRenewalService> service) {
  return std::make_shared<SubnetRenewalRpcHandler>(std::move(service));
}

Result<ServeHandle, ServeError> serve_subnet_renewal(const std::shared_ptr<ZoriNode>& node,
                                                     std::weak_ptr<const SubnetRenewalService> service) {
  return serve_rpc(node, std::string(kSubnetRenewalService), subnet_renewal_handler(std::move(service)));
}

// The device and invite are references, and an asio awaitable does not run until it is awaited or
// spawned. Callers must keep both alive until the request has been signed; they are not used after
// that.
asio::awaitable<Result<SubnetCredentialSet, std::string>> renew_subnet_leaf(std::shared_ptr<ZoriNode> node,
                                                                            NodeId target,
                                                                            const EntityKeypair& device,
                                                                            const InviteRecord& invite,
                                                                            Duration timeout) {
  SubnetLeafRenewal renewal;
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(node->clock().wall_now().time_since_epoch()).count();
  // A clock set before 1970 gives a negative count, which becomes 0 rather than wrapping to a huge
  // timestamp.
  renewal.timestamp = secs > 0 ? static_cast<uint64_t>(secs) : 0;
  if (!try_random_bytes(renewal.nonce).ok()) co_return err(std::string("enrollment service unavailable"));
  renewal.invite = invite.raw;
  renewal.device = device.entity_id();
  // Signing comes last because the signature covers the fields set above; changing one afterwards
  // would invalidate it.
  renewal.signature = device.sign(renewal.signing_message());
  RpcCallOptions options;
  // The deadline is worked out before the call below moves the node pointer away.
  options.deadline = saturating_add(node->clock().now(), timeout);
  SharedBytes body = SharedBytes::copy_of(renewal.encode());
  auto pending = call_rpc(std::move(node), target, std::string(kSubnetRenewalService), std::move(body),
                          std::move(options));
  Result<RpcResponse, RpcCallError> called = co_await std::move(pending);
  if (!called.ok()) co_return err(called.error().message());
  auto set = SubnetCredentialSet::decode(called->body.span());
  if (!set.ok()) {
    std::string text = "renewed credentials: subnet:";
    text += subnet_error_name(set.error());
    co_return err(std::move(text));
  }
  co_return std::move(set).value();
}

}  // namespace zev
