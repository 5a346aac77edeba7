/*
 * Turns a provenance report into an ordered output object, builds the reports that need no remote
 * target, and prints the result. The builders fill a plain ProvenanceReport whose `provenance` map
 * holds one source word per setting. Later steps overwrite single entries of that map, so a base
 * report has to exist before it is adjusted. Printing goes through provenance_fields and then
 * print_result, and no state is kept between calls.
 */
#include "cli/provenance.h"

#include "cli/output/printer.h"
#include "platform/file_ops.h"

namespace zev {

OutValue provenance_fields(const ProvenanceReport& r) {
  OutValue o = OutValue::object();
  o.set_if("destination_pattern", r.destination_pattern);
  o.set_if("subject_fingerprint", r.subject_fingerprint);
  o.set_if("store", r.store);
  o.set_if("source", r.source);
  o.set_if("destination", r.destination);
  o.set_if("provider_node_id", r.provider_node_id);
  o.set("mode", r.mode);
  if (r.target) {
    OutValue t = OutValue::object();
    t.set("address", r.target->address);
    t.set("node_id", r.target->node_id);
    t.set("peer_key_fingerprint", r.target->peer_key_fingerprint);
    o.set("target", t);
  } else {
    o.set("target", nullptr);
  }
  o.set("bind", r.bind);
  OutValue id = OutValue::object();
  id.set("state", r.identity.state);
  id.set("fingerprint", r.identity.fingerprint);
  id.set("reason", r.identity.reason);
  o.set("identity", id);
  o.set("provenance", OutValue::sorted_map(r.provenance));
  o.set("ignored_profile_remote_defaults", r.ignored_profile_remote_defaults);
  o.set("authorization", r.authorization);
  return o;
}

// Seeds the seven settings, with `mode` as the one that has a source, so callers can overwrite
// entries by key. keygen_target_inspection does this for "identity" and adds "destination" as an
// eighth.
ProvenanceReport offline_provenance_report(const Profile& profile, std::string_view mode) {
  ProvenanceReport r;
  r.mode = std::string(mode);
  r.identity = ProvenanceIdentity{"unused", std::nullopt, std::string(kReasonNoSigning)};
  r.provenance = {{"bind", "unused"},     {"identity", "unused"}, {"mode", "command"},
                  {"node_addr", "unused"}, {"node_id", "unused"}, {"node_pubkey", "unused"},
                  {"psk", "unused"}};
  r.ignored_profile_remote_defaults = profile.sets_remote_defaults();
  return r;
}

// Overwrites three entries and leaves the target, the identity and the other sources as they were
// resolved. The bind text and its source are separate arguments, so the caller must pass a
// matching pair.
void wrap_listen_provenance(ProvenanceReport& report, std::string_view bind, std::string_view bind_source,
                            std::string_view psk_source) {
  report.bind = std::string(bind);
  report.ignored_profile_remote_defaults = false;
  report.provenance["mode"] = "flag";
  report.provenance["bind"] = std::string(bind_source);
  report.provenance["psk"] = std::string(psk_source);
}

Status<CliError> write_target_inspection(const ProvenanceReport& report, std::optional<OutputFormat> format,
                                         OutputSink& out) {
  return print_result(provenance_fields(report), format, "write target inspection", out);
}

Status<CliError> keygen_target_inspection(const Profile& profile, const std::optional<std::string>& out_flag,
                                          const std::optional<std::string>& default_dir,
                                          std::string_view file_pattern, std::string_view identity_note,
                                          std::optional<OutputFormat> format, OutputSink& out) {
  // Exactly one of `destination` and `destination_pattern` ends up set. With --out "a.key" the
  // destination is "a.key" with source "flag"; without it, the joined pattern is reported with
  // source "runtime".
  ProvenanceReport r = offline_provenance_report(profile, "offline");
  if (out_flag) {
    r.destination = *out_flag;
    r.provenance["destination"] = "flag";
  } else {
    // Checked in this branch alone, so an unresolvable config directory does not stop a caller who
    // gave --out.
    if (!default_dir) return err(cli_error("cannot resolve the platform config directory; pass --out", kExitUsage));
    r.destination_pattern = join_path(*default_dir, file_pattern);
    r.provenance["destination"] = "runtime";
  }
  r.provenance["identity"] = "runtime";
  // Replaces the "unused" identity of the offline report, and the matching map entry changes with
  // it, so the two agree in the output.
  r.identity = ProvenanceIdentity{"unavailable", std::nullopt, std::string(identity_note)};
  return write_target_inspection(r, format, out);
}

}  // namespace zev
