/*
 * Defines the command-line grammar of the relay command, reads its matches back into a
 * RelayCommand, and runs the relay in the foreground. The argument ids in relay_definition must be
 * the ones relay_command_from_matches reads. run_relay_server validates the address, binds, builds
 * the server and prints the ready event, then blocks on serve_until_interrupt. Once that ends it
 * closes the sockets and prints the stopped event from the counters of the same server, which the
 * shared RelayServeState keeps alive.
 */
#include "cli/commands/relay_serve.h"

#include <asio/experimental/awaitable_operators.hpp>

#include "cli/output/printer.h"
#include "cli/parsers.h"
#include "cli/typed_defaults.h"
#include "cli/grammar/value_parsers.h"
#include "core/relay/relay_service.h"
#include "platform/interrupt.h"
#include "platform/runtime.h"
#include "platform/udp_endpoint.h"

namespace zev {
namespace {

using grammar::Arg;

constexpr char kServeHeading[] = "`zev-edev relay serve` arguments";

// Races the relay against the interrupt: the side that finishes first without an exception cancels
// the other, and the await returns only when both have ended. The parameters are taken by value,
// so the coroutine frame holds its own shares of the state and the watcher while suspended.
asio::awaitable<void> serve_until_interrupt(std::shared_ptr<RelayServeState> state, RelaySockets sockets,
                                            std::shared_ptr<InterruptWatcher> interrupts) {
  using namespace asio::experimental::awaitable_operators;
  auto first = serve_relay(state, std::move(sockets)) || interrupts->wait();
  co_await std::move(first);
}

}  // namespace

grammar::Command relay_definition() {
  grammar::Command serve("serve");
  serve.with_about("Run a blind UDP relay in the foreground until Ctrl-C");
  serve.next_help_heading(kServeHeading);
  serve.arg(Arg::option("bind").with_value_name("ADDR").with_required().with_help(
      "Address to serve on (`IP:port`), UDP and TCP on the same port; must be reachable by devices "
      "and joiners, e.g. `0.0.0.0:443` on a host with a public address (TCP/443 is the fallback for "
      "networks that block UDP)"));
  serve.arg(Arg::option("max_registrations")
                .with_value_name("MAX_REGISTRATIONS")
                .with_parser(grammar::u64_value())
                .with_default(typed_default(TypedDefault::MaxRegistrations))
                .with_help("Maximum live device registrations"));
  serve.arg(Arg::option("max_channels_per_registration")
                .with_value_name("MAX_CHANNELS_PER_REGISTRATION")
                .with_parser(grammar::u64_value())
                .with_default(typed_default(TypedDefault::MaxChannelsPerRegistration))
                .with_help("Maximum channels (joiners) per registration"));
  serve.group(grammar::Group{"ServeArgs", {"bind", "max_registrations", "max_channels_per_registration"}});

  grammar::Command c("relay");
  c.with_about("Run a blind UDP relay (the fallback path for unreachable devices)");
  c.subcommand(std::move(serve));
  c.with_subcommand_required().with_arg_required_else_help();
  return c;
}

// A missing bind is returned as a read error. The limits are read as optional, so where no value
// comes back the initialisers of ServeArgs stay, 100000 registrations and 8192 channels.
Result<RelayCommand, grammar::ReadError> relay_command_from_matches(grammar::ArgMatches& m) {
  ZEV_TRY_ASSIGN(auto chosen, grammar::take_choice(m));
  auto& [name, sub] = chosen;
  if (name == "serve") {
    ServeArgs a;
    ZEV_TRY_ASSIGN(a.bind, grammar::read_required<std::string>(sub, "bind"));
    if (auto n = grammar::read_optional<uint64_t>(sub, "max_registrations")) a.max_registrations = *n;
    if (auto n = grammar::read_optional<uint64_t>(sub, "max_channels_per_registration")) {
      a.max_channels_per_registration = *n;
    }
    return RelayCommand(std::move(a));
  }
  // A subcommand added to relay_definition needs its own branch above, or it ends here as
  // unrecognized.
  return err(grammar::unrecognized_subcommand(name));
}

OutValue relay_ready_record(const SocketAddr& relay) {
  OutValue v = OutValue::object();
  v.set("event", std::string("ready"));
  v.set("relay", relay.to_string());
  return v;
}

OutValue relay_stopped_record(const SocketAddr& relay, BlindRelayServer& server) {
  const BlindRelayServer::Sizes sizes = server.sizes();
  RelayCounters& c = server.counters();
  // Relaxed loads make each value whole by itself but give no ordering between counters, so the
  // record is one consistent picture only when nothing updates them any more. run_relay_server
  // calls this after serving has ended.
  auto load = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  OutValue v = OutValue::object();
  v.set("channels", static_cast<uint64_t>(sizes.channels));
  v.set("dropped", load(c.dropped));
  v.set("event", std::string("stopped"));
  v.set("forwarded_bytes", load(c.forwarded_bytes));
  v.set("forwarded_packets", load(c.forwarded_packets));
  v.set("refused", load(c.refused));
  v.set("registrations", static_cast<uint64_t>(sizes.registrations));
  v.set("registrations_accepted", load(c.registrations_accepted));
  v.set("relay", relay.to_string());
  // Byte order puts splice_bytes before splices, because '_' (0x5F) sorts below 's' (0x73). A new
  // key has to be set at its sorted place.
  v.set("splice_bytes", load(c.splice_bytes));
  v.set("splices", load(c.splices));
  v.set("tunnels", load(c.tunnels));
  return v;
}

Status<CliError> run_relay_server(const ServeArgs& args, std::optional<OutputFormat> format,
                                  OutputSink& out) {
  ZEV_TRY_ASSIGN(SocketAddr requested, validate_bind_addr(args.bind));
  // Resolved once, so the ready and stopped events come out in the same format.
  const OutputFormat out_format = resolve_output_format_stream(format);
  RelayConfig config;
  config.max_registrations = args.max_registrations;
  config.max_channels_per_registration = args.max_channels_per_registration;

  auto rt_made = Runtime::create();
  if (!rt_made) return err(cli_error("runtime: " + rt_made.error(), kExitFailure));
  // Declared before the watcher and the sockets, which use its executor; locals are destroyed in
  // reverse order, so the runtime goes last.
  std::unique_ptr<Runtime> rt = std::move(rt_made).value();
  // Taken over before binding, so an early signal is not lost.
  auto interrupts = std::make_shared<InterruptWatcher>(rt->executor());

  const std::string bind_failure = "relay bind " + requested.to_string() + ": ";
  Result<RelaySockets, std::string> bound = bind_relay_sockets(rt->executor(), requested);
  if (!bound.ok()) return err(cli_error(bind_failure + bound.error(), kExitFailure));
  Result<std::unique_ptr<BlindRelayServer>, int> server = BlindRelayServer::create(config);
  if (!server.ok()) {
    // The error of create is a plain int, read here as a system error number to get its message
    // text.
    return err(cli_error(bind_failure + std::error_code(server.error(), std::system_category()).message(),
                         kExitFailure));
  }
  auto state = std::make_shared<RelayServeState>(bound->udp, std::move(server).value(), SystemClock::instance());

  std::error_code ec;
  // The ready event carries the address the socket really has, not the requested one. For a
  // request with port 0, the two would differ in the port the system picked.
  const asio::ip::udp::endpoint local = bound->udp->local_endpoint(ec);
  if (ec) return err(cli_error("relay socket: " + ec.message(), kExitFailure));
  const SocketAddr relay = from_udp_endpoint(local);
  // Printed only after the bind and the server creation have succeeded, so a reader may take it as
  // the sign that the address is held. If the write fails, the relay is never served.
  if (auto printed = print_event_line(relay_ready_record(relay), out_format, out); !printed.ok()) {
    return err(cli_error("write readiness: " + printed.error(), kExitFailure));
  }

  // The coroutine consumes this copy, while bound keeps its own handles for the close calls below.
  RelaySockets sockets = *bound;
  auto served = rt->block_on(serve_until_interrupt(state, std::move(sockets), interrupts));
  (void)served;
  std::error_code ignored;
  // The error_code overload reports failure through its argument instead of throwing, so a failed
  // close can't prevent the stopped event.
  bound->udp->close(ignored);
  bound->tcp->close(ignored);
  if (auto printed = print_event_line(relay_stopped_record(relay, state->server()), out_format, out);
      !printed.ok()) {
    return err(cli_error("write stop event: " + printed.error(), kExitFailure));
  }
  return {};
}

}  // namespace zev
