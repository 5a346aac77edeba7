/*
 * Answers the channel membership events of a frame and settles the requests this node itself has
 * pending. Each event is decoded and handled by its kind; subscribes and unsubscribes append an
 * encoded ack to a vector shared by the frame, which goes out in one call after the last event. A
 * subscribe passes through ordered checks, and the first that fails answers with a refusal and
 * ends it; only a request that passed them all changes the tokens, the guard and the roster.
 * Incoming acks complete a pending request and are not answered.
 */
#include "core/zori/inbound/membership_arm.h"

#include <cstdio>

#include "core/channels/channel_guard.h"
#include "core/channels/token_chain.h"
#include "core/subnet/subnet_gateway.h"
#include "core/subnet/subnet_state.h"
#include "core/zori/channel_state.h"
#include "core/zori/config.h"
#include "core/zori/inbound/auth_failure_window.h"
#include "core/zori/inbound/log_target.h"
#include "core/zori/peer_session.h"
#include "core/zori/session_tables.h"
#include "platform/log.h"
#include "platform/log_rate.h"

namespace zev {

namespace {

std::string origin_hex(OriginHash h) {
  // Sixteen hex digits and the terminator. Padding with zeros keeps the width fixed: 0x2a becomes
  // 000000000000002a, the form a channel name's suffix is compared with.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

}  // namespace

MembershipArm::MembershipArm(MembershipSettings settings, MembershipTables tables)
    : settings_(settings), tables_(std::move(tables)) {
  // A null clock is replaced here, so the handlers use it without a check.
  if (tables_.clock == nullptr) tables_.clock = &SystemClock::instance();
}

void MembershipArm::on_frame(const DispatchFrame& frame) {
  auto events = frame.events();
  std::vector<Bytes> answers;
  while (auto e = events.next()) handle_event(frame.from_node, *e, answers);
  // Without a send_answers hook the events still take effect; only their acks are dropped.
  if (!answers.empty() && tables_.send_answers) {
    tables_.send_answers(frame.from_node, std::move(answers));
  }
}

void MembershipArm::handle_event(NodeId from, ByteSpan event, std::vector<Bytes>& answers) {
  auto decoded = MembershipMessage::decode(event);
  // An event that does not decode yields no nonce to answer to, so it is only logged, and the
  // frame's next event is still handled.
  if (!decoded.ok()) {
    ZEV_LOG_COUNTED(LogLevel::Warn, kZoriLogTarget, "membership decode failed",
                 log_field("error", decoded.error().message()));
    return;
  }
  const MembershipMessage& m = decoded.value();
  if (auto* s = std::get_if<SubscribeMessage>(&m.body)) {
    on_subscribe(from, *s, answers);
  } else if (auto* u = std::get_if<UnsubscribeMessage>(&m.body)) {
    on_unsubscribe(from, *u, answers);
  } else {
    on_ack(from, std::get<AckMessage>(m.body));
  }
}

// Checks on the peer alone come first, then the channel's configuration, then identity and tokens,
// so the order decides which reason a peer failing several of them is given. Each path adds
// exactly one answer.
void MembershipArm::on_subscribe(NodeId from, const SubscribeMessage& m,
                                 std::vector<Bytes>& answers) {
  ChannelState& ch = *tables_.channels;
  const Instant now = tables_.clock->now();

  // 1. A refusal still fresh is answered again, without a second strike.
  if (auto seen = ch.recent_rejections.get({from, m.nonce})) {
    const Duration age = now > seen->at ? now - seen->at : Duration::zero();
    if (age < settings_.dedup_window) {
      // Calling answer() rather than refuse() leaves the stored time alone, so repeats do not
      // stretch the window. It ends dedup_window after the refusal was recorded, and the same
      // nonce is then judged afresh.
      answer(answers, from, m.nonce, false, seen->reason);
      return;
    }
    ch.recent_rejections.remove({from, m.nonce});
  }
  // 2. Penalty box.
  if (tables_.strikes && tables_.strikes->locked_out(from)) {
    refuse(answers, from, m.nonce, RejectReason::RateLimited);
    return;
  }
  // 3. Channels per peer; a channel already held does not count.
  const ChannelKey key(m.channel);
  // With a limit of 2, a peer in two channels may subscribe again to either of them but not to a
  // third.
  if (!ch.roster.holds(from, key) &&
      ch.roster.peer_channel_count(from) >= settings_.max_channels_per_peer) {
    refuse(answers, from, m.nonce, RejectReason::TooManyChannels);
    return;
  }

  // The chain is filled once a token decodes, verified_for only once it verifies. Storing needs
  // both, so a token that was not verified is never kept.
  std::optional<TokenChain> chain;
  std::optional<ChannelHash> verified_for;
  auto registry = ch.registry();
  if (!registry) {
    // 4. No registry: only a policy recorded as open admits.
    if (!ch.unregistered_admits()) {
      refuse(answers, from, m.nonce, RejectReason::Unauthorized);
      return;
    }
  } else {
    // 5. Configuration.
    auto match = registry->find(m.channel.text());
    if (!match) {
      refuse(answers, from, m.nonce, RejectReason::UnknownChannel);
      return;
    }
    const ChannelConfig& config = match->config;
    // 6. Visibility, by the subnet the peer was admitted to on its current
    // session; an Exported channel reaches the policy's export list.
    std::optional<SubnetId> peer_subnet;
    // The subnet stays empty when there is no admission table, no current session or no admission
    // on that session; visibility is then judged without one.
    if (tables_.admissions) {
      if (auto session = tables_.sessions->session_of(from)) {
        if (auto rec = admission_on_session(*tables_.admissions, from, session->session_id())) {
          peer_subnet = rec->subnet;
        }
      }
    }
    std::optional<std::vector<SubnetId>> exports;
    if (config.visibility == ChannelVisibility::Exported) {
      // A gateway's export list takes precedence, and the configured policy is asked only when
      // there is no gateway. With neither, a null pointer is passed on rather than an empty list.
      const std::shared_ptr<SubnetGateway> gateway = tables_.subnet ? tables_.subnet->gateway() : nullptr;
      if (gateway) {
        exports = gateway->exports_for(key.hash);
      } else if (tables_.subnet_policy) {
        exports = tables_.subnet_policy->exports_for(key.hash);
      }
    }
    if (!visibility_admits(config.visibility, settings_.own_subnet, peer_subnet,
                           exports ? &*exports : nullptr)) {
      refuse(answers, from, m.nonce, RejectReason::Unauthorized);
      return;
    }
    // The subscriber capability filter; a peer that announced nothing is
    // judged by an empty set.
    if (config.subscribe_filter) {
      std::optional<CapabilitySet> announced;
      if (tables_.peer_capabilities) announced = tables_.peer_capabilities(from);
      if (!config.subscribe_filter->matches(announced.value_or(CapabilitySet{}))) {
        refuse(answers, from, m.nonce, RejectReason::Unauthorized);
        return;
      }
    }
    // The entity the peer proved on its current session, if any.
    std::optional<EntityId> entity;
    // Used only in the log lines below: it tells whether an entity is on record for the peer at
    // all, while `entity` also needs a proof made on the session now in use.
    const bool pinned = tables_.sessions->identity_pins->pinned_entities.contains(from);
    if (auto session = tables_.sessions->session_of(from)) {
      auto proven = tables_.sessions->identity_pins->proven_sessions.get(from);
      // A proof does not carry over to a new session: until proven_sessions names the current one,
      // the peer is treated as having no entity, even if it is pinned.
      if (proven && *proven == session->session_id()) {
        entity = tables_.sessions->identity_pins->pinned_entities.get(from);
      }
    }
    // 7. Origin binding: the name's suffix after the prefix is the peer's
    // origin hash.
    if (config.subscriber_origin_binding) {
      // For example, with a prefix length of 4 the name "abc/000000000000002a" admits only the
      // peer whose origin hash is 0x2a. A match without a prefix length binds nobody and is
      // refused.
      const bool bound = entity && match->prefix_len &&
                         m.channel.text().substr(*match->prefix_len) ==
                             origin_hex(entity->origin_hash());
      if (!bound) {
        ZEV_LOG_DEBUG(kZoriLogTarget,
                      "auth: origin-bound channel subscribe rejected (peer is unpinned, or the "
                      "name encodes a different peer's origin)",
                      log_field("from_node", log_hex(from)),
                      log_field("channel", m.channel.to_string()), log_field("pinned", pinned));
        refuse(answers, from, m.nonce, RejectReason::Unauthorized);
        return;
      }
    }
    // 8. Token gate.
    const bool gated = config.token_gated();
    auto cache = ch.token_cache.get();
    if (gated && !cache) {
      ZEV_LOG_DEBUG(kZoriLogTarget,
                    "auth: token-gated channel but no TokenCache installed; rejecting subscribe "
                    "(publish would deny it anyway and the expiry sweep cannot run)",
                    log_field("from_node", log_hex(from)),
                    log_field("channel", m.channel.to_string()));
      refuse(answers, from, m.nonce, RejectReason::Unauthorized);
      return;
    }
    // An undecodable token counts as none.
    if (m.token) {
      auto d = TokenChain::decode(*m.token);
      if (d.ok()) chain = std::move(d).value();
    }
    const bool wants_group = m.group.has_value();
    const QueueGroupPolicy policy = config.queue_group_policy;
    if (!entity) {
      // 8/11. No identity bound to this session.
      if (gated) {
        // The reason tells the peer what to do next: with a token that decoded, proving its
        // identity may be enough; with none, or an undecodable one, it is simply unauthorized.
        if (chain) {
          ZEV_LOG_DEBUG(kZoriLogTarget,
                        "auth: a credential was presented but this session's peer has no "
                        "authenticated entity to bind it to; the peer must prove its identity "
                        "first",
                        log_field("from_node", log_hex(from)),
                        log_field("channel", m.channel.to_string()), log_field("pinned", pinned));
          refuse(answers, from, m.nonce, RejectReason::IdentityNotEstablished);
        } else {
          refuse(answers, from, m.nonce, RejectReason::Unauthorized);
        }
        return;
      }
      // An ungated channel takes a plain join from a peer without an entity. Only a group is
      // refused here, under GrantedGroup for want of an entity to check the grant against, and
      // under NoGroup whatever the peer presents.
      if (wants_group && policy == QueueGroupPolicy::GrantedGroup) {
        refuse(answers, from, m.nonce,
               chain ? RejectReason::IdentityNotEstablished : RejectReason::Unauthorized);
        return;
      }
      if (wants_group && policy == QueueGroupPolicy::NoGroup) {
        refuse(answers, from, m.nonce, RejectReason::Unauthorized);
        return;
      }
      chain.reset();  // nothing to bind it to
    } else {
      // 9. Authorization of a bound peer.
      const uint64_t wall = static_cast<uint64_t>(std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::seconds>(
                 tables_.clock->wall_now().time_since_epoch())
                 .count()));
      // Tested before any token is looked at, so no grant overrides NoGroup.
      if (wants_group && policy == QueueGroupPolicy::NoGroup) {
        refuse(answers, from, m.nonce, RejectReason::Unauthorized);
        return;
      }
      if (wants_group && policy == QueueGroupPolicy::GrantedGroup) {
        // The grant covers channel and group together: for channel "jobs" and group "a" it is the
        // hash of "jobs#a", which differs from that of "jobs" or "jobs#b". On a gated channel this
        // check takes the place of the one on the channel's own hash.
        const ChannelHash grant = channel_hash(m.channel.to_string() + "#" + *m.group);
        // The channel need not be gated to get here, so the chain and the cache may both be
        // missing; the order of the tests keeps them from being dereferenced then.
        const bool ok = chain && !config.token_roots.empty() && cache &&
                        chain
                            ->verify(kRightSubscribe, grant, *entity, config.token_roots,
                                     cache->revocations(), cache->skew_secs(), true, wall)
                            .ok();
        if (!ok) {
          ZEV_LOG_DEBUG(kZoriLogTarget,
                        "auth: queue-group join rejected \xE2\x80\x94 no grant naming this group",
                        log_field("from_node", log_hex(from)),
                        log_field("channel", m.channel.to_string()),
                        log_field("group", *m.group));
          refuse(answers, from, m.nonce, RejectReason::Unauthorized);
          return;
        }
        // Kept with the chain to record which hash it was verified for: the group's here, the
        // channel's in the gated branch below. The entry itself is filed under the channel's hash
        // in both cases.
        verified_for = grant;
      } else if (gated) {
        const bool ok = chain && cache &&
                        chain
                            ->verify(kRightSubscribe, key.hash, *entity, config.token_roots,
                                     cache->revocations(), cache->skew_secs(), true, wall)
                            .ok();
        if (!ok) {
          refuse(answers, from, m.nonce, RejectReason::Unauthorized);
          return;
        }
        verified_for = key.hash;
      } else {
        chain.reset();  // an open channel keeps no credential
      }
    }
  }

  // 10-11. Store and admit under the pair's lock, so that an eviction
  // checking the same pair cannot undo this Subscribe half-way.
  {
    std::lock_guard lock(ch.member_lock(from, key.hash));
    // Stored before the peer is authorized and listed, so its token is already in place when the
    // roster first shows it. A join to an open channel or without a registry writes no entry.
    if (chain && verified_for) {
      ch.tokens.insert(from, key.hash,
                       std::make_shared<SubscriberTokenEntry>(std::move(*chain), *verified_for));
    }
    ch.guard.authorize(from, m.channel);
    ch.roster.add(key, from, m.group);
  }
  if (tables_.strikes) tables_.strikes->clear(from);
  answer(answers, from, m.nonce, true, std::nullopt);
}

// Makes no checks, since a peer can only withdraw itself. Leaving a channel it does not hold is
// accepted as well, so a repeated Unsubscribe gets the same ack. The lock is the one on_subscribe
// takes, which keeps the three removals from mixing with an admission of the same pair.
void MembershipArm::on_unsubscribe(NodeId from, const UnsubscribeMessage& m,
                                   std::vector<Bytes>& answers) {
  ChannelState& ch = *tables_.channels;
  const ChannelKey key(m.channel);
  {
    std::lock_guard lock(ch.member_lock(from, key.hash));
    ch.guard.revoke(from, m.channel);
    ch.tokens.remove(from, key.hash);
    ch.roster.remove(key, from);
  }
  answer(answers, from, m.nonce, true, std::nullopt);
}

void MembershipArm::on_ack(NodeId from, const AckMessage& m) {
  ChannelState& ch = *tables_.channels;
  // The nonce alone does not settle a request: the ack must also come from the publisher it names.
  // An ack from another peer leaves the request pending, and a second ack from the right one finds
  // nothing to complete.
  auto pending = ch.pending_membership.remove_if(
      m.nonce, [from](const PendingMembership& p) { return p.publisher == from; });
  if (pending) {
    if (pending->complete) pending->complete(m);
    return;
  }
  // This second lookup only chooses the log line. The request may end between the two calls, which
  // at worst picks the other message.
  if (ch.pending_membership.contains(m.nonce)) {
    ZEV_LOG_TRACE(kZoriLogTarget, "membership ack from non-publisher session peer; dropping",
                  log_field("nonce", m.nonce), log_field("from", log_hex(from)));
  } else {
    ZEV_LOG_DEBUG(kZoriLogTarget, "membership ack with no pending request (duplicate or timed out)",
                  log_field("nonce", m.nonce));
  }
}

void MembershipArm::refuse(std::vector<Bytes>& answers, NodeId from, uint64_t nonce,
                           RejectReason reason) {
  // Step 1 of on_subscribe reads this entry when the same peer repeats the nonce.
  tables_.channels->remember_rejection(from, nonce, {tables_.clock->now(), reason},
                                       settings_.dedup_window);
  // Running into a limit is not a failed authorization. Counting RateLimited would also let
  // requests made during a lockout add strikes to it.
  if (tables_.strikes && reason != RejectReason::RateLimited &&
      reason != RejectReason::TooManyChannels) {
    tables_.strikes->record_failure(from);
  }
  answer(answers, from, nonce, false, reason);
}

void MembershipArm::answer(std::vector<Bytes>& answers, NodeId to, uint64_t nonce, bool accepted,
                           std::optional<RejectReason> reason) {
  (void)to;  // every answer of a frame goes to its sender
  MembershipMessage ack{AckMessage{nonce, accepted, reason}};
  answers.push_back(ack.encode());
}

}  // namespace zev
