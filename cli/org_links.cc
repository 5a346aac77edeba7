#include "cli/org_links.h"

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/control/control_operations.h"
#include "core/node_state/markers.h"
#include "core/node_state/state_root.h"
#include "core/org/authority_directory.h"
#include "core/zori/node.h"
#include "platform/hex.h"
#include "sdk/enrollment/standalone_membership.h"

namespace zev {

size_t OrgLinks::pending_count() {
  std::lock_guard lock(pending_mu);
  return pending.size();
}

void load_pending_org_links(OrgLinks& links) {
  std::vector<PendingOrgInvite> found = list_pending_org_invites(links.pending_dir());
  std::lock_guard lock(links.pending_mu);
  for (PendingOrgInvite& f : found) links.pending.push_back({std::move(f.file_name), std::move(f.invite)});
}

bool fingerprint_matches_hex(const std::string& org_hex, const std::string& pending_dir, const PendingOrgLink& entry) {
  if (!entry.link.org_offer || hex_encode(entry.link.org_offer->span()) != org_hex) return true;
  std::error_code ec;
  std::filesystem::remove(pending_dir + "/" + entry.identity, ec);
  return false;
}

std::string org_leave_operation(OrgLinks& links, const std::string& incarnation) {
  using nlohmann::json;
  const std::string authority_dir = authority_dir_of(links.state_root);
  std::optional<std::string> org;
  if (auto node = links.node.lock()) {
    if (auto authority = node->installed_authority()) org = hex_encode(authority->config.owner_org);
  }
  if (!org) {
    if (std::optional<LeftMarker> marker = read_left_marker(authority_dir)) {
      return json{{"incarnation", incarnation},
                  {"left", true},
                  {"left_at", marker->left_at ? json(*marker->left_at) : json()},
                  {"newly_left", false},
                  {"org", marker->org ? json(*marker->org) : json()},
                  {"stopping", false}}
          .dump();
    }
    org = read_owner_membership(authority_dir);
    if (!org) return control_error_json("this node is not an org member; nothing to leave");
  }
  const uint64_t now = unix_seconds_now();
  // A control connection's thread: the durable write may block here.
  if (SysStatus written = write_left_marker(authority_dir, *org, now, *links.ops); !written.ok()) {
    return control_error_json("the departure was not recorded: " + written.error().message());
  }
  {
    std::lock_guard lock(links.pending_mu);
    const std::string dir = links.pending_dir();
    std::erase_if(links.pending, [&](const PendingOrgLink& e) { return !fingerprint_matches_hex(*org, dir, e); });
  }
  return json{{"incarnation", incarnation}, {"left", true},  {"left_at", now},
              {"newly_left", true},         {"org", *org},   {"stopping", true}}
      .dump();
}

}  // namespace zev
