// A 16 MiB blob (four chunks, all in flight at once) fetched by one node
// from another through the delay line of bench/delay_line.h, the
// benchmark's own: straight over loopback, and at round trips of 20, 50,
// 100 and 200 ms with a loss knob, by an ordinary node and by the peer that
// keeps the plain stream windows (tests/support/strict_peer.h). Each row is
// a number of runs, each with a fresh requester and session; its figures are
// counters, never a pass or fail:
//   sends_per_piece  datagrams of reply data the holder sent, over the
//                    distinct ones (1.0: nothing sent twice);
//   resent_pct       the same as pieces sent again, in % of distinct ones;
//   most_sends       the most times one piece was sent in any run;
//   runs_8x          runs in which a piece went 8 times or more;
//   failed           runs whose fetch did not complete (a chunk's deadline);
//   vs_bound         the median run's time over the bound of its reply
//                    windows: a chunk's reply stream may have 256,000 bytes
//                    unacknowledged, so a chunk needs one round trip for the
//                    request and one per 256,000 bytes (rows with a round
//                    trip only);
//   median_s, max_s  run times;
//   sends_vs_ordinary, time_vs_ordinary  (plain-window rows) its
//                    sends_per_piece and median over the ordinary
//                    requester's on the same link, in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_support.h"
#include "bench/delay_line.h"
#include "core/redaduduv/blob_error.h"
#include "core/redaduduv/blob_fetch.h"
#include "core/redaduduv/blob_ref.h"
#include "core/redaduduv/blob_transfer_engine.h"
#include "core/redaduduv/chunk_plan.h"
#include "core/redaduduv/zori_blob_store.h"
#include "core/zori/egress/egress_node.h"
#include "core/zori/egress/stream_control.h"
#include "core/zori/egress/transport.h"
#include "core/zori/inbound/blob_transfer_arm.h"
#include "core/zori/node.h"
#include "platform/blake3.h"
#include "tests/support/strict_peer.h"
#include "wire/packet.h"

namespace zev {
namespace {

using Seconds = std::chrono::duration<double>;

// Four chunks; one small one in a smoke run.
const size_t kBlobBytes = full_or_smoke(4 * size_t{kChunkSize}, size_t{100'000});

// Counts how often the holder sends each datagram of reply data to this
// run's requester. Every run's requester has its own address and uses the
// same stream ids: what the holder still sends to an earlier run's
// requester, gone before its last acknowledgement left, is not this run's.
class CountSends final : public SendFaults {
 public:
  explicit CountSends(SocketAddr to) : to_(std::move(to)) {}
  Action decide(const SocketAddr& to, ByteSpan datagram) override {
    if (!(to == to_)) return {};
    auto h = PacketHeader::parse(datagram);
    if (!h || h->subprotocol_id != 0 || !is_transfer_stream(h->stream_id)) return {};
    std::lock_guard lock(mu_);
    ++sends_[{h->stream_id, h->stream_seq}];
    return {};
  }
  // Distinct pieces, all sends, the most sends of one.
  struct Tally {
    uint64_t distinct = 0, sent = 0, most = 0;
  };
  Tally tally() const {
    std::lock_guard lock(mu_);
    Tally t;
    for (const auto& [key, n] : sends_) {
      ++t.distinct;
      t.sent += n;
      t.most = std::max(t.most, n);
    }
    return t;
  }

 private:
  const SocketAddr to_;
  mutable std::mutex mu_;
  std::map<std::pair<StreamId, uint64_t>, uint64_t> sends_;
};

Bytes patterned(size_t n) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 131 + (i >> 13));
  return out;
}

// The ordinary requester's figures per link (round trip, loss), for the
// plain-window row that follows it.
struct LinkFigures {
  double sends_per_piece = 0, median_s = 0;
};
std::map<std::pair<int64_t, int64_t>, LinkFigures>& ordinary_figures() {
  static std::map<std::pair<int64_t, int64_t>, LinkFigures> figures;
  return figures;
}

void stop_node(Runtime& rt, const std::shared_ptr<ZoriNode>& node) {
  (void)rt.block_on([node]() -> asio::awaitable<void> { (void)co_await node->shutdown(); });
}

// Args: round trip in ms (0: straight over loopback), loss each way in
// hundredths of a percent, requester (0 ordinary, 1 plain windows), runs.
void BM_FetchOverLossyLink(benchmark::State& state) {
  const auto rtt = std::chrono::milliseconds(state.range(0));
  const double loss = static_cast<double>(state.range(1)) / 10'000.0;
  const bool plain = state.range(2) == 1;
  const int64_t runs = state.range(3);

  auto rt = bench_runtime(4);
  auto holder = bench_loopback_node(*rt);
  auto store = std::make_shared<ZoriBlobStore>("holder", Hulvo{});
  serve_blob_transfer(holder, store);
  const Bytes payload = patterned(kBlobBytes);
  const BlobRef ref =
      build_blob_ref(plan_payload_chunks(payload).value(), "zori://" + hash_hex(blake3(payload))).value();
  auto stored = rt->block_on([store, ref, &payload]() -> asio::awaitable<Status<BlobError>> {
    auto storing = store->store(ref, payload);
    co_return co_await std::move(storing);
  });
  if (!stored.ok() || !stored->ok()) {
    state.SkipWithError("cannot store the blob");
    return;
  }
  const size_t chunks = (kBlobBytes + kChunkSize - 1) / kChunkSize;
  const size_t chunk = std::min<size_t>(kBlobBytes, kChunkSize);
  const size_t waves = (chunks + kChunksInFlight - 1) / kChunksInFlight;
  const double bound_s = Seconds(rtt).count() * static_cast<double>(waves) *
                         (1.0 + static_cast<double>(chunk) / static_cast<double>(kBlobReplyStreamWindow));

  std::vector<double> times;
  uint64_t distinct = 0, sent = 0, most = 0, runs_8x = 0, failed = 0, line_lost = 0;
  std::string first_failure;
  for (auto _ : state) {
    for (int64_t run = 0; run < runs; ++run) {
      auto requester = bench_loopback_node(*rt, 64, [](ZoriNodeConfig& c) { c.recv_buffer_size = 4u << 20; });
      serve_blob_transfer(requester, std::make_shared<ZoriBlobStore>("requester", Hulvo{}));
      std::optional<DelayLine> line;
      SocketAddr via = holder->local_addr();
      if (rtt.count() > 0) {
        line.emplace(holder->local_addr(), std::chrono::duration_cast<std::chrono::microseconds>(rtt) / 2,
                     static_cast<uint64_t>(run) + 1);
        if (!line->ok()) {
          state.SkipWithError("cannot open the delay line");
          return;
        }
        via = line->addr();
      }
      // The holder answers whoever sent to it: the line, or the requester.
      auto count = std::make_shared<CountSends>(line ? line->addr() : requester->local_addr());
      holder->egress()->transport.set_faults(count);
      auto connected = rt->block_on([requester, holder, via]() -> asio::awaitable<Result<NodeId, AdapterError>> {
        co_return co_await requester->connect_via(PeerAddr::udp(via), holder->noise_public_key(),
                                                  holder->node_id());
      });
      if (!connected.ok() || !connected->ok()) {
        state.SkipWithError("cannot connect through the delay line");
        return;
      }
      std::optional<testing::StrictPeer> strict;
      if (plain) {
        strict.emplace(requester, requester->dispatch_context());
        // Its chunks, and as many again for fetches sent again.
        if (!strict->open_plain_transfers(holder->node_id(), 2 * chunks)) {
          state.SkipWithError("cannot open the plain transfer streams");
          return;
        }
      }
      if (line) line->set_loss(loss);
      const NodeId peer = holder->node_id();
      const auto start = std::chrono::steady_clock::now();
      auto got = rt->block_on([requester, peer, ref]() -> asio::awaitable<Result<Bytes, BlobError>> {
        auto fetching = fetch_blob_bytes(requester, peer, ref);
        co_return co_await std::move(fetching);
      });
      times.push_back(Seconds(std::chrono::steady_clock::now() - start).count());
      const bool ok = got.ok() && got->ok() && got->value() == payload;
      if (!ok) {
        ++failed;
        if (first_failure.empty()) {
          first_failure = !got.ok() ? "the fetch task failed" : got->ok() ? "other bytes" : got->error().message();
        }
      }
      if (line) line_lost += line->lost();
      // Taken before the requester stops: its last acknowledgement may not
      // have left, and what the holder sends it after that is no fetch's.
      const CountSends::Tally t = count->tally();
      stop_node(*rt, requester);
      distinct += t.distinct;
      sent += t.sent;
      most = std::max(most, t.most);
      if (t.most >= 8) ++runs_8x;
    }
  }
  holder->egress()->transport.set_faults(nullptr);
  stop_node(*rt, holder);

  std::sort(times.begin(), times.end());
  const double median = times.empty() ? 0 : times[times.size() / 2];
  state.counters["runs"] = static_cast<double>(times.size());
  state.counters["failed"] = static_cast<double>(failed);
  if (distinct > 0) {
    state.counters["sends_per_piece"] = static_cast<double>(sent) / static_cast<double>(distinct);
    state.counters["resent_pct"] = 100.0 * static_cast<double>(sent - distinct) / static_cast<double>(distinct);
  }
  state.counters["most_sends"] = static_cast<double>(most);
  state.counters["runs_8x"] = static_cast<double>(runs_8x);
  state.counters["median_s"] = median;
  if (!times.empty()) state.counters["max_s"] = times.back();
  if (bound_s > 0) state.counters["vs_bound"] = median / bound_s;
  state.counters["line_lost"] = static_cast<double>(line_lost);
  const auto link = std::make_pair(state.range(0), state.range(1));
  const LinkFigures mine{distinct > 0 ? static_cast<double>(sent) / static_cast<double>(distinct) : 0, median};
  if (!plain) {
    ordinary_figures()[link] = mine;
  } else if (auto it = ordinary_figures().find(link); it != ordinary_figures().end()) {
    if (it->second.sends_per_piece > 0) state.counters["sends_vs_ordinary"] = mine.sends_per_piece / it->second.sends_per_piece;
    if (it->second.median_s > 0) state.counters["time_vs_ordinary"] = mine.median_s / it->second.median_s;
  }
  std::string label = std::string(plain ? "plain windows" : "ordinary") + ", " +
                      (rtt.count() == 0 ? std::string("loopback") : std::to_string(rtt.count()) + " ms") + ", " +
                      std::to_string(state.range(1) / 100.0).substr(0, 4) + " % loss";
  if (!first_failure.empty()) label += "; first failure: " + first_failure;
  state.SetLabel(label);
}

// Loopback and each round trip without loss, 0.5 % loss at 20, 100 and
// 200 ms (25 runs at 200 ms), and 2 % at 20 and 50 ms, where a requester
// that keeps the plain window drops what arrives beyond it; each row for
// both requesters, side by side. One lossy row in a smoke run.
void long_link_rows(BenchmarkDef* b) {
  struct Row {
    int64_t rtt_ms, loss, runs;
  };
  const std::vector<Row> full = {{0, 0, 3},    {20, 0, 3},    {100, 0, 3},  {200, 0, 3},   {20, 50, 5},
                                 {100, 50, 5}, {200, 50, 25}, {20, 200, 10}, {50, 200, 10}};
  const std::vector<Row> smoke = {{20, 50, 1}};
  for (const Row& r : full_or_smoke(full, smoke)) {
    for (int64_t plain : {0, 1}) b->Args({r.rtt_ms, r.loss, plain, r.runs});
  }
}
BENCHMARK(BM_FetchOverLossyLink)->Apply(long_link_rows)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zev
