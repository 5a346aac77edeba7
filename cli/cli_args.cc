/*
 * Turns the grammar's parse result into a typed Cli. cli_from_matches reads the global options
 * first and then calls command_from_matches, which takes the chosen subcommand and hands its
 * nested matches to that command's own reader. The first read error ends the whole conversion and
 * is returned unchanged, so a caller gets either a complete Cli or an error. command_name goes the
 * other way, from a typed command back to its word, and its words must stay equal to the ones
 * compared in command_from_matches.
 */
#include "cli/cli_args.h"

namespace zev {

using grammar::ArgMatches;
using grammar::ReadError;

// Picks the word by the type held in the variant, so it needs no parse result. The views refer to
// string literals and stay valid for the whole run.
std::string_view command_name(const Command& c) {
  // One overload for each alternative of Command. std::visit needs a match for every alternative,
  // so a type added to the variant also needs its line here.
  struct Names {
    std::string_view operator()(const VersionCmd&) const { return "version"; }
    std::string_view operator()(const IdentityCommand&) const { return "identity"; }
    std::string_view operator()(const UpArgs&) const { return "up"; }
    std::string_view operator()(const DownArgs&) const { return "down"; }
    std::string_view operator()(const EnrollmentCommand&) const { return "enrollment"; }
    std::string_view operator()(const InviteCommand&) const { return "invite"; }
    std::string_view operator()(const JoinArgs&) const { return "join"; }
    std::string_view operator()(const LeaveArgs&) const { return "leave"; }
    std::string_view operator()(const RelayCommand&) const { return "relay"; }
    std::string_view operator()(const AdminCommand&) const { return "admin"; }
    std::string_view operator()(const IceCommand&) const { return "ice"; }
    std::string_view operator()(const SnapshotCommand&) const { return "snapshot"; }
    std::string_view operator()(const AuditCommand&) const { return "audit"; }
    std::string_view operator()(const LogCommand&) const { return "log"; }
    std::string_view operator()(const FailuresCommand&) const { return "failures"; }
    std::string_view operator()(const CapCommand&) const { return "cap"; }
    std::string_view operator()(const PeerCommand&) const { return "peer"; }
    std::string_view operator()(const DaemonCommand&) const { return "daemon"; }
    std::string_view operator()(const VuvorCommand&) const { return "vuvor"; }
    std::string_view operator()(const OrgCommand&) const { return "org"; }
    std::string_view operator()(const NodeCommand&) const { return "node"; }
    std::string_view operator()(const AnchorCommand&) const { return "anchor"; }
    std::string_view operator()(const SubnetCommand&) const { return "subnet"; }
    std::string_view operator()(const GatewayCommand&) const { return "gateway"; }
    std::string_view operator()(const ChannelCommand&) const { return "channel"; }
    std::string_view operator()(const AggregatorCommand&) const { return "aggregator"; }
    std::string_view operator()(const TransferCommand&) const { return "transfer"; }
    std::string_view operator()(const WrapArgs&) const { return "wrap"; }
    std::string_view operator()(const McpCommand&) const { return "mcp"; }
    std::string_view operator()(const ForwardingCommand&) const { return "forwarding"; }
    std::string_view operator()(const TypegenCommand&) const { return "typegen"; }
    std::string_view operator()(const CompletionArgs&) const { return "completion"; }
    std::string_view operator()(const ManCmd&) const { return "man"; }
  };
  // Would throw std::bad_variant_access on a variant left without a value by an exception during
  // assignment.
  return std::visit(Names{}, c);
}

// A chain of comparisons over distinct names, so the order of the branches does not change the
// outcome. A new command needs a branch here as well as an alternative in Command and an overload
// in command_name; without the branch the code still compiles, but the command ends in the error
// at the bottom.
Result<Command, ReadError> command_from_matches(ArgMatches& m) {
  // Returns early with the grammar's error when no choice can be taken, as each ZEV_TRY_ASSIGN
  // below does for its own reader.
  ZEV_TRY_ASSIGN(auto chosen, grammar::take_choice(m));
  // Both names are references into `chosen`, which therefore has to stay in scope until the last
  // branch.
  auto& [name, sub] = chosen;
  // Takes no arguments, so `sub` is not read.
  if (name == "version") return Command(VersionCmd{});
  if (name == "identity") {
    // The pattern of the branches below: the command's reader consumes `sub`, a failure returns at
    // once, and the result is moved into the variant. For `identity` this gives a Command holding
    // an IdentityCommand, for which command_name returns "identity" again.
    ZEV_TRY_ASSIGN(IdentityCommand identity, identity_command_from_matches(sub));
    return Command(std::move(identity));
  }
  if (name == "up") {
    ZEV_TRY_ASSIGN(UpArgs args, up_args_from_matches(sub));
    return Command(std::move(args));
  }
  if (name == "down") {
    ZEV_TRY_ASSIGN(DownArgs args, down_args_from_matches(sub));
    return Command(std::move(args));
  }
  if (name == "enrollment") {
    ZEV_TRY_ASSIGN(EnrollmentCommand enrollment, enrollment_command_from_matches(sub));
    return Command(std::move(enrollment));
  }
  if (name == "invite") {
    ZEV_TRY_ASSIGN(InviteCommand invite, invite_command_from_matches(sub));
    return Command(std::move(invite));
  }
  if (name == "join") {
    ZEV_TRY_ASSIGN(JoinArgs args, join_args_from_matches(sub));
    return Command(std::move(args));
  }
  if (name == "leave") {
    ZEV_TRY_ASSIGN(LeaveArgs args, leave_args_from_matches(sub));
    return Command(std::move(args));
  }
  if (name == "relay") {
    ZEV_TRY_ASSIGN(RelayCommand relay, relay_command_from_matches(sub));
    return Command(std::move(relay));
  }
  if (name == "admin") {
    ZEV_TRY_ASSIGN(AdminCommand admin, admin_command_from_matches(sub));
    return Command(std::move(admin));
  }
  if (name == "ice") {
    ZEV_TRY_ASSIGN(IceCommand ice, ice_command_from_matches(sub));
    return Command(std::move(ice));
  }
  if (name == "snapshot") {
    ZEV_TRY_ASSIGN(SnapshotCommand snapshot, snapshot_command_from_matches(sub));
    return Command(std::move(snapshot));
  }
  if (name == "audit") {
    ZEV_TRY_ASSIGN(AuditCommand audit, audit_command_from_matches(sub));
    return Command(std::move(audit));
  }
  if (name == "log") {
    ZEV_TRY_ASSIGN(LogCommand log, log_command_from_matches(sub));
    return Command(std::move(log));
  }
  if (name == "failures") {
    ZEV_TRY_ASSIGN(FailuresCommand failures, failures_command_from_matches(sub));
    return Command(std::move(failures));
  }
  if (name == "peer") {
    ZEV_TRY_ASSIGN(PeerCommand peer, peer_command_from_matches(sub));
    return Command(std::move(peer));
  }
  if (name == "daemon") {
    ZEV_TRY_ASSIGN(DaemonCommand daemon, daemon_command_from_matches(sub));
    return Command(std::move(daemon));
  }
  if (name == "wrap") {
    ZEV_TRY_ASSIGN(WrapArgs wrap, wrap_args_from_matches(sub));
    return Command(std::move(wrap));
  }
  if (name == "forwarding") {
    ZEV_TRY_ASSIGN(ForwardingCommand forwarding, forwarding_command_from_matches(sub));
    return Command(std::move(forwarding));
  }
  if (name == "mcp") {
    ZEV_TRY_ASSIGN(McpCommand mcp, mcp_command_from_matches(sub));
    return Command(std::move(mcp));
  }
  if (name == "cap") {
    ZEV_TRY_ASSIGN(CapCommand cap, cap_command_from_matches(sub));
    return Command(std::move(cap));
  }
  if (name == "transfer") {
    ZEV_TRY_ASSIGN(TransferCommand transfer, transfer_command_from_matches(sub));
    return Command(std::move(transfer));
  }
  if (name == "vuvor") {
    ZEV_TRY_ASSIGN(VuvorCommand vuvor, vuvor_command_from_matches(sub));
    return Command(std::move(vuvor));
  }
  if (name == "org") {
    ZEV_TRY_ASSIGN(OrgCommand org, org_command_from_matches(sub));
    return Command(std::move(org));
  }
  if (name == "node") {
    ZEV_TRY_ASSIGN(NodeCommand node, node_command_from_matches(sub));
    return Command(std::move(node));
  }
  if (name == "anchor") {
    ZEV_TRY_ASSIGN(AnchorCommand anchor, anchor_command_from_matches(sub));
    return Command(std::move(anchor));
  }
  if (name == "subnet") {
    ZEV_TRY_ASSIGN(SubnetCommand subnet, subnet_command_from_matches(sub));
    return Command(std::move(subnet));
  }
  if (name == "aggregator") {
    ZEV_TRY_ASSIGN(AggregatorCommand aggregator, aggregator_command_from_matches(sub));
    return Command(std::move(aggregator));
  }
  if (name == "gateway") {
    ZEV_TRY_ASSIGN(GatewayCommand gateway, gateway_command_from_matches(sub));
    return Command(std::move(gateway));
  }
  if (name == "channel") {
    ZEV_TRY_ASSIGN(ChannelCommand channel, channel_command_from_matches(sub));
    return Command(std::move(channel));
  }
  if (name == "typegen") {
    ZEV_TRY_ASSIGN(TypegenCommand typegen, typegen_command_from_matches(sub));
    return Command(std::move(typegen));
  }
  if (name == "completion") {
    ZEV_TRY_ASSIGN(CompletionArgs args, completion_args_from_matches(sub));
    return Command(std::move(args));
  }
  if (name == "man") return Command(ManCmd{});
  // Reached when the grammar accepted a name that no branch above handles, so a gap between the
  // two shows up as a read error instead of a wrong command.
  return err(grammar::unrecognized_subcommand(name));
}

// The strings are argument ids, spelled with underscores, and must match the ids under which the
// grammar stored the values.
Result<Cli, ReadError> cli_from_matches(ArgMatches& m) {
  Cli cli;
  // Optional reads are stored without an error check, unlike the flags and the count, whose reads
  // can fail and return from here.
  cli.config = grammar::read_optional<std::string>(m, "config");
  cli.profile = grammar::read_optional<std::string>(m, "profile");
  ZEV_TRY_ASSIGN(cli.insecure_config_permissions, grammar::read_flag(m, "insecure_config_permissions"));
  cli.output = grammar::read_optional<OutputFormat>(m, "output");
  ZEV_TRY_ASSIGN(cli.quiet, grammar::read_flag(m, "quiet"));
  // Counts occurrences instead of reading a yes or no, so repeating the option raises the level;
  // the field holds at most 255.
  ZEV_TRY_ASSIGN(cli.verbose, grammar::read_count(m, "verbose"));
  ZEV_TRY_ASSIGN(cli.no_color, grammar::read_flag(m, "no_color"));
  cli.timeout = grammar::read_optional<WideDuration>(m, "timeout");
  // Read last, so an error in a global flag is reported before one in the subcommand. It also
  // replaces the default command that `cli` has held until now.
  ZEV_TRY_ASSIGN(cli.command, command_from_matches(m));
  return cli;
}

}  // namespace zev
