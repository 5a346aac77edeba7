/*
 * Builds the `subnet` command tree, turns parsed matches into a SubnetCommand value, and runs that
 * value. The three issuers check ids, scope and rights as text, sign a grant, write its wire
 * bytes, and only then print a report of what was written. A direct set is signed by the root key
 * alone, while a delegated set needs two steps: `issue-issuer` writes a grant file, which
 * `issue-delegated` reads back and narrows into a leaf. Argument ids tie the definitions to the
 * readers, so a renamed id must change in both. View commands are parsed here but must be run
 * elsewhere.
 */
#include "cli/commands/subnet.h"

#include <fcntl.h>

#include <map>

#include "cli/artifact_publish.h"
#include "cli/authority_parsers.h"
#include "cli/config.h"
#include "cli/grammar/value_parsers.h"
#include "cli/identity_file.h"
#include "cli/key_paths.h"
#include "cli/output/printer.h"
#include "cli/parsers.h"
#include "cli/provenance.h"
#include "cli/subnet_key_file.h"
#include "core/enrollment/invite_args.h"
#include "core/subnet/subnet_control_fact.h"
#include "core/subnet/subnet_credentials.h"
#include "platform/file_ops.h"
#include "platform/panic.h"
#include "platform/user_dirs.h"

namespace zev {

namespace {

using grammar::Arg;

// Used when no --out was given and subnets_dir() yields nothing. Stopping here keeps the seed from
// landing in whatever directory the command happened to run from.
constexpr std::string_view kNoSubnetsDir =
    "cannot resolve the platform config directory, and refusing to fall back to the working directory \u2014 "
    "this file holds the SUBNET AUTHORITY SEED. Pass an explicit --out.";

// Creates a key, picks its destination, publishes the file and reports the public half. The report
// carries the path, entity id, creation time and optional note, and leaves the seed out. It is
// printed last, so an output error still leaves a complete key file on disk.
Status<CliError> subnet_keygen(const SubnetKeygenArgs& a, const AuthorityCommandContext& ctx, FileOps& ops) {
  if (a.inspect_target) {
    // The inspection returns before generate(), so it creates no key and writes no file. It does
    // need a profile that loads, which the real run does not.
    ZEV_TRY_ASSIGN(Profile profile, load_profile_config(ctx.profile, ctx.config));
    // The default directory is looked up only when --out is absent. The file name is a placeholder
    // because the real one contains part of an entity id that does not exist yet.
    return keygen_target_inspection(profile, a.out, a.out ? std::nullopt : subnets_dir(),
                                    "subnet-<generated-entity-id-prefix>.toml",
                                    "execution generates a new subnet key; its public identity is not yet available",
                                    ctx.format, *ctx.out);
  }
  // The key has to exist before the destination is chosen, since the default file name is built
  // from its entity id.
  const EntityKeypair key = EntityKeypair::generate();
  std::string destination;
  if (a.out) {
    destination = *a.out;
  } else {
    // An explicit --out skips this lookup, so keygen still works on a host where no config
    // directory can be resolved.
    auto dir = subnets_dir();
    if (!dir) return err(cli_error(std::string(kNoSubnetsDir), kExitUsage));
    destination = join_path(*dir, default_subnet_key_file_name(key.entity_id()));
  }
  const SubnetAuthorityKeyFile file = SubnetAuthorityKeyFile::of(key, a.note);
  {
    // The inner block ends the lifetime of the encoded secret text as soon as it is published,
    // before any report is built.
    const SecretBuffer text = file.encode();
    // The key kind goes along with the force flag because force is meant to replace a subnet key
    // only, not another kind of secret at the same path. A failure returns here, so no summary is
    // printed for a key that was not stored.
    ZEV_TRY(publish_key_file(destination, text.span(), KeyMaterialKind::SubnetAuthorityKey, a.force, ops));
  }
  OutValue report = OutValue::object();
  report.set("path", OutValue(destination));
  report.set("entity_id_hex", OutValue(file.entity_id_hex));
  report.set("created_at", OutValue(file.created_at));
  // The note key is left out altogether when no note was given, so readers of the output must
  // treat it as optional.
  if (file.note) report.set("note", OutValue(*file.note));
  return print_result(report, ctx.format, "write summary", *ctx.out);
}

// Turns the comma-separated right names into a bit mask. A parse error becomes a usage error, so a
// mistyped right exits with the same code as any other bad argument.
Result<uint8_t, CliError> subnet_rights(std::string_view text) {
  auto rights = parse_route_flags(text);
  if (!rights.ok()) return err(cli_error(rights.error(), kExitUsage));
  return *rights;
}

// What the three issuers print.
struct ArtifactReport {
  // The callers fill this struct by position, so the field order is part of the contract. Swapping
  // two neighbours of the same type, such as topology_epoch and generation, would still compile
  // and print wrong values.
  std::string path;
  // A view, not a copy: the text must outlive the report. The callers pass string literals, which
  // do.
  std::string_view artifact;
  EntityId authority;
  EntityId subject;
  SubnetId scope;
  // Bit mask of route flags; print_artifact_report turns it back into names.
  uint8_t rights = 0;
  uint32_t topology_epoch = 0;
  uint32_t generation = 0;
  // Both ends of the window are in Unix seconds and come from the signed grant, not from the
  // command line.
  uint64_t not_before = 0;
  uint64_t not_after = 0;
};

// Gives the three issuers one output shape. Ids are printed as hex and rights as names, the forms
// the command line takes them in, so values can be copied from a report into a later command.
Status<CliError> print_artifact_report(const ArtifactReport& r, const AuthorityCommandContext& ctx) {
  OutValue report = OutValue::object();
  report.set("path", OutValue(r.path));
  report.set("artifact", OutValue(std::string(r.artifact)));
  report.set("authority_hex", OutValue(render_hex32(r.authority.span())));
  report.set("subject_hex", OutValue(render_hex32(r.subject.span())));
  report.set("scope", OutValue(r.scope.to_string()));
  report.set("rights", OutValue(render_route_flags(r.rights)));
  report.set("topology_epoch", OutValue(r.topology_epoch));
  report.set("generation", OutValue(r.generation));
  report.set("not_before", OutValue(r.not_before));
  report.set("not_after", OutValue(r.not_after));
  return print_result(report, ctx.format, "write summary", *ctx.out);
}

// A root-signed artifact's bytes and the window its grant took.
struct SignedArtifact {
  // The exact bytes that go to the output file.
  Bytes bytes;
  // Copied from the issued grant so that the report shows what was signed, even where that differs
  // from what was asked for.
  uint64_t not_before = 0;
  uint64_t not_after = 0;
};

// The steps the two root-signed issuers share: the root key (and the
// inspection that stops there), the parsed ids, scope and rights, the
// written artifact and its report; `sign` makes the bytes.
template <typename Args, typename Sign>
Status<CliError> issue_from_root(const Args& a, const std::string& grantee_text, const std::string& rights_text,
                                 std::string_view artifact, const AuthorityCommandContext& ctx, FileOps& ops,
                                 Sign sign) {
  // The key is loaded before the inspection branch because the inspection reports on the signer.
  // An unreadable key therefore fails both modes.
  ZEV_TRY_ASSIGN(const EntityKeypair key, load_subnet_key_file(a.root_key, a.insecure_permissions));
  // Inspection stops before the ids, scope and rights are parsed, so malformed text in those
  // arguments is not noticed in this mode.
  if (a.inspect_target) return inspect_subnet_signer(key, a.root_key, a.out, ctx);
  // The authority comes from its own argument and is not compared with the key's entity id, since
  // one authority may trust several roots.
  ZEV_TRY_ASSIGN(const EntityId authority, parse_issuer_hex(a.authority));
  ZEV_TRY_ASSIGN(const EntityId grantee, parse_issuer_hex(grantee_text));
  ZEV_TRY_ASSIGN(const SubnetId scope, parse_subnet_path(a.scope));
  ZEV_TRY_ASSIGN(const uint8_t rights, subnet_rights(rights_text));
  // Settled once here and handed to `sign`, so both issuers apply the same default start.
  const uint64_t not_before = defaulted_subnet_start(a.not_before, authority_unix_now(ctx));
  // Signing comes before any file access on the output side. If the core refuses the grant, an
  // existing file at the output path stays as it was.
  ZEV_TRY_ASSIGN(const SignedArtifact made, sign(key, authority, grantee, scope, rights, not_before));
  // The report follows only after the write succeeded. If printing then fails, the artifact is
  // already in place and a second run meets an existing file.
  ZEV_TRY(write_subnet_artifact(a.out, made.bytes, a.force, {{"--root-key", a.root_key}}, ops));
  return print_artifact_report({a.out, artifact, authority, grantee, scope, rights, a.topology_epoch, a.generation,
                                made.not_before, made.not_after},
                               ctx);
}

// Supplies the signing step for a root-to-subject grant; issue_from_root does the rest. The grant
// is wrapped in a credential set with no issuer grant beside it, which is why `inspect` later
// calls the file direct.
Status<CliError> issue_direct(const IssueDirectArgs& a, const AuthorityCommandContext& ctx, FileOps& ops) {
  return issue_from_root(
      a, a.subject, a.rights, "credential-set-direct", ctx, ops,
      [&a](const EntityKeypair& key, const EntityId& authority, const EntityId& subject, SubnetId scope,
           uint8_t rights, uint64_t not_before) -> Result<SignedArtifact, CliError> {
        // The start is passed as an absolute time and the ttl as a width. The core computes the
        // end and may refuse the combination, which is reported under the subcommand's name.
        auto grant = SubnetGrant::issue(key, authority, scope, a.topology_epoch, subject, rights, a.generation,
                                        not_before, a.ttl_secs);
        if (!grant.ok()) return err(subnet_refusal("issue-direct", grant.error()));
        return SignedArtifact{SubnetCredentialSet{*grant}.encode(), grant->not_before, grant->not_after};
      });
}

// Differs from issue_direct in what is signed and in the framing. The subject slot of the report
// holds the issuer, the rights are a ceiling for later leaves, and the bare grant is written
// without a credential set around it, because issue_delegated decodes exactly that form.
Status<CliError> issue_issuer(const IssueIssuerArgs& a, const AuthorityCommandContext& ctx, FileOps& ops) {
  return issue_from_root(
      a, a.issuer, a.max_rights, "issuer-grant", ctx, ops,
      [&a](const EntityKeypair& key, const EntityId& authority, const EntityId& issuer, SubnetId scope,
           uint8_t max_rights, uint64_t not_before) -> Result<SignedArtifact, CliError> {
        auto grant = SubnetIssuerGrant::issue(key, authority, scope, a.topology_epoch, issuer, max_rights,
                                              a.generation, not_before, a.ttl_secs);
        if (!grant.ok()) return err(subnet_refusal("issue-issuer", grant.error()));
        // The encoding is held in a local because both iterators must come from the same object;
        // calling encode() once for begin and once for end would pair iterators of two
        // temporaries.
        const auto bytes = grant->encode();
        return SignedArtifact{Bytes(bytes.begin(), bytes.end()), grant->not_before, grant->not_after};
      });
}

// Reads a whole file through the given FileOps. Open and read errors come back in the same type,
// so callers give one "failed to read" message for both. O_CLOEXEC keeps the descriptor from
// passing to a program the process may exec.
Result<Bytes, SysError> read_subnet_file(const std::string& path, FileOps& ops) {
  auto fd = open_fd(ops, path, O_RDONLY | O_CLOEXEC);
  if (!fd.ok()) return err(fd.error());
  return read_all(ops, fd->get());
}

// Signs a leaf with the issuer's key and frames it with the grant that empowers that key. The
// grant is read and checked before the key is loaded, then each requested value is held against
// the grant's limits. Scope and rights beyond the limit are refused, whereas the validity window
// is silently trimmed to fit.
Status<CliError> issue_delegated(const IssueDelegatedArgs& a, const AuthorityCommandContext& ctx, FileOps& ops) {
  if (a.inspect_target) {
    // The grant is not read: only the signer and the paths are reported.
    ZEV_TRY_ASSIGN(const EntityKeypair key, load_subnet_key_file(a.issuer_key, a.insecure_permissions));
    // The grant path is passed only to be named in the report.
    return inspect_subnet_signer(key, a.issuer_key, a.out, ctx, a.issuer_grant);
  }
  // A grant that cannot be read gives the general failure code, while a mismatch between the
  // arguments and the grant gives the usage code.
  auto read = read_subnet_file(a.issuer_grant, ops);
  if (!read.ok()) {
    return err(cli_error("failed to read issuer grant " + a.issuer_grant + ": " + errno_text(read.error().code),
                         kExitFailure));
  }
  // Nothing from the file is used until it has decoded. The reference taken below points into
  // `decoded`, which must stay alive until the function returns.
  auto decoded = SubnetIssuerGrant::decode(*read);
  if (!decoded.ok()) return err(subnet_refusal("issuer grant does not decode", decoded.error()));
  const SubnetIssuerGrant& grant = *decoded;
  // Signed by the authority it names, or it is not that authority's grant.
  if (!grant.signature_verifies()) {
    // Reported under the same heading as a decoding error; the InvalidSignature value is what
    // tells the two apart.
    return err(subnet_refusal("issuer grant does not decode", SubnetError::InvalidSignature));
  }
  ZEV_TRY_ASSIGN(const EntityKeypair key, load_subnet_key_file(a.issuer_key, a.insecure_permissions));
  // The grant empowers one named issuer. A leaf signed by another key would not chain to the grant
  // it is framed with, so the mix-up is caught before anything is signed.
  if (key.entity_id() != grant.issuer) {
    return err(cli_error("the --issuer-key does not match the issuer named by the --issuer-grant", kExitUsage));
  }
  ZEV_TRY_ASSIGN(const EntityId subject, parse_issuer_hex(a.subject));
  ZEV_TRY_ASSIGN(const SubnetId scope, parse_subnet_path(a.scope));
  ZEV_TRY_ASSIGN(const uint8_t rights, subnet_rights(a.rights));
  // The direction matters: the grant's scope must contain the leaf's. Asked the other way round,
  // the test would let a leaf reach wider than its issuer.
  if (!grant.scope.contains(scope)) {
    return err(cli_error("leaf scope " + scope.to_string() + " escapes the issuer scope " + grant.scope.to_string() +
                             " (subnet:scope_not_ancestor)",
                         kExitUsage));
  }
  // Finds bits in the request that the ceiling lacks. With rights 0b011 and a maximum of 0b001,
  // 0b011 & ~0b001 leaves 0b010, so the request is refused; rights 0b001 leave zero and pass.
  if ((rights & ~grant.max_rights) != 0) {
    return err(cli_error("leaf rights " + render_route_flags(rights) + " exceed the issuer maximum " +
                             render_route_flags(grant.max_rights) + " (subnet:issuer_attenuation_broadened)",
                         kExitUsage));
  }
  // A start earlier than the grant's own is raised without an error. With a requested start of 500
  // and a grant starting at 800, the leaf starts at 800.
  const uint64_t not_before = std::max(defaulted_subnet_start(a.not_before, authority_unix_now(ctx)), grant.not_before);
  // The leaf ends with its grant at the latest, whatever start was asked.
  if (grant.not_after <= not_before) {
    // An end equal to the start is refused too, as it would leave a window of zero seconds.
    // Passing this check also guarantees that the unsigned subtraction below cannot wrap.
    return err(cli_error("the issuer grant expires at " + std::to_string(grant.not_after) +
                             " and is not able to empower a leaf from " + std::to_string(not_before) +
                             " (subnet:issuer_attenuation_broadened)",
                         kExitUsage));
  }
  // Trims the ttl to what is left of the grant. With a start of 900 and a grant ending at 1000, a
  // ttl of 604800 becomes 100, while a ttl of 50 stays 50.
  const uint64_t width = std::min(a.ttl_secs, grant.not_after - not_before);
  // Authority and topology epoch are taken from the grant, which is why this subcommand has no
  // options for them. The generation is the leaf's own and is not compared with the grant's.
  auto leaf = SubnetGrant::issue(key, grant.authority, scope, grant.topology_epoch, subject, rights, a.generation,
                                 not_before, width);
  if (!leaf.ok()) return err(subnet_refusal("issue-delegated", leaf.error()));
  // Grant and leaf travel in one file, so whoever checks the leaf also has the grant that its
  // signer relies on.
  const Bytes bytes = SubnetCredentialSet{DelegatedCredential{grant, *leaf}}.encode();
  ZEV_TRY(write_subnet_artifact(a.out, bytes, a.force,
                                {{"--issuer-grant", a.issuer_grant}, {"--issuer-key", a.issuer_key}}, ops));
  // The window comes from the leaf, so any raised start or trimmed end shows up in the report.
  return print_artifact_report({a.out, "credential-set-delegated", grant.authority, subject, scope, rights,
                                grant.topology_epoch, a.generation, leaf->not_before, leaf->not_after},
                               ctx);
}

// Keys in ascending byte order, as the view promises.
using InspectView = std::map<std::string, OutValue>;

// Fills in the fields of a leaf grant, for direct and delegated sets alike. It writes by key, so a
// name used here must not be reused for an issuer field in the same view.
void add_grant_fields(InspectView& v, const SubnetGrant& g) {
  v["authority_hex"] = OutValue(render_hex32(g.authority.span()));
  v["subject_hex"] = OutValue(render_hex32(g.subject.span()));
  v["scope"] = OutValue(g.scope.to_string());
  v["rights"] = OutValue(render_route_flags(g.rights));
  v["topology_epoch"] = OutValue(g.topology_epoch);
  v["generation"] = OutValue(g.generation);
  v["not_before"] = OutValue(g.not_before);
  v["not_after"] = OutValue(g.not_after);
}

// Tries each artifact decoder in turn and describes the first one that accepts the bytes. When
// none does, the result is an empty map with `recognised` set to false, so callers must test the
// flag before using the view. Decoding is the only test made here; the view says nothing about who
// is trusted.
InspectView inspect_view(ByteSpan bytes, bool& recognised) {
  InspectView v;
  recognised = true;
  if (auto fact = SubnetControlFact::decode(bytes); fact.ok()) {
    v["artifact"] = OutValue("control-fact");
    v["kind"] = OutValue(std::string(fact->kind_name()));
    // Only the header values common to control facts are shown, along with the kind name; the
    // details of each kind are left out.
    v["authority_hex"] = OutValue(render_hex32(fact->header().authority.span()));
    v["scope"] = OutValue(fact->header().scope.to_string());
    return v;
  }
  if (auto set = SubnetCredentialSet::decode(bytes); set.ok()) {
    v["artifact"] = OutValue(set->delegated() ? "credential-set-delegated" : "credential-set-direct");
    add_grant_fields(v, set->leaf());
    // The leaf is already in the view at this point. The grant's limits get an issuer_ prefix so
    // that they stand beside the leaf's scope and rights instead of overwriting them.
    if (set->delegated()) {
      // Only valid after the delegated() test: std::get on a variant throws when another
      // alternative is held.
      const SubnetIssuerGrant& g = std::get<DelegatedCredential>(set->value).grant;
      v["issuer_hex"] = OutValue(render_hex32(g.issuer.span()));
      v["issuer_scope"] = OutValue(g.scope.to_string());
      v["issuer_max_rights"] = OutValue(render_route_flags(g.max_rights));
    }
    return v;
  }
  if (auto g = SubnetIssuerGrant::decode(bytes); g.ok()) {
    v["artifact"] = OutValue("issuer-grant");
    v["authority_hex"] = OutValue(render_hex32(g->authority.span()));
    v["issuer_hex"] = OutValue(render_hex32(g->issuer.span()));
    v["scope"] = OutValue(g->scope.to_string());
    v["max_rights"] = OutValue(render_route_flags(g->max_rights));
    v["topology_epoch"] = OutValue(g->topology_epoch);
    v["generation"] = OutValue(g->generation);
    v["not_before"] = OutValue(g->not_before);
    v["not_after"] = OutValue(g->not_after);
    return v;
  }
  // Reached only when all three decoders refused the bytes.
  recognised = false;
  return v;
}

// Works from the file alone and loads no key. An unreadable file exits with the failure code and
// an unrecognised one with the usage code, so scripts can tell the two cases apart.
Status<CliError> inspect(const SubnetInspectArgs& a, const AuthorityCommandContext& ctx, FileOps& ops) {
  if (a.inspect_target) {
    ZEV_TRY_ASSIGN(Profile profile, load_profile_config(ctx.profile, ctx.config));
    // In this mode the artifact path is only echoed with its origin; the file is not opened, so it
    // need not exist.
    ProvenanceReport r = offline_provenance_report(profile, "offline");
    r.source = a.file;
    r.provenance["source"] = "argument";
    return write_target_inspection(r, ctx.format, *ctx.out);
  }
  auto read = read_subnet_file(a.file, ops);
  if (!read.ok()) return err(cli_error("failed to read " + a.file + ": " + errno_text(read.error().code), kExitFailure));
  bool recognised = false;
  const InspectView view = inspect_view(*read, recognised);
  if (!recognised) {
    return err(cli_error(a.file + " is not a recognized subnet artifact (subnet:invalid_format)", kExitUsage));
  }
  OutValue report = OutValue::object();
  // Walking the map hands the keys over sorted: for a direct set that is artifact, authority_hex,
  // generation, not_after, not_before, rights, scope, subject_hex, topology_epoch.
  for (const auto& [key, value] : view) report.set(key, value);
  return print_result(report, ctx.format, "write inspect view", *ctx.out);
}

// For the issuers, which have no default destination. The keygen command declares its own optional
// `out` instead of using this one.
Arg subnet_out_arg(std::string help) {
  return Arg::option("out")
      .path_value(grammar::ValueHint::FilePath)
      .with_value_name("OUT")
      .with_required()
      .with_help(std::move(help));
}

// Also used for scopes and rights, not just ids. No parser is attached, so the text arrives as
// typed and is checked when the command runs.
Arg subnet_id_arg(std::string id, std::string value_name, std::string help) {
  return Arg::option(std::move(id)).with_value_name(std::move(value_name)).with_required().with_help(std::move(help));
}

// The fallback is given as text and goes with a u32 parser. Because a default exists, the reader
// can fetch the value as required even when the user left the option out.
Arg subnet_u32_arg(std::string id, std::string value_name, std::string fallback, std::string help) {
  return Arg::option(std::move(id))
      .with_parser(grammar::u32_value())
      .with_value_name(std::move(value_name))
      .with_default(std::move(fallback))
      .with_help(std::move(help));
}

// Has no default on purpose of its meaning: absence reaches the reader as an empty optional, and
// defaulted_subnet_start fills it in from the clock at run time.
Arg subnet_not_before_arg(std::string help) {
  return Arg::option("not_before")
      .with_parser(grammar::u64_value())
      .with_value_name("NOT_BEFORE")
      .with_help(std::move(help));
}

// The default is rendered from the core's constant, so the option follows that constant if it
// changes. The help texts state the length in words and would need editing by hand.
Arg subnet_ttl_arg(std::string help) {
  return Arg::option("ttl_secs")
      .with_parser(grammar::u64_value())
      .with_value_name("TTL_SECS")
      .with_default(std::to_string(kDefaultSubnetGrantTtlSecs))
      .with_help(std::move(help));
}

Arg subnet_root_key_arg() {
  return Arg::option("root_key")
      .path_value(grammar::ValueHint::FilePath)
      .with_value_name("PATH")
      .with_required()
      .with_help("Path to the AUTHORITY ROOT key file (from `subnet keygen`)");
}

constexpr std::string_view kIssueInspectHelp = "Inspect signer and artifact paths without issuing a credential";
constexpr std::string_view kForceHelp = "Overwrite an existing file (atomic replace). Refuses by default";

// Each id listed in the group is declared below and read back by name in
// subnet_command_from_matches. `out` is optional here because a default path can be derived from
// the new key.
grammar::Command keygen_definition() {
  grammar::Command c("keygen");
  c.with_about(
      "Generate a fresh subnet authority keypair (OFFLINE key material). Usable as an authority root or as a "
      "delegated issuer; signs grants, floors, and control facts and never touches a mesh node. Prints the public "
      "entity id \u2014 never the seed");
  c.group(grammar::Group{"SubnetKeygenArgs", {"inspect_target", "out", "note", "force", "accept_windows_dacl"}});
  c.arg(Arg::flag("inspect_target").with_help("Inspect output selection without generating a key"));
  c.arg(Arg::option("out")
            .path_value(grammar::ValueHint::FilePath)
            .with_value_name("OUT")
            .with_help("Output path. Defaults to `$XDG_CONFIG_HOME/zev-edev/subnets/subnet-<id>.toml`"));
  c.arg(Arg::option("note").with_value_name("NOTE").with_help("Free-form note saved alongside the key"));
  c.arg(Arg::flag("force").with_help(
      "Overwrite an existing SUBNET key at this path. Refuses by default, and always refuses to replace a different "
      "kind of secret (an org key or operator identity), however the path is spelled"));
  c.arg(Arg::flag("accept_windows_dacl")
            .with_help("Acknowledge that the key's 0600 mode is not enforced on Windows and suppress the warning"));
  return c;
}

// The `scope`, `rights` and id options are plain text here and are validated by issue_from_root.
// Epoch and generation default to 0 and 1, so a first grant needs neither.
grammar::Command issue_direct_definition() {
  grammar::Command c("issue-direct");
  c.with_about(
      "Issue one DIRECT credential set: authority root \u2192 subject. Writes the framed `SubnetCredentialSet` wire "
      "bytes a gateway installs");
  c.group(grammar::Group{"IssueDirectArgs",
                         {"inspect_target", "root_key", "authority", "subject", "scope", "rights", "topology_epoch",
                          "generation", "not_before", "ttl_secs", "out", "force", "insecure_permissions"}});
  c.arg(Arg::flag("inspect_target").with_help(std::string(kIssueInspectHelp)));
  c.arg(subnet_root_key_arg());
  c.arg(subnet_id_arg("authority", "AUTHORITY",
                      "The authority id this grant belongs to (64 hex chars). EXPLICIT on purpose: an authority may "
                      "trust multiple roots, so the id is never silently derived from the signing key"));
  c.arg(subnet_id_arg("subject", "SUBJECT", "The subject entity granted the rights (64 hex chars)"));
  c.arg(subnet_id_arg("scope", "SCOPE",
                      "Grant scope: a dotted path (`3.9`) or `global`. `global` is the WHOLE-AUTHORITY root scope "
                      "covering every present and future path \u2014 never an \"unscoped\" default"));
  c.arg(subnet_id_arg("rights", "RIGHTS", "Rights, comma-separated from `attach`, `route`, `export`"));
  c.arg(subnet_u32_arg("topology_epoch", "TOPOLOGY_EPOCH", "0", "Topology epoch the grant is minted under"));
  c.arg(subnet_u32_arg("generation", "GENERATION", "1",
                       "Revocation generation. Issue at \u2265 the authority's current floor for this scope; raise "
                       "floors via `issue-control-fact revocation-floor` to retire outstanding grants"));
  c.arg(subnet_not_before_arg("Validity start (unix seconds). Defaults to now minus a small clock-skew headroom"));
  c.arg(subnet_ttl_arg("Validity width in seconds. Defaults to 7 days; hard-capped at 30 days by the core"));
  c.arg(subnet_out_arg("Output path for the framed credential-set wire bytes"));
  c.arg(Arg::flag("force").with_help(std::string(kForceHelp)));
  c.arg(Arg::flag("insecure_permissions").with_help("Allow permissive root-key file modes on Unix"));
  return c;
}

// Mirrors issue-direct, with `issuer` and `max_rights` in place of `subject` and `rights`. The
// distinct ids matter, as subnet_command_from_matches reads them by these names.
grammar::Command issue_issuer_definition() {
  grammar::Command c("issue-issuer");
  c.with_about(
      "Issue one bounded ISSUER grant: authority root \u2192 delegated issuer. Writes the signed intermediate "
      "artifact `issue-delegated` later consumes; one-hop depth is structural");
  c.group(grammar::Group{"IssueIssuerArgs",
                         {"inspect_target", "root_key", "authority", "issuer", "scope", "max_rights", "topology_epoch",
                          "generation", "not_before", "ttl_secs", "out", "force", "insecure_permissions"}});
  c.arg(Arg::flag("inspect_target").with_help(std::string(kIssueInspectHelp)));
  c.arg(subnet_root_key_arg());
  c.arg(subnet_id_arg("authority", "AUTHORITY", "The authority id (64 hex chars). Explicit, never derived"));
  c.arg(subnet_id_arg("issuer", "ISSUER",
                      "The delegated ISSUER entity (64 hex chars) permitted to sign leaves inside this envelope"));
  c.arg(subnet_id_arg("scope", "SCOPE", "Issuer scope ceiling: dotted path or `global`"));
  c.arg(subnet_id_arg("max_rights", "MAX_RIGHTS",
                      "Maximum rights the issuer may put on a leaf, comma-separated from `attach`, `route`, `export`"));
  c.arg(subnet_u32_arg("topology_epoch", "TOPOLOGY_EPOCH", "0", "Topology epoch"));
  c.arg(subnet_u32_arg("generation", "GENERATION", "1", "Revocation generation"));
  c.arg(subnet_not_before_arg("Validity start (unix seconds); defaults to now minus headroom"));
  c.arg(subnet_ttl_arg("Validity width in seconds; defaults to 7 days"));
  c.arg(subnet_out_arg("Output path for the signed issuer-grant wire bytes"));
  c.arg(Arg::flag("force").with_help(std::string(kForceHelp)));
  c.arg(Arg::flag("insecure_permissions").with_help("Allow permissive root-key file modes on Unix"));
  return c;
}

// Takes no authority and no topology epoch, since both are copied from the issuer grant. Offering
// them here would allow values that disagree with the grant framed beside the leaf.
grammar::Command issue_delegated_definition() {
  grammar::Command c("issue-delegated");
  c.with_about(
      "Issue one DELEGATED credential set: a leaf signed by a delegated issuer, framed together with its issuer "
      "grant");
  c.with_long_about(
      "Issue one DELEGATED credential set: a leaf signed by a delegated issuer, framed together with its issuer "
      "grant.\n\n"
      "Validates STRUCTURE and ATTENUATION only \u2014 that the leaf scope stays inside the issuer grant's scope and "
      "its rights do not exceed the maximum. It does NOT verify the issuer grant's signature against an authority "
      "root, because no trusted root is supplied to this offline ceremony. Successful issuance therefore does not "
      "prove deployability: a forged issuer grant frames cleanly here and every verifier rejects the result.");
  c.group(grammar::Group{"IssueDelegatedArgs",
                         {"inspect_target", "issuer_grant", "issuer_key", "subject", "scope", "rights", "generation",
                          "not_before", "ttl_secs", "out", "force", "insecure_permissions"}});
  c.arg(Arg::flag("inspect_target").with_help("Inspect signer and paths without reading the issuer grant or signing"));
  c.arg(Arg::option("issuer_grant")
            .path_value(grammar::ValueHint::FilePath)
            .with_value_name("PATH")
            .with_required()
            .with_help("Path to the issuer-grant wire bytes (from `issue-issuer`)"));
  c.arg(Arg::option("issuer_key")
            .path_value(grammar::ValueHint::FilePath)
            .with_value_name("PATH")
            .with_required()
            .with_help("Path to the DELEGATED ISSUER's key file (from `subnet keygen`) \u2014 the key that signs the "
                       "leaf"));
  c.arg(subnet_id_arg("subject", "SUBJECT", "The subject entity granted the rights (64 hex chars)"));
  c.arg(subnet_id_arg("scope", "SCOPE",
                      "Leaf scope: dotted path or `global`. Must stay inside the issuer grant's scope (checked with "
                      "the core containment predicate here for a clear early error; every verifier re-checks)"));
  c.arg(subnet_id_arg("rights", "RIGHTS",
                      "Leaf rights, comma-separated; must not exceed the issuer grant's maximum rights"));
  c.arg(subnet_u32_arg("generation", "GENERATION", "1", "Revocation generation"));
  c.arg(subnet_not_before_arg("Validity start (unix seconds); defaults to now minus headroom"));
  c.arg(subnet_ttl_arg("Validity width in seconds; defaults to 7 days"));
  c.arg(subnet_out_arg(
      "Output path for the framed delegated credential-set wire bytes (issuer grant + leaf, one file)"));
  c.arg(Arg::flag("force").with_help(std::string(kForceHelp)));
  c.arg(Arg::flag("insecure_permissions").with_help("Allow permissive issuer-key file modes on Unix"));
  return c;
}

// The only definition here with a positional argument. The file is required even with the
// inspect_target flag, because its path is what that mode reports.
grammar::Command inspect_definition() {
  grammar::Command c("inspect");
  c.with_about(
      "Decode and summarize a subnet artifact file (credential set, issuer grant, or control fact) WITHOUT private "
      "material. Exits non-zero for malformed or non-canonical data");
  c.group(grammar::Group{"InspectArgs", {"inspect_target", "file"}});
  c.arg(Arg::flag("inspect_target").with_help("Inspect the source path without reading or decoding the artifact"));
  c.arg(Arg::positional_arg("file")
            .path_value(grammar::ValueHint::FilePath)
            .with_value_name("FILE")
            .with_required()
            .with_help("Path to a subnet artifact file (credential set, issuer grant, or control fact wire bytes)"));
  return c;
}

// The options every issuer reads alike.
template <typename Args>
Status<grammar::ReadError> read_issue_fields(grammar::ArgMatches& sub, Args& a) {
  // The flag does not shorten the reading: required values are fetched whether or not it is set,
  // so an inspection needs the same arguments as a real run.
  ZEV_TRY_ASSIGN(a.inspect_target, grammar::read_flag(sub, "inspect_target"));
  ZEV_TRY_ASSIGN(a.generation, grammar::read_required<uint32_t>(sub, "generation"));
  // Assigned without the error macro because an absent value is a normal result here, unlike in
  // the lines around it.
  a.not_before = grammar::read_optional<uint64_t>(sub, "not_before");
  ZEV_TRY_ASSIGN(a.ttl_secs, grammar::read_required<uint64_t>(sub, "ttl_secs"));
  ZEV_TRY_ASSIGN(a.out, grammar::read_required<std::string>(sub, "out"));
  ZEV_TRY_ASSIGN(a.force, grammar::read_flag(sub, "force"));
  ZEV_TRY_ASSIGN(a.insecure_permissions, grammar::read_flag(sub, "insecure_permissions"));
  return {};
}

// Those, and what the root-signed issuers add.
template <typename Args>
Status<grammar::ReadError> read_root_issue_fields(grammar::ArgMatches& sub, Args& a) {
  // The shared options are read first and the first error ends the reading. The fields whose names
  // differ between the two root issuers, such as subject and issuer, are left to the caller.
  ZEV_TRY(read_issue_fields(sub, a));
  ZEV_TRY_ASSIGN(a.root_key, grammar::read_required<std::string>(sub, "root_key"));
  ZEV_TRY_ASSIGN(a.authority, grammar::read_required<std::string>(sub, "authority"));
  ZEV_TRY_ASSIGN(a.scope, grammar::read_required<std::string>(sub, "scope"));
  ZEV_TRY_ASSIGN(a.topology_epoch, grammar::read_required<uint32_t>(sub, "topology_epoch"));
  return {};
}

}  // namespace

// Tests whether a start was given, not whether it is non-zero: an explicit 0 stays 0. Without one,
// the start is set slightly before now so that a verifier whose clock runs a little behind does
// not see the grant as not yet valid.
uint64_t defaulted_subnet_start(const std::optional<uint64_t>& not_before, uint64_t now_secs) {
  return not_before ? *not_before : subnet_sub_secs(now_secs, kSubnetStartHeadroomSecs);
}

// Assembles the tree that subnet_command_from_matches later takes apart. A subcommand added here
// also needs a branch there, or choosing it ends in the unrecognised-subcommand error.
grammar::Command subnet_definition() {
  grammar::Command c("subnet");
  c.with_about(
      "Subnet authority: offline issuance, subnet links (invite / join), removal, leave and members; temporary "
      "topology reads (--local)");
  c.subcommand(subnet_view_definition(SubnetView::Show));
  c.subcommand(subnet_view_definition(SubnetView::Ls));
  c.subcommand(subnet_view_definition(SubnetView::Tree));
  c.subcommand(keygen_definition());
  c.subcommand(issue_direct_definition());
  c.subcommand(issue_issuer_definition());
  c.subcommand(issue_delegated_definition());
  c.subcommand(issue_control_fact_definition());
  c.subcommand(inspect_definition());
  add_subnet_control_subcommands(c);
  // A bare `subnet` has nothing to run, so it shows the help.
  c.with_subcommand_required().with_arg_required_else_help();
  return c;
}

// Maps the chosen subcommand to its argument struct; the struct's type is what later selects the
// code to run. Reading stops at the first error. Values are only fetched here, while checks on
// ids, scopes and rights wait until the command runs.
Result<SubnetCommand, grammar::ReadError> subnet_command_from_matches(grammar::ArgMatches& m) {
  ZEV_TRY_ASSIGN(auto chosen, grammar::take_choice(m));
  // The names refer into `chosen` instead of copying it, and `sub` stays mutable because the
  // readers take it by non-const reference.
  auto& [name, sub] = chosen;
  if (name == "keygen") {
    SubnetKeygenArgs a;
    ZEV_TRY_ASSIGN(a.inspect_target, grammar::read_flag(sub, "inspect_target"));
    a.out = grammar::read_optional<std::string>(sub, "out");
    a.note = grammar::read_optional<std::string>(sub, "note");
    ZEV_TRY_ASSIGN(a.force, grammar::read_flag(sub, "force"));
    ZEV_TRY_ASSIGN(a.accept_windows_dacl, grammar::read_flag(sub, "accept_windows_dacl"));
    return SubnetCommand(std::move(a));
  }
  if (name == "issue-direct") {
    IssueDirectArgs a;
    ZEV_TRY(read_root_issue_fields(sub, a));
    ZEV_TRY_ASSIGN(a.subject, grammar::read_required<std::string>(sub, "subject"));
    ZEV_TRY_ASSIGN(a.rights, grammar::read_required<std::string>(sub, "rights"));
    return SubnetCommand(std::move(a));
  }
  if (name == "issue-issuer") {
    IssueIssuerArgs a;
    ZEV_TRY(read_root_issue_fields(sub, a));
    ZEV_TRY_ASSIGN(a.issuer, grammar::read_required<std::string>(sub, "issuer"));
    ZEV_TRY_ASSIGN(a.max_rights, grammar::read_required<std::string>(sub, "max_rights"));
    return SubnetCommand(std::move(a));
  }
  if (name == "issue-delegated") {
    IssueDelegatedArgs a;
    ZEV_TRY(read_issue_fields(sub, a));
    ZEV_TRY_ASSIGN(a.issuer_grant, grammar::read_required<std::string>(sub, "issuer_grant"));
    ZEV_TRY_ASSIGN(a.issuer_key, grammar::read_required<std::string>(sub, "issuer_key"));
    ZEV_TRY_ASSIGN(a.subject, grammar::read_required<std::string>(sub, "subject"));
    ZEV_TRY_ASSIGN(a.scope, grammar::read_required<std::string>(sub, "scope"));
    ZEV_TRY_ASSIGN(a.rights, grammar::read_required<std::string>(sub, "rights"));
    return SubnetCommand(std::move(a));
  }
  if (name == "issue-control-fact") {
    ZEV_TRY_ASSIGN(IssueControlFactArgs a, issue_control_fact_from_matches(sub));
    return SubnetCommand(std::move(a));
  }
  if (name == "inspect") {
    SubnetInspectArgs a;
    ZEV_TRY_ASSIGN(a.inspect_target, grammar::read_flag(sub, "inspect_target"));
    ZEV_TRY_ASSIGN(a.file, grammar::read_required<std::string>(sub, "file"));
    return SubnetCommand(std::move(a));
  }
  if (name == "remove") {
    ZEV_TRY_ASSIGN(RemoveArgs a, subnet_remove_from_matches(sub));
    return SubnetCommand(std::move(a));
  }
  if (name == "invite") {
    ZEV_TRY_ASSIGN(SubnetInviteArgs a, subnet_invite_from_matches(sub));
    return SubnetCommand(std::move(a));
  }
  if (name == "join") {
    ZEV_TRY_ASSIGN(SubnetJoinArgs a, subnet_join_from_matches(sub));
    return SubnetCommand(std::move(a));
  }
  if (name == "members") {
    ZEV_TRY_ASSIGN(SubnetMembersArgs a, subnet_members_from_matches(sub));
    return SubnetCommand(std::move(a));
  }
  // Leave and activate parse into the same argument type. Each is wrapped in its own struct so
  // that the variant can still tell which one was chosen.
  if (name == "leave") {
    ZEV_TRY_ASSIGN(SubnetLeaveArgs a, subnet_leave_from_matches(sub));
    return SubnetCommand(SubnetLeaveCommand{std::move(a)});
  }
  if (name == "activate") {
    ZEV_TRY_ASSIGN(SubnetLeaveArgs a, subnet_leave_from_matches(sub));
    return SubnetCommand(SubnetActivateCommand{std::move(a)});
  }
  // Compares against subnet_view_name instead of literals, so parsing and subnet_subcommand_name
  // share one source for the view names.
  for (SubnetView view : {SubnetView::Show, SubnetView::Ls, SubnetView::Tree}) {
    if (name == subnet_view_name(view)) {
      ZEV_TRY_ASSIGN(SubnetViewArgs a, subnet_view_from_matches(view, sub));
      return SubnetCommand(std::move(a));
    }
  }
  return err(grammar::unrecognized_subcommand(name));
}

// Callers need to ask this before subnet_command, whose arm for views treats their arrival as a
// programming error.
bool subnet_runs_on_runtime(const SubnetCommand& command) {
  return std::holds_alternative<SubnetViewArgs>(command);
}

// The reverse of the name matching in subnet_command_from_matches, so the literals must agree with
// the ones there. There is no catch-all overload: a new alternative in the variant fails to
// compile until it gets a name.
std::string_view subnet_subcommand_name(const SubnetCommand& command) {
  struct Names {
    std::string_view operator()(const SubnetKeygenArgs&) const { return "keygen"; }
    std::string_view operator()(const IssueDirectArgs&) const { return "issue-direct"; }
    std::string_view operator()(const IssueIssuerArgs&) const { return "issue-issuer"; }
    std::string_view operator()(const IssueDelegatedArgs&) const { return "issue-delegated"; }
    std::string_view operator()(const IssueControlFactArgs&) const { return "issue-control-fact"; }
    std::string_view operator()(const SubnetInspectArgs&) const { return "inspect"; }
    std::string_view operator()(const SubnetViewArgs& a) const { return subnet_view_name(a.view); }
    std::string_view operator()(const SubnetInviteArgs&) const { return "invite"; }
    std::string_view operator()(const SubnetJoinArgs&) const { return "join"; }
    std::string_view operator()(const SubnetMembersArgs&) const { return "members"; }
    std::string_view operator()(const SubnetLeaveCommand&) const { return "leave"; }
    std::string_view operator()(const SubnetActivateCommand&) const { return "activate"; }
    std::string_view operator()(const RemoveArgs&) const { return "remove"; }
  };
  return std::visit(Names{}, command);
}

// Runs the alternative held by the variant. Like the name visitor, it has no catch-all, so a new
// command type must be given an arm before the code builds.
Status<CliError> subnet_command(const SubnetCommand& command, const AuthorityCommandContext& ctx) {
  // A null ops pointer selects the default implementation, and a caller can supply its own to
  // redirect file access. Arms that are passed only ctx receive its pointer unchanged, null
  // included.
  FileOps& ops = ctx.ops != nullptr ? *ctx.ops : default_file_ops();
  struct Arm {
    const AuthorityCommandContext& ctx;
    FileOps& ops;
    Status<CliError> operator()(const SubnetKeygenArgs& a) const { return subnet_keygen(a, ctx, ops); }
    Status<CliError> operator()(const IssueDirectArgs& a) const { return issue_direct(a, ctx, ops); }
    Status<CliError> operator()(const IssueIssuerArgs& a) const { return issue_issuer(a, ctx, ops); }
    Status<CliError> operator()(const IssueDelegatedArgs& a) const { return issue_delegated(a, ctx, ops); }
    Status<CliError> operator()(const IssueControlFactArgs& a) const { return issue_control_fact(a, ctx); }
    Status<CliError> operator()(const SubnetInspectArgs& a) const { return inspect(a, ctx, ops); }
    // Returns no value, so it relies on bug() not coming back. subnet_runs_on_runtime is the test
    // that keeps views away from here.
    Status<CliError> operator()(const SubnetViewArgs&) const { bug("subnet views run on the runtime"); }
    Status<CliError> operator()(const SubnetInviteArgs& a) const { return subnet_invite(a, ctx); }
    Status<CliError> operator()(const SubnetJoinArgs& a) const { return subnet_join(a, ctx); }
    Status<CliError> operator()(const SubnetMembersArgs& a) const { return subnet_members(a, ctx); }
    Status<CliError> operator()(const SubnetLeaveCommand& c) const { return subnet_leave(c.args, ctx); }
    Status<CliError> operator()(const SubnetActivateCommand& c) const { return subnet_activate(c.args, ctx); }
    Status<CliError> operator()(const RemoveArgs& a) const { return run_subnet_remove(a, ctx); }
  };
  // The visitor holds references only, which is enough because the visit finishes before this
  // function returns.
  return std::visit(Arm{ctx, ops}, command);
}

}  // namespace zev
