/*
 * Carries a standalone link's redemption over RPC, from the device's signed request to the
 * issuer's grant. The device proves its identity if its current session lacks a proof, signs the
 * request, sends it and parses the reply. On the issuer, the handler reads the caller's proven
 * entity from the node, then judges the request on the blocking pool. Judging checks the request
 * itself before it takes the ledger lock, then claims the invite and mints a grant or recovers a
 * recorded one. Grants start with a kind byte, which the minting and reading code must agree on.
 */
#include "sdk/enrollment/standalone.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/identity/credential_bundle.h"
#include "core/identity/identity_prover.h"
#include "core/org/owner_audience.h"
#include "core/rpc/call_rpc.h"
#include "platform/hex_id.h"
#include "core/rpc/rpc_reply.h"
#include "core/zori/channel_state.h"
#include "core/zori/node.h"
#include "core/zori/peer_session.h"
#include "core/zori/session_tables.h"
#include "core/zori/subnet_error.h"
#include "sdk/enrollment/redeem.h"
#include "platform/le_codec.h"
#include "platform/random.h"
#include "platform/runtime.h"
#include "platform/saturating.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {
namespace {

constexpr uint8_t kStandaloneTag[4] = {'R', 'M', 'S', 'J'};
// Tag 4, length 4, device 32, issuer node 8, time 8, nonce 16 and signature 64 add up to 136.
constexpr size_t kStandaloneFixed = 136;  // everything but the invite
// The kind values are wire bytes. The reply reader rejects values above kGrantChannel and handles
// channel in its default case, so a new kind needs changes there as well.
constexpr uint8_t kGrantSubnet = 0;
constexpr uint8_t kGrantPending = 1;
constexpr uint8_t kGrantOrg = 2;
constexpr uint8_t kGrantChannel = 3;
constexpr uint16_t kStandaloneRefused = 2;
constexpr EnrollmentRefusal kStandaloneUnavailable = EnrollmentRefusal::ServiceUnavailable;

Bytes grant_of(uint8_t kind, ByteSpan rest) {
  Bytes out;
  out.reserve(1 + rest.size());
  out.push_back(kind);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// The link is exactly one relation, with its offer.
bool standalone_link_shape(const InviteRecord& invite) {
  // The size check must come first, since front() on an empty list is undefined.
  if (invite.relations.size() != 1) return false;
  switch (invite.relations.front()) {
    case InviteRelation::Subnet: return invite.subnet_offer.has_value();
    case InviteRelation::Org: return invite.org_offer.has_value();
    case InviteRelation::Channel: return invite.channel_offer.has_value();
    default: return false;
  }
}

// What the ledger records as issued: the grant without its kind byte, and
// for an org grant the certificate alone.
Bytes issuance_payload(const Bytes& grant) {
  // Offset 5 skips the kind byte and the u32 length. With a 156-byte certificate the payload is
  // bytes 5 to 160, so the audience flag and record never reach the ledger. An empty or short
  // grant gives an empty payload.
  if (grant.empty()) return {};
  if (grant.front() == kGrantOrg) {
    if (grant.size() < 5 + OrgMembershipCert::kSize) return {};
    return Bytes(grant.begin() + 5, grant.begin() + 5 + static_cast<ptrdiff_t>(OrgMembershipCert::kSize));
  }
  // For a channel this is exactly the encoded chain, which a later recovery puts the kind byte
  // back in front of.
  return Bytes(grant.begin() + 1, grant.end());
}

RpcResponse standalone_refusal(EnrollmentRefusal refusal) {
  std::string text = "subnet join refused: ";
  text += message(refusal);
  return rpc_reply(kStandaloneRefused, text);
}

// Not a coroutine: the job's captures are made in an ordinary frame.
asio::awaitable<Result<Result<Bytes, EnrollmentRefusal>, JoinError>> judge_on_pool(
    Runtime& runtime, std::shared_ptr<const StandaloneRedeemService> service, Bytes body, StandaloneCaller caller,
    uint64_t now) {
  // The job owns the body and a share of the service, so both outlive the handler's frame if need
  // be. The outer result tells whether the job ran, the inner one is the judgement.
  return runtime.spawn_blocking([service = std::move(service), body = std::move(body), caller, now] {
    return judge_standalone_redeem(*service, body, caller, now);
  });
}

// Held by the registration for every call, so a member coroutine's `this`
// stays valid.
class StandaloneRedeemRpcHandler final : public RpcHandler {
 public:
  // The node is held weakly, so a registered handler does not keep its own node alive.
  StandaloneRedeemRpcHandler(std::weak_ptr<ZoriNode> node, std::shared_ptr<const StandaloneRedeemService> service)
      : node_(std::move(node)), service_(std::move(service)) {}

  asio::awaitable<RpcHandlerResult> handle(RpcRequest request, RpcCallContext context) override {
    StandaloneCaller caller;
    {
      // The strong reference ends with this block, before the wait below, so a slow judgement does
      // not prolong the node's life. The job gets only the copied node id and entity.
      std::shared_ptr<ZoriNode> node = node_.lock();
      // The ledger is tested here because its clock is read right after this block.
      if (!node || !service_->ledger) co_return standalone_refusal(kStandaloneUnavailable);
      caller.own_node = node->node_id();
      caller.proven = session_entity(node->sessions(), context.from_node);
    }
    // One reading serves the skew check, the claim and the issue, so they cannot disagree about
    // the time.
    const uint64_t now = service_->ledger->now_unix();
    // The ledger flushes to disk under its lock: on the blocking pool, so a
    // slow disk holds no runtime worker.
    Runtime* runtime = Runtime::current();
    if (!runtime) co_return standalone_refusal(kStandaloneUnavailable);
    Bytes body(request.body.span().begin(), request.body.span().end());
    auto pending = judge_on_pool(*runtime, service_, std::move(body), caller, now);
    auto done = co_await std::move(pending);
    // This is a failure of the job itself; a refusal by the judge is handled two lines down.
    if (!done.ok()) co_return standalone_refusal(kStandaloneUnavailable);
    Result<Bytes, EnrollmentRefusal>& judged = *done;
    if (!judged.ok()) co_return standalone_refusal(judged.error());
    co_return rpc_reply(0, *judged);
  }

 private:
  std::weak_ptr<ZoriNode> node_;
  std::shared_ptr<const StandaloneRedeemService> service_;
};

}  // namespace

// Writes everything but the signature: 72 bytes plus the invite. The extra 64 reserved bytes let
// encode() append the signature without reallocating. A 100-byte invite gives a 172-byte body and
// a 236-byte record.
Bytes StandaloneJoinRequest::encode_body() const {
  Bytes out;
  out.reserve(72 + invite.size() + 64);
  LeWriter w(out);
  w.write_fixed(kStandaloneTag);
  w.write_u32(static_cast<uint32_t>(invite.size()));
  w.write_fixed(invite);
  w.write_fixed(device.bytes);
  w.write_u64(issuer_node);
  w.write_u64(issued_at);
  w.write_fixed(nonce);
  return out;
}

// Signer and verifier both rebuild this message from the fields, so any change to encode_body()
// also changes what is signed. The leading label keeps the signature from standing for a message
// of another purpose.
Bytes StandaloneJoinRequest::signing_message() const {
  Bytes out(kStandaloneJoinLabel.begin(), kStandaloneJoinLabel.end());
  const Bytes body = encode_body();
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes StandaloneJoinRequest::encode() const {
  Bytes out = encode_body();
  out.insert(out.end(), signature.begin(), signature.end());
  return out;
}

std::optional<StandaloneJoinRequest> StandaloneJoinRequest::decode(ByteSpan bytes) {
  // The 72-byte minimum covers the tag and length reads and keeps the subtraction of 64 below from
  // wrapping.
  if (bytes.size() < 72 || std::memcmp(bytes.data(), kStandaloneTag, 4) != 0) return std::nullopt;
  // Held in 64 bits so that adding 136 to a length near the u32 maximum cannot wrap.
  const uint64_t l = le::load32(bytes.data() + 4);
  // The total must match exactly: a length of 100 needs 236 bytes, and 235 or 237 are both
  // refused. An empty invite passes here at 136 bytes.
  if (l + 8 > bytes.size() - 64 || l + kStandaloneFixed != bytes.size()) return std::nullopt;
  const size_t n = static_cast<size_t>(l);
  StandaloneJoinRequest r;
  r.invite.assign(bytes.begin() + 8, bytes.begin() + 8 + static_cast<ptrdiff_t>(n));
  // The 128 bytes from here are covered by the exact size check: device at 0, issuer node at 32,
  // time at 40, nonce at 48, signature at 64.
  const uint8_t* p = bytes.data() + 8 + n;
  std::copy_n(p, 32, r.device.bytes.begin());
  r.issuer_node = le::load64(p + 32);
  r.issued_at = le::load64(p + 40);
  std::copy_n(p + 48, 16, r.nonce.begin());
  std::copy_n(p + 64, 64, r.signature.begin());
  return r;
}

}  // namespace zev

namespace zev {

// The first offer present decides, in the order channel, subnet, org. The ledger is not touched,
// so this can run with or without its lock; whatever the service lacks for the offer gives
// ServiceUnavailable.
Result<Bytes, EnrollmentRefusal> issue_standalone_grant(const StandaloneRedeemService& service,
                                                        const InviteRecord& invite, const EntityId& device,
                                                        const ClaimKey& claim, uint64_t now) {
  if (const auto& offer = invite.channel_offer) {
    // The first held token that matches the offer becomes the parent of the new chain, which the
    // channel signer extends to the device with the offer's rights.
    auto grant = std::find_if(service.channels.begin(), service.channels.end(),
                              [&](const PermissionToken& g) { return channel_membership_matches(g, *offer); });
    if (grant == service.channels.end() || !service.channel_signer) return err(kStandaloneUnavailable);
    auto chain = issue_channel_chain(*service.channel_signer, *grant, device, offer->rights, now);
    if (!chain.ok()) return err(kStandaloneUnavailable);
    return grant_of(kGrantChannel, chain->encode());
  }
  if (const auto& offer = invite.subnet_offer) {
    if (!service.subnet) return err(kStandaloneUnavailable);
    auto leaf = issue_delegated_leaf(*service.subnet, offer->authority, offer->scope, offer->topology_epoch,
                                     offer->rights, device, now);
    if (!leaf.ok()) return err(kStandaloneUnavailable);
    return grant_of(kGrantSubnet, leaf->encode());
  }
  if (const auto& org = invite.org_offer) {
    if (!service.org_stash) return err(kStandaloneUnavailable);
    // Org certificates are not minted here but looked up by claim, then checked against the
    // invite's org and this device before they go out.
    std::optional<OrgMembershipCert> cert = service.org_stash->cert_for(claim);
    if (!cert || !org_certificate_binds(*org, device, *cert)) return err(kStandaloneUnavailable);
    // The layout is kind, u32 length, certificate and flag: 1 + 4 + 156 + 1 = 162 bytes, or 259
    // when the 97-byte audience record follows.
    Bytes out{kGrantOrg};
    LeWriter w(out);
    w.write_u32(static_cast<uint32_t>(OrgMembershipCert::kSize));
    w.write_fixed(cert->encode());
    // An audience of another org is left out; its key is wiped on release.
    std::optional<OwnerAudienceCredential> audience = service.org_stash->audience_for(claim);
    if (audience && EntityId(audience->org) == *org) {
      w.write_u8(1);
      w.write_fixed(audience->encode().span());
    } else {
      w.write_u8(0);
    }
    return out;
  }
  // Reached when the invite carries none of the three offers.
  return err(EnrollmentRefusal::InvalidProof);
}

// The first failing check decides the refusal, so reordering the checks changes what callers see.
// Everything that needs no ledger state comes before the lock.
Result<Bytes, EnrollmentRefusal> judge_standalone_redeem(const StandaloneRedeemService& service, ByteSpan body,
                                                         const StandaloneCaller& caller, uint64_t now) {
  std::optional<StandaloneJoinRequest> request = StandaloneJoinRequest::decode(body);
  if (!request) return err(EnrollmentRefusal::InvalidProof);
  auto decoded = InviteRecord::decode(request->invite);
  if (!decoded.ok()) return err(EnrollmentRefusal::InvalidProof);
  const InviteRecord invite = std::move(decoded).value();
  // This precedes the time check, so a device below the floor hears Revoked even when its request
  // is also stale.
  if (invite.subnet_offer && service.floor_revokes && service.floor_revokes(*invite.subnet_offer, request->device)) {
    return err(EnrollmentRefusal::Revoked);
  }
  // Both ends are inclusive: at now = 1000000, times from 999700 to 1000300 pass. Saturating
  // addition keeps a huge issued_at from wrapping round into the window.
  if (request->issued_at > saturating_add(now, kStandaloneSkewSecs) ||
      now > saturating_add(request->issued_at, kStandaloneSkewSecs)) {
    return err(EnrollmentRefusal::Expired);
  }
  const Bytes signed_part = request->signing_message();
  // The key comes from the request, so this shows only that the key's holder signed it. The
  // comparison with caller.proven below ties that key to the session.
  if (!request->device.verify(signed_part, request->signature).ok()) return err(EnrollmentRefusal::InvalidProof);
  // The node id is under the signature, so a request made for one issuer is not accepted by
  // another.
  if (request->issuer_node != caller.own_node) return err(EnrollmentRefusal::InvalidProof);
  // A missing proof is answered differently from a proof of another entity, which the next check
  // refuses as BoundToAnotherClaim.
  if (!caller.proven) return err(kStandaloneUnavailable);
  if (*caller.proven != request->device) return err(EnrollmentRefusal::BoundToAnotherClaim);
  if (!standalone_link_shape(invite)) return err(EnrollmentRefusal::InvalidProof);
  // Only the invite and device go in, not the request's nonce or time, so a device repeating its
  // request arrives at the same claim.
  auto intent = RedemptionIntent::for_invite(invite, request->device);
  if (!intent.ok()) return err(EnrollmentRefusal::InvalidProof);
  const ClaimKey claim = claim_key(*intent);
  if (!service.ledger) return err(kStandaloneUnavailable);

  InviteService& ledger_service = *service.ledger;
  // Held from the lookup through claim and issue, so no other holder of this lock can change the
  // entry in between. It is a unique_lock because one path below releases it early.
  std::unique_lock lock(ledger_service.ledger_mu);
  EnrollmentLedger& ledger = ledger_service.ledger;
  if (ledger.issuer() != invite.issuer) return err(EnrollmentRefusal::InvalidProof);
  // Checked before claiming, so no new claim is added while the ledger is unsure of what reached
  // the disk.
  if (ledger.durability_uncertain()) return err(kStandaloneUnavailable);
  auto entry = std::find_if(ledger.entries().begin(), ledger.entries().end(),
                            [&](const LedgerEntry& e) { return e.nonce == invite.nonce; });
  // The nonce only finds the entry; the digest ties it to the whole invite, so a record with a
  // known nonce but other contents is refused.
  if (entry == ledger.entries().end() || entry->invite_digest != invite_digest(invite)) {
    return err(EnrollmentRefusal::InvalidProof);
  }
  auto claimed = ledger.claim(invite.nonce, claim, now);
  if (!claimed.ok()) return err(claimed.error().refusal_code());
  switch (claimed->kind) {
    case ClaimOutcome::Kind::Ready: {
      // The grant is made before it is recorded, and returned only once the ledger has accepted
      // it. If either step fails, the device gets a refusal and no grant.
      Result<Bytes, EnrollmentRefusal> grant = issue_standalone_grant(service, invite, request->device, claim, now);
      if (!grant.ok()) return grant;
      const Bytes payload = issuance_payload(*grant);
      auto issued = ledger.issue(invite.nonce, claim, payload, now);
      if (!issued.ok()) return err(issued.error().refusal_code());
      return grant;
    }
    case ClaimOutcome::Kind::AwaitingApproval: return Bytes{kGrantPending};
    case ClaimOutcome::Kind::AlreadyIssued: {
      if (!invite.channel_offer) {
        // Subnet and org links get a fresh grant without the ledger.
        lock.unlock();
        // Only locals and the shared service are used from here on, so the lock is not needed and
        // minting does not hold up other requests.
        return issue_standalone_grant(service, invite, request->device, claim, now);
      }
      // A channel link gets the recorded chain again instead of a newly minted one. It must still
      // decode before it is sent.
      auto recovered = ledger.recover(invite.nonce, claim, now);
      if (!recovered.ok()) return err(recovered.error().refusal_code());
      if (!TokenChain::decode(recovered->payload).ok()) return err(kStandaloneUnavailable);
      return grant_of(kGrantChannel, recovered->payload);
    }
  }
  return err(kStandaloneUnavailable);
}

std::shared_ptr<RpcHandler> standalone_redeem_handler(std::weak_ptr<ZoriNode> node,
                                                      std::shared_ptr<const StandaloneRedeemService> service) {
  return std::make_shared<StandaloneRedeemRpcHandler>(std::move(node), std::move(service));
}

Result<ServeHandle, ServeError> serve_standalone_redeem(const std::shared_ptr<ZoriNode>& node,
                                                        std::shared_ptr<const StandaloneRedeemService> service) {
  return serve_rpc(node, std::string(kStandaloneRedeemService), standalone_redeem_handler(node, std::move(service)));
}

Result<StandaloneOutcome, std::string> read_standalone_reply(ByteSpan body) {
  const std::string malformed = "malformed standalone subnet reply";
  const std::string malformed_org = "malformed org membership reply";
  // With larger kinds rejected here, the default case below can only be a channel grant.
  if (body.empty() || body[0] > kGrantChannel) return err(malformed);
  ByteSpan rest = body.subspan(1);
  StandaloneOutcome out;
  switch (body[0]) {
    case kGrantSubnet: {
      auto set = SubnetCredentialSet::decode(rest);
      if (!set.ok()) return err("subnet credentials: " + std::string(subnet_error_name(set.error())));
      out.kind = StandaloneOutcome::Kind::Subnet;
      out.subnet = std::move(set).value();
      return out;
    }
    case kGrantPending:
      // A pending reply is the kind byte alone; trailing bytes make it malformed.
      if (!rest.empty()) return err(malformed);
      out.kind = StandaloneOutcome::Kind::Pending;
      return out;
    case kGrantOrg: {
      if (body.size() < 5) return err(malformed_org);
      const uint64_t n = le::load32(body.data() + 1);
      // The rest excludes the kind byte, so 4 + n is the length field plus the certificate. For n
      // = 156 the body must hold at least 161 bytes.
      if (4 + n > rest.size()) return err(malformed_org);
      if (n != OrgMembershipCert::kSize) return err(std::string("org membership certificate: invalid wire format"));
      auto cert = OrgMembershipCert::decode(body.subspan(5, OrgMembershipCert::kSize));
      if (!cert.ok()) return err("org membership certificate: " + cert.error());
      ByteSpan after = body.subspan(5 + OrgMembershipCert::kSize);
      // The audience flag is required even when no audience follows.
      if (after.empty()) return err(malformed_org);
      if (after[0] == 0 && after.size() == 1) {
        // no audience
      } else if (after[0] == 1 && after.size() == 1 + OwnerAudienceCredential::kSize &&
                 OwnerAudienceCredential::decode(after.subspan(1)).ok()) {
        // Decoding above only validates the record; the raw bytes are what the outcome keeps.
        out.audience = Bytes(after.begin() + 1, after.end());
      } else {
        return err(malformed_org);
      }
      out.kind = StandaloneOutcome::Kind::Org;
      out.cert = *cert;
      return out;
    }
    default: {
      auto chain = TokenChain::decode(rest);
      if (!chain.ok()) return err("channel chain: " + message(chain.error()));
      out.kind = StandaloneOutcome::Kind::Channel;
      out.chain = Bytes(rest.begin(), rest.end());
      return out;
    }
  }
}

// Only the two lost-link kinds get their own wording with the node id in hex; other kinds keep the
// error's own message.
std::string standalone_call_failure(const RpcCallError& e) {
  switch (e.kind) {
    case RpcCallError::Kind::SessionReplaced:
      return "the link to node " + hex_u64(e.target) +
             " was lost while the request waited for its answer, and again after it was sent once more";
    case RpcCallError::Kind::TargetLost:
      return "the link to node " + hex_u64(e.target) + " was lost while the request waited for its answer (" +
             e.text + ")";
    default:
      return e.message();
  }
}

// The device keypair is taken by reference and used after the first suspension, so it must outlive
// the coroutine. The node and invite are held by value.
asio::awaitable<Result<StandaloneOutcome, std::string>> request_standalone_membership(
    std::shared_ptr<ZoriNode> node, const EntityKeypair& device, Bytes invite, NodeId issuer_node,
    Duration timeout) {
  // The issuer reads the entity proven on the current session: a proof made
  // on it already stands, and another would cost a round trip.
  std::shared_ptr<PeerSession> session = node->sessions().session_of(issuer_node);
  // The proof is stored with the session id it was made on, so one from an earlier session does
  // not count. Without a session this is false and a proof is made.
  const bool proven_here =
      session && node->prover_tables()->proven_verifiers.get(issuer_node) == session->session_id();
  // Drops the reference before the waits below, so this coroutine does not keep an old session
  // alive.
  session.reset();
  if (!proven_here) {
    auto proving = node->prove_identity(issuer_node);
    Status<AdapterError> proven = co_await std::move(proving);
    if (!proven.ok()) co_return err("proving this device's identity to the issuer: " + proven.error().message());
  }
  StandaloneJoinRequest request;
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(node->clock().wall_now().time_since_epoch()).count();
  // A wall clock before 1970 is sent as 0 instead of wrapping to a huge unsigned value.
  request.issued_at = secs > 0 ? static_cast<uint64_t>(secs) : 0;
  if (!try_random_bytes(request.nonce).ok()) co_return err(std::string("enrollment service unavailable"));
  request.invite = std::move(invite);
  request.device = device.entity_id();
  request.issuer_node = issuer_node;
  // Signed last, because the signature covers all the fields set above.
  request.signature = device.sign(request.signing_message());
  RpcCallOptions options;
  // The timeout starts here, so time spent proving the identity does not count against it.
  options.deadline = saturating_add(node->clock().now(), timeout);
  // The issuer answers a repeated request of the same claim as the first.
  options.idempotent = true;
  SharedBytes body = SharedBytes::copy_of(request.encode());
  // The node is moved into the call, so its clock had to be read before this.
  auto pending = call_rpc(std::move(node), issuer_node, std::string(kStandaloneRedeemService), std::move(body),
                          std::move(options));
  Result<RpcResponse, RpcCallError> called = co_await std::move(pending);
  if (!called.ok()) co_return err(standalone_call_failure(called.error()));
  co_return read_standalone_reply(called->body.span());
}

}  // namespace zev
