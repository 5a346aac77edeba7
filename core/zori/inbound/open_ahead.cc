/*
 * Gathers sealed packets with add(), opens them from begin() on, returns them by index through
 * wait(), and clears the batch in end(). The loop and the worker claim packets by advancing one
 * atomic word; a packet's done flag, stored after its open, publishes the result. The generation
 * in that word keeps a late helper from taking packets of a newer batch.
 */
#include "core/zori/inbound/open_ahead.h"

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "core/zori/peer_session.h"
#include "platform/spin_lock.h"
#include "wire/session_cipher.h"

namespace zev {

namespace {

// The batch word: generation in the high 32 bits, size and next untaken
// packet in 16 bits each.
constexpr uint64_t pack(uint32_t gen, uint64_t count, uint64_t next) {
  // pack(3, 5, 2) gives 0x0000000300050002.
  return (uint64_t{gen} << 32) | (count << 16) | next;
}
constexpr uint32_t gen_of(uint64_t w) { return static_cast<uint32_t>(w >> 32); }
constexpr size_t count_of(uint64_t w) { return static_cast<size_t>((w >> 16) & 0xffff); }
constexpr size_t next_of(uint64_t w) { return static_cast<size_t>(w & 0xffff); }

// The size must fit its 16 bits; as next stops at the size, adding 1 to the word cannot carry into
// it.
static_assert(OpenAhead::kMaxPackets < 0xffff);

}  // namespace

struct OpenAhead::State {
  struct Job {
    PeerSession* session = nullptr;
    uint64_t counter = 0;
    ByteArray<kAssociatedDataSize> aad{};
    MutableByteSpan payload;
    // 0 while untaken or being opened, then 1 opened, 2 refused.
    std::atomic<uint8_t> done{0};
  };
  std::array<Job, kMaxPackets> jobs;
  size_t count = 0;
  size_t bytes = 0;
  uint32_t gen = 0;
  std::atomic<uint64_t> word{0};

  // The next untaken packet of generation `g`, now taken, or -1.
  int take(uint32_t g) {
    uint64_t w = word.load(std::memory_order_acquire);
    for (;;) {
      if (gen_of(w) != g || next_of(w) >= count_of(w)) return -1;
      // Success leaves `w` at the old word, so its next field is the packet just claimed.
      if (word.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
        return static_cast<int>(next_of(w));
      }
    }
  }

  void open(size_t k) {
    Job& j = jobs[k];
    PeerSession& s = *j.session;
    const auto plain = open_packet(s.rx(), s.nonce_prefix(), j.counter, j.aad, j.payload);
    j.done.store(plain.ok() ? 1 : 2, std::memory_order_release);
  }

  void help(uint32_t g) {
    for (int k; (k = take(g)) >= 0;) open(static_cast<size_t>(k));
  }
};

OpenAhead::OpenAhead(asio::io_context* io) : s_(std::make_shared<State>()), io_(io) { sessions_.reserve(4); }

OpenAhead::~OpenAhead() { end(); }

bool OpenAhead::add(std::shared_ptr<PeerSession> session, const PacketHeader& header, MutableByteSpan payload) {
  // Also false after begin() or for a null session.
  if (begun_ || s_->count >= kMaxPackets || !session) return false;
  State::Job& j = s_->jobs[s_->count++];
  j.session = session.get();
  // Only the last entry is compared: packets from A, A, B, A store A, B, A.
  if (sessions_.empty() || sessions_.back() != session) sessions_.push_back(std::move(session));
  j.counter = header.nonce_counter;
  j.aad = associated_data(header);
  j.payload = payload;
  s_->bytes += payload.size();
  return true;
}

size_t OpenAhead::size() const { return s_->count; }

void OpenAhead::begin() {
  if (begun_) return;
  begun_ = true;
  State& s = *s_;
  ++s.gen;
  for (size_t k = 0; k < s.count; ++k) s.jobs[k].done.store(0, std::memory_order_relaxed);
  s.word.store(pack(s.gen, s.count, 0), std::memory_order_release);
  if (io_ && s.count >= kMinPackets && s.bytes >= kMinBytes) {
    // The task owns the state, so it can run even after the OpenAhead is gone.
    asio::post(*io_, [state = s_, g = s.gen] { state->help(g); });
  }
}

OpenedAhead OpenAhead::wait(size_t k) {
  State& s = *s_;
  if (!begun_ || k >= s.count) return {};
  State::Job& j = s.jobs[k];
  // The packet waited for is being opened by a worker.
  SpinBackoff backoff;
  for (;;) {
    const uint8_t done = j.done.load(std::memory_order_acquire);
    if (done != 0) return OpenedAhead{j.payload.data(), j.session, done == 1};
    // This may claim a packet other than k.
    const int t = s.take(s.gen);
    if (t >= 0) {
      s.open(static_cast<size_t>(t));
      continue;
    }
    backoff.pause();
  }
}

void OpenAhead::end() {
  State& s = *s_;
  if (begun_) {
    // Nothing is taken from here on; what a worker took is waited for.
    uint64_t w = s.word.load(std::memory_order_acquire);
    // Setting next to the size stops further claims. If 3 of 5 were taken, flags 0 to 2 are
    // awaited and the last two packets stay unopened.
    while (!s.word.compare_exchange_weak(w, pack(s.gen, count_of(w), count_of(w)), std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
    }
    const size_t taken = next_of(w);
    for (size_t k = 0; k < taken; ++k) {
      SpinBackoff backoff;
      while (s.jobs[k].done.load(std::memory_order_acquire) == 0) backoff.pause();
    }
    begun_ = false;
  }
  for (size_t k = 0; k < s.count; ++k) s.jobs[k].session = nullptr;
  s.count = 0;
  s.bytes = 0;
  sessions_.clear();
}

}  // namespace zev
