/*
 * Records a device's departure from a subnet or channel relation directly in its state directory.
 * Both leave operations open the join state through read_join_state first, so its refusals come
 * before any write. They then look for the relation in the join itself and among the standalone
 * memberships, which keep their own records under the state root. A departing join relation gets a
 * marker, a standalone one is marked left in its record, and the result is returned as an OutValue
 * report. The subnet path also drops the matching attachment entry, after the departure is
 * recorded.
 */
#include "cli/offline_departure.h"

#include <sys/stat.h>

#include "cli/authority_parsers.h"
#include "core/node_state/attachment_table.h"
#include "core/node_state/markers.h"
#include "sdk/enrollment/device.h"
#include "sdk/enrollment/standalone_membership.h"

namespace zev {

CliError departure_not_recorded_error(const DeviceJoinError& e) {
  return cli_error("the departure was not recorded: " + e.message(), kExitFailure);
}

CliError attachment_record_error(const SysError& e) {
  return cli_error("the active attachment record: " + e.message(), kExitFailure);
}

CliError corrupt_membership_error() { return cli_error("corrupt membership", kExitFailure); }

// Memberships without a channel offer are skipped, so with no name the first one that has an offer
// decides. channel_leave uses the answer to tell a relation that is no longer active from one that
// was never held.
bool iter_find_named_entry(const std::vector<StandaloneMembership>& memberships,
                           const std::optional<std::string>& name) {
  for (const StandaloneMembership& m : memberships) {
    const auto& offer = m.record().invite.channel_offer;
    if (!offer) continue;
    if (!name || offer->name.to_string() == *name) return true;
  }
  return false;
}

Result<DeviceJoinState, CliError> read_join_state(const std::string& state_root, uint64_t now) {
  const std::string dir = state_root + "/join";
  struct stat st {};
  // Checked before opening, so that a state root without a join directory gives a usage error
  // instead of a storage error from open.
  if (::lstat(dir.c_str(), &st) != 0) {
    return err(cli_error(state_root + " has not joined a mesh; nothing to leave", kExitUsage));
  }
  auto opened = DeviceJoinState::open(dir, now);
  if (!opened) {
    const DeviceJoinError& e = opened.error();
    // An owner conflict is singled out because a retry can succeed once the other process is done;
    // the other open failures carry their own reason.
    if (e.kind == DeviceJoinError::Kind::Storage && e.storage.kind == EnrollmentStorageError::Kind::AlreadyOwned) {
      return err(cli_error("join state " + dir + " is in use by another process; nothing was changed, retry",
                           kExitFailure));
    }
    return err(cli_error("join state " + dir + ": " + e.message(), kExitFailure));
  }
  // Leaving the mesh ended the subnet and channel relations as well, so neither leave operation
  // has anything to record after it.
  if (std::optional<uint64_t> left = opened->left_at()) {
    return err(cli_error("this device left the mesh at unix " + std::to_string(*left) + "; its relations went with it",
                         kExitUsage));
  }
  return std::move(opened).value();
}

Result<OutValue, CliError> subnet_leave_local(const std::string& state_root, const std::string& scope_arg,
                                              uint64_t now, FileOps& ops) {
  // The scope is parsed before the join state is opened, so a malformed argument is refused
  // without touching the directory.
  ZEV_TRY_ASSIGN(const SubnetId scope, parse_subnet_path(scope_arg));
  const std::string scope_text = scope.to_string();
  // Kept in a local until the function returns, so the join state stays open across the writes
  // below.
  ZEV_TRY_ASSIGN(DeviceJoinState join, read_join_state(state_root, now));

  std::string relation;
  bool newly_left = false;
  uint64_t attachment_id = 0;
  const auto& offer = join.invite().subnet_offer;
  const auto& bundle = join.bundle();
  // The join is chosen only when it holds subnet credentials that decode and its offer names
  // exactly this scope. If one condition fails, the search moves on to the standalone memberships.
  if (bundle && bundle->subnet_credentials() && offer && offer->scope == scope &&
      SubnetCredentialSet::decode(*bundle->subnet_credentials()).ok()) {
    // An existing marker is left as it is, so a repeated leave keeps the first recorded time and
    // reports newly_left as false.
    if (!read_subnet_left_marker(state_root)) {
      if (auto written = write_subnet_left_marker(state_root, scope_text, now, ops); !written.ok()) {
        return err(cli_error("the departure was not recorded: " + written.error().message(), kExitFailure));
      }
      newly_left = true;
    }
    relation = "join";
    attachment_id = bundle->contact_node_id();
  } else {
    auto loaded = load_standalone_memberships(state_root + "/subnets", StandaloneKind::Subnet, now, ops);
    if (!loaded) return err(cli_error(loaded.error(), kExitFailure));
    for (StandaloneMembership& m : *loaded) {
      const auto& o = m.record().invite.subnet_offer;
      // Scopes must be equal; a membership for a wider or narrower scope is passed over. The loop
      // ends at the first match.
      if (!o || o->scope != scope) continue;
      auto marked = m.mark_left(now);
      if (!marked) return err(departure_not_recorded_error(marked.error()));
      // mark_left's own answer becomes newly_left, so a match in the list does not by itself count
      // as a new departure.
      newly_left = *marked;
      relation = "standalone";
      attachment_id = m.record().issuer_node;
      break;
    }
  }
  if (relation.empty()) return err(cli_error("this device holds no subnet relation at " + scope_text, kExitUsage));

  // The attachment entry goes last. If this part fails, the departure is already on disk; for a
  // join relation, a rerun finds the marker, skips writing it and tries the removal again, then
  // reports newly_left as false.
  auto table = load_attachment_table(state_root, ops);
  if (!table) return err(cli_error(table.error(), kExitFailure));
  auto removed = attachment_remove(*table, attachment_id, scope_text);
  if (!removed) return err(attachment_record_error(removed.error()));
  const bool was_active = *removed;

  // The report separates what this command did from what it cannot know: credentials already
  // issued keep their validity, and a withdrawal is called unconfirmed when an active attachment
  // was removed.
  OutValue v = OutValue::object();
  v.set("credential_validity", "unchanged: valid until it expires or the operator runs `subnet remove`");
  v.set("credentials", relation == "join" ? "disabled: kept in the join, never presented or renewed" : "erased");
  v.set("left", true);
  v.set("newly_left", newly_left);
  v.set("relation", relation);
  v.set("runtime", "not_running");
  v.set("scope", scope_text);
  v.set("was_active", was_active);
  v.set("withdraw", was_active ? "unconfirmed: no node is running; its admission ended with its session, which this "
                                 "command cannot observe"
                               : "not_active");
  return v;
}

namespace {

constexpr uint8_t kPublishRight = 0x01;
constexpr uint8_t kSubscribeRight = 0x02;
constexpr const char* kSeveralChannels = "several channel relations are active; name one (`channel leave <name>`)";

// Builds the report from whatever is known. A missing name drops the channel key, and missing
// rights drop both detail sections. Rights 0x03 give the publish and the unsubscribe fields, 0x01
// only the publish ones.
OutValue channel_left(const std::optional<std::string>& name, bool newly_left, std::optional<uint8_t> rights) {
  OutValue v = OutValue::object();
  if (name) v.set("channel", *name);
  v.set("left", true);
  v.set("newly_left", newly_left);
  // Publishing ends on this device, so it can be confirmed here; the end of a subscription lies
  // with the publisher and is reported as unconfirmed below.
  if (rights && (*rights & kPublishRight)) {
    v.set("publish_stop", "confirmed");
    v.set("publish_stop_detail", "no runtime holds the credential; it is never installed again");
  }
  v.set("runtime", "not_running");
  if (rights && (*rights & kSubscribeRight)) {
    v.set("unsubscribe_detail",
          "unconfirmed: no node is running; the publisher dropped the subscription with its session, which this "
          "command cannot observe");
    v.set("unsubscribed", false);
  }
  return v;
}

}  // namespace

Result<OutValue, CliError> channel_leave(const std::string& state_root, const std::optional<std::string>& channel,
                                         uint64_t now, FileOps& ops) {
  ZEV_TRY_ASSIGN(DeviceJoinState join, read_join_state(state_root, now));
  const auto& join_offer = join.invite().channel_offer;
  // True only when join_offer is set, which the later dereferences of join_offer rely on.
  const bool join_has_chain = join.bundle() && join.bundle()->channel_chain().has_value() && join_offer;
  const bool join_named = join_has_chain && (!channel || join_offer->name.to_string() == *channel);

  auto loaded = load_standalone_memberships(state_root + "/channels", StandaloneKind::Channel, now, ops);
  if (!loaded) return err(cli_error(loaded.error(), kExitFailure));
  // The marker belongs to the state root, not to a channel name, so it is consulted only once the
  // join's channel is known to be the one meant.
  const bool join_active = join_named && !read_channel_left_marker(state_root);

  const bool any_named = join_named || iter_find_named_entry(*loaded, channel);
  // Holds pointers into *loaded, so that vector must not grow or shrink while they are used. A
  // membership is active when it has no left_at and still has its chain.
  std::vector<StandaloneMembership*> active;
  for (StandaloneMembership& m : *loaded) {
    const auto& offer = m.record().invite.channel_offer;
    if (!offer || (channel && offer->name.to_string() != *channel)) continue;
    if (!m.record().left_at && m.record().chain) active.push_back(&m);
  }

  if (join_active) {
    // Nothing is recorded when the choice is ambiguous. With the join active on `a` and a
    // standalone membership on `b`, no name is refused, while `b` clears join_named and leaves
    // only the standalone one. A name shared by both is refused too.
    if (!active.empty()) return err(cli_error(kSeveralChannels, kExitUsage));
    const std::string name = join_offer->name.to_string();
    auto recorded = record_channel_departure(state_root, name, now, ops);
    if (!recorded) return err(cli_error("the departure was not recorded: " + recorded.error(), kExitFailure));
    // A departure time found from before makes this a repeat, so newly_left is then false.
    return channel_left(name, !recorded->earlier_left_at.has_value(), join_offer->rights);
  }
  if (active.size() > 1) return err(cli_error(kSeveralChannels, kExitUsage));
  if (active.size() == 1) {
    StandaloneMembership& m = *active.front();
    auto marked = m.mark_left(now);
    if (!marked) return err(departure_not_recorded_error(marked.error()));
    const ChannelOffer& offer = *m.record().invite.channel_offer;
    return channel_left(offer.name.to_string(), *marked, offer.rights);
  }
  // No active relation is left at this point. One that was never held is a usage error; one that
  // is held but inactive succeeds with newly_left false, and without a name or rights, so a
  // repeated leave is harmless.
  if (!any_named) return err(cli_error("this device holds no channel credential to leave", kExitUsage));
  return channel_left(std::nullopt, false, std::nullopt);
}

}  // namespace zev
