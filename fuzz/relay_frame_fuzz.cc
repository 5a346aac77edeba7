// Datagrams from a registered blind relay: the Data frame unwrap and the
// classification of the relay's other messages, through the receive path's
// own unwrap step.
#include "core/zori/inbound/relay_unwrap.h"
#include "fuzz/fuzz_support.h"
#include "wire/relay_frame.h"

using namespace zev;

namespace {

class CountingInbox : public RelayClientInbox {
 public:
  bool offer_control(BlindRelayType, ByteSpan message) override {
    seen += message.size();
    return true;
  }
  bool offer_incoming_open(const ByteArray<16>& id) override {
    seen += id[0];
    return true;
  }
  size_t seen = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const SocketAddr kRelay = SocketAddr::v4({192, 0, 2, 7}, 3478);
  static RelayRegistry* relays = [] {
    auto* r = new RelayRegistry();
    r->insert(kRelay, std::make_shared<CountingInbox>());
    return r;
  }();
  const ByteSpan bytes(data, size);
  (void)classify_blind_relay_message(bytes);
  auto out = unwrap_relay_datagram(SharedBytes::copy_of(bytes), PeerAddr::udp(kRelay), *relays);
  if (out && out->source.is_relayed() && out->bytes.size() + kRelayDataHeaderSize != size) {
    __builtin_trap();
  }
  return 0;
}
