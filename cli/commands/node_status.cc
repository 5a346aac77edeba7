/*
 * Works out a node's state in two steps: the lifetime lock says whether a process is alive, and if
 * it is held, the control endpoint is asked for details. The lock comes first because a control
 * file can outlast its process. Whatever the endpoint answers, or fails to answer, becomes a
 * StatusReport; a failed lock probe is an error instead. StatusReport::record then turns the
 * report into the value tree that run_node_status prints. The node grammar and its dispatch
 * between adopt and status live here too.
 */
#include "cli/commands/node_status.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <set>

#include "cli/output/json_out_value.h"
#include "cli/output/printer.h"
#include "core/node_state/control_file.h"
#include "core/node_state/state_root.h"
#include "core/node_state/up_lock.h"

namespace zev {
namespace {

using grammar::Arg;
using nlohmann::json;

constexpr std::string_view kStatusAbout =
    "Report the state of this profile's `zev-edev up` node, verified through its lifetime lock "
    "and authenticated control endpoint";

// The reply as a value tree, and whether the `node` member repeated a member
// somewhere inside (the tree keeps only the last of a repeated member).
struct ParsedReply {
  // Holds the library's discarded value when the text is not valid JSON, which then fails the
  // is_object test in status_from_reply.
  json value;
  bool node_repeats = false;
};

// Keeps a stack with one set of seen keys per open object, plus the top-level member being read.
// For {"state":"x","node":{"pid":1,"pid":2}}, "node" becomes the top member, its object pushes a
// second set, and the second "pid" fails to insert, so node_repeats is set.
ParsedReply parse_reply(std::string_view text) {
  ParsedReply out;
  std::vector<std::set<std::string>> open_objects;
  std::string top_member;
  json::parser_callback_t note = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: open_objects.emplace_back(); break;
      case json::parse_event_t::object_end: open_objects.pop_back(); break;
      case json::parse_event_t::key: {
        const std::string& key = parsed.get_ref<const std::string&>();
        // Changes at depth one alone, so it still says "node" while objects nested further down,
        // including those inside arrays, are read.
        if (open_objects.size() == 1) top_member = key;
        // A key event occurs inside an open object, so the stack is not empty here. A second
        // top-level "node" also counts as a repeat, because top_member has just been set to it; a
        // repeated "state" does not.
        const bool fresh = open_objects.back().insert(key).second;
        if (!fresh && top_member == "node") out.node_repeats = true;
        break;
      }
      default: break;
    }
    // Returning true keeps the parsed element; the callback observes and filters nothing out.
    return true;
  };
  out.value = json::parse(text, note, /*allow_exceptions=*/false);
  return out;
}

// One line without indentation. The replace handler substitutes invalid UTF-8, where the library's
// default would throw.
std::string compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// A value of the wrong kind reads the same as a missing one: 5 gives 5, while -1, 1.5 and "5" give
// nothing.
std::optional<uint64_t> unsigned_member(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

std::optional<std::string> text_member(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

OutValue json_or_null(const std::optional<JsonText>& text) {
  return text ? out_value_from_json(*text) : OutValue();
}

// Empty created and channels lists are left out of the record, not written as empty arrays, so a
// consumer must treat a missing member as none.
OutValue enrollment_record(const EnrollmentReport& e) {
  OutValue v = OutValue::object();
  v.set("endpoint", e.endpoint);
  v.set("listen", e.listen);
  v.set("port_mapping", e.port_mapping);
  v.set("mapped_tcp", e.mapped_tcp);
  v.set("mapped_udp", e.mapped_udp);
  v.set("enrollment_key", e.enrollment_key);
  v.set("issuer", e.issuer);
  v.set("issuer_fingerprint", e.issuer_fingerprint);
  v.set("domain_name", e.domain_name);
  v.set_if("relay", e.relay);
  v.set_if("relay_state", e.relay_state);
  v.set_if("relay_error", e.relay_error);
  v.set_if("relay_transport", e.relay_transport);
  if (!e.created.empty()) {
    OutValue created = OutValue::array();
    for (const auto& c : e.created) created.push(c);
    v.set("created", std::move(created));
  }
  if (e.subnet) v.set("subnet", out_value_from_json(*e.subnet));
  if (!e.channels.empty()) {
    OutValue channels = OutValue::array();
    for (const auto& c : e.channels) channels.push(out_value_from_json(c));
    v.set("channels", std::move(channels));
  }
  return v;
}

OutValue joined_record(const JoinedReport& j) {
  OutValue v = OutValue::object();
  if (j.subnet) v.set("subnet", out_value_from_json(*j.subnet));
  if (j.channel) v.set("channel", out_value_from_json(*j.channel));
  v.set("issuer_fingerprint", j.issuer_fingerprint);
  v.set("domain_name", j.domain_name);
  v.set("contact", j.contact);
  v.set_if("relay", j.relay);
  v.set("attached", j.attached);
  v.set_if("path", j.path);
  v.set_if("detail", j.detail);
  return v;
}

}  // namespace

// The subcommand names and the state_dir id must match the strings node_command_from_matches
// compares and reads.
grammar::Command node_definition() {
  grammar::Command status("status");
  status.with_about(std::string(kStatusAbout));
  status.arg(Arg::option("state_dir")
                 .path_value(grammar::ValueHint::DirPath)
                 .with_value_name("DIR")
                 .with_help("Node state directory (as given to `zev-edev up`)"));
  status.group(grammar::Group{"StatusArgs", {"state_dir"}});

  grammar::Command c("node");
  c.with_about("This profile's running node (`status`) and org ownership (`adopt`)");
  c.subcommand(adopt_definition());
  c.subcommand(std::move(status));
  c.with_subcommand_required().with_arg_required_else_help();
  return c;
}

// Takes the chosen subcommand's name with its own matches, and each branch reads from those, not
// from m. The final error is reached by a name that node_definition offers but no branch handles.
Result<NodeCommand, grammar::ReadError> node_command_from_matches(grammar::ArgMatches& m) {
  ZEV_TRY_ASSIGN(auto chosen, grammar::take_choice(m));
  auto& [name, sub] = chosen;
  if (name == "adopt") {
    ZEV_TRY_ASSIGN(AdoptArgs args, adopt_args_from_matches(sub));
    return NodeCommand(std::move(args));
  }
  if (name == "status") {
    StatusArgs args;
    args.state_dir = grammar::read_optional<std::string>(sub, "state_dir");
    return NodeCommand(std::move(args));
  }
  return err(grammar::unrecognized_subcommand(name));
}

OutValue node_report_record(const NodeReport& r) {
  OutValue v = OutValue::object();
  v.set("incarnation", r.incarnation);
  v.set("pid", r.pid);
  v.set("node_id", r.node_id);
  v.set("entity_id", r.entity_id);
  v.set("public_key", r.public_key);
  v.set("bind", r.bind);
  v.set("psk_source", r.psk_source);
  v.set("trust_domain", r.trust_domain);
  v.set("started_at", r.started_at);
  if (r.enrollment) v.set("enrollment", enrollment_record(*r.enrollment));
  if (r.joined) v.set("joined", joined_record(*r.joined));
  v.set_if("org", r.org);
  if (r.org_state) v.set("org_state", json_or_null(r.org_state));
  return v;
}

// state and state_dir are present in every record. The rest depends on how the report was made:
// one built from a reply carries no detail, and one built from a failure carries no node.
OutValue StatusReport::record() const {
  OutValue v = OutValue::object();
  v.set("state", state);
  v.set("state_dir", state_dir);
  if (node) v.set("node", node_report_record(*node));
  v.set_if("detail", detail);
  v.set_if("subnet_expires_at", subnet_expires_at);
  // The link is held as JSON text and parsed back here, so it prints as a nested value and not as
  // a quoted string.
  if (link) v.set("link", out_value_from_json(*link));
  v.set_if("org", org);
  v.set_if("org_pending", org_pending);
  return v;
}

// Has no error result: anything unusable in the reply is dropped or becomes "unknown". A reply
// object without a text state still has its other members read.
StatusReport status_from_reply(const std::string& state_dir, std::string_view reply) {
  StatusReport r;
  r.state_dir = state_dir;
  ParsedReply parsed = parse_reply(reply);
  const json& v = parsed.value;
  if (!v.is_object()) {
    r.state = "unknown";
    return r;
  }
  r.state = text_member(v, "state").value_or("unknown");
  auto node = v.find("node");
  // A node object with repeated members is left out, since the tree has kept just the last value
  // of each and cannot show the conflict. One that does not decode is left out as well, and the
  // reported state stands in both cases.
  if (node != v.end() && !parsed.node_repeats) {
    auto report = NodeReport::decode_json(compact(*node));
    if (report) r.node = std::move(report).value();
  }
  r.subnet_expires_at = unsigned_member(v, "subnet_expires_at");
  auto link = v.find("link");
  // An explicit null counts as no link, so the record omits the member.
  if (link != v.end() && !link->is_null()) r.link = compact(*link);
  r.org = text_member(v, "org");
  r.org_pending = unsigned_member(v, "org_pending");
  return r;
}

// Reached with the lifetime lock held, which is why a missing control file means "starting" here
// and not "stopped". The other failures leave the state "unknown", with a detail telling them
// apart.
StatusReport status_from_failure(const std::string& state_dir, ControlError::Kind kind) {
  StatusReport r;
  r.state_dir = state_dir;
  switch (kind) {
    case ControlError::Kind::NoControlFile:
      r.state = "starting";
      r.detail = "the lifetime lock is held but the control endpoint is not published yet";
      break;
    case ControlError::Kind::Unauthenticated:
      r.state = "unknown";
      r.detail = "the control endpoint did not authenticate; not trusting it";
      break;
    default:
      r.state = "unknown";
      // The error is rebuilt with a zero second field because just its kind is needed for the
      // name.
      r.detail = "control endpoint: " + std::string(ControlError{kind, 0}.kind_name());
  }
  return r;
}

// A stopped, stale or unreachable node is a successful result that carries a state. An error comes
// back when the lock itself cannot be probed.
Result<StatusReport, CliError> status_command(const std::string& state_dir) {
  const std::string node_dir = node_dir_of(state_dir);
  auto probe = probe_up_lock(node_dir);
  if (!probe) return err(from_state(probe.error()));
  StatusReport r;
  r.state_dir = state_dir;
  switch (*probe) {
    case UpLockProbe::Absent:
      r.state = "stopped";
      r.detail = "no node has run with this state directory";
      return r;
    case UpLockProbe::Free: {
      struct stat st {};
      // With the lock free, a leftover control file tells stale metadata from a plain stop. Any
      // failure of stat, not just a missing file, counts as stopped.
      if (::stat(control_file_path(node_dir).c_str(), &st) == 0) {
        r.state = "stale_metadata";
        r.detail = "a control file remains but no process holds the lifetime lock";
      } else {
        r.state = "stopped";
      }
      return r;
    }
    // The one case that leaves the switch and goes on to contact the endpoint; the others have
    // already returned.
    case UpLockProbe::Held: break;
  }
  auto reply = control_request(node_dir, kStatusRequestLimit, R"({"op":"status"})");
  if (!reply) return status_from_failure(state_dir, reply.error().kind);
  return status_from_reply(state_dir, reply->reply);
}

// The exit status reflects resolving the directory, probing and printing, so a report of "stopped"
// still succeeds.
Status<CliError> run_node_status(const StatusArgs& args, const std::string& profile,
                                 std::optional<OutputFormat> format, OutputSink& out) {
  auto root = default_nodes_dir(args.state_dir, profile);
  if (!root) return err(from_state(root.error()));
  ZEV_TRY_ASSIGN(StatusReport report, status_command(*root));
  return print_result(report.record(), format, "write status", out);
}

}  // namespace zev
