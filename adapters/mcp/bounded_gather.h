// Running many mesh operations at once with a bound: a fixed number of
// workers take the next index as soon as they are free, so at most `Limit`
// operations are in flight and results keep the order of their indexes,
// whatever the order of completion.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace zev::mcp {

namespace gather_detail {

// The workers share the caller's strand: `next` needs no lock.
template <class T, class F>
asio::awaitable<void> gather_worker(F* make, size_t n, size_t* next, std::vector<std::optional<T>>* out) {
  while (*next < n) {
    const size_t i = (*next)++;
    auto op = (*make)(i);
    T value = co_await std::move(op);
    (*out)[i].emplace(std::move(value));
  }
}

template <class T, class F, size_t... I>
asio::awaitable<void> run_workers(F* make, size_t n, size_t* next, std::vector<std::optional<T>>* slots,
                                  std::index_sequence<I...>) {
  auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      ((void)I, asio::co_spawn(ex, gather_detail::gather_worker<T, F>(make, n, next, slots),
                               asio::experimental::deferred))...);
  auto waited = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  auto results = co_await std::move(waited);
  // results: the completion order, then one exception_ptr per worker.
  std::apply([](const auto&, const auto&... errors) {
    for (const std::exception_ptr& e : {errors...}) {
      if (e) std::rethrow_exception(e);
    }
  }, results);
}

// Workers of a count known only at run time: a tree of pairs, each leaf
// one worker, so the group's size need not be fixed when compiling.
template <class T, class F, class More>
asio::awaitable<void> gather_worker_while(F* make, More* more, size_t n, size_t* next,
                                          std::vector<std::optional<T>>* out) {
  while (*next < n && (*more)()) {
    const size_t i = (*next)++;
    auto op = (*make)(i);
    T value = co_await std::move(op);
    (*out)[i].emplace(std::move(value));
  }
}

template <class T, class F, class More>
asio::awaitable<void> run_worker_tree(F* make, More* more, size_t n, size_t* next,
                                      std::vector<std::optional<T>>* slots, size_t workers) {
  if (workers <= 1) {
    auto one = gather_worker_while<T, F, More>(make, more, n, next, slots);
    co_await std::move(one);
    co_return;
  }
  auto ex = co_await asio::this_coro::executor;
  const size_t half = workers / 2;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, run_worker_tree<T, F, More>(make, more, n, next, slots, half),
                     asio::experimental::deferred),
      asio::co_spawn(ex, run_worker_tree<T, F, More>(make, more, n, next, slots, workers - half),
                     asio::experimental::deferred));
  auto waited = group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  auto [order, first, second] = co_await std::move(waited);
  (void)order;
  if (first) std::rethrow_exception(first);
  if (second) std::rethrow_exception(second);
}

}  // namespace gather_detail

// make(i) returns asio::awaitable<T>; every operation runs once, by at most
// `Limit` workers (a bound fixed at compile time: the group is built from it).
template <class T, size_t Limit, class F>
asio::awaitable<std::vector<T>> gather_bounded(size_t n, F make) {
  static_assert(Limit > 0);
  std::vector<std::optional<T>> slots(n);
  size_t next = 0;
  if (n > 0) {
    auto workers = gather_detail::run_workers<T, F>(&make, n, &next, &slots, std::make_index_sequence<Limit>());
    co_await std::move(workers);
  }
  std::vector<T> out;
  out.reserve(n);
  for (auto& s : slots) out.push_back(std::move(*s));
  co_return out;
}

// As gather_bounded, with the bound chosen at run time, and no operation
// started once `more()` is false: the slot of an index never started stays
// empty. Workers are started only as far as there are operations.
template <class T, class F, class More>
asio::awaitable<std::vector<std::optional<T>>> gather_while(size_t n, size_t limit, F make, More more) {
  std::vector<std::optional<T>> slots(n);
  size_t next = 0;
  const size_t workers = std::min(n, std::max<size_t>(limit, 1));
  if (workers > 0) {
    auto running = gather_detail::run_worker_tree<T, F, More>(&make, &more, n, &next, &slots, workers);
    co_await std::move(running);
  }
  co_return slots;
}

}  // namespace zev::mcp
