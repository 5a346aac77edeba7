/*
 * Turns the adopt arguments into an installed ownership: a grammar definition, a reader that
 * copies the matches into AdoptArgs, and run_node_adopt, which does the work. The run checks the
 * skew, settles the node's entity and the target directory, then either prints an inspection and
 * stops or loads the certificate, floors and audience files. All of those loads finish before
 * normalize_authority_directory is called, so an unreadable or malformed input ends the command
 * with the authority directory untouched. Failures to read an envelope, to parse one and to
 * install it carry different exit codes.
 */
#include "cli/commands/node_adopt.h"

#include <fcntl.h>

#include "cli/artifact_publish.h"
#include "cli/authority_parsers.h"
#include "cli/config.h"
#include "cli/grammar/value_parsers.h"
#include "cli/identity_file.h"
#include "cli/org_artifact_file.h"
#include "cli/output/printer.h"
#include "cli/parsers.h"
#include "cli/provenance.h"
#include "core/capabilities/org_membership_cert.h"
#include "core/node_state/markers.h"
#include "core/node_state/state_root.h"
#include "core/org/authority_directory.h"
#include "core/org/org_floors.h"
#include "core/org/org_validity.h"
#include "platform/file_ops.h"

namespace zev {

namespace {

using grammar::Arg;

constexpr std::string_view kNoAuthorityDir =
    "cannot determine the default authority directory on this platform (no config dir); pass --authority-dir "
    "explicitly. Refusing to fall back to the working directory \u2014 the authority dir holds the raw owner "
    "audience key.";

// Printed by both the inspection and the final summary, so the two name the same files. The list
// is fixed and not read from disk: revocation-state.json appears even when no floors bundle was
// given.
const char* const kAdoptFiles[] = {"owner-membership.json", "owner-audience.key", "revocation-state.json"};

OutValue adopt_file_list() {
  OutValue files = OutValue::array();
  for (const char* f : kAdoptFiles) files.push(OutValue(f));
  return files;
}

// Settles which entity the certificate has to match. An identity file wins over a bare entity id
// if a caller fills in both, and both forms go through the same hex parser. The grammar requires
// neither option, so having none is caught here as a usage error.
Result<EntityId, CliError> adopting_entity(const AdoptArgs& a) {
  if (a.identity) {
    ZEV_TRY_ASSIGN(OperatorIdentityFile file, load_operator_identity_file(*a.identity, a.insecure_permissions));
    // Only the public half is used; the seed goes with `file` at once.
    wipe_text(file.seed_hex);
    return parse_issuer_hex(file.public_key_hex);
  }
  if (a.entity) return parse_issuer_hex(*a.entity);
  return err(cli_error("pass --identity <PATH> (node identity file) or --entity <HEX>", kExitUsage));
}

// The whole file as text, or the system error's text.
Result<std::string, std::string> read_envelope_file(const std::string& path, FileOps& ops) {
  auto fd = open_fd(ops, path, O_RDONLY | O_CLOEXEC);
  if (!fd.ok()) return err(errno_text(fd.error().code));
  auto bytes = read_all(ops, fd->get());
  if (!bytes.ok()) return err(errno_text(bytes.error().code));
  return std::string(as_chars(*bytes));
}

// One envelope file: read (code 1), parsed with its record decoded (code 2),
// then its version (code 2). `what` is "certificate file" or "floors bundle".
template <class Record, class Decode>
Result<Record, CliError> read_envelope(const std::string& path, std::string_view what, std::string_view field,
                                       std::string_view record_name, Decode decode, FileOps& ops) {
  // A std::string copy, because the messages below join it with + and a string_view does not
  // concatenate that way.
  const std::string label(what);
  auto text = read_envelope_file(path, ops);
  if (!text.ok()) return err(cli_error("failed to read " + label + " " + path + ": " + text.error(), kExitFailure));
  // Shared by the envelope and record failures, so both read alike, for example "certificate file
  // c.json failed to parse: ..." with exit code kExitUsage.
  auto parse_failure = [&](const std::string& detail) {
    return cli_error(label + " " + path + " failed to parse: " + detail, kExitUsage);
  };
  auto envelope = decode_org_artifact(*text, field, record_name);
  if (!envelope.ok()) return err(parse_failure(envelope.error()));
  Result<Record, std::string> record = decode(envelope->record);
  if (!record.ok()) return err(parse_failure(record.error()));
  // Checked last, so a version 2 file whose record does not decode is reported as a parse failure,
  // and the unsupported version message appears just when the record itself was readable.
  if (envelope->version != 1) {
    return err(cli_error(label + " " + path + " has unsupported version " + std::to_string(envelope->version),
                         kExitUsage));
  }
  return std::move(record).value();
}

// The shape only: whom it names and whether it verifies is the adoption's.
Result<OrgMembershipCert, std::string> decode_cert_record(const Bytes& b) { return OrgMembershipCert::decode(b); }

// The floors decoder reports an error value where read_envelope expects text, so the error is
// turned into its message here. The certificate decoder needs no such step.
Result<OrgFloors, std::string> decode_floors_record(const Bytes& b) {
  auto floors = OrgFloors::decode(b);
  if (!floors.ok()) return err(std::string(message(floors.error())));
  return std::move(floors).value();
}

}  // namespace

// The argument ids are the contract with adopt_args_from_matches, which looks values up by the
// same strings. A new option needs an entry here, its id in the group list and a matching read
// there.
grammar::Command adopt_definition() {
  grammar::Command c("adopt");
  c.with_about("Adopt this node into an organization (install ownership)");
  c.group(grammar::Group{"AdoptArgs",
                         {"inspect_target", "cert", "identity", "entity", "authority_dir", "floors", "audience",
                          "skew_secs", "insecure_permissions"}});
  c.arg(Arg::flag("inspect_target")
            .with_help("Resolve the adoption inputs and destination without installing ownership"));
  c.arg(Arg::option("cert")
            .path_value(grammar::ValueHint::FilePath)
            .with_value_name("PATH")
            .with_required()
            .with_help("Path to the membership certificate JSON (from `zev-edev org issue-cert`)"));
  c.arg(Arg::option("identity")
            .path_value(grammar::ValueHint::FilePath)
            .with_value_name("PATH")
            .with_conflicts("entity")
            .with_help("Path to this node's identity file (TOML, from `zev-edev identity generate`); the "
                       "certificate must name its public key. Mutually exclusive with `--entity`"));
  c.arg(Arg::option("entity")
            .with_value_name("HEX")
            .with_help("This node's entity id (64 hex chars, optional `0x`) \u2014 alternative to `--identity` when "
                       "only the public half is at hand"));
  c.arg(Arg::option("authority_dir")
            .path_value(grammar::ValueHint::DirPath)
            .with_value_name("DIR")
            .with_help("Authority directory. Defaults to `$XDG_DATA_HOME/zev-edev/nodes/<profile>/authority`, "
                       "the one `zev-edev up` installs from"));
  c.arg(Arg::option("floors")
            .path_value(grammar::ValueHint::FilePath)
            .with_value_name("PATH")
            .with_help("Optional operator revocation bundle (from `zev-edev org issue-floors`) to merge during "
                       "adoption"));
  c.arg(Arg::option("audience")
            .path_value(grammar::ValueHint::FilePath)
            .with_value_name("PATH")
            .with_help("The org's shared owner audience (`org audience-keygen`), installed instead of a node-local "
                       "one so this node can discover other members' private services"));
  // The default of "0" is what lets the reader treat this option as required even when the user
  // leaves it out. The parser accepts a u64; the ceiling is enforced later, in run_node_adopt.
  c.arg(Arg::option("skew_secs")
            .with_parser(grammar::u64_value())
            .with_value_name("SKEW_SECS")
            .with_default("0")
            .with_help("Clock-skew tolerance (seconds) for the certificate window check. Strict by default, "
                       "mirroring the token module; hard-capped at the token ceiling (300 s) \u2014 larger values "
                       "are rejected before anything is written"));
  c.arg(Arg::flag("insecure_permissions")
            .with_help("Allow a permissive identity-file mode on Unix (only relevant with `--identity`)"));
  return c;
}

// Copies values without judging them: a missing identity and entity, or a skew over the ceiling,
// passes through and is refused by run_node_adopt. The first failed read ends the function with
// that error.
Result<AdoptArgs, grammar::ReadError> adopt_args_from_matches(grammar::ArgMatches& m) {
  AdoptArgs a;
  ZEV_TRY_ASSIGN(a.inspect_target, grammar::read_flag(m, "inspect_target"));
  ZEV_TRY_ASSIGN(a.cert, grammar::read_required<std::string>(m, "cert"));
  a.identity = grammar::read_optional<std::string>(m, "identity");
  a.entity = grammar::read_optional<std::string>(m, "entity");
  a.authority_dir = grammar::read_optional<std::string>(m, "authority_dir");
  a.floors = grammar::read_optional<std::string>(m, "floors");
  a.audience = grammar::read_optional<std::string>(m, "audience");
  ZEV_TRY_ASSIGN(a.skew_secs, grammar::read_required<uint64_t>(m, "skew_secs"));
  ZEV_TRY_ASSIGN(a.insecure_permissions, grammar::read_flag(m, "insecure_permissions"));
  return a;
}

// Inspection and adoption share the steps up to the resolved directory, so an inspection fails on
// the same bad skew, identity or missing default directory as a real run would.
Status<CliError> run_node_adopt(const AdoptArgs& a, const AuthorityCommandContext& ctx) {
  FileOps& ops = ctx.ops != nullptr ? *ctx.ops : default_file_ops();
  // Comes before any file is opened. The ceiling itself is allowed: with the 300 seconds given in
  // the help, 300 passes and 301 is a usage error.
  if (a.skew_secs > kMaxTokenClockSkewSecs) {
    return err(cli_error("--skew-secs " + std::to_string(a.skew_secs) + " exceeds the ceiling of " +
                             std::to_string(kMaxTokenClockSkewSecs) + " seconds (MAX_TOKEN_CLOCK_SKEW_SECS)",
                         kExitUsage));
  }
  ZEV_TRY_ASSIGN(const EntityId node, adopting_entity(a));
  std::string dir;
  // A given directory is used exactly as typed. Otherwise it is derived from the profile, and a
  // failure there is replaced by the message that asks for --authority-dir, so no relative path is
  // ever made up.
  if (a.authority_dir) {
    dir = *a.authority_dir;
  } else {
    auto root = default_nodes_dir(std::nullopt, ctx.profile);
    if (!root.ok()) return err(cli_error(std::string(kNoAuthorityDir), kExitUsage));
    dir = authority_dir_of(*root);
  }
  // Leaves before the certificate, floors and audience files are opened, so a successful
  // inspection says nothing about their contents; their paths are echoed at most. The identity
  // file, if given, has already been read for the fingerprint.
  if (a.inspect_target) {
    ZEV_TRY_ASSIGN(Profile profile, load_profile_config(ctx.profile, ctx.config));
    ProvenanceReport r = offline_provenance_report(profile, "persistent_store");
    r.store = dir;
    r.source = a.cert;
    r.subject_fingerprint = key_fingerprint(node.bytes);
    // Records where each value came from. The source is "flag" in both cases because --cert has no
    // default, while the store and the subject depend on which options were used.
    r.provenance["store"] = a.authority_dir ? "flag" : "default";
    r.provenance["source"] = "flag";
    r.provenance["subject"] = a.identity ? "identity_file" : "flag";
    OutValue report = provenance_fields(r);
    if (a.identity) report.set("identity_source", OutValue(*a.identity));
    if (a.floors) report.set("floors_source", OutValue(*a.floors));
    report.set("files", adopt_file_list());
    return print_result(report, ctx.format, "write inspection", *ctx.out);
  }
  // The extra parentheses keep the commas of the template and call arguments from being split into
  // separate macro arguments. The floors load below needs them for the same reason.
  ZEV_TRY_ASSIGN(const OrgMembershipCert cert,
                 (read_envelope<OrgMembershipCert>(a.cert, "certificate file", "cert", "OrgCertFile",
                                                   decode_cert_record, ops)));
  std::optional<OrgFloors> floors;
  if (a.floors) {
    ZEV_TRY_ASSIGN(floors, (read_envelope<OrgFloors>(*a.floors, "floors bundle", "bundle", "OrgFloorsFile",
                                                     decode_floors_record, ops)));
  }
  std::optional<OwnerAudienceCredential> audience;
  if (a.audience) {
    // The literal false means --insecure-permissions does not reach this load; that flag goes to
    // the identity file alone.
    ZEV_TRY_ASSIGN(audience, load_org_audience_file(*a.audience, false, ops));
  }
  // Absent floors or audience are passed as null pointers. The others point into the optionals
  // above, which must outlive this call.
  auto installed = normalize_authority_directory(dir, cert, node, a.skew_secs, floors ? &*floors : nullptr,
                                                 audience ? &*audience : nullptr, ops);
  // A refusal exits with kExitInvalidData, apart from the codes for unreadable and malformed
  // envelopes. Returning here also keeps the left marker, which is removed after a successful
  // install and not before.
  if (!installed.ok()) return err(cli_error("adopt refused: " + installed.error().message(), kExitInvalidData));
  // A left org is joined again: the marker that said so goes.
  (void)ops.unlink(left_marker_path(dir));
  OutValue report = OutValue::object();
  report.set("authority_dir", OutValue(dir));
  report.set("owner_org_hex", OutValue(render_hex32(cert.org_id)));
  report.set("member_hex", OutValue(render_hex32(node.span())));
  report.set("generation", OutValue(cert.generation));
  report.set("not_after", OutValue(cert.not_after));
  report.set("files", adopt_file_list());
  // Counts the entries in the supplied bundle, not how many changed the stored state. It is 0 both
  // without --floors and for an empty bundle.
  report.set("floors_applied", OutValue(floors ? static_cast<uint64_t>(floors->floors.size()) : uint64_t{0}));
  // The install has already taken effect here, so an error from this call concerns the output and
  // does not undo the adoption.
  return print_result(report, ctx.format, "write summary", *ctx.out);
}

}  // namespace zev
