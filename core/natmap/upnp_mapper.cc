/*
 * Maps ports through a UPnP gateway by running the blocking igd_ calls on the pool and awaiting
 * them. probe, install, renew and remove each put one deadline, kUpnpDeadline, around a whole
 * chain of steps. Each chain starts with find_gateway, which caches its result in gateway_ under
 * mu_; a failed or timed-out probe, install or renew clears it, so the next call searches again.
 * install and renew share add_steps, told apart by the mapping being renewed.
 */
#include "core/natmap/upnp_mapper.h"

#include "platform/log.h"
#include "platform/log_targets.h"
#include "platform/runtime.h"
#include "platform/timeout.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {
namespace {

bool routable(const SocketAddr& a) {
  if (a.is_v6()) return !a.is_unspecified() && !a.is_loopback();
  return !a.is_unspecified() && a.ip[0] != 127;
}

// The blocking calls, each wrapped by an ordinary function so that the
// callable and its awaitable exist before the coroutine awaits them.
asio::awaitable<Result<Result<IgdGateway, PortMapError>, JoinError>> blocking_search() {
  return spawn_blocking([] { return igd_search(kUpnpSearchWindow); });
}

// The outer Result tells whether the pool job ran, the inner one what the gateway call returned.
// The lambda owns its copy of gw, so the pool thread reads nothing from the coroutine's frame.
asio::awaitable<Result<Result<SocketAddr, std::string>, JoinError>> blocking_external(IgdGateway gw) {
  return spawn_blocking([gw = std::move(gw)] { return igd_external_address(gw); });
}

asio::awaitable<Result<Result<uint16_t, IgdAddFailure>, JoinError>> blocking_add(IgdGateway gw,
                                                                                  IgdAddRequest req,
                                                                                  uint16_t suggested) {
  return spawn_blocking([gw = std::move(gw), req = std::move(req), suggested] {
    return igd_add_port(gw, req, suggested);
  });
}

asio::awaitable<Result<bool, JoinError>> blocking_delete(IgdGateway gw, bool tcp, uint16_t port) {
  return spawn_blocking([gw = std::move(gw), tcp, port] { return igd_delete_port(gw, tcp, port); });
}

asio::awaitable<Result<bool, JoinError>> blocking_delete_if_ours(IgdGateway gw, bool tcp, uint16_t port,
                                                                 std::string client, uint16_t internal_port) {
  return spawn_blocking([gw = std::move(gw), tcp, port, client = std::move(client), internal_port] {
    return igd_delete_port_if_ours(gw, tcp, port, client, internal_port);
  });
}

PortMapError join_failure(const JoinError& e) { return PortMapError::transport("IGD request: " + e.message); }

}  // namespace

UpnpMapper::UpnpMapper(SocketAddr local_ip, bool tcp, Clock& clock)
    : local_ip_(local_ip), tcp_(tcp), clock_(clock) {
  local_ip_.port = 0;
  if (!routable(local_ip_)) {
    ZEV_LOG_WARN(kLogTraversalPortmapUpnp,
                 "UpnpMapper::new given a non-routable LAN IP; the IGD will likely reject AddPortMapping "
                 "and any mapping would route nowhere",
                 log_field("local_ip", local_ip_.ip_string()));
  }
}

std::optional<IgdGateway> UpnpMapper::cached_gateway() const {
  std::lock_guard lock(mu_);
  return gateway_;
}

void UpnpMapper::forget_gateway() {
  std::lock_guard lock(mu_);
  gateway_.reset();
}

asio::awaitable<Result<IgdGateway, PortMapError>> UpnpMapper::find_gateway() {
  // Returned as a copy, so a running chain keeps its gateway even if another call forgets the
  // cached one.
  if (auto cached = cached_gateway()) co_return *cached;
  auto searched = co_await blocking_search();
  if (!searched.ok()) co_return err(join_failure(searched.error()));
  if (!searched->ok()) co_return err(std::move(*searched).error());
  IgdGateway gw = std::move(*searched).value();
  {
    // The mutex is not held during the search, so two tasks may both search; the later one to
    // finish leaves its gateway in the cache.
    std::lock_guard lock(mu_);
    gateway_ = gw;
  }
  co_return gw;
}

asio::awaitable<Status<PortMapError>> UpnpMapper::probe_steps() {
  auto gw = co_await find_gateway();
  if (!gw.ok()) co_return err(std::move(gw).error());
  // The address is thrown away here; the call shows that the gateway answers requests, and
  // add_steps asks for it again.
  auto ext = co_await blocking_external(*gw);
  if (!ext.ok()) co_return err(join_failure(ext.error()));
  if (!ext->ok()) co_return err(PortMapError::transport("get_external_ip failed"));
  co_return Status<PortMapError>();
}

asio::awaitable<Status<PortMapError>> UpnpMapper::probe() {
  auto r = co_await with_timeout(clock_, probe_steps(), kUpnpDeadline);
  if (!r.ok()) {
    forget_gateway();
    co_return err(PortMapError::timeout());
  }
  if (!r->ok()) forget_gateway();
  co_return std::move(*r);
}

asio::awaitable<PortMapResult> UpnpMapper::add_steps(uint16_t internal_port, Duration ttl,
                                                     std::optional<PortMapping> renewing) {
  auto gw = co_await find_gateway();
  if (!gw.ok()) co_return err(std::move(gw).error());
  // Asked before adding, so a gateway that cannot tell its public address is not given a mapping
  // that could not be published.
  auto ext = co_await blocking_external(*gw);
  if (!ext.ok()) co_return err(join_failure(ext.error()));
  if (!ext->ok()) co_return err(PortMapError::transport("get_external_ip failed"));
  SocketAddr external = ext->value();

  IgdAddRequest req;
  req.tcp = tcp_;
  req.internal_client = local_ip_.ip_string();
  req.internal_port = internal_port;
  req.lease = whole_seconds_u32(ttl);
  req.description = std::string(kUpnpDescription);

  // 0 lets igd_add_port start from a random port; a renewal suggests the port it already has, so
  // the public address can stay the same.
  const uint16_t own_port = renewing ? renewing->external.port : 0;
  auto added = co_await blocking_add(*gw, req, own_port);
  if (!added.ok()) co_return err(join_failure(added.error()));
  if (!added->ok() && renewing && added->error().kind == IgdAddFailure::Kind::PortInUse) {
    // Our old port went to someone else: it is not ours to delete.
    renewing.reset();
    // Tried once more without a suggested port. The reset above also makes the later cleanup skip
    // the old port.
    added = co_await blocking_add(*gw, req, 0);
    if (!added.ok()) co_return err(join_failure(added.error()));
  }
  // Failing here leaves the old mapping of a renewal untouched, since cleanup comes only after a
  // successful add.
  if (!added->ok()) co_return err(added->error().port_map_error());
  external.port = added->value();
  // Renewing port 40000 and getting 40000 back needs no cleanup; getting 41000 can leave two
  // mappings, so the old one is deleted if it still points here.
  if (renewing && renewing->external.port != external.port) {
    // The gateway may have handed our lapsed port to another host.
    auto deleted =
        co_await blocking_delete_if_ours(*gw, tcp_, renewing->external.port, req.internal_client, internal_port);
    (void)deleted;  // the new mapping stands either way
  }
  PortMapping m;
  // Reports the truncated lease, so a request for 90.7 s returns 90 s, which renew then asks for
  // again.
  m.ttl = std::chrono::seconds(req.lease);
  m.external = external;
  m.internal_port = internal_port;
  m.protocol = PortMapProtocol::Upnp;
  co_return m;
}

asio::awaitable<PortMapResult> UpnpMapper::install(uint16_t internal_port, Duration ttl) {
  auto r = co_await with_timeout(clock_, add_steps(internal_port, ttl, std::nullopt), kUpnpDeadline);
  if (!r.ok()) {
    forget_gateway();
    co_return err(PortMapError::timeout());
  }
  if (!r->ok()) forget_gateway();
  co_return std::move(*r);
}

asio::awaitable<PortMapResult> UpnpMapper::renew(PortMapping mapping) {
  auto r = co_await with_timeout(clock_, add_steps(mapping.internal_port, mapping.ttl, mapping),
                                 kUpnpDeadline);
  if (!r.ok()) {
    forget_gateway();
    co_return err(PortMapError::timeout());
  }
  if (!r->ok()) forget_gateway();
  co_return std::move(*r);
}

asio::awaitable<void> UpnpMapper::remove_steps(PortMapping mapping) {
  auto gw = co_await find_gateway();
  if (!gw.ok()) co_return;
  // UPnP names a mapping by external port and protocol, unlike NAT-PMP, which deletes by internal
  // port.
  auto deleted = co_await blocking_delete(*gw, tcp_, mapping.external.port);
  (void)deleted;
}

asio::awaitable<void> UpnpMapper::remove(PortMapping mapping) {
  // Unlike in the other calls, a failure or timeout here does not clear the cached gateway.
  auto r = co_await with_timeout(clock_, remove_steps(mapping), kUpnpDeadline);
  (void)r;  // removal is best effort and reports nothing
}

}  // namespace zev
