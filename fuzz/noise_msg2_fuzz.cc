// The initiator reading message 2 on its pending handshake (fixed keys, fixed
// message 1). In re-seal mode the harness is the responder: the input gives
// its ephemeral secret and the payload it writes, so the reply passes the tag.
#include "fuzz/fuzz_support.h"
#include "platform/le_codec.h"
#include "wire/session_keys.h"

using namespace zev;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const auto mode = fuzz::seal_mode(in.u8());
  uint8_t id[8];
  le::store64(id, fuzz::kInitiatorNode);
  Bytes msg1;
  auto initiator = fuzz::initiator_after_msg1(fuzz::initiator_ephemeral(), fuzz::kInitiatorNode,
                                              ByteSpan(id, 8), &msg1);
  Bytes msg2;
  if (mode == fuzz::Seal::Reseal) {
    const auto prologue = handshake_prologue(fuzz::kInitiatorNode, fuzz::kResponderNode);
    auto responder = NoiseHandshake::responder_with_ephemeral(
                         fuzz::mesh_psk(), fuzz::responder_static().secret, prologue,
                         fuzz::keypair_of(in.take(32)))
                         .value();
    if (!responder.read_message(msg1)) __builtin_trap();
    auto written = responder.write_message(in.rest());
    if (!written) return 0;
    msg2 = std::move(*written);
  } else {
    const ByteSpan rest = in.rest();
    msg2.assign(rest.begin(), rest.end());
  }
  (void)finish_session_handshake(std::move(initiator), msg2);
  return 0;
}
