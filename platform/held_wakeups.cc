/*
 * Collects wake-ups in a list and resumes their waiters later. A Scope points a thread-local at
 * the list, current() reads it, and run() or the destructor resumes what hold() appended, each
 * entry through its own executor.
 */
#include "platform/held_wakeups.h"

#include <asio/dispatch.hpp>
#include <asio/post.hpp>

namespace zev {

namespace {

thread_local HeldWakeups* open_scope = nullptr;

}  // namespace

HeldWakeups::~HeldWakeups() {
  for (Held& h : held_) {
    asio::post(h.ex, [p = std::move(h.direct), ec = h.ec]() mutable { p->resume(ec); });
  }
}

HeldWakeups::Scope::Scope(HeldWakeups& held) : outer_(open_scope) { open_scope = &held; }

// Scopes nest, so they must close in reverse order on the thread that opened them.
HeldWakeups::Scope::~Scope() { open_scope = outer_; }

HeldWakeups* HeldWakeups::current() { return open_scope; }

void HeldWakeups::hold(asio::any_io_executor ex, std::unique_ptr<detail::Parked> direct, std::error_code ec) {
  held_.push_back(Held{std::move(ex), std::move(direct), ec});
}

void HeldWakeups::run() {
  // Moved out first: the dispatched waiter may run inline, and a wake-up it causes to be held then
  // joins held_ for a later run().
  std::vector<Held> held = std::move(held_);
  held_.clear();
  for (size_t i = 0; i < held.size(); ++i) {
    auto resume = [p = std::move(held[i].direct), ec = held[i].ec]() mutable { p->resume(ec); };
    if (i == 0) {
      asio::dispatch(held[i].ex, std::move(resume));
    } else {
      asio::post(held[i].ex, std::move(resume));
    }
  }
}

}  // namespace zev
