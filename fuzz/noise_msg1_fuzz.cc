// The responder reading a session's message 1 under its fixed static key and
// the mesh key. In re-seal mode the harness is the initiator: the input gives
// its ephemeral secret, routing source id and payload, and the message it
// writes passes the tag, so the payload checks behind it are reached.
#include "fuzz/fuzz_support.h"
#include "wire/session_keys.h"

using namespace zev;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  const auto mode = fuzz::seal_mode(in.u8());
  const uint32_t source_id = in.u32();
  Bytes msg1;
  if (mode == fuzz::Seal::Reseal) {
    const auto e = fuzz::keypair_of(in.take(32));
    (void)fuzz::initiator_after_msg1(e, source_id, in.rest(), &msg1);
  } else {
    const ByteSpan rest = in.rest();
    msg1.assign(rest.begin(), rest.end());
  }
  auto out = respond_to_first_message(fuzz::mesh_psk(), fuzz::responder_static().secret,
                                      fuzz::kResponderNode, source_id, msg1);
  if (out && static_cast<uint32_t>(out->initiator_node_id) != source_id) __builtin_trap();
  return 0;
}
