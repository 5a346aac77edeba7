// Live acquisition of tool descriptors: build a context attached to a
// remote node (or report where it would attach), then run live discovery
// there under the command's deadline and release the context.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli_context.h"
#include "cli/cli_error.h"
#include "cli/deadline.h"
#include "cli/output/output_format.h"
#include "cli/target.h"
#include "core/announce/tool_registry.h"
#include "platform/clock.h"
#include "platform/result.h"

namespace zev {

class OutputSink;

inline constexpr const char* kLiveSource = "live discovery";
inline constexpr std::string_view kLiveDefaultBind = "127.0.0.1:0";
// Without --timeout, acquisition gives up this long after it starts.
inline constexpr Duration kLiveAcquireWait = std::chrono::seconds(30);

struct AcquiredDescriptors {
  std::vector<ToolDescriptor> descriptors;  // ascending tool id
  std::string source = kLiveSource;
  std::string captured_at;
  uint32_t format_version = 1;
};

struct LiveContextRequest {
  std::string profile = "default";
  std::optional<std::string> config;
  RemoteAttachArgs remote;
  std::optional<std::string> identity;
  uint64_t node = 1;
  std::optional<OutputFormat> format;  // the inspection report's
  std::string destination;             // the command's --out, for the report
};

// The context attached to the target, or nothing after an inspection
// report was printed to `out`.
asio::awaitable<Result<std::optional<CliContext>, CliError>> typegen_live_context(LiveContextRequest request,
                                                                               OutputSink& out);

// Discovery on the context's node under `deadline` (else 30 s from now on
// `clock`); warns on `warn` when nothing was found. The context is released
// on every path.
asio::awaitable<Result<AcquiredDescriptors, CliError>> typegen_live_acquire(std::optional<Deadline> deadline,
                                                                            CliContext context,
                                                                            std::vector<std::string> tags,
                                                                            std::vector<std::string> tools,
                                                                            OutputSink& warn,
                                                                            Clock& clock = SystemClock::instance());

}  // namespace zev
