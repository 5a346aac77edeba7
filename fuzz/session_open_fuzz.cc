// A datagram arriving on a live session with fixed keys: the length rule,
// the tag, the replay window, then the events of what opened. In re-seal
// mode the harness seals the mutated bytes first, so everything after the
// tag check is reached.
#include "fuzz/fuzz_support.h"
#include "platform/chacha20poly1305.h"
#include "platform/clock.h"
#include "wire/packet.h"
#include "wire/session.h"

using namespace zev;

namespace {

void reseal(MutableByteSpan d, uint32_t prefix) {
  if (d.size() < kPacketHeaderSize + kPacketTagSize) return;
  const auto header = PacketHeader::decode(d.data());
  const auto aad = associated_data(d.data());
  const auto nonce = packet_nonce(prefix, header.nonce_counter);
  auto body = d.subspan(kPacketHeaderSize, d.size() - kPacketHeaderSize - kPacketTagSize);
  ChaCha20Poly1305 aead(fuzz::sender_tx_key().span());
  aead.seal_in_place(nonce, aad, body,
                     std::span<uint8_t, kPacketTagSize>(d.data() + d.size() - kPacketTagSize,
                                                        kPacketTagSize));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const auto mode = fuzz::seal_mode(in.u8());
  const ByteSpan rest = in.rest();
  Bytes datagram(rest.begin(), rest.end());

  WireSession session(fuzz::receiver_keys(), 1, true, SystemClock::instance());
  if (mode == fuzz::Seal::Reseal) reseal(datagram, session.nonce_prefix());

  if (datagram.size() == kHeartbeatPacketSize) (void)session.verify_heartbeat(datagram);
  auto opened = session.receive_sealed(datagram);
  if (!opened) return 0;
  EventReader events(opened->plaintext, opened->header.event_count);
  while (events.next()) {
  }
  return 0;
}
