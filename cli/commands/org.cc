/*
 * Defines the `org` command tree, turns parsed matches into a typed OrgCommand, and runs the
 * offline tools that create org keys, certificates, floors, grants and the shared audience.
 * Control flows from org_definition through org_command_from_matches to org_command, whose visitor
 * picks one handler by argument type; the argument ids are plain strings, so the definition and
 * the read-back must agree on them. The four signing handlers share an order: load the org key,
 * stop there if only an inspection was asked for, sign in memory, check the paths, then write and
 * print a summary. Plain certificates and floors may overwrite under `--force`, while grants and
 * the audience secret go out through a publish that refuses an existing name. Invite, approve,
 * join, leave, remove and members are only declared and dispatched here.
 */
#include "cli/commands/org.h"

#include "cli/artifact_publish.h"
#include "cli/authority_parsers.h"
#include "cli/grammar/value_parsers.h"
#include "cli/org_artifact_file.h"
#include "cli/parsers.h"
#include "core/capabilities/org_membership_cert.h"
#include "core/org/org_capability_grant.h"
#include "core/org/org_dispatcher_grant.h"
#include "core/org/org_floors.h"
#include "core/org/owner_audience.h"
#include "cli/config.h"
#include "cli/identity_file.h"
#include "cli/key_paths.h"
#include "cli/org_key_file.h"
#include "cli/output/printer.h"
#include "cli/provenance.h"
#include "platform/file_ops.h"

namespace zev {

namespace {

using grammar::Arg;

// Shown when orgs_dir() yields nothing. It names the way out, an explicit --out, because keygen
// has no second default location to try.
constexpr std::string_view kNoOrgsDir =
    "cannot resolve the platform config directory, and refusing to fall back to the working directory \u2014 "
    "this file holds the ORG ROOT SEED. Pass an explicit --out.";

// Creates a new org root key. The seed comes first because the default file name is built from the
// org id, which exists only once the keypair has been derived. The summary carries the path, the
// public org id, the creation time and the note, not the seed.
Status<CliError> keygen(const OrgKeygenArgs& a, const AuthorityCommandContext& ctx, FileOps& ops) {
  // The inspection returns before generate_org_seed, so no key material exists on this path. The
  // profile is loaded here alone; a normal keygen does not read it and so cannot fail on a bad
  // profile.
  if (a.inspect_target) {
    ZEV_TRY_ASSIGN(Profile profile, load_profile_config(ctx.profile, ctx.config));
    // orgs_dir() is consulted only without an explicit --out. The file name is passed as a pattern
    // because the org id that would complete it has not been generated.
    return keygen_target_inspection(profile, a.out, a.out ? std::nullopt : orgs_dir(),
                                    "org-<generated-org-id-prefix>.toml",
                                    "execution generates a new org root key; its public identity is not yet available",
                                    ctx.format, *ctx.out);
  }
  const SecretBytes<kEd25519SeedSize> seed = generate_org_seed();
  const OrgKeypair key = OrgKeypair::from_seed(seed.span());
  std::string destination;
  if (a.out) {
    destination = *a.out;
  } else {
    // An unresolvable config directory ends the command with the usage exit code before anything
    // is written. Falling back to a relative path would drop the root seed wherever the command
    // happened to run.
    auto dir = orgs_dir();
    if (!dir) return err(cli_error(std::string(kNoOrgsDir), kExitUsage));
    destination = join_path(*dir, default_org_key_file_name(key.org_id()));
  }
  // The file object is built from the same seed as `key`, so the org id reported below and the one
  // in the default file name describe the same key.
  const OrgKeyFile file = OrgKeyFile::of(seed.span(), a.note);
  {
    // The inner scope ends the life of the encoded text, which contains the seed, as soon as the
    // file is published; the report below needs only the public fields of `file`.
    const SecretBuffer text = file.encode();
    // The OrgRootKey kind travels with the bytes so that the publish step knows what it is
    // writing: as the help for `--force` says, replacing is meant for another org key and not for
    // a different kind of secret.
    ZEV_TRY(publish_key_file(destination, text.span(), KeyMaterialKind::OrgRootKey, a.force, ops));
  }
  OutValue report = OutValue::object();
  report.set("path", OutValue(destination));
  report.set("org_id_hex", OutValue(file.org_id_hex));
  report.set("created_at", OutValue(file.created_at));
  // Without --note the key is missing from the report altogether, unlike `audience_out` in
  // grant_capability, which is always set.
  if (file.note) report.set("note", OutValue(*file.note));
  return print_result(report, ctx.format, "write summary", *ctx.out);
}

// Takes the shared base of the argument structs, so the four signing commands can pass their own
// arguments directly. audience_keygen has separate fields and calls load_org_key_file itself.
Result<OrgKeypair, CliError> load_key(const OrgKeyArgs& a) {
  return load_org_key_file(a.org_key, a.insecure_permissions);
}

// The org key and where the artifact (and an audience secret) would go;
// nothing is signed or written.
Status<CliError> inspect_issue(const OrgKeypair& key, const std::string& out, const AuthorityCommandContext& ctx,
                               const std::optional<std::string>& audience_out = std::nullopt) {
  // The profile is needed for the provenance report alone. The signing paths of the callers do not
  // load it, so a broken profile stops an inspection but not an issue.
  ZEV_TRY_ASSIGN(Profile profile, load_profile_config(ctx.profile, ctx.config));
  ProvenanceReport r = offline_provenance_report(profile, "offline");
  r.subject_fingerprint = key_fingerprint(key.org_id());
  r.destination = out;
  // The source is the fixed word "flag" because --out is a required option on each command that
  // calls this; there is no default destination to report.
  r.provenance["destination"] = "flag";
  if (!audience_out) return write_target_inspection(r, ctx.format, *ctx.out);
  // Recorded in `r` before provenance_fields turns it into the output record; set afterwards, the
  // source of the audience path would be missing from what is printed.
  r.provenance["audience_destination"] = "flag";
  OutValue report = provenance_fields(r);
  report.set("audience_destination", OutValue(*audience_out));
  return print_result(report, ctx.format, "write inspection", *ctx.out);
}

// Signs a membership certificate for one member. The key is loaded even for an inspection, because
// the report shows the fingerprint of its org id; the member, generation and TTL are looked at
// only when a certificate is really issued.
Status<CliError> issue_cert(const OrgIssueCertArgs& a, const AuthorityCommandContext& ctx, FileOps& ops) {
  ZEV_TRY_ASSIGN(const OrgKeypair key, load_key(a));
  if (a.inspect_target) return inspect_issue(key, a.out, ctx);
  ZEV_TRY_ASSIGN(const EntityId member, parse_issuer_hex(a.member));
  // The signing call also judges the generation and TTL it is given. Its refusal is reported under
  // the subcommand's name with the usage exit code, and nothing has been written by then.
  auto cert = OrgMembershipCert::issue(key, member, a.generation, a.ttl_secs);
  if (!cert.ok()) return err(cli_error("issue-cert: " + std::string(message(cert.error())), kExitUsage));
  // Refuses an --out that names the org key file. This matters most with --force, where the write
  // would otherwise replace the root key that has just signed the certificate.
  ZEV_TRY(ensure_distinct_paths({{"--org-key", a.org_key}, {"--out", a.out}}));
  // The same `force` value goes to this look and to the publish below. Keep the two in step: a
  // look that permits what the publish refuses, or the reverse, would make --force mean two
  // things.
  ZEV_TRY(refuse_existing_output(a.out, a.force, ops));
  const std::string text = encode_org_artifact(kOrgCertField, cert->encode());
  ZEV_TRY(publish_artifact(a.out, as_bytes(text), a.force, ops));
  OutValue report = OutValue::object();
  report.set("path", OutValue(a.out));
  report.set("org_id_hex", OutValue(render_hex32(key.org_id())));
  report.set("member_hex", OutValue(render_hex32(member.span())));
  // Generation and validity bounds are read back from the signed certificate rather than from the
  // arguments, so the summary states what a verifier will find in the file.
  report.set("generation", OutValue(cert->generation));
  report.set("not_before", OutValue(cert->not_before));
  report.set("not_after", OutValue(cert->not_after));
  return print_result(report, ctx.format, "write summary", *ctx.out);
}

// Signs one bundle holding all the floors given. The entries are parsed as a whole before signing,
// so a single malformed or repeated member stops the command with no bundle produced.
Status<CliError> issue_floors(const OrgIssueFloorsArgs& a, const AuthorityCommandContext& ctx, FileOps& ops) {
  ZEV_TRY_ASSIGN(const OrgKeypair key, load_key(a));
  if (a.inspect_target) return inspect_issue(key, a.out, ctx);
  ZEV_TRY_ASSIGN(const auto entries, parse_floor_entries(a.floors));
  auto bundle = OrgFloors::issue(key, entries);
  if (!bundle.ok()) return err(cli_error("issue-floors: " + std::string(message(bundle.error())), kExitUsage));
  ZEV_TRY(ensure_distinct_paths({{"--org-key", a.org_key}, {"--out", a.out}}));
  ZEV_TRY(refuse_existing_output(a.out, a.force, ops));
  const std::string text = encode_org_artifact(kOrgFloorsField, bundle->encode());
  ZEV_TRY(publish_artifact(a.out, as_bytes(text), a.force, ops));
  OutValue report = OutValue::object();
  report.set("path", OutValue(a.out));
  report.set("org_id_hex", OutValue(render_hex32(key.org_id())));
  // Counts the entries in the signed bundle, not the flags on the command line. The member ids
  // themselves are not printed.
  report.set("floors", OutValue(static_cast<uint64_t>(bundle->floors.size())));
  report.set("issued_at", OutValue(bundle->issued_at));
  return print_result(report, ctx.format, "write summary", *ctx.out);
}

// Signs a grant that lets one entity act for the org, over one capability or over any. Unlike
// issue_cert and issue_floors it never overwrites: --force is turned away first, before the key is
// read and even when only an inspection was asked for.
Status<CliError> grant_dispatcher(const OrgGrantDispatcherArgs& a, const AuthorityCommandContext& ctx, FileOps& ops) {
  ZEV_TRY(refuse_force_for_grants(a.force));
  ZEV_TRY_ASSIGN(const OrgKeypair key, load_key(a));
  if (a.inspect_target) return inspect_issue(key, a.out, ctx);
  ZEV_TRY_ASSIGN(const EntityId dispatcher, parse_issuer_hex(a.dispatcher));
  // This check and the next together demand exactly one of the two flags: both set fails here,
  // neither set fails below. The grammar declares no conflict between them, so this is where the
  // rule is kept, and the choice of scope afterwards relies on it.
  if (a.capability && a.any_capability) {
    return err(cli_error("--capability and --any-capability are mutually exclusive", kExitUsage));
  }
  if (!a.capability && !a.any_capability) {
    return err(cli_error("one of --capability <tag> or --any-capability is required", kExitUsage));
  }
  // The scope is made from a digest of the tag, not from its text. Two spellings of a tag are
  // therefore different inputs to the digest, and the summary has to take the readable tag from
  // the arguments.
  const DispatcherScope scope = a.capability ? DispatcherScope::of(org_capability_digest(*a.capability))
                                             : DispatcherScope::any();
  auto grant = OrgDispatcherGrant::issue(key, dispatcher, scope, a.ttl_secs);
  if (!grant.ok()) return err(cli_error("grant-dispatcher: " + std::string(message(grant.error())), kExitUsage));
  ZEV_TRY(ensure_distinct_paths({{"--org-key", a.org_key}, {"--out", a.out}}));
  // No look first: the no-clobber link is the existence check.
  const std::string text = encode_org_artifact(kOrgGrantField, grant->encode());
  // The full contents go to a temporary file first, so the final name appears only once the bytes
  // behind it have been written. The `false` marks a non-secret file; the audience secret is
  // staged with `true`.
  ZEV_TRY_ASSIGN(const std::string temp, write_staging_temp(a.out, as_bytes(text), false, ops));
  ZEV_TRY(publish_staged_artifact_no_clobber(temp, a.out, ops));
  OutValue report = OutValue::object();
  report.set("path", OutValue(a.out));
  report.set("org_id_hex", OutValue(render_hex32(key.org_id())));
  report.set("dispatcher_hex", OutValue(render_hex32(dispatcher.span())));
  // Prints the tag as typed, or "any" when --any-capability was chosen; the checks above guarantee
  // that an absent tag means exactly that.
  report.set("capability", OutValue(a.capability.value_or("any")));
  report.set("not_before", OutValue(grant->not_before));
  report.set("not_after", OutValue(grant->not_after));
  return print_result(report, ctx.format, "write summary", *ctx.out);
}

// The grant audience secret file: format byte 1, then grant id, audience
// handle and audience key (32 bytes each).
SecretBuffer grant_audience_secret_file(const OrgAudienceSecret& secret) {
  // 97 bytes are one format byte plus three fields of 32: the grant id fills 1 to 32, the handle
  // 33 to 64 and the key 65 to 96. Readers of the file depend on these offsets, so a change of
  // layout needs a new format byte.
  SecretBuffer image(97);
  uint8_t* p = image.data();
  p[0] = 1;
  std::copy(secret.grant_id.begin(), secret.grant_id.end(), p + 1);
  std::copy(secret.audience_handle.begin(), secret.audience_handle.end(), p + 33);
  const ByteSpan key = secret.audience_key.span();
  std::copy(key.begin(), key.end(), p + 65);
  return image;
}

// Stage grant, stage secret, publish grant, publish secret: a crash or a
// failure may leave a grant without its secret, never a secret without its
// grant.
Status<CliError> publish_grant_with_secret(const std::string& out, ByteSpan grant, const std::string& audience_out,
                                           SecretBuffer secret, FileOps& ops) {
  // Both files are staged before either is published, so an error such as a full disk or a missing
  // directory shows up while neither final name exists.
  ZEV_TRY_ASSIGN(const std::string grant_temp, write_staging_temp(out, grant, false, ops));
  auto secret_temp = write_staging_temp(audience_out, secret.span(), true, ops);
  // The bytes are in the staging file now, or the write has failed; either way they are not needed
  // again, so the copy in memory is dropped before the result is even examined.
  secret.reset();
  if (!secret_temp.ok()) {
    // Nothing is published yet, so undoing means deleting the staged grant. The caller gets the
    // error of the secret's write; trouble with the deletion does not replace it.
    remove_file_with_warning(grant_temp, "staging temp", ops);
    return err(std::move(secret_temp).error());
  }
  Status<CliError> grant_published = publish_staged_artifact_no_clobber(grant_temp, out, ops);
  if (!grant_published.ok()) {
    // The staged secret must not outlive a failed grant: it is a readable copy of key material
    // that belongs to a grant nobody has.
    remove_file_with_warning(*secret_temp, "staging temp (holds a copy of the audience secret)", ops);
    return grant_published;
  }
  Status<CliError> secret_published = publish_staged_artifact_no_clobber(*secret_temp, audience_out, ops);
  if (!secret_published.ok()) {
    // Deleting `out` here cannot hit an older file: the no-clobber publish above succeeded, so the
    // name was free and the grant found there is the one just written. The error returned is still
    // that of the secret.
    remove_file_with_warning(out, "grant (rollback: its audience secret failed to publish)", ops);
    return secret_published;
  }
  return {};
}

// Signs a grant of rights on one capability to another org and, when the issued grant comes with
// an audience secret, publishes the two as a pair. Flags are checked in stages, so with several
// mistakes the first in code order is reported: rights, then the audience flag, the paths and last
// the target.
Status<CliError> grant_capability(const OrgGrantCapabilityArgs& a, const AuthorityCommandContext& ctx, FileOps& ops) {
  ZEV_TRY(refuse_force_for_grants(a.force));
  // An inspection returns before the main flag checks, so the pairing of --discover with
  // --audience-out is tested here for it. A normal run meets the same test below, after the check
  // for missing rights.
  if (a.inspect_target) ZEV_TRY(check_discover_audience_out(a.discover, a.audience_out));
  ZEV_TRY_ASSIGN(const OrgKeypair key, load_key(a));
  if (a.inspect_target) return inspect_issue(key, a.out, ctx, a.audience_out);
  ZEV_TRY_ASSIGN(const OrgId grantee, parse_org_id(a.grantee_org));
  const ByteArray<32> capability = org_capability_digest(a.capability);
  // `rights` is the bit set that gets signed and `names` its readable twin for the summary. They
  // are built side by side, so a new right has to be added to both.
  uint32_t rights = 0;
  std::string names;
  if (a.invoke) {
    rights |= kGrantInvoke;
    names = "invoke";
  }
  if (a.discover) {
    rights |= kGrantDiscover;
    // The comma is added only after an earlier name: both flags give "invoke,discover", --discover
    // alone gives "discover".
    names += names.empty() ? "discover" : ",discover";
  }
  if (rights == 0) return err(cli_error("at least one of --invoke or --discover is required", kExitUsage));
  ZEV_TRY(check_discover_audience_out(a.discover, a.audience_out));
  // The audience path joins the comparison only when given. With it, the key, the grant and the
  // secret must be three different files, so neither output can land on the key or on the other.
  std::vector<LabelledPath> paths{{"--org-key", a.org_key}, {"--out", a.out}};
  if (a.audience_out) paths.emplace_back("--audience-out", *a.audience_out);
  ZEV_TRY(ensure_distinct_paths(paths));
  // As with the capability flags of grant_dispatcher, this pair of checks lets through exactly one
  // of the two targets. The branch below tests target_node alone and dereferences
  // target_any_owned_by in its else, which is valid only because of them.
  if (a.target_node && a.target_any_owned_by) {
    return err(cli_error("--target-node and --target-any-owned-by are mutually exclusive", kExitUsage));
  }
  if (!a.target_node && !a.target_any_owned_by) {
    return err(cli_error("one of --target-node <entity> or --target-any-owned-by <org> is required", kExitUsage));
  }
  GrantTarget target;
  if (a.target_node) {
    // A target node is an entity id and an owner is an org id. Both are written as 64 hex
    // characters, so the flag chosen, not the text, decides how the value is read.
    ZEV_TRY_ASSIGN(const EntityId node, parse_issuer_hex(*a.target_node));
    target = GrantTarget::node(node);
  } else {
    ZEV_TRY_ASSIGN(const OrgId owner, parse_org_id(*a.target_any_owned_by));
    target = GrantTarget::any_owned_by(owner);
  }
  auto issued = OrgCapabilityGrant::issue(key, grantee, capability, rights, target, a.ttl_secs);
  if (!issued.ok()) return err(cli_error("grant-capability: " + std::string(message(issued.error())), kExitUsage));
  // A reference into `issued`, which therefore has to stay alive until the summary has been
  // printed.
  const OrgCapabilityGrant& grant = issued->grant;
  const std::string text = encode_org_artifact(kOrgGrantField, grant.encode());
  // Whether a secret exists is decided by the issued grant, not by looking at --discover again.
  // Dereferencing audience_out relies on check_discover_audience_out having insisted on a path for
  // --discover.
  if (issued->secret) {
    ZEV_TRY(publish_grant_with_secret(a.out, as_bytes(text), *a.audience_out,
                                      grant_audience_secret_file(*issued->secret), ops));
  } else {
    // Without a secret there is no pair to keep consistent, so this is the same stage-then-publish
    // sequence that grant_dispatcher uses.
    ZEV_TRY_ASSIGN(const std::string temp, write_staging_temp(a.out, as_bytes(text), false, ops));
    ZEV_TRY(publish_staged_artifact_no_clobber(temp, a.out, ops));
  }
  OutValue report = OutValue::object();
  report.set("path", OutValue(a.out));
  // The key is set in both cases, with an empty OutValue when no audience path was given, so a
  // consumer finds the same fields whatever rights were granted.
  report.set("audience_out", a.audience_out ? OutValue(*a.audience_out) : OutValue());
  report.set("grant_id_hex", OutValue(render_hex32(grant.grant_id)));
  report.set("issuer_org_hex", OutValue(render_hex32(grant.issuer_org)));
  report.set("grantee_org_hex", OutValue(render_hex32(grant.grantee_org)));
  report.set("capability", OutValue(a.capability));
  report.set("rights", OutValue(names));
  report.set("target", OutValue(target.to_string()));
  report.set("not_before", OutValue(grant.not_before));
  report.set("not_after", OutValue(grant.not_after));
  return print_result(report, ctx.format, "write summary", *ctx.out);
}

// `--out` with its extension replaced by "tmp-zududed-audience" (added when
// the name has none).
std::string audience_temp_path(const std::string& out) {
  // The extension is looked for in the last path component alone, so a dot in a directory name
  // such as `org.d/audience` is not taken for one.
  const std::string name = file_name(out);
  const size_t dot = name.rfind('.');
  // Only the last extension goes: `org.aud` has its dot at 3 and gives the stem `org`, while
  // `a.tar.gz` gives `a.tar`. A leading dot is part of the name, so `.aud` is kept whole.
  const std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  const std::string temp = stem + ".tmp-zududed-audience";
  auto parent = parent_path(out);
  // The temporary file sits beside the target because a hard link cannot cross file systems. A
  // bare name such as `org.aud` has no parent to join, and the temporary name is then relative as
  // well.
  return parent && !parent->empty() ? join_path(*parent, temp) : temp;
}

// Creates the audience credential for the org that the key names. The key is loaded for its org
// id; this handler signs nothing with it. There is no --force, so an existing file has to be
// removed by hand first.
Status<CliError> audience_keygen(const OrgAudienceKeygenArgs& a, const AuthorityCommandContext& ctx, FileOps& ops) {
  // One text for two refusals, the early look and the publish, so the operator reads the same
  // message whether the file was there all along or appeared in between.
  const std::string exists = a.out + " already exists";
  // A cheap refusal before the key is opened and a credential generated. It does not decide the
  // matter alone, since the file can still appear later; the publish makes the final check.
  if (ops.stat(a.out).ok()) return err(cli_error(exists, kExitUsage));
  ZEV_TRY_ASSIGN(const OrgKeypair key, load_org_key_file(a.org_key, a.insecure_permissions));
  ZEV_TRY(ensure_distinct_paths({{"--org-key", a.org_key}, {"--out", a.out}}));
  const OwnerAudienceCredential audience = OwnerAudienceCredential::generate(key.org_id());
  {
    // The scope limits how long the encoded credential stays in memory; afterwards only its handle
    // is used.
    const SecretBytes<OwnerAudienceCredential::kSize> image = audience.encode();
    // A link, not a rename: an --out that appeared after the look above is
    // refused rather than replaced.
    ZEV_TRY(publish_seed_file(audience_temp_path(a.out), a.out, SecretBuffer::copy_of(image.span()),
                              SeedPublish{true, exists}, ops));
  }
  OutValue report = OutValue::object();
  // The handle is printed to identify the audience. The audience key goes to the file and never
  // into the report.
  report.set("audience_handle", OutValue(render_hex32(audience.audience_handle)));
  report.set("file", OutValue(a.out));
  report.set("org", OutValue(render_hex32(key.org_id())));
  return print_result(report, ctx.format, "write result", *ctx.out);
}

Arg inspect_arg(const char* help) { return Arg::flag("inspect_target").with_help(help); }

// For commands that cannot work without the key. `org members` declares its own optional org_key
// instead, since it needs one only when verifiers are named.
Arg org_key_arg(const char* help) {
  return Arg::option("org_key").path_value(grammar::ValueHint::FilePath).with_value_name("PATH").with_required().with_help(
      help);
}

Arg insecure_arg(const char* help) { return Arg::flag("insecure_permissions").with_help(help); }

// Help texts used by more than one subcommand are kept here, so the same flag reads alike wherever
// it appears.
constexpr const char* kShortInsecureHelp = "Allow permissive org-key file modes on Unix";
constexpr const char* kReadableKeyHelp = "Accept a group/world-readable org key file (Unix)";
constexpr const char* kSignerInspectHelp = "Inspect signer and output selection without signing";
constexpr const char* kOverwriteHelp = "Overwrite an existing file. Refuses by default";
constexpr const char* kGrantTtlHelp =
    "Grant TTL in seconds. Defaults to 7 days; hard-capped at 30 days (rejected at issue AND at every verifier)";

// Reads the three fields the signing commands have in common. A subcommand may use it only if it
// declares all three ids, which inspect_arg, org_key_arg and insecure_arg do; audience-keygen,
// approve and remove have no inspect_target and read their fields one by one.
Result<OrgKeyArgs, grammar::ReadError> org_key_args(grammar::ArgMatches& m) {
  OrgKeyArgs a;
  ZEV_TRY_ASSIGN(a.inspect_target, grammar::read_flag(m, "inspect_target"));
  ZEV_TRY_ASSIGN(a.org_key, grammar::read_required<std::string>(m, "org_key"));
  ZEV_TRY_ASSIGN(a.insecure_permissions, grammar::read_flag(m, "insecure_permissions"));
  return a;
}

// The required --out of the signing commands. Subcommands where the path is optional, such as
// keygen and invite, declare it themselves and must read it with read_optional.
Arg out_arg(const char* help) {
  return Arg::option("out").path_value(grammar::ValueHint::FilePath).with_value_name("OUT").with_required().with_help(
      help);
}

Arg state_dir_arg(const char* help) {
  return Arg::option("state_dir").path_value(grammar::ValueHint::DirPath).with_value_name("DIR").with_help(help);
}

// Declares `org members`, the counterpart of org_members_from_matches. The group and with_requires
// refer to arguments by id and not by flag spelling, so renaming an id means changing it here in
// several places and in the reader.
grammar::Command members_definition() {
  grammar::Command members("members");
  members.with_about(
      "What the node of `--state-dir` issued for this org (when it enrolls) and each member's standing against its "
      "own floors \u2014 explicitly not a claim about other nodes or about activity");
  members.group(grammar::Group{"OrgMembersArgs",
                               {"org", "state_dir", "verifiers", "org_key", "wait", "insecure_permissions"}});
  members.arg(
      Arg::positional_arg("org").with_value_name("ORG").with_required().with_help("The org (its 64-hex org id)"));
  members.arg(state_dir_arg("State directory of the node to ask (as given to `zev-edev up`)"));
  // The id is `verifiers` but the flag is `--verifier`, hence the explicit long name. `org remove`
  // uses the id `verifier` for its flag, so the two readers ask for different ids.
  members.arg(Arg::option("verifiers")
                  .with_long("verifier")
                  .with_value_name("NODE")
                  .repeatable()
                  .with_requires("org_key")
                  .with_help("Also ask these nodes for each issued member's standing there (signed observations): "
                             "`self` or `ENTITY_HEX@HOST:PORT#NOISE_PUBKEY_HEX`. Needs `--org-key`: only the org may "
                             "read its inventory"));
  members.arg(Arg::option("org_key")
                  .path_value(grammar::ValueHint::FilePath)
                  .with_value_name("PATH")
                  .with_help("The org root key file that signs the requests (stays here)"));
  // The default is parsed like a typed value, which is why the reader can treat `wait` as required
  // and still accept a command line without it.
  members.arg(Arg::option("wait")
                  .with_parser(wide_duration_value())
                  .with_value_name("DURATION")
                  .with_default("10s")
                  .with_help("How long to wait for each node's answer"));
  members.arg(insecure_arg(kReadableKeyHelp));
  return members;
}

// Adds the subcommands that deal with running nodes, apart from the offline tools in
// org_definition. Their handlers are org_invite, org_approve, org_join, org_leave, org_remove and
// org_members, which org_command calls without a FileOps argument.
void add_control_subcommands(grammar::Command& c) {
  constexpr const char* kEnrollingStateDir = "State directory of the enrolling node (as given to `zev-edev up`)";
  grammar::Command invite_cmd("invite");
  invite_cmd.with_about(
      "Create a standalone org link: org membership only, for a device already on this mesh, redeemed over its "
      "session with this node. Always approval-gated (`org approve`)");
  invite_cmd.arg(
      Arg::positional_arg("org").with_value_name("ORG").with_required().with_help("The org (its 64-hex org id)"));
  invite_cmd.arg(state_dir_arg(kEnrollingStateDir));
  // No default is declared, so an absent --ttl is read back as absent and not as 24 hours; the
  // value named in the help has to be applied by whoever handles the invite.
  invite_cmd.arg(Arg::option("ttl")
                     .with_parser(wide_duration_value())
                     .with_value_name("DURATION")
                     .with_help("Lifetime of the unredeemed link (default 24h)"));
  // `for` is a C++ keyword and cannot name a field, so the id and the field are `for_subject` and
  // the flag gets its spelling from with_long.
  invite_cmd.arg(Arg::option("for_subject")
                     .with_long("for")
                     .with_value_name("ENTITY")
                     .with_help("Bind the link to one device's full 64-hex entity id"));
  invite_cmd.arg(Arg::option("out")
                     .path_value(grammar::ValueHint::FilePath)
                     .with_value_name("PATH")
                     .with_help("Write the link to this new owner-only file instead of stdout"));

  grammar::Command approve_cmd("approve");
  approve_cmd.with_about(
      "Approve a device's pending org invite: sign its membership certificate here, with the offline org root, for "
      "exactly the device that claimed the invite, and hand it to the running enrolling node, which delivers it. The "
      "root key never reaches a node");
  approve_cmd.arg(Arg::positional_arg("offer_id")
                      .with_value_name("OFFER_ID")
                      .with_required()
                      .with_help("Offer id from `invite create` / `invite status`"));
  // Required although the offer already identifies a claim: the operator states which device is
  // expected, so approving the wrong offer id does not silently admit another device.
  approve_cmd.arg(Arg::option("subject").with_value_name("ENTITY").with_required().with_help(
      "The full 64-hex device entity you expect to approve; must match the pending claim"));
  approve_cmd.arg(org_key_arg("The org root key file (`org keygen`); stays on this machine"));
  approve_cmd.arg(Arg::option("generation")
                      .with_parser(grammar::u32_value())
                      .with_default("0")
                      .with_help("Membership generation (raise it to re-admit after a revocation floor)"));
  approve_cmd.arg(Arg::option("audience")
                      .path_value(grammar::ValueHint::FilePath)
                      .with_value_name("PATH")
                      .with_help("The org's shared owner audience (`org audience-keygen`), delivered with the "
                                 "membership so the device can discover other members' private services. Without it "
                                 "the device's audience is node-local"));
  // Uses its own constant, apart from the kDefaultCertTtlSecs of issue-cert. Changing the default
  // lifetime of one kind of certificate leaves the other as it is.
  approve_cmd.arg(Arg::option("ttl_secs")
                      .with_parser(grammar::u64_value())
                      .with_default(std::to_string(kDefaultApprovedCertTtlSecs))
                      .with_help("Membership certificate lifetime in seconds"));
  approve_cmd.arg(insecure_arg(kReadableKeyHelp));
  approve_cmd.arg(state_dir_arg(kEnrollingStateDir));

  grammar::Command join_cmd("join");
  join_cmd.with_about(
      "Join an org with a standalone link, through this device's running `up`. Until the operator approves, the "
      "node keeps asking by itself; once issued it adopts the membership and installs it live");
  // Taken as plain text, including the `-` that stands for stdin; nothing here reads the link or
  // enforces that `-` comes with --yes.
  join_cmd.arg(Arg::positional_arg("token").with_value_name("TOKEN").with_required().with_help(
      "The standalone org link, or `-` to read it from stdin (then `--yes`)"));
  join_cmd.arg(state_dir_arg("State directory of this device's running `zev-edev up`"));
  join_cmd.arg(Arg::flag("yes").with_help("Skip the interactive confirmation (scripts and agent tool use)"));

  grammar::Command leave_cmd("leave");
  leave_cmd.with_about(
      "Leave this device's org: record it durably, then stop the running node; its next `up` runs on the mesh "
      "without the org. Local only \u2014 the org still accepts this device's certificate until `org remove`. "
      "Rejoining takes a new link approved with the org root");
  leave_cmd.arg(state_dir_arg("State directory of this device (as given to `join` and `up`)"));
  leave_cmd.arg(Arg::option("wait")
                    .with_parser(wide_duration_value())
                    .with_value_name("DURATION")
                    .with_default("15s")
                    .with_help("How long to wait for a running node to stop after recording"));

  grammar::Command remove_cmd("remove");
  remove_cmd.with_about(
      "Remove one member: sign a floor here with the org root (every membership certificate of that member below "
      "`--minimum-generation` is revoked) and have each named node apply it. Reported per node from that node's own "
      "signed attestation; `complete` only when every named node attested the floor applied and persisted. Nodes "
      "not named are never assumed");
  remove_cmd.arg(Arg::positional_arg("member")
                     .with_value_name("MEMBER")
                     .with_required()
                     .with_help("The member's full 64-hex entity id"));
  remove_cmd.arg(org_key_arg("The org root key file (`org keygen`); stays on this machine"));
  // Has no default, in contrast to the generation of approve and issue-cert, because the number
  // decides what is revoked. With 3, certificates of generation 0, 1 and 2 fall and generation 3
  // stays valid.
  remove_cmd.arg(Arg::option("minimum_generation")
                     .with_parser(grammar::u32_value())
                     .with_value_name("N")
                     .with_required()
                     .with_help("Revoke every certificate of the member below this generation. Re-admission later "
                                "needs `org approve --generation` at or above it"));
  // At least one node must be named. A floor takes effect only where it is applied, so there is no
  // implied `self` to fall back on.
  remove_cmd.arg(Arg::option("verifier").with_value_name("NODE").repeatable().with_required().with_help(
      "A node to apply the floor at: `self` (the node of `--state-dir`) or `ENTITY_HEX@HOST:PORT#NOISE_PUBKEY_HEX`. "
      "Repeat for each enforcement point"));
  remove_cmd.arg(state_dir_arg(
      "State directory of the operator's running node, which carries the requests (as given to `zev-edev up`)"));
  remove_cmd.arg(Arg::option("wait")
                     .with_parser(wide_duration_value())
                     .with_value_name("DURATION")
                     .with_default("10s")
                     .with_help("How long to wait for each node's answer"));
  remove_cmd.arg(Arg::flag("dry_run").with_help("Show what would be signed and asked, without signing or sending"));
  remove_cmd.arg(insecure_arg(kReadableKeyHelp));

  // Each command is moved into its parent once complete. The local objects must not be touched
  // after this, so further arguments belong above these lines.
  c.subcommand(std::move(approve_cmd));
  c.subcommand(std::move(invite_cmd));
  c.subcommand(std::move(join_cmd));
  c.subcommand(std::move(remove_cmd));
  c.subcommand(std::move(leave_cmd));
  c.subcommand(members_definition());
}

}  // namespace

// Turns the repeated `<member-hex>=<generation>` values into a map. The first bad entry ends the
// parse with an error that quotes it or its member, and an empty list gives an empty map; the
// grammar is what demands at least one --floor.
Result<std::map<EntityId, uint32_t>, CliError> parse_floor_entries(const std::vector<std::string>& values) {
  std::map<EntityId, uint32_t> entries;
  for (const std::string& v : values) {
    // The split is at the first `=`. In `<hex>=1=2` the generation text is `1=2`, which is not a
    // number and is refused below.
    const size_t eq = v.find('=');
    if (eq == std::string::npos) {
      return err(cli_error("--floor '" + v + "' must be <member-hex>=<generation>", kExitUsage));
    }
    const std::string member_text = v.substr(0, eq);
    ZEV_TRY_ASSIGN(const EntityId member, parse_issuer_hex(member_text));
    // Decimal only, limited to what a u32 holds: 4294967295 passes, 4294967296 is an error and not
    // a wrapped 0. The limit is also what makes the narrowing cast below lossless.
    auto generation = grammar::parse_unsigned(std::string_view(v).substr(eq + 1), 10, UINT32_MAX);
    if (!generation.ok()) {
      return err(cli_error("--floor '" + v + "': generation must be a u32: " + grammar::message(generation.error()),
                           kExitUsage));
    }
    // Duplicates are found by the parsed id, so two spellings of the same member still collide.
    // Even equal generations are refused; keeping one of two different values would leave the
    // operator unsure which floor was signed.
    if (!entries.emplace(member, static_cast<uint32_t>(*generation)).second) {
      return err(cli_error("--floor lists member " + member_text + " more than once", kExitUsage));
    }
  }
  return entries;
}

// Builds the grammar for `zev-edev org`: the offline tools here, the node-related ones through
// add_control_subcommands. Ids declared here are read back by the same strings in
// org_command_from_matches, and a default declared here is what lets an optional flag be read
// there as required.
grammar::Command org_definition() {
  grammar::Command keygen_cmd("keygen");
  keygen_cmd.with_about("Generate a fresh org root keypair (offline key material)");
  keygen_cmd.arg(inspect_arg("Inspect output selection without generating an org key"));
  // Optional, so that keygen can choose a name from the new org id; for that reason it does not
  // use out_arg, which marks the path as required.
  keygen_cmd.arg(Arg::option("out")
                     .path_value(grammar::ValueHint::FilePath)
                     .with_value_name("OUT")
                     .with_help("Output path. Defaults to `$XDG_CONFIG_HOME/zev-edev/orgs/org-<id>.toml`"));
  keygen_cmd.arg(Arg::option("note").with_value_name("NOTE").with_help("Free-form note saved alongside the key"));
  // The long help begins with the short one and then adds detail, so the shared sentence is
  // written once and the two cannot drift apart.
  keygen_cmd.arg(Arg::flag("force").with_help(kOverwriteHelp).with_long_help(
      std::string(kOverwriteHelp) +
      ".\n\nReplaces an org key at this path \u2014 that is what it is for. It will still refuse to replace a "
      "DIFFERENT kind of secret (an operator identity), however the path is spelled."));
  constexpr const char* kKeygenDaclHelp =
      "Acknowledge that the org key's mode is not enforced on Windows and suppress the warning";
  keygen_cmd.arg(Arg::flag("accept_windows_dacl")
                     .with_help(kKeygenDaclHelp)
                     .with_long_help(std::string(kKeygenDaclHelp) +
                                     ".\n\nSame gate, same reasoning as `zev-edev org grant-capability --discover`: "
                                     "deliberately SEPARATE from `--insecure-permissions`, which relaxes a check on an "
                                     "INPUT rather than silencing the only signal that a freshly written OUTPUT secret "
                                     "may be readable by others."));

  grammar::Command cert_cmd("issue-cert");
  cert_cmd.with_about(
      "Issue a membership certificate: \"node `<member>` belongs to this org\". Certificates prove belonging only "
      "\u2014 never invocation authority");
  cert_cmd.arg(inspect_arg(kSignerInspectHelp));
  cert_cmd.arg(org_key_arg("Path to the org root key file (from `zev-edev org keygen`)"));
  cert_cmd.arg(Arg::option("member").with_value_name("MEMBER").with_required().with_help(
      "The member node's entity id (32-byte ed25519 pubkey, 64 hex chars, optional `0x`)"));
  // Parsed as a u32 already by the grammar, matching the read_required<uint32_t> of the reader.
  // The parser chosen here and the type asked for there have to change together.
  cert_cmd.arg(Arg::option("generation")
                   .with_parser(grammar::u32_value())
                   .with_default("0")
                   .with_help("Revocation generation stamped into the certificate. Issue at a generation \u2265 the "
                              "org's current floor for this member; bump floors via `issue-floors` to retire "
                              "outstanding certs"));
  cert_cmd.arg(Arg::option("ttl_secs")
                   .with_parser(grammar::u64_value())
                   .with_default(std::to_string(kDefaultCertTtlSecs))
                   .with_help("Certificate TTL in seconds. Defaults to the recommended ~1 year; hard-capped at 2 years "
                              "(rejected at issue AND at every verifier)"));
  cert_cmd.arg(out_arg("Output path for the certificate JSON"));
  cert_cmd.arg(Arg::flag("force").with_help(kOverwriteHelp));
  cert_cmd.arg(
      insecure_arg("Allow permissive org-key file modes on Unix. See `zev-edev identity show --insecure-permissions`"));

  grammar::Command floors_cmd("issue-floors");
  floors_cmd.with_about(
      "Issue a signed revocation-floor bundle: every certificate issued to a listed member below its floor "
      "generation is revoked. Nodes merge bundles monotonically \u2014 a lower floor never rolls back a higher one, "
      "including across restart");
  floors_cmd.arg(inspect_arg(kSignerInspectHelp));
  floors_cmd.arg(org_key_arg("Path to the org root key file (from `zev-edev org keygen`)"));
  // Values stay plain strings at this point. Their `member=generation` form is checked by
  // parse_floor_entries, which runs only after the key is loaded and the inspection case has
  // returned.
  floors_cmd.arg(Arg::option("floor").with_value_name("MEMBER=GEN").repeatable().with_required().with_help(
      "A floor entry `<member-hex>=<generation>`; repeatable. Certificates for `<member>` with generation below the "
      "value are revoked on every node that merges this bundle"));
  floors_cmd.arg(out_arg("Output path for the bundle JSON"));
  floors_cmd.arg(Arg::flag("force").with_help(kOverwriteHelp));
  floors_cmd.arg(insecure_arg(kShortInsecureHelp));

  grammar::Command dispatcher_cmd("grant-dispatcher");
  dispatcher_cmd.with_about(
      "Issue a dispatcher grant: \"entity `<dispatcher>` may act FOR this org\" over a capability (or any). A -> S, "
      "org-root-signed; the caller carries it inside the org-admission proof. Holding one is never invocation "
      "authority \u2014 the provider still verifies the full per-call proof");
  dispatcher_cmd.arg(inspect_arg(kSignerInspectHelp));
  dispatcher_cmd.arg(org_key_arg(
      "Path to the org root key file for the org the dispatcher acts FOR \u2014 the grant is signed by THIS org"));
  dispatcher_cmd.arg(Arg::option("dispatcher").with_value_name("DISPATCHER").with_required().with_help(
      "The dispatcher's entity id (32-byte ed25519 pubkey, 64 hex chars, optional `0x`) empowered to act for the "
      "org"));
  // Neither this option nor --any-capability is marked as required or conflicting; the help only
  // describes the rule, and grant_dispatcher enforces it.
  dispatcher_cmd.arg(Arg::option("capability").with_value_name("CAPABILITY").with_help(
      "The capability tag the dispatcher may act on, e.g. `zrpc:my-service`. Mutually exclusive with "
      "`--any-capability`"));
  dispatcher_cmd.arg(Arg::flag("any_capability")
                         .with_help("Grant the dispatcher EVERY capability (`DispatcherScope::Any`). Mutually "
                                    "exclusive with `--capability`"));
  dispatcher_cmd.arg(Arg::option("ttl_secs")
                         .with_parser(grammar::u64_value())
                         .with_default(std::to_string(kDefaultGrantTtlSecs))
                         .with_help(kGrantTtlHelp));
  dispatcher_cmd.arg(out_arg("Output path for the grant JSON"));
  // The flag is declared although it is refused, so that refuse_force_for_grants can answer with a
  // reason where the parser would merely call it unknown.
  dispatcher_cmd.arg(Arg::flag("force").with_help(
      "Refused: grant artifacts are published no-clobber. A forced replace is not crash-atomic and, on a "
      "case-insensitive filesystem, an aliased `--out` (e.g. `ORG.TOML` vs `org.toml`) could destroy the org key. "
      "Write to a fresh path, or remove the old file explicitly"));
  dispatcher_cmd.arg(insecure_arg(kShortInsecureHelp));

  grammar::Command capability_cmd("grant-capability");
  capability_cmd.with_about(
      "Issue a capability grant: \"org `<grantee>` holds `<rights>` on `<capability>` over `<target>`\", signed by "
      "THIS (provider) org. B -> A cross-org access. With --discover a fresh audience secret is minted and written "
      "owner-only (0600 on Unix; parent DACL on Windows); only its commitment rides in the signed grant (the raw key "
      "never touches the wire)");
  capability_cmd.arg(inspect_arg("Inspect signer and output selection without signing or minting secrets"));
  capability_cmd.arg(org_key_arg(
      "Path to the org root key file for the ISSUING (provider) org B \u2014 the grant is signed by THIS org"));
  capability_cmd.arg(Arg::option("grantee_org").with_value_name("GRANTEE_ORG").with_required().with_help(
      "The grantee org id (OrgId of org A, 64 hex chars, optional `0x`)"));
  capability_cmd.arg(Arg::option("capability").with_value_name("CAPABILITY").with_required().with_help(
      "The capability tag being granted, e.g. `zrpc:my-service`"));
  // The two rights are independent flags and may be combined. Giving neither passes the grammar
  // and is refused in grant_capability.
  capability_cmd.arg(Arg::flag("invoke").with_help("Grant INVOKE rights (call the capability)"));
  capability_cmd.arg(Arg::flag("discover").with_help(
      "Grant DISCOVER rights (privately find B-owned providers of the capability). Requires `--audience-out`: a "
      "fresh audience secret is minted and written owner-only (0600 on Unix; on Windows it inherits the parent "
      "directory's DACL and a warning is emitted \u2014 see `--insecure-permissions`)"));
  // As with --target-any-owned-by, the exclusion named in the help is not part of the grammar;
  // grant_capability checks the pair once the rights and paths have been accepted.
  capability_cmd.arg(Arg::option("target_node").with_value_name("TARGET_NODE").with_help(
      "Target an EXACT provider node by entity id (64 hex chars). Mutually exclusive with `--target-any-owned-by`"));
  capability_cmd.arg(Arg::option("target_any_owned_by").with_value_name("TARGET_ANY_OWNED_BY").with_help(
      "Target ANY node owned by this org id (64 hex chars). Mutually exclusive with `--target-node`"));
  capability_cmd.arg(Arg::option("ttl_secs")
                         .with_parser(grammar::u64_value())
                         .with_default(std::to_string(kDefaultGrantTtlSecs))
                         .with_help(kGrantTtlHelp));
  capability_cmd.arg(out_arg("Output path for the grant JSON"));
  // Optional for the parser because its need depends on --discover. check_discover_audience_out
  // ties the two together, for inspections as well as for real runs.
  capability_cmd.arg(Arg::option("audience_out")
                         .path_value(grammar::ValueHint::FilePath)
                         .with_value_name("PATH")
                         .with_help("Output path for the minted audience secret. REQUIRED with `--discover`; rejected "
                                    "without it. Written owner-only: mode 0600 on Unix; on Windows it inherits the "
                                    "parent directory's NTFS DACL (a loud warning is emitted unless "
                                    "`--insecure-permissions`), so point it at an owner-only parent"));
  capability_cmd.arg(Arg::flag("force").with_help(
      "Refused: grant artifacts are published no-clobber (the grant + audience-secret pair is not crash-atomic, and "
      "a forced replace could destroy a case-variant alias of the org key). Write to fresh output paths, or remove "
      "the old files explicitly"));
  capability_cmd.arg(insecure_arg(kShortInsecureHelp));
  constexpr const char* kGrantDaclHelp =
      "Silence the Windows warning that the 0600 audience-secret mode is unenforceable and the file inherits its "
      "parent's NTFS DACL";
  capability_cmd.arg(Arg::flag("accept_windows_dacl")
                         .with_help(kGrantDaclHelp)
                         .with_long_help(
                             std::string(kGrantDaclHelp) +
                             ".\n\nDeliberately SEPARATE from `--insecure-permissions`. The two gates are unrelated: "
                             "one relaxes a check on an INPUT the operator already controls (the org key's own mode), "
                             "the other suppresses the only signal that a freshly minted OUTPUT secret may be readable "
                             "by others. Sharing a flag meant an operator who added it once on Linux to get past a "
                             "0644 key checked out of git carried it onto Windows, where it silently suppressed the one "
                             "warning that platform has."));

  // Declares neither --force nor an inspect flag, which is why its reader cannot use org_key_args
  // and the handler has no overwrite path.
  grammar::Command audience_cmd("audience-keygen");
  audience_cmd.with_about(
      "Mint the org's shared owner audience once: the key every member uses to open (and be found in) the org's "
      "private announcements. Written owner-only; keep it with the org root. `org approve --audience` and `node "
      "adopt --audience` hand it to members");
  audience_cmd.arg(org_key_arg("The org root key file (names the org the audience belongs to)"));
  audience_cmd.arg(Arg::option("out")
                       .path_value(grammar::ValueHint::FilePath)
                       .with_value_name("PATH")
                       .with_required()
                       .with_help("Where to write the audience (a new owner-only file)"));
  audience_cmd.arg(insecure_arg(kReadableKeyHelp));

  grammar::Command c("org");
  c.with_about(
      "Organization authority: offline root tools, org links (invite / approve / join), removal, leave and "
      "member standing");
  c.subcommand(std::move(keygen_cmd));
  c.subcommand(std::move(cert_cmd));
  c.subcommand(std::move(floors_cmd));
  c.subcommand(std::move(dispatcher_cmd));
  c.subcommand(std::move(capability_cmd));
  c.subcommand(std::move(audience_cmd));
  add_control_subcommands(c);
  // A bare `zev-edev org` shows the help and does not reach the reader, so
  // org_command_from_matches can count on a chosen subcommand.
  c.with_subcommand_required().with_arg_required_else_help();
  return c;
}

// Translates the chosen subcommand into one alternative of OrgCommand. Each branch reads the ids
// declared for that name, with read_required where the grammar demands a value or supplies a
// default and read_optional where absence has a meaning. Rules between flags are not checked here
// but in the handlers.
Result<OrgCommand, grammar::ReadError> org_command_from_matches(grammar::ArgMatches& m) {
  ZEV_TRY_ASSIGN(auto chosen, grammar::take_choice(m));
  auto& [name, sub] = chosen;
  if (name == "keygen") {
    OrgKeygenArgs a;
    ZEV_TRY_ASSIGN(a.inspect_target, grammar::read_flag(sub, "inspect_target"));
    a.out = grammar::read_optional<std::string>(sub, "out");
    a.note = grammar::read_optional<std::string>(sub, "note");
    ZEV_TRY_ASSIGN(a.force, grammar::read_flag(sub, "force"));
    ZEV_TRY_ASSIGN(a.accept_windows_dacl, grammar::read_flag(sub, "accept_windows_dacl"));
    return OrgCommand(std::move(a));
  }
  if (name == "issue-cert") {
    OrgIssueCertArgs a;
    // The cast assigns just the shared base part of `a`, so the three common fields are filled in
    // one step; the command's own fields follow.
    ZEV_TRY_ASSIGN(static_cast<OrgKeyArgs&>(a), org_key_args(sub));
    ZEV_TRY_ASSIGN(a.member, grammar::read_required<std::string>(sub, "member"));
    ZEV_TRY_ASSIGN(a.generation, grammar::read_required<uint32_t>(sub, "generation"));
    ZEV_TRY_ASSIGN(a.ttl_secs, grammar::read_required<uint64_t>(sub, "ttl_secs"));
    ZEV_TRY_ASSIGN(a.out, grammar::read_required<std::string>(sub, "out"));
    ZEV_TRY_ASSIGN(a.force, grammar::read_flag(sub, "force"));
    return OrgCommand(std::move(a));
  }
  if (name == "issue-floors") {
    OrgIssueFloorsArgs a;
    ZEV_TRY_ASSIGN(static_cast<OrgKeyArgs&>(a), org_key_args(sub));
    // A list read has no error to pass on, so there is no ZEV_TRY here. The required mark in the
    // grammar keeps it from being empty.
    a.floors = grammar::read_list<std::string>(sub, "floor");
    ZEV_TRY_ASSIGN(a.out, grammar::read_required<std::string>(sub, "out"));
    ZEV_TRY_ASSIGN(a.force, grammar::read_flag(sub, "force"));
    return OrgCommand(std::move(a));
  }
  if (name == "grant-dispatcher") {
    OrgGrantDispatcherArgs a;
    ZEV_TRY_ASSIGN(static_cast<OrgKeyArgs&>(a), org_key_args(sub));
    ZEV_TRY_ASSIGN(a.dispatcher, grammar::read_required<std::string>(sub, "dispatcher"));
    a.capability = grammar::read_optional<std::string>(sub, "capability");
    ZEV_TRY_ASSIGN(a.any_capability, grammar::read_flag(sub, "any_capability"));
    ZEV_TRY_ASSIGN(a.ttl_secs, grammar::read_required<uint64_t>(sub, "ttl_secs"));
    ZEV_TRY_ASSIGN(a.out, grammar::read_required<std::string>(sub, "out"));
    ZEV_TRY_ASSIGN(a.force, grammar::read_flag(sub, "force"));
    return OrgCommand(std::move(a));
  }
  if (name == "grant-capability") {
    OrgGrantCapabilityArgs a;
    ZEV_TRY_ASSIGN(static_cast<OrgKeyArgs&>(a), org_key_args(sub));
    ZEV_TRY_ASSIGN(a.grantee_org, grammar::read_required<std::string>(sub, "grantee_org"));
    ZEV_TRY_ASSIGN(a.capability, grammar::read_required<std::string>(sub, "capability"));
    ZEV_TRY_ASSIGN(a.invoke, grammar::read_flag(sub, "invoke"));
    ZEV_TRY_ASSIGN(a.discover, grammar::read_flag(sub, "discover"));
    a.target_node = grammar::read_optional<std::string>(sub, "target_node");
    a.target_any_owned_by = grammar::read_optional<std::string>(sub, "target_any_owned_by");
    ZEV_TRY_ASSIGN(a.ttl_secs, grammar::read_required<uint64_t>(sub, "ttl_secs"));
    ZEV_TRY_ASSIGN(a.out, grammar::read_required<std::string>(sub, "out"));
    a.audience_out = grammar::read_optional<std::string>(sub, "audience_out");
    ZEV_TRY_ASSIGN(a.force, grammar::read_flag(sub, "force"));
    ZEV_TRY_ASSIGN(a.accept_windows_dacl, grammar::read_flag(sub, "accept_windows_dacl"));
    return OrgCommand(std::move(a));
  }
  if (name == "audience-keygen") {
    OrgAudienceKeygenArgs a;
    // Read singly because this subcommand has no inspect_target, which org_key_args would ask for.
    ZEV_TRY_ASSIGN(a.org_key, grammar::read_required<std::string>(sub, "org_key"));
    ZEV_TRY_ASSIGN(a.insecure_permissions, grammar::read_flag(sub, "insecure_permissions"));
    ZEV_TRY_ASSIGN(a.out, grammar::read_required<std::string>(sub, "out"));
    return OrgCommand(std::move(a));
  }
  if (name == "invite") {
    OrgInviteArgs a;
    ZEV_TRY_ASSIGN(a.org, grammar::read_required<std::string>(sub, "org"));
    a.state_dir = grammar::read_optional<std::string>(sub, "state_dir");
    // Stays optional all the way to org_invite, so the handler can tell an omitted --ttl from one
    // typed as 24h.
    a.ttl = grammar::read_optional<WideDuration>(sub, "ttl");
    a.for_subject = grammar::read_optional<std::string>(sub, "for_subject");
    a.out = grammar::read_optional<std::string>(sub, "out");
    return OrgCommand(std::move(a));
  }
  if (name == "approve") {
    OrgApproveArgs a;
    ZEV_TRY_ASSIGN(a.offer_id, grammar::read_required<std::string>(sub, "offer_id"));
    ZEV_TRY_ASSIGN(a.subject, grammar::read_required<std::string>(sub, "subject"));
    ZEV_TRY_ASSIGN(a.org_key, grammar::read_required<std::string>(sub, "org_key"));
    ZEV_TRY_ASSIGN(a.generation, grammar::read_required<uint32_t>(sub, "generation"));
    a.audience = grammar::read_optional<std::string>(sub, "audience");
    ZEV_TRY_ASSIGN(a.ttl_secs, grammar::read_required<uint64_t>(sub, "ttl_secs"));
    ZEV_TRY_ASSIGN(a.insecure_permissions, grammar::read_flag(sub, "insecure_permissions"));
    a.state_dir = grammar::read_optional<std::string>(sub, "state_dir");
    return OrgCommand(std::move(a));
  }
  if (name == "join") {
    OrgJoinArgs a;
    ZEV_TRY_ASSIGN(a.token, grammar::read_required<std::string>(sub, "token"));
    a.state_dir = grammar::read_optional<std::string>(sub, "state_dir");
    ZEV_TRY_ASSIGN(a.yes, grammar::read_flag(sub, "yes"));
    return OrgCommand(std::move(a));
  }
  if (name == "leave") {
    OrgLeaveArgs a;
    a.state_dir = grammar::read_optional<std::string>(sub, "state_dir");
    // Present even when not typed, thanks to the 15s default in the grammar; `remove` and
    // `members` do the same with 10s.
    ZEV_TRY_ASSIGN(a.wait, grammar::read_required<WideDuration>(sub, "wait"));
    return OrgCommand(std::move(a));
  }
  if (name == "remove") {
    OrgRemoveArgs a;
    ZEV_TRY_ASSIGN(a.member, grammar::read_required<std::string>(sub, "member"));
    ZEV_TRY_ASSIGN(a.org_key, grammar::read_required<std::string>(sub, "org_key"));
    ZEV_TRY_ASSIGN(a.minimum_generation, grammar::read_required<uint32_t>(sub, "minimum_generation"));
    // The id is singular here, unlike the `verifiers` of org_members_from_matches; each must match
    // its own definition.
    a.verifiers = grammar::read_list<std::string>(sub, "verifier");
    a.state_dir = grammar::read_optional<std::string>(sub, "state_dir");
    ZEV_TRY_ASSIGN(a.wait, grammar::read_required<WideDuration>(sub, "wait"));
    ZEV_TRY_ASSIGN(a.dry_run, grammar::read_flag(sub, "dry_run"));
    ZEV_TRY_ASSIGN(a.insecure_permissions, grammar::read_flag(sub, "insecure_permissions"));
    return OrgCommand(std::move(a));
  }
  if (name == "members") {
    // Delegated to a function of its own, which takes the matches of `members` directly and can be
    // called without going through the `org` level.
    ZEV_TRY_ASSIGN(OrgMembersArgs a, org_members_from_matches(sub));
    return OrgCommand(std::move(a));
  }
  // Reached when a subcommand is declared in the grammar but has no branch above. A new subcommand
  // therefore needs its definition, a branch here, an alternative in OrgCommand and an overload in
  // both visitors below.
  return err(grammar::unrecognized_subcommand(name));
}

// Reads what members_definition declares. The org key is optional here even though verifiers need
// it, because that dependency is settled in the grammar by with_requires.
Result<OrgMembersArgs, grammar::ReadError> org_members_from_matches(grammar::ArgMatches& m) {
  OrgMembersArgs a;
  ZEV_TRY_ASSIGN(a.org, grammar::read_required<std::string>(m, "org"));
  a.state_dir = grammar::read_optional<std::string>(m, "state_dir");
  a.verifiers = grammar::read_list<std::string>(m, "verifiers");
  a.org_key = grammar::read_optional<std::string>(m, "org_key");
  ZEV_TRY_ASSIGN(a.wait, grammar::read_required<WideDuration>(m, "wait"));
  ZEV_TRY_ASSIGN(a.insecure_permissions, grammar::read_flag(m, "insecure_permissions"));
  return a;
}

// Gives back the name a command was invoked by. std::visit makes the compiler insist on an
// overload for each alternative, but the strings themselves are matched by hand with the
// definition and the reader.
std::string_view org_subcommand_name(const OrgCommand& command) {
  struct Names {
    std::string_view operator()(const OrgKeygenArgs&) const { return "keygen"; }
    std::string_view operator()(const OrgIssueCertArgs&) const { return "issue-cert"; }
    std::string_view operator()(const OrgIssueFloorsArgs&) const { return "issue-floors"; }
    std::string_view operator()(const OrgGrantDispatcherArgs&) const { return "grant-dispatcher"; }
    std::string_view operator()(const OrgGrantCapabilityArgs&) const { return "grant-capability"; }
    std::string_view operator()(const OrgAudienceKeygenArgs&) const { return "audience-keygen"; }
    std::string_view operator()(const OrgInviteArgs&) const { return "invite"; }
    std::string_view operator()(const OrgApproveArgs&) const { return "approve"; }
    std::string_view operator()(const OrgJoinArgs&) const { return "join"; }
    std::string_view operator()(const OrgLeaveArgs&) const { return "leave"; }
    std::string_view operator()(const OrgRemoveArgs&) const { return "remove"; }
    std::string_view operator()(const OrgMembersArgs&) const { return "members"; }
  };
  return std::visit(Names{}, command);
}

// Runs the parsed command and returns its handler's status unchanged. A null ctx.ops means the
// default file operations; a caller can supply its own to observe or replace file access.
Status<CliError> org_command(const OrgCommand& command, const AuthorityCommandContext& ctx) {
  FileOps& ops = ctx.ops != nullptr ? *ctx.ops : default_file_ops();
  // Holds references only, which is enough because the visitor lives no longer than the std::visit
  // call. The offline handlers get the resolved `ops`; the node-related ones get the context alone
  // and see ctx.ops as the caller set it, possibly null.
  struct Arm {
    const AuthorityCommandContext& ctx;
    FileOps& ops;
    Status<CliError> operator()(const OrgKeygenArgs& a) const { return keygen(a, ctx, ops); }
    Status<CliError> operator()(const OrgIssueCertArgs& a) const { return issue_cert(a, ctx, ops); }
    Status<CliError> operator()(const OrgIssueFloorsArgs& a) const { return issue_floors(a, ctx, ops); }
    Status<CliError> operator()(const OrgGrantDispatcherArgs& a) const { return grant_dispatcher(a, ctx, ops); }
    Status<CliError> operator()(const OrgGrantCapabilityArgs& a) const { return grant_capability(a, ctx, ops); }
    Status<CliError> operator()(const OrgAudienceKeygenArgs& a) const { return audience_keygen(a, ctx, ops); }
    Status<CliError> operator()(const OrgInviteArgs& a) const { return org_invite(a, ctx); }
    Status<CliError> operator()(const OrgApproveArgs& a) const { return org_approve(a, ctx); }
    Status<CliError> operator()(const OrgJoinArgs& a) const { return org_join(a, ctx); }
    Status<CliError> operator()(const OrgLeaveArgs& a) const { return org_leave(a, ctx); }
    Status<CliError> operator()(const OrgRemoveArgs& a) const { return org_remove(a, ctx); }
    Status<CliError> operator()(const OrgMembersArgs& a) const { return org_members(a, ctx); }
  };
  return std::visit(Arm{ctx, ops}, command);
}

}  // namespace zev
