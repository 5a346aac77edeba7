// Packet-path AEAD cost: our ChaCha20Poly1305 wrapper beside the raw OpenSSL
// EVP sequence it wraps (same reused context) and libsodium's detached calls,
// at a small, an MTU-sized and the largest packet payload. Also XXH3 throughput.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstring>

#include "bench/bench_smoke.h"
#include "platform/bytes.h"
#include "platform/chacha20poly1305.h"
#include "platform/xxh3.h"

namespace {

using zev::Bytes;
using zev::ByteArray;

constexpr size_t kAadSize = 56;  // a packet header without its nonce bytes

// Holds one benchmark's inputs, fixed by the size alone, so all the ciphers work on identical
// bytes. The sealed copy and its tag match only the nonce the constructor used: the open
// benchmarks must not call next_nonce(), or every tag check would fail.
struct Fixture {
  explicit Fixture(size_t n) : data(n), sealed(n), aad(kAadSize) {
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i + 1);
    // The cast wraps the pattern every 256 bytes: data[255] is 255 and data[256] is 0 again.
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i);
    for (size_t i = 0; i < kAadSize; ++i) aad[i] = static_cast<uint8_t>(0x80 + i);
    // A valid ciphertext and tag under the fixed nonce, for the open benchmarks.
    std::memcpy(sealed.data(), data.data(), n);
    zev::ChaCha20Poly1305 c(key);
    c.seal_in_place(nonce, aad, sealed, tag);
  }
  // Gives each seal its own nonce. The counter fills bytes 4 to 11 in host byte order and bytes 0
  // to 3 stay zero; it is raised before the copy, so the first timed seal uses 1, not the
  // constructor's 0.
  void next_nonce() {
    ++counter;
    std::memcpy(nonce.data() + 4, &counter, 8);
  }
  ByteArray<32> key{};
  ByteArray<12> nonce{};
  uint64_t counter = 0;
  Bytes data, sealed, aad;
  ByteArray<16> tag{};
};

// Call after the timing loop, when the iteration count is final. Only payload counts, not the
// associated data: 1000 iterations at 1200 bytes report 1,200,000 bytes.
void set_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_OursSeal(benchmark::State& state) {
  Fixture f(static_cast<size_t>(state.range(0)));
  zev::ChaCha20Poly1305 cipher(f.key);
  ByteArray<16> tag{};
  for (auto _ : state) {
    f.next_nonce();
    // Sealing in place feeds each pass the previous pass's ciphertext, so no copy is timed here.
    cipher.seal_in_place(f.nonce, f.aad, f.data, tag);
    benchmark::DoNotOptimize(tag);
  }
  set_bytes(state);
}

void BM_OursOpen(benchmark::State& state) {
  Fixture f(static_cast<size_t>(state.range(0)));
  zev::ChaCha20Poly1305 cipher(f.key);
  Bytes work(f.sealed.size());
  for (auto _ : state) {
    // Opening overwrites the buffer with plaintext, so the ciphertext must be restored before each
    // pass. This copy is timed, in all three open benchmarks alike, so compare opens with opens
    // rather than with seals.
    std::memcpy(work.data(), f.sealed.data(), work.size());
    bool ok = cipher.open_in_place(f.nonce, f.aad, work, f.tag);
    if (!ok) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(work.data());
  }
  set_bytes(state);
}

// Binds cipher and key once, outside the timed loop, and leaves the nonce unset. The caller
// supplies a nonce before each message and frees the context.
EVP_CIPHER_CTX* raw_ctx(const ByteArray<32>& key) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr, 1);
  return ctx;
}

void BM_RawOpenSslSeal(benchmark::State& state) {
  Fixture f(static_cast<size_t>(state.range(0)));
  EVP_CIPHER_CTX* ctx = raw_ctx(f.key);
  ByteArray<16> tag{};
  int len = 0;
  for (auto _ : state) {
    f.next_nonce();
    // Null cipher and key keep those set by raw_ctx(); only the nonce changes and the message
    // state restarts.
    EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, f.nonce.data(), 1);
    // A null output buffer marks this input as associated data, which has to go in before the
    // payload.
    EVP_CipherUpdate(ctx, nullptr, &len, f.aad.data(), static_cast<int>(f.aad.size()));
    EVP_CipherUpdate(ctx, f.data.data(), &len, f.data.data(), static_cast<int>(f.data.size()));
    EVP_CipherFinal_ex(ctx, nullptr, &len);
    // The tag can be read only once the final step has run.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, tag.data());
    benchmark::DoNotOptimize(tag);
  }
  EVP_CIPHER_CTX_free(ctx);
  set_bytes(state);
}

void BM_RawOpenSslOpen(benchmark::State& state) {
  Fixture f(static_cast<size_t>(state.range(0)));
  EVP_CIPHER_CTX* ctx = raw_ctx(f.key);
  Bytes work(f.sealed.size());
  int len = 0;
  for (auto _ : state) {
    std::memcpy(work.data(), f.sealed.data(), work.size());
    // The last argument, 0, turns the context raw_ctx() set up for encryption to decryption.
    EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, f.nonce.data(), 0);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, f.tag.data());
    EVP_CipherUpdate(ctx, nullptr, &len, f.aad.data(), static_cast<int>(f.aad.size()));
    EVP_CipherUpdate(ctx, work.data(), &len, work.data(), static_cast<int>(work.size()));
    // The final step compares the computed tag with the one set above; 1 means they match.
    if (EVP_CipherFinal_ex(ctx, nullptr, &len) != 1) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(work.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  set_bytes(state);
}

void BM_SodiumSeal(benchmark::State& state) {
  // A repeated call returns 1, which is no failure, so only a negative result is rejected.
  if (sodium_init() < 0) state.SkipWithError("sodium_init failed");
  Fixture f(static_cast<size_t>(state.range(0)));
  ByteArray<16> tag{};
  for (auto _ : state) {
    f.next_nonce();
    // Keeps no context between calls: the key is passed each time, so any per-key setup is part of
    // the timed cost.
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(
        f.data.data(), tag.data(), nullptr, f.data.data(), f.data.size(), f.aad.data(),
        f.aad.size(), nullptr, f.nonce.data(), f.key.data());
    benchmark::DoNotOptimize(tag);
  }
  set_bytes(state);
}

void BM_SodiumOpen(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init failed");
  Fixture f(static_cast<size_t>(state.range(0)));
  Bytes work(f.sealed.size());
  for (auto _ : state) {
    std::memcpy(work.data(), f.sealed.data(), work.size());
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(work.data(), nullptr, work.data(),
                                                           work.size(), f.tag.data(),
                                                           f.aad.data(), f.aad.size(),
                                                           f.nonce.data(), f.key.data()) != 0)
      state.SkipWithError("open failed");
    benchmark::DoNotOptimize(work.data());
  }
  set_bytes(state);
}

void BM_Xxh3(benchmark::State& state) {
  Bytes data(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  // Consuming the hash keeps the compiler from dropping a call whose result is otherwise unused.
  for (auto _ : state) benchmark::DoNotOptimize(zev::xxh3_64(data));
  set_bytes(state);
}

// One size list shared by the six AEAD benchmarks, so their rows can be compared size by size.
#define AEAD_SIZES ZEV_BENCH_SIZES(64, 1200, 8108)
BENCHMARK(BM_OursSeal)->AEAD_SIZES;
BENCHMARK(BM_RawOpenSslSeal)->AEAD_SIZES;
BENCHMARK(BM_SodiumSeal)->AEAD_SIZES;
BENCHMARK(BM_OursOpen)->AEAD_SIZES;
BENCHMARK(BM_RawOpenSslOpen)->AEAD_SIZES;
BENCHMARK(BM_SodiumOpen)->AEAD_SIZES;
BENCHMARK(BM_Xxh3)->ZEV_BENCH_SIZES(64, 8192, 1 << 20);

}  // namespace
