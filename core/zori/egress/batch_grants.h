// Window grants of a receive loop's batch. While the loop routes a run of a
// batch's datagrams it holds the grant task's wake-ups on its own thread;
// after the run it sends what was queued itself, on its own strand. A run
// ends at the batch's end or at a grant due at once (PendingGrants::due).
// While the loop reads on for a transfer, the batch's end sends nothing:
// a stream then gets one grant per quarter of its window, per gap opened
// or closed, and one when the reads come up empty. No arrival wakes
// another worker for its grant.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <utility>

#include "core/zori/egress/pending_grants.h"
#include "core/zori/egress/stream_tasks.h"

namespace zev {

struct StreamControlContext;

// What a grant cycle needs: the node's grant table and stream control.
struct BatchGrants {
  std::shared_ptr<StreamControlContext> ctx;
  std::shared_ptr<PendingGrants> grants;
};

namespace batch_grants_detail {
inline thread_local const PendingGrants* held = nullptr;
}  // namespace batch_grants_detail

// Holds the wake-ups of `batch`'s table on the calling thread for one batch
// (null holds nothing). Lives only between awaits: a coroutine may move to
// another thread at an await.
class BatchGrantsHeld {
 public:
  explicit BatchGrantsHeld(const BatchGrants* batch) : outer_(batch_grants_detail::held) {
    if (batch && batch->grants) batch_grants_detail::held = batch->grants.get();
  }
  ~BatchGrantsHeld() { batch_grants_detail::held = outer_; }
  BatchGrantsHeld(const BatchGrantsHeld&) = delete;
  BatchGrantsHeld& operator=(const BatchGrantsHeld&) = delete;

 private:
  const PendingGrants* outer_;
};

// Whether the calling thread holds the wake-ups of `table`.
inline bool grant_wakes_held(const PendingGrants& table) { return batch_grants_detail::held == &table; }

// One grant cycle over what is queued, when anything is.
inline asio::awaitable<void> flush_batch_grants(BatchGrants batch) {
  if (!batch.ctx || !batch.grants || batch.grants->size() == 0) co_return;
  auto cycle = run_grant_cycle(std::move(batch.ctx), std::move(batch.grants));
  co_await std::move(cycle);
}

}  // namespace zev
