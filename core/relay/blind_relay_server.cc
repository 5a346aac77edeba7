/*
 * Relays datagrams between a registered node and others who know its registration id. A node says
 * Hello, gets a cookie bound to its address and key, and registers by returning it with a
 * signature; a joiner then opens a channel to that id, and data passes both ways by channel
 * number. Registrations, channels, pending splices and source counts share one mutex, while cookie
 * and signature checks run outside it. An expired registration stops working at once but keeps its
 * room until sweep runs, so sweep must be called regularly.
 */
#include "core/relay/blind_relay_server.h"

#include <algorithm>

#include "core/identity/entity.h"
#include "core/relay/tunnel_frame.h"
#include "platform/le_codec.h"
#include "platform/random.h"

namespace zev {
namespace {

constexpr uint64_t kCookieWindowSecs = 30;

// Gathers the differences of all bytes without an early exit, so the time taken does not tell how
// many leading bytes matched.
bool same_cookie(const RelayCookie& a, const RelayCookie& b) {
  uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

Bytes error_message(RelayErrorCode code) {
  return BlindRelayMessage{BlindRelayMessage::Error{code}}.encode();
}

// Where a registration counts: its host and site, or, through a TCP tunnel,
// the tunnel alone (all tunnels share one /64; the TCP shares bound how many
// one source opens).
SourcePlace registration_source(const SocketAddr& from) {
  if (is_relay_tunnel_address(from)) {
    uint64_t low = 0;
    // Folds the address's last eight bytes into one number, high byte first: an ending of 01 02
    // after zeros gives 0x0102, or 258.
    for (size_t i = 8; i < 16; ++i) low = (low << 8) | from.ip[i];
    const SourceKey tunnel{6, 128, low};
    return {tunnel, tunnel, tunnel};
  }
  return source_place(from);
}

}  // namespace

// A `now` before `since` counts as no time passed, not as a negative or wrapped duration. With a
// 5-second limit, since 10 and now 8 give 0 and false; a zero limit is reached even then.
bool relay_elapsed_at_least(Instant since, Instant now, Duration limit) {
  const Duration elapsed = now > since ? now - since : Duration::zero();
  return elapsed >= limit;
}

// A failed random source yields its error and no server, since cookies made from a known secret
// could be forged.
Result<std::unique_ptr<BlindRelayServer>, int> BlindRelayServer::create(RelayConfig config) {
  ByteArray<32> secret;
  Status<int> drawn = try_random_bytes(secret);
  if (!drawn.ok()) return err(drawn.error());
  auto server = std::make_unique<BlindRelayServer>(config, secret);
  secret.fill(0);
  return server;
}

BlindRelayServer::BlindRelayServer(RelayConfig config, const ByteArray<32>& secret)
    : config_(config),
      secret_(secret),
      registration_sources_(config.registrations_per_host, config.registrations_per_site) {}

BlindRelayServer::~BlindRelayServer() {
  // Writes through a volatile pointer, which the compiler may not drop as dead stores to an object
  // about to vanish.
  volatile uint8_t* p = secret_.data();
  for (size_t i = 0; i < secret_.size(); ++i) p[i] = 0;
}

RelayReply BlindRelayServer::refuse(const SocketAddr& to, RelayErrorCode code) {
  RelayCounters::add(counters_.refused);
  return RelayReply{error_message(code), to};
}

std::optional<RelayReply> BlindRelayServer::handle_datagram(const SocketAddr& from, ByteSpan bytes,
                                                            uint64_t unix_secs, Instant now) {
  // Data is the bulk of the traffic: forwarded as it came, without a copy
  // into a decoded message first.
  if (auto channel = relay_data_channel(bytes)) return on_data(from, bytes, *channel, now);
  // Undecodable input is counted and gets no reply.
  auto decoded = BlindRelayMessage::decode(bytes);
  if (!decoded) {
    RelayCounters::add(counters_.dropped);
    return std::nullopt;
  }
  if (const auto* hello = std::get_if<BlindRelayMessage::Hello>(&decoded->body)) {
    // Nothing is stored for a Hello. The cookie can be computed again from the secret, the
    // address, the key and the window number, so a flood of Hellos takes no memory.
    const RelayCookie cookie = relay_challenge_cookie(secret_, from, hello->key, unix_secs / kCookieWindowSecs);
    return RelayReply{BlindRelayMessage{BlindRelayMessage::Challenge{cookie, from}}.encode(), from};
  }
  if (const auto* reg = std::get_if<BlindRelayMessage::Register>(&decoded->body)) {
    return on_register(from, *reg, unix_secs, now);
  }
  if (const auto* open = std::get_if<BlindRelayMessage::Open>(&decoded->body)) {
    return on_open(from, open->target, now);
  }
  // Decodable kinds that a client has no reason to send, such as the relay's own replies, end
  // here.
  RelayCounters::add(counters_.dropped);
  return std::nullopt;
}

std::optional<RelayReply> BlindRelayServer::on_register(const SocketAddr& from,
                                                        const BlindRelayMessage::Register& m,
                                                        uint64_t unix_secs, Instant now) {
  const uint64_t current = unix_secs / kCookieWindowSecs;
  // Accepting the previous window too keeps a cookie from dying at a window's edge. One issued at
  // second 89 belongs to window 2 and passes until second 119, when current is 3; from 120 on it
  // fails. In window 0 both values are 0 instead of wrapping.
  const uint64_t previous = current == 0 ? 0 : current - 1;
  const bool cookie_ok = same_cookie(m.cookie, relay_challenge_cookie(secret_, from, m.key, current)) ||
                         same_cookie(m.cookie, relay_challenge_cookie(secret_, from, m.key, previous));
  // The cookie is a keyed hash handed out in the clear, so refusing on it
  // first hides nothing, and a flood of made-up cookies costs two hashes
  // each instead of a signature check.
  if (!cookie_ok) return refuse(from, RelayErrorCode::BadProof);
  signature_checks_.fetch_add(1, std::memory_order_relaxed);
  // Verified before the lock is taken, so this costly step does not hold up forwarding. The
  // message covers the cookie, the address and the key, which ties the signature to this one
  // exchange.
  if (!EntityId(m.key).verify(registration_signing_message(m.cookie, from, m.key), m.signature).ok()) {
    return refuse(from, RelayErrorCode::BadProof);
  }

  const RelayRegistrationId id = registration_id(m.key);
  const Instant expiry = saturating_add(now, config_.registration_lifetime);
  {
    std::lock_guard lock(mu_);
    // An expired entry that has not been swept is still found here and is simply renewed in place.
    auto it = registrations_.find(id);
    const SourcePlace source = registration_source(from);
    if (it == registrations_.end()) {
      // try_add comes last: when the table is full it is not reached, so a refused node takes no
      // share of its source's allowance.
      if (registrations_.size() >= config_.max_registrations || !registration_sources_.try_add(source)) {
        RelayCounters::add(counters_.refused);
        return RelayReply{error_message(RelayErrorCode::Capacity), from};
      }
      Registration r;
      r.expires_at = expiry;
      r.open_window_start = now;
      r.splice_window_start = now;
      r.address = from;
      r.key = m.key;
      registrations_.emplace(id, std::move(r));
    } else {
      // A node that moved counts where it is now, within that source's share.
      const SourcePlace old = registration_source(it->second.address);
      if (old.host != source.host || old.site != source.site) {
        // The old share is given back first, so that a move within one site does not count twice:
        // with a site full at 4, the count goes to 3 and back to 4. If the new place has no room,
        // the old share is taken again under the same lock, and the old address and expiry stay.
        registration_sources_.remove(old);
        if (!registration_sources_.try_add(source)) {
          (void)registration_sources_.try_add(old);
          RelayCounters::add(counters_.refused);
          return RelayReply{error_message(RelayErrorCode::Capacity), from};
        }
      }
      // Open channels follow the move, because on_data looks up the registration's address for
      // each packet.
      it->second.address = from;
      it->second.expires_at = expiry;
    }
  }
  RelayCounters::add(counters_.registrations_accepted);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(config_.registration_lifetime).count();
  // The wire field has 16 bits: a lifetime of 86400 seconds is announced as 65535, while the
  // stored expiry keeps the full length.
  const uint16_t lifetime = static_cast<uint16_t>(std::clamp<int64_t>(secs, 0, 65535));
  return RelayReply{BlindRelayMessage{BlindRelayMessage::Registered{id, lifetime}}.encode(), from};
}

std::optional<RelayReply> BlindRelayServer::on_open(const SocketAddr& from,
                                                    const RelayRegistrationId& target, Instant now) {
  uint32_t channel_id = 0;
  {
    std::lock_guard lock(mu_);
    auto it = registrations_.find(target);
    // The expiry is tested here as well, since sweep may not have run yet. An expired target and
    // an unknown one get the same answer.
    if (it == registrations_.end() || it->second.expires_at <= now) {
      RelayCounters::add(counters_.refused);
      return RelayReply{error_message(RelayErrorCode::UnknownRegistration), from};
    }
    Registration& r = it->second;
    // A fixed window, restarted by the first open after it ran out.
    if (relay_elapsed_at_least(r.open_window_start, now, config_.rate_window)) {
      r.open_window_start = now;
      r.opens_in_window = 0;
    }
    // Counted before the window, so that a source at its cap spends none of
    // the opens the target's other joiners need.
    const SourceKey opener = channel_source_locked(from);
    auto held = r.channels_by_source.find(opener);
    if (held != r.channels_by_source.end() && held->second >= config_.channels_per_source_to_target) {
      RelayCounters::add(counters_.channel_cap_refusals);
      RelayCounters::add(counters_.refused);
      return RelayReply{error_message(RelayErrorCode::Capacity), from};
    }
    // None of these refusals spends an open, as the count goes up only after them.
    if (r.opens_in_window >= config_.opens_per_window ||
        r.channel_ids.size() >= config_.max_channels_per_registration ||
        channels_.size() >= config_.max_channels) {
      RelayCounters::add(counters_.refused);
      return RelayReply{error_message(RelayErrorCode::Capacity), from};
    }
    ++r.opens_in_window;
    for (;;) {
      ByteArray<4> drawn;
      if (!try_random_bytes(drawn).ok()) {
        RelayCounters::add(counters_.refused);
        return RelayReply{error_message(RelayErrorCode::Capacity), from};
      }
      channel_id = be::load32(drawn.data());
      // Zero and numbers in use are drawn again, so a number never names two channels at once.
      if (channel_id != 0 && !channels_.contains(channel_id)) break;
    }
    // The source key is stored with the channel, so that sweep recounts it under the same key even
    // after the opener's tunnel has ended.
    channels_.emplace(channel_id, RelayChannel{from, target, now, opener});
    r.channel_ids.push_back(channel_id);
    ++r.channels_by_source[opener];
  }
  return RelayReply{BlindRelayMessage{BlindRelayMessage::Opened{target, channel_id}}.encode(), from};
}

std::optional<RelayReply> BlindRelayServer::on_data(const SocketAddr& from, ByteSpan bytes,
                                                    uint32_t channel, Instant now) {
  SocketAddr to;
  {
    std::lock_guard lock(mu_);
    auto ch = channels_.find(channel);
    if (ch == channels_.end()) {
      RelayCounters::add(counters_.dropped);
      return std::nullopt;
    }
    auto reg = registrations_.find(ch->second.target);
    if (reg == registrations_.end() || reg->second.expires_at <= now) {
      RelayCounters::add(counters_.dropped);
      return std::nullopt;
    }
    // Only the channel's two ends may send on it, each reaching the other. Packets from elsewhere
    // are dropped without a reply and, as they return before last_activity is set, cannot keep an
    // idle channel alive.
    if (from == ch->second.opener) {
      to = reg->second.address;
    } else if (from == reg->second.address) {
      to = ch->second.opener;
    } else {
      RelayCounters::add(counters_.dropped);
      return std::nullopt;
    }
    ch->second.last_activity = now;
  }
  RelayCounters::add(counters_.forwarded_packets);
  RelayCounters::add(counters_.forwarded_bytes, bytes.size() - kRelayDataHeaderSize);
  return RelayReply{Bytes(bytes.begin(), bytes.end()), to};
}

// The order counts: registrations go before channels, so that channels to a removed target go in
// the same pass, and the lists in the remaining registrations are rebuilt last.
void BlindRelayServer::sweep(Instant now) {
  std::lock_guard lock(mu_);
  std::erase_if(pending_splices_, [&](const auto& kv) {
    // Kept for twice the wait: with a splice_wait of 10 seconds, a pending splice goes once it is
    // 20 seconds old.
    return relay_elapsed_at_least(kv.second.created, now, 2 * config_.splice_wait);
  });
  std::erase_if(registrations_, [&](const auto& kv) {
    if (kv.second.expires_at > now) return false;
    // Computed from the stored address, the one that was counted, so each share taken is given
    // back once.
    registration_sources_.remove(registration_source(kv.second.address));
    return true;
  });
  std::erase_if(channels_, [&](const auto& kv) {
    return !registrations_.contains(kv.second.target) ||
           relay_elapsed_at_least(kv.second.last_activity, now, config_.channel_idle_limit);
  });
  for (auto& [id, r] : registrations_) {
    std::erase_if(r.channel_ids, [&](uint32_t c) { return !channels_.contains(c); });
    r.channels_by_source.clear();
    // Numbers of removed channels were erased from the list just above, so at() finds each one.
    // Recounting from zero also drops sources that have no channels left.
    for (uint32_t c : r.channel_ids) ++r.channels_by_source[channels_.at(c).counted_as];
  }
}

// The caller must hold mu_, which guards tunnel_hosts_. A tunnel counts as the host behind it, so
// a host cannot pass the channel cap by opening more tunnels; a tunnel not on record counts as
// itself.
SourceKey BlindRelayServer::channel_source_locked(const SocketAddr& from) const {
  if (is_relay_tunnel_address(from)) {
    auto it = tunnel_hosts_.find(from);
    if (it != tunnel_hosts_.end()) return it->second;
  }
  return registration_source(from).host;
}

void BlindRelayServer::tunnel_opened(const SocketAddr& tunnel, const SocketAddr& peer) {
  std::lock_guard lock(mu_);
  tunnel_hosts_.insert_or_assign(tunnel, source_place(peer).host);
}

// Channels already open keep the key they were counted under; only later lookups are affected.
void BlindRelayServer::tunnel_ended(const SocketAddr& tunnel) {
  std::lock_guard lock(mu_);
  tunnel_hosts_.erase(tunnel);
}

// Both numbers come from one locked moment and include expired entries that sweep has not yet
// removed.
BlindRelayServer::Sizes BlindRelayServer::sizes() const {
  std::lock_guard lock(mu_);
  return Sizes{registrations_.size(), channels_.size()};
}

// Reserves a random token for a TCP splice to the target and returns it with the target's current
// address, copied under the lock. Splices have their own rate window, so they and channel opens do
// not use up each other's allowance. The token stays pending until remove_pending_splice or sweep
// takes it.
Result<SpliceBegun, RelayErrorCode> BlindRelayServer::begin_splice(const RelayRegistrationId& target,
                                                                   Instant now) {
  std::lock_guard lock(mu_);
  auto it = registrations_.find(target);
  if (it == registrations_.end() || it->second.expires_at <= now) {
    return err(RelayErrorCode::UnknownRegistration);
  }
  Registration& r = it->second;
  if (relay_elapsed_at_least(r.splice_window_start, now, config_.rate_window)) {
    r.splice_window_start = now;
    r.splices_in_window = 0;
  }
  if (r.splices_in_window >= config_.splices_per_window ||
      pending_splices_.size() >= config_.max_pending_splices) {
    return err(RelayErrorCode::Capacity);
  }
  ++r.splices_in_window;
  SpliceBegun begun;
  if (!try_random_bytes(begun.token).ok()) return err(RelayErrorCode::Capacity);
  pending_splices_.insert_or_assign(begun.token, PendingSplice{target, now});
  begun.target_addr = r.address;
  return begun;
}

std::optional<SocketAddr> BlindRelayServer::live_address(const RelayRegistrationId& id, Instant now) const {
  std::lock_guard lock(mu_);
  auto it = registrations_.find(id);
  // A registration is dead from the exact instant of its expiry, as in on_open and on_data.
  if (it == registrations_.end() || it->second.expires_at <= now) return std::nullopt;
  return it->second.address;
}

// Finding and erasing are one step under the lock, so of several callers with the same token just
// one gets true; the others, or a caller after sweep took it, get false.
bool BlindRelayServer::remove_pending_splice(const RelaySpliceToken& token) {
  std::lock_guard lock(mu_);
  return pending_splices_.erase(token) > 0;
}

size_t BlindRelayServer::pending_splices() const {
  std::lock_guard lock(mu_);
  return pending_splices_.size();
}

}  // namespace zev
