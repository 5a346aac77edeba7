// An announcer on a manual clock with recording peers, for the announce
// tests.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/announce/announcer.h"
#include "owner_cert_support.h"
#include "core/zori/egress/pingwave.h"
#include "platform/shutdown_signal.h"
#include "support/runtime_support.h"

namespace zev::announce_test {


// One call to send() as the announcer made it. The bytes are a copy, so they can be parsed after
// the send has finished.
struct SentFrame {
  NodeId peer;
  uint16_t subprotocol;
  std::string bytes;
};

// Accepts every send and keeps the frames in call order. A test sets ids before the pass that
// should see them, since mu guards sent and not ids.
class RecordingPeers final : public AnnouncePeers {
 public:
  std::vector<NodeId> ids;
  std::vector<NodeId> peer_ids() const override { return ids; }
  std::optional<std::string> peer_addr_text(NodeId) const override { return "127.0.0.1:1"; }
  asio::awaitable<Status<AdapterError>> send(NodeId peer, uint16_t subprotocol, Bytes event) override {
    // Held to the end of the coroutine; there is no co_await under it, so it is released on the
    // thread that took it.
    std::lock_guard lock(mu);
    sent.push_back({peer, subprotocol, std::string(event.begin(), event.end())});
    co_return Status<AdapterError>{};
  }
  // Returns a copy made under the lock, so a test can index it while a runtime thread appends
  // more.
  std::vector<SentFrame> frames() const {
    std::lock_guard lock(mu);
    return sent;
  }
  size_t count() const { return frames().size(); }
  mutable std::mutex mu;
  std::vector<SentFrame> sent;
};

// One node's announcer on a manual clock, with two peers.
struct AnnouncerFixture {
  explicit AnnouncerFixture(WideDuration min_interval = WideDuration::from_secs(1)) {
    AnnouncerParts parts;
    parts.node_id = keypair->node_id();
    parts.keypair = keypair;
    parts.services = services;
    parts.fold = fold;
    parts.peers = peers;
    parts.summary = summary;
    parts.clock = &clock;
    parts.runtime = rt.get();
    parts.shutdown = stop;
    // Read anew at each call, so a test can install or edit the authority after the announcer
    // exists and the next pass or emission sees it.
    parts.authority = [auth = authority] { return auth->read(); };
    parts.served_grants = served_grants;
    // Two peers mean two public frames for each pass that is sent, 11 before 12.
    peers->ids = {11, 12};
    AnnouncerSettings settings;
    settings.min_interval = min_interval;
    announcer = Announcer::create(std::move(parts), settings);
  }
  // This body runs before members are destroyed, so the runtime stops while the clock and
  // announcer its tasks use still exist.
  ~AnnouncerFixture() {
    stop->set();
    rt->stop();
  }

  Status<AdapterError> announce(std::optional<CapabilitySet> base = std::nullopt,
                                WideDuration ttl = kDefaultAnnounceTtl) {
    auto a = announcer;
    return rt->block_on([a, base, ttl]() { return a->announce_capabilities(ttl, base); }).value();
  }
  // Runs one pass and keeps its outcome, which the Status of announce() does not show.
  Result<AnnounceOutcome, AdapterError> pass(bool corrective = false) {
    auto a = announcer;
    return rt->block_on([a, corrective]() {
                return a->announce(kDefaultAnnounceTtl, std::nullopt, corrective);
              })
        .value();
  }
  // Here i counts frames, not passes: with two peers and no envelopes, the second sent pass starts
  // at 2.
  CapabilityAnnouncement sent_announcement(size_t i) const {
    auto frames = peers->frames();
    return CapabilityAnnouncement::from_json_bytes(frames.at(i).bytes).value();
  }

  std::unique_ptr<Runtime> rt = testing::make_runtime(2);
  // Declared before fold, whose initializer takes it.
  ManualClock clock;
  EntityKeypairHandle keypair = make_keypair_handle(EntityKeypair::generate());
  std::shared_ptr<ServiceRegistry> services = std::make_shared<ServiceRegistry>();
  std::shared_ptr<CapabilityFold> fold = std::make_shared<CapabilityFold>(clock);
  std::shared_ptr<RecordingPeers> peers = std::make_shared<RecordingPeers>();
  std::shared_ptr<CapabilitySummaryCell> summary = std::make_shared<CapabilitySummaryCell>();
  std::shared_ptr<ShutdownSignal> stop = std::make_shared<ShutdownSignal>();
  // Empty until a test installs a reading.
  std::shared_ptr<owner_cert_test::TestAuthority> authority =
      std::make_shared<owner_cert_test::TestAuthority>();
  std::shared_ptr<ConsumerGrantRegistry> served_grants = std::make_shared<ConsumerGrantRegistry>();
  std::shared_ptr<Announcer> announcer;
};

}  // namespace zev::announce_test
