/*
 * Runs the client side of subnet admission as coroutines. Admission takes two round trips, a
 * challenge request and then a signed presentation that echoes the challenge; release takes one.
 * Each trip registers a random request id in the shared pending replies, sends the encoded leg and
 * waits on that slot. Admission gives each trip half the budget, while release gives its single
 * trip all of it.
 */
#include "core/subnet/admission_client.h"

#include <cstring>

#include "platform/random.h"
#include "platform/timeout.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {

namespace {

using Leg = SubnetAdmissionLeg;

// Unregisters the leg's request id however the leg ends.
struct PendingGuard {
  PendingAdmissionReplies& replies;
  uint64_t id;
  ~PendingGuard() { replies.remove(id); }
};

// One leg with budget L: a fresh request id, up to three sends of the same
// bytes, each followed by a wait of L/3.
asio::awaitable<Result<Leg, SubnetAdmissionError>> run_leg(Duration budget, SubnetClientHost& host,
                                                           PendingAdmissionReplies& replies,
                                                           NodeId verifier, Leg leg) {
  ByteArray<8> raw{};
  if (auto s = try_random_bytes(raw); !s.ok()) {
    co_return err(SubnetAdmissionError::transport("nonce: " + std::string(std::strerror(s.error()))));
  }
  uint64_t id = 0;
  // Reads the random bytes as little-endian, so raw[7] ends up as the top byte.
  for (int i = 7; i >= 0; --i) id = (id << 8) | raw[static_cast<size_t>(i)];
  // Must run before encode(), because the id is part of the bytes sent. It overwrites whatever id
  // the caller left in the leg.
  std::visit([id](auto& v) { v.request_id = id; }, leg.value);
  const Bytes bytes = leg.encode();
  // Registered before the first send, so a fast reply already finds its slot.
  auto slot = replies.register_leg(id, verifier);
  // Declared after slot and therefore destroyed first: the id is unregistered before the slot goes
  // away.
  PendingGuard guard{replies, id};
  // With an admission budget of 6 s, each leg gets 3 s and each wait 1 s. The deadline is set
  // after the send returns, so time spent in send_leg is not counted.
  const Duration wait = budget / 3;
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto sent = co_await host.send_leg(verifier, bytes);
    // A failed send ends the leg at once; only a wait that runs out leads to another attempt.
    if (!sent.ok()) co_return err(SubnetAdmissionError::transport(sent.error()));
    auto deadline = saturating_add(host.clock().now(), wait);
    auto got = co_await with_deadline(host.clock(), deadline, slot.recv());
    // The id and slot stay the same across attempts, so a late answer to an earlier send is still
    // taken by a later wait.
    if (!got.ok()) continue;  // this attempt's wait ran out
    // Two results are nested here: the outer one is the deadline, the inner one the reply channel.
    if (!got->ok()) co_return err(SubnetAdmissionError::transport("reply channel closed"));
    co_return std::move(**got);
  }
  co_return err(SubnetAdmissionError{SubnetAdmissionError::Kind::NoReply, 0, {}});
}

}  // namespace

std::string SubnetAdmissionError::message() const {
  switch (kind) {
    case Kind::Refused: {
      // A code with no known error is reported as "unknown" instead of failing.
      auto e = subnet_error_from_code(code);
      return "subnet admission refused: subnet:" +
             std::string(e ? subnet_error_name(*e) : std::string_view("unknown"));
    }
    case Kind::Transport: return "subnet admission: " + text;
    case Kind::NoSession: return "no session to the verifier";
    case Kind::NoReply: return "no admission reply from the verifier";
  }
  return "subnet admission: unknown";
}

asio::awaitable<Status<SubnetAdmissionError>> request_subnet_admission(
    Duration budget, SubnetClientHost& host, PendingAdmissionReplies& replies,
    const EntityKeypair& own, SubnetCredentialSet credentials, NodeId verifier,
    EntityId authority, SubnetId subnet, uint8_t rights) {
  if (!host.is_peer(verifier)) {
    co_return err(SubnetAdmissionError{SubnetAdmissionError::Kind::NoSession, 0, {}});
  }
  const Duration half = budget / 2;
  auto first = co_await run_leg(half, host, replies, verifier, Leg{Leg::ChallengeRequest{}});
  if (!first.ok()) co_return err(std::move(first).error());
  const auto* challenge = std::get_if<Leg::AdmissionChallenge>(&first->value);
  if (!challenge) {
    // The verifier may refuse at this stage with an outcome in place of a challenge. An admitted
    // outcome is not accepted here, since nothing has been presented yet.
    const auto* o = std::get_if<Leg::AdmissionOutcome>(&first->value);
    if (o && o->code != kAdmitted) co_return err(SubnetAdmissionError::refused(o->code));
    co_return err(SubnetAdmissionError::transport("unexpected reply"));
  }
  if (own.is_read_only()) co_return err(SubnetAdmissionError::transport("invalid_signature"));

  Leg::Presentation p;
  // The credentials travel outside the signed body and are tied to it by this digest, which has to
  // be computed before they are moved into the presentation below.
  p.body.credential_digest = credential_set_digest(credentials);
  p.body.session = challenge->session;
  p.body.verifier = challenge->verifier;
  p.body.challenge = challenge->challenge;
  p.body.authority = authority;
  p.body.subnet = subnet;
  p.body.rights = rights;
  // Signing comes after every body field is set; a field changed later would not match the
  // signature.
  if (!p.body.sign(own).ok()) co_return err(SubnetAdmissionError::transport("signature operation failed"));
  p.credentials = std::move(credentials);

  auto second = co_await run_leg(half, host, replies, verifier, Leg{std::move(p)});
  if (!second.ok()) co_return err(std::move(second).error());
  const auto* o = std::get_if<Leg::AdmissionOutcome>(&second->value);
  if (!o) co_return err(SubnetAdmissionError::transport("unexpected reply"));
  if (o->code != kAdmitted) co_return err(SubnetAdmissionError::refused(o->code));
  co_return Status<SubnetAdmissionError>{};
}

asio::awaitable<Result<bool, SubnetAdmissionError>> release_subnet_admission(
    Duration budget, SubnetClientHost& host, PendingAdmissionReplies& replies, EntityId authority,
    SubnetId subnet, NodeId verifier) {
  if (!host.is_peer(verifier)) {
    co_return err(SubnetAdmissionError{SubnetAdmissionError::Kind::NoSession, 0, {}});
  }
  auto reply = co_await run_leg(budget, host, replies, verifier,
                                Leg{Leg::AdmissionRelease{0, authority, subnet}});
  if (!reply.ok()) co_return err(std::move(reply).error());
  const auto* ack = std::get_if<Leg::ReleaseAck>(&reply->value);
  if (!ack) co_return err(SubnetAdmissionError::transport("unexpected reply"));
  // A false value is still a successful release call: the verifier acknowledged it but reported
  // nothing removed.
  co_return ack->removed;
}

}  // namespace zev
