/*
 * Defines the `cap` argument tree, turns its matches into one CapCommand, and runs it along one of
 * two paths. An announcement is handled synchronously by cap_command: load the key, check the
 * flags, build, sign, then write to a file or the output sink. The three reads go through the
 * coroutine cap_read_command, which takes one supervisor snapshot and has cap_read_record turn it
 * into a printable record. cap_runs_on_runtime has to be asked first, because cap_command treats a
 * read as a programming error. Argument ids in the definitions are the keys the match reader looks
 * up, so both change together.
 */
#include "cli/commands/cap.h"

#include <unistd.h>

#include <algorithm>
#include <set>

#include "cli/announce_parsers.h"
#include "cli/artifact_publish.h"
#include "cli/config.h"
#include "cli/grammar/value_parsers.h"
#include "cli/identity_file.h"
#include "cli/local_gate.h"
#include "cli/output/printer.h"
#include "cli/parsers.h"
#include "cli/provenance.h"
#include "core/capabilities/capability_announcement.h"
#include "core/identity/entity.h"
#include "core/redozu/redozu_snapshot.h"
#include "platform/hex_id.h"
#include "platform/panic.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {

namespace {

using grammar::Arg;

// Serves as the short help and as the opening of the long help. The long form appends its own full
// stop, so the text here ends without one.
constexpr std::string_view kAnnounceAbout =
    "Build a signed `CapabilityAnnouncement` with the supplied allow-lists and emit the JSON bytes to stdout (or "
    "`--out`)";

constexpr std::string_view kTagHelp =
    "One or more capability tags to carry on the announcement (e.g. `zrpc:my-service`, `redaduduv.blob.overflow`)";

// `--peer` has no default here: an absent value stays empty until cap_read_record falls back to
// the node id, which a fixed default could not follow.
grammar::Command show_definition() {
  grammar::Command c = inspectable_read_command(
      "show", "ShowArgs", "Show capabilities for the local node (default) or a specific peer via `--node`");
  c.arg(Arg::option("peer").with_value_name("PEER_NODE").with_parser(grammar::u64_value()).with_help(
      "Peer node id. Defaults to the local node configured by `--node`"));
  add_identity_and_node(c);
  return c;
}

// The id is "tags" although the user types `--tag`; the match reader looks it up by id. At least
// one value is required, so an empty query, which in cap_read_record would match every node that
// has any capability at all, is refused while parsing.
grammar::Command query_definition() {
  grammar::Command c = inspectable_read_command(
      "query", "QueryArgs", "Find nodes whose advertised capability set contains every supplied tag");
  c.arg(Arg::option("tags")
            .with_long("tag")
            .with_value_name("TAG")
            .repeatable()
            .num_args(1, grammar::kUnbounded)
            .with_required()
            .with_help("One or more required tags. A node matches when its advertised capability set contains every "
                       "tag listed"));
  add_identity_and_node(c);
  return c;
}

grammar::Command nodes_definition() {
  grammar::Command c = inspectable_read_command(
      "nodes", "NodesArgs", "List every (node, capabilities) tuple known to the local capability index");
  add_identity_and_node(c);
  return c;
}

// The group names the id of each argument added below, so a new argument belongs in that list as
// well as in the announce branch of cap_command_from_matches.
grammar::Command announce_definition() {
  grammar::Command c("announce");
  c.group(grammar::Group{"AnnounceArgs",
                         {"inspect_target", "tags", "allow_nodes", "allow_subnets", "allow_groups", "key", "version",
                          "ttl_secs", "node_id", "out"}});
  c.arg(Arg::flag("inspect_target")
            .with_help("Inspect signer/output selection without signing or emitting an announcement"));
  c.arg(Arg::option("tags")
            .with_long("tag")
            .with_value_name("TAG")
            .repeatable()
            .num_args(1, grammar::kUnbounded)
            .with_required()
            .with_help(std::string(kTagHelp))
            .with_long_help(
                std::string(kTagHelp) +
                ".\n\n"
                "Reserved-prefix tags ([`RESERVED_PREFIXES`] \u2014 `causal:` / `redaduduv:` / `fork-of:` / `heat:` / "
                "`scope:`) are REJECTED: the command fails with an invalid-argument error rather than emitting an "
                "announcement that silently omits them. This differs from `CapabilitySet::add_tag`, which warns and "
                "drops \u2014 that path has a set to return, this one can still refuse to sign.\n\n"
                "Scope in particular cannot be set here. Use the SDK's dedicated builders (`with_tenant_scope` / "
                "`with_region_scope` / `with_subnet_local_scope`)."));
  // A minimum of zero values lets the option stand alone, unlike `--tag`, which needs at least
  // one. The ids stay raw strings here; announce counts and parses them later, so a malformed id
  // is reported only after the key file has loaded.
  c.arg(Arg::option("allow_nodes")
            .with_long("allow-node")
            .with_value_name("NODE_ID")
            .repeatable()
            .num_args(0, grammar::kUnbounded)
            .with_help("Allow-listed caller node ids. Accept decimal or `0x`-prefixed hex. Empty = permissive for "
                       "this axis. Lists capped at 64 entries per axis (`MAX_ALLOW_LIST_LEN`); past that operators "
                       "should use a group"));
  c.arg(Arg::option("allow_subnets")
            .with_long("allow-subnet")
            .with_value_name("SUBNET")
            .repeatable()
            .num_args(0, grammar::kUnbounded)
            .with_help("Allow-listed subnet ids \u2014 `<hex32>` or `subnet:<hex32>`. ROUTING ONLY: subnet "
                       "membership is self-declared and this list is broadcast mesh-wide, so it narrows candidate "
                       "selection and admits nobody. A capability restricted by this axis alone denies every "
                       "caller. Use --allow-node for access control"));
  c.arg(Arg::option("allow_groups")
            .with_long("allow-group")
            .with_value_name("GROUP")
            .repeatable()
            .num_args(0, grammar::kUnbounded)
            .with_help("Allow-listed group ids \u2014 `<hex64>` or `group:<hex64>`. ADVISORY ONLY: group membership "
                       "is self-declared and this list is broadcast mesh-wide. Use --allow-node for access control"));
  c.arg(Arg::option("key")
            .path_value(grammar::ValueHint::FilePath)
            .with_value_name("PATH")
            .with_required()
            .with_help("Operator identity TOML containing `seed_hex = \"...\"` (32 bytes of hex). The keypair's "
                       "derived `node_id` is used as the announcement's `node_id` unless `--node-id` overrides it"));
  // The default is text and goes through the same parser as a typed value. It also lets the reader
  // use read_required for this field without the user having to pass the flag; `--ttl-secs` works
  // the same way. Both defaults repeat the initial values in AnnounceArgs, so change them in
  // pairs.
  c.arg(Arg::option("version")
            .with_value_name("VERSION")
            .with_parser(grammar::u64_value())
            .with_default("1")
            .with_help("Monotonic version. Receivers honor strictly-increasing versions per `node_id` \u2014 bumps "
                       "on every revocation / policy change"));
  c.arg(Arg::option("ttl_secs")
            .with_value_name("TTL_SECS")
            .with_parser(grammar::u32_value())
            .with_default("300")
            .with_help("TTL in seconds. The receiver caps its local lifetime at `min(local_ttl, origin_remaining)` "
                       "so a replayed late announcement doesn't get a fresh local lease"));
  c.arg(Arg::option("node_id")
            .with_value_name("NODE_ID")
            .with_help("Override the derived `node_id` (decimal or `0x` hex). The default \u2014 "
                       "`EntityKeypair::node_id()` \u2014 is the right answer for self-issued announcements; the "
                       "override is for operator scenarios where the key signs on behalf of a different node "
                       "identity"));
  c.arg(Arg::option("out")
            .path_value(grammar::ValueHint::FilePath)
            .with_value_name("PATH")
            .with_help("Write the JSON announcement bytes here. Defaults to stdout"));
  c.with_about(std::string(kAnnounceAbout));
  c.with_long_about(std::string(kAnnounceAbout) +
                    ".\n\n"
                    "Revocation: re-run with a tighter `--allow-node` / `--allow-subnet` / `--allow-group` set + a "
                    "bumped `--version`; the new bytes supersede the old at any receiver that folds them. There is "
                    "no separate `revoke` verb \u2014 that's the locked design.");
  return c;
}

// Reports which key and which destination a real run would use, without signing. Identity and
// source are marked "flag" outright because `--key` is required and has no other origin. The key
// appears only as a fingerprint of its public entity id, never as the seed.
Status<CliError> inspect_announce(const AnnounceArgs& a, const EntityKeypair& key, const CapContext& ctx) {
  ZEV_TRY_ASSIGN(Profile profile, load_profile_config(ctx.profile, ctx.config));
  ProvenanceReport r = offline_provenance_report(profile, "offline");
  r.identity = ProvenanceIdentity{"configured", key_fingerprint(key.entity_id().bytes), std::nullopt};
  r.provenance["identity"] = "flag";
  r.source = a.key;
  r.provenance["source"] = "flag";
  if (a.out) {
    r.destination = *a.out;
    r.provenance["destination"] = "flag";
  } else {
    r.provenance["destination"] = "stdout";
  }
  return write_target_inspection(r, ctx.format, *ctx.out);
}

// Replaces the file whole: the old announcement stays until the new one is
// complete on disk, and a key file is never written over.
Status<CliError> write_announcement_file(const std::string& path, const std::string& bytes, FileOps& ops) {
  // Runs before any staging, so a refused path leaves no temporary file behind. Its error is
  // returned as it is, without the "write" prefix added below.
  ZEV_TRY(guard_key_overwrite(path, KeyMaterialKind::None, ops));
  // The lambda gives ZEV_TRY_ASSIGN a scope to return from, so a failure of the staging step and
  // one of the publishing step meet at a single check and get the same prefix and exit code.
  auto written = [&]() -> Status<CliError> {
    ZEV_TRY_ASSIGN(std::string temp, write_staging_temp(path, as_bytes(bytes), false, ops));
    return publish_staged_artifact_replace(temp, path, ops);
  }();
  if (!written.ok()) return err(cli_error("write " + path + ": " + written.error().message, kExitFailure));
  return {};
}

// Goes from the key outwards: load it, compare `--node-id`, answer an inspection, check the lists
// and tags, then build and sign. The output file or sink is touched only after signing, so a
// refused argument leaves an earlier announcement file as it was.
Status<CliError> announce(const AnnounceArgs& a, const CapContext& ctx) {
  FileOps& ops = ctx.ops != nullptr ? *ctx.ops : default_file_ops();
  const Clock& clock = ctx.clock != nullptr ? *ctx.clock : SystemClock::instance();
  ZEV_TRY_ASSIGN(SecretBytes<32> seed, load_identity_file(a.key));
  // Released (and its secret wiped) when the command returns, either way.
  const EntityKeypair key = EntityKeypair::from_secret(seed.span());
  // The flag can only confirm the derived id; a different value is a usage error. Both sides are
  // compared as numbers, so `255` and `0xff` are the same answer, and the messages print both ids
  // through hex_u64 so that they can be compared by eye.
  if (a.node_id) {
    ZEV_TRY_ASSIGN(uint64_t wanted, parse_node_id(*a.node_id));
    if (wanted != key.node_id()) {
      return err(cli_error("--node-id " + hex_u64(wanted) + " does not match the signing key's derived node id " +
                               hex_u64(key.node_id()) +
                               "; receivers re-derive the expected NodeId from the signed entity_id and reject "
                               "announcements with mismatched bindings. Drop the flag to use the derived value, or "
                               "sign with the keypair that produces " +
                               hex_u64(wanted) + ".",
                           kExitUsage));
    }
  }
  // Placed after the key has loaded and the node id has been compared, so an inspection fails on a
  // bad key file just as a real run would. Tags and allow-lists are not looked at on this path.
  if (a.inspect_target) return inspect_announce(a, key, ctx);

  // Counts entries as given, before parsing, so duplicates use up room. Exactly kMaxAllowListLen
  // entries pass and one more fails. The axes are counted separately: a full node list takes
  // nothing from the subnet list.
  if (a.allow_nodes.size() > kMaxAllowListLen || a.allow_subnets.size() > kMaxAllowListLen ||
      a.allow_groups.size() > kMaxAllowListLen) {
    return err(cli_error("allow-list axes are capped at " + std::to_string(kMaxAllowListLen) +
                             " entries each; operators above that limit should use a group instead of an inline "
                             "node enumeration (see CAPABILITY_AUTH_PLAN.md \u00a7\"What ships\")",
                         kExitUsage));
  }
  ZEV_TRY_ASSIGN(std::vector<uint64_t> nodes, parse_node_ids(a.allow_nodes));
  ZEV_TRY_ASSIGN(std::vector<ByteArray<16>> subnets, parse_subnet_ids(a.allow_subnets));
  ZEV_TRY_ASSIGN(std::vector<ByteArray<32>> groups, parse_group_ids(a.allow_groups));
  // Reached once all three lists have parsed, so a malformed id fails without the warning. A node
  // list alone does not trigger it. stderr_sink owns the fallback sink while warn merely borrows
  // it, so the owner has to be declared outside the inner block. A failed write is ignored: the
  // warning is advice and must not stop the announcement.
  if (!subnets.empty() || !groups.empty()) {
    std::unique_ptr<OutputSink> stderr_sink;
    OutputSink* warn = ctx.err;
    if (warn == nullptr) {
      stderr_sink = make_fd_sink(STDERR_FILENO);
      warn = stderr_sink.get();
    }
    (void)warn->write_all(kAdvisoryAxesWarning);
  }
  // A reserved tag ends the command here, before the announcement is built, so no signed bytes
  // exist that leave out something the user asked for.
  ZEV_TRY_ASSIGN(CapabilitySet tags, check_reserved_tags(a.tags));

  // Node id and entity id both come from the key, not from the flag, which keeps the pair
  // consistent with the signature. The time comes from the context's clock, so a caller can fix
  // it.
  CapabilityAnnouncement ann =
      build_capability_announcement(key.node_id(), key.entity_id(), a.version, std::move(tags), clock.wall_now());
  ann.ttl_secs = a.ttl_secs;
  ann.allowed_nodes = std::move(nodes);
  ann.allowed_subnets = std::move(subnets);
  ann.allowed_groups = std::move(groups);
  // Signing has to follow the last field assignment: whatever is set afterwards cannot be part of
  // what was signed. Serialising comes after it so that the signature is in the bytes.
  ann.sign(key);
  std::string bytes = ann.to_json_bytes();

  // The file receives exactly the JSON bytes; the newline added below is for the output sink only,
  // so the two forms differ by that one byte.
  if (a.out) return write_announcement_file(*a.out, bytes, ops);
  bytes += '\n';
  auto written = ctx.out->write_all(bytes);
  if (!written.ok()) return err(cli_error("write stdout: " + written.error(), kExitFailure));
  return {};
}

}  // namespace

// The names given to these subcommands are compared as strings in cap_command_from_matches, and
// listed once more in cap_subcommand_name. A new one needs an entry in all three places.
grammar::Command cap_definition() {
  grammar::Command c("cap");
  c.with_about("Temporary capability reads (--local) or offline announcement authoring");
  c.subcommand(show_definition());
  c.subcommand(query_definition());
  c.subcommand(nodes_definition());
  c.subcommand(announce_definition());
  c.with_subcommand_required().with_arg_required_else_help();
  return c;
}

// name and sub refer into chosen, which therefore has to outlive the branches. Fields that may
// fail to read go through ZEV_TRY and end the conversion at the first error; optional and list
// fields come back as plain values, with absence shown by an empty optional or list.
Result<CapCommand, grammar::ReadError> cap_command_from_matches(grammar::ArgMatches& m) {
  ZEV_TRY_ASSIGN(auto chosen, grammar::take_choice(m));
  auto& [name, sub] = chosen;
  if (name == "show") {
    CapShowArgs a;
    ZEV_TRY(read_local_read_fields(sub, a));
    a.peer = grammar::read_optional<uint64_t>(sub, "peer");
    return CapCommand(std::move(a));
  }
  if (name == "query") {
    CapQueryArgs a;
    ZEV_TRY(read_local_read_fields(sub, a));
    a.tags = grammar::read_list<std::string>(sub, "tags");
    return CapCommand(std::move(a));
  }
  if (name == "nodes") {
    CapNodesArgs a;
    ZEV_TRY(read_local_read_fields(sub, a));
    return CapCommand(std::move(a));
  }
  if (name == "announce") {
    AnnounceArgs a;
    ZEV_TRY_ASSIGN(a.inspect_target, grammar::read_flag(sub, "inspect_target"));
    a.tags = grammar::read_list<std::string>(sub, "tags");
    a.allow_nodes = grammar::read_list<std::string>(sub, "allow_nodes");
    a.allow_subnets = grammar::read_list<std::string>(sub, "allow_subnets");
    a.allow_groups = grammar::read_list<std::string>(sub, "allow_groups");
    ZEV_TRY_ASSIGN(a.key, grammar::read_required<std::string>(sub, "key"));
    ZEV_TRY_ASSIGN(a.version, grammar::read_required<uint64_t>(sub, "version"));
    ZEV_TRY_ASSIGN(a.ttl_secs, grammar::read_required<uint32_t>(sub, "ttl_secs"));
    a.node_id = grammar::read_optional<std::string>(sub, "node_id");
    a.out = grammar::read_optional<std::string>(sub, "out");
    return CapCommand(std::move(a));
  }
  return err(grammar::unrecognized_subcommand(name));
}

// Indexed by the variant's position, so this array must keep the order of the alternatives in
// CapCommand. Index 3 is AnnounceArgs and gives "announce"; reordering the variant alone would
// still compile and return wrong names.
std::string_view cap_subcommand_name(const CapCommand& c) {
  static constexpr std::string_view kNames[] = {"show", "query", "nodes", "announce"};
  return kNames[c.index()];
}

// Once the reads are ruled out AnnounceArgs is the one alternative left, so the std::get below
// cannot throw.
Status<CliError> cap_command(const CapCommand& command, const CapContext& ctx) {
  if (cap_runs_on_runtime(command)) bug("the cap reads run on the runtime");
  return announce(std::get<AnnounceArgs>(command), ctx);
}

// Defined by exclusion: an alternative added to CapCommand counts as a runtime command unless it
// is named here.
bool cap_runs_on_runtime(const CapCommand& c) { return !std::holds_alternative<AnnounceArgs>(c); }

namespace {

OutValue tag_list(const std::set<std::string>& tags) {
  OutValue list = OutValue::array();
  for (const std::string& tag : tags) list.push(tag);
  return list;
}

OutValue node_capabilities(uint64_t node, const std::set<std::string>& tags) {
  OutValue r = OutValue::object();
  r.set("node", node);
  r.set("capabilities", tag_list(tags));
  return r;
}

}  // namespace

OutValue cap_read_record(const CapCommand& command, const RedoZuSnapshot& snapshot) {
  const auto& peers = snapshot.peers;
  if (const auto* show = std::get_if<CapShowArgs>(&command)) {
    // An id missing from the snapshot, the local node's included, is not an error: it prints with
    // an empty capability list, just like a known peer that has none.
    const uint64_t id = show->peer.value_or(show->node);
    const auto found = peers.find(id);
    return node_capabilities(id, found != peers.end() ? found->second.inventory.capability_set
                                                      : std::set<std::string>{});
  }
  if (const auto* query = std::get_if<CapQueryArgs>(&command)) {
    // Byte-exact: no trimming or case folding.
    const std::set<std::string> required(query->tags.begin(), query->tags.end());
    // std::includes needs both ranges sorted, which std::set guarantees, and building `required`
    // as a set also drops repeated tags. With required {a, b}, a node holding {a, b, c} matches
    // and one holding only {a} does not.
    OutValue matched = OutValue::array();
    for (const auto& [id, peer] : peers) {
      const std::set<std::string>& have = peer.inventory.capability_set;
      if (have.empty()) continue;
      if (std::includes(have.begin(), have.end(), required.begin(), required.end())) matched.push(id);
    }
    OutValue r = OutValue::object();
    r.set("required", tag_list(required));
    r.set("matched_nodes", std::move(matched));
    return r;
  }
  // What remains is `nodes`. Unlike the query, it keeps peers whose capability set is empty, so
  // each peer of the snapshot gets a row.
  OutValue rows = OutValue::array();
  for (const auto& [id, peer] : peers) rows.push(node_capabilities(id, peer.inventory.capability_set));
  return rows;
}

// Both parameters are taken by value and so live in the coroutine frame. The lambda below refers
// to them, to label and to sinks by reference, which holds because this frame stays alive until
// the final co_await has finished.
asio::awaitable<Status<CliError>> cap_read_command(CapCommand command, SupervisorReadContext ctx) {
  const std::string label = "cap " + std::string(cap_subcommand_name(command));
  LocalReadFields fields;
  // Copies the fields the three reads have in common into one shape. AnnounceArgs has no
  // local_scope, identity or node, so `if constexpr` has to discard the body for it; an ordinary
  // `if` would not compile.
  std::visit(
      [&](const auto& a) {
        if constexpr (!std::is_same_v<std::decay_t<decltype(a)>, AnnounceArgs>) {
          fields = LocalReadFields{a.local_scope, a.identity, a.node};
        }
      },
      command);
  GateSinks sinks(ctx.out, ctx.notices);
  auto request = local_read_request(label, fields.scope, fields.identity, fields.node, ctx.profile, ctx.config,
                                    ctx.format);
  auto done = run_behind_local_gate(std::move(request), sinks,
                                    [&](CliContext& context) -> asio::awaitable<Status<CliError>> {
                                      // One copy: the supervisor goes on changing its own.
                                      const std::shared_ptr<const RedoZuSnapshot> snapshot =
                                          context.supervisor->snapshot();
                                      const OutValue record = cap_read_record(command, *snapshot);
                                      co_return print_result(record, ctx.format, "write " + label, *sinks.out);
                                    });
  co_return co_await std::move(done);
}

}  // namespace zev
