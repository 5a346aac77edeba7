/*
 * Keeps a joined device's relations alive: the code watches the session to the enroller,
 * reattaches when it is lost, renews subnet credentials before they expire, presents the active
 * ones for admission, resubscribes channels and retries pending org links. subnet_renewal_task
 * repeats one_pass, whose result decides whether the loop waits, goes on at once or ends. A step
 * copies what it needs under a lock, releases it, awaits the network through UpkeepMesh, then
 * locks again and looks the relation up anew before writing. Schedules live in TaskState, local to
 * the task; what the device reports goes into the link and channel statuses of ControlState.
 */
#include "cli/subnet_upkeep.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "cli/channel_relations.h"
#include "cli/org_links.h"

#include "core/channels/config_revision.h"
#include "core/control/control_operations.h"
#include "core/enrollment/invite_args.h"
#include "core/node_state/served_channels.h"
#include "core/zori/channel_state.h"
#include "core/subnet/admission_client.h"
#include "core/zori/node.h"
#include "core/zori/peer_session.h"
#include "core/zori/session_tables.h"
#include "core/zori/subnet_host.h"
#include "platform/hex_id.h"
#include "platform/log.h"
#include "sdk/enrollment/device.h"
#include "sdk/enrollment/renew.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {
namespace {

constexpr const char* kLogLifecycle = "zez_zori::commands::lifecycle";
constexpr Duration kPassPause = kLinkWatchPause;
constexpr Duration kRenewLimit = std::chrono::seconds(10);
constexpr Duration kPresentLimit = std::chrono::seconds(20);
constexpr Duration kRedeemLimit = std::chrono::seconds(10);
constexpr Duration kWithdrawLimit = std::chrono::seconds(3);
// The spacings are plain unix seconds, compared with unix_now, unlike the Duration limits around
// them.
constexpr uint64_t kRenewSpacing = 5;
constexpr uint64_t kRetrySpacing = 30;
constexpr uint64_t kResubscribeSpacing = 5;
constexpr uint64_t kOrgCheckSpacing = 30;
constexpr Duration kSubscribeLimit = std::chrono::seconds(20);
constexpr const char* kJoinRelationKey = "join";
// Due time of a relation that waits for nothing: as the largest value it loses every std::min in
// earliest_due.
constexpr uint64_t kNever = UINT64_MAX;

// A wall clock before 1970 gives 0; casting the negative count to unsigned would make every expiry
// look long past.
uint64_t unix_now(const Clock& clock) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  return secs > 0 ? static_cast<uint64_t>(secs) : 0;
}

std::string inactive_detail(const std::string& scope, bool join) {
  // The standalone text carries 26 spaces where the join's carries one.
  return std::string("stored, not the active attachment at this verifier (`subnet activate") +
         (join ? " " : std::string(26, ' ')) + scope + "` switches)";
}

// The join as one pass sees it.
struct PassSnapshot {
  NodeId verifier = 0;
  InviteRecord link;
  struct JoinRelation {
    SubnetCredentialSet credentials;
    SubnetAdmission admission;
  };
  // Empty when the join's subnet was left, or the join holds no subnet set that decodes. The pass
  // then still looks after the standalone relations and the channels.
  std::optional<JoinRelation> relation;
};

// One standalone membership the pass looks after.
struct WorkItem {
  std::string identity;
  InviteRecord link;
  SubnetAdmission admission;
  // Empty until the link has been redeemed; this decides between upkeep_pending and
  // upkeep_installed.
  std::optional<SubnetCredentialSet> credentials;
};

// How a pass steers the loop: Pause waits the regular pause, Again starts the next pass at once,
// Backoff waits attach_wait, and End finishes the task.
enum class PassEnd { Pause, Again, Backoff, End };
// Result of renew_and_present. Skipped means nothing was presented, because the relation is
// inactive, already admitted on this session or still waiting out a refusal; Gone means the place
// for a renewed set no longer exists.
enum class Outcome { Admitted, Refused, Skipped, Gone };

// What a pass that asked nothing saw. While none of it changes and no
// relation is due, a pass has nothing to do but the org links.
struct QuietMark {
  uint64_t revision = 0;
  uint64_t withdrawals = 0;
  uint64_t trust = 0;
  // Compared as an address only and not dereferenced, so it may outlast the join it points to.
  const void* join = nullptr;
  bool join_subnet_left = false;
  NodeId verifier = 0;
  uint64_t incarnation = 0;
  uint64_t until = 0;  // unix seconds: the earliest relation due
};

// State the task carries from pass to pass. Only the task's own coroutine uses it, so it has no
// lock.
struct TaskState {
  explicit TaskState(LinkNotice notice) : link("zev-edev up", "the enroller", std::move(notice)) {}
  LinkUpkeep link;
  bool had_session = false;  // a pass found the session to the enroller live
  Duration attach_wait = kFirstAttachBackoff;  // before the next attempt, after a failed one
  std::optional<QuietMark> quiet;
  // Withdrawal count up to which admissions have already been forgotten; a different count makes
  // the next full pass present again.
  uint64_t seen_withdrawals = 0;
  RelationUpkeep join;
  std::map<std::string, RelationUpkeep> standalone;
  std::map<std::string, ChannelUpkeep> channels;
  // Unix seconds. The org links keep a schedule of their own because they are asked in quiet
  // passes too.
  uint64_t next_org_check = 0;
  std::shared_ptr<OrgLinks> org_links;
};

// One channel relation as a pass sees it: its grant from the join or from
// its own store, and whom it subscribes at.
struct ChannelItem {
  std::string key;  // the relation's standalone identity; empty for the join's
  ChannelLinkMembership grant;
  NodeId publisher = 0;
  // Session the relation was already subscribed on. It seeds a new ChannelUpkeep, so that the task
  // does not subscribe a second time there.
  std::optional<uint64_t> subscribed_on;
};

// Copies the relations under relations_mu and resolves each to its grant: one without a standalone
// key from the join, the others from the store of that name. The two locks are taken one after the
// other, not nested. A relation that cannot be resolved gets no item and is passed over.
std::vector<ChannelItem> channel_items(SubnetRelations& s) {
  std::vector<ChannelRelation> list;
  std::vector<ChannelItem> items;
  {
    std::lock_guard lock(s.control->relations_mu);
    list = s.control->channel_relations;
    auto join = std::static_pointer_cast<DeviceJoinState>(s.control->join);
    for (const ChannelRelation& r : list) {
      if (!r.standalone_key.empty() || !join || !join->bundle()) continue;
      const std::optional<ChannelOffer>& offer = join->invite().channel_offer;
      std::optional<TokenChain> chain = join->bundle()->channel_chain();
      // The join grants just the channel its own invite offers, so a relation under another name
      // is not served from it.
      if (!offer || offer->name.to_string() != r.status.channel) continue;
      // A missing chain becomes an empty one, which upkeep_channel_relations treats as expired.
      items.push_back(ChannelItem{{}, {offer->name, offer->token_root.bytes, offer->rights, chain.value_or(TokenChain{})},
                                  join->bundle()->contact_node_id(), r.subscribed_on});
    }
  }
  std::lock_guard lock(s.channels_mu);
  // Each store's name once a pass: naming one is a key derivation.
  std::map<std::string, const StandaloneMembership*> stores;
  for (const StandaloneMembership& m : s.standalone_channels) {
    stores.emplace(m.name(), &m);
  }
  for (const ChannelRelation& r : list) {
    if (r.standalone_key.empty()) continue;
    auto found = stores.find(r.standalone_key);
    // The store may have gone since the list was copied, as relations_mu is no longer held here.
    if (found == stores.end() || !found->second->record().invite.channel_offer) continue;
    const StandaloneMembership* m = found->second;
    const StandaloneMembershipRecord& rec = m->record();
    const ChannelOffer& offer = *rec.invite.channel_offer;
    items.push_back(ChannelItem{r.standalone_key,
                                {offer.name, offer.token_root.bytes, offer.rights, rec.chain.value_or(TokenChain{})},
                                rec.issuer_node,
                                r.subscribed_on});
  }
  return items;
}

// Runs `change` on the item's status under the lock, unless the relation
// is gone or no longer "active" (left, or replaced by a departure). Whether
// it ran.
template <typename F>
bool with_active_status(SubnetRelations& s, const ChannelItem& item, F change) {
  std::lock_guard lock(s.control->relations_mu);
  for (ChannelRelation& r : s.control->channel_relations) {
    // The key alone does not tell the join's relations apart, since theirs is empty; the channel
    // name has to match too.
    if (r.standalone_key != item.key || r.status.channel != item.grant.channel.to_string()) continue;
    if (r.status.state != "active") return false;
    change(r.status);
    return true;
  }
  return false;
}

// A missing join counts as left, so callers stop in the same way in both cases.
bool device_left(SubnetRelations& s) {
  std::lock_guard lock(s.control->relations_mu);
  auto join = std::static_pointer_cast<DeviceJoinState>(s.control->join);
  return !join || join->left_at().has_value();
}

// A departure already recorded for the relation (its store, or the join).
bool channel_left(SubnetRelations& s, const ChannelItem& item) {
  // Leaving the device's join ends every channel relation, so it is asked first; its lock is
  // released again before channels_mu is taken.
  if (device_left(s)) return true;
  if (item.key.empty()) return false;
  std::lock_guard lock(s.channels_mu);
  StandaloneMembership* m = find_standalone_channel_record(s, item.key);
  // A store that has been removed counts as departed, like one with a recorded departure.
  return !m || m->record().left_at.has_value();
}

// An empty detail clears the message. Without a link state there is nowhere to show it and it is
// dropped.
void set_org_detail(SubnetRelations& s, std::optional<std::string> detail) {
  std::lock_guard lock(s.control->relations_mu);
  if (s.control->link) s.control->link->org_detail = std::move(detail);
}

// Copies the join under relations_mu, so that the pass can await without the lock. A join that is
// missing, left or without a bundle gives nothing, and one_pass then ends the task.
std::optional<PassSnapshot> take_snapshot(SubnetRelations& s) {
  std::lock_guard lock(s.control->relations_mu);
  auto join = std::static_pointer_cast<DeviceJoinState>(s.control->join);
  if (!join || join->left_at() || !join->bundle()) return std::nullopt;
  PassSnapshot snap;
  snap.verifier = join->bundle()->contact_node_id();
  snap.link = join->invite();
  if (!s.join_subnet_left.load() && join->bundle()->subnet_credentials()) {
    auto set = SubnetCredentialSet::decode(*join->bundle()->subnet_credentials());
    if (set.ok()) {
      // What is asked of the verifier comes from the leaf of the set itself, not from the invite.
      const SubnetGrant& leaf = set->leaf();
      snap.relation = PassSnapshot::JoinRelation{*set, {leaf.authority, leaf.scope, leaf.rights}};
    }
  }
  return snap;
}

// Whether the relation at `scope` is the one presented at the verifier; the
// first asked takes a free verifier (a failed write counts as inactive).
bool active_check(SubnetRelations& s, NodeId verifier, const std::string& scope) {
  // Look-up and claim share one lock, so two relations cannot both take a free verifier. With
  // nothing recorded for verifier 7, asking for scope A records A and gives true; asking for B
  // while A is recorded gives false.
  std::lock_guard lock(s.attachments_mu);
  if (std::optional<std::string> entry = attachment_get(s.attachments, verifier)) return *entry == scope;
  return attachment_set(s.attachments, verifier, scope).ok();
}

// Unlike active_check, this does not claim a free verifier: an entry that vanished during a
// presentation must count as inactive, not be taken again.
bool still_active(SubnetRelations& s, NodeId verifier, const std::string& scope) {
  std::lock_guard lock(s.attachments_mu);
  std::optional<std::string> entry = attachment_get(s.attachments, verifier);
  return entry && *entry == scope;
}

// Whether a renewed set was kept. After Refused the old set stays in use and renewal is tried
// later; Gone means that the relation it belongs to has disappeared.
enum class Stored { Yes, Refused, Gone };

Stored store_into_join(SubnetRelations& s, const SubnetCredentialSet& renewed, uint64_t now) {
  std::lock_guard lock(s.control->relations_mu);
  // The join is looked up afresh, since it may have been replaced or dropped while the renewal was
  // awaited.
  auto join = std::static_pointer_cast<DeviceJoinState>(s.control->join);
  if (!join) return Stored::Gone;
  // A departure recorded while the renewal was under way wins over its answer, so the new set is
  // not stored.
  if (s.join_subnet_left.load()) {
    ZEV_LOG_WARN(kLogLifecycle, "renewed subnet credentials refused",
                 log_field("error", "this device left the mesh at unix " + std::to_string(now) +
                                        "; rejoin explicitly to redeem again"));
    return Stored::Refused;
  }
  if (auto stored = join->persist_renewed_subnet(renewed, now); !stored.ok()) {
    ZEV_LOG_WARN(kLogLifecycle, "renewed subnet credentials refused", log_field("error", stored.error().message()));
    return Stored::Refused;
  }
  return Stored::Yes;
}

Stored install_standalone_credentials(SubnetRelations& s, const std::string& identity,
                                      const SubnetCredentialSet& renewed) {
  // The membership is searched by identity again because the vector may have changed during the
  // request; a pointer or index from before could refer to another one.
  std::lock_guard lock(s.subnets_mu);
  for (StandaloneMembership& m : s.standalone) {
    if (m.name() != identity) continue;
    if (auto stored = m.persist_subnet(renewed); !stored.ok()) {
      ZEV_LOG_WARN(kLogLifecycle, "renewed subnet credentials refused", log_field("error", stored.error().message()));
      return Stored::Refused;
    }
    return Stored::Yes;
  }
  return Stored::Gone;
}

// Renewal, then the admission decision and, when due, the presentation.
// `store` keeps a renewed set where it belongs.
template <typename Store>
asio::awaitable<Outcome> renew_and_present(SubnetRelations& s, UpkeepMesh& mesh, Clock& clock, RelationUpkeep& u,
                                           SubnetCredentialSet& credentials, const InviteRecord& link,
                                           const SubnetAdmission& admission, NodeId verifier, uint64_t incarnation,
                                           bool active, Store store, std::string& refusal) {
  const uint64_t now = unix_now(clock);
  const SubnetGrant& leaf = credentials.leaf();
  const uint64_t lead = renewal_lead(leaf.not_before, leaf.not_after);
  // A leaf valid from 1000 to 4660 has a lead of 1200, so renewal starts at 3460. A not_after no
  // larger than the lead gives 0, which means at once.
  const uint64_t renew_at = leaf.not_after > lead ? leaf.not_after - lead : 0;
  // The later of the two counts: inside the renewal window, a recent attempt still holds the next
  // one back.
  u.due = std::max(renew_at, u.next_renewal);
  bool renewed = false;
  if (now >= renew_at && now >= u.next_renewal) {
    u.due = now;  // what was asked is looked at again in the next pass
    // Set before the request, so a successful renewal also keeps the spacing. Otherwise a new leaf
    // that is already inside its own lead would be renewed again in every pass.
    u.next_renewal = now + kRenewSpacing;
    auto asking = mesh.renew(verifier, link);
    Result<SubnetCredentialSet, std::string> got = co_await std::move(asking);
    if (!got.ok()) {
      ZEV_LOG_WARN(kLogLifecycle, "subnet leaf renewal failed; retrying", log_field("error", got.error()));
      // A failed renewal does not end the step: the old set stays in place and may still be
      // presented below.
      u.next_renewal = now + kRetrySpacing;
    } else {
      // The set is stored before it is used, so the verifier is not shown credentials the store
      // did not accept.
      switch (store(*got, now)) {
        case Stored::Yes:
          // credentials refers to the caller's snapshot or item, which is how the caller sees the
          // new expiry.
          credentials = std::move(got).value();
          renewed = true;
          break;
        case Stored::Refused:
          u.next_renewal = now + kRetrySpacing;
          break;
        case Stored::Gone:
          co_return Outcome::Gone;
      }
    }
  }
  // An inactive relation is renewed like any other and just not presented, so its stored set is
  // kept up for a later switch.
  if (!active) co_return Outcome::Skipped;
  // A renewed set is presented at once, even if the old one was admitted on this session or
  // refused a moment ago. Without a renewal, an admitted relation rests until its session changes,
  // and one refused at 100 waits until 130.
  if (!renewed && (u.admitted_incarnation == incarnation || now < u.next_admission)) {
    // Only a relation still to be admitted must be woken for next_admission; an admitted one is
    // next due at its renewal.
    if (u.admitted_incarnation != incarnation) u.due = std::min(u.due, u.next_admission);
    co_return Outcome::Skipped;
  }
  // A due time of now makes still_quiet fail, so the next pass is a full one and works out the
  // schedule from the answer.
  u.due = now;
  auto presenting = mesh.present(verifier, credentials, admission);
  Status<std::string> presented = co_await std::move(presenting);
  (void)s;
  if (presented.ok()) {
    u.admitted_incarnation = incarnation;
    co_return Outcome::Admitted;
  }
  // After a refusal an earlier admission on this session no longer counts; leaving the mark would
  // stop the retry.
  u.admitted_incarnation.reset();
  // The clock is read again because the presentation may have taken long; counted from the start,
  // the spacing could be partly used up.
  u.next_admission = unix_now(clock) + kRetrySpacing;
  refusal = presented.error();
  co_return Outcome::Refused;
}

// Withdrawn means an admission was taken back because the relation was left or switched away
// meanwhile, and one_pass starts over. Gone means the join has disappeared, which ends the task.
enum class JoinEnd { Normal, Withdrawn, Gone };

// Takes the join relation through renew_and_present and records the result in the link status.
// relations_mu is released before the request and taken again after it.
asio::awaitable<JoinEnd> renew_and_present_join(SubnetRelations& s, UpkeepMesh& mesh, Clock& clock, TaskState& t,
                                                PassSnapshot& snap, uint64_t incarnation) {
  PassSnapshot::JoinRelation& rel = *snap.relation;
  const std::string scope = rel.admission.subnet.to_string();
  const bool active = active_check(s, snap.verifier, scope);
  {
    std::lock_guard lock(s.control->relations_mu);
    if (s.control->link) {
      s.control->link->subnet_active = active;
      if (!active) {
        // Cleared, not set to false: an inactive relation is neither admitted nor refused.
        s.control->link->subnet_admitted.reset();
        s.control->link->subnet_detail = inactive_detail(scope, true);
      }
    }
  }
  std::string refusal;
  auto store = [&s](const SubnetCredentialSet& c, uint64_t now) { return store_into_join(s, c, now); };
  auto stepping = renew_and_present(s, mesh, clock, t.join, rel.credentials, snap.link, rel.admission, snap.verifier,
                                    incarnation, active, store, refusal);
  const Outcome outcome = co_await std::move(stepping);
  if (outcome == Outcome::Gone) co_return JoinEnd::Gone;
  if (outcome == Outcome::Admitted) {
    // The relation may have been left or switched away while the presentation was under way. The
    // verifier then holds an admission the device no longer wants, and it is taken back.
    if (s.join_subnet_left.load() || !still_active(s, snap.verifier, scope)) {
      auto withdrawing = mesh.withdraw(snap.verifier, rel.admission);
      co_await std::move(withdrawing);
      co_return JoinEnd::Withdrawn;
    }
    std::lock_guard lock(s.control->relations_mu);
    if (s.control->link) {
      s.control->link->subnet_admitted = true;
      s.control->link->subnet_detail.reset();
      // Counts every admission recorded here, including one presented because a renewal replaced
      // the set.
      s.control->link->readmissions += 1;
    }
  } else if (outcome == Outcome::Refused) {
    std::lock_guard lock(s.control->relations_mu);
    if (s.control->link) {
      s.control->link->subnet_admitted = false;
      s.control->link->subnet_detail = refusal;
    }
  }
  // A skipped step has matched no branch above, so the admission reported last stays as it was.
  co_return JoinEnd::Normal;
}

// Replaces the whole entry, fields the caller did not set included; upkeep_installed edits the
// entry in place instead.
void put_entry(SubnetRelations& s, const std::string& identity, SubnetAttachmentEntry entry) {
  std::lock_guard lock(s.control->relations_mu);
  if (s.control->link) s.control->link->standalone[identity] = std::move(entry);
}

// Asks again with the stored link for a relation that has no credentials yet. Approval fills the
// store here; presenting is left to a later pass, whose work item then carries the set and goes to
// upkeep_installed.
asio::awaitable<void> upkeep_pending(SubnetRelations& s, UpkeepMesh& mesh, Clock& clock, RelationUpkeep& u,
                                     const WorkItem& item, NodeId verifier) {
  const uint64_t now = unix_now(clock);
  if (now < u.next_renewal) {
    u.due = u.next_renewal;
    co_return;
  }
  u.due = now;
  // Set before the request, so an error, a pending answer and an unexpected relation all wait the
  // same 30 seconds. Only a stored set clears it.
  u.next_renewal = now + kRetrySpacing;
  auto asking = mesh.redeem(verifier, item.link);
  Result<StandaloneOutcome, std::string> answer = co_await std::move(asking);
  // The state becomes installed only after the set has been stored; the other answers leave it
  // pending and explain themselves in detail.
  SubnetAttachmentEntry e = new_attachment_entry(item.admission.subnet, item.admission.rights, "pending_approval");
  if (!answer.ok()) {
    // Only a relation known to wait for approval is said to: one without an
    // entry is still being joined, and its join decides what it becomes.
    std::lock_guard lock(s.control->relations_mu);
    if (!s.control->link) co_return;
    auto known = s.control->link->standalone.find(item.identity);
    if (known != s.control->link->standalone.end()) known->second.detail = answer.error();
    co_return;
  }
  {
    // A join that failed meanwhile took its store away.
    std::lock_guard lock(s.subnets_mu);
    // Without this check, the answer would put a status entry back for a relation that no longer
    // exists.
    if (std::none_of(s.standalone.begin(), s.standalone.end(),
                     [&](const StandaloneMembership& m) { return m.name() == item.identity; })) {
      co_return;
    }
  }
  if (answer->kind == StandaloneOutcome::Kind::Pending) {
    e.detail = "awaiting operator approval";
  } else if (answer->kind != StandaloneOutcome::Kind::Subnet || !answer->subnet) {
    e.detail = "the node answered with another relation";
  } else {
    std::lock_guard lock(s.subnets_mu);
    // subnets_mu was released after the check above, so the membership is searched again under the
    // lock that also covers the write.
    StandaloneMembership* found = nullptr;
    for (StandaloneMembership& m : s.standalone) {
      if (m.name() == item.identity) found = &m;
    }
    if (!found) co_return;
    if (auto stored = found->persist_subnet(*answer->subnet); !stored.ok()) {
      e.detail = stored.error().message();
    } else {
      e.state = "installed";
      e.expires_at = answer->subnet->leaf().not_after;
      // Drops the 30 second wait set above; from the next pass on, renewal follows the expiry of
      // the new set.
      u.next_renewal = 0;
    }
  }
  // subnets_mu is released by now, so it is not held while put_entry takes relations_mu.
  put_entry(s, item.identity, std::move(e));
}

// Steps one standalone relation that holds credentials, then brings its status entry up to date.
asio::awaitable<void> upkeep_installed(SubnetRelations& s, UpkeepMesh& mesh, Clock& clock, RelationUpkeep& u,
                                       WorkItem& item, NodeId verifier, uint64_t incarnation) {
  const std::string scope = item.admission.subnet.to_string();
  const bool active = active_check(s, verifier, scope);
  std::string refusal;
  auto store = [&s, &item](const SubnetCredentialSet& c, uint64_t) {
    return install_standalone_credentials(s, item.identity, c);
  };
  auto stepping = renew_and_present(s, mesh, clock, u, *item.credentials, item.link, item.admission, verifier,
                                    incarnation, active, store, refusal);
  const Outcome outcome = co_await std::move(stepping);
  // A switch during the presentation takes the admission back, as for the join. The session mark
  // goes too, otherwise the relation would be skipped as already admitted if it became active
  // again on this session.
  if (outcome == Outcome::Admitted && !still_active(s, verifier, scope)) {
    auto withdrawing = mesh.withdraw(verifier, item.admission);
    co_await std::move(withdrawing);
    u.admitted_incarnation.reset();
  }
  // The stored set, renewed or not, is the one the item holds now.
  const std::optional<uint64_t> expiry = item.credentials->leaf().not_after;
  std::lock_guard lock(s.control->relations_mu);
  if (!s.control->link) co_return;
  // An existing entry is kept, so the admission result of an earlier pass survives a step that
  // skipped the presentation.
  auto [it, created] = s.control->link->standalone.try_emplace(
      item.identity, new_attachment_entry(item.admission.subnet, item.admission.rights, "installed"));
  SubnetAttachmentEntry& e = it->second;
  e.state = "installed";
  e.expires_at = expiry;
  e.active = active;
  if (active) {
    if (outcome == Outcome::Admitted) {
      e.admitted = true;
      e.detail.reset();
    } else if (outcome == Outcome::Refused) {
      e.admitted = false;
      e.detail = refusal;
    }
  } else {
    e.admitted.reset();
    e.detail = inactive_detail(scope, false);
  }
}

// Copies the memberships of this verifier before the first wait, because operations may add or
// remove some during a request. The steps find the store again by identity.
asio::awaitable<void> upkeep_standalone(SubnetRelations& s, UpkeepMesh& mesh, Clock& clock, TaskState& t,
                                        NodeId verifier, uint64_t incarnation) {
  std::vector<WorkItem> items;
  {
    std::lock_guard lock(s.subnets_mu);
    for (const StandaloneMembership& m : s.standalone) {
      const StandaloneMembershipRecord& r = m.record();
      // Left memberships, those issued by another node and those whose link offers no subnet need
      // nothing at this verifier.
      if (r.left_at || r.issuer_node != verifier || !r.invite.subnet_offer) continue;
      const SubnetOffer& o = *r.invite.subnet_offer;
      items.push_back(WorkItem{m.name(), r.invite, {o.authority, o.scope, o.rights}, r.subnet});
    }
  }
  for (WorkItem& item : items) {
    // The first sight of an identity creates its schedule. References into a std::map stay valid
    // when other entries are added, so u can be held across the waits.
    RelationUpkeep& u = t.standalone[item.identity];
    if (!item.credentials) {
      auto step = upkeep_pending(s, mesh, clock, u, item, verifier);
      co_await std::move(step);
    } else {
      auto step = upkeep_installed(s, mesh, clock, u, item, verifier, incarnation);
      co_await std::move(step);
    }
  }
}

// Why the link counts as lost: a session that ended (the enroller said
// so, or it was given up) is told from one gone silent.
std::string lost_reason(LinkState state, bool had_session) {
  if (state == LinkState::Stale) return "not heard for two heartbeat intervals";
  return had_session ? "the session ended" : "no session";
}

// Reports the link as lost, forgets what depended on the lost session and makes one attempt to
// attach. Success asks for another pass at once; failure lets the loop wait t.attach_wait.
asio::awaitable<PassEnd> reattach(SubnetRelations& s, UpkeepMesh& mesh, Clock& clock, TaskState& t,
                                  LinkState state) {
  // A silence taken up again at once, again and again, from an enroller
  // that kept running, is another process under this identity taking the
  // session: the link holds off first.
  Duration hold_off = Duration::zero();
  if (state == LinkState::Stale) {
    hold_off = t.link.note_silent(lost_reason(state, t.had_session), clock.now());
  } else {
    t.link.note_lost(lost_reason(state, t.had_session));
  }
  {
    std::lock_guard lock(s.control->relations_mu);
    if (s.control->link) {
      s.control->link->attached = false;
      // Cleared, not set to false: on the next session nothing has been decided yet.
      s.control->link->subnet_admitted.reset();
      for (auto& [key, e] : s.control->link->standalone) e.admitted.reset();
    }
    // What was subscribed on the lost session is not known to hold until
    // the subscription is made again, on whichever session comes.
    for (ChannelRelation& r : s.control->channel_relations) {
      if (r.status.state == "active") r.status.subscribed.reset();
    }
  }
  // Forgets the subscribed session and any retry time. The entries themselves stay in the map, so
  // upkeep_channel_relations does not seed them from subscribed_on again.
  for (auto& [key, u] : t.channels) u = ChannelUpkeep{};
  if (hold_off > Duration::zero()) {
    auto holding_off = clock.sleep(hold_off);
    co_await std::move(holding_off);
  }
  auto attaching = mesh.attach();
  Result<std::string, std::string> attached = co_await std::move(attaching);
  // Success and failure are both noted; the loop uses the returned wait only after a failure.
  t.attach_wait = t.link.note_attempt(attached, clock.now());
  // Held to the end of the function, which is possible because nothing below awaits.
  std::lock_guard lock(s.control->relations_mu);
  if (!attached.ok()) {
    if (s.control->link) s.control->link->detail = "attach failed: " + attached.error();
    co_return PassEnd::Backoff;
  }
  if (s.control->link) {
    s.control->link->attached = true;
    s.control->link->path = attached.value();
    s.control->link->detail.reset();
    s.control->link->reattaches += 1;
  }
  // Session marks and refusal waits belong to the old session and go. next_renewal stays, as the
  // renewal spacing does not depend on the session.
  t.join.admitted_incarnation.reset();
  t.join.next_admission = 0;
  for (auto& [key, u] : t.standalone) {
    u.admitted_incarnation.reset();
    u.next_admission = 0;
  }
  co_return PassEnd::Again;
}

// Whether what the last quiet pass saw still holds and nothing is due.
bool still_quiet(SubnetRelations& s, UpkeepMesh& mesh, Clock& clock, const QuietMark& q, uint64_t revision,
                 uint64_t trust) {
  // Counters and the clock are compared first, so the lock and the session look-up are reached
  // only when those still match. The second given by until already counts as due.
  if (revision != q.revision || trust != q.trust || s.withdrawals.load() != q.withdrawals ||
      s.join_subnet_left.load() != q.join_subnet_left || unix_now(clock) >= q.until) {
    return false;
  }
  {
    std::lock_guard lock(s.control->relations_mu);
    auto join = std::static_pointer_cast<DeviceJoinState>(s.control->join);
    // The address catches a replaced join; left_at catches a departure recorded on the same
    // object.
    if (join.get() != q.join || !join || join->left_at()) return false;
  }
  // Admissions and subscriptions are counted per session, so a new incarnation ends the quiet even
  // at the same verifier.
  return mesh.live_session(q.verifier) == q.incarnation;
}

// With the join due at 3460, a refused standalone relation at 130 and a channel at kNever, the
// answer is 130 and quiet passes stop there.
uint64_t earliest_due(const TaskState& t) {
  uint64_t due = t.join.due;
  for (const auto& [key, u] : t.standalone) due = std::min(due, u.due);
  for (const auto& [key, u] : t.channels) due = std::min(due, u.due);
  return due;
}

// One round of the loop. While the last quiet mark holds, it only updates the link notes and asks
// the org links. Otherwise it takes a snapshot, checks the session, steps the join, the standalone
// relations and the channels in that order, and leaves a new mark.
asio::awaitable<PassEnd> one_pass(SubnetRelations& s, UpkeepMesh& mesh, Clock& clock, TaskState& t) {
  // Read before the pass looks at anything: a change during it shows next time.
  const uint64_t revision = s.revision.load();
  const uint64_t trust = mesh.trust_revision();
  if (t.quiet && still_quiet(s, mesh, clock, *t.quiet, revision, trust)) {
    t.link.note_announced(mesh.announced_version(t.quiet->verifier));
    t.link.note_live(clock.now());
    t.link.note_path(mesh.direct_address(t.quiet->verifier));
    if (t.org_links) {
      auto asking = retry_pending_org_links(*t.org_links, s, mesh, clock, t.quiet->verifier, t.next_org_check);
      co_await std::move(asking);
    }
    co_return PassEnd::Pause;
  }
  // Dropped first, so a pass that ends early leaves no mark and the next one is a full pass.
  t.quiet.reset();
  // Read before the snapshot: a departure recorded after this line differs from the mark and ends
  // the quiet.
  const bool subnet_left = s.join_subnet_left.load();
  std::optional<PassSnapshot> snap = take_snapshot(s);
  if (!snap) co_return PassEnd::End;
  // An operation withdrew an admission: what was admitted on this session
  // may no longer be, so every active relation is presented again.
  if (const uint64_t w = s.withdrawals.load(); w != t.seen_withdrawals) {
    // Taken over before the work starts, so a withdrawal during the pass moves the counter past
    // this value and is noticed by the next pass.
    t.seen_withdrawals = w;
    t.join.admitted_incarnation.reset();
    for (auto& [key, u] : t.standalone) u.admitted_incarnation.reset();
  }
  const LinkSight sight = mesh.look(snap->verifier);
  t.link.note_announced(mesh.announced_version(snap->verifier));
  // Relations are stepped only over a live session. Reattaching ends the pass, because the
  // snapshot and the sight were taken before it.
  if (sight.state != LinkState::Live) {
    auto attaching = reattach(s, mesh, clock, t, sight.state);
    co_return co_await std::move(attaching);
  }
  t.link.note_live(clock.now());
  t.link.note_path(mesh.direct_address(snap->verifier));
  t.had_session = true;
  // A sight that is Live must carry an incarnation, since the steps below dereference it
  // unchecked.
  const std::optional<uint64_t> incarnation = sight.incarnation;
  const void* join = nullptr;
  {
    std::lock_guard lock(s.control->relations_mu);
    join = s.control->join.get();
    // A session can be found live after a failed attempt to attach; only a successful reattach
    // would have corrected the status otherwise.
    if (s.control->link && !s.control->link->attached) {
      s.control->link->attached = true;
      s.control->link->detail.reset();
    }
  }
  // Each step sets its due time anew. An entry whose relation has gone stays at kNever, so an old
  // time cannot end the quiet.
  t.join.due = kNever;
  for (auto& [key, u] : t.standalone) u.due = kNever;
  for (auto& [key, u] : t.channels) u.due = kNever;
  // The join goes first, so it takes a free verifier in active_check before a standalone relation
  // can.
  if (snap->relation) {
    auto joining = renew_and_present_join(s, mesh, clock, t, *snap, *incarnation);
    const JoinEnd end = co_await std::move(joining);
    if (end == JoinEnd::Gone) co_return PassEnd::End;
    if (end == JoinEnd::Withdrawn) co_return PassEnd::Again;
  }
  auto standalone = upkeep_standalone(s, mesh, clock, t, snap->verifier, *incarnation);
  co_await std::move(standalone);
  auto channels = upkeep_channel_relations(s, mesh, clock, *incarnation, t.channels);
  co_await std::move(channels);
  // A step that made a request left its due time at the moment of asking, so this mark has already
  // run out and the next pass is a full one. Only a pass without requests gives a lasting quiet.
  t.quiet = QuietMark{revision, t.seen_withdrawals, trust, join, subnet_left, snap->verifier, *incarnation,
                      earliest_due(t)};
  if (t.org_links) {
    auto asking = retry_pending_org_links(*t.org_links, s, mesh, clock, snap->verifier, t.next_org_check);
    co_await std::move(asking);
  }
  co_return PassEnd::Pause;
}

// Carries out the task's requests on the node. The node is held weakly, so the task does not keep
// it alive between requests; a method that needs it locks it for the call and, when it is gone,
// gives an error or an empty value, or does nothing.
class NodeUpkeepMesh final : public UpkeepMesh {
 public:
  NodeUpkeepMesh(std::weak_ptr<ZoriNode> node, EntityKeypairHandle device,
                 std::function<asio::awaitable<Result<std::string, std::string>>()> attach)
      : node_(std::move(node)), device_(std::move(device)), attach_(std::move(attach)) {}

  LinkSight look(NodeId verifier) override {
    auto node = node_.lock();
    if (!node) return LinkSight{};
    return look_at_link(*node, verifier);
  }
  std::string self_text() override {
    auto node = node_.lock();
    if (!node) return {};
    return "node id " + hex_u64(node->node_id());
  }
  std::optional<std::string> direct_address(NodeId verifier) override {
    auto node = node_.lock();
    if (!node) return std::nullopt;
    return zev::direct_address(*node, verifier);
  }
  std::optional<uint64_t> announced_version(NodeId verifier) override {
    auto node = node_.lock();
    if (!node) return std::nullopt;
    return zev::announced_version(*node, verifier);
  }
  asio::awaitable<Result<std::string, std::string>> attach() override {
    // An empty function is allowed: each attempt then fails with this text and the loop keeps to
    // its backoff.
    if (!attach_) co_return err(std::string("no way back to the enroller"));
    auto attaching = attach_();
    co_return co_await std::move(attaching);
  }
  asio::awaitable<Result<SubnetCredentialSet, std::string>> renew(NodeId verifier, const InviteRecord& link) override {
    auto node = node_.lock();
    if (!node) co_return err(std::string("node is draining"));
    auto asking = renew_subnet_leaf(node, verifier, *device_, link, kRenewLimit);
    co_return co_await std::move(asking);
  }
  asio::awaitable<Status<std::string>> present(NodeId verifier, const SubnetCredentialSet& credentials,
                                               const SubnetAdmission& a) override {
    // The shared pointer stays in the coroutine frame until the answer is in, which keeps the node
    // alive while the request uses its parts.
    auto node = node_.lock();
    if (!node) co_return err(std::string("node is draining"));
    auto asking = request_subnet_admission(kPresentLimit, *node->subnet_host(), node->subnet_state()->replies,
                                           *device_, credentials, verifier, a.authority, a.subnet, a.rights);
    Status<SubnetAdmissionError> r = co_await std::move(asking);
    if (!r.ok()) co_return err(r.error().message());
    co_return Status<std::string>{};
  }
  asio::awaitable<void> withdraw(NodeId verifier, const SubnetAdmission& a) override {
    auto node = node_.lock();
    if (!node) co_return;
    // The result is dropped: a withdrawal that fails is neither retried nor reported here.
    auto asking = release_subnet_admission(kWithdrawLimit, *node->subnet_host(), node->subnet_state()->replies,
                                           a.authority, a.subnet, verifier);
    (void)co_await std::move(asking);
  }
  asio::awaitable<Result<StandaloneOutcome, std::string>> redeem(NodeId verifier, const InviteRecord& link) override {
    auto node = node_.lock();
    if (!node) co_return err(std::string("node is draining"));
    auto asking = request_standalone_membership(node, *device_, link.raw, verifier, kRedeemLimit);
    co_return co_await std::move(asking);
  }
  asio::awaitable<Status<std::string>> subscribe(NodeId publisher, const ChannelLinkMembership& grant) override {
    auto node = node_.lock();
    if (!node) co_return err(std::string("node is draining"));
    auto asking = subscribe_with_token(*node, publisher, grant, kSubscribeLimit);
    co_return co_await std::move(asking);
  }
  bool trusts_root(const ChannelName& channel, const TokenRootKey& root) override {
    auto node = node_.lock();
    if (!node) return false;
    // The local copy keeps the registry alive while its raw pointer is in use.
    std::shared_ptr<ChannelConfigRegistry> registry = node->channels()->registry();
    return channel_has_token_root(registry.get(), channel.text(), root);
  }
  uint64_t trust_revision() override { return channel_config_revision(); }
  asio::awaitable<Status<std::string>> adopt_org(const std::string& state_root, const StandaloneOutcome& issued,
                                                 FileOps& ops) override {
    auto node = node_.lock();
    if (!node) co_return err(std::string("node is draining"));
    // The certificate is dereferenced below, so an answer without one is turned down first.
    if (!issued.cert) co_return err(std::string("unexpected answer: another relation"));
    auto adopting = org_adoption_job(state_root, node, *issued.cert, issued.audience, &ops);
    Result<OutValue, std::string> adopted = co_await std::move(adopting);
    if (!adopted.ok()) co_return err(adopted.error());
    co_return Status<std::string>{};
  }

 private:
  std::weak_ptr<ZoriNode> node_;
  EntityKeypairHandle device_;
  std::function<asio::awaitable<Result<std::string, std::string>>()> attach_;
};

}  // namespace

// Seconds before expiry at which renewal starts: a third of the lifetime after 60 seconds are
// taken off, and at least 1. A lifetime of 3660 gives 1200, 90 gives 10 and 61 gives 1. Up to 60
// nothing is taken off, so 60 gives 20. An end that is not after the start counts as lifetime 0
// and gives 1.
uint64_t renewal_lead(uint64_t not_before, uint64_t not_after) {
  const uint64_t lifetime = not_after > not_before ? not_after - not_before : 0;
  const uint64_t margin = lifetime >= 61 ? lifetime - 60 : lifetime;
  return std::max<uint64_t>(margin / 3, 1);
}

std::shared_ptr<UpkeepMesh> node_upkeep_mesh(
    std::weak_ptr<ZoriNode> node, EntityKeypairHandle device,
    std::function<asio::awaitable<Result<std::string, std::string>>()> attach) {
  return std::make_shared<NodeUpkeepMesh>(std::move(node), std::move(device), std::move(attach));
}

// Marks expired grants, refreshes whether publishing is ready and subscribes where this session
// has no subscription yet. Statuses are read and written through with_active_status, so a relation
// that stopped being active in between is left alone.
asio::awaitable<void> upkeep_channel_relations(SubnetRelations& s, UpkeepMesh& mesh, Clock& clock,
                                               uint64_t incarnation, std::map<std::string, ChannelUpkeep>& upkeep) {
  const std::vector<ChannelItem> items = channel_items(s);
  for (const ChannelItem& item : items) {
    auto [at, created] = upkeep.try_emplace(item.key.empty() ? std::string(kJoinRelationKey) : item.key);
    ChannelUpkeep& u = at->second;
    // Only a new entry takes over the session recorded with the relation; after that the task goes
    // by what it has seen itself.
    if (created) u.subscribed_incarnation = item.subscribed_on;
    u.due = kNever;
    // A relation's own departure turns its status "left" first, which the
    // status checks below skip.
    if (device_left(s)) continue;
    const uint64_t now = unix_now(clock);
    const std::vector<PermissionToken>& links = item.grant.chain.links;
    // The last link decides, and its expiry second already counts as expired: with 500 it is used
    // at 499 and no longer at 500. An empty chain has nothing to present and is treated alike.
    if (links.empty() || now >= links.back().expires) {
      with_active_status(s, item, [](ChannelStatus& st) {
        st.state = "expired";
        st.subscribed.reset();
        st.publish_ready = false;
      });
      continue;
    }
    // Ends the quiet at the expiry, so that the status turns to expired then even if nothing else
    // happens.
    u.due = links.back().expires;
    bool installed = false;
    // Reads the flag under the lock and also serves as the check that the relation is still
    // active.
    if (!with_active_status(s, item, [&](ChannelStatus& st) { installed = st.publish_installed == true; })) continue;
    if ((item.grant.rights & kRightPublish) != 0 && installed) {
      // The registry is asked without relations_mu held, so the answer is written in a second step
      // that checks the status again.
      const bool ready = mesh.trusts_root(item.grant.channel, item.grant.root);
      with_active_status(s, item, [ready](ChannelStatus& st) {
        st.publish_ready = ready;
        if (ready) st.publish_detail.reset();
      });
    }
    if ((item.grant.rights & kRightSubscribe) == 0) continue;
    // The retry spacing counts from the moment of asking: a request made at 200 that fails at 203
    // may be repeated from 205.
    const uint64_t asked_at = unix_now(clock);
    // One successful subscription lasts for the session; only another incarnation asks for a new
    // one.
    if (u.subscribed_incarnation == incarnation) continue;
    if (asked_at < u.next_subscription) {
      u.due = std::min(u.due, u.next_subscription);
      continue;
    }
    u.due = asked_at;
    auto subscribing = mesh.subscribe(item.publisher, item.grant);
    Status<std::string> got = co_await std::move(subscribing);
    // A departure during the request wins: its status is not overwritten.
    if (channel_left(s, item)) continue;
    with_active_status(s, item, [&](ChannelStatus& st) {
      st.subscribed = got.ok();
      if (got.ok()) {
        // Runs only while the status is still active, so no subscription is remembered for a
        // relation that went away during the request.
        u.subscribed_incarnation = incarnation;
        st.subscribe_detail.reset();
        st.resubscribes += 1;
      } else {
        u.next_subscription = asked_at + kResubscribeSpacing;
        st.subscribe_detail = got.error();
      }
    });
  }
}

// Redeems the pending org links again, one round per 30 seconds at most, and adopts the
// certificate once it is issued. An entry leaves the list only after its adoption succeeded; with
// other answers it stays for the next round.
asio::awaitable<void> retry_pending_org_links(OrgLinks& links, SubnetRelations& s, UpkeepMesh& mesh, Clock& clock,
                                              NodeId verifier, uint64_t& next_org_check) {
  if (unix_now(clock) < next_org_check) co_return;
  // Nothing pending: looked at again in the next pass.
  if (links.pending_count() == 0) co_return;
  // Counted from the start of the round, so the time the requests take is part of the spacing.
  next_org_check = unix_now(clock) + kOrgCheckSpacing;
  std::vector<PendingOrgLink> pending;
  {
    std::lock_guard lock(links.pending_mu);
    // Works on a copy, so pending_mu is not held across the requests and links can be added
    // meanwhile.
    pending = links.pending;
  }
  for (const PendingOrgLink& entry : pending) {
    auto asking = mesh.redeem(verifier, entry.link);
    Result<StandaloneOutcome, std::string> answer = co_await std::move(asking);
    if (!answer.ok()) {
      set_org_detail(s, answer.error());
      continue;
    }
    // Still waiting for approval is no failure; a message shown earlier is left as it is.
    if (answer->kind == StandaloneOutcome::Kind::Pending) continue;
    if (answer->kind != StandaloneOutcome::Kind::Org || !answer->cert) {
      set_org_detail(s, "unexpected answer: another relation");
      continue;
    }
    // Adoption comes before the file and the entry are removed; the other way round, a failed
    // adoption would lose the link.
    auto adopting = mesh.adopt_org(links.state_root, *answer, *links.ops);
    Status<std::string> adopted = co_await std::move(adopting);
    if (!adopted.ok()) {
      set_org_detail(s, adopted.error());
      continue;
    }
    // A file that will not go is left behind; the entry goes regardless.
    std::error_code ec;
    std::filesystem::remove(links.pending_dir() + "/" + entry.identity, ec);
    {
      std::lock_guard lock(links.pending_mu);
      // Matched by identity, since the list may have changed since it was copied and a position
      // could mean another entry.
      std::erase_if(links.pending, [&](const PendingOrgLink& e) { return e.identity == entry.identity; });
    }
    // The pending links share one detail, so it shows the outcome that was reported last.
    set_org_detail(s, std::nullopt);
  }
}

// Runs until a pass finds the join missing, left or without a bundle. The shared pointers are
// taken by value and live as long as the coroutine; the clock is only referenced and must outlive
// it.
asio::awaitable<void> subnet_renewal_task(std::shared_ptr<SubnetRelations> relations,
                                          std::shared_ptr<UpkeepMesh> mesh, Clock& clock, UpkeepStart start,
                                          std::shared_ptr<OrgLinks> org_links, LinkNotice notice) {
  TaskState t(std::move(notice));
  t.link.set_self_text(mesh->self_text());
  t.org_links = std::move(org_links);
  // Withdrawals from before the start are already accounted for. Without this line a count above
  // zero would make the first pass forget the admission handed over in start.
  t.seen_withdrawals = relations->withdrawals.load();
  // An admission obtained before the task started is taken over, so the first pass does not
  // present it again on the same session.
  t.join.admitted_incarnation = start.admitted_incarnation;
  t.join.next_admission = start.admission_time;
  for (;;) {
    auto passing = one_pass(*relations, *mesh, clock, t);
    const PassEnd end = co_await std::move(passing);
    if (end == PassEnd::End) co_return;
    if (end == PassEnd::Again) continue;
    // Only Pause and Backoff get here; attach_wait was set by the attempt that just failed.
    const Duration wait = end == PassEnd::Pause ? kPassPause : t.attach_wait;
    auto sleeping = clock.sleep(wait);
    co_await std::move(sleeping);
  }
}

}  // namespace zev
