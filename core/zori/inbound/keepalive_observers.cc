/*
 * Encodes and decodes rendezvous keep-alives and matches arriving ones to the observers armed for
 * their source address. Arming stores the sending half of a oneshot and hands the other half to
 * the caller; a matching keep-alive takes the stored half out of the map and completes it.
 */
#include "core/zori/inbound/keepalive_observers.h"

#include <string>
#include <vector>

#include "core/zori/inbound/log_target.h"
#include "platform/le_codec.h"
#include "platform/log.h"

namespace zev {

ByteArray<kRendezvousKeepAliveSize> RendezvousKeepAlive::encode() const {
  ByteArray<kRendezvousKeepAliveSize> b{};
  // Little-endian layout: tag in bytes 0-1, sender in 2-9, value in 10-13. The tag 0x4850
  // therefore goes out as 50 48.
  le::store16(b.data(), kRendezvousKeepAliveTag);
  le::store64(b.data() + 2, sender);
  le::store32(b.data() + 10, value);
  return b;
}

std::optional<RendezvousKeepAlive> RendezvousKeepAlive::decode(ByteSpan d) {
  // The size is tested first, so the loads never read past a short datagram.
  if (d.size() != kRendezvousKeepAliveSize || le::load16(d.data()) != kRendezvousKeepAliveTag) {
    return std::nullopt;
  }
  return RendezvousKeepAlive{le::load64(d.data() + 2), le::load32(d.data() + 10)};
}

OneshotReceiver<RendezvousKeepAlive> KeepAliveObservers::arm(const PeerAddr& from,
                                                             NodeId expected_sender) {
  auto ch = oneshot<RendezvousKeepAlive>();
  map_.insert(from, KeepAliveObserver{expected_sender, std::move(ch.sender)});
  return std::move(ch.receiver);
}

void KeepAliveObservers::on_keepalive(const RendezvousKeepAlive& k, const PeerAddr& source) {
  // These carry the result out of the locked section, so that completing and logging run without
  // the shard lock. At most one is set; neither is when no observer is armed for the source.
  std::optional<OneshotSender<RendezvousKeepAlive>> done;
  std::optional<NodeId> other_sender;
  map_.write_shard(map_.shard_index(source), [&](auto& shard) {
    auto it = shard.find(source);
    if (it == shard.end()) return 0;
    if (it->second.expected_sender == k.sender) {
      done.emplace(std::move(it->second.done));
      shard.erase(it);
    } else {
      other_sender = it->second.expected_sender;
    }
    return 0;
  });
  if (done) {
    (void)done->send(k);
    return;
  }
  if (other_sender) {
    ZEV_LOG_DEBUG(kZoriLogTarget,
                  "rendezvous: keep-alive from an armed source but the sender id does not match "
                  "the awaited counterpart; observer left armed",
                  log_field("source", source.debug()),
                  log_field("expected_sender", log_hex(*other_sender)),
                  log_field("claimed_sender", log_hex(k.sender)));
    return;
  }
  // Collecting the addresses walks the whole map, so it is done only when the line will be logged.
  if (!log_enabled(LogLevel::Debug, kZoriLogTarget)) return;
  std::vector<PeerAddr> addrs;
  map_.for_each([&](const PeerAddr& a, const KeepAliveObserver&) { addrs.push_back(a); });
  ZEV_LOG_DEBUG(kZoriLogTarget,
                "rendezvous: keep-alive arrived with no observer armed for its source address — "
                "the train landed from an addr other than the reflex the coordinator named",
                log_field("source", source.debug()),
                log_field("claimed_sender", log_hex(k.sender)), log_field("armed", addrs.size()),
                log_field("armed_addrs", debug(addrs)));
}

}  // namespace zev
