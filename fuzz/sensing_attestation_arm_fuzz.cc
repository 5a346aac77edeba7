// What peers send a relay on 0x0C03 for a key registrant R holds there
// (upstream provider P), through the whole intake (stream gate, decode,
// justification, pin, signature, refusal bounds, equivocation guard, epoch,
// stores, forwarding). Any peer may pass on what P signed; what goes on to
// R is a received event byte for byte and verifies under P's pinned
// identity, and an upstream release decodes.
#include <algorithm>
#include <cstdlib>

#include "core/sensing/attestation_intake.h"
#include "core/sensing/attestation_signing.h"
#include "fuzz/sensing_arm_fixture.h"

using namespace zev;
using namespace zev::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SensingFuzzNode node;
  const SensingInterest interest = sensing_fuzz_interest();
  const NodeId p = sensing_peer(kPeerP), r = sensing_peer(kPeerR);
  const SensingKey key{interest.capability, interest.digest(), p};
  {
    std::lock_guard table(node.state->table_mu);
    (void)node.state->table.upsert_holder(key, HolderId::peer(r), WideDuration::from_secs(1),
                                          WideDuration::from_secs(30), interest.audience, node.now);
    std::lock_guard delivery(node.state->delivery_mu);
    node.state->delivery.ensure_holder_record(key, HolderId::peer(r), node.now);
  }
  const EntityId p_id = sensing_keypair(kSensingPeerSeeds[kPeerP])->entity_id();
  FuzzInput in(data, size);
  SensingOp op;
  for (int ops = 0; ops < 64 && next_sensing_op(in, node, op); ++ops) {
    const size_t sent_before = node.port->sent.size();
    on_sensing_attestation_payload(*node.state, sensing_peer(op.sender), op.stream, op.events, node.now);
    for (size_t i = sent_before; i < node.port->sent.size(); ++i) {
      const SensingSent& f = node.port->sent[i];
      if (f.subprotocol == subprotocol::kSensingRegistration) {
        if (f.dest != p || !SensingFrame::decode(f.payload).ok()) std::abort();
        continue;
      }
      const bool received = std::any_of(op.events.begin(), op.events.end(), [&](ByteSpan e) {
        return std::equal(e.begin(), e.end(), f.payload.begin(), f.payload.end());
      });
      if (f.subprotocol != subprotocol::kSensingAttestation || f.dest != r || !received) std::abort();
      auto a = SensingAttestation::decode(f.payload);
      if (!a.ok() || !verify_attestation(*a, p_id).ok()) std::abort();
    }
  }
  return 0;
}
