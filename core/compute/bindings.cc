/*
 * Packs a list of channel bindings into a counted little-endian byte string and rebuilds a ledger
 * from it. The encoder stops the process on a size its length fields cannot hold, while the
 * decoder answers malformed input with one fixed error. The decoder walks the input with a single
 * position, checks what is left before each read, and hands out the ledger only once the last byte
 * is accounted for.
 */
#include "core/compute/bindings.h"

#include <limits>

#include "core/channels/channel_name.h"
#include "platform/le_codec.h"
#include "platform/panic.h"
#include "platform/utf8.h"

namespace zev {

Bytes encode_bindings(const std::vector<ChannelBinding>& bindings) {
  if (bindings.size() > std::numeric_limits<uint32_t>::max()) bug("subscription ledger exceeds 4 billion entries");
  Bytes out;
  LeWriter w(out);
  w.write_u32(static_cast<uint32_t>(bindings.size()));
  for (const ChannelBinding& b : bindings) {
    if (b.channel.size() > std::numeric_limits<uint16_t>::max()) bug("channel name validation already caps at u16");
    w.write_u64(b.publisher);
    w.write_u16(static_cast<uint16_t>(b.channel.size()));
    w.write_fixed(as_bytes(b.channel));
    // An absent token is the flag alone, while an empty one is flag 1 with length 0, so the two
    // stay distinct once decoded.
    if (!b.token) {
      w.write_u8(0);
      continue;
    }
    if (b.token->size() > std::numeric_limits<uint16_t>::max()) bug("token bytes exceed u16::MAX \u2014 caller bug");
    w.write_u8(1);
    w.write_u16(static_cast<uint16_t>(b.token->size()));
    w.write_fixed(*b.token);
  }
  return out;
}

Result<BindingLedger, std::string> decode_bindings(ByteSpan in) {
  BindingLedger ledger;
  if (in.empty()) return ledger;
  const auto corrupt = [] { return err(std::string(kBindingsCorrupt)); };
  if (in.size() < 4) return corrupt();
  const uint32_t count = le::load32(in.data());
  // The shortest entry takes 8 + 2 + 1 = 11 bytes, so 26 bytes hold at most (26 - 4) / 11 = 2
  // entries.
  if (count > (in.size() - 4) / 11) return corrupt();
  size_t pos = 4;
  for (uint32_t i = 0; i < count; ++i) {
    // pos never passes in.size(), so this subtraction cannot wrap.
    if (in.size() - pos < 10) return corrupt();
    const uint64_t publisher = le::load64(in.data() + pos);
    const size_t len = le::load16(in.data() + pos + 8);
    pos += 10;
    // The name must leave the flag byte after it.
    if (in.size() - pos < len + 1) return corrupt();
    const std::string_view name(reinterpret_cast<const char*>(in.data() + pos), len);
    if (!is_utf8(name) || !ChannelName::create(name).ok()) return corrupt();
    pos += len;
    const uint8_t flag = in[pos++];
    std::optional<Bytes> token;
    if (flag == 1) {
      if (in.size() - pos < 2) return corrupt();
      const size_t tlen = le::load16(in.data() + pos);
      pos += 2;
      if (in.size() - pos < tlen) return corrupt();
      token.emplace(in.begin() + static_cast<std::ptrdiff_t>(pos), in.begin() + static_cast<std::ptrdiff_t>(pos + tlen));
      pos += tlen;
    } else if (flag != 0) {
      return corrupt();
    }
    // A repeated key without a token clears the token stored before it.
    ledger[{publisher, std::string(name)}] = std::move(token);
  }
  if (pos != in.size()) return corrupt();
  return ledger;
}

}  // namespace zev
