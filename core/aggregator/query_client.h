// The caller of "fold.query": the latest buffered summaries of one fold kind
// (kept for 5 seconds per target and kind), or a summarize-now tick that
// always asks and never touches that cache.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/aggregator/aggregator_client_error.h"
#include "core/aggregator/fold_query.h"
#include "core/identity/entity.h"
#include "platform/clock.h"
#include "platform/result.h"

namespace zev {

class ZoriNode;

inline constexpr Duration kFoldQueryCacheTtl = std::chrono::seconds(5);

class QueryClient {
 public:
  // Cache ages are read on `clock` (the node's); a ttl of 0 turns the cache
  // off.
  QueryClient(std::shared_ptr<ZoriNode> node, Clock& clock, Duration ttl = kFoldQueryCacheTtl,
              Duration timeout = std::chrono::seconds(3));
  explicit QueryClient(std::shared_ptr<ZoriNode> node);

  asio::awaitable<Result<std::vector<SummaryAnnouncement>, AggregatorClientError>> latest(NodeId target, uint16_t kind);
  asio::awaitable<Result<std::vector<SummaryAnnouncement>, AggregatorClientError>> summarize_now(NodeId target,
                                                                                            uint16_t kind);

 private:
  using Key = std::tuple<std::string, NodeId, uint16_t>;
  struct Entry {
    std::vector<SummaryAnnouncement> summaries;
    Instant fetched;
  };

  asio::awaitable<Result<std::vector<SummaryAnnouncement>, AggregatorClientError>> query(NodeId target, uint16_t kind,
                                                                                    bool fresh);

  std::shared_ptr<ZoriNode> node_;
  Clock& clock_;
  Duration ttl_;
  Duration timeout_;
  std::shared_mutex cache_lock_;
  std::map<Key, Entry> cache_;
};

}  // namespace zev
