/*
 * Answers control requests given as JSON text and serves two mesh services on members and floors.
 * `observation_operation` picks an operation by name; each forwarding operation decodes its signed
 * request, answers in place when it names this node, and otherwise fills a `ForwardJob` that
 * `run_forward` drives on the runtime while the calling thread blocks. The two RPC handlers are
 * the far end of the members and org floor forwards and share `answer_here` and `apply_here` with
 * the in-place path. Operations and handlers hold the node weakly and lock it per request, so a
 * node that has gone away yields a draining or shutting-down reply.
 */
#include "sdk/enrollment/node_observations.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/control/channel_link.h"
#include "core/enrollment/invite_args.h"
#include "core/identity/identity_prover.h"
#include "core/org/authority_directory.h"
#include "core/org/org_floor_service.h"
#include "core/rpc/call_rpc.h"
#include "core/rpc/rpc_event.h"
#include "core/rpc/rpc_node_state.h"
#include "core/rpc/rpc_reply.h"
#include "core/subnet/floor_readback_service.h"
#include "core/subnet/floor_status_answer.h"
#include "core/zori/node.h"
#include "core/zori/peer_addr.h"
#include "core/zori/peer_session.h"
#include "core/zori/session_tables.h"
#include "core/zori/subnet_host.h"
#include "wire/stream.h"
#include "core/zori/subnet_error.h"
#include "platform/hex.h"
#include "platform/runtime.h"
#include "platform/timeout.h"
#include "platform/xxh3.h"

namespace zev {

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using nlohmann::json;

// The handlers below send this status with their refusal text, and the subnet floor forward
// compares against it to tell a verifier's refusal from a call that failed.
constexpr uint16_t kRefusedStatus = static_cast<uint16_t>(RpcStatus::BuiltinRefused);
constexpr const char* kDrainingText = "node is draining";

std::string error_reply(const std::string& text) { return json{{"error", text}}.dump(); }
std::string one_member(const char* key, const std::string& text) { return json{{key, text}}.dump(); }

// A wall clock before its epoch gives 0; a plain cast would wrap to a huge number and make each
// admission look expired. Forward deadlines use `clock().now()` instead.
uint64_t wall_seconds(const ZoriNode& node) {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(node.clock().wall_now().time_since_epoch()).count();
  return secs > 0 ? static_cast<uint64_t>(secs) : 0;
}

// With exceptions turned off, broken text parses to a discarded value, which is not an object.
// Broken text, arrays and scalars therefore all become `{}`, and callers meet them as missing
// members.
json parse_object(const std::string& request) {
  json j = json::parse(request, nullptr, false);
  return j.is_object() ? j : json::object();
}

std::optional<std::string> string_member(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A missing member, one that is not a string and one that does not decode all give nothing. The
// length is not checked, so callers that need a key compare it with 32 themselves.
std::optional<Bytes> hex_member(const json& j, const char* key) {
  auto text = string_member(j, key);
  if (!text) return std::nullopt;
  auto bytes = hex_decode(*text);
  if (!bytes) return std::nullopt;
  return std::move(bytes).value();
}

// Where to reach the target when no session exists: both members parse, or
// no contact at all.
struct Contact {
  SocketAddr addr;
  ByteArray<32> noise_key{};
};

// An unusable contact is not an error in itself: a forward over an existing session never looks at
// it, and `forward_steps` complains only when it has to connect.
std::optional<Contact> contact_of(const json& j) {
  auto addr_text = string_member(j, "addr");
  auto key = hex_member(j, "noise_pubkey");
  // The size test has to come before the copy below, which writes into a fixed array of 32 bytes.
  if (!addr_text || !key || key->size() != 32) return std::nullopt;
  auto addr = SocketAddr::parse(*addr_text);
  if (!addr) return std::nullopt;
  Contact c;
  c.addr = *addr;
  std::copy(key->begin(), key->end(), c.noise_key.begin());
  return c;
}

std::string peer_node_text(NodeId id) {
  // The text takes 19 bytes: "0x", 16 zero-padded digits and the terminator. Id 0x2a gives
  // "0x000000000000002a".
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%016" PRIx64, static_cast<uint64_t>(id));
  return buf;
}

// What the org members' floors here say of one inventory entry.
json standing_entry(const EntityId& subject, const json& entry, const FloorMap& floors, const OrgId& org) {
  const uint32_t floor = floor_of(floors, org, subject);
  std::string standing = "unknown_generation";
  auto gen = entry.find("approved_generation");
  // A negative number must be kept from the unsigned read below, where -1 would turn into the
  // largest value and pass any floor. With a floor of 5, generation 5 is admissible, 4 is revoked,
  // and -1, 5.0 or "5" stay unknown.
  if (gen != entry.end() && gen->is_number_integer() && (gen->is_number_unsigned() || gen->get<int64_t>() >= 0)) {
    standing = gen->get<uint64_t>() >= floor ? "admissible_here" : "revoked_here";
  }
  return json{{"floor_here", floor}, {"standing", standing}, {"subject", hex_encode(subject.span())}};
}

// One forward's answer: the reply's only member and its text.
struct ForwardAnswer {
  // Becomes the reply's member name unchanged: "no_answer", "refused", "observation" or
  // "attestation".
  std::string key;
  std::string text;
};

enum class ForwardKind : uint8_t { Members, OrgFloor, SubnetFloor };

// Owns what the forward's coroutine needs, including a strong reference that keeps the node alive
// while the job runs. Which payload counts depends on `kind`: `body` for members and org floor,
// `floor_request` for subnet floor.
struct ForwardJob {
  std::shared_ptr<ZoriNode> node;
  ForwardKind kind = ForwardKind::Members;
  EntityId target;
  std::optional<Contact> contact;
  Bytes body;  // members: the request's wire form; org floor: its encoding
  // Must be set when `kind` is `SubnetFloor`, because `forward_steps` dereferences it without a
  // test.
  std::optional<FloorStatusRequest> floor_request;
  Instant deadline{};
};

ForwardAnswer no_answer(std::string text) { return {"no_answer", std::move(text)}; }

// The service a members or org floor forward calls.
std::string forward_service(ForwardKind kind) {
  return std::string(kind == ForwardKind::Members ? kMembersObserveService : kOrgFloorApplyService);
}

// The answer to a members or org floor call, as the reply member names it.
ForwardAnswer called_answer(ForwardKind kind, const Result<RpcResponse, RpcCallError>& called) {
  if (!called.ok()) return no_answer(called.error().message());
  const ByteSpan reply = called->body.span();
  if (kind == ForwardKind::Members) {
    auto decoded = MembersAttestation::decode(reply);
    if (!decoded.ok()) return no_answer(decoded.error());
    return ForwardAnswer{"observation", hex_encode(decoded->to_wire())};
  }
  auto decoded = OrgFloorAttestation::decode(reply);
  if (!decoded.ok()) return no_answer(decoded.error());
  return ForwardAnswer{"attestation", hex_encode(decoded->to_wire())};
}

// Goes through session, entity proof and call in that order, and the first failure ends the
// forward as "no_answer". The peer id is derived from the target entity, so all three steps
// address the same node.
asio::awaitable<ForwardAnswer> forward_steps(ForwardJob job) {
  const NodeId peer = job.target.node_id();
  if (!job.node->sessions().session_of(peer)) {
    if (!job.contact) {
      co_return no_answer(job.kind == ForwardKind::SubnetFloor ? "no session to the verifier and no contact"
                                                               : "no session to that node and no contact");
    }
    auto connecting = job.node->connect_via(PeerAddr::udp(job.contact->addr), job.contact->noise_key, peer);
    Result<NodeId, AdapterError> connected = co_await std::move(connecting);
    if (!connected.ok()) co_return no_answer(connected.error().message());
  }
  // The target answers only a caller whose entity it has verified: once a
  // session is enough.
  auto proving = prove_entity_once(*job.node, peer);
  Status<AdapterError> proven = co_await std::move(proving);
  if (!proven.ok()) co_return no_answer(proven.error().message());
  if (job.kind == ForwardKind::SubnetFloor) {
    // The fetch takes a duration, not an instant, so time already spent connecting and proving is
    // taken off: with a 10 s wait of which 3 s are gone, it gets 7 s.
    const Duration budget = job.deadline - job.node->clock().now();
    auto fetching = fetch_subnet_floor(budget, peer, job.node, *job.floor_request);
    Result<FloorStatusAttestation, SubnetFloorFetchError> fetched = co_await std::move(fetching);
    if (fetched.ok()) co_return ForwardAnswer{"attestation", hex_encode(fetched->encode())};
    const SubnetFloorFetchError& e = fetched.error();
    // Only the refused status counts as the verifier's own decision, and its text is passed on
    // untouched. Other statuses and failures say nothing about the floor and fall through to
    // "no_answer".
    if (e.kind == SubnetFloorFetchError::Kind::Call && e.call.kind == RpcCallError::Kind::ServerStatus &&
        e.call.status == kRefusedStatus) {
      co_return ForwardAnswer{"refused", e.call.text};
    }
    co_return no_answer(e.message());
  }
  RpcCallOptions options;
  options.deadline = job.deadline;
  auto calling = call_rpc(job.node, peer, forward_service(job.kind), SharedBytes::copy_of(job.body),
                          std::move(options));
  Result<RpcResponse, RpcCallError> called = co_await std::move(calling);
  co_return called_answer(job.kind, called);
}

// Whether the call is the forward's only step: a session to the target on
// which this node's entity is proven and the reply channel is subscribed.
// Then the call's own deadline bounds everything that can wait.
bool only_the_call_waits(ZoriNode& node, ForwardKind kind, NodeId peer) {
  // A subnet floor goes through `fetch_subnet_floor` rather than a single `call_rpc`, so it takes
  // the bounded route even when a session exists.
  if (kind == ForwardKind::SubnetFloor) return false;
  std::shared_ptr<PeerSession> session = node.sessions().session_of(peer);
  if (!session) return false;
  // The proof is recorded with the session id it was made on. After a reconnect the ids differ,
  // the proof has to be made again, and the forward falls back to the bounded route.
  if (node.prover_tables()->proven_verifiers.get(peer) != session->session_id()) return false;
  const std::string service = forward_service(kind);
  // The lookup uses the hash of the service name together with the name, which must be the same
  // string `call_only` passes to `call_rpc`.
  return node.rpc().subscriptions.contains(peer, xxh3_64(as_bytes(service)), service);
}

// The call alone, bounded by its deadline; its timeout answers as the
// bounded forward's does.
asio::awaitable<ForwardAnswer> call_only(ForwardJob job) {
  RpcCallOptions options;
  options.deadline = job.deadline;
  const NodeId peer = job.target.node_id();
  const ForwardKind kind = job.kind;
  auto calling = call_rpc(std::move(job.node), peer, forward_service(kind), SharedBytes::copy_of(job.body),
                          std::move(options));
  Result<RpcResponse, RpcCallError> called = co_await std::move(calling);
  if (!called.ok() && called.error().kind == RpcCallError::Kind::Timeout) co_return no_answer("timed out");
  co_return called_answer(kind, called);
}

// The whole forward, the session's opening included, under one limit.
asio::awaitable<ForwardAnswer> bounded_forward(ForwardJob job) {
  // The clock and the deadline are taken out first, because moving the job into `forward_steps`
  // leaves `job.node` empty here.
  Clock& clock = job.node->clock();
  const Instant deadline = job.deadline;
  auto steps = forward_steps(std::move(job));
  auto bounded = with_deadline(clock, std::optional<Instant>(deadline), std::move(steps));
  Result<ForwardAnswer, TimedOut> done = co_await std::move(bounded);
  if (!done.ok()) co_return no_answer("timed out");
  co_return std::move(done).value();
}

// Runs one forward to its end on the runtime and blocks the caller meanwhile. Each way out is a
// reply with a single member, so a forward that could not even start still reads as "no_answer".
std::string run_forward(NodeObservations& o, ForwardJob job) {
  if (!o.runtime) return one_member("no_answer", kDrainingText);
  // With `wait_ms` 0 the deadline is the moment it was computed, so the forward ends here without
  // starting a task.
  if (job.node->clock().now() >= job.deadline) return one_member("no_answer", "timed out");
  // A timer raced against the steps costs a task and its wake-ups on every
  // forward; it is needed only while a step other than the call can wait.
  const bool direct = only_the_call_waits(*job.node, job.kind, job.target.node_id());
  // `direct` is settled before this point because the job moves into the closure. The closure then
  // moves it on into the coroutine, so it can run only once.
  auto done = o.runtime->block_on([job = std::move(job), direct]() mutable {
    return direct ? call_only(std::move(job)) : bounded_forward(std::move(job));
  });
  if (!done.ok()) return one_member("no_answer", kDrainingText);
  return one_member(done->key.c_str(), done->text);
}

// Counted from when the operation reads the clock, so connecting and proving use up the same wait
// as the call. A `wait_ms` of 60000 is cut to 20000 and gives a deadline 20 s away.
Instant deadline_of(const ZoriNode& node, const std::string& request) {
  return node.clock().now() + std::chrono::milliseconds(observation_wait_ms(request));
}

// The result only borrows: it points into `node`, `admitted` and the snapshot. `floors` is an
// out-parameter so that the caller owns the snapshot `in.floors` points to; a local here would
// leave that pointer dangling. Without an authority, `org` and `floors` keep their defaults.
MembersAnswerInput answer_input(ZoriNode& node, const std::vector<SubnetAdmissionRecord>& admitted,
                                const std::shared_ptr<const NodeAuthority>& authority, SharedFloorMap& floors,
                                ByteSpan request, uint64_t now) {
  MembersAnswerInput in;
  in.request = request;
  in.identity = node.keypair().get();
  in.authorities = &node.subnet_state()->authorities;
  in.admitted = &admitted;
  if (authority) {
    in.org = authority->config.owner_org;
    floors = authority->store->floors_snapshot();
    in.floors = floors.get();
  }
  in.now = now;
  return in;
}

// The locals keep the borrowed input alive until the answer is made. One `now` both filters the
// admissions and goes into the answer, so an admission cannot be judged at one second and reported
// at another.
Result<MembersAttestation, std::string> answer_here(ZoriNode& node, ByteSpan request) {
  const uint64_t now = wall_seconds(node);
  const std::vector<SubnetAdmissionRecord> admitted = collect_subnet_admissions(node, now);
  const std::shared_ptr<const NodeAuthority> authority = node.installed_authority();
  SharedFloorMap floors;
  return answer_members_request(answer_input(node, admitted, authority, floors, request, now));
}

// The weak pointer lets the node be destroyed while the service is still registered. The answer is
// made without suspending, so the strong reference lasts only for the one request.
class MembersObserveHandler final : public RpcHandler {
 public:
  explicit MembersObserveHandler(std::weak_ptr<ZoriNode> node) : node_(std::move(node)) {}

  asio::awaitable<RpcHandlerResult> handle(RpcRequest request, RpcCallContext) override {
    auto node = node_.lock();
    if (!node) co_return rpc_reply(kRefusedStatus, "members refused: node is shutting down");
    auto answered = answer_here(*node, request.body.span());
    if (!answered.ok()) co_return rpc_reply(kRefusedStatus, "members refused: " + answered.error());
    const Bytes wire = answered->to_wire();
    co_return rpc_reply(0, ByteSpan(wire));
  }

 private:
  std::weak_ptr<ZoriNode> node_;
};

// Takes the identity and authority rather than the node, so it can run on a pool thread after the
// handler has let the node go. Errors are reduced to their text, which the handler prefixes and
// the in-place path returns as "refused".
Result<OrgFloorAttestation, std::string> apply_here(const EntityKeypairHandle& identity,
                                                    const std::shared_ptr<const NodeAuthority>& authority,
                                                    const Bytes& request, uint64_t now) {
  OrgFloorApplyInput in;
  in.request = request;
  in.identity = identity.get();
  in.authority = authority.get();
  in.now = now;
  auto applied = apply_org_floor_request(in);
  if (!applied.ok()) return err(applied.error().message());
  return std::move(applied).value();
}

// Not a coroutine: the job's captures are made in an ordinary frame.
asio::awaitable<Result<Result<OrgFloorAttestation, std::string>, JoinError>> apply_on_pool(
    Runtime& runtime, EntityKeypairHandle identity, std::shared_ptr<const NodeAuthority> authority, Bytes request,
    uint64_t now) {
  // The closure owns its data because it runs on another thread after this function has returned.
  return runtime.spawn_blocking([identity = std::move(identity), authority = std::move(authority),
                                 request = std::move(request), now] {
    return apply_here(identity, authority, request, now);
  });
}

// Applying a floor may block on the store's file work, so the handler hands it to the blocking
// pool and awaits the result instead of holding up a runtime worker.
class OrgFloorApplyHandler final : public RpcHandler {
 public:
  explicit OrgFloorApplyHandler(std::weak_ptr<ZoriNode> node) : node_(std::move(node)) {}

  asio::awaitable<RpcHandlerResult> handle(RpcRequest request, RpcCallContext) override {
    EntityKeypairHandle identity;
    std::shared_ptr<const NodeAuthority> authority;
    uint64_t now = 0;
    {
      // The strong reference ends with this block. Only the keypair and the authority are carried
      // across the wait below, which therefore does not keep the node alive.
      auto node = node_.lock();
      if (!node) co_return rpc_reply(kRefusedStatus, "org floor refused: node is shutting down");
      identity = node->keypair();
      authority = node->installed_authority();
      now = wall_seconds(*node);
    }
    Runtime* runtime = Runtime::current();
    if (!runtime) co_return rpc_reply(kRefusedStatus, "org floor refused: org floor task failed");
    Bytes body(request.body.span().begin(), request.body.span().end());
    auto pending = apply_on_pool(*runtime, std::move(identity), std::move(authority), std::move(body), now);
    auto done = co_await std::move(pending);
    // There are two layers of result: the outer one says whether the pool task finished, the inner
    // one whether the floor was applied. The outer must be tested first, since the inner exists
    // only when it is ok.
    if (!done.ok()) co_return rpc_reply(kRefusedStatus, "org floor refused: org floor task failed");
    if (!done->ok()) co_return rpc_reply(kRefusedStatus, "org floor refused: " + done->error());
    const Bytes wire = (*done)->to_wire();
    co_return rpc_reply(0, ByteSpan(wire));
  }

 private:
  std::weak_ptr<ZoriNode> node_;
};

}  // namespace

uint64_t observation_wait_ms(const std::string& request) {
  const json j = parse_object(request);
  auto it = j.find("wait_ms");
  if (it == j.end() || !it->is_number_integer()) return kDefaultObservationWaitMs;
  // Read as unsigned first, since a value such as 2^63 would turn negative as a signed number and
  // get the default instead of the maximum. So 0 stays 0, 500 stays 500 and 60000 becomes 20000,
  // while -1, 1.5 and "500" become 10000.
  if (it->is_number_unsigned()) return std::min<uint64_t>(it->get<uint64_t>(), kMaxObservationWaitMs);
  const int64_t v = it->get<int64_t>();
  if (v < 0) return kDefaultObservationWaitMs;
  return std::min<uint64_t>(static_cast<uint64_t>(v), kMaxObservationWaitMs);
}

// A reconnect or a change of generation ends an admission even before it expires. The expiry
// second itself is excluded: with `not_after` 100, the record holds at 99 and not at 100.
bool admission_in_force(const SubnetAdmissionRecord& record, SessionId session, uint64_t generation, uint64_t now) {
  return record.session == session && record.context_generation == generation && now < record.not_after;
}

// A stale record is reported as nothing but left in the table.
std::optional<SubnetAdmissionRecord> current_subnet_admission(ZoriNode& node, NodeId peer, uint64_t now) {
  std::shared_ptr<PeerSession> session = node.sessions().session_of(peer);
  if (!session) return std::nullopt;
  std::optional<SubnetAdmissionRecord> r = node.subnet_state()->admissions->get(peer);
  if (!r || !admission_in_force(*r, session->session_id(), node.subnet_host()->context_generation(), now)) {
    return std::nullopt;
  }
  return r;
}

// Works in two passes: the walk only gathers ids, then each peer is looked up on its own. A peer
// may lose its session or its record in between, so both are checked again in the second pass.
std::vector<SubnetAdmissionRecord> collect_subnet_admissions(ZoriNode& node, uint64_t now) {
  std::vector<NodeId> peers;
  node.subnet_state()->admissions->for_each([&](const NodeId& peer, const SubnetAdmissionRecord&) {
    peers.push_back(peer);
  });
  std::sort(peers.begin(), peers.end());
  const uint64_t idle_ns = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(node.config().idle_timeout.to_runtime()).count());
  std::vector<SubnetAdmissionRecord> out;
  for (NodeId peer : peers) {
    std::shared_ptr<PeerSession> session = node.sessions().session_of(peer);
    if (!session) continue;
    const uint64_t last = session->last_activity_ns.load(std::memory_order_relaxed);
    const uint64_t mono = session->streams().mono_ns();
    // The first test guards the unsigned subtraction: with `last` 50 and `mono` 40 the difference
    // would wrap and drop a peer that was just heard from. A peer quiet for exactly the idle
    // timeout still counts.
    if (mono > last && mono - last > idle_ns) continue;  // a peer gone quiet is no member here
    if (std::optional<SubnetAdmissionRecord> r = current_subnet_admission(node, peer, now)) out.push_back(*r);
  }
  return out;
}

// `at` stays on the match so that the caller can read the same object; the caller must advance it
// before asking again, or it gets that object forever. For a list of 5, {"subject": "zz"} and a
// valid entry, a search from 0 stops with `at` at 2.
std::optional<EntityId> next_subject_key(const json& objects, size_t& at) {
  if (!objects.is_array()) {
    at = 0;
    return std::nullopt;
  }
  for (; at < objects.size(); ++at) {
    const json& entry = objects[at];
    if (!entry.is_object()) continue;
    auto subject = hex_member(entry, "subject");
    if (!subject || subject->size() != 32) continue;
    EntityId id;
    std::copy(subject->begin(), subject->end(), id.bytes.begin());
    return id;
  }
  return std::nullopt;
}

json floor_standing_rows(const json& issued, const NodeAuthority* authority, bool own_org) {
  json rows = json::array();
  if (!own_org || !authority || !issued.is_array()) return rows;
  // One snapshot serves all rows, so a floor raised meanwhile cannot make two entries of the same
  // reply disagree.
  const SharedFloorMap floors = authority->store->floors_snapshot();
  size_t at = 0;
  while (std::optional<EntityId> subject = next_subject_key(issued, at)) {
    rows.push_back(standing_entry(*subject, issued[at], *floors, authority->config.owner_org));
    ++at;
  }
  return rows;
}

// Reports only what this node knows and asks no other node. What was issued comes from the
// inventory, what is observed from live sessions or floors, and `completeness` spells out the
// limits of each.
std::string members_operation(NodeObservations& o, const std::string& request) {
  const json j = parse_object(request);
  const std::optional<std::string> kind = string_member(j, "kind");
  const std::optional<std::string> target = string_member(j, "target");
  if (!kind || (*kind != "subnet" && *kind != "org") || !target || target->empty()) {
    return error_reply("malformed members request");
  }
  auto node = o.node.lock();
  if (!node) return error_reply(kDrainingText);

  // Stays null on a node without enrollment; the reply then carries null for `issued` and
  // `unrecorded_offers`. An inventory that exists but fails ends the operation with an error, so
  // the two cases stay distinct.
  json inventory = nullptr;
  if (o.inventory) {
    auto read = o.inventory(*kind, *target);
    if (!read.ok()) return error_reply(read.error());
    inventory = json::parse(*read, nullptr, false);
    if (!inventory.is_object()) return error_reply("inventory task failed");
  }
  const json issued = inventory.is_object() ? inventory.value("issued", json()) : json();
  const json unrecorded = inventory.is_object() ? inventory.value("unrecorded_offers", json()) : json();

  const uint64_t now = wall_seconds(*node);
  json observed;
  json completeness = {
      {"issued", inventory.is_object()
                     ? "offers this node created that carry a relation record; older offers are counted in "
                       "unrecorded_offers"
                     : "unknown: this node does not enroll (run it with `up --enroll`)"}};
  if (*kind == "subnet") {
    completeness["observed"] =
        "sessions admitted at THIS node at observed_at; other verifiers were not asked; a member that is not "
        "connected here is absent, not removed";
    json entries = json::array();
    // The added dot limits the prefix match to whole name parts: target "a.b" takes in "a.b" and
    // "a.b.c" but not "a.bc".
    const std::string inside = *target + ".";
    for (const SubnetAdmissionRecord& r : collect_subnet_admissions(*node, now)) {
      const std::string text = r.subnet.to_string();
      if (text != *target && !text.starts_with(inside)) continue;
      entries.push_back({{"attachment", text},
                         {"expires_at", r.not_after},
                         {"generation", r.generation},
                         {"peer_node", peer_node_text(r.node_id)},
                         {"rights", render_route_flags(r.rights)},
                         {"subject", hex_encode(r.subject.span())}});
    }
    observed = {{"admitted_here", std::move(entries)}};
  } else {
    completeness["observed"] =
        "standing against THIS node's floors only; org admission is per call, so whether a member is active is "
        "unknown; other nodes were not asked";
    const std::shared_ptr<const NodeAuthority> authority = node->installed_authority();
    // Compares text, so the target has to be spelled the way `hex_encode` writes it. When this is
    // false, `floor_standing_rows` returns no rows.
    const bool enforces = authority && hex_encode(authority->config.owner_org) == *target;
    observed = {{"enforces_this_org", enforces}, {"standing", floor_standing_rows(issued, authority.get(), enforces)}};
  }
  json reply = {{"completeness", std::move(completeness)},
                {"issued", issued},
                {"kind", *kind},
                {"observed", std::move(observed)},
                {"observed_at", now},
                {"responder", hex_encode(node->keypair()->entity_id().span())},
                {"target", *target},
                {"unrecorded_offers", unrecorded}};
  return reply.dump();
}

// Three kinds of failure stay apart in the reply: "error" for a request that does not decode,
// "refused" when this node itself declines, and "no_answer" when a forward brings nothing back.
std::string members_forward_operation(NodeObservations& o, const std::string& request) {
  const json j = parse_object(request);
  auto wire = hex_member(j, "request");
  if (!wire) return error_reply("malformed members request");
  auto decoded = MembersRequest::decode(*wire);
  if (!decoded.ok()) return error_reply("malformed members request");
  auto node = o.node.lock();
  if (!node) return one_member("no_answer", kDrainingText);
  if (decoded->target == node->keypair()->entity_id()) {
    auto answered = answer_here(*node, *wire);
    if (!answered.ok()) return one_member("refused", answered.error());
    return one_member("observation", hex_encode(answered->to_wire()));
  }
  ForwardJob job;
  job.kind = ForwardKind::Members;
  job.target = decoded->target;
  job.contact = contact_of(j);
  job.body = decoded->to_wire();
  job.deadline = deadline_of(*node, request);
  // Moved last, because `deadline_of` above still reads the node.
  job.node = std::move(node);
  return run_forward(o, std::move(job));
}

// Follows the same course as the members forward, but the in-place branch applies the floor
// directly instead of going through the pool as the RPC handler does.
std::string org_floor_forward_operation(NodeObservations& o, const std::string& request) {
  const json j = parse_object(request);
  auto bytes = hex_member(j, "request");
  if (!bytes) return error_reply("malformed org floor request");
  auto decoded = OrgFloorRequest::decode(*bytes);
  if (!decoded.ok()) return error_reply("malformed org floor request");
  auto node = o.node.lock();
  if (!node) return one_member("no_answer", kDrainingText);
  if (decoded->target == node->keypair()->entity_id()) {
    // A control connection's thread, not a runtime worker: the store's
    // file work may block here.
    auto applied = apply_here(node->keypair(), node->installed_authority(), *bytes, wall_seconds(*node));
    if (!applied.ok()) return one_member("refused", applied.error());
    return one_member("attestation", hex_encode(applied->to_wire()));
  }
  ForwardJob job;
  job.kind = ForwardKind::OrgFloor;
  job.target = decoded->target;
  job.contact = contact_of(j);
  job.body = decoded->encode();
  job.deadline = deadline_of(*node, request);
  job.node = std::move(node);
  return run_forward(o, std::move(job));
}

// The node to ask comes from the separate `verifier` member, not from inside the signed request as
// in the other two forwards.
std::string subnet_floor_query_operation(NodeObservations& o, const std::string& request) {
  const json j = parse_object(request);
  auto bytes = hex_member(j, "request");
  auto verifier = hex_member(j, "verifier");
  if (!bytes || !verifier || verifier->size() != 32) return error_reply("malformed floor query");
  EntityId target;
  std::copy(verifier->begin(), verifier->end(), target.bytes.begin());
  auto node = o.node.lock();
  if (!node) return one_member("no_answer", kDrainingText);
  if (target == node->keypair()->entity_id()) {
    // Blocking file work when the carried floor rises: this is a control
    // connection's thread.
    auto answered = answer_floor_status_request(*node->subnet_state(), *node->keypair(), *bytes, wall_seconds(*node));
    if (!answered.ok()) return one_member("refused", "subnet:" + std::string(subnet_error_name(answered.error())));
    const auto encoded = answered->encode();
    return one_member("attestation", hex_encode(ByteSpan(encoded)));
  }
  // Decoded only for forwarding. The in-place branch hands over the raw bytes, so a failure there
  // is reported as "refused" with a subnet error name, not as a malformed query.
  auto decoded = FloorStatusRequest::decode_signed(*bytes);
  if (!decoded.ok()) return error_reply("malformed floor query");
  ForwardJob job;
  job.kind = ForwardKind::SubnetFloor;
  job.target = target;
  job.contact = contact_of(j);
  job.floor_request = std::move(decoded).value();
  job.deadline = deadline_of(*node, request);
  job.node = std::move(node);
  return run_forward(o, std::move(job));
}

std::string observation_operation(NodeObservations& o, const std::string& op, const std::string& request) {
  if (op == "members") return members_operation(o, request);
  if (op == "members_forward") return members_forward_operation(o, request);
  if (op == "org_floor_forward") return org_floor_forward_operation(o, request);
  if (op == "subnet_floor_query") return subnet_floor_query_operation(o, request);
  return error_reply("unknown control operation");
}

// The shared pointer becomes the handler's weak one; requests that arrive after the node is gone
// get the refused status.
Result<ServeHandle, ServeError> serve_members_observe(const std::shared_ptr<ZoriNode>& node) {
  return serve_rpc(node, std::string(kMembersObserveService), std::make_shared<MembersObserveHandler>(node));
}

Result<ServeHandle, ServeError> serve_org_floor_apply(const std::shared_ptr<ZoriNode>& node) {
  return serve_rpc(node, std::string(kOrgFloorApplyService), std::make_shared<OrgFloorApplyHandler>(node));
}

}  // namespace zev

#pragma GCC diagnostic pop
