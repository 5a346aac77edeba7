/*
 * Issues signed subnet control facts from the authority's root key, working on files alone.
 * issue_control_fact_definition declares one subcommand per fact kind on top of a common set of
 * options, issue_control_fact_from_matches turns the parsed options into a variant, and
 * issue_control_fact visits that variant with FactArm. Each FactArm overload loads the signer,
 * stops there with a report if only an inspection was asked for, and otherwise signs the fact and
 * passes it to publish_fact, which writes the file and then prints a summary. Input is checked
 * before anything is written.
 */
#include "cli/commands/subnet_fact.h"

#include "cli/authority_parsers.h"
#include "cli/commands/subnet.h"
#include "cli/config.h"
#include "cli/grammar/value_parsers.h"
#include "cli/output/printer.h"
#include "cli/parsers.h"
#include "cli/provenance.h"
#include "cli/subnet_key_file.h"
#include "core/enrollment/invite_args.h"
#include "core/subnet/subnet_control_fact.h"
#include "platform/file_ops.h"

namespace zev {

namespace {

using grammar::Arg;

// Goes into the report's `enforcement` key, so that a written file is not mistaken for a removal
// that has already taken effect.
constexpr std::string_view kSubjectFloorEnforcement =
    "pending: signed only; each verifier enforces it once it applies this fact              (verifiers without "
    "subject-floor support refuse it)";

// Generations are unsigned, so no grant can lie below a floor of 0 and such a fact would exclude
// nothing.
constexpr std::string_view kZeroSubjectFloor =
    "--minimum-generation 0 removes nothing; use the generation the subject's                      grants must "
    "reach to be re-admitted";

// Declares no grammar default, so that the reader can tell an omitted start from a given one.
// defaulted_subnet_start then derives the start from the clock at issue time.
Arg fact_validity_start_arg() {
  return Arg::option("not_before")
      .with_parser(grammar::u64_value())
      .with_value_name("NOT_BEFORE")
      .with_help("Validity start (unix seconds); defaults to now minus headroom");
}

// 604800 is 7 x 86400, the same value as kDefaultSubnetGrantTtlSecs, but written out as text for
// the grammar; a change to one does not carry over to the other. With a default present, the
// reader can treat the option as required.
Arg fact_ttl_arg() {
  return Arg::option("ttl_secs")
      .with_parser(grammar::u64_value())
      .with_value_name("TTL_SECS")
      .with_default("604800")
      .with_help("Validity width in seconds; defaults to 7 days");
}

// Used by both floor kinds, which explain the number differently. The parser lets 0 through; the
// subject-floor overload of FactArm refuses it itself.
Arg fact_minimum_generation_arg(std::string help) {
  return Arg::option("minimum_generation")
      .with_parser(grammar::u32_value())
      .with_value_name("MINIMUM_GENERATION")
      .with_required()
      .with_help(std::move(help));
}

// Gives each kind the common options, which is why issue_control_fact_from_matches can read them
// before it looks at the kind. The name given here must match the string compared there.
grammar::Command fact_kind(std::string name, std::string about) {
  grammar::Command c(std::move(name));
  c.with_about(std::move(about));
  add_fact_common_args(c);
  return c;
}

// The written fact and the report every kind prints; the subject-floor keys
// are null for the other kinds.
Status<CliError> publish_fact(const FactCommonArgs& common, const SubnetControlFact& fact,
                              const AuthorityCommandContext& ctx) {
  // A caller can supply its own file operations through ctx.ops; null selects the default ones.
  FileOps& ops = ctx.ops != nullptr ? *ctx.ops : default_file_ops();
  const Bytes bytes = fact.encode();
  // Writing comes before reporting: if the write fails, its error is returned and no summary
  // claims a file exists.
  ZEV_TRY(write_subnet_artifact(common.out, bytes, common.force, {{"--root-key", common.root_key}}, ops));
  // The reference points into the fact, which the caller keeps alive during this call.
  const SubnetFactHeader& header = fact.header();
  OutValue report = OutValue::object();
  report.set("path", OutValue(common.out));
  report.set("artifact", OutValue("control-fact"));
  report.set("kind", OutValue(std::string(fact.kind_name())));
  report.set("authority_hex", OutValue(render_hex32(header.authority.span())));
  report.set("scope", OutValue(header.scope.to_string()));
  report.set("topology_epoch", OutValue(header.topology_epoch));
  report.set("revision", OutValue(common.revision));
  // Null unless the fact holds a subject floor. Each key below is set either way, so consumers of
  // the report find the same keys for each kind and test for null rather than absence.
  const auto* floor = std::get_if<SubnetControlFact::SubjectFloor>(&fact.value);
  report.set("subject_hex", floor ? OutValue(render_hex32(floor->subject.span())) : OutValue());
  report.set("rights", floor ? OutValue(render_route_flags(floor->rights)) : OutValue());
  report.set("minimum_generation", floor ? OutValue(floor->minimum_generation) : OutValue());
  report.set("enforcement", floor ? OutValue(std::string(kSubjectFloorEnforcement)) : OutValue());
  // Writes through ctx.out without a fallback, so the caller must have set it.
  return print_result(report, ctx.format, "write summary", *ctx.out);
}

// Joins the signing functions, whose results differ in type, to the one wrapper type that
// publish_fact takes. A signing error becomes a usage failure prefixed with the kind, and the
// value is moved out only once success is known.
template <class Signed>
Result<SubnetControlFact, CliError> framed(std::string_view kind, Result<Signed, SubnetError> signed_fact) {
  if (!signed_fact.ok()) return err(subnet_refusal(kind, signed_fact.error()));
  return SubnetControlFact{std::move(signed_fact).value()};
}

// Visitor with one overload per kind. std::visit requires a match for each alternative, so adding
// a kind to the variant without an overload here fails to compile. It holds ctx by reference and
// must not outlive the call that created it.
struct FactArm {
  const AuthorityCommandContext& ctx;

  // Loads the key anew for each command and parses authority and scope with it, so that an
  // overload holds either all three or an error.
  Result<FactSigner, CliError> signer(const FactCommonArgs& c) const {
    return load_fact_signer(c.root_key, c.insecure_permissions, c.authority, c.scope);
  }

  Status<CliError> operator()(const FactDescriptorArgs& a) const {
    ZEV_TRY_ASSIGN(const FactSigner s, signer(a.common));
    // Inspection comes after the signer is loaded, so it still needs a readable key file and a
    // valid authority and scope. It returns before signing and writes no fact.
    if (a.common.inspect_target) return inspect_subnet_signer(s.key, a.common.root_key, a.common.out, ctx);
    // A descriptor takes the current time and no validity window, so it has neither `--not-before`
    // nor `--ttl-secs`.
    ZEV_TRY_ASSIGN(const SubnetControlFact fact,
                   framed("descriptor", sign_descriptor_fact(s.key, s.authority, s.scope, a.common.topology_epoch,
                                                             a.common.revision, authority_unix_now(ctx))));
    return publish_fact(a.common, fact, ctx);
  }

  Status<CliError> operator()(const FactGatewayArgs& a) const {
    ZEV_TRY_ASSIGN(const FactSigner s, signer(a.common));
    if (a.common.inspect_target) return inspect_subnet_signer(s.key, a.common.root_key, a.common.out, ctx);
    // Parsed after the inspection branch, so an inspection run does not report a malformed gateway
    // id or node number.
    ZEV_TRY_ASSIGN(const EntityId gateway, parse_issuer_hex(a.gateway));
    ZEV_TRY_ASSIGN(const uint64_t gateway_node, parse_gateway_node("--gateway-node", a.gateway_node));
    // The end of the window is counted from its start, not from now. With the clock at 1000000 and
    // no `--not-before`, the start is 1000000 - 60 = 999940, and the default width gives an end of
    // 999940 + 604800 = 1604740.
    const uint64_t not_before = defaulted_subnet_start(a.not_before, authority_unix_now(ctx));
    ZEV_TRY_ASSIGN(const SubnetControlFact fact,
                   framed("gateway-advertisement",
                          SubnetControlFact::GatewayAdvertisement::sign(
                              s.key, s.authority, s.scope, a.common.topology_epoch, gateway, gateway_node,
                              a.common.revision, not_before, subnet_add_secs(not_before, a.ttl_secs))));
    return publish_fact(a.common, fact, ctx);
  }

  Status<CliError> operator()(const FactExportPolicyArgs& a) const {
    ZEV_TRY_ASSIGN(const FactSigner s, signer(a.common));
    if (a.common.inspect_target) return inspect_subnet_signer(s.key, a.common.root_key, a.common.out, ctx);
    std::vector<uint64_t> channels;
    channels.reserve(a.channels.size());
    // Turns each channel into its hash in the order given; this loop neither sorts nor drops
    // repeats. The first reference that does not parse ends the command, before anything is
    // signed.
    for (const std::string& c : a.channels) {
      ZEV_TRY_ASSIGN(const ChannelHash hash, parse_channel_ref(c));
      channels.push_back(hash.value);
    }
    // The window is derived just as for the gateway advertisement, so both kinds share the same
    // default start and width.
    const uint64_t not_before = defaulted_subnet_start(a.not_before, authority_unix_now(ctx));
    ZEV_TRY_ASSIGN(const SubnetControlFact fact,
                   framed("export-policy", sign_export_policy_fact(s.key, s.authority, s.scope,
                                                                   a.common.topology_epoch, std::move(channels),
                                                                   a.common.revision, not_before,
                                                                   subnet_add_secs(not_before, a.ttl_secs))));
    return publish_fact(a.common, fact, ctx);
  }

  Status<CliError> operator()(const FactFloorArgs& a) const {
    ZEV_TRY_ASSIGN(const FactSigner s, signer(a.common));
    if (a.common.inspect_target) return inspect_subnet_signer(s.key, a.common.root_key, a.common.out, ctx);
    // Epoch, minimum generation and revision are plain integers side by side, so the compiler
    // would not notice if two of them were swapped. Check the order against the signing function
    // when changing this call.
    ZEV_TRY_ASSIGN(const SubnetControlFact fact,
                   framed("revocation-floor",
                          sign_revocation_floor_fact(s.key, s.authority, s.scope, a.common.topology_epoch,
                                                     a.minimum_generation, a.common.revision,
                                                     authority_unix_now(ctx))));
    return publish_fact(a.common, fact, ctx);
  }

  // Differs from the other overloads in order: subject, rights and generation are checked first. A
  // mistake in them is therefore reported even if the key file is missing, and also when only an
  // inspection was requested.
  Status<CliError> operator()(const FactSubjectFloorArgs& a) const {
    // Judged before the key file is opened.
    ZEV_TRY_ASSIGN(const EntityId subject, parse_issuer_hex(a.subject));
    auto rights = parse_route_flags(a.rights);
    if (!rights.ok()) return err(cli_error(rights.error(), kExitUsage));
    // Tested here because the grammar accepts any u32, 0 included.
    if (a.minimum_generation == 0) return err(cli_error(std::string(kZeroSubjectFloor), kExitUsage));
    ZEV_TRY_ASSIGN(const FactSigner s, signer(a.common));
    if (a.common.inspect_target) return inspect_subnet_signer(s.key, a.common.root_key, a.common.out, ctx);
    ZEV_TRY_ASSIGN(const SubnetControlFact fact,
                   framed("subject-floor",
                          sign_subject_floor_fact(s.key, s.authority, s.scope, a.common.topology_epoch, subject,
                                                  *rights, a.minimum_generation, a.common.revision,
                                                  authority_unix_now(ctx))));
    return publish_fact(a.common, fact, ctx);
  }
};

}  // namespace

// The ids appear three times: in this group, in the arguments below and in
// fact_common_args_from_matches. A new common option needs all three, plus a field in
// FactCommonArgs.
void add_fact_common_args(grammar::Command& c) {
  c.group(grammar::Group{"FactCommonArgs",
                         {"inspect_target", "root_key", "authority", "scope", "topology_epoch", "revision", "out",
                          "force", "insecure_permissions"}});
  c.arg(Arg::flag("inspect_target").with_help("Inspect signer and artifact paths without signing a control fact"));
  c.arg(Arg::option("root_key")
            .path_value(grammar::ValueHint::FilePath)
            .with_value_name("PATH")
            .with_required()
            .with_help("Path to the AUTHORITY ROOT key file"));
  c.arg(Arg::option("authority")
            .with_value_name("AUTHORITY")
            .with_required()
            .with_help("The authority id (64 hex chars). Explicit, never derived"));
  c.arg(Arg::option("scope")
            .with_value_name("SCOPE")
            .with_required()
            .with_help("The fact's scope path: dotted path or `global`"));
  // Required and without a default, so that the operator states the epoch for each fact.
  c.arg(Arg::option("topology_epoch")
            .with_parser(grammar::u32_value())
            .with_value_name("TOPOLOGY_EPOCH")
            .with_required()
            .with_help("Topology epoch. EXPLICIT: a fact never invents authority movement \u2014 reparenting is an "
                       "operator decision recorded by a new epoch, not a side effect of issuing a fact"));
  // Taken as given and passed on to signing; this command does not look up earlier facts. The
  // operator has to keep count and choose a higher number for the next fact of the same scope and
  // kind.
  c.arg(Arg::option("revision")
            .with_parser(grammar::u64_value())
            .with_value_name("REVISION")
            .with_required()
            .with_help("Monotonic revision within `(scope, fact kind)`"));
  c.arg(Arg::option("out")
            .path_value(grammar::ValueHint::FilePath)
            .with_value_name("OUT")
            .with_required()
            .with_help("Output path for the framed control-fact wire bytes"));
  c.arg(Arg::flag("force").with_help("Overwrite an existing file (atomic replace). Refuses by default"));
  c.arg(Arg::flag("insecure_permissions").with_help("Allow permissive root-key file modes on Unix"));
}

// The required reads rely on the options being marked required in add_fact_common_args. Loosening
// one there without changing its read here would turn an omitted option into a read error.
Result<FactCommonArgs, grammar::ReadError> fact_common_args_from_matches(grammar::ArgMatches& m) {
  FactCommonArgs a;
  ZEV_TRY_ASSIGN(a.inspect_target, grammar::read_flag(m, "inspect_target"));
  ZEV_TRY_ASSIGN(a.root_key, grammar::read_required<std::string>(m, "root_key"));
  ZEV_TRY_ASSIGN(a.authority, grammar::read_required<std::string>(m, "authority"));
  ZEV_TRY_ASSIGN(a.scope, grammar::read_required<std::string>(m, "scope"));
  ZEV_TRY_ASSIGN(a.topology_epoch, grammar::read_required<uint32_t>(m, "topology_epoch"));
  ZEV_TRY_ASSIGN(a.revision, grammar::read_required<uint64_t>(m, "revision"));
  ZEV_TRY_ASSIGN(a.out, grammar::read_required<std::string>(m, "out"));
  ZEV_TRY_ASSIGN(a.force, grammar::read_flag(m, "force"));
  ZEV_TRY_ASSIGN(a.insecure_permissions, grammar::read_flag(m, "insecure_permissions"));
  return a;
}

grammar::Command issue_control_fact_definition() {
  grammar::Command descriptor = fact_kind("descriptor", "A root-signed \"this path is live under epoch E\" declaration");

  grammar::Command gateway = fact_kind("gateway-advertisement", "A root-signed gateway advertisement for a scope");
  gateway.arg(Arg::option("gateway")
                  .with_value_name("GATEWAY")
                  .with_required()
                  .with_help("The advertised gateway's entity id (64 hex chars)"));
  gateway.arg(Arg::option("gateway_node")
                  .with_value_name("GATEWAY_NODE")
                  .with_required()
                  .with_help("The gateway's routing node id (u64; decimal or 0x-hex)"));
  gateway.arg(fact_validity_start_arg());
  gateway.arg(fact_ttl_arg());

  grammar::Command policy = fact_kind("export-policy", "A root-signed export policy naming canonical channels");
  // The user types `--channel`, once per channel, while the reader asks for the id `channels`.
  // Being required, it rules out a policy issued with no channel named.
  policy.arg(Arg::option("channels")
                 .with_long("channel")
                 .with_value_name("CHANNELS")
                 .repeatable()
                 .with_required()
                 .with_help("An exported channel \u2014 the canonical NAME (preferred; hashed directly) or exactly "
                            "lowercase `0x` + 16 lowercase hex digits. Repeatable"));
  policy.arg(fact_validity_start_arg());
  policy.arg(fact_ttl_arg());

  grammar::Command floor = fact_kind("revocation-floor", "A root-signed revocation floor, distributed as a fact");
  floor.arg(fact_minimum_generation_arg(
      "Grants scoped to this subtree with generation BELOW this value are revoked, monotonically"));

  grammar::Command subject = fact_kind("subject-floor",
                                       "A root-signed SUBJECT floor: remove one entity's named rights inside "
                                       "`--scope`, leaving every other subject untouched");
  subject.arg(Arg::option("subject")
                  .with_value_name("SUBJECT")
                  .with_required()
                  .with_help("The removed subject's full entity id (64 hex chars) \u2014 never a routing id"));
  // The default makes an omitted option read back as `attach`, so the required read succeeds and
  // the narrowest documented removal applies. The text is turned into flags later, in FactArm.
  subject.arg(Arg::option("rights")
                  .with_value_name("RIGHTS")
                  .with_default("attach")
                  .with_help("Rights removed inside the scope. Defaults to `attach` only; `route` / `export` are "
                             "removed only when named here"));
  subject.arg(fact_minimum_generation_arg(
      "The subject is re-admitted only by a root-direct grant at or above this generation; its older grants, and "
      "any delegated grant, lose the named rights inside the scope"));

  grammar::Command c("issue-control-fact");
  c.with_about(
      "Issue one signed control fact (descriptor, gateway advertisement, export policy, or revocation floor), "
      "written as the outer `SubnetControlFact` wire frame that `apply_subnet_control_fact` consumes");
  c.subcommand(std::move(descriptor));
  c.subcommand(std::move(gateway));
  c.subcommand(std::move(policy));
  c.subcommand(std::move(floor));
  c.subcommand(std::move(subject));
  // The command does nothing without a kind, so one must be named; with no arguments at all the
  // help is shown. The reader can then expect a chosen subcommand.
  c.with_subcommand_required().with_arg_required_else_help();
  return c;
}

// Maps the chosen subcommand to its alternative in IssueControlFactArgs. Nothing is parsed beyond
// what the grammar did: ids, rights and channels stay as text until FactArm handles them.
Result<IssueControlFactArgs, grammar::ReadError> issue_control_fact_from_matches(grammar::ArgMatches& m) {
  ZEV_TRY_ASSIGN(auto chosen, grammar::take_choice(m));
  // From here on the options are read from `sub`, the matches of the chosen kind, and no longer
  // from `m`.
  auto& [name, sub] = chosen;
  ZEV_TRY_ASSIGN(FactCommonArgs common, fact_common_args_from_matches(sub));
  // Each branch moves `common` into its own record and then returns, so it is moved at most once.
  if (name == "descriptor") return IssueControlFactArgs{FactDescriptorArgs{std::move(common)}};
  if (name == "gateway-advertisement") {
    FactGatewayArgs a{std::move(common)};
    ZEV_TRY_ASSIGN(a.gateway, grammar::read_required<std::string>(sub, "gateway"));
    ZEV_TRY_ASSIGN(a.gateway_node, grammar::read_required<std::string>(sub, "gateway_node"));
    a.not_before = grammar::read_optional<uint64_t>(sub, "not_before");
    ZEV_TRY_ASSIGN(a.ttl_secs, grammar::read_required<uint64_t>(sub, "ttl_secs"));
    return IssueControlFactArgs{std::move(a)};
  }
  if (name == "export-policy") {
    FactExportPolicyArgs a{std::move(common)};
    a.channels = grammar::read_list<std::string>(sub, "channels");
    a.not_before = grammar::read_optional<uint64_t>(sub, "not_before");
    ZEV_TRY_ASSIGN(a.ttl_secs, grammar::read_required<uint64_t>(sub, "ttl_secs"));
    return IssueControlFactArgs{std::move(a)};
  }
  if (name == "revocation-floor") {
    FactFloorArgs a{std::move(common)};
    ZEV_TRY_ASSIGN(a.minimum_generation, grammar::read_required<uint32_t>(sub, "minimum_generation"));
    return IssueControlFactArgs{std::move(a)};
  }
  if (name == "subject-floor") {
    FactSubjectFloorArgs a{std::move(common)};
    ZEV_TRY_ASSIGN(a.subject, grammar::read_required<std::string>(sub, "subject"));
    ZEV_TRY_ASSIGN(a.rights, grammar::read_required<std::string>(sub, "rights"));
    ZEV_TRY_ASSIGN(a.minimum_generation, grammar::read_required<uint32_t>(sub, "minimum_generation"));
    return IssueControlFactArgs{std::move(a)};
  }
  // Reached when a name matches no branch, for instance a kind added to the definition but not
  // here. The two lists have to grow together.
  return err(grammar::unrecognized_subcommand(name));
}

// Checks in a fixed order, key file, then authority, then scope, and the first failure is the one
// reported. The authority comes from its own option and is not filled in from the key.
Result<FactSigner, CliError> load_fact_signer(const std::string& root_key, bool insecure, std::string_view authority,
                                              std::string_view scope) {
  ZEV_TRY_ASSIGN(EntityKeypair key, load_subnet_key_file(root_key, insecure));
  ZEV_TRY_ASSIGN(const EntityId id, parse_issuer_hex(authority));
  ZEV_TRY_ASSIGN(const SubnetId path, parse_subnet_path(scope));
  return FactSigner{std::move(key), id, path};
}

// Accepts decimal or `0x` hex with at most one leading plus sign: `16`, `+16` and `0x10` all give
// 16, and so does `+0x10`, because the sign is removed before the prefix is looked for.
Result<uint64_t, CliError> parse_gateway_node(std::string_view option, std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  const bool hex = digits.starts_with("0x");
  if (hex) digits.remove_prefix(2);
  // The sign was taken above; a second one is a bad digit.
  std::optional<uint64_t> value;
  // Rejects what is left empty, as with `+` or `0x` alone, and a sign that is still there, as in
  // `++5` or `0x+5`. Value then stays unset and leads to the same error as a bad digit or a number
  // too large.
  if (!digits.empty() && digits.front() != '+') {
    auto v = grammar::parse_unsigned(digits, hex ? 16 : 10);
    if (v.ok()) value = *v;
  }
  if (!value) {
    // Quotes the text as typed, sign and prefix included, rather than the shortened digits.
    std::string m(option);
    m += " `";
    m += text;
    m += "` is not a u64";
    return err(cli_error(std::move(m), kExitUsage));
  }
  return *value;
}

// Gives each refusal the form `descriptor: subnet:` followed by the error's name, and the exit
// code for usage errors.
CliError subnet_refusal(std::string_view what, SubnetError error) {
  std::string m(what);
  m += ": subnet:";
  m += subnet_error_name(error);
  return cli_error(std::move(m), kExitUsage);
}

// Reports what a signing command would use without signing: key path, output path and the key's
// fingerprint, which is computed from the entity id. The profile configuration is loaded first, so
// an error there fails the inspection.
Status<CliError> inspect_subnet_signer(const EntityKeypair& key, const std::string& key_path, const std::string& out,
                                       const AuthorityCommandContext& ctx,
                                       const std::optional<std::string>& issuer_grant) {
  ZEV_TRY_ASSIGN(Profile profile, load_profile_config(ctx.profile, ctx.config));
  ProvenanceReport r = offline_provenance_report(profile, "offline");
  const std::string fingerprint = key_fingerprint(key.entity_id().bytes);
  r.identity = ProvenanceIdentity{"configured", fingerprint, std::nullopt};
  r.subject_fingerprint = fingerprint;
  r.source = key_path;
  r.destination = out;
  // Records that these values came from command-line options. The entries must be set before
  // provenance_fields or write_target_inspection reads the report.
  r.provenance["identity"] = "flag";
  r.provenance["source"] = "flag";
  r.provenance["destination"] = "flag";
  // Two ways out: without an issuer grant the standard inspection is written as it is. With one,
  // the report is built as fields first, so that the grant's path can be added before printing.
  if (!issuer_grant) return write_target_inspection(r, ctx.format, *ctx.out);
  r.provenance["issuer_grant_source"] = "flag";
  OutValue report = provenance_fields(r);
  report.set("issuer_grant_source", OutValue(*issuer_grant));
  return print_result(report, ctx.format, "write inspection", *ctx.out);
}

// The visitor is a temporary that lives until the visit returns, which is long enough for its
// reference to ctx.
Status<CliError> issue_control_fact(const IssueControlFactArgs& args, const AuthorityCommandContext& ctx) {
  return std::visit(FactArm{ctx}, args.kind);
}

}  // namespace zev
