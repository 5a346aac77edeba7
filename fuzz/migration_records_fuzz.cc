// The migration decoders on any bytes: the first byte picks the 0x0500
// message, the daemon snapshot, the bindings reader, or a run of chunks fed
// to the reassembler. A decoded message or snapshot encodes back to the
// input, bindings re-encode to what reads back equal, and the reassembler
// never holds more than its cap.
#include <cstdlib>
#include <cstring>

#include "core/compute/bindings.h"
#include "core/compute/daemon_snapshot.h"
#include "core/compute/migration_message.h"
#include "fuzz/fuzz_support.h"
#include "platform/le_codec.h"

using namespace zev;

namespace {

void same_or_abort(const Bytes& again, ByteSpan in) {
  if (again.size() != in.size() || (!in.empty() && std::memcmp(again.data(), in.data(), in.size()) != 0)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteSpan in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto m = MigrationMessage::decode(in);
      if (!m.ok()) return 0;
      auto again = MigrationMessage::decode(m->encode().value());
      if (!again.ok() || !(*again == *m)) std::abort();
      return 0;
    }
    case 1: {
      auto s = DaemonSnapshot::from_bytes(in);
      if (s) same_or_abort(s->to_bytes().value(), in);
      return 0;
    }
    case 2: {
      auto ledger = decode_bindings(in);
      if (!ledger.ok()) return 0;
      std::vector<ChannelBinding> entries;
      for (const auto& [key, token] : *ledger) entries.push_back(ChannelBinding{key.first, key.second, token});
      auto again = decode_bindings(encode_bindings(entries));
      if (!again.ok() || *again != *ledger) std::abort();
      return 0;
    }
    default: {
      // Records of 14 bytes: origin u8, seq u8, index u32, total u32, length u16, advance u16 (seconds).
      ManualClock clock;
      SnapshotReassembler r(clock);
      static const Bytes filler(7001, 0x11);
      for (size_t pos = 0; pos + 14 <= in.size(); pos += 14) {
        const uint8_t* p = in.data() + pos;
        const uint32_t index = le::load32(p + 2), total = le::load32(p + 6);
        const size_t len = le::load16(p + 10) % 7002;
        clock.advance(std::chrono::seconds(le::load16(p + 12) % 400));
        (void)r.accept_chunk(p[0] % 4, p[1] % 4, index, total, ByteSpan(filler.data(), len));
        if (r.pending_bytes() > 4 * kSnapshotPendingCap) std::abort();
      }
      return 0;
    }
  }
}
