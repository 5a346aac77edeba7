// What peers send a sensing provider on 0x0C02, through the whole intake
// (gate, decode, pin, owner-root claim, scope, bounds, provider admission,
// relay step, release). Every frame the node sends reads back, and its own
// attestations verify under its identity; an unpinned or throttled sender
// changes nothing and gets no answer.
#include <cstdlib>

#include "core/sensing/attestation_signing.h"
#include "core/sensing/registration_intake.h"
#include "fuzz/sensing_arm_fixture.h"

using namespace zev;
using namespace zev::fuzz;

namespace {

struct Footprint {
  size_t rows = 0;
  uint64_t streams = 0;
  size_t sent = 0;
  friend bool operator==(const Footprint&, const Footprint&) = default;
};

Footprint footprint(SensingFuzzNode& n) {
  Footprint f;
  {
    std::lock_guard table(n.state->table_mu);
    f.rows = n.state->table.row_count();
  }
  std::lock_guard streams(n.state->streams_mu);
  f.streams = n.state->streams->live_count();
  f.sent = n.port->sent.size();
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SensingFuzzNode node;
  FuzzInput in(data, size);
  SensingOp op;
  for (int ops = 0; ops < 64 && next_sensing_op(in, node, op); ++ops) {
    const Footprint before = footprint(node);
    on_sensing_registration_payload(*node.state, sensing_peer(op.sender), op.events, node.now, 1'765'000'000);
    if ((op.sender == kPeerU || op.sender == kPeerT) && !(footprint(node) == before)) std::abort();
  }
  const EntityId own = sensing_keypair(kSensingNodeSeed)->entity_id();
  for (const SensingSent& f : node.port->sent) {
    if (f.subprotocol == subprotocol::kSensingRegistration) {
      if (!SensingFrame::decode(f.payload).ok()) std::abort();
    } else if (f.subprotocol == subprotocol::kSensingAttestation) {
      auto a = SensingAttestation::decode(f.payload);
      if (!a.ok() || !verify_attestation(*a, own).ok()) std::abort();
    } else {
      std::abort();
    }
  }
  return 0;
}
