/*
 * Edits and reports the forwarding policy store from the command line. A parsed command is a
 * variant: the runner first finds which store it refers to, answers an inspection request without
 * opening that store, and otherwise either loads it for audit or changes it. Changes go through
 * one helper that holds the store's lock across load, edit and save, and they end in a small
 * report saying whether something changed. Audit flattens both kinds of grant into one row type,
 * which feeds the text and the structured output alike.
 */
#include "cli/commands/forwarding.h"

#include "adapters/mcp/forward/forwarding_store.h"
#include "cli/config.h"
#include "cli/output/out_value.h"
#include "cli/output/printer.h"
#include "cli/provenance.h"
#include "cli/user_paths.h"

namespace zev {

namespace {

using grammar::Arg;
using mcp::ForwardingError;
using mcp::ForwardingStore;

// Splits errors by who can act on them: an I/O error or a corrupt store exits with the failure
// code, while every other kind is treated as a usage error in the request.
CliError forwarding_failure(const ForwardingError& e) {
  const bool store_fault = e.kind == ForwardingError::Kind::Io || e.kind == ForwardingError::Kind::Corrupt;
  return cli_error(e.message(), store_fault ? kExitFailure : kExitUsage);
}

// Pairs the path with where it came from, so that inspection can report both.
struct ResolvedStore {
  std::string path;
  std::string source;  // "flag" / "default"
};

// The optional flag value goes to the path resolver in either case; the source label depends only
// on whether the flag was given, not on whether the two paths differ.
Result<ResolvedStore, CliError> resolve_store(const StoreArgs& a) {
  ZEV_TRY_ASSIGN(std::string path, default_forwarding_store_path(a.store));
  return ResolvedStore{std::move(path), a.store ? "flag" : "default"};
}

// The store as a persistent-store target; it is not opened.
Status<CliError> inspect_store(const ResolvedStore& store, const ForwardingContext& ctx, OutputSink& out) {
  // The profile configuration is still loaded for the report, so a configuration error fails an
  // inspection even though the store is left alone.
  ZEV_TRY_ASSIGN(Profile profile, load_profile_config(ctx.profile, ctx.config));
  ProvenanceReport r = offline_provenance_report(profile, "persistent_store");
  r.store = store.path;
  r.provenance["store"] = store.source;
  return write_target_inspection(r, ctx.format, out);
}

// With no ref, the `ref_name` key is left out altogether rather than set to null; the enable and
// disable reports rely on this.
OutValue change_report(std::string_view action, const std::optional<std::string>& ref, bool changed,
                       const std::string& store) {
  OutValue v = OutValue::object();
  v.set("action", OutValue(std::string(action)));
  if (ref) v.set("ref_name", OutValue(*ref));
  v.set("changed", OutValue(changed));
  v.set("store", OutValue(store));
  return v;
}

// Lock, load, change, save; the lock is released on every path.
template <class Change>
Result<bool, CliError> under_lock(const std::string& path, Change change) {
  // The lock must be taken before the load. Otherwise two commands could both read the old policy,
  // and the later save would drop the earlier one's change.
  auto lock = ForwardingStore::lock(path);
  if (!lock.ok()) return err(forwarding_failure(lock.error()));
  auto loaded = ForwardingStore::load(path);
  if (!loaded.ok()) return err(forwarding_failure(loaded.error()));
  ForwardingStore& store = loaded.value();
  // The callback edits the loaded configuration in memory and returns whether it changed
  // something. If it returns an error, the function leaves before the save and the stored policy
  // stays as it was.
  Result<bool, ForwardingError> changed = change(store.config);
  if (!changed.ok()) return err(forwarding_failure(changed.error()));
  // The save also runs when the callback returned false, so an edit that changed nothing still
  // writes the store.
  if (auto saved = store.save(); !saved.ok()) return err(forwarding_failure(saved.error()));
  // Released only once the save has succeeded, so the next holder loads the finished policy.
  lock.value().release();
  return *changed;
}

// Renders the provider rule as one cell: `any`, a comma-joined list such as `a,b`, or `(none)`. An
// empty list and the None kind give the same text, since neither names a provider.
std::string providers_text(const mcp::AllowedProviders& p) {
  switch (p.kind) {
    case mcp::AllowedProviders::Kind::Any:
      return "any";
    case mcp::AllowedProviders::Kind::List: {
      if (p.ids.empty()) return "(none)";
      std::string out;
      for (size_t i = 0; i < p.ids.size(); ++i) {
        if (i != 0) out += ",";
        out += p.ids[i];
      }
      return out;
    }
    // Leaves the switch for the shared return below, which also gives the function a result should
    // the kind hold an unlisted value.
    case mcp::AllowedProviders::Kind::None:
      break;
  }
  return "(none)";
}

// One grant of either kind in a common shape. `kind` is `secret` or `plain`, and other code
// compares it with those exact strings. `providers` is already rendered text, while the
// capabilities stay a list so that each output can format them itself.
struct EntryView {
  std::string kind;
  std::string ref_name;
  std::string header;
  std::string providers;
  std::vector<std::string> capabilities;
  std::optional<std::string> purpose;
};

// Secret grants come first, then plain headers, each in the order its container iterates; the
// status text keeps this order.
std::vector<EntryView> entry_views(const mcp::ForwardingConfig& c) {
  std::vector<EntryView> out;
  for (const auto& [ref, grant] : c.secrets) {
    out.push_back({"secret", ref, grant.header, providers_text(grant.allow.providers), grant.allow.capabilities,
                   grant.purpose});
  }
  // A plain header has no separate ref, so its name fills both the ref and header columns, and it
  // carries no purpose.
  for (const auto& [header, grant] : c.plain_headers) {
    out.push_back({"plain", header, header, providers_text(grant.allow.providers), grant.allow.capabilities,
                   std::nullopt});
  }
  return out;
}

// Builds the structured audit. Rows are sorted back into two arrays by kind, and both arrays are
// present even when empty, so a reader need not test for missing keys.
OutValue audit_value(const mcp::ForwardingConfig& c) {
  OutValue secret = OutValue::array();
  OutValue plain = OutValue::array();
  for (const EntryView& e : entry_views(c)) {
    OutValue v = OutValue::object();
    v.set("kind", OutValue(e.kind));
    v.set("ref_name", OutValue(e.ref_name));
    v.set("header", OutValue(e.header));
    v.set("providers", OutValue(e.providers));
    OutValue caps = OutValue::array();
    for (const std::string& g : e.capabilities) caps.push(OutValue(g));
    v.set("capabilities", std::move(caps));
    // A missing purpose is written as an empty value under its key, so each row has the same set
    // of keys.
    v.set("purpose", e.purpose ? OutValue(*e.purpose) : OutValue());
    (e.kind == "secret" ? secret : plain).push(std::move(v));
  }
  OutValue out = OutValue::object();
  out.set("enabled", OutValue(c.enabled));
  out.set("secret_grants", std::move(secret));
  out.set("plain_grants", std::move(plain));
  return out;
}

}  // namespace

// Produces one line per grant, for example `  [secret] github-token -> Authorization
// providers=any  capabilities=github.*  # github-api`. It works on the configuration alone and
// does no I/O.
std::string render_forwarding_status(const mcp::ForwardingConfig& c) {
  std::string out = "forwarding: ";
  out += c.enabled ? "ENABLED" : "disabled";
  out += "\n";
  // The grants are still listed while the switch is off, so this line is what tells the reader
  // they have no effect.
  if (!c.enabled) out += "  (kill switch off \u2014 no grant below is live)\n";
  const std::vector<EntryView> entries = entry_views(c);
  for (const EntryView& e : entries) {
    out += "  [";
    // The trailing space pads `plain ` to the six letters of `secret`, which keeps the columns
    // after the bracket aligned.
    out += e.kind == "secret" ? "secret" : "plain ";
    out += "] ";
    out += e.ref_name;
    out += " -> ";
    out += e.header;
    out += "  providers=";
    out += e.providers;
    out += "  capabilities=";
    // Written out because an empty list would otherwise leave nothing after the equals sign.
    if (e.capabilities.empty()) {
      out += "(none)";
    } else {
      for (size_t i = 0; i < e.capabilities.size(); ++i) {
        if (i != 0) out += ",";
        out += e.capabilities[i];
      }
    }
    if (e.purpose) {
      out += "  # ";
      out += *e.purpose;
    }
    out += "\n";
  }
  if (entries.empty()) out += "  no grants configured\n";
  return out;
}

// Shared by the subcommands that work on a store. `store_args_from_matches` reads back the same
// two ids, so a rename has to be made in both functions. `set-value` does not call this and
// accepts neither option.
void add_store_args(grammar::Command& c) {
  c.group(grammar::Group{"StoreArgs", {"store", "inspect_target"}});
  c.arg(Arg::option("store").path_value().with_value_name("PATH").with_help(
      "Forwarding policy store file. Defaults to the per-user store"));
  c.arg(Arg::flag("inspect_target").with_help("Report the policy-store path without opening or changing it"));
}

// An absent `--store` stays empty here; the default path is filled in later, when the command
// runs.
StoreArgs store_args_from_matches(grammar::ArgMatches& m) {
  StoreArgs a;
  a.store = grammar::read_optional<std::string>(m, "store");
  a.inspect_target = grammar::read_flag(m, "inspect_target").value_or(false);
  return a;
}

grammar::Command forwarding_definition() {
  grammar::Command c("forwarding");
  c.with_about("Caller-side credential/header forwarding policy + audit (deny-by-default)");
  grammar::Command enable("enable");
  enable.with_about(
      "Turn the global forwarding kill switch ON. Forwarding still requires a matching per-secret grant AND "
      "destination acceptance");
  add_store_args(enable);
  grammar::Command disable("disable");
  disable.with_about(
      "Turn the global forwarding kill switch OFF (the default). Nothing is forwarded while off, whatever the "
      "grants say");
  add_store_args(disable);

  grammar::Command allow("allow");
  allow.with_about(
      "Configure a secret ref's forwarding policy \u2014 the wire header it injects as and where it may go. Does "
      "NOT enter the secret value (that needs the value backend)");
  allow.arg(Arg::positional_arg("ref_name")
                .with_value_name("REF_NAME")
                .with_required()
                .with_help("The secret ref name \u2014 a lowercase slug label (`github-token`), never the value"));
  allow.arg(Arg::option("header").with_value_name("HEADER").with_required().with_help(
      "The wire header the secret is injected as (e.g. `Authorization`)"));
  // Giving both this and `--any-provider` is not rejected by the definition; the runner decides
  // which one counts.
  allow.arg(Arg::option("provider").with_value_name("ID").repeatable().with_help(
      "A provider id (node id or `org:<name>`) allowed to receive it. Repeatable. Omit both this and "
      "`--any-provider` to deny all (the safe default)"));
  allow.arg(Arg::flag("any_provider").with_help(
      "Allow ANY provider. Intended only for a vetted non-secret header; a credential bound to `any` is almost "
      "always a mistake"));
  allow.arg(Arg::option("capability").with_value_name("GLOB").repeatable().with_help(
      "A capability-id glob this secret may accompany (e.g. `github.*`). Repeatable. Empty matches nothing"));
  allow.arg(Arg::option("purpose").with_value_name("PURPOSE").with_help(
      "Optional audit-legibility label (`--purpose github-api`)"));
  allow.arg(Arg::flag("force").with_help(
      "Confirm configuring a `Cookie` / `Set-Cookie` header (session cookies are ambient authority in its worst "
      "form)"));
  add_store_args(allow);

  grammar::Command rm("rm");
  rm.with_about("Remove a secret ref's forwarding policy");
  rm.arg(Arg::positional_arg("ref_name").with_value_name("REF_NAME").with_required().with_help(
      "The secret ref to remove"));
  add_store_args(rm);

  grammar::Command audit("audit");
  audit.with_about("Show every configured grant \u2014 value-free by construction");
  add_store_args(audit);

  grammar::Command set_value("set-value");
  set_value.with_about(
      "Store a secret ref's VALUE in the OS keychain, read from stdin (so it never lands in argv / shell "
      "history). The policy (`allow`) is configured separately");
  set_value.arg(Arg::positional_arg("ref_name").with_value_name("REF_NAME").with_required().with_help(
      "The secret ref name to store the value under (should match a ref you configured with `zev-edev "
      "forwarding allow`)"));

  c.subcommand(std::move(enable));
  c.subcommand(std::move(disable));
  c.subcommand(std::move(allow));
  c.subcommand(std::move(rm));
  c.subcommand(std::move(audit));
  c.subcommand(std::move(set_value));
  c.with_subcommand_required().with_arg_required_else_help();
  return c;
}

// Each branch reads only ids that its own subcommand declared. A missing required value returns
// the read error before a command is built, so the runner never sees a half-filled one.
Result<ForwardingCommand, grammar::ReadError> forwarding_command_from_matches(grammar::ArgMatches& m) {
  ZEV_TRY_ASSIGN(auto chosen, grammar::take_choice(m));
  auto& [name, sub] = chosen;
  if (name == "enable") return ForwardingCommand(ForwardingEnable{store_args_from_matches(sub)});
  if (name == "disable") return ForwardingCommand(ForwardingDisable{store_args_from_matches(sub)});
  if (name == "allow") {
    ForwardingAllow a;
    ZEV_TRY_ASSIGN(a.ref_name, grammar::read_required<std::string>(sub, "ref_name"));
    ZEV_TRY_ASSIGN(a.header, grammar::read_required<std::string>(sub, "header"));
    // A repeatable option collects into a list, so `--provider a --provider b` gives two entries.
    a.providers = grammar::read_list<std::string>(sub, "provider");
    ZEV_TRY_ASSIGN(a.any_provider, grammar::read_flag(sub, "any_provider"));
    a.capabilities = grammar::read_list<std::string>(sub, "capability");
    a.purpose = grammar::read_optional<std::string>(sub, "purpose");
    ZEV_TRY_ASSIGN(a.force, grammar::read_flag(sub, "force"));
    a.store = store_args_from_matches(sub);
    return ForwardingCommand(std::move(a));
  }
  if (name == "rm") {
    ForwardingRm a;
    ZEV_TRY_ASSIGN(a.ref_name, grammar::read_required<std::string>(sub, "ref_name"));
    a.store = store_args_from_matches(sub);
    return ForwardingCommand(std::move(a));
  }
  if (name == "audit") return ForwardingCommand(ForwardingAuditArgs{store_args_from_matches(sub)});
  if (name == "set-value") {
    ForwardingSetValue a;
    ZEV_TRY_ASSIGN(a.ref_name, grammar::read_required<std::string>(sub, "ref_name"));
    return ForwardingCommand(std::move(a));
  }
  return err(grammar::unrecognized_subcommand(name));
}

// The table is indexed by the variant's position, so it must keep the order of the alternatives in
// `ForwardingCommand`: index 3 is `ForwardingRm` and gives `rm`. An alternative added or moved
// there needs the same edit here.
std::string_view forwarding_subcommand_name(const ForwardingCommand& c) {
  static constexpr std::string_view kNames[] = {"enable", "disable", "allow", "rm", "audit", "set-value"};
  return kNames[c.index()];
}

Status<CliError> run_forwarding_command(const ForwardingCommand& command, const ForwardingContext& ctx) {
  OutputSink& out = ctx.out != nullptr ? *ctx.out : stdout_sink();
  // Refused before a store path is resolved and before standard input is touched, so no secret is
  // read only to be discarded.
  if (std::holds_alternative<ForwardingSetValue>(command)) {
    return err(cli_error(std::string(kNoSecretValueStore), kExitFailure));
  }
  // The explicit reference return type matters: without it the lambda would return a copy. The
  // reference points into `command`, which outlives this call.
  const StoreArgs& store_args = std::visit(
      [](const auto& c) -> const StoreArgs& {
        // `ForwardingSetValue` has no `store` member, so this branch is needed for the visitor to
        // compile. It does not run, because that alternative returned above; the object is static
        // so that a reference to it would stay valid after the lambda returns.
        if constexpr (std::is_same_v<std::decay_t<decltype(c)>, ForwardingSetValue>) {
          static const StoreArgs kNone;
          return kNone;
        } else {
          return c.store;
        }
      },
      command);
  ZEV_TRY_ASSIGN(ResolvedStore store, resolve_store(store_args));
  // Comes before every load and lock, so `--inspect-target` on `enable`, `allow` or `rm` reports
  // the path and makes no change.
  if (store_args.inspect_target) return inspect_store(store, ctx, out);

  if (const auto* a = std::get_if<ForwardingAuditArgs>(&command)) {
    (void)a;
    // Audit only reads, so it loads the store without taking the lock that the changing commands
    // use.
    auto loaded = ForwardingStore::load(store.path);
    if (!loaded.ok()) return err(forwarding_failure(loaded.error()));
    const mcp::ForwardingConfig& config = loaded->config;
    // An explicit format decides by itself: table and text both give the status text. With no
    // format, a terminal gets text and a pipe gets the structured record.
    const bool as_text = ctx.format ? (*ctx.format == OutputFormat::Table || *ctx.format == OutputFormat::Text)
                                    : ctx.terminal;
    if (as_text) {
      Status<std::string> written = out.write_all(render_forwarding_status(config));
      if (!written.ok()) return err(cli_error("write output: " + written.error(), kExitFailure));
      return {};
    }
    // Reached without a format only when the output is not a terminal; JSON is named outright so
    // that the choice does not fall to the printer's default.
    return print_result(audit_value(config), ctx.format ? ctx.format : std::optional<OutputFormat>(OutputFormat::Json),
                        "write output", out);
  }

  // Both switch commands share one path and differ only in the target value. Enabling a store that
  // is already enabled reports `changed` as false and still succeeds.
  if (std::holds_alternative<ForwardingEnable>(command) || std::holds_alternative<ForwardingDisable>(command)) {
    const bool on = std::holds_alternative<ForwardingEnable>(command);
    ZEV_TRY_ASSIGN(bool changed, under_lock(store.path, [on](mcp::ForwardingConfig& c) -> Result<bool, ForwardingError> {
                     // The old value has to be read before the assignment, or the comparison would
                     // always find them equal.
                     const bool was = c.enabled;
                     c.enabled = on;
                     return was != on;
                   }));
    return print_result(change_report(on ? "enabled" : "disabled", std::nullopt, changed, store.path), ctx.format,
                        "write output", out);
  }
  if (const auto* a = std::get_if<ForwardingAllow>(&command)) {
    mcp::AllowList allow;
    // `--any-provider` wins over listed ids, which are then not stored. With neither, the provider
    // rule keeps the value a new `AllowList` starts with.
    if (a->any_provider) {
      allow.providers.kind = mcp::AllowedProviders::Kind::Any;
    } else if (!a->providers.empty()) {
      allow.providers.kind = mcp::AllowedProviders::Kind::List;
      allow.providers.ids = a->providers;
    }
    allow.capabilities = a->capabilities;
    ZEV_TRY_ASSIGN(bool changed, under_lock(store.path, [&](mcp::ForwardingConfig& c) -> Result<bool, ForwardingError> {
                     // A refusal from `set_secret` returns through the lock helper before the
                     // save. `force` is passed on to it, so the header rules are applied there and
                     // not here.
                     ZEV_TRY(c.set_secret(a->ref_name, a->header, allow, a->purpose, a->force));
                     // Success always counts as a change, even when the same grant is configured
                     // twice.
                     return true;
                   }));
    return print_result(change_report("allowed", a->ref_name, changed, store.path), ctx.format, "write output", out);
  }
  // The remaining alternative after the branches above. A new command type without its own branch
  // would make this `std::get` throw.
  const auto& rm = std::get<ForwardingRm>(command);
  ZEV_TRY_ASSIGN(bool changed, under_lock(store.path, [&](mcp::ForwardingConfig& c) -> Result<bool, ForwardingError> {
                   // The returned flag is passed straight through as `changed` in the report.
                   return c.remove_secret(rm.ref_name);
                 }));
  return print_result(change_report("removed", rm.ref_name, changed, store.path), ctx.format, "write output", out);
}

}  // namespace zev
