// What a delegated tool call carries beside its request: the token chain and
// the 80-byte envelope, checked by the gate of a provider whose root and
// clock are fixed. Input: u16 chain length, the chain, then the envelope;
// whatever follows is the request body.
#include <algorithm>

#include "core/identity/delegation_gate.h"
#include "fuzz/fuzz_support.h"
#include "platform/clock.h"
#include "platform/le_codec.h"

using namespace zev;

namespace {

constexpr uint64_t kGateNow = 1'700'000'000;

EntityId gate_root() {
  ByteArray<32> seed{};
  seed.fill(1);
  static const EntityId root = EntityKeypair::from_secret(seed).entity_id();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  ByteSpan in(data, size);
  const size_t chain_len = std::min<size_t>(le::load16(data), size - 2);
  ByteSpan chain = in.subspan(2, chain_len);
  ByteSpan rest = in.subspan(2 + chain_len);
  const size_t envelope_len = std::min(rest.size(), kDelegationEnvelopeSize);
  ByteSpan envelope = rest.first(envelope_len);
  ByteSpan body = rest.subspan(envelope_len);
  ManualClock clock{Instant{}, WallTime{std::chrono::seconds(kGateNow)}};
  DelegationGate gate(gate_root(), clock);
  auto first = gate.verify("echo", body, chain, envelope);
  if (!first.ok()) {
    (void)first.error().message();
    return 0;
  }
  // An admitted call is never admitted twice.
  auto second = gate.verify("echo", body, chain, envelope);
  if (second.ok() || second.error().kind != DelegationError::Kind::Replayed) __builtin_trap();
  return 0;
}
