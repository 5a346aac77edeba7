// Serving a named service on the running node: its request channel bound to
// a bounded request queue, the per-registration pipeline (fold, response
// queue, publisher, fragment sender), the service's "zrpc:" tag in this
// node's own capabilities, and a handle whose drop retires it all.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/channels/channel_name.h"
#include "core/rpc/rpc_handler.h"
#include "platform/result.h"
#include "platform/task.h"

namespace zev {

class ZoriNode;

struct ServeError {
  enum class Kind : uint8_t {
    CapabilityRefused,
    InvalidServiceName,
    AlreadyServing,
    UnenforceablePricing,
    MissingPricing,
    A2aBoundsUnsupported,
    PaidA2aMisconfigured,
    ProtectedRequiresAuthority,
    InvalidProtectedRegistration,
    SubnetExportUnauthorized,
  };
  Kind kind = Kind::InvalidServiceName;
  std::string text;

  std::string message() const;
};

// The registration lives exactly as long as its handle.
class ServeHandle {
 public:
  ServeHandle(std::string service, std::shared_ptr<ZoriNode> node, ChannelHash channel,
              uint64_t registration_id, JoinHandle<void> request_loop, JoinHandle<void> publisher);
  ServeHandle(ServeHandle&& o) noexcept;
  ServeHandle& operator=(ServeHandle&&) = delete;
  ServeHandle(const ServeHandle&) = delete;
  // Removes the channel handler, then the served-services entry (when it
  // is still this registration's); the tasks finish what is queued.
  ~ServeHandle();

  const std::string& service() const { return service_; }
  ChannelHash channel_hash() const { return channel_; }
  uint64_t registration_id() const { return registration_id_; }

 private:
  std::string service_;
  std::shared_ptr<ZoriNode> node_;
  ChannelHash channel_;
  uint64_t registration_id_ = 0;
  JoinHandle<void> request_loop_;
  JoinHandle<void> publisher_;
};

struct OrgProtection;

// Synchronous: the self-index may block the calling thread for up to 30 s
// waiting for the announce lock, so it is never called on a worker (I/O)
// thread of the runtime. It starts tasks on the calling thread's runtime, so
// it runs on a blocking-pool thread of the node's runtime (spawn_blocking).
// With `protection` the service is org-protected: every REQUEST needs org
// admission, which needs an installed org authority.
Result<ServeHandle, ServeError> serve_rpc(std::shared_ptr<ZoriNode> node, std::string service,
                                          std::shared_ptr<RpcHandler> handler,
                                          std::shared_ptr<const OrgProtection> protection = nullptr);

}  // namespace zev
