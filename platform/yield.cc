#include "platform/yield.h"

#include <asio/defer.hpp>
#include <asio/use_awaitable.hpp>

#include "platform/panic.h"
#include "platform/runtime.h"

namespace zev {

asio::awaitable<void> yield_to_queued() {
  Runtime* rt = Runtime::current();
  if (!rt || !Runtime::on_worker_thread()) bug("yield_to_queued called outside a runtime worker");
  // A continuation waits in the worker's own queue until the running handler
  // returns, then joins the back of the shared one: nobody is signalled.
  co_await asio::defer(rt->executor(), asio::use_awaitable);
}

}  // namespace zev
