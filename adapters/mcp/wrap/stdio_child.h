// The client of a wrapped MCP server: the server runs as a child process
// whose standard input and output carry JSON-RPC 2.0, one object per line.
// Requests are matched to replies by id, so calls from many tasks proceed
// independently; the server's tool-list change notifications are broadcast;
// requests from the server are refused.
//
// Ownership: `StdioChild` holds the process; the shared I/O state is held by
// it, by the reader and by every caller. The child is killed when the last
// `StdioChild` reference goes; the reader then sees the end of its output,
// fails whatever still waits and sets the exited flag.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/capabilities/strict_json.h"
#include "platform/async_mutex.h"
#include "platform/broadcast.h"
#include "platform/child_process.h"
#include "platform/oneshot.h"
#include "platform/result.h"
#include "platform/runtime.h"
#include "platform/watch_cell.h"

namespace zev::mcp {

inline constexpr std::string_view kChildProtocolVersion = "2026-07-28";
// Each subscriber keeps this many change signals; one is as good as many.
inline constexpr size_t kToolsChangedQueue = 16;
inline constexpr std::string_view kServerRequestRefusal =
    "server-initiated requests are not supported by the Zez MCP bridge";
// What may wait to be written to a child that does not read its input: the
// child's own requests each queue a refusal, so a child that floods requests
// and never reads would otherwise grow this process without end. One line
// is always taken when nothing waits.
inline constexpr size_t kDefaultChildQueuedBytes = 4 * 1024 * 1024;

struct StdioError {
  enum class Kind : uint8_t { Spawn, Io, TransportClosed, Protocol, Decode, Cancelled };
  Kind kind = Kind::Io;
  std::string detail;  // the OS error, reason or decode text; the message for Protocol
  int64_t code = 0;    // Protocol only

  static StdioError closed(std::string reason) { return {Kind::TransportClosed, std::move(reason), 0}; }
  static StdioError cancelled() { return {Kind::Cancelled, {}, 0}; }
  // "failed to spawn MCP server: ...", "MCP stdio I/O error: ...",
  // "MCP transport closed: ...", "MCP protocol error <code>: <message>",
  // "MCP message decode error: ...", "MCP request cancelled".
  std::string message() const;
};

inline constexpr std::string_view kClosedBeforeResponse = "connection closed before response";

struct Implementation {
  std::string name;
  std::string version;
};

struct InitializeResult {
  std::string protocol_version;  // kept, not compared with ours
  Implementation server_info;
  std::optional<JsonValue> capabilities;
  std::optional<std::string> instructions;

  static Result<InitializeResult, JsonReadError> from_json(const JsonValue& v);
};

// One tool as the child lists it.
struct ListedTool {
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  JsonValue input_schema;  // {} when absent
  std::optional<JsonValue> output_schema;
};

struct ToolListing {
  std::vector<ListedTool> tools;     // in listed order
  std::vector<std::string> skipped;  // names blank after trimming
};

// Reads a tools/list result: `tools` required, `nextCursor` accepted and not
// followed; a tool without a usable name goes on the skipped list.
Result<ToolListing, JsonReadError> read_tool_listing(const JsonValue& result);

class StdioChild {
 public:
  // Spawns the child, starts its reader, sends "initialize" (id 1) and
  // waits for the answer without a limit of its own, then sends
  // "notifications/initialized". Any failure kills the child.
  static asio::awaitable<Result<std::pair<std::shared_ptr<StdioChild>, InitializeResult>, StdioError>> start(
      Runtime& rt, ChildCommand command, std::string client_name, std::string client_version);
  // The first half of start: the child running with its reader. At most
  // `max_queued_bytes` wait to be written to it (see
  // kDefaultChildQueuedBytes); a child whose own requests pass that is
  // ended.
  static Result<std::shared_ptr<StdioChild>, StdioError> spawn(Runtime& rt, const ChildCommand& command,
                                                               size_t max_queued_bytes = kDefaultChildQueuedBytes);
  // The second half: the initialize handshake.
  asio::awaitable<Result<InitializeResult, StdioError>> initialize(std::string client_name, std::string client_version);

  ~StdioChild();
  StdioChild(const StdioChild&) = delete;
  StdioChild& operator=(const StdioChild&) = delete;

  // The reply's `result` (null when it has none), or Protocol for an error
  // reply, or TransportClosed when the output ends first. A request made
  // after the output ended fails at once.
  asio::awaitable<Result<JsonValue, StdioError>> request(std::string method, std::optional<JsonValue> params);
  // request() that `stop` may end first: the child is then told
  // "notifications/cancelled" with the request's id, its reply is no longer
  // awaited, and the result is Cancelled.
  asio::awaitable<Result<JsonValue, StdioError>> request(std::string method, std::optional<JsonValue> params,
                                                         asio::awaitable<void> stop);
  asio::awaitable<Status<StdioError>> notify(std::string method);
  // "tools/list", one page.
  asio::awaitable<Result<ToolListing, StdioError>> list_tools();

  // One signal per "notifications/tools/list_changed" line.
  BroadcastReceiver<bool> subscribe_tools_changed() const;
  bool exited() const;
  // Resolves once the child's output has ended.
  asio::awaitable<void> wait_exited() const;
  pid_t pid() const { return process_->pid(); }

  // Bytes of lines waiting to be written to the child, now and at most.
  size_t queued_bytes() const;
  size_t peak_queued_bytes() const;
  // Lines the child wrote that were not JSON-RPC, not UTF-8 or too long.
  uint64_t dropped_lines() const;
  // Why this process ended the child, when it did.
  std::optional<std::string> end_reason() const;

  struct Io;

 private:
  StdioChild(std::unique_ptr<ChildProcess> process, std::shared_ptr<Io> io)
      : process_(std::move(process)), io_(std::move(io)) {}

  std::unique_ptr<ChildProcess> process_;
  std::shared_ptr<Io> io_;
};

}  // namespace zev::mcp
