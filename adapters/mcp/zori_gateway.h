// The bridge's way onto the mesh: describing and invoking a capability on
// its provider node over mesh RPC, with retries, fail-over to equivalent
// providers when the operator trusts them, and the search that folds every
// bridge provider's tools into rows.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adapters/mcp/capability_groups.h"
#include "adapters/mcp/describe_wire.h"
#include "adapters/mcp/described_capability.h"
#include "adapters/mcp/failure_schematic.h"
#include "adapters/mcp/tool_result.h"
#include "core/identity/entity.h"
#include "core/rpc/rpc_call_error.h"
#include "core/rpc/rpc_codec.h"
#include "platform/clock.h"
#include "platform/lru_cache.h"
#include "platform/result.h"
#include "sdk/pins/cap_id.h"

namespace zev::mcp {

inline constexpr int kCallAttempts = 4;
inline constexpr Duration kRetryPause = std::chrono::milliseconds(120);
inline constexpr Duration kDescribeTimeout = std::chrono::seconds(5);
inline constexpr Duration kDefaultCallTimeout = std::chrono::seconds(120);
inline constexpr size_t kSearchConcurrency = 8;
// One search waits for its describes this long at most, whatever the
// providers announced do: all of them run side by side against this one
// deadline, and those not heard by then are named as not answering.
inline constexpr Duration kSearchDeadline = kDescribeTimeout;
// Describes one search keeps in flight at once: enough for every origin
// one peer may bring in at once (its new-origin budget), so that a host
// finds a genuine provider among them in its first search.
inline constexpr size_t kSearchInFlight = 4096;
// A provider that did not answer a describe (no session reached it, or no
// answer came in time) is not described again by a search until it
// announces again, answers a call, or its route is withdrawn. The marks
// take at most kNoAnswerMarkBytes, each counted at kNoAnswerMarkCost (a map
// node with its key and mark); past that a silent provider is asked again
// by every search, which the search's deadline still bounds.
inline constexpr size_t kNoAnswerMarkBytes = size_t{1} << 20;
inline constexpr size_t kNoAnswerMarkCost = 96;
inline constexpr size_t kNoAnswerMarks = kNoAnswerMarkBytes / kNoAnswerMarkCost;
// Providers remembered for having answered a describe: a search asks them
// before the others, so that a flood of silent ones cannot push them past
// the deadline.
inline constexpr size_t kAnsweredKept = 4096;

// A provider that went unanswered earlier in a call, or whose announcement
// still offers the tool, and that now answers that it does not serve it
// has just come back and not yet served it (a restarted wrapper attaches
// before its child serves): the call waits,
// within one attempt's budget and at most this long (a wrapper's start
// bound), trying again after each newer announcement that offers it.
inline constexpr Duration kNotYetServedWait = std::chrono::seconds(60);

struct GatewayError {
  enum class Kind : uint8_t { NotFound, Denied, NoDaemon, Transport, Other };
  // Transport: what became of a call, so a host is told more than "unreachable".
  enum class Cause : uint8_t { Unreachable, TimedOut, Gone, Unreadable };
  Kind kind = Kind::Other;
  std::string text;  // NoDaemon: empty
  std::optional<FailureSchematic> schematic;  // Denied
  Cause cause = Cause::Unreachable;

  static GatewayError not_found(std::string text) { return {Kind::NotFound, std::move(text), {}}; }
  static GatewayError denied(std::string text, std::optional<FailureSchematic> s = std::nullopt) {
    return {Kind::Denied, std::move(text), std::move(s)};
  }
  static GatewayError no_daemon() { return {Kind::NoDaemon, {}, {}}; }
  static GatewayError transport(std::string text) { return {Kind::Transport, std::move(text), {}}; }
  static GatewayError other(std::string text) { return {Kind::Other, std::move(text), {}}; }

  // The text the host reads: "no capability found for `{}`", the remote
  // wrapper's denial, "No Zez daemon is running. Start one with: zev-edev up",
  // "transport error reaching the mesh: {}", or the text unchanged.
  std::string message() const;
};

// What a provider's current announcement pins of one of its tools.
struct AnnouncedSchema {
  uint64_t generation = 0;  // the announcement's version
  std::string schema_hash;  // its "tool::{}::schema_hash"
  bool operator==(const AnnouncedSchema&) const = default;
};

// The mesh as the gateway reaches it through one node; tests script it.
class MeshLink {
 public:
  virtual ~MeshLink() = default;
  // Monotonic time and the call timer.
  virtual Clock& clock() = 0;
  // The wait between attempts.
  virtual asio::awaitable<void> pause(Duration d) { return clock().sleep(d); }
  // The nodes whose announcements carry `tag`, ascending, each once.
  virtual std::vector<NodeId> nodes_with_tag(const std::string& tag) = 0;
  // Makes sure a session to the provider exists or is opened within
  // `budget`; the gateway drops a failure (the call then reports no route).
  virtual asio::awaitable<Status<std::string>> open_session(NodeId provider, Duration budget) = 0;
  // One mesh RPC call, ended as a timeout at `deadline` on clock(). A reply
  // with a status other than 0 may come back as a response (its headers
  // kept) or as a server-status failure. A call with a non-zero
  // `cancel_key` ends Cancelled (the provider told) once cancel() names it.
  virtual asio::awaitable<Result<RpcResponse, RpcCallError>> call(NodeId provider, std::string service,
                                                                  SharedBytes body, std::vector<RpcHeader> headers,
                                                                  Instant deadline, uint64_t cancel_key) = 0;
  // Ends the call holding `key`, or the next one to take it up.
  virtual void cancel(uint64_t key) = 0;
  // The provider's announcement of `capability`'s schema; nothing when
  // unknown (then every describe asks the provider).
  virtual std::optional<AnnouncedSchema> announced_schema(NodeId provider, const std::string& capability) {
    (void)provider;
    (void)capability;
    return std::nullopt;
  }
  // Why the provider is taken for gone (given up, or silent and not heard
  // of since); nothing while it may answer. A search does not describe it.
  virtual std::optional<std::string> gone(NodeId provider) {
    (void)provider;
    return std::nullopt;
  }
  // The version of the provider's announcement this node holds (a newer
  // one is accepted only with a higher version); nothing when unknown.
  virtual std::optional<uint64_t> announcement_version(NodeId provider) {
    (void)provider;
    return std::nullopt;
  }
  // Of the reasons gone() gives, the one no new session can mend: no way to
  // the provider is known any more and nothing was heard of it since. A
  // call is not tried then; one to a provider gone otherwise (a session
  // gone quiet) still is, as a new session may reach it.
  virtual std::optional<std::string> unreachable(NodeId provider) {
    (void)provider;
    return std::nullopt;
  }
};

using RetryPredicate = bool (*)(const RpcCallError&);
// Only no route: the request cannot have reached the provider.
bool retry_undelivered_only(const RpcCallError& e);
// No route, timeout and transport failures.
bool retry_transient(const RpcCallError& e);

// Decimal, or hex after "0x"/"0X", with an optional "+", at most 64 bits,
// white space trimmed; else "provider `{}` is not a node id" (untrimmed).
Result<NodeId, std::string> parse_provider_id(std::string_view text);

// The bytes of the event a request becomes, as the single-packet limit
// counts them.
size_t request_event_size(std::string_view service, const std::vector<RpcHeader>& headers, size_t body_size);

// What one provider's answer to a tool call means for the host.
Result<CallToolResult, GatewayError> shape_call_outcome(Result<RpcResponse, RpcCallError> outcome);
// What one provider's answer to a describe means.
Result<DescribeResponse, GatewayError> shape_describe_outcome(NodeId provider,
                                                              Result<RpcResponse, RpcCallError> outcome);

// Describes kept for reuse, and the largest schema text one may hold.
inline constexpr size_t kVerifiedDescribes = 64;
inline constexpr size_t kVerifiedDescribeSchemaBytes = 8192;

struct GatewayOptions {
  Duration call_timeout = kDefaultCallTimeout;
  bool trust_equivalent_providers = false;
  // The origin this gateway's node proves, named when a provider refuses it
  // so that its operator knows what to admit; none when unknown.
  std::optional<OriginHash> caller_origin;
};

// A bridge provider a search could not describe, and why.
struct SearchMiss {
  NodeId provider = 0;
  GatewayError error;
};

// What a search found: the rows, and the providers left out of them.
struct SearchOutcome {
  std::vector<CapabilitySummary> rows;
  std::vector<SearchMiss> missed;
};

class ZoriGateway {
 public:
  ZoriGateway(std::shared_ptr<MeshLink> link, GatewayOptions options = {});

  // Rows of every bridge provider's tools that match `query`; providers
  // whose describe fails are left out of the rows and listed in `missed`,
  // ascending, and so are those the link takes for gone, undescribed. The
  // search ends by kSearchDeadline: its describes run side by side, those
  // that answered before first; one not heard by then is named as not
  // answering, and later searches name it so without asking it until it
  // announces again or its route is withdrawn.
  asio::awaitable<SearchOutcome> search(std::string query);
  asio::awaitable<Result<DescribedCapability, GatewayError>> describe(CapabilityRef cap);
  // The tool called with the arguments as compact JSON; fail-over only after
  // a transport failure and only to trusted equivalent providers. A provider
  // the link takes for unreachable is not called: its failure is that it is
  // gone.
  // A cancelled call (see cancel()) is not failed over.
  asio::awaitable<Result<CallToolResult, GatewayError>> invoke(CapabilityRef cap, JsonValue arguments,
                                                               std::optional<std::string> quote,
                                                               std::optional<std::string> quote_sig,
                                                               bool non_idempotent, uint64_t cancel_key = 0);
  // Ends the invoke started with `cancel_key` (not 0), or the next one to
  // use it.
  void cancel(uint64_t cancel_key);

  asio::awaitable<Result<DescribeResponse, GatewayError>> describe_provider(NodeId provider,
                                                                           std::optional<std::string> tool_id);
  // A search's describe: every attempt ends by `until`, and a provider no
  // session reached is not tried again within it.
  asio::awaitable<Result<DescribeResponse, GatewayError>> describe_in_search(NodeId provider, Instant until);
  // Trusted providers that announce the capability and describe it with the
  // fingerprint recorded for the failed one, ascending; empty when not trusted.
  asio::awaitable<std::vector<ProviderTool>> equivalent_providers(std::string capability, NodeId failed);
  void record_fingerprint(const BridgedToolInfo& tool, NodeId provider);
  std::optional<uint64_t> recorded_fingerprint(const std::string& capability, NodeId provider) const;

  // Up to four attempts, each a session step and one call within `timeout`,
  // 120 ms apart, while `retry` accepts the failure. `unopened`, when
  // given, gets why the last attempt's session step failed ("" when it
  // did not).
  asio::awaitable<Result<RpcResponse, RpcCallError>> call_provider(NodeId provider, std::string service,
                                                                   SharedBytes body,
                                                                   std::vector<RpcHeader> headers,
                                                                   RetryPredicate retry, Duration timeout,
                                                                   uint64_t cancel_key = 0,
                                                                   std::string* unopened = nullptr);
  asio::awaitable<Result<CallToolResult, GatewayError>> call_tool_on_provider(NodeId provider,
                                                                              std::string capability,
                                                                              SharedBytes body,
                                                                              std::vector<RpcHeader> headers,
                                                                              RetryPredicate retry,
                                                                              uint64_t cancel_key = 0);

  const GatewayOptions& options() const { return options_; }
  size_t verified_describes() const { return verified_.size(); }
  // Providers marked for not answering a describe.
  size_t no_answer_marks() const;
  // Whether `provider` is remembered for having answered a describe.
  bool answered_before(NodeId provider) const;

 private:
  struct VerifiedDescribe {
    AnnouncedSchema pinned;
    DescribedCapability described;
  };
  // A describe is reused while the provider's announcement is the one it
  // was checked against: same version, and the schema hash it pins is the
  // digest of the schema the describe returned.
  std::optional<DescribedCapability> reuse_describe(const CapabilityRef& cap, const AnnouncedSchema& pinned);
  void keep_describe(const CapabilityRef& cap, const AnnouncedSchema& pinned, const std::string& claimed_hash,
                     const DescribedCapability& described);

  // A provider that did not answer a describe: when, how long it was
  // waited for, and the version of its announcement then.
  struct NoAnswer {
    Instant at;
    Duration waited{};
    std::optional<uint64_t> version;
  };
  // describe_provider within a search's deadline (none: its own budget).
  asio::awaitable<Result<DescribeResponse, GatewayError>> describe_until(NodeId provider,
                                                                         std::optional<std::string> tool_id,
                                                                         std::optional<Instant> until);
  asio::awaitable<Result<RpcResponse, RpcCallError>> call_until(NodeId provider, std::string service,
                                                                SharedBytes body, std::vector<RpcHeader> headers,
                                                                RetryPredicate retry, Duration timeout,
                                                                uint64_t cancel_key, std::string* unopened,
                                                                std::optional<Instant> until);
  // Waits up to `bound` for an announcement of the provider newer than
  // `before` that offers `service`; its version, or nothing.
  asio::awaitable<std::optional<uint64_t>> await_served(NodeId provider, std::string service,
                                                        std::optional<uint64_t> before, Duration bound);
  void note_no_answer(NodeId provider, Duration waited);
  void note_answered(NodeId provider);
  void forget_no_answer(NodeId provider);
  // Why a search does not ask `provider` now; nothing when it may.
  std::optional<std::string> held_back(NodeId provider, Instant now);
  // Drops the marks of providers not in `held` (ascending).
  void keep_no_answer_marks(const std::vector<NodeId>& held);

  std::shared_ptr<MeshLink> link_;
  GatewayOptions options_;
  // Held for one change or lookup, never across an await.
  mutable std::mutex no_answer_mu_;
  std::map<NodeId, NoAnswer> no_answer_;
  LruCache<NodeId, bool> answered_{kAnsweredKept};
  // Held for one insertion or lookup, never across an await.
  mutable std::mutex fingerprints_mu_;
  std::map<std::pair<std::string, NodeId>, uint64_t> fingerprints_;
  SyncLruCache<std::string, VerifiedDescribe> verified_{kVerifiedDescribes};
};

}  // namespace zev::mcp
