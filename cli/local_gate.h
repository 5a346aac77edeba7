// The gate of every temporary-supervisor command: the refusal without
// --local, the profile, the scope report of --inspect-target, the notice on
// standard error, then the command context. Exposes asio.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli_context.h"
#include "cli/cli_error.h"
#include "cli/local_scope.h"
#include "cli/output/output_format.h"
#include "platform/result.h"

namespace zev {

class OutputSink;

inline constexpr const char* kLocalNotice = "zev-edev: --local: Starts a temporary supervisor for this command; does "
                                            "not inspect a running node.\n";

// `sink` when given; else standard output, or a sink over `fd` kept in
// `owned` (the gate's commands write their notices to standard error).
OutputSink& sink_or_fd(OutputSink* sink, std::unique_ptr<OutputSink>& owned, int fd);

// "`{label}` cannot read a running deployment or administer it. ..." (code 2).
CliError local_only_refusal(std::string_view label);

struct LocalGateRequest {
  std::string label;  // "peer ls", "admin", ...
  bool local = false;
  bool inspect_target = false;
  std::string profile_name;
  std::optional<std::string> config;
  std::optional<std::string> identity;
  uint64_t node = 0;
  bool require_identity = false;
  std::optional<OutputFormat> format;  // of the scope report
};

// A context, or none when the command ended at the gate with the scope report
// printed to `out`. The notice goes to `notices`. Build the request in a named
// local before awaiting (g++ 12 destroys a braced temporary in a co_await twice).
asio::awaitable<Result<std::optional<CliContext>, CliError>> open_local_gate(LocalGateRequest request, OutputSink& out,
                                                                             OutputSink& notices);

// The request of a read-only view: no identity required.
LocalGateRequest local_read_request(std::string label, const InspectableLocalScope& scope,
                                    const std::optional<std::string>& identity, uint64_t node,
                                    std::string profile_name, std::optional<std::string> config,
                                    std::optional<OutputFormat> format);

// Standard output and standard error of a gated command, unless a test hands
// in its own sinks.
struct GateSinks {
  std::unique_ptr<OutputSink> owned_out;
  std::unique_ptr<OutputSink> owned_notices;
  OutputSink* out;
  OutputSink* notices;
  GateSinks(OutputSink* given_out, OutputSink* given_notices);
};

// The gate, then `run` on the context; the supervisor is stopped in order
// whatever `run` returns. `run` takes a CliContext& and returns an awaitable
// Status<CliError>.
template <class Run>
asio::awaitable<Status<CliError>> run_behind_local_gate(LocalGateRequest request, GateSinks& sinks, Run run) {
  auto gating = open_local_gate(std::move(request), *sinks.out, *sinks.notices);
  Result<std::optional<CliContext>, CliError> gate = co_await std::move(gating);
  if (!gate.ok()) co_return err(std::move(gate).error());
  if (!gate->has_value()) co_return Status<CliError>{};  // the scope report was printed
  CliContext& context = **gate;
  auto running = run(context);
  Status<CliError> result = co_await std::move(running);
  co_await context.release();
  co_return result;
}

}  // namespace zev
