// A target node's migration handler fed any messages: the first byte picks
// whether the input is a run of messages (u16 length, sender byte, bytes)
// or the flips applied to a well-formed snapshot of the one daemon the
// target can restore, delivered whole and then replayed into. Nothing may
// crash, the partial snapshots stay under their cap, and a restore leaves
// either a host with its record or neither.
#include <array>
#include <cstdlib>

#include "core/compute/migration_handler.h"
#include "fuzz/fuzz_support.h"
#include "platform/le_codec.h"

using namespace zev;

namespace {

constexpr NodeId kLocal = 0x10;
constexpr NodeId kPrincipal = 0x20;

struct EchoDaemon : HostedDaemon {
  std::string name() const override { return "echo"; }
  std::optional<Bytes> snapshot_state() override { return Bytes{1}; }
  Result<std::vector<Bytes>, DaemonHostError> process(const BufferedEvent& e) override {
    if (!e.payload.empty() && e.payload.span()[0] == 0xFF) return err(DaemonHostError::process_failed("refused"));
    return std::vector<Bytes>{Bytes(e.payload.span().begin(), e.payload.span().end())};
  }
};

struct EchoFactory : DaemonFactory {
  Result<std::shared_ptr<HostedDaemon>, DaemonHostError> restore(Bytes) override {
    return std::shared_ptr<HostedDaemon>(std::make_shared<EchoDaemon>());
  }
};

const EntityKeypair& identity() {
  static const EntityKeypair kIdentity = [] {
    std::array<uint8_t, kEntitySeedSize> seed{};
    seed.fill(0x42);
    return EntityKeypair::from_secret(seed);
  }();
  return kIdentity;
}

Bytes snapshot_bytes() {
  DaemonSnapshot s;
  s.entity_id = identity().entity_id();
  s.through_seq = 3;
  s.head = CausalLink{identity().origin_hash(), 0, 3, 9};
  s.state = Bytes{1, 2, 3};
  s.bindings_bytes = encode_bindings({ChannelBinding{7, "orders", Bytes{1}}});
  s.head_payload = Bytes{4};
  return s.to_bytes().value();
}

void check(MigrationHandler& h, DaemonRegistry& daemons) {
  const uint64_t o = identity().origin_hash();
  // A restored host always has its record until activation retires it.
  if (daemons.contains(o) && !h.target(o) && !h.activated(o)) std::abort();
  if (auto t = h.target(o); t && t->buffered_bytes > kMaxMigrationBufferedBytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ManualClock clock;
  auto daemons = std::make_shared<DaemonRegistry>(clock);
  auto factories = std::make_shared<DaemonFactoryRegistry>();
  factories->register_factory(identity().origin_hash(),
                              DaemonFactoryRegistration{std::make_shared<EchoFactory>(), std::nullopt,
                                                        make_keypair_handle(identity().clone())});
  MigrationHandler h(MigrationHandlerSettings{kLocal, PeerScope{}, size_t{1} << 20}, clock, daemons, factories);
  const ByteSpan in(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    for (size_t pos = 0; pos + 3 <= in.size();) {
      const size_t len = le::load16(in.data() + pos);
      const NodeId from = in[pos + 2] % 2 == 0 ? kPrincipal : in[pos + 2];
      pos += 3;
      const size_t take = std::min(len, in.size() - pos);
      (void)h.handle(in.subspan(pos, take), from);
      pos += take;
      clock.advance(std::chrono::seconds(from % 8 * 50));
      check(h, *daemons);
    }
    return 0;
  }
  // Flips: (u16 offset, xor byte) pairs over the snapshot, then the rest as
  // buffered event payloads.
  Bytes snap = snapshot_bytes();
  size_t pos = 0;
  const size_t flips = in.empty() ? 0 : in[0] % 8;
  pos = 1;
  for (size_t i = 0; i < flips && pos + 3 <= in.size(); ++i, pos += 3) {
    snap[le::load16(in.data() + pos) % snap.size()] ^= in[pos + 2];
  }
  const uint64_t o = identity().origin_hash();
  MigrationMessage chunk{o, MigrationMessage::SnapshotReady{3, 0, 1, snap}};
  (void)h.handle(chunk.encode().value(), kPrincipal);
  check(h, *daemons);
  MigrationMessage::BufferedEvents events;
  uint64_t seq = 4;
  for (; pos < in.size(); ++pos) {
    events.events.push_back(BufferedEvent{CausalLink{in[pos], 0, seq, 0}, SharedBytes::copy_of(in.subspan(pos, 1)), 0});
    seq += in[pos] % 3 == 0 ? 2 : 1;
  }
  (void)h.handle(MigrationMessage{o, std::move(events)}.encode().value(), kPrincipal);
  check(h, *daemons);
  (void)h.handle(MigrationMessage{o, MigrationMessage::ActivateTarget{}}.encode().value(), kPrincipal);
  check(h, *daemons);
  return 0;
}
