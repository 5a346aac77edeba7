// Datagrams from a registered blind relay: the message decoder with its
// re-encoding, and the receive path's own unwrap step.
#include <algorithm>

#include "core/zori/inbound/relay_unwrap.h"
#include "fuzz/fuzz_support.h"
#include "wire/relay_frame.h"

using namespace zev;

namespace {

class CountingInbox : public RelayClientInbox {
 public:
  bool offer_message(BlindRelayMessage message) override {
    seen += static_cast<size_t>(message.type());
    return true;
  }
  bool offer_splice_token(const RelaySpliceToken& token) override {
    seen += token[0];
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
  // What decodes encodes back to the same bytes, padding aside.
  if (auto m = BlindRelayMessage::decode(bytes)) {
    Bytes again = m->encode();
    if (again.size() != size) __builtin_trap();
    if (m->type() != BlindRelayType::Hello && m->type() != BlindRelayType::Open &&
        !std::equal(again.begin(), again.end(), data)) {
      __builtin_trap();
    }
  }
  auto out = unwrap_relay_datagram(SharedBytes::copy_of(bytes), PeerAddr::udp(kRelay), *relays);
  if (out && out->source.is_relayed() && out->bytes.size() + kRelayDataHeaderSize != size) {
    __builtin_trap();
  }
  return 0;
}
