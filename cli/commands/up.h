// `zev-edev up`: run this profile's mesh node in the foreground until an
// interrupt, SIGTERM or a stop request over the control channel.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_error.h"
#include "cli/config.h"
#include "cli/grammar/arg_matches.h"
#include "cli/grammar/command_def.h"
#include "cli/grammar/read_back.h"
#include "cli/output/out_value.h"
#include "cli/output/output_format.h"
#include "core/control/node_report.h"
#include "core/enrollment/channel_grant_file.h"
#include "core/identity/entity.h"
#include "platform/duration.h"
#include "platform/file_ops.h"
#include "platform/result.h"
#include "platform/socket_addr.h"

namespace zev {

class OutputSink;
class ZoriNode;
class Runtime;
class EnrollmentLedger;
class DeviceJoinState;
struct SubnetNodeIssuer;
struct EnrollOptions;

struct UpArgs {
  std::optional<std::string> state_dir;
  std::optional<std::string> bind;
  std::optional<std::string> psk_from;
  std::optional<std::string> identity;
  bool enroll = false;
  std::optional<std::string> public_addr;
  std::optional<std::string> issuer_identity;
  std::optional<std::string> ledger;
  bool no_port_mapping = false;
  std::optional<std::string> domain_name;
  std::optional<std::string> relay;
  bool no_relay = false;
  std::optional<std::string> subnet_issuer_grant;
  std::optional<std::string> subnet_issuer_key;
  WideDuration subnet_leaf_ttl = WideDuration::from_secs(24 * 3600);
  uint32_t subnet_generation = 1;
  std::vector<std::string> channel_grants;
};

grammar::Command up_definition();
Result<UpArgs, grammar::ReadError> up_args_from_matches(grammar::ArgMatches& m);

// The "ready" / "stopped" line: event, the report's members, state_dir.
OutValue up_event_record(std::string_view event, const NodeReport& report,
                         const std::string& state_dir);

// The first 16 bytes of the BLAKE3 key derivation over the PSK, as hex.
std::string trust_domain_of(const SecretBytes<32>& psk);

// How long the node may take to shut down, and test seams: one run on the
// runtime just before the node's shutdown starts, one inside each
// channel_publish once it holds the node, and one when the stop begins
// with control operations still running.
struct UpStopSettings {
  std::chrono::milliseconds shutdown_limit{10000};
  std::function<void()> before_shutdown;
  std::function<void()> during_publish;
  std::function<void()> waiting_for_operations;
};

// A port free for both protocols, held by the sockets that found it: a UDP
// socket and a listening TCP socket, both bound to it on the bind address's
// IP, until the node and the enrollment responder take them over.
struct HeldEnrollPort {
  uint16_t port = 0;
  UniqueFd udp;
  UniqueFd tcp;
};

// Tries one candidate port on the bind address's IP: binds a UDP socket
// (none: try the next candidate), reads its port back (an error ends the
// choice), binds a TCP listener on the same IP and port (none: next).
// Returns both sockets, still open.
using EnrollPortProbe = std::function<Result<std::optional<HeldEnrollPort>, std::string>(
    const SocketAddr& candidate)>;

// What `up --enroll` hands the enrollment responder it starts.
struct ResponderStart {
  const EnrollOptions* options = nullptr;
  std::shared_ptr<ZoriNode> node;
  Runtime* runtime = nullptr;
  // The port the node's UDP socket holds; the responder's TCP listener binds
  // it on the same IP. Stored for later starts only once both hold it.
  uint16_t port = 0;
  // With a port chosen on this start: the TCP listener that has held it
  // since the choice. The responder takes its descriptor instead of
  // binding the port again.
  std::shared_ptr<UniqueFd> listener;
  EntityKeypairHandle issuer;
  std::shared_ptr<EnrollmentLedger> ledger;
  std::string ledger_dir;
  // `<ledger>.org/{certs,offers,relations}`.
  std::string org_dir;
  std::vector<AcceptedChannelGrant> channel_grants;
  // What this start created, in order: "port", "issuer", "ledger".
  std::vector<std::string> created;
  // With --subnet-issuer-grant and --subnet-issuer-key.
  std::shared_ptr<const SubnetNodeIssuer> subnet;
};

// A started enrollment responder, as `up` uses it.
class RunningResponder {
 public:
  virtual ~RunningResponder() = default;
  // The values of the node report's `enrollment` member.
  virtual EnrollmentReport report() const = 0;
  // One `invite_*` control request; answers with its reply object.
  virtual std::string invite_request(const std::string& request) = 0;
  // What this node issued for an org id ("org") or a subnet scope, as the
  // `members` operation reports it; or the failure text.
  virtual Result<std::string, std::string> members_inventory(std::string_view kind, std::string_view target) {
    (void)kind;
    (void)target;
    return err(std::string("inventory task failed"));
  }
  // Stops the listeners and waits for their tasks.
  virtual void stop() = 0;
};

// The enrollment pieces `up` starts through these, so that it builds and is
// tested without them. An unset responder refuses `--enroll`; an unset
// attach attaches directly to the contact address of the join.
struct UpServices {
  std::function<Result<std::shared_ptr<RunningResponder>, CliError>(const ResponderStart&)>
      start_responder;
  // Tries a candidate enrollment port; the system probe when unset.
  EnrollPortProbe enroll_port_probe;
  // The path taken ("direct", "relay", ...) or the reason it failed.
  std::function<Result<std::string, std::string>(ZoriNode& node, Runtime& runtime,
                                                 const DeviceJoinState& join)>
      attach_to_enroller;
};

// Runs the node; returns once it has stopped or failed to start.
Status<CliError> run_up(const UpArgs& args, const std::string& profile_name,
                        const Profile& profile, std::optional<OutputFormat> format,
                        OutputSink& out, const UpStopSettings& stop_settings = {},
                        const UpServices& services = {});

}  // namespace zev
