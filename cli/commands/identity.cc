/*
 * Creates, shows, fingerprints and revokes operator identities. identity_definition declares the
 * grammar, identity_command_from_matches reads a match into one alternative of a variant, and
 * identity_command sends that to its handler. Each handler answers --inspect-target with a report
 * of what it would use and returns before its real work. Otherwise generate publishes a new seed
 * file through a temporary one, show and fingerprint load an existing file and warn if its keys
 * disagree, and revoke raises an issuer's floor in a store. generate and revoke share the FileOps
 * chosen in identity_command.
 */
#include "cli/commands/identity.h"

#include <unistd.h>

#include <cstdio>

#include "cli/artifact_publish.h"
#include "cli/authority_parsers.h"
#include "cli/config.h"
#include "cli/grammar/value_parsers.h"
#include "cli/key_paths.h"
#include "cli/output/printer.h"
#include "cli/parsers.h"
#include "cli/provenance.h"
#include "core/identity/delegation_revocations.h"
#include "core/identity/entity.h"
#include "platform/clock.h"
#include "platform/hex.h"
#include "platform/secure_bytes.h"
#include "platform/sha256.h"

namespace zev {

namespace {

using grammar::Arg;

constexpr std::string_view kNoConfigDir =
    "cannot resolve the platform config directory, and refusing to fall back to the working directory \u2014 "
    "this file holds the operator's private seed. Pass an explicit --out.";

// All four subcommands take this flag under the same id; the help text differs to say what each
// leaves undone.
Arg identity_inspect_arg(const char* help) { return Arg::flag("inspect_target").with_help(help); }

// Serves show and fingerprint, which take the same arguments and differ only in name and texts.
// The ids must match those read in identity_file_args.
grammar::Command identity_file_subcommand(const char* name, const char* about, const char* insecure_help) {
  grammar::Command c(name);
  c.with_about(about);
  c.arg(identity_inspect_arg("Inspect the source path without reading the identity file"));
  c.arg(Arg::positional_arg("path")
            .path_value(grammar::ValueHint::FilePath)
            .with_value_name("PATH")
            .with_required()
            .with_help("Path to the identity file"));
  c.arg(Arg::flag("insecure_permissions").with_help(insecure_help));
  return c;
}

// Reads the arguments of show or fingerprint. The caller wraps the result in a type of its own,
// which is how the variant tells the two commands apart.
Result<IdentityFileArgs, grammar::ReadError> identity_file_args(grammar::ArgMatches& m) {
  IdentityFileArgs a;
  ZEV_TRY_ASSIGN(a.inspect_target, grammar::read_flag(m, "inspect_target"));
  ZEV_TRY_ASSIGN(a.path, grammar::read_required<std::string>(m, "path"));
  ZEV_TRY_ASSIGN(a.insecure_permissions, grammar::read_flag(m, "insecure_permissions"));
  return a;
}

// Fixed width with leading zeros: id 255 gives `0x00000000000000ff`. The 19 bytes of the buffer
// are two for `0x`, sixteen digits and the terminating NUL. generate uses the text both inside the
// file and in its default name.
std::string node_id_text_of(uint64_t id) {
  char buf[19];
  std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(id));
  return buf;
}

// The destination with its extension replaced by "tmp.{pid}" (a leading dot
// starts no extension).
std::string identity_temp_path(const std::string& destination) {
  const std::string name = file_name(destination);
  // With pid 42, `keys/operator-1.toml` gives `keys/operator-1.tmp.42` and `keys/.seed` gives
  // `keys/.seed.tmp.42`. Only the last dot counts, so `a.b.toml` becomes `a.b.tmp.42`.
  const size_t dot = name.rfind('.');
  const std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  const std::string temp = stem + ".tmp." + std::to_string(::getpid());
  auto parent = parent_path(destination);
  // A file can be renamed or linked only within one filesystem, so the temporary goes into the
  // destination's own directory. A bare file name has no parent and stays relative to the working
  // directory.
  return parent && !parent->empty() ? join_path(*parent, temp) : temp;
}

// Warns when the file's public key is not the key of its seed: signing
// commands use the seed, so what show and fingerprint print would mislead.
void warn_mismatched_key(const std::string& path, const OperatorIdentityFile& file) {
  SecretBytes<32> seed;
  // Stays false when the seed cannot be decoded, so such a file brings the warning too. The
  // calling command carries on either way.
  bool matches = false;
  if (hex_decode_into(file.seed_hex, seed.mutable_span()).ok()) {
    const EntityKeypair k = EntityKeypair::from_secret(seed.span());
    auto stored = hex_decode(file.public_key_hex);
    // The size check must come before std::equal, which reads as many key bytes as `stored` holds;
    // a longer value would run past the 32-byte key.
    matches = stored.ok() && stored->size() == 32 &&
              std::equal(stored->begin(), stored->end(), k.entity_id().bytes.begin());
  }
  if (!matches) {
    // Written to standard error, apart from the result on ctx.out, so that formatted output can
    // still be parsed.
    std::fprintf(stderr, "warning: %s: public_key_hex is not the key of seed_hex; signing uses seed_hex\n",
                 path.c_str());
  }
}

// Base report for --inspect-target. It loads the profile first, so a configuration that does not
// load fails the inspection as well. The file commands pass `offline` as mode, revoke passes
// `persistent_store`.
Result<ProvenanceReport, CliError> inspection(const AuthorityCommandContext& ctx, std::string_view mode) {
  ZEV_TRY_ASSIGN(Profile profile, load_profile_config(ctx.profile, ctx.config));
  return offline_provenance_report(profile, mode);
}

// --inspect-target of a command that reads the file named by its argument.
Status<CliError> inspect_source(const std::string& path, const AuthorityCommandContext& ctx) {
  // The path is copied into the report as typed and marked as coming from the argument. The
  // identity loader is not called, so the file's content and permissions play no part.
  ZEV_TRY_ASSIGN(ProvenanceReport r, inspection(ctx, "offline"));
  r.source = path;
  r.provenance["source"] = "argument";
  return write_target_inspection(r, ctx.format, *ctx.out);
}

// Common loading step of show and fingerprint. A loader error ends the command, but the key check
// afterwards only warns, so a file with mismatched keys is still returned.
Result<OperatorIdentityFile, CliError> read_identity(const std::string& path, bool insecure) {
  ZEV_TRY_ASSIGN(OperatorIdentityFile file, load_operator_identity_file(path, insecure));
  warn_mismatched_key(path, file);
  return file;
}

// Picks the destination, deals with an existing file, makes the parent directory, publishes the
// new file and prints its public summary. The checks come before the directory is made, so a
// refused run leaves no new directory behind.
Status<CliError> generate(const GenerateArgs& a, const AuthorityCommandContext& ctx, FileOps& ops) {
  if (a.inspect_target) {
    ZEV_TRY_ASSIGN(ProvenanceReport r, inspection(ctx, "offline"));
    if (a.out) {
      r.destination = *a.out;
      r.provenance["destination"] = "flag";
    } else {
      auto dir = identities_dir();
      if (!dir) return err(cli_error("cannot resolve the platform config directory; pass --out", kExitUsage));
      // No key has been generated at this point, so without --out the report can give only a
      // pattern for the file name, and the identity is described as unavailable.
      r.destination_pattern = join_path(*dir, "operator-<generated-operator-id>.toml");
      r.provenance["destination"] = "runtime";
    }
    r.provenance["identity"] = "runtime";
    r.identity = ProvenanceIdentity{"unavailable", std::nullopt,
                                    "execution generates a new identity; its default filename is not known until then"};
    return write_target_inspection(r, ctx.format, *ctx.out);
  }
  // The key is made before the destination is chosen because the default file name contains the
  // operator id, which comes from the key.
  const EntityKeypair key = EntityKeypair::generate();
  const std::string operator_id = node_id_text_of(key.node_id());
  std::string destination;
  if (a.out) {
    destination = *a.out;
  } else {
    auto dir = identities_dir();
    if (!dir) return err(cli_error(std::string(kNoConfigDir), kExitUsage));
    destination = join_path(*dir, "operator-" + operator_id + ".toml");
  }
  // Used by the early check and again by the publication, so the user reads the same message
  // whichever of them finds the file.
  const std::string exists = "identity file already exists at " + destination + "; pass --force to overwrite";
  if (!a.force) {
    Status<CliError> absent = refuse_existing_output(destination, false, ops);
    if (!absent.ok()) {
      CliError e = std::move(absent).error();
      // A usage error from the check is taken to mean that the file exists and gets the text with
      // the --force hint. An error with another code keeps its own message.
      if (e.code == kExitUsage) e.message = exists;
      return err(std::move(e));
    }
  } else {
    // --force does not skip checking altogether: the guard is told which kind of key is about to
    // be written and can still end the command.
    ZEV_TRY(guard_key_overwrite(destination, KeyMaterialKind::OperatorIdentity, ops));
  }
  // A bare file name has no parent directory to make. Mode 0700 limits directories created here to
  // their owner, since a seed file will lie in them.
  if (auto parent = parent_path(destination); parent && !parent->empty()) {
    auto made = create_directories(ops, *parent, 0700);
    if (!made.ok()) {
      return err(cli_error("failed to create parent directory " + *parent + ": " + errno_text(made.error().code),
                           kExitFailure));
    }
  }
  OperatorIdentityFile file;
  file.operator_id_hex = operator_id;
  {
    // The inner block ends the life of this raw seed copy as soon as its hex text is in `file`.
    const SecretBytes<32> seed = key.secret_bytes();
    file.seed_hex = hex_encode(seed.span());
  }
  file.public_key_hex = hex_encode(key.entity_id().span());
  file.created_at = utc_now_rfc3339();
  file.note = a.note;
  // Without --force the publication itself is the no-clobber check: of two
  // racing runs, one gets the already-exists refusal.
  ZEV_TRY(publish_seed_file(identity_temp_path(destination), destination, file.encode(),
                            SeedPublish{!a.force, exists}, ops));
  ZEV_TRY(set_owner_only_mode(destination));
  // Reports from the record in memory, without reading the new file back.
  return print_result(identity_report(destination, file), ctx.format, "write summary", *ctx.out);
}

// Prints the same public record as generate. Inspection returns before the file is loaded, so
// --insecure-permissions has no effect together with it.
Status<CliError> show(const IdentityShowArgs& a, const AuthorityCommandContext& ctx) {
  if (a.inspect_target) return inspect_source(a.path, ctx);
  ZEV_TRY_ASSIGN(OperatorIdentityFile file, read_identity(a.path, a.insecure_permissions));
  return print_result(identity_report(a.path, file), ctx.format, "write summary", *ctx.out);
}

// Gives a short digest of the stored public key. It follows public_key_hex even when that is not
// the key of the seed; read_identity has then already warned.
Status<CliError> fingerprint(const IdentityFingerprintArgs& a, const AuthorityCommandContext& ctx) {
  if (a.inspect_target) return inspect_source(a.path, ctx);
  ZEV_TRY_ASSIGN(OperatorIdentityFile file, read_identity(a.path, a.insecure_permissions));
  // An odd length is caught first and gets this fixed message, so hex_decode sees only whole pairs
  // of digits.
  if (file.public_key_hex.size() % 2 != 0) {
    return err(cli_error("public_key_hex is not valid hex: Odd number of digits", kExitInvalidData));
  }
  auto key = hex_decode(file.public_key_hex);
  if (!key.ok()) return err(cli_error("public_key_hex is not valid hex: " + hex_reason(key.error()), kExitInvalidData));
  // The hash covers the decoded key bytes, not their hex text.
  const ByteArray<32> digest = sha256(*key);
  std::string text;
  // Joins the first 8 of the 32 digest bytes with colons: a digest starting with 0x01, 0x23, 0x45
  // gives text starting with `01:23:45`. Eight pairs and seven colons make 23 characters.
  for (size_t i = 0; i < 8; ++i) {
    if (i > 0) text += ':';
    text += hex_encode(ByteSpan(digest.data() + i, 1));
  }
  OutValue report = OutValue::object();
  report.set("operator_id_hex", OutValue(file.operator_id_hex));
  report.set("fingerprint", OutValue(text));
  return print_result(report, ctx.format, "write fingerprint", *ctx.out);
}

// Raises an issuer's floor in the chosen store or, with --inspect-target, reports which issuer and
// store would be used. Both paths go through the same issuer parsing and store selection, so an
// inspection fails on the same bad arguments as a real run.
Status<CliError> revoke(const RevokeArgs& a, const AuthorityCommandContext& ctx, FileOps& ops) {
  // Filled only for --inspect-target, so whether it holds a value later decides between reporting
  // and raising.
  std::optional<ProvenanceReport> inspected;
  if (a.inspect_target) {
    ZEV_TRY_ASSIGN(inspected, inspection(ctx, "persistent_store"));
  }
  ZEV_TRY_ASSIGN(EntityId issuer, parse_issuer_hex(a.issuer));
  std::string store;
  if (a.revocation_store) {
    store = *a.revocation_store;
  } else {
    auto path = default_revocations_path();
    if (!path) {
      return err(cli_error("no revocation-store path could be resolved; pass --revocation-store <PATH>", kExitUsage));
    }
    store = *path;
  }
  if (inspected) {
    // The issuer is shown by its fingerprint, and the store together with whether it came from the
    // flag or the default. Returning here, ahead of the raise, is what leaves the floor unchanged.
    inspected->subject_fingerprint = key_fingerprint(issuer.bytes);
    inspected->store = store;
    inspected->provenance["store"] = a.revocation_store ? "flag" : "default";
    return write_target_inspection(*inspected, ctx.format, *ctx.out);
  }
  // --subject overrides --generation: with `--generation 7 --subject` the candidate is
  // kRevokedSubjectFloor, and the 7 only appears in the report.
  const uint32_t candidate = a.subject ? kRevokedSubjectFloor : a.generation;
  // Only the default store gets its missing directories; an explicit path in
  // a missing directory fails at its lock file.
  auto raised = raise_revocation_floor(RevocationRaise{store, issuer, candidate, !a.revocation_store}, ops);
  if (!raised.ok()) return err(cli_error("revoke failed: " + raised.error().message(), kExitInvalidData));
  OutValue report = OutValue::object();
  report.set("issuer_hex", OutValue(render_hex32(issuer.span())));
  // `generation` repeats the argument and `floor` is the value the raise returned, so the two can
  // differ.
  report.set("generation", OutValue(a.generation));
  report.set("floor", OutValue(*raised));
  report.set("subject_revoked", OutValue(a.subject));
  report.set("store", OutValue(store));
  return print_result(report, ctx.format, "write revoke", *ctx.out);
}

}  // namespace

// Declares the four subcommands. Their argument ids are the strings the read-back uses, so a
// renamed id has to change in both places.
grammar::Command identity_definition() {
  grammar::Command generate_cmd("generate");
  generate_cmd.with_about("Generate a fresh operator identity");
  generate_cmd.arg(identity_inspect_arg("Inspect the output selection without generating an identity or writing it"));
  generate_cmd.arg(Arg::option("out")
                       .path_value(grammar::ValueHint::FilePath)
                       .with_value_name("OUT")
                       .with_help("Output path. Defaults to `$XDG_CONFIG_HOME/zez/identities/operator-<id>.toml`"));
  generate_cmd.arg(Arg::option("note").with_value_name("NOTE").with_help("Free-form note saved alongside the identity"));
  generate_cmd.arg(Arg::flag("force").with_help("Overwrite an existing file. Refuses by default"));

  grammar::Command revoke_cmd("revoke");
  revoke_cmd.with_about(
      "Revoke a delegated identity (Phase 3): raise an issuer's revocation floor in the machine-shared store so a "
      "running `zev-edev wrap --owner-root` provider stops admitting its delegations \u2014 without a restart");
  revoke_cmd.arg(identity_inspect_arg("Inspect the issuer/store selection without reading or raising any floor"));
  revoke_cmd.arg(Arg::positional_arg("issuer").with_value_name("ISSUER").with_required().with_help(
      "The issuer entity-id to revoke (32-byte ed25519 pubkey, 64 hex chars, optional `0x`). To revoke a machine's "
      "gateway (and its subagents), pass the *machine* identity's entity-id \u2014 the issuer of the "
      "machine\u2192gateway link, so the floor bump kills the whole subtree"));
  // The default makes the value present even when the option is not typed, which is why the
  // read-back can use read_required for it. The parser yields the uint32_t asked for there.
  revoke_cmd.arg(Arg::option("generation").with_parser(grammar::u32_value()).with_default("1").with_help(
      "Raise the floor to this generation (default 1 \u2014 revokes all current generation-0 delegations). "
      "Monotonic: a value \u2264 the current floor is a no-op (never un-revokes)"));
  revoke_cmd.arg(Arg::flag("subject").with_help(
      "Also revoke the entity itself as a SUBJECT: every grant issued TO it \u2014 including its own root-issued "
      "`root \u2192 device` grant \u2014 is refused. The floor alone only kills links the entity signs (a "
      "generation rotation), so a revoked device kept its own grant until expiry. Use this when the device is "
      "gone, not merely rotating. There is no un-revoke"));
  revoke_cmd.arg(Arg::option("revocation_store")
                     .path_value(grammar::ValueHint::FilePath)
                     .with_value_name("PATH")
                     .with_help("Revocation-store path (default: the per-user shared file a `zev-edev wrap "
                                "--owner-root` provider honors)"));

  grammar::Command c("identity");
  c.with_about("Operator identity authoring + inspection");
  c.subcommand(std::move(generate_cmd));
  c.subcommand(identity_file_subcommand(
      "show", "Print the public summary (operator_id / public_key / created_at / note). Never emits the seed",
      "Allow files with permissive (world-readable) modes on Unix. Off by default \u2014 the binary refuses to read "
      "a seed file someone else can read, mirroring `ssh`'s permission gate"));
  c.subcommand(identity_file_subcommand("fingerprint", "Print a short SHA-256-derived identifier suitable for audit dashboards",
      "Allow permissive file modes. See `show --insecure-permissions`"));
  c.subcommand(std::move(revoke_cmd));
  c.with_subcommand_required().with_arg_required_else_help();
  return c;
}

// Turns the chosen subcommand into one alternative of IdentityCommand. Optional values stay unset
// when not given, so the handlers can tell a typed path from a default one, and the issuer stays
// text until revoke parses it. A name that matches no branch ends in the error at the bottom.
Result<IdentityCommand, grammar::ReadError> identity_command_from_matches(grammar::ArgMatches& m) {
  ZEV_TRY_ASSIGN(auto chosen, grammar::take_choice(m));
  auto& [name, sub] = chosen;
  if (name == "generate") {
    GenerateArgs a;
    ZEV_TRY_ASSIGN(a.inspect_target, grammar::read_flag(sub, "inspect_target"));
    a.out = grammar::read_optional<std::string>(sub, "out");
    a.note = grammar::read_optional<std::string>(sub, "note");
    ZEV_TRY_ASSIGN(a.force, grammar::read_flag(sub, "force"));
    return IdentityCommand(std::move(a));
  }
  if (name == "show") {
    ZEV_TRY_ASSIGN(IdentityFileArgs a, identity_file_args(sub));
    return IdentityCommand(IdentityShowArgs{std::move(a)});
  }
  if (name == "fingerprint") {
    ZEV_TRY_ASSIGN(IdentityFileArgs a, identity_file_args(sub));
    return IdentityCommand(IdentityFingerprintArgs{std::move(a)});
  }
  if (name == "revoke") {
    RevokeArgs a;
    ZEV_TRY_ASSIGN(a.inspect_target, grammar::read_flag(sub, "inspect_target"));
    ZEV_TRY_ASSIGN(a.issuer, grammar::read_required<std::string>(sub, "issuer"));
    ZEV_TRY_ASSIGN(a.generation, grammar::read_required<uint32_t>(sub, "generation"));
    ZEV_TRY_ASSIGN(a.subject, grammar::read_flag(sub, "subject"));
    a.revocation_store = grammar::read_optional<std::string>(sub, "revocation_store");
    return IdentityCommand(std::move(a));
  }
  return err(grammar::unrecognized_subcommand(name));
}

// Public record printed by both generate and show. seed_hex must stay out of it, since the record
// goes straight to the output.
OutValue identity_report(const std::string& path, const OperatorIdentityFile& file) {
  OutValue v = OutValue::object();
  v.set("path", OutValue(path));
  v.set("operator_id_hex", OutValue(file.operator_id_hex));
  v.set("public_key_hex", OutValue(file.public_key_hex));
  // Worked out from the public key and not copied from operator_id_hex, so a file in which the two
  // disagree shows both values. A key that yields no id puts the bracketed text in this field, and
  // the rest of the record still prints.
  v.set("node_id_hex",
        OutValue(node_id_hex_for_key(file.public_key_hex).value_or("<unavailable: public_key_hex is not 32 bytes>")));
  v.set("created_at", OutValue(file.created_at));
  // Null when absent: the printed record keeps its key.
  v.set("note", file.note ? OutValue(*file.note) : OutValue());
  return v;
}

// Whole seconds since the epoch, from the context's clock or, when that is null, the system clock.
// Fractions are dropped, so 1999 ms gives 1. A time before the epoch gives 0, because a negative
// count cast to uint64_t would become a huge number.
uint64_t authority_unix_now(const AuthorityCommandContext& ctx) {
  Clock& clock = ctx.clock != nullptr ? *ctx.clock : SystemClock::instance();
  const auto since = clock.wall_now().time_since_epoch();
  return since.count() < 0 ? 0 : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Settles the file operations once, falling back to the default set when the context has none,
// then visits the variant. `Arm` has one overload per command type, so a new alternative without a
// matching overload does not compile. The two reading commands are not given `ops`.
Status<CliError> identity_command(const IdentityCommand& command, const AuthorityCommandContext& ctx) {
  FileOps& ops = ctx.ops != nullptr ? *ctx.ops : default_file_ops();
  struct Arm {
    const AuthorityCommandContext& ctx;
    FileOps& ops;
    Status<CliError> operator()(const GenerateArgs& a) const { return generate(a, ctx, ops); }
    Status<CliError> operator()(const IdentityShowArgs& a) const { return show(a, ctx); }
    Status<CliError> operator()(const IdentityFingerprintArgs& a) const { return fingerprint(a, ctx); }
    Status<CliError> operator()(const RevokeArgs& a) const { return revoke(a, ctx, ops); }
  };
  return std::visit(Arm{ctx, ops}, command);
}

}  // namespace zev
