#include "core/hulvo/manager.h"

#include "platform/coarse_clock.h"
#include "platform/random.h"

namespace zev {

namespace hulvo_detail {
uint64_t StoreState::now_ns() const { return wall_clock ? wall_clock() : wall_now_ns(); }
}  // namespace hulvo_detail

Hulvo::Hulvo() : state_(std::make_shared<hulvo_detail::StoreState>()) {
  constexpr const char* kFatal = "FATAL: hulvo: random source failed ({}); refusing predictable store identity";
  state_->id1 = random_u64(kFatal);
  state_->id2 = random_u64(kFatal);
  state_->ops = &default_file_ops();
  state_->wall_clock = [] { return wall_now_ns(); };
}

Hulvo& Hulvo::with_persistent_dir(std::string path) {
  state_->persistent_dir = std::move(path);
  return *this;
}

Hulvo& Hulvo::with_identity(uint64_t word1, uint64_t word2) {
  state_->id1 = word1;
  state_->id2 = word2;
  return *this;
}

Hulvo& Hulvo::with_authorization(std::shared_ptr<const ChannelAuthSet> set) {
  state_->authorization = std::move(set);
  return *this;
}

Hulvo& Hulvo::with_file_ops(FileOps& ops) {
  state_->ops = &ops;
  return *this;
}

Hulvo& Hulvo::with_wall_clock(WallClockFn clock) {
  state_->wall_clock = std::move(clock);
  return *this;
}

Hulvo& Hulvo::with_runtime(Runtime& runtime) {
  state_->runtime = &runtime;
  return *this;
}

Hulvo& Hulvo::with_clock(Clock& clock) {
  state_->clock = &clock;
  return *this;
}

void Hulvo::enable_replication(std::shared_ptr<ReplicationWiring> wiring) {
  std::shared_ptr<ReplicationWiring> old;
  {
    std::lock_guard lock(state_->wiring_mu);
    old = std::exchange(state_->wiring, std::move(wiring));
  }
}

std::shared_ptr<ReplicationWiring> Hulvo::replication_wiring() const { return state_->current_wiring(); }

const std::optional<std::string>& Hulvo::persistent_dir() const { return state_->persistent_dir; }

std::pair<uint64_t, uint64_t> Hulvo::identity() const { return {state_->id1, state_->id2}; }

std::vector<HulvoFile> Hulvo::all_files() const {
  std::vector<HulvoFile> out;
  state_->files.for_each([&](const std::string&, const std::optional<HulvoFile>& f) {
    if (f) out.push_back(*f);
  });
  return out;
}

std::optional<HulvoFile> Hulvo::find(std::string_view name) const {
  auto slot = state_->files.get(std::string(name));
  if (!slot || !*slot) return std::nullopt;
  return **slot;
}

}  // namespace zev
