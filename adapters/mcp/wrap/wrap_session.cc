/*
 * Runs wrapped servers for one node and keeps announcement, catalogue and served calls in step as
 * servers join, change or leave. run_wrapped_server spawns a child and hands its listing to
 * add_server; apply_listing swaps in a later listing, and withdraw takes the server out. These
 * last three edit registrations_ and then call publish(), which rebuilds the whole announcement
 * from that map. They hold publication_ throughout, while mu_ and describe_mu_ cover short steps
 * without a co_await. A failed join or refresh restores the map and announces again through
 * republish_after.
 */
#include "adapters/mcp/wrap/wrap_session.h"

#include <algorithm>
#include <set>
#include <utility>

#include "adapters/mcp/canonical_json.h"
#include "core/announce/announcer.h"
#include "core/rpc/caller_identity.h"
#include "core/zori/node.h"
#include "core/zori/session_tables.h"
#include "platform/runtime.h"
#include "platform/timeout.h"
#include "sdk/tool_metadata.h"
#include "sdk/zori.h"

// g++ 12 pairs asio's coroutine frame allocation with the wrong delete once
// the frames are inlined; the frames use asio's own operator pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev::mcp {
namespace {

// Two tags of four bytes make 8 bytes per tool, and 1013 * 8 = 8104. The build stops if the
// announcement limit falls below that.
static_assert(kMaxBridgedTools * 8 <= kMaxAnnouncementEvent);

// Meant for error text: arguments are joined with spaces and not quoted, so an argument that
// contains a space looks like two.
std::string command_text(const ChildCommand& command) {
  std::string out = command.program;
  for (const std::string& a : command.args) {
    out += ' ';
    out += a;
  }
  return out;
}

struct Handshake {
  InitializeResult init;
  ToolListing listing;
};

// initialize, then the first tools/list; `phase` names the request waited on.
asio::awaitable<Result<Handshake, StdioError>> child_handshake(std::shared_ptr<StdioChild> child, std::string name,
                                                               std::string version, std::string* phase) {
  *phase = "initialize";
  // phase points at a string owned by the caller, which reads it after a timeout, so that string
  // must outlive this coroutine.
  auto initializing = child->initialize(std::move(name), std::move(version));
  auto init = co_await std::move(initializing);
  if (!init.ok()) co_return err(std::move(init).error());
  *phase = "tools/list";
  // The phase moves on only once initialize has answered, so a timeout names the request that was
  // really pending.
  auto listing_call = child->list_tools();
  auto listing = co_await std::move(listing_call);
  if (!listing.ok()) co_return err(std::move(listing).error());
  co_return Handshake{std::move(init).value(), std::move(listing).value()};
}

// Runs before the listing is bridged, both at start and on refresh. add_server does not repeat it
// and takes the listing as already checked.
Status<WrapError> check_listing_size(const ToolListing& listing) {
  if (listing.tools.size() <= kMaxBridgedTools) return {};
  WrapError e = WrapError::of(WrapError::Kind::TooManyTools);
  e.count = listing.tools.size();
  return err(std::move(e));
}

// Connects a session to a real node and reduces announcement errors to text. published_ records
// the ids this object put in the node's tool registry, so set_tools removes only those and leaves
// other entries alone. It has no lock of its own: publish() calls set_tools with publication_ held
// by its callers.
class ZoriWrapMesh final : public WrapMesh {
 public:
  explicit ZoriWrapMesh(Zori zori) : zori_(std::move(zori)) {}

  asio::awaitable<Status<std::string>> announce(CapabilitySet set) override {
    auto announcing = zori_.announce(std::move(set));
    Status<SdkError> done = co_await std::move(announcing);
    if (!done.ok()) co_return err(done.error().message());
    co_return Status<std::string>();
  }
  asio::awaitable<Status<std::string>> announce_now(CapabilitySet set) override {
    // The extra argument is the one difference from announce; publish(true) takes this path when a
    // server is withdrawn.
    auto announcing = zori_.announce(std::move(set), true);
    Status<SdkError> done = co_await std::move(announcing);
    if (!done.ok()) co_return err(done.error().message());
    co_return Status<std::string>();
  }

  asio::awaitable<Result<Lease, ServeError>> serve(std::string service, std::shared_ptr<RpcHandler> handler) override {
    // serve_rpc may wait for the announce lock: never on a worker thread.
    std::shared_ptr<ZoriNode> node = zori_.node();
    // The job owns its node, service name and handler, because it runs on another thread and must
    // not depend on this coroutine's frame.
    auto job = [node, service = std::move(service), handler = std::move(handler)]() -> Result<Lease, ServeError> {
      auto served = serve_rpc(node, service, handler);
      if (!served.ok()) return err(std::move(served).error());
      // The handle lives as long as the last copy of the lease, so dropping the lease is how the
      // callers stop serving.
      return Lease(std::make_shared<ServeHandle>(std::move(served).value()));
    };
    auto running = Runtime::current()->spawn_blocking(std::move(job));
    auto joined = co_await std::move(running);
    // Here the blocking job itself failed, as opposed to serve_rpc refusing the service; the join
    // error's message carries the cause.
    if (!joined.ok()) co_return err(ServeError{ServeError::Kind::InvalidServiceName, joined.error().message});
    co_return std::move(joined).value();
  }

  void set_tools(const std::vector<ToolDescriptor>& tools) override {
    ToolRegistry& registry = zori_.node()->tool_registry();
    std::set<std::string> keep;
    for (const ToolDescriptor& t : tools) keep.insert(t.tool_id);
    // With a and b published and b and c wanted, a is removed, b is inserted again and c is added.
    for (const std::string& id : published_) {
      if (!keep.contains(id)) registry.remove(id);
    }
    published_.clear();
    for (const ToolDescriptor& t : tools) {
      registry.insert(t);
      published_.push_back(t.tool_id);
    }
  }

  CallerOrigin caller_origin() const override {
    // A weak pointer, so that a handler holding this function does not keep the node alive. Once
    // the node is gone, no origin is reported.
    std::weak_ptr<ZoriNode> weak = zori_.node();
    return [weak](const RpcCallContext& ctx) -> std::optional<OriginHash> {
      std::shared_ptr<ZoriNode> node = weak.lock();
      if (!node) return std::nullopt;
      return bound_caller_origin(node->sessions().identity_pins->pinned_entities, ctx);
    };
  }

 private:
  Zori zori_;
  std::vector<std::string> published_;
};

// Has the same shape as the keys make_bridged_tools writes, so announced and described metadata
// use the same names; change both together.
std::string tool_key(const std::string& tool_id, std::string_view field) {
  std::string k = "tool::";
  k += tool_id;
  k += "::";
  k += field;
  return k;
}

// Process-wide: one session per live node.
struct SessionTable {
  std::mutex mu;
  // Both sides are weak, so the table prolongs the life of neither a node nor a session.
  std::vector<std::pair<std::weak_ptr<ZoriNode>, std::weak_ptr<WrapSession>>> entries;
};

SessionTable& session_table() {
  // Allocated once and never deleted, so it stays usable while other static objects are being
  // destroyed at exit.
  static SessionTable* table = new SessionTable();
  return *table;
}

}  // namespace

std::shared_ptr<WrapMesh> zori_wrap_mesh(const Zori& zori) { return std::make_shared<ZoriWrapMesh>(zori); }

ToolDescriptor tool_descriptor_of(const ToolRecord& record) {
  ToolDescriptor d;
  d.tool_id = record.tool_id;
  d.name = record.name;
  d.description = record.description;
  d.version = record.version;
  // The schemas stay out: the registry's tools are announced, and a real
  // server's schemas alone outgrow the one packet an announcement must fit
  // in, so no peer would hear of the wrapper at all. Callers read them
  // through describe; "tool::{}::schema_hash" pins them.
  d.estimated_time_ms = 0;
  d.node_count = 0;
  d.streaming = false;
  d.stateless = false;
  d.pricing_terms = record.pricing_terms;
  return d;
}

WrapSession::WrapSession(std::shared_ptr<WrapMesh> mesh) : mesh_(std::move(mesh)) {}

std::shared_ptr<WrapSession> WrapSession::of(const Zori& zori) {
  SessionTable& table = session_table();
  std::lock_guard lock(table.mu);
  // Entries with either side gone are dropped first, so a node whose session has ended gets a new
  // one below.
  std::erase_if(table.entries, [](const auto& e) { return e.first.expired() || e.second.expired(); });
  for (const auto& [node, session] : table.entries) {
    if (node.lock() == zori.node()) return session.lock();
  }
  auto session = std::make_shared<WrapSession>(zori_wrap_mesh(zori));
  // Added under the same lock as the search, so two threads asking for the same node cannot both
  // create a session.
  table.entries.emplace_back(zori.node(), session);
  return session;
}

size_t WrapSession::registration_count() const {
  std::lock_guard lock(mu_);
  return registrations_.size();
}

bool WrapSession::describe_served() const {
  std::lock_guard lock(describe_mu_);
  return describe_ != nullptr;
}

// Changes the map only; peers go on seeing the old announcement until the next publish().
void WrapSession::remove_registration(uint64_t key) {
  std::lock_guard lock(mu_);
  registrations_.erase(key);
}

// Ends the describe and metadata services once no server is registered. Callers remove their own
// registration first, or the map would not be empty.
void WrapSession::release_describe_if_idle() {
  // Declared outside the locked block so that its destructor, which may end the services, runs
  // after both locks are released.
  WrapMesh::Lease released;
  {
    std::lock_guard lock(mu_);
    if (!registrations_.empty()) return;
    // Taken while mu_ is still held, so no server can register between the check and the release.
    // Code that needs both locks must keep this order.
    std::lock_guard slot(describe_mu_);
    released = std::move(describe_);
    describe_ = nullptr;
  }
  // The lease goes here, outside both locks.
}

// Announces the state of registrations_ as a whole; the caller must hold publication_. It does not
// undo anything on failure: once set_tools has run, the registry holds the new tools even if the
// announcement is refused, so the caller has to restore the map and publish again.
asio::awaitable<Status<WrapError>> WrapSession::publish(bool at_once) {
  CapabilitySet set;
  std::vector<ToolDescriptor> descriptors;
  Result<DescribeCatalog, SchemaError> catalog = DescribeCatalog{};
  {
    std::lock_guard lock(mu_);
    bool any_tool = false;
    // A registered server may list no tools. The bridge tag is set only if at least one tool
    // exists, so an empty session does not present itself as a bridge.
    for (const auto& [key, reg] : registrations_) any_tool = any_tool || !reg.tools.empty();
    if (any_tool) set.add_tag(kBridgeTag);
    std::vector<CatalogSource> sources;
    for (const auto& [key, reg] : registrations_) {
      for (const BridgedTool& t : reg.tools) {
        const ToolRecord& r = t.record;
        set.add_tag(r.tool_id);
        // The descriptor's other entries (compat tier, credential status,
        // ...) are the same for every tool of a server and reach callers
        // through describe; repeated per tool they alone would keep a
        // server of a dozen tools from fitting the one packet an
        // announcement travels in.
        if (r.pricing_terms) set.metadata[tool_key(r.tool_id, "pricing_terms")] = *r.pricing_terms;
        if (r.description) set.metadata[tool_key(r.tool_id, "description")] = *r.description;
        if (r.input_schema) {
          auto parsed = read_strict_json(*r.input_schema);
          // A schema the strict reader refuses just gets no hash; the tool is still announced.
          if (parsed.ok()) set.metadata[tool_key(r.tool_id, "schema_hash")] = schema_digest(*parsed);
        }
        descriptors.push_back(tool_descriptor_of(r));
      }
      // The source points into registrations_, so the catalogue is built before mu_ is released.
      sources.push_back(CatalogSource{key, &reg.tools, reg.scope});
    }
    catalog = DescribeCatalog::build(sources);
  }
  // Returns before the mesh is touched, so a catalogue error leaves both the registry and the
  // announcement as they were.
  if (!catalog.ok()) co_return err(WrapError::of(WrapError::Kind::Catalog, catalog.error().message()));
  mesh_->set_tools(descriptors);
  auto announcing = at_once ? mesh_->announce_now(std::move(set)) : mesh_->announce(std::move(set));
  Status<std::string> announced = co_await std::move(announcing);
  if (!announced.ok()) co_return err(WrapError::of(WrapError::Kind::Announce, announced.error()));
  // Stored last, so describe goes on answering from the earlier catalogue until the new
  // announcement has been accepted.
  catalog_->store(std::make_shared<const DescribeCatalog>(std::move(catalog).value()));
  co_return Status<WrapError>();
}

// Expects registrations_ to be restored already. It returns an error in both cases: the first one
// unchanged when the republish works, so the user sees the original cause, or both texts combined
// when it fails too.
asio::awaitable<WrapError> WrapSession::republish_after(WrapError first) {
  auto publishing = publish();
  Status<WrapError> again = co_await std::move(publishing);
  if (!again.ok()) co_return WrapError::rollback_failed(first, again.error());
  co_return first;
}

// Serves one tool under its channel id while the handler keeps the child's own name for it: a tool
// listed as "Get" is served as "get_" plus six digits. The gates are copied from the server here,
// so they must be set on it before this call.
asio::awaitable<Result<WrapMesh::Lease, WrapError>> WrapSession::serve_invoke(const WrappedServer& server,
                                                                               const BridgedTool& tool) {
  auto handler = std::make_shared<InvokeHandler>();
  handler->wrapped_name = tool.wrapped_name;
  handler->tool_id = tool.record.tool_id;
  handler->scope = server.scope_;
  handler->caller = server.caller_;
  handler->delegation_gate = server.delegation_gate_;
  handler->invoke_hook = server.invoke_hook_;
  handler->payment_admission = server.payment_admission_;
  handler->priced = tool.record.pricing_terms.has_value();
  std::shared_ptr<RpcHandler> rpc = invoke_rpc_handler(std::move(handler), mesh_->caller_origin());
  std::string service = tool.record.tool_id;
  auto serving = mesh_->serve(std::move(service), std::move(rpc));
  auto served = co_await std::move(serving);
  if (!served.ok()) co_return err(WrapError::serve(tool.record.tool_id, served.error().message()));
  co_return std::move(served).value();
}

// Takes its arguments by value, so they live in the coroutine's frame across the waits; add_server
// borrows config from there.
asio::awaitable<Result<std::unique_ptr<WrappedServer>, WrapError>> WrapSession::run_wrapped_server(
    WrapConfig config, std::shared_ptr<WrapSession> session, ChildCommand command) {
  // Classified before the spawn, so a refused configuration never starts a process.
  auto classified = classify_credentials(config, command);
  if (!classified.ok()) co_return err(std::move(classified).error());
  Runtime& rt = *Runtime::current();
  auto spawned = StdioChild::spawn(rt, command, config.max_child_queued_bytes);
  if (!spawned.ok()) co_return err(WrapError::of_stdio(std::move(spawned).error()));
  std::shared_ptr<StdioChild> child = std::move(spawned).value();
  // Subscribed before the listing is asked for: a change signalled after
  // it answers reaches the serving loop, however late that starts waiting.
  BroadcastReceiver<bool> changes = child->subscribe_tools_changed();
  Clock& clock = config.clock != nullptr ? *config.clock : SystemClock::instance();
  std::optional<Instant> due;
  // One deadline covers both requests: with 60 seconds, an initialize that takes 50 leaves 10 for
  // tools/list. The addition saturates, so a huge timeout cannot overflow.
  if (config.start_timeout) due = saturating_add(clock.now(), *config.start_timeout);
  std::string phase;
  auto handshaking = with_deadline(clock, due, child_handshake(child, config.client_name, config.client_version, &phase));
  auto bounded = co_await std::move(handshaking);
  // The outer result says whether the deadline passed, the inner one whether the child's own
  // answer was an error.
  if (!bounded.ok()) {
    // A deadline can pass only if a timeout was set, so the optional has a value here. The cast
    // drops fractions: 1500 ms is reported as 1 second.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(*config.start_timeout).count();
    co_return err(WrapError::start_timeout(command_text(command), phase, static_cast<uint64_t>(secs),
                                           child->dropped_lines()));
  }
  if (!bounded->ok()) co_return err(WrapError::of_stdio(std::move(*bounded).error()));
  Handshake shaken = std::move(*bounded).value();
  if (auto sized = check_listing_size(shaken.listing); !sized.ok()) co_return err(std::move(sized).error());
  BridgeSettings settings;
  settings.server_version = shaken.init.server_info.version;
  settings.pricing = config.pricing;
  settings.substitutable = config.substitutable;
  settings.credential = classified.value();
  std::shared_ptr<ToolCaller> caller = child_tool_caller(child);
  auto adding = session->add_server(config, std::move(child), std::move(caller), std::move(settings),
                                    std::move(shaken.listing));
  Result<std::unique_ptr<WrappedServer>, WrapError> added = co_await std::move(adding);
  // Replaces the subscription add_server made after the listing with the earlier one, which also
  // holds changes signalled in between.
  if (added.ok()) added.value()->tools_changed_ = std::move(changes);
  co_return added;
}

// Registers, announces and serves one server's tools, in that order. The child may be null, since
// calls go through the separate caller. config is a reference and must outlive the coroutine.
asio::awaitable<Result<std::unique_ptr<WrappedServer>, WrapError>> WrapSession::add_server(
    const WrapConfig& config, std::shared_ptr<StdioChild> child, std::shared_ptr<ToolCaller> caller,
    BridgeSettings settings, ToolListing listing) {
  std::vector<BridgedTool> tools = make_bridged_tools(listing.tools, settings);
  // Checked before anything is registered, so a wrong key leaves nothing to undo.
  Status<WrapError> priced = check_pricing_keys(config.pricing, tools);
  if (!priced.ok()) co_return err(std::move(priced).error());

  std::unique_ptr<WrappedServer> server(new WrappedServer());
  server->key_ = next_key_.fetch_add(1);
  server->child_ = std::move(child);
  server->caller_ = std::move(caller);
  server->settings_ = std::move(settings);
  server->scope_ = OwnerScope{config.allowed_origins, config.admit_all};
  server->delegation_gate_ = config.delegation_gate;
  server->invoke_hook_ = config.invoke_hook;
  server->payment_admission_ = config.payment_admission;
  server->tools_ = std::move(tools);
  server->skipped_ = std::move(listing.skipped);
  if (server->child_) server->tools_changed_ = server->child_->subscribe_tools_changed();

  auto locking = publication_.lock();
  // Held until the coroutine returns, rollback included, so no other join, refresh or withdrawal
  // can mix its changes into this one.
  AsyncMutexGuard guard = co_await std::move(locking);
  {
    std::lock_guard lock(mu_);
    // The tools are copied, because server->tools_ is still needed to serve them below.
    registrations_[server->key_] = Registration{server->tools_, server->scope_};
  }
  auto publishing = publish();
  Status<WrapError> published = co_await std::move(publishing);
  if (!published.ok()) {
    // The node's tool registry already took the refused set: put it back.
    remove_registration(server->key_);
    auto rolling = republish_after(std::move(published).error());
    co_return err(co_await std::move(rolling));
  }
  // From here a failure drops `server`, which withdraws what it serves.
  server->session_ = shared_from_this();

  // The first server brings up the describe and metadata services, and later ones share them.
  // Holding publication_ keeps two joins from both doing it.
  if (!describe_served()) {
    auto serving = mesh_->serve(std::string(kDescribeService), describe_handler(catalog_, mesh_->caller_origin()));
    auto served = co_await std::move(serving);
    if (!served.ok()) {
      remove_registration(server->key_);
      WrapError first = WrapError::serve(std::string(kDescribeService), served.error().message());
      // The registration is already out, so this makes release() skip the session and merely drop
      // what the server holds.
      server->released_ = true;
      auto rolling = republish_after(std::move(first));
      co_return err(co_await std::move(rolling));
    }
    // Typed-binding generators ask for a tool's schemas here, under the same
    // owner scope; the two services come and go together.
    auto metadata_serving =
        mesh_->serve(std::string(kToolMetadataService), tool_metadata_handler(catalog_, mesh_->caller_origin()));
    auto metadata = co_await std::move(metadata_serving);
    if (!metadata.ok()) {
      remove_registration(server->key_);
      WrapError first = WrapError::serve(std::string(kToolMetadataService), metadata.error().message());
      server->released_ = true;
      auto rolling = republish_after(std::move(first));
      co_return err(co_await std::move(rolling));
    }
    std::lock_guard slot(describe_mu_);
    // Both leases are stored together, and only when both services came up. If the second fails,
    // the first ends with this coroutine's locals.
    describe_ = std::make_shared<std::pair<WrapMesh::Lease, WrapMesh::Lease>>(std::move(served).value(),
                                                                              std::move(metadata).value());
  }

  std::optional<WrapError> failed;
  for (const BridgedTool& tool : server->tools_) {
    auto serving = serve_invoke(*server, tool);
    auto served = co_await std::move(serving);
    if (!served.ok()) {
      failed = std::move(served).error();
      // Stops at the first failure; the leases gathered so far are dropped in the rollback below.
      break;
    }
    server->services_[tool.record.tool_id] = std::move(served).value();
  }
  if (!failed) {
    // The services joined the announcement: it is checked whole again, so
    // a set no peer could receive fails the start here rather than later
    // announcements failing one by one while the command seems to serve.
    auto announcing = publish();
    Status<WrapError> whole = co_await std::move(announcing);
    if (!whole.ok()) failed = std::move(whole).error();
  }
  if (failed) {
    remove_registration(server->key_);
    // Must follow the removal: the shared services end only if this was the last registered
    // server.
    release_describe_if_idle();
    server->released_ = true;
    // The leases go before the republish, since served services are part of the announcement and
    // would otherwise be in it again.
    server->services_.clear();
    auto rolling = republish_after(std::move(*failed));
    co_return err(co_await std::move(rolling));
  }
  for (const auto& [name, lease] : server->services_) server->served_.push_back(name);
  co_return std::move(server);
}

// Asks the child before publication_ is taken, so a slow answer does not hold up other servers.
// The server must have a child.
asio::awaitable<Result<ToolsChange, WrapError>> WrapSession::refresh(WrappedServer& server) {
  auto listing_call = server.child_->list_tools();
  auto listing = co_await std::move(listing_call);
  if (!listing.ok()) co_return err(WrapError::of_stdio(std::move(listing).error()));
  auto applying = apply_listing(server, std::move(listing).value());
  co_return co_await std::move(applying);
}

// Applies a new listing as one change: the server's own fields stay untouched until all steps that
// can fail are done. Going from tools a and b to b and c, it serves c, then drops a, and b keeps
// its lease without a gap.
asio::awaitable<Result<ToolsChange, WrapError>> WrapSession::apply_listing(WrappedServer& server, ToolListing listing) {
  if (auto sized = check_listing_size(listing); !sized.ok()) co_return err(std::move(sized).error());
  std::vector<BridgedTool> tools = make_bridged_tools(listing.tools, server.settings_);
  std::set<std::string> ids;
  for (const BridgedTool& t : tools) ids.insert(t.record.tool_id);

  auto locking = publication_.lock();
  AsyncMutexGuard guard = co_await std::move(locking);
  std::optional<Registration> kept;
  {
    std::lock_guard lock(mu_);
    auto it = registrations_.find(server.key_);
    // The earlier registration is kept for a rollback; if there was none, restore erases the new
    // entry instead.
    if (it != registrations_.end()) kept = it->second;
    registrations_[server.key_] = Registration{tools, server.scope_};
  }
  // Restores the map only. republish_after has to follow, or the node would keep the refused set.
  auto restore = [&] {
    std::lock_guard lock(mu_);
    if (kept) {
      registrations_[server.key_] = *kept;
    } else {
      registrations_.erase(server.key_);
    }
  };
  auto publishing = publish();
  Status<WrapError> published = co_await std::move(publishing);
  if (!published.ok()) {
    restore();
    auto rolling = republish_after(std::move(published).error());
    co_return err(co_await std::move(rolling));
  }

  ToolsChange change;
  std::map<std::string, WrapMesh::Lease> added;
  for (const BridgedTool& tool : tools) {
    const std::string& id = tool.record.tool_id;
    // Skips tools already served, and also an id that occurs twice in the new listing.
    if (server.services_.contains(id) || added.contains(id)) continue;
    auto serving = serve_invoke(server, tool);
    auto served = co_await std::move(serving);
    if (!served.ok()) {
      // Ends the new services first, so the restored announcement does not include them.
      added.clear();
      restore();
      auto rolling = republish_after(std::move(served).error());
      co_return err(co_await std::move(rolling));
    }
    added[id] = std::move(served).value();
    change.added.push_back(id);
  }
  // If nothing new was served, the announcement made above still covers the whole set.
  if (!added.empty()) {
    // The new services joined the announcement: checked whole again.
    auto announcing = publish();
    Status<WrapError> whole = co_await std::move(announcing);
    if (!whole.ok()) {
      added.clear();
      restore();
      auto rolling = republish_after(std::move(whole).error());
      co_return err(co_await std::move(rolling));
    }
  }
  // The change is committed from here on. There is no further wait, so the coroutine cannot be
  // suspended with the fields half updated.
  for (auto& [id, lease] : added) server.services_[id] = std::move(lease);
  for (auto it = server.services_.begin(); it != server.services_.end();) {
    if (ids.contains(it->first)) {
      ++it;
      continue;
    }
    change.removed.push_back(it->first);
    // Dropping the lease ends the service; the tool itself already left the announcement with the
    // first publish. erase returns the next position, which keeps the loop valid.
    it = server.services_.erase(it);
  }
  server.tools_ = std::move(tools);
  server.skipped_ = std::move(listing.skipped);
  server.served_.clear();
  for (const auto& [name, lease] : server.services_) server.served_.push_back(name);
  // The added ids were gathered in listing order, so they are sorted to make the result
  // independent of it.
  std::sort(change.added.begin(), change.added.end());
  co_return change;
}

// Takes the server out of the announcement but leaves its tool services running until release()
// drops them.
asio::awaitable<Status<WrapError>> WrapSession::withdraw(WrappedServer& server) {
  auto locking = publication_.lock();
  AsyncMutexGuard guard = co_await std::move(locking);
  remove_registration(server.key_);
  // The wrapper's node goes next: its peers hear the withdrawal first.
  auto publishing = publish(true);
  Status<WrapError> published = co_await std::move(publishing);
  // Runs whether or not the announcement went out. A failure is returned without putting the
  // registration back.
  release_describe_if_idle();
  co_return published;
}

WrappedServer::~WrappedServer() { release(); }

// Drops everything the server holds, and a second call finds nothing left to do. It cannot wait
// for an announcement, so a server that should leave the mesh's listing at once goes through
// withdraw first.
void WrappedServer::release() {
  // session_ is still null when add_server failed early. After a withdraw the key is already gone,
  // and erasing it again has no effect.
  if (!released_ && session_) {
    session_->remove_registration(key_);
    session_->release_describe_if_idle();
  }
  released_ = true;
  // The services end before the caller and the child they depend on are let go.
  services_.clear();
  served_.clear();
  caller_.reset();
  child_.reset();
  session_.reset();
}

}  // namespace zev::mcp
