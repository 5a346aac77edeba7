/*
 * Works out where each setting of a command would come from and which identity it would run with,
 * without contacting the target. resolve_execution_scope combines flags, profile and an optional
 * resolved target into a ProvenanceReport, loading the identity file to compute its fingerprint.
 * print_scope_report runs it for the temporary supervisor, which has no remote target, then adds
 * two fields of its own and prints.
 */
#include "cli/scope.h"

#include "cli/identity_file.h"
#include "cli/output/printer.h"
#include "cli/parsers.h"
#include "platform/ed25519.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {

namespace {

// A flag wins over the profile: with both set the answer is "flag", and "default" means that
// neither was given.
std::string source_of(bool flag, bool profile) {
  if (flag) return "flag";
  if (profile) return "profile";
  return "default";
}

}  // namespace

// `target` is null when nothing remote is attached to. An identity file that cannot be loaded
// fails the whole report, while a missing identity setting is reported as "unavailable".
Result<ProvenanceReport, CliError> resolve_execution_scope(const Profile& profile, const RemoteAttachArgs& flags,
                                                           std::string_view mode,
                                                           const std::optional<std::string>& identity_flag,
                                                           const RemoteAttachTarget* target) {
  ProvenanceReport r;
  r.mode = std::string(mode);
  // `bind` is left out of this test, so a profile that sets just a bind address does not count as
  // naming a target.
  const bool profile_target = profile.node_addr || profile.node_pubkey || profile.node_id || profile.psk_hex;
  // Tested from the top: a "hosted_service" run with no target flags and a profile holding
  // `psk_hex` gives "profile", and the same run with a target flag gives "flag".
  r.provenance["mode"] = (mode == "temporary_supervisor" || flags.names_target()) ? "flag"
                         : profile_target                                          ? "profile"
                                                                                   : "default";
  // Without a target these settings read "unused" even when a flag or the profile sets them. The
  // identity is resolved outside this helper because it matters with or without a target.
  auto field = [&](const char* key, bool flag, bool prof) {
    r.provenance[key] = target == nullptr ? "unused" : source_of(flag, prof);
  };
  field("node_addr", flags.node_addr.has_value(), profile.node_addr.has_value());
  field("node_pubkey", flags.node_pubkey.has_value(), profile.node_pubkey.has_value());
  field("node_id", flags.remote_node_id.has_value(), profile.node_id.has_value());
  field("psk", flags.psk_hex.has_value() || flags.psk_from.has_value(), profile.psk_hex.has_value());
  field("bind", flags.bind.has_value(), profile.bind.has_value());
  r.provenance["identity"] = source_of(identity_flag.has_value(), profile.identity.has_value());

  // Binds to one of the two existing optionals without copying; both outlive this function's body.
  const std::optional<std::string>& identity_path = identity_flag ? identity_flag : profile.identity;
  if (!identity_path) {
    r.identity = ProvenanceIdentity{
        "unavailable", std::nullopt,
        std::string(mode == "hosted_service" ? kReasonRequiresIdentity : kReasonEphemeral)};
  } else {
    ZEV_TRY_ASSIGN(SecretBytes<32> seed, load_identity_file(*identity_path));
    Ed25519SigningKey key = Ed25519SigningKey::from_seed(seed.span());
    // The seed is wiped as soon as the key is derived, since the fingerprint needs just the public
    // half.
    seed.wipe();
    r.identity = ProvenanceIdentity{"configured", key_fingerprint(key.public_key()), std::nullopt};
  }

  if (target != nullptr) {
    r.target = ProvenanceTarget{target->node_addr.to_string(), target->node_id,
                                key_fingerprint(target->node_pubkey)};
    r.bind = target->bind.to_string();
    r.ignored_profile_remote_defaults = false;
  } else {
    r.ignored_profile_remote_defaults = profile.sets_remote_defaults();
  }
  r.authorization = "not_checked";
  return r;
}

// Checks the profile's endpoint first, so a bad one is refused before the identity file is opened.
Status<CliError> print_scope_report(const Profile& profile, const std::optional<std::string>& identity_flag,
                                    uint64_t supervisor_node_id, std::optional<OutputFormat> format,
                                    bool identity_required, OutputSink& out) {
  ZEV_TRY(check_profile_endpoint(profile));
  ZEV_TRY_ASSIGN(ProvenanceReport r, resolve_execution_scope(profile, RemoteAttachArgs{}, "temporary_supervisor",
                                                             identity_flag, nullptr));
  // In this mode the resolver explains a missing identity as one that would be ephemeral. A
  // command that requires a configured identity cannot run that way, so the reason is replaced.
  if (identity_required && !identity_flag && !profile.identity) {
    r.identity = ProvenanceIdentity{"unavailable", std::nullopt, std::string(kReasonRequiresIdentity)};
  }
  // The two extra fields are set after the shared ones, on the finished object, so the common
  // report layout stays the same.
  OutValue o = provenance_fields(r);
  o.set("supervisor_node_id", supervisor_node_id);
  o.set("identity_required", identity_required);
  return print_result(o, format, "write inspection", out);
}

}  // namespace zev
