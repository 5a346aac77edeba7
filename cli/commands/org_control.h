// The `org` subcommands that act through the node a state directory names:
// links (invite, approve), leaving, and removal with per-node attestations.
// The org root key stays in the command; nodes only see what it signed.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_error.h"
#include "cli/commands/identity.h"
#include "cli/output/out_value.h"
#include "platform/duration.h"
#include "platform/result.h"

namespace zev {

inline constexpr uint64_t kDefaultApprovedCertTtlSecs = 31'536'000;  // 365 days

struct OrgInviteArgs {
  std::string org;
  std::optional<std::string> state_dir;
  std::optional<WideDuration> ttl;
  std::optional<std::string> for_subject;
  std::optional<std::string> out;
};

struct OrgApproveArgs {
  std::string offer_id;
  std::string subject;
  std::string org_key;
  uint32_t generation = 0;
  std::optional<std::string> audience;
  uint64_t ttl_secs = kDefaultApprovedCertTtlSecs;
  bool insecure_permissions = false;
  std::optional<std::string> state_dir;
};

struct OrgJoinArgs {
  std::string token;  // "-": standard input
  std::optional<std::string> state_dir;
  bool yes = false;
};

struct OrgLeaveArgs {
  std::optional<std::string> state_dir;
  WideDuration wait = WideDuration::from_secs(15);
};

struct OrgRemoveArgs {
  std::string member;
  std::string org_key;
  uint32_t minimum_generation = 0;
  std::vector<std::string> verifiers;  // as written
  std::optional<std::string> state_dir;
  WideDuration wait = WideDuration::from_secs(10);
  bool dry_run = false;
  bool insecure_permissions = false;
};

struct OrgMembersArgs {
  std::string org;
  std::optional<std::string> state_dir;
  std::vector<std::string> verifiers;  // as written
  std::optional<std::string> org_key;
  WideDuration wait = WideDuration::from_secs(10);
  bool insecure_permissions = false;

  bool operator==(const OrgMembersArgs&) const = default;
};

Status<CliError> org_invite(const OrgInviteArgs& a, const AuthorityCommandContext& ctx);
Status<CliError> org_approve(const OrgApproveArgs& a, const AuthorityCommandContext& ctx);
// `read_stdin` and `stdin_is_terminal` stand in for standard input in tests;
// empty: the real one.
struct OrgJoinInput {
  std::function<Result<std::string, std::string>()> read_stdin;
  std::function<bool()> stdin_is_terminal;
};
Status<CliError> org_join(const OrgJoinArgs& a, const AuthorityCommandContext& ctx, const OrgJoinInput& input = {});
Status<CliError> org_leave(const OrgLeaveArgs& a, const AuthorityCommandContext& ctx);
Status<CliError> org_remove(const OrgRemoveArgs& a, const AuthorityCommandContext& ctx);
Status<CliError> org_members(const OrgMembersArgs& a, const AuthorityCommandContext& ctx);

// The keys of the leave report.
struct OrgLeaveReport {
  std::string org;
  bool newly_left = false;
  std::optional<uint64_t> left_at;
  std::string runtime;
  std::optional<std::string> incarnation;
};
OutValue render_org_leave_report(const OrgLeaveReport& r);

}  // namespace zev
