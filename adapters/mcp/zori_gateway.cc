/*
 * Turns capability calls, describes and searches into RPC requests to provider nodes, and turns
 * what comes back into tool results or gateway errors. Requests pass through call_until, which
 * owns the attempts, the time budgets and the wait for a provider that is returning. The shape
 * functions then sort its outcome into success, denial, tool error or transport failure, and only
 * a transport failure makes invoke and describe look for an equivalent provider. That fallback
 * compares against fingerprints left by an earlier describe or search, so without one no
 * substitute is accepted. Searches also share marks of silent and answering nodes, which decide
 * who is asked and in what order.
 */
#include "adapters/mcp/zori_gateway.h"

#include <algorithm>
#include <cstdio>

#include "adapters/mcp/bounded_gather.h"
#include "adapters/mcp/canonical_json.h"
#include "adapters/mcp/json_text.h"
#include "core/rpc/rpc_event.h"
#include "platform/log.h"

namespace zev::mcp {
namespace {

constexpr const char* kLogGateway = "zez::adapter::mcp::gateway";

// A 16-bit status prints as six characters plus the terminator, so eight bytes are enough; 5
// becomes "0x0005".
std::string hex_status(uint16_t status) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04x", static_cast<unsigned>(status));
  return buf;
}

// Copies the values, so the result does not depend on the response staying alive. Order and
// duplicates are kept, which lets single_schematic notice a second header.
std::vector<std::pair<std::string, std::string>> text_headers(const std::vector<RpcHeader>& headers) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(headers.size());
  for (const RpcHeader& h : headers) out.emplace_back(h.name, std::string(as_chars(h.value)));
  return out;
}

// A refused call: its status, message and (when it came as a response)
// headers.
struct Refusal {
  uint16_t status = 0;
  std::string message;
  std::vector<std::pair<std::string, std::string>> headers;
};

// A refusal arrives either as a response with a nonzero status or as a ServerStatus error; both
// are folded into one shape here. An empty result means "not refused", not "succeeded": the caller
// still has to check outcome.ok().
std::optional<Refusal> refusal_of(const Result<RpcResponse, RpcCallError>& outcome) {
  if (outcome.ok()) {
    const RpcResponse& r = outcome.value();
    if (r.status == 0) return std::nullopt;
    return Refusal{r.status, response_body_message(r.body), text_headers(r.headers)};
  }
  const RpcCallError& e = outcome.error();
  if (e.kind != RpcCallError::Kind::ServerStatus) return std::nullopt;
  return Refusal{e.status, e.text, text_headers(e.headers)};
}

// Exactly one schematic header, holding a payment failure.
std::optional<FailureSchematic> single_schematic(const std::vector<std::pair<std::string, std::string>>& headers) {
  const auto* first = find_failure_schematic_header(headers);
  if (first == nullptr) return std::nullopt;
  // The found header lies inside the vector's own storage, so this range is everything behind it,
  // and is empty when the header was the last. A second schematic in it makes the answer
  // ambiguous, and none is reported.
  const std::vector<std::pair<std::string, std::string>> rest(first + 1, headers.data() + headers.size());
  if (find_failure_schematic_header(rest) != nullptr) return std::nullopt;
  return payment_failure_of(first->second);
}

// With a cap of 5 s, a duration of 30 s gives 5 s and one of 4 s gives 2 s.
Duration half_or(Duration d, Duration cap) { return std::min(d / 2, cap); }

// Rounds down, so 1.9 ms becomes 1. A negative duration would wrap to a huge number, which is why
// the callers clamp theirs to zero first.
uint64_t whole_ms(Duration d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// A failure in which the provider's own answer plays no part: no session
// reached it, or nothing came back in time.
bool unanswered(const RpcCallError& e, const std::string& unopened) {
  switch (e.kind) {
    case RpcCallError::Kind::Timeout:
    case RpcCallError::Kind::TargetLost:
    case RpcCallError::Kind::Transport:
      return true;
    case RpcCallError::Kind::NoRoute:
      // NoRoute alone is ambiguous. With an opening error the node was not reached, which counts
      // as silence; without one it is treated as a statement about the service, and the node is
      // not marked.
      return !unopened.empty();
    default:
      return false;
  }
}

// The node answered that no such service is served on it.
bool not_served(const Result<RpcResponse, RpcCallError>& outcome) {
  constexpr auto kNoSuchService = static_cast<uint16_t>(RpcStatus::NoSuchService);
  if (outcome.ok()) return outcome.value().status == kNoSuchService;
  return outcome.error().kind == RpcCallError::Kind::ServerStatus && outcome.error().status == kNoSuchService;
}

// A refusal counts as an answer too: the node was reached and spoke, which is what the silence
// marks are about.
bool answered(const Result<RpcResponse, RpcCallError>& outcome) {
  return outcome.ok() || outcome.error().kind == RpcCallError::Kind::ServerStatus;
}

// A plain callable: g++ 12 mangles the captures of lambdas made inside a
// coroutine.
struct DescribeEach {
  ZoriGateway* gateway;
  // Borrowed from search, which stays suspended until the gather is done. The list must not be
  // reordered or resized meanwhile, because i indexes it.
  const std::vector<NodeId>* nodes;
  Instant until;
  asio::awaitable<Result<DescribeResponse, GatewayError>> operator()(size_t i) const {
    return gateway->describe_in_search((*nodes)[i], until);
  }
};

// No describe of a search starts once its deadline has passed.
struct SearchTimeLeft {
  Clock* clock;
  Instant until;
  // Exactly at the deadline counts as too late, matching the check at the top of the loop in
  // call_until.
  bool operator()() const { return clock->now() < until; }
};

}  // namespace

// What text holds depends on the kind: for NotFound and Denied it is a part to be worded here, for
// Other it is the finished sentence. The switch has no default, and the last return covers a value
// outside the enumerators.
std::string GatewayError::message() const {
  switch (kind) {
    case Kind::NotFound:
      return "no capability found for `" + text + "`";
    case Kind::Denied:
      return owner_scope_denial_text(text);
    case Kind::NoDaemon:
      return "No Zez daemon is running. Start one with: zev-edev up";
    case Kind::Transport:
      return "transport error reaching the mesh: " + text;
    case Kind::Other:
      return text;
  }
  return text;
}

// For requests that must not run twice. A timeout or a broken transport leaves open whether the
// tool ran, so those are not sent again under this predicate.
bool retry_undelivered_only(const RpcCallError& e) { return e.kind == RpcCallError::Kind::NoRoute; }

// Adds failures after which the request may already have run, so it suits only requests that can
// be repeated. Server statuses, cancellation, a lost target and codec errors end the attempts.
bool retry_transient(const RpcCallError& e) {
  return e.kind == RpcCallError::Kind::NoRoute || e.kind == RpcCallError::Kind::Timeout ||
         e.kind == RpcCallError::Kind::Transport;
}

Result<NodeId, std::string> parse_provider_id(std::string_view text) {
  if (auto n = provider_node_number(text)) return NodeId{*n};
  return err("provider `" + std::string(text) + "` is not a node id");
}

// The probe carries no body, which saves copying it; the body's length is added as a number
// instead. The headers do count, so a payment quote reduces the room left for arguments.
size_t request_event_size(std::string_view service, const std::vector<RpcHeader>& headers, size_t body_size) {
  RpcRequest probe;
  probe.service = std::string(service);
  probe.headers = headers;
  // The request event, plus the hash bytes delivery inserts.
  return kRpcEventHeaderSize + probe.encoded_size() + body_size + 8;
}

Result<CallToolResult, GatewayError> shape_call_outcome(Result<RpcResponse, RpcCallError> outcome) {
  // Must come first, since a refusal can hide in an outcome that is ok(). Past this block an ok()
  // outcome has status 0.
  if (std::optional<Refusal> refusal = refusal_of(outcome)) {
    const uint16_t s = refusal->status;
    // Denials keep their payment schematic when there is exactly one. Their kind is not Transport,
    // so invoke hands them back without asking another provider.
    if (s == 0x8001 || s == 0x8005 || s == 0x8006 || s == 0x8007) {
      return err(GatewayError::denied(refusal->message, single_schematic(refusal->headers)));
    }
    // These become an ordinary result carrying the text, so for invoke the call is finished and no
    // failover happens.
    if (s == 0x8002 || s == 0x8003) return text_error_result(refusal->message);
    // The message may itself be a serialized tool result. If it parses and decodes, it is passed
    // on with its structure; if either step fails, the raw message is kept as text rather than
    // lost.
    if (s == 0x8004) {
      auto tree = read_strict_json(refusal->message);
      if (tree.ok()) {
        auto decoded = CallToolResult::from_json(tree.value());
        if (decoded.ok()) return std::move(decoded).value();
      }
      return text_error_result(refusal->message);
    }
    // Other nonzero statuses land here; 0x8010 reads "provider error 0x8010: " followed by the
    // message.
    return text_error_result("provider error " + hex_status(s) + ": " + refusal->message);
  }
  // Not a transport failure: nothing fails over a call its caller ended.
  if (!outcome.ok() && outcome.error().kind == RpcCallError::Kind::Cancelled) {
    return err(GatewayError::other(outcome.error().message()));
  }
  if (!outcome.ok()) {
    GatewayError e = GatewayError::transport(outcome.error().message());
    // The cause only picks the wording of invoke's final message; failover depends on the
    // Transport kind alone. Kinds not listed, and a codec error while encoding, keep the cause
    // that GatewayError::transport set.
    switch (outcome.error().kind) {
      case RpcCallError::Kind::Timeout:
        e.cause = GatewayError::Cause::TimedOut;
        break;
      case RpcCallError::Kind::NoRoute:
      case RpcCallError::Kind::CapabilityDenied:
      case RpcCallError::Kind::TargetLost:
        e.cause = GatewayError::Cause::Gone;
        break;
      case RpcCallError::Kind::Codec:
        if (outcome.error().direction == CodecDirection::Decode) e.cause = GatewayError::Cause::Unreadable;
        break;
      default:
        break;
    }
    return err(std::move(e));
  }
  const RpcResponse& r = outcome.value();
  auto tree = read_strict_json(as_chars(r.body.span()));
  // Reported as Other, so invoke returns it at once instead of repeating on another provider a
  // call that was answered with success.
  if (!tree.ok()) return err(GatewayError::other("decode tool result: " + tree.error().message()));
  auto decoded = CallToolResult::from_json(tree.value());
  if (!decoded.ok()) return err(GatewayError::other("decode tool result: " + decoded.error().message()));
  return std::move(decoded).value();
}

Result<DescribeResponse, GatewayError> shape_describe_outcome(NodeId provider,
                                                              Result<RpcResponse, RpcCallError> outcome) {
  if (std::optional<Refusal> refusal = refusal_of(outcome)) {
    // Only this status is a denial for a describe. Other refusals become transport errors, which
    // let describe fall back to an equivalent provider.
    if (refusal->status == 0x8001) return err(GatewayError::denied(refusal->message));
    if (outcome.ok()) {
      // A refusal that came as a response is rebuilt as a server-status error, so it reads the
      // same as one that came as an error and falls through to the general case below.
      RpcCallError e = RpcCallError::server_status(refusal->status, refusal->message);
      return err(GatewayError::transport(e.message()));
    }
  }
  if (!outcome.ok()) {
    const RpcCallError& e = outcome.error();
    if (e.kind == RpcCallError::Kind::NoRoute) {
      return err(GatewayError::transport("node " + std::to_string(provider) +
                                         " does not serve the describe service (not a bridge provider, or withdrawn)"));
    }
    // In a search, elapsed_ms has already been replaced by the whole time waited; elsewhere it is
    // the budget of the last attempt.
    if (e.kind == RpcCallError::Kind::Timeout) {
      return err(GatewayError::transport("describe on node " + std::to_string(provider) + " timed out after " +
                                         std::to_string(e.elapsed_ms) + "ms"));
    }
    return err(GatewayError::transport(e.message()));
  }
  auto decoded = decode_describe_response(as_chars(outcome.value().body.span()));
  // An unreadable answer is Other, so describe reports it and does not look for a substitute.
  if (!decoded.ok()) return err(GatewayError::other("decode describe response: " + decoded.error().message()));
  return std::move(decoded).value();
}

ZoriGateway::ZoriGateway(std::shared_ptr<MeshLink> link, GatewayOptions options)
    : link_(std::move(link)), options_(options) {}

// Stores the newest fingerprint per tool and provider, replacing an older one. It is computed
// before the lock is taken, which keeps the locked part short.
void ZoriGateway::record_fingerprint(const BridgedToolInfo& tool, NodeId provider) {
  const uint64_t fp = tool_fingerprint(tool);
  std::lock_guard lock(fingerprints_mu_);
  fingerprints_.insert_or_assign(std::pair<std::string, NodeId>(tool.tool_id, provider), fp);
}

std::optional<uint64_t> ZoriGateway::recorded_fingerprint(const std::string& capability, NodeId provider) const {
  std::lock_guard lock(fingerprints_mu_);
  auto it = fingerprints_.find(std::pair<std::string, NodeId>(capability, provider));
  if (it == fingerprints_.end()) return std::nullopt;
  return it->second;
}

// The variant without a search deadline. The timeout applies to each attempt, and the wait for a
// provider to serve again is enabled, so the whole call can last longer than timeout.
asio::awaitable<Result<RpcResponse, RpcCallError>> ZoriGateway::call_provider(NodeId provider, std::string service,
                                                                              SharedBytes body,
                                                                              std::vector<RpcHeader> headers,
                                                                              RetryPredicate retry,
                                                                              Duration timeout,
                                                                              uint64_t cancel_key,
                                                                              std::string* unopened) {
  return call_until(provider, std::move(service), std::move(body), std::move(headers), retry, timeout, cancel_key,
                    unopened, std::nullopt);
}

// Each attempt opens a session, gives the call what the opening left of its budget, and then
// returns, waits for a newer announcement, or pauses and tries again. A set `until` means a
// search: it trims the budgets, turns the wait for a returning provider off, and ends the attempts
// early. `unopened`, if given, ends up describing the session of the last attempt.
asio::awaitable<Result<RpcResponse, RpcCallError>> ZoriGateway::call_until(NodeId provider, std::string service,
                                                                           SharedBytes body,
                                                                           std::vector<RpcHeader> headers,
                                                                           RetryPredicate retry, Duration timeout,
                                                                           uint64_t cancel_key, std::string* unopened,
                                                                           std::optional<Instant> until) {
  Clock& clock = link_->clock();
  // This is what the caller gets if the deadline has already passed before the first attempt.
  RpcCallError last = RpcCallError::no_route(provider, "no attempt made");
  // Whether an attempt of this call found the provider away, and whether
  // the call already waited for it to serve again.
  bool found_away = false;
  std::optional<Instant> serve_wait_ends;
  // The provider's announcement when the call began, then the newest one
  // it was tried again after: a return shows as a newer announcement.
  std::optional<uint64_t> seen_version = until ? std::nullopt : link_->announcement_version(provider);
  for (int attempt = 1; attempt <= kCallAttempts; ++attempt) {
    ZEV_LOG_DEBUG(kLogGateway, "provider call attempt", log_field("provider", provider), log_field("service", service),
                  log_field("attempt", attempt));
    const Instant started = clock.now();
    // What is left of the search's deadline bounds the attempt as a whole.
    Duration budget = timeout;
    if (until) {
      if (started >= *until) break;
      budget = std::min(budget, *until - started);
    }
    // Opening gets at most half the timeout, capped at 5 s, and never more than the budget. With a
    // timeout of 10 s and 3 s left of a search, the budget is 3 s and so is the opening limit; if
    // opening takes 1 s, the call has 2 s.
    auto session = link_->open_session(provider, std::min(half_or(timeout, std::chrono::seconds(5)), budget));
    const Status<std::string> opened = co_await std::move(session);
    // A missing session shows as the call's no-route failure.
    if (unopened) *unopened = opened.ok() ? std::string() : opened.error();
    const Duration spent = clock.now() - started;
    // Opening and calling share one budget. The clamp keeps a slow opening from making the rest
    // negative.
    const Duration remaining = spent >= budget ? Duration::zero() : budget - spent;
    // The call's own deadline, not a timer racing it: the call ends itself
    // (with its CANCEL), and the common case, an answer in time, costs no
    // cancelled timer.
    Result<RpcResponse, RpcCallError> result = err(RpcCallError::timeout(whole_ms(remaining)));
    // With nothing left, no request is sent and the timeout set above stands as this attempt's
    // result.
    if (remaining > Duration::zero()) {
      // Service, body and headers are passed without being moved, because a later attempt needs
      // them again.
      auto call = link_->call(provider, service, body, headers, saturating_add(clock.now(), remaining), cancel_key);
      result = co_await std::move(call);
      // The budget is what timed out, however long the call itself waited.
      if (!result.ok() && result.error().kind == RpcCallError::Kind::Timeout) {
        result = err(RpcCallError::timeout(whole_ms(remaining)));
      }
    }
    // Clears the mark on an answer to a tool call as well as to a describe, so the next search
    // asks this node again.
    if (answered(result)) forget_no_answer(provider);
    // Back but not serving yet: found away earlier in this call, or its
    // announcement (from before a restart) still offers the tool.
    if (!until && not_served(result) &&
        (found_away || (service != kDescribeService && link_->announced_schema(provider, service)))) {
      // Nothing ran: the request is tried again whatever its idempotence,
      // after each newer announcement, until the wait is over.
      if (!serve_wait_ends) serve_wait_ends = saturating_add(clock.now(), std::min(kNotYetServedWait, timeout));
      const Instant now = clock.now();
      // The end of the wait is fixed at the first such answer and is not extended by later ones.
      // Once it has passed, the not-served answer is treated below like other outcomes.
      if (now < *serve_wait_ends) {
        auto waiting = await_served(provider, service, seen_version, *serve_wait_ends - now);
        const std::optional<uint64_t> announced = co_await std::move(waiting);
        if (announced) {
          // Raising the version makes the next wait demand a still newer announcement, so one
          // announcement cannot trigger two tries.
          seen_version = announced;
          // Cancels the loop's increment, so tries made after an announcement do not use up
          // attempts. The loop still ends, because serve_wait_ends bounds them.
          --attempt;
          continue;
        }
      }
    }
    // This includes responses with a nonzero status: a refusal is an answer and is left to the
    // shape functions, not retried.
    if (result.ok()) co_return result;
    if (!retry(result.error())) co_return result;
    last = result.error();
    // From here on, a not-served answer in this call is read as a provider coming back, even if no
    // announcement offers the service at that moment.
    found_away = true;
    // Within a search, a provider no session reached has had what the
    // search gives it: the next search asks again once it announces.
    if (until && !opened.ok()) break;
    // Nor is a pause taken that would end past the search's deadline.
    if (until && saturating_add(clock.now(), kRetryPause) >= *until) break;
    // After the last attempt a pause would only delay the error.
    if (attempt < kCallAttempts) {
      auto pause = link_->pause(kRetryPause);
      co_await std::move(pause);
    }
  }
  co_return err(std::move(last));
}

// Polls at intervals of kRetryPause and returns the number of the newer announcement, or nothing
// once the bound is reached.
asio::awaitable<std::optional<uint64_t>> ZoriGateway::await_served(NodeId provider, std::string service,
                                                                   std::optional<uint64_t> before, Duration bound) {
  Clock& clock = link_->clock();
  const Instant until = saturating_add(clock.now(), bound);
  // Without an earlier version to compare with, whatever announcement is found counts as new.
  auto newer = [&](uint64_t v) { return !before || v > *before; };
  for (;;) {
    // A tool: announced again since, pinning it. The describe: any newer
    // announcement (it serves the describe with its tools).
    if (service == kDescribeService) {
      const std::optional<uint64_t> v = link_->announcement_version(provider);
      if (v && newer(*v)) co_return v;
    } else {
      // The generation is compared with a number that call_until first took from
      // announcement_version, so both have to count the same announcements.
      const std::optional<AnnouncedSchema> pinned = link_->announced_schema(provider, service);
      if (pinned && newer(pinned->generation)) co_return pinned->generation;
    }
    // Checked after the lookup, so an announcement already present is found without a pause and
    // one arriving during the last pause still counts. The wait may overrun its bound by about one
    // pause.
    if (clock.now() >= until) co_return std::nullopt;
    auto pause = link_->pause(kRetryPause);
    co_await std::move(pause);
  }
}

asio::awaitable<Result<CallToolResult, GatewayError>> ZoriGateway::call_tool_on_provider(
    NodeId provider, std::string capability, SharedBytes body, std::vector<RpcHeader> headers,
    RetryPredicate retry, uint64_t cancel_key) {
  // call_timeout is the limit of one attempt, not of the call with its retries.
  auto call = call_provider(provider, std::move(capability), std::move(body), std::move(headers), retry,
                            options_.call_timeout, cancel_key);
  Result<RpcResponse, RpcCallError> outcome = co_await std::move(call);
  co_return shape_call_outcome(std::move(outcome));
}

asio::awaitable<Result<DescribeResponse, GatewayError>> ZoriGateway::describe_provider(
    NodeId provider, std::optional<std::string> tool_id) {
  return describe_until(provider, std::move(tool_id), std::nullopt);
}

asio::awaitable<Result<DescribeResponse, GatewayError>> ZoriGateway::describe_in_search(NodeId provider,
                                                                                        Instant until) {
  // No tool id is given, so the node is asked for its tools as a whole. The deadline belongs to
  // the search and is the same for the nodes it asks.
  return describe_until(provider, std::nullopt, until);
}

asio::awaitable<Result<DescribeResponse, GatewayError>> ZoriGateway::describe_until(
    NodeId provider, std::optional<std::string> tool_id, std::optional<Instant> until) {
  auto text = describe_request_body(tool_id);
  if (!text.ok()) co_return err(GatewayError::other("encode describe request: " + text.error()));
  SharedBytes body = SharedBytes::copy_of(as_bytes(text.value()));
  // call_until writes to this through a pointer. It lives in this coroutine's frame and so stays
  // valid across the await.
  std::string unopened;
  const Instant started = link_->clock().now();
  // A describe changes nothing at the provider, so it may be repeated after a timeout. Its cancel
  // key is 0, which cancel() ignores.
  auto call = call_until(provider, std::string(kDescribeService), std::move(body), {}, retry_transient,
                         kDescribeTimeout, 0, &unopened, until);
  Result<RpcResponse, RpcCallError> outcome = co_await std::move(call);
  if (answered(outcome)) note_answered(provider);
  if (!outcome.ok() && unanswered(outcome.error(), unopened)) {
    const Instant ended = link_->clock().now();
    const Duration waited = ended > started ? ended - started : Duration::zero();
    // The next search will skip this node until its announcement changes. Describes made outside a
    // search leave such marks too.
    note_no_answer(provider, waited);
    const RpcCallError& e = outcome.error();
    // It serves the describe but did not answer: not "does not serve".
    if (e.kind == RpcCallError::Kind::NoRoute) {
      co_return err(GatewayError::transport("node " + std::to_string(provider) +
                                            " did not answer a describe (no session reached it: " + unopened + ")"));
    }
    // Only timeouts get past this point; shape_describe_outcome words them.
    if (e.kind != RpcCallError::Kind::Timeout) {
      co_return err(GatewayError::transport("node " + std::to_string(provider) + " did not answer a describe (" +
                                            e.message() + ")"));
    }
    // How long it was waited for in all, not one attempt's budget.
    if (until) outcome = err(RpcCallError::timeout(whole_ms(waited)));
  }
  co_return shape_describe_outcome(provider, std::move(outcome));
}

size_t ZoriGateway::no_answer_marks() const {
  std::lock_guard lock(no_answer_mu_);
  return no_answer_.size();
}

bool ZoriGateway::answered_before(NodeId provider) const {
  std::lock_guard lock(no_answer_mu_);
  return answered_.contains(provider);
}

// Used for ordering only: search asks nodes noted here before the others.
void ZoriGateway::note_answered(NodeId provider) {
  std::lock_guard lock(no_answer_mu_);
  (void)answered_.put(provider, true);
}

void ZoriGateway::note_no_answer(NodeId provider, Duration waited) {
  // Read before the lock is taken, so the link is not called with the mutex held. If the node has
  // no announcement, the empty value is stored and its first announcement will then differ from
  // it.
  const std::optional<uint64_t> version = link_->announcement_version(provider);
  const Instant now = link_->clock().now();
  std::lock_guard lock(no_answer_mu_);
  // Full: the newest silent provider goes unmarked rather than displacing
  // one marked before (the search's deadline bounds what it costs).
  if (no_answer_.size() >= kNoAnswerMarks && !no_answer_.contains(provider)) return;
  no_answer_.insert_or_assign(provider, NoAnswer{now, waited, version});
}

void ZoriGateway::forget_no_answer(NodeId provider) {
  std::lock_guard lock(no_answer_mu_);
  no_answer_.erase(provider);
}

// Returns why a search should skip this node, or nothing if it may be asked. A mark that has run
// out is removed on the way.
std::optional<std::string> ZoriGateway::held_back(NodeId provider, Instant now) {
  {
    // Marks are rare: most providers cost no look at the fold.
    std::lock_guard lock(no_answer_mu_);
    if (!no_answer_.contains(provider)) return std::nullopt;
  }
  const std::optional<uint64_t> version = link_->announcement_version(provider);
  std::lock_guard lock(no_answer_mu_);
  // The lock was released while the link was asked, so the mark may have been erased or replaced
  // meanwhile and must be looked up again.
  auto it = no_answer_.find(provider);
  if (it == no_answer_.end()) return std::nullopt;
  // Tests for inequality, not for a higher number: a version that disappeared or started over also
  // ends the mark.
  if (it->second.version != version) {
    no_answer_.erase(it);
    return std::nullopt;
  }
  // now was taken when the search began, and a describe running alongside may have set the mark
  // later; the clamp then reports 0 ms.
  const Duration ago = now > it->second.at ? now - it->second.at : Duration::zero();
  return "node " + std::to_string(provider) + " did not answer a describe " + std::to_string(whole_ms(ago)) +
         "ms ago (waited for " + std::to_string(whole_ms(it->second.waited)) +
         "ms); it is not asked again until it announces again";
}

// `held` must be sorted ascending for the binary search; search sorts its list just before. Marks
// of nodes no longer in it are dropped, which frees their places, and an empty list clears all
// marks.
void ZoriGateway::keep_no_answer_marks(const std::vector<NodeId>& held) {
  std::lock_guard lock(no_answer_mu_);
  std::erase_if(no_answer_, [&](const auto& m) { return !std::binary_search(held.begin(), held.end(), m.first); });
}

// Finds other nodes whose tool may stand in for the failed one. The result is empty unless the
// option allows it and a fingerprint of the failed provider's tool was recorded earlier, since
// there is otherwise nothing to compare with.
asio::awaitable<std::vector<ProviderTool>> ZoriGateway::equivalent_providers(std::string capability,
                                                                               NodeId failed) {
  std::vector<ProviderTool> accepted;
  if (!options_.trust_equivalent_providers) co_return accepted;
  const std::optional<uint64_t> recorded = recorded_fingerprint(capability, failed);
  if (!recorded) co_return accepted;
  std::vector<NodeId> nodes = link_->nodes_with_tag(capability);
  nodes.erase(std::remove(nodes.begin(), nodes.end(), failed), nodes.end());
  std::sort(nodes.begin(), nodes.end());
  // Asked one after another in ascending node order, so a silent candidate holds up those behind
  // it, and the accepted list has the lowest node first.
  for (NodeId node : nodes) {
    auto call = describe_provider(node, capability);
    Result<DescribeResponse, GatewayError> described = co_await std::move(call);
    if (!described.ok()) continue;
    auto& tools = described.value().tools;
    auto it = std::find_if(tools.begin(), tools.end(), [&](const BridgedToolInfo& t) { return t.tool_id == capability; });
    if (it == tools.end()) continue;
    // Both tests are needed: the tool must allow substitution, and its fresh description must
    // match the fingerprint recorded for the failed provider.
    if (!substitutable(*it) || tool_fingerprint(*it) != *recorded) continue;
    accepted.push_back(ProviderTool{node, std::move(*it)});
  }
  co_return accepted;
}

std::optional<DescribedCapability> ZoriGateway::reuse_describe(const CapabilityRef& cap,
                                                               const AnnouncedSchema& pinned) {
  std::optional<VerifiedDescribe> kept = verified_.get(cap.to_string());
  // A kept describe is valid only for the announcement it was checked against. After a different
  // one it is passed over and the provider is asked again.
  if (!kept || kept->pinned != pinned) return std::nullopt;
  return std::move(kept->described);
}

// Each early return only means that nothing is kept; describe returns its answer either way. The
// cheap comparison comes first and the hashing last.
void ZoriGateway::keep_describe(const CapabilityRef& cap, const AnnouncedSchema& pinned,
                                const std::string& claimed_hash, const DescribedCapability& described) {
  if (claimed_hash != pinned.schema_hash) return;
  auto input = to_json_text(described.input_schema);
  if (!input.ok()) return;
  // The limit applies to the JSON text of both schemas together, so a large output schema can also
  // keep an entry out.
  size_t bytes = input.value().size();
  if (described.output_schema) {
    auto output = to_json_text(*described.output_schema);
    if (!output.ok()) return;
    bytes += output.value().size();
  }
  if (bytes > kVerifiedDescribeSchemaBytes) return;
  // The provider's own hash is only a claim: the schema must hash to what
  // its announcement pins.
  if (schema_digest(described.input_schema) != pinned.schema_hash) return;
  verified_.put(cap.to_string(), VerifiedDescribe{pinned, described});
}

asio::awaitable<Result<DescribedCapability, GatewayError>> ZoriGateway::describe(CapabilityRef cap) {
  Result<NodeId, std::string> provider = parse_provider_id(cap.provider);
  if (!provider.ok()) co_return err(GatewayError::not_found(provider.error()));
  // Read before the request goes out. If a newer announcement arrives during the wait, the entry
  // is stored under the older one and will not match at the next lookup.
  const std::optional<AnnouncedSchema> pinned = link_->announced_schema(provider.value(), cap.capability);
  if (pinned) {
    if (std::optional<DescribedCapability> reused = reuse_describe(cap, *pinned)) co_return std::move(*reused);
  }
  auto call = describe_provider(provider.value(), cap.capability);
  Result<DescribeResponse, GatewayError> described = co_await std::move(call);
  if (described.ok()) {
    auto& tools = described.value().tools;
    auto it = std::find_if(tools.begin(), tools.end(),
                           [&](const BridgedToolInfo& t) { return t.tool_id == cap.capability; });
    if (it == tools.end()) co_return err(GatewayError::not_found(cap.to_string()));
    // Has to happen before the tool is moved from below. It is also what later allows a substitute
    // for this provider.
    record_fingerprint(*it, provider.value());
    if (!pinned) co_return DescribedCapability::from_bridged(cap.provider, cap.capability, std::move(*it));
    // Copied now, because the next line moves the tool away.
    const std::string claimed = it->schema_hash;
    DescribedCapability d = DescribedCapability::from_bridged(cap.provider, cap.capability, std::move(*it));
    keep_describe(cap, *pinned, claimed, d);
    co_return d;
  }
  // Denials and undecodable answers are final; only a provider that could not be used leads to the
  // search for substitutes.
  if (described.error().kind != GatewayError::Kind::Transport) co_return err(std::move(described).error());
  const std::string primary = described.error().text;
  auto find = equivalent_providers(cap.capability, provider.value());
  std::vector<ProviderTool> candidates = co_await std::move(find);
  if (!candidates.empty()) {
    // The description comes from the lowest-numbered substitute but carries the provider that was
    // asked for, so a later invoke still tries that one first. It is not kept for reuse.
    co_return DescribedCapability::from_bridged(cap.provider, cap.capability, std::move(candidates.front().tool));
  }
  co_return err(GatewayError::transport("no reachable provider for `" + cap.to_string() + "` (" + primary + ")"));
}

asio::awaitable<Result<CallToolResult, GatewayError>> ZoriGateway::invoke(CapabilityRef cap, JsonValue arguments,
                                                                          std::optional<std::string> quote,
                                                                          std::optional<std::string> quote_sig,
                                                                          bool non_idempotent,
                                                                          uint64_t cancel_key) {
  Result<NodeId, std::string> provider = parse_provider_id(cap.provider);
  if (!provider.ok()) co_return err(GatewayError::not_found(provider.error()));
  // Arguments are encoded before anything is sent, so a value that cannot be encoded fails without
  // contacting a provider.
  auto text = to_json_text(arguments);
  if (!text.ok()) co_return err(GatewayError::other("encode arguments: " + text.error().message()));
  std::vector<RpcHeader> headers;
  if (quote) {
    headers.push_back(RpcHeader{"zez-payment-quote", Bytes(quote->begin(), quote->end())});
    // A signature is sent only along with its quote; one given alone is ignored.
    if (quote_sig) headers.push_back(RpcHeader{"zez-payment-quote-sig", Bytes(quote_sig->begin(), quote_sig->end())});
  }
  // A request over one packet would fail every attempt as unreachable; say
  // what is too large instead, before anything is sent.
  const size_t event_size = request_event_size(cap.capability, headers, text.value().size());
  if (event_size > kRpcEventBudget) {
    co_return err(GatewayError::other("the arguments make a request of " + std::to_string(event_size) +
                                      " bytes, over the " + std::to_string(kRpcEventBudget) +
                                      "-byte limit of one mesh RPC request; nothing was sent"));
  }
  const SharedBytes body = SharedBytes::copy_of(as_bytes(text.value()));
  const RetryPredicate retry = non_idempotent ? retry_undelivered_only : retry_transient;
  // A placeholder; both branches below assign the real result.
  Result<CallToolResult, GatewayError> result = err(GatewayError::other(""));
  if (std::optional<std::string> why = link_->unreachable(provider.value())) {
    // Nothing leads to it (a search names it gone): no attempt waits on it.
    GatewayError e = GatewayError::transport(std::move(*why));
    // Built as a transport error so that it takes the same path to equivalent providers as a
    // failed call.
    e.cause = GatewayError::Cause::Gone;
    result = err(std::move(e));
  } else {
    auto first = call_tool_on_provider(provider.value(), cap.capability, body, headers, retry, cancel_key);
    result = co_await std::move(first);
  }
  // Success, denial and cancellation end here. The lines below deal only with a provider that
  // failed in transport.
  if (result.ok() || result.error().kind != GatewayError::Kind::Transport) co_return result;
  const std::string primary = result.error().text;
  const GatewayError::Cause cause = result.error().cause;
  auto find = equivalent_providers(cap.capability, provider.value());
  std::vector<ProviderTool> candidates = co_await std::move(find);
  for (const ProviderTool& c : candidates) {
    // The same cancel key goes to each provider in turn, so one cancel() can reach whichever call
    // is running. A cancelled call yields Other, which also ends this loop.
    auto next = call_tool_on_provider(c.provider, cap.capability, body, headers, retry, cancel_key);
    Result<CallToolResult, GatewayError> r = co_await std::move(next);
    if (r.ok() || r.error().kind != GatewayError::Kind::Transport) co_return r;
  }
  std::string what;
  // The wording follows the first provider's failure, not those of the substitutes: if it timed
  // out and a substitute was gone, the message says "timed out".
  switch (cause) {
    case GatewayError::Cause::TimedOut:
      what = "timed out";
      break;
    case GatewayError::Cause::Gone:
      what = "are gone (no session, or the service withdrawn)";
      break;
    case GatewayError::Cause::Unreadable:
      what = "sent a reply that could not be read";
      break;
    case GatewayError::Cause::Unreachable:
      what = "are unreachable";
      break;
  }
  GatewayError e =
      GatewayError::transport("all providers for `" + cap.to_string() + "` " + what + " (primary: " + primary + ")");
  e.cause = cause;
  co_return err(std::move(e));
}

void ZoriGateway::cancel(uint64_t cancel_key) {
  // 0 stands for a call without a key, as the describes use it.
  if (cancel_key != 0) link_->cancel(cancel_key);
}

// Nodes that are gone or marked silent are reported as missed without being asked; the rest are
// described in parallel under one deadline. A failing node costs its own rows only, never the
// whole search.
asio::awaitable<SearchOutcome> ZoriGateway::search(std::string query) {
  std::vector<NodeId> nodes;
  SearchOutcome outcome;
  std::vector<NodeId> bridges = link_->nodes_with_tag(std::string(kBridgeTag));
  std::sort(bridges.begin(), bridges.end());
  // Needs the sorted list, so it must follow the sort.
  keep_no_answer_marks(bridges);
  Clock& clock = link_->clock();
  const Instant now = clock.now();
  const Instant until = saturating_add(now, kSearchDeadline);
  for (NodeId n : bridges) {
    // Checked before the silence marks, so a node that is gone is reported as gone even if it was
    // also marked.
    if (std::optional<std::string> why = link_->gone(n)) {
      // A withdrawn route ends a mark: what comes back is asked afresh.
      forget_no_answer(n);
      GatewayError e = GatewayError::transport(std::move(*why));
      e.cause = GatewayError::Cause::Gone;
      outcome.missed.push_back(SearchMiss{n, std::move(e)});
      continue;
    }
    // It did not answer before: named, not waited on again.
    if (std::optional<std::string> why = held_back(n, now)) {
      outcome.missed.push_back(SearchMiss{n, GatewayError::transport(std::move(*why))});
      continue;
    }
    nodes.push_back(n);
  }
  // Those that answered before go first: silent newcomers, however many,
  // cannot push them past the deadline.
  std::stable_partition(nodes.begin(), nodes.end(), [&](NodeId n) { return answered_before(n); });
  // Takes the list only after the partition, because result i must belong to nodes[i].
  DescribeEach describe_one{this, &nodes, until};
  SearchTimeLeft time_left{&clock, until};
  auto gather = gather_while<Result<DescribeResponse, GatewayError>>(nodes.size(), kSearchInFlight,
                                                                      std::move(describe_one), time_left);
  // One slot per node, in the order of nodes; an empty slot means its describe was never started.
  std::vector<std::optional<Result<DescribeResponse, GatewayError>>> described = co_await std::move(gather);
  std::vector<ProviderTool> pairs;
  // Sorting indices leaves nodes and described aligned. If 2, 5, 7 and 9 are asked and only 7
  // answered before, the asking order is 7, 2, 5, 9 and in_order becomes 1, 2, 0, 3, which gives
  // rows for 2, 5, 7, 9.
  std::vector<size_t> in_order(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) in_order[i] = i;
  // Rows keep the node order, whichever was asked first.
  std::sort(in_order.begin(), in_order.end(), [&](size_t a, size_t b) { return nodes[a] < nodes[b]; });
  for (size_t i : in_order) {
    if (!described[i]) {
      // Not asked, so not marked: the next search asks it.
      outcome.missed.push_back(SearchMiss{
          nodes[i], GatewayError::transport("node " + std::to_string(nodes[i]) + " was not asked: the search's " +
                                            std::to_string(whole_ms(kSearchDeadline)) +
                                            "ms ran out before its turn")});
      continue;
    }
    if (!described[i]->ok()) {
      outcome.missed.push_back(SearchMiss{nodes[i], std::move(*described[i]).error()});
      continue;
    }
    for (BridgedToolInfo& t : described[i]->value().tools) {
      // Recorded before the move on the next line empties the tool. This is how a search prepares
      // the failover of later calls.
      record_fingerprint(t, nodes[i]);
      pairs.push_back(ProviderTool{nodes[i], std::move(t)});
    }
  }
  // Misses were added in two rounds, skipped nodes first and then unasked or failed ones; sorting
  // merges them into one list by node.
  std::stable_sort(outcome.missed.begin(), outcome.missed.end(),
                   [](const SearchMiss& a, const SearchMiss& b) { return a.provider < b.provider; });
  // Grouping uses the same option that permits failover, and the query is applied to the grouped
  // capabilities, not to single tools.
  outcome.rows = matching_summaries(group_capabilities(pairs, options_.trust_equivalent_providers), query);
  co_return outcome;
}

}  // namespace zev::mcp
