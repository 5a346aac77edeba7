// The packet path: sealing and opening whole packets beside the raw AEAD call
// over the same payload, pooled builder checkout and release (with the
// allocations each costs), the replay-window test, and whole handshakes.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include "bench/bench_smoke.h"
#include "platform/chacha20poly1305.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "wire/builder_pool.h"
#include "wire/packet_builder.h"
#include "wire/replay_window.h"
#include "wire/session_cipher.h"
#include "wire/session_keys.h"
#include "wire/stream.h"

// The replaced operator new and delete below are malloc and free; after
// inlining g++ 12 pairs the library's allocations with the wrong ones and
// warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Counts heap allocations so the pool benchmarks can show there are none.
namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace zev;

constexpr SessionId kSession = 0x0123456789ABCDEF;

SecretBytes<32> key() {
  ByteArray<32> b;
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i + 1);
  return SecretBytes<32>(std::span<const uint8_t, 32>(b));
}

// A packet whose payload is exactly `payload` bytes: one event of payload - 4.
struct PacketFixture {
  explicit PacketFixture(size_t payload)
      : event(payload - kEventPrefixSize, 0x5A),
        builder(key(), std::make_shared<std::atomic<uint64_t>>(0), kSession) {}
  Bytes event;
  PacketBuilder builder;
};

void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_SealPacket(benchmark::State& state) {
  PacketFixture f(static_cast<size_t>(state.range(0)));
  const ByteSpan events[] = {f.event};
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    SharedBytes p = f.builder.build_subprotocol(7, 1, events, 0, 0x0C00);
    benchmark::DoNotOptimize(p.data());
  }
  state.counters["allocs/op"] = benchmark::Counter(
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
  set_bytes(state);
}

// The AEAD alone over the same payload and 56 bytes of associated data.
void BM_RawAeadSeal(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  Bytes data(n, 0x5A);
  ByteArray<56> aad{};
  ByteArray<16> tag{};
  ChaCha20Poly1305 cipher(key().span());
  uint64_t counter = 0;
  for (auto _ : state) {
    auto nonce = packet_nonce(0x1234, counter++);
    cipher.seal_in_place(nonce, aad, data, tag);
    benchmark::DoNotOptimize(tag);
  }
  set_bytes(state);
}

// The bare OpenSSL sequence our cipher wraps, with the same context reuse.
void BM_RawOpenSslSeal(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  Bytes data(n, 0x5A);
  ByteArray<56> aad{};
  ByteArray<16> tag{};
  auto k = key();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, k.data(), nullptr, 1);
  uint64_t counter = 0;
  int len = 0;
  for (auto _ : state) {
    auto nonce = packet_nonce(0x1234, counter++);
    EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data(), 1);
    EVP_CipherUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size()));
    EVP_CipherUpdate(ctx, data.data(), &len, data.data(), static_cast<int>(data.size()));
    EVP_CipherFinal_ex(ctx, nullptr, &len);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag.data());
    benchmark::DoNotOptimize(tag);
  }
  EVP_CIPHER_CTX_free(ctx);
  set_bytes(state);
}

// Opening a received packet: header check, length rule, associated data,
// decryption in place. The datagram is restored each round (as in the raw run).
void BM_OpenPacket(benchmark::State& state) {
  PacketFixture f(static_cast<size_t>(state.range(0)));
  const ByteSpan events[] = {f.event};
  const Bytes sealed = f.builder.build_subprotocol(7, 1, events, 0, 0x0C00).to_bytes();
  SessionCipher rx(key(), kSession);
  Bytes work(sealed.size());
  for (auto _ : state) {
    std::memcpy(work.data(), sealed.data(), work.size());
    auto h = PacketHeader::parse(work);
    MutableByteSpan payload = MutableByteSpan(work).subspan(kPacketHeaderSize);
    if (!h || payload.size() != size_t{h->payload_len} + kPacketTagSize) {
      state.SkipWithError("length");
    }
    auto r = open_packet(rx, rx.nonce_prefix(), h->nonce_counter, associated_data(work.data()),
                         payload);
    if (!r.ok()) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(work.data());
  }
  set_bytes(state);
}

void BM_RawAeadOpen(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  Bytes data(n, 0x5A);
  ByteArray<56> aad{};
  ByteArray<16> tag{};
  ChaCha20Poly1305 cipher(key().span());
  const auto nonce = packet_nonce(0x1234, 9);
  cipher.seal_in_place(nonce, aad, data, tag);
  const Bytes sealed = data;
  for (auto _ : state) {
    std::memcpy(data.data(), sealed.data(), data.size());
    if (!cipher.open_in_place(nonce, aad, data, tag)) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(data.data());
  }
  set_bytes(state);
}

// Whole-packet sealing against the raw AEAD call in alternating batches, so
// both see the same machine load; reports packet time / raw time.
void BM_SealOverRawRatio(benchmark::State& state) {
  PacketFixture f(static_cast<size_t>(state.range(0)));
  const ByteSpan events[] = {f.event};
  Bytes data(static_cast<size_t>(state.range(0)), 0x5A);
  ByteArray<56> aad{};
  ByteArray<16> tag{};
  ChaCha20Poly1305 cipher(key().span());
  uint64_t counter = 0;
  std::chrono::nanoseconds packet{0}, raw{0};
  constexpr int kBatch = 32;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) {
      auto nonce = packet_nonce(0x1234, counter++);
      cipher.seal_in_place(nonce, aad, data, tag);
      benchmark::DoNotOptimize(tag);
    }
    auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) {
      SharedBytes p = f.builder.build_subprotocol(7, 1, events, 0, 0x0C00);
      benchmark::DoNotOptimize(p.data());
    }
    auto t2 = std::chrono::steady_clock::now();
    raw += t1 - t0;
    packet += t2 - t1;
  }
  state.counters["packet/raw"] =
      benchmark::Counter(static_cast<double>(packet.count()) / static_cast<double>(raw.count()));
}

BuilderPool& shared_pool() {
  static BuilderPool pool(key(), kSession, std::make_shared<std::atomic<uint64_t>>(0), 64);
  return pool;
}

void BM_BuilderCheckoutRelease(benchmark::State& state) {
  BuilderPool& pool = shared_pool();
  {
    PooledBuilder warm = PooledBuilder::checkout(pool);  // this thread's cache entry
  }
  const uint64_t before = g_allocations.load();
  for (auto _ : state) {
    PooledBuilder b = PooledBuilder::checkout(pool);
    benchmark::DoNotOptimize(&*b);
  }
  // Other threads run at the same time, so this is the whole process's count.
  state.counters["allocs/op"] = benchmark::Counter(
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
}

void BM_ReplayWindowInOrder(benchmark::State& state) {
  AntiReplayWindow w;
  uint64_t c = 0;
  for (auto _ : state) benchmark::DoNotOptimize(w.check(c++));
}

void BM_ReplayWindowOutOfOrder(benchmark::State& state) {
  AntiReplayWindow w;
  uint64_t c = 0;
  for (auto _ : state) {
    // Mostly forward, a quarter of the arrivals a few positions late.
    const uint64_t x = (c & 3) == 3 ? c - 5 : c;
    benchmark::DoNotOptimize(w.check(x + 8));
    ++c;
  }
}

void BM_ReplayCheckWithLock(benchmark::State& state) {
  SessionCipher rx(key(), kSession);
  uint64_t c = 0;
  for (auto _ : state) benchmark::DoNotOptimize(rx.check_replay(c++));
}

void BM_Handshake(benchmark::State& state) {
  const auto responder_static = generate_noise_keypair();
  const auto psk = key();
  const auto prologue = handshake_prologue(1, 2);
  const uint8_t node_id[8] = {1};
  for (auto _ : state) {
    auto ini = NoiseHandshake::initiator(psk, responder_static.public_key, prologue).value();
    auto res = NoiseHandshake::responder(psk, responder_static.secret, prologue).value();
    Bytes m1 = ini.write_message(node_id).value();
    res.read_message(m1).value();
    Bytes m2 = res.write_message({}).value();
    ini.read_message(m2).value();
    auto a = std::move(ini).into_session_keys().value();
    auto b = std::move(res).into_session_keys().value();
    benchmark::DoNotOptimize(a.session_id + b.session_id);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

class NullSink : public LogLineSink {
 public:
  void write_line(std::string_view line) override { benchmark::DoNotOptimize(line.data()); }
};

// A flood of new stream ids against a session at its cap of 4096: each new
// stream also evicts (one scan per 64 of them, and a warning line per
// victim, formatted into a sink that drops it). The baseline makes the same
// streams in a session far below its cap and removes the oldest by id, so
// both tables stay at 4096. Alternating batches; reports at cap / baseline.
void BM_NewStreamAtCapOverBelowRatio(benchmark::State& state) {
  static const bool kInstalled = [] {
    auto filter = LogFilter::parse("zez=warn,zez_wire=warn");
    return install_process_log(filter.value(), true, std::make_unique<NullSink>());
  }();
  benchmark::DoNotOptimize(kInstalled);
  constexpr uint64_t kCap = 4096;
  SessionStreams at_cap(1, false, SystemClock::instance(), kCap);
  SessionStreams below(2, false, SystemClock::instance(), UINT64_MAX);
  StreamId next = 0;
  for (; next < kCap; ++next) {
    at_cap.peer_stream(next, false);
    below.peer_stream(next, false);
  }
  std::chrono::nanoseconds capped{0}, base{0};
  constexpr int kBatch = 256;
  for (auto _ : state) {
    const StreamId first = next;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) {
      below.peer_stream(next + i, false);
      below.remove(next + i - kCap);
    }
    auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBatch; ++i) at_cap.peer_stream(first + i, false);
    auto t2 = std::chrono::steady_clock::now();
    next += kBatch;
    base += t1 - t0;
    capped += t2 - t1;
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["at_cap/baseline"] =
      benchmark::Counter(static_cast<double>(capped.count()) / static_cast<double>(base.count()));
  state.counters["streams"] = benchmark::Counter(static_cast<double>(at_cap.stream_count()));
}

}  // namespace

BENCHMARK(BM_NewStreamAtCapOverBelowRatio);
BENCHMARK(BM_SealPacket)->ZEV_BENCH_SIZES(64, 1200, 8108);
BENCHMARK(BM_RawAeadSeal)->ZEV_BENCH_SIZES(64, 1200, 8108);
BENCHMARK(BM_RawOpenSslSeal)->ZEV_BENCH_SIZES(64, 1200, 8108);
BENCHMARK(BM_SealOverRawRatio)->ZEV_BENCH_SIZES(64, 1200, 8108);
BENCHMARK(BM_OpenPacket)->ZEV_BENCH_SIZES(64, 1200, 8108);
BENCHMARK(BM_RawAeadOpen)->ZEV_BENCH_SIZES(64, 1200, 8108);
BENCHMARK(BM_BuilderCheckoutRelease)->Threads(1)->Threads(8);
BENCHMARK(BM_ReplayWindowInOrder);
BENCHMARK(BM_ReplayWindowOutOfOrder);
BENCHMARK(BM_ReplayCheckWithLock);
BENCHMARK(BM_Handshake);
