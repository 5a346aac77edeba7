// The channel membership messages a session peer sends on 0x0A00, and the
// token chain a Subscribe carries.
#include "core/channels/membership_codec.h"
#include "core/channels/token_chain.h"
#include "fuzz/fuzz_support.h"

using namespace zev;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto message = MembershipMessage::decode(ByteSpan(data, size));
  if (!message.ok()) {
    (void)message.error().message();
    return 0;
  }
  // What was read writes back and reads again as the same message.
  auto again = MembershipMessage::decode(message->encode());
  if (!again.ok() || !(*again == *message)) __builtin_trap();
  if (const auto* s = std::get_if<SubscribeMessage>(&message->body); s && s->token) {
    auto chain = TokenChain::decode(*s->token);
    if (chain.ok() && chain->encode() != *s->token) __builtin_trap();
  }
  return 0;
}
