/*
 * Holds the replaceable blob transfer engine and passes it the request packets of known peers.
 */
#include "core/zori/inbound/blob_transfer_arm.h"

#include <mutex>
#include <utility>

namespace zev {

void BlobTransferServiceSlot::set(std::shared_ptr<BlobTransferService> service) {
  std::shared_ptr<BlobTransferService> old;
  {
    std::unique_lock lock(mu_);
    old = std::exchange(service_, std::move(service));
  }
  // The old engine goes outside the lock: its teardown may wake waiters.
}

// The returned pointer keeps the engine alive after a later set(), but does not make set() wait as
// with() does.
std::shared_ptr<BlobTransferService> BlobTransferServiceSlot::get() const {
  std::shared_lock lock(mu_);
  return service_;
}

void BlobTransferArm::on_frame(const DispatchFrame& frame) {
  if (frame.from_node == 0) return;
  slot_->with([&](BlobTransferService& service) {
    std::vector<SharedBytes> events;
    auto reader = frame.events();
    while (auto e = reader.next()) events.push_back(frame.keep(*e));
    // Runs under the slot's shared lock, so the engine must not call set() from here.
    service.on_requests(frame.from_node, frame.header.stream_id, std::move(events));
  });
}

}  // namespace zev
