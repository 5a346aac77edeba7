/*
 * Builds, parses and runs the `anchor credential mint` and `anchor credential inspect` commands.
 * anchor_definition describes the grammar, anchor_command_from_matches turns parsed matches into
 * one variant of argument structs, and anchor_command dispatches that variant to mint or inspect.
 * Minting gathers an issuer key, a PSK and two lifetimes, signs them into one text credential,
 * decodes it again as a check, then publishes it to a file or prints it. Inspecting decodes such a
 * text and reports its fields. Both have an `inspect_target` mode that reports where inputs come
 * from and returns before any credential is made or read.
 */
#include "cli/commands/anchor.h"

#include <fcntl.h>

#include <cstdio>

#include "cli/artifact_publish.h"
#include "cli/authority_parsers.h"
#include "cli/config.h"
#include "cli/grammar/value_parsers.h"
#include "cli/identity_file.h"
#include "cli/output/printer.h"
#include "cli/parsers.h"
#include "cli/provenance.h"
#include "core/enrollment/bootstrap_credential.h"
#include "core/identity/entity.h"
#include "platform/file_ops.h"
#include "platform/durable_write.h"
#include "platform/hex.h"

namespace zev {

namespace {

using grammar::Arg;

// Shared by two checks: the inspection branch of mint never calls mint_psk, so it has to make the
// same "one of the two" test itself.
constexpr std::string_view kNoPsk = "one of --psk-hex or --psk-file is required: the credential IS the PSK plus an invite";

// Whole file as text; the system error's text on failure.
Result<std::string, std::string> read_text_file(const std::string& path, FileOps& ops) {
  // O_CLOEXEC keeps the descriptor from leaking into a program this process might exec while a
  // secret file is open.
  auto fd = open_fd(ops, path, O_RDONLY | O_CLOEXEC);
  if (!fd.ok()) return err(errno_text(fd.error().code));
  auto bytes = read_all(ops, fd->get());
  if (!bytes.ok()) return err(errno_text(bytes.error().code));
  std::string text(as_chars(*bytes));
  // The string now holds its own copy, so the raw buffer is cleared before it is released. The
  // callers wipe the returned string in turn once they have parsed it.
  secure_wipe(bytes->data(), bytes->size());
  return text;
}

// Returns a view into the caller's storage, so it must be used before that text is wiped or freed.
// An input of blanks only gives an empty view.
std::string_view trim_ascii(std::string_view s) {
  // The range from '\t' to '\r' is codes 9 to 13: tab, line feed, vertical tab, form feed and
  // carriage return. A PSK file ending in "\r\n" therefore parses the same as one without a line
  // ending.
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Derives the signing key pair from the seed in the identity file. The seed passes through three
// holders: hex text, parsed bytes and SecretBytes. The first two are wiped as soon as the next one
// has its copy.
Result<EntityKeypair, CliError> load_issuer(const MintArgs& a) {
  ZEV_TRY_ASSIGN(OperatorIdentityFile file, load_operator_identity_file(a.issuer_identity, a.insecure_permissions));
  auto seed = parse_hex32(file.seed_hex);
  // Wiped before the parse result is checked, so the failure return below leaves no hex text
  // behind either.
  wipe_text(file.seed_hex);
  if (!seed.ok()) return err(cli_error("--issuer-identity: seed_hex: " + seed.error(), kExitUsage));
  SecretBytes<32> secret{std::span<const uint8_t, 32>(*seed)};
  // Safe to clear here only because `secret` holds its own copy of the bytes; the key pair is
  // built from that copy on the next line.
  secure_wipe(seed->data(), seed->size());
  return EntityKeypair::from_secret(secret.span());
}

// A PSK on the command line is seen by the shell history and the process
// table: say so once, naming the owner-only alternative.
void warn_psk_on_argv() {
  std::fputs(
      "warning: --psk-hex puts the trust domain's PSK on the command line (shell history, process table); prefer "
      "--psk-file naming an owner-only file\n",
      stderr);
}

// The file takes precedence if both sources are set, though the grammar declares them as
// conflicting. A read failure names the flag and path, while a malformed key is reported as "psk:"
// whichever source it came from. Both are usage errors.
Result<SecretBytes<32>, CliError> mint_psk(const MintArgs& a, FileOps& ops) {
  std::string text;
  if (a.psk_file) {
    auto read = read_text_file(*a.psk_file, ops);
    if (!read.ok()) return err(cli_error("--psk-file " + *a.psk_file + ": " + read.error(), kExitUsage));
    text = std::move(*read);
  } else if (a.psk_hex) {
    text = *a.psk_hex;
  } else {
    return err(cli_error(std::string(kNoPsk), kExitUsage));
  }
  // psk holds parsed bytes, not a view of the text, so the text can be wiped at once, on success
  // and failure alike.
  auto psk = parse_hex32(trim_ascii(text));
  wipe_text(text);
  if (!psk.ok()) return err(cli_error("psk: " + psk.error(), kExitUsage));
  SecretBytes<32> out{std::span<const uint8_t, 32>(*psk)};
  secure_wipe(psk->data(), psk->size());
  return out;
}

// Writes the text to a staging file first and moves it into place afterwards, so the destination
// never shows a half-written credential. A new destination and an overwritten one take different
// last steps.
Status<CliError> publish_credential(const std::string& out, const std::string& text, bool force, FileOps& ops) {
  // A stat that fails for whatever reason counts as "not there". That is tolerable because such a
  // path goes to the no-clobber publish below rather than to the rename.
  const bool exists = ops.stat(out).ok();
  if (exists && !force) return err(cli_error(out + " already exists; pass --force to overwrite", kExitFailure));
  // Never over key material, however --out is spelled.
  if (exists) ZEV_TRY(guard_key_overwrite(out, KeyMaterialKind::None, ops));
  ZEV_TRY_ASSIGN(const std::string temp, write_staging_temp(out, as_bytes(text), true, ops));
  if (!exists) return publish_staged_artifact_no_clobber(temp, out, ops);
  // Reached only when the file existed and --force was given. Rename swaps the name in one step;
  // if it fails the old file stays, and the staging copy is removed because it holds the
  // credential too.
  SysStatus renamed = ops.rename(temp, out);
  if (!renamed.ok()) {
    remove_file_with_warning(temp, "staging temp (holds a copy of the credential)", ops);
    return err(cli_error("publishing the credential failed: " + errno_text(renamed.error().code), kExitFailure));
  }
  (void)sync_parent_directory(out, ops);
  return {};
}

// Inputs are checked in a fixed order: root, noise key, PSK, lifetimes, issuer file. The first bad
// one decides the message, and nothing is written before all have passed.
Status<CliError> mint(const MintArgs& a, const AuthorityCommandContext& ctx, FileOps& ops) {
  if (a.psk_hex) warn_psk_on_argv();
  // The inspection still loads the issuer file, because the report shows its fingerprint, so a bad
  // identity file fails here too. The root and noise key values are not parsed and the PSK file is
  // not opened.
  if (a.inspect_target) {
    if (!a.psk_hex && !a.psk_file) return err(cli_error(std::string(kNoPsk), kExitUsage));
    ZEV_TRY_ASSIGN(const EntityKeypair issuer, load_issuer(a));
    ZEV_TRY_ASSIGN(Profile profile, load_profile_config(ctx.profile, ctx.config));
    ProvenanceReport r = offline_provenance_report(profile, "offline");
    const std::string fingerprint = key_fingerprint(issuer.entity_id().bytes);
    r.identity = ProvenanceIdentity{"configured", fingerprint, std::nullopt};
    r.subject_fingerprint = fingerprint;
    r.source = a.issuer_identity;
    if (a.out) r.destination = *a.out;
    // Fixed as "flag" because the grammar makes the issuer path a required option; only the
    // destination and the PSK source can vary.
    r.provenance["identity"] = "flag";
    r.provenance["source"] = "flag";
    r.provenance["destination"] = a.out ? "flag" : "stdout";
    r.provenance["psk"] = a.psk_hex ? "inline" : "file";
    return print_result(provenance_fields(r), ctx.format, "write inspection", *ctx.out);
  }
  ZEV_TRY_ASSIGN(const EntityId root, parse_issuer_hex(a.root));
  auto noise = parse_hex32(a.anchor_noise_pubkey);
  if (!noise.ok()) return err(cli_error("--anchor-noise-pubkey: " + noise.error(), kExitUsage));
  ZEV_TRY_ASSIGN(SecretBytes<32> psk, mint_psk(a, ops));
  if (a.invite_ttl_secs == 0 || a.psk_ttl_secs == 0) {
    return err(cli_error("a zero TTL mints a credential that is already expired", kExitUsage));
  }
  ZEV_TRY_ASSIGN(const EntityKeypair issuer, load_issuer(a));
  const uint64_t now = authority_unix_now(ctx);
  // Saturating addition. With now = 1700000000 and a TTL of UINT64_MAX, the limit UINT64_MAX - y
  // is 0, x exceeds it, and the result is UINT64_MAX. Plain addition would wrap to 1699999999, an
  // expiry already in the past.
  auto add = [](uint64_t x, uint64_t y) { return x > UINT64_MAX - y ? UINT64_MAX : x + y; };
  BootstrapTerms terms;
  terms.root = root.bytes;
  terms.nonce_expires_at = add(now, a.invite_ttl_secs);
  terms.rendezvous = a.url;
  terms.anchor_noise_pubkey = *noise;
  // psk is moved from here on; only terms.psk may be used afterwards.
  terms.psk = std::move(psk);
  terms.psk_expires_at = add(now, a.psk_ttl_secs);
  terms.bootstrap_url = a.url;
  // A failure here ends the process instead of returning a CliError, so no caller can carry on or
  // retry with a nonce that was not properly random.
  auto minted = mint_bootstrap_credential(terms, issuer);
  if (!minted.ok()) {
    std::fprintf(stderr,
                 "FATAL: InviteToken::mint getrandom failure (%d); aborting to avoid a predictable invite nonce\n",
                 minted.error().os_error);
    std::abort();
  }
  std::string text = minted->encode();
  // Round trip through the decoder before anything is written or printed. The report below is
  // filled from `back`, not from `terms`, so it shows what a reader of the text will actually get.
  auto back = BootstrapCredential::decode(text);
  if (!back.ok()) {
    wipe_text(text);
    return err(cli_error("refusing to emit a credential that does not parse back: " + back.error().message(),
                         kExitUsage));
  }
  // The file is published before the report is printed, so an error from printing does not mean
  // that the credential file is absent.
  if (a.out) {
    Status<CliError> published = publish_credential(*a.out, text, a.force, ops);
    if (!published.ok()) {
      wipe_text(text);
      return published;
    }
  }
  OutValue report = OutValue::object();
  // With --out the credential stays in its owner-only file, off standard output.
  report.set("credential", a.out ? OutValue() : OutValue(text));
  report.set("trust_domain", OutValue(hex_encode(back->trust_domain_id)));
  report.set("issuer", OutValue(hex_encode(back->issuer)));
  report.set("bootstrap_url", OutValue(back->bootstrap_url));
  report.set("nonce_expires_at", OutValue(back->anchor_invite.nonce_expires_at));
  report.set("psk_expires_at", OutValue(back->psk_expires_at));
  report.set("written_to", a.out ? OutValue(*a.out) : OutValue());
  wipe_text(text);
  return print_result(report, ctx.format, "write anchor credential mint", *ctx.out);
}

// A leading "@" selects a file: "@cred.txt" reads cred.txt, and any other value is taken as the
// credential itself. An expired credential or a PSK that does not match is reported as a field,
// not as a command failure; only unreadable or malformed input fails.
Status<CliError> inspect(const AnchorInspectArgs& a, const AuthorityCommandContext& ctx, FileOps& ops) {
  const bool from_file = a.credential.starts_with("@");
  if (a.inspect_target) {
    ZEV_TRY_ASSIGN(Profile profile, load_profile_config(ctx.profile, ctx.config));
    ProvenanceReport r = offline_provenance_report(profile, "offline");
    r.provenance["source"] = from_file ? "file" : "inline";
    r.provenance["psk"] = a.psk_hex ? "inline" : "unused";
    return write_target_inspection(r, ctx.format, *ctx.out);
  }
  std::string text;
  if (from_file) {
    const std::string path = a.credential.substr(1);
    auto read = read_text_file(path, ops);
    if (!read.ok()) return err(cli_error("--credential @" + path + ": " + read.error(), kExitUsage));
    text = std::move(*read);
  } else {
    text = a.credential;
  }
  auto decoded = BootstrapCredential::decode(trim_ascii(text));
  wipe_text(text);
  if (!decoded.ok()) return err(cli_error("--credential: " + decoded.error().message(), kExitUsage));
  // Left empty without --psk-hex, which drops the trust_domain_matches field from the report. "Not
  // checked" thus stays distinct from false.
  std::optional<bool> matches;
  if (a.psk_hex) {
    auto psk = parse_hex32(*a.psk_hex);
    if (!psk.ok()) return err(cli_error("--psk-hex: " + psk.error(), kExitUsage));
    matches = trust_domain_matches(*decoded, *psk).ok();
    secure_wipe(psk->data(), psk->size());
  }
  // Kept as a value instead of being returned, so the fields of an expired credential can still be
  // read; its message becomes the "status" text.
  Status<BootstrapCredentialError> standing = decoded->check_current(authority_unix_now(ctx));
  OutValue report = OutValue::object();
  report.set("root", OutValue(hex_encode(decoded->anchor_invite.root)));
  report.set("rendezvous", OutValue(decoded->anchor_invite.rendezvous));
  report.set("bootstrap_url", OutValue(decoded->bootstrap_url));
  report.set("anchor_noise_pubkey", OutValue(hex_encode(decoded->anchor_noise_pubkey)));
  report.set("trust_domain", OutValue(hex_encode(decoded->trust_domain_id)));
  report.set("issuer", OutValue(hex_encode(decoded->issuer)));
  report.set("nonce_expires_at", OutValue(decoded->anchor_invite.nonce_expires_at));
  report.set("psk_expires_at", OutValue(decoded->psk_expires_at));
  report.set("status", OutValue(standing.ok() ? std::string("ok") : standing.error().message()));
  if (matches) report.set("trust_domain_matches", OutValue(*matches));
  return print_result(report, ctx.format, "write anchor credential inspect", *ctx.out);
}

// The argument ids here are the keys that anchor_command_from_matches reads back, so a renamed id
// must change in the group list and in that function as well.
grammar::Command mint_definition() {
  grammar::Command c("mint");
  c.with_about("Mint a browser bootstrap credential");
  c.group(grammar::Group{"MintArgs",
                         {"inspect_target", "root", "issuer_identity", "insecure_permissions", "anchor_noise_pubkey",
                          "psk_hex", "psk_file", "url", "invite_ttl_secs", "psk_ttl_secs", "out", "force"}});
  c.arg(Arg::flag("inspect_target")
            .with_help("Inspect signer, PSK source and output without reading the PSK or minting"));
  c.arg(Arg::option("root").with_value_name("HEX").with_required().with_help(
      "The mesh root entity id (64 hex chars, optional `0x`) \u2014 the key a joining browser anchor-verifies its "
      "grant against"));
  c.arg(Arg::option("issuer_identity")
            .path_value(grammar::ValueHint::FilePath)
            .with_value_name("PATH")
            .with_required()
            .with_help("The **issuer** identity file (TOML, from `zev-edev identity generate`) that signs this "
                       "credential")
            .with_long_help(
                "The **issuer** identity file (TOML, from `zev-edev identity generate`) that signs this "
                "credential.\n\nThe anchor is configured with its public half and verifies the signature before "
                "reading any other field, so the two lifetimes are the issuer's to set. A recipient holds the PSK "
                "and can re-encode anything \u2014 but cannot sign."));
  c.arg(Arg::flag("insecure_permissions").with_help("Allow a permissive identity-file mode on Unix"));
  c.arg(Arg::option("anchor_noise_pubkey").with_value_name("HEX").with_required().with_help(
      "The anchor's Noise static X25519 **public** key (64 hex chars). This is the key the browser pins; it is never "
      "read out of the anchor's HTTP response"));
  // The conflict rules out giving both PSK options, but neither is marked required. Giving none is
  // caught when the command runs, with the kNoPsk message.
  c.arg(Arg::option("psk_hex").with_value_name("HEX").with_conflicts("psk_file").with_help(
      "The trust domain's NKpsk0 PSK (64 hex chars). **A secret**: prefer `--psk-file`, which keeps it out of the "
      "shell history and the process table"));
  c.arg(Arg::option("psk_file")
            .path_value(grammar::ValueHint::FilePath)
            .with_value_name("PATH")
            .with_help("Read the PSK (64 hex chars) from a file instead of argv"));
  c.arg(Arg::option("url").with_value_name("URL").with_required().with_help(
      "The anchor's bootstrap listener URL, e.g. `https://anchor.example.net:8443`. Must be `https://` (or "
      "`http://localhost` for development) \u2014 a browser cannot fetch anything else from a secure context"));
  // The default is passed as text and goes through the same u64 parser as typed input. No range is
  // set here; mint is what refuses zero.
  c.arg(Arg::option("invite_ttl_secs")
            .with_parser(grammar::u64_value())
            .with_value_name("INVITE_TTL_SECS")
            .with_default(std::to_string(kDefaultInviteTtlSecs))
            .with_help("Lifetime of the single-use invite half, in seconds"));
  c.arg(Arg::option("psk_ttl_secs")
            .with_parser(grammar::u64_value())
            .with_value_name("PSK_TTL_SECS")
            .with_default(std::to_string(kDefaultBootstrapPskTtlSecs))
            .with_help("Lifetime of the standing PSK half, in seconds"));
  c.arg(Arg::option("out")
            .path_value(grammar::ValueHint::FilePath)
            .with_value_name("PATH")
            .with_help("Write the credential string here (0600). Without it the string goes to stdout, which is "
                       "what a deployment pipeline usually wants"));
  c.arg(Arg::flag("force").with_help("Overwrite `--out` if it exists"));
  return c;
}

// Both `inspect_target` and `credential` apply together: the credential option stays required even
// when it will not be decoded.
grammar::Command inspect_definition() {
  grammar::Command c("inspect");
  c.with_about("Print a credential's fields. Never prints the PSK");
  c.group(grammar::Group{"InspectArgs", {"inspect_target", "credential", "psk_hex"}});
  c.arg(Arg::flag("inspect_target").with_help("Inspect input selection without reading or decoding the credential"));
  c.arg(Arg::option("credential")
            .with_value_name("STRING|@PATH")
            .with_required()
            .with_help("The credential string, or `@PATH` to read it from a file"));
  c.arg(Arg::option("psk_hex").with_value_name("HEX").with_help(
      "Check the credential against this trust domain's PSK (64 hex chars) \u2014 the check an anchor makes before "
      "doing anything with a presented credential"));
  return c;
}

}  // namespace

// Two nested levels, `anchor` then `credential`, each requiring a subcommand.
// anchor_command_from_matches peels them off in the same order.
grammar::Command anchor_definition() {
  grammar::Command credential("credential");
  credential.with_about("Browser bootstrap credentials (mint / inspect)");
  credential.subcommand(mint_definition());
  credential.subcommand(inspect_definition());
  credential.with_subcommand_required().with_arg_required_else_help();

  grammar::Command c("anchor");
  c.with_about("Browser-facing anchor surface: bootstrap credentials");
  c.subcommand(std::move(credential));
  c.with_subcommand_required().with_arg_required_else_help();
  return c;
}

Result<AnchorCommand, grammar::ReadError> anchor_command_from_matches(grammar::ArgMatches& m) {
  ZEV_TRY_ASSIGN(auto group, grammar::take_choice(m));
  if (group.first != "credential") return err(grammar::unrecognized_subcommand(group.first));
  ZEV_TRY_ASSIGN(auto chosen, grammar::take_choice(group.second));
  // These bind to the parts of `chosen` rather than copying them, so `chosen` must outlive every
  // read below.
  auto& [name, sub] = chosen;
  if (name == "mint") {
    MintArgs a;
    ZEV_TRY_ASSIGN(a.inspect_target, grammar::read_flag(sub, "inspect_target"));
    ZEV_TRY_ASSIGN(a.root, grammar::read_required<std::string>(sub, "root"));
    ZEV_TRY_ASSIGN(a.issuer_identity, grammar::read_required<std::string>(sub, "issuer_identity"));
    ZEV_TRY_ASSIGN(a.insecure_permissions, grammar::read_flag(sub, "insecure_permissions"));
    ZEV_TRY_ASSIGN(a.anchor_noise_pubkey, grammar::read_required<std::string>(sub, "anchor_noise_pubkey"));
    // The two PSK options may both come back empty without an error at this stage; the requirement
    // is left to mint.
    a.psk_hex = grammar::read_optional<std::string>(sub, "psk_hex");
    a.psk_file = grammar::read_optional<std::string>(sub, "psk_file");
    ZEV_TRY_ASSIGN(a.url, grammar::read_required<std::string>(sub, "url"));
    ZEV_TRY_ASSIGN(a.invite_ttl_secs, grammar::read_required<uint64_t>(sub, "invite_ttl_secs"));
    ZEV_TRY_ASSIGN(a.psk_ttl_secs, grammar::read_required<uint64_t>(sub, "psk_ttl_secs"));
    a.out = grammar::read_optional<std::string>(sub, "out");
    ZEV_TRY_ASSIGN(a.force, grammar::read_flag(sub, "force"));
    return AnchorCommand(std::move(a));
  }
  if (name == "inspect") {
    AnchorInspectArgs a;
    ZEV_TRY_ASSIGN(a.inspect_target, grammar::read_flag(sub, "inspect_target"));
    ZEV_TRY_ASSIGN(a.credential, grammar::read_required<std::string>(sub, "credential"));
    a.psk_hex = grammar::read_optional<std::string>(sub, "psk_hex");
    return AnchorCommand(std::move(a));
  }
  // Reached if a subcommand is added to the definition without a matching branch above.
  return err(grammar::unrecognized_subcommand(name));
}

// Whatever is not MintArgs is named "inspect", so a further alternative in the variant needs its
// own case here and in anchor_command.
std::string_view anchor_subcommand_name(const AnchorCommand& command) {
  return std::holds_alternative<MintArgs>(command) ? "mint" : "inspect";
}

// ctx.out must point to a sink, since both commands dereference it to print. ctx.ops may be null,
// which selects the default file operations; it covers the PSK, credential and output files, while
// the identity and profile loaders are called without it.
Status<CliError> anchor_command(const AnchorCommand& command, const AuthorityCommandContext& ctx) {
  FileOps& ops = ctx.ops != nullptr ? *ctx.ops : default_file_ops();
  if (const auto* m = std::get_if<MintArgs>(&command)) return mint(*m, ctx, ops);
  return inspect(std::get<AnchorInspectArgs>(command), ctx, ops);
}

}  // namespace zev
