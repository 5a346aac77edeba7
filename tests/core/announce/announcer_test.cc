/*
 * Runs announce passes and emissions against a fixture, then checks the frames the peers got, the
 * cached announcement, the node's own fold and the stamp of the coalescing window. The fixture's
 * time moves when a test advances the manual clock, so timer tests first wait until a task is
 * asleep on it and then step to just before and exactly onto the deadline. Owner certificate tests
 * edit the authority between a pass and a send to see whether the cached record is still allowed
 * out. The corrective loop, the announce lock and the snapshot comparison are tested without an
 * announcer.
 */
#include "core/announce/announcer.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/capabilities/capability_set.h"
#include "core/org/org_capability_grant.h"
#include "core/org/scoped_announcement.h"
#include "core/zori/egress/pingwave.h"
#include "platform/log_capture.h"
#include "platform/shutdown_signal.h"
#include "support/runtime_support.h"
#include "announcer_support.h"

namespace zev {
namespace {

using std::chrono::milliseconds;
using announce_test::AnnouncerFixture;

TEST(Announcer, PublishedPassSignsFoldsCachesAndSendsToEveryPeer) {
  AnnouncerFixture f;
  f.services->record("calc", 1, ServiceScope::Public);
  // Scoped to the owner, so its tag must stay out of the public announcement while the node's own
  // fold still lists it.
  f.services->record("private", 2, ServiceScope::OwnerScoped);
  CapabilitySet base;
  base.add_tag("gpu");
  ASSERT_TRUE(f.announce(base).ok());

  auto frames = f.peers->frames();
  // One frame per peer: with no authority reading installed, the scoped service adds no envelope.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].peer, 11u);
  EXPECT_EQ(frames[1].peer, 12u);
  EXPECT_EQ(frames[0].subprotocol, kAnnouncementSubprotocol);
  CapabilityAnnouncement sent = f.sent_announcement(0);
  EXPECT_TRUE(sent.verify().ok());
  EXPECT_EQ(sent.hop_count, 0);
  // The fixture's default TTL, as whole seconds.
  EXPECT_EQ(sent.ttl_secs, 300u);
  EXPECT_EQ(sent.node_id, f.keypair->node_id());
  auto tags = sent.capabilities.sorted_tag_texts();
  EXPECT_NE(std::find(tags.begin(), tags.end(), "zrpc:calc"), tags.end());
  EXPECT_EQ(std::find(tags.begin(), tags.end(), "zrpc:private"), tags.end());

  // The own fold holds the scoped service too; the current set is the
  // caller's set without generated tags.
  auto own = f.fold->tags_of(f.keypair->node_id());
  EXPECT_NE(std::find(own.begin(), own.end(), "zrpc:private"), own.end());
  EXPECT_EQ(f.announcer->current_capability_set(), base);
  EXPECT_TRUE(f.announcer->local_snapshot().read().set.has_value());
  EXPECT_TRUE(f.summary->get().has_value());
  ASSERT_TRUE(f.announcer->cached_announcement());
  EXPECT_EQ(f.announcer->cached_announcement()->announcement.version, sent.version);
}

TEST(Announcer, TtlKeepsWholeSecondsCappedAtU32) {
  struct Case {
    WideDuration ttl;
    uint32_t secs;
  } cases[] = {{WideDuration{300, 900'000'000}, 300},
               {WideDuration::from_secs(5'000'000'000), 4294967295u},
               {WideDuration::max(), 4294967295u}};
  for (const Case& c : cases) {
    EXPECT_EQ(announce_ttl_secs(c.ttl), c.secs);
  }
  AnnouncerFixture f;
  ASSERT_TRUE(f.announce(std::nullopt, WideDuration{300, 900'000'000}).ok());
  EXPECT_EQ(f.sent_announcement(0).ttl_secs, 300u);
}

TEST(Announcer, RefusedSetChangesNothingAndKeepsTheVersion) {
  AnnouncerFixture f;
  CapabilitySet first;
  first.add_tag("ok");
  ASSERT_TRUE(f.announce(first).ok());
  // Taken after a good pass, so the checks below can tell "left as it was" from "never set".
  auto cached = f.announcer->cached_announcement();
  const uint64_t before = f.announcer->next_version();

  CapabilitySet big;
  // The tags are all different, so the set really holds 8193 of them and duplicates cannot shrink
  // it.
  for (int i = 0; i < 8193; ++i) big.add_tag("t" + std::to_string(i));
  auto r = f.announce(big);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, AdapterError::Kind::Connection);
  EXPECT_TRUE(r.error().text.starts_with(
      "announce: published capability set refused, nothing was changed: "));
  EXPECT_EQ(f.announcer->next_version(), before + 1);
  EXPECT_EQ(f.announcer->cached_announcement(), cached);
  EXPECT_EQ(f.announcer->current_capability_set(), first);
  // Still the two frames of the first pass.
  EXPECT_EQ(f.peers->count(), 2u);
}

// An announcement travels as one event of one packet. One that cannot is
// refused to the caller: it used to be accepted, cached and never sent.
TEST(Announcer, AnAnnouncementOverOnePacketIsRefusedToItsCaller) {
  AnnouncerFixture f;
  // Each 'p' is one byte in JSON and needs no escape, so the length of the pad sets the size of
  // the event byte by byte.
  auto padded = [](size_t n) {
    CapabilitySet s;
    s.add_tag("tool");
    s.metadata["pad"] = std::string(n, 'p');
    return s;
  };
  ASSERT_TRUE(f.announce(padded(100)).ok());
  const size_t small = f.peers->frames().at(0).bytes.size();
  ASSERT_LT(small, kMaxAnnouncementEvent);
  // Measures one event and fills the rest of the packet. If the event with 100 bytes of pad were
  // 600 bytes, 8104 - 600 leaves 7504, so a pad of 7604 lands exactly on the limit. This relies on
  // the other fields keeping their printed width from pass to pass.
  const size_t fits = 100 + (kMaxAnnouncementEvent - small);

  // Leave the coalescing window so every accepted pass is sent.
  f.clock.advance(milliseconds(1500));
  ASSERT_TRUE(f.announce(padded(fits)).ok());
  ASSERT_EQ(f.peers->count(), 4u);
  // Frame 2 is the first of the second pass. An event of exactly the limit is still sent, so the
  // bound is inclusive.
  EXPECT_EQ(f.peers->frames().at(2).bytes.size(), kMaxAnnouncementEvent);
  auto cached = f.announcer->cached_announcement();

  // Outside the window again, so a count that stays at 4 comes from the refusal and not from a
  // deferral.
  f.clock.advance(milliseconds(1500));
  // One more byte of pad makes 8105. The size is checked before anything is replaced, so the cache
  // and the current set remain those of the pass that fitted.
  auto r = f.announce(padded(fits + 1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, AdapterError::Kind::Connection);
  EXPECT_EQ(r.error().text,
            "announce: the announcement is 8105 bytes, over the 8104-byte limit of one packet; "
            "nothing was published (announce fewer tags or shorter metadata)");
  EXPECT_EQ(f.announcer->cached_announcement(), cached);
  EXPECT_EQ(f.announcer->current_capability_set(), padded(fits));
  EXPECT_EQ(f.peers->count(), 4u);
}

TEST(Announcer, NewerSelfEntryWinsAndNothingIsCached) {
  AnnouncerFixture f;
  CapabilityPayload newer;
  newer.publisher = f.keypair->node_id();
  // Far above the version the announcer will give its own entry, so the fold keeps this one and
  // the pass loses.
  newer.generation = UINT64_MAX - 1;
  ASSERT_TRUE(f.fold->apply_payload(newer).ok());
  auto r = f.announce();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text,
            "announce: lost to a newer self entry in this node's own capability fold, nothing was "
            "published");
  // Losing in the fold ends the pass before the cache and the peers, so no announcement goes out
  // that the node's own fold does not hold.
  EXPECT_FALSE(f.announcer->cached_announcement());
  EXPECT_EQ(f.peers->count(), 0u);
}

TEST(Announcer, WindowEmitsDefersThenAddsNothingAndFlushSendsNewest) {
  AnnouncerFixture f(WideDuration::from_secs(1));
  EXPECT_EQ(f.pass().value(), AnnounceOutcome::Published);
  // 100 ms into a window of 1000 ms: the pass is accepted, but its sending is put off until the
  // window ends.
  f.clock.advance(milliseconds(100));
  EXPECT_EQ(f.pass().value(), AnnounceOutcome::Deferred);
  AnnounceStamp s = f.announcer->stamp();
  EXPECT_TRUE(s.flush_pending);
  EXPECT_EQ(s.deferral_seq, 1u);
  EXPECT_EQ(f.pass().value(), AnnounceOutcome::Deferred);
  // The second deferred pass joins the flush already pending; a new sequence number here would
  // mean a second flush.
  EXPECT_EQ(f.announcer->stamp().deferral_seq, 1u);
  // Read after both deferred passes. They replace the cached announcement without sending it, and
  // the flush must send this last one, not the one that started the wait.
  const uint64_t newest = f.announcer->cached_announcement()->announcement.version;
  EXPECT_EQ(f.peers->count(), 2u);

  // The flush task has to be asleep on the clock before time moves. If the clock advanced first,
  // the task would start its wait late and miss the deadline checked below.
  ASSERT_TRUE(f.clock.wait_for_sleepers(1, milliseconds(5000)));
  // 100 + 899 = 999 ms since the first send, one short of the window; the next millisecond reaches
  // it.
  f.clock.advance(milliseconds(899));
  EXPECT_EQ(f.peers->count(), 2u);
  f.clock.advance(milliseconds(1));
  // The flush runs on a runtime thread, so its frames may arrive a little after advance() returns.
  ASSERT_TRUE(testing::eventually([&] { return f.peers->count() == 4; }));
  EXPECT_EQ(f.sent_announcement(2).version, newest);
  EXPECT_FALSE(f.announcer->stamp().flush_pending);
}

// The clock stands still here, so the four passes fall in one window and only their reasons
// differ.
TEST(Announcer, CorrectiveAndNewServicesEmitInsideTheWindow) {
  AnnouncerFixture f(WideDuration::from_secs(1));
  EXPECT_EQ(f.pass().value(), AnnounceOutcome::Published);
  EXPECT_EQ(f.pass(true).value(), AnnounceOutcome::Published);
  // A service recorded since the last send lets a plain pass through the window. The pass after it
  // brings nothing new and is deferred.
  f.services->record("new", 1);
  EXPECT_EQ(f.pass().value(), AnnounceOutcome::Published);
  EXPECT_EQ(f.pass().value(), AnnounceOutcome::Deferred);
}

TEST(Announcer, EmissionOfAStaleServicesGenerationSendsNothing) {
  AnnouncerFixture f;
  // Nothing has been announced yet, so there is no cached record to send.
  EXPECT_FALSE(f.announcer->emit_announcement(0));
  ASSERT_TRUE(f.announce().ok());
  EXPECT_TRUE(f.announcer->emit_announcement(0));
  f.services->record("late", 1);
  // The cached announcement was built before "late" was recorded. Sending it would advertise an
  // outdated list of services, so the emission yields nothing until another pass rebuilds it.
  EXPECT_FALSE(f.announcer->emit_announcement(0));
}

TEST(Announcer, AcceptedSetIsWhatPingwavesCarry) {
  AnnouncerFixture f;
  CapabilitySet base;
  base.add_tag("hardware.gpu.vendor=nvidia")
      .add_tag("hardware.memory_gb=64")
      .add_tag("software.model.0.id=a")
      .add_tag("software.model.1.id=b");
  ASSERT_TRUE(f.announce(base).ok());
  ProximityGraph graph(ProximitySettings{});
  // The wave is given the summary cell and not the announcer, so what it carries must have been
  // put there by the pass.
  auto wave = build_pingwave(graph, f.summary.get(), f.clock.wall_now());
  // The summary takes the eight bytes from offset 64.
  const std::vector<uint8_t> summary(wave.begin() + 64, wave.begin() + 72);
  // GPU flag, two models, memory size class 5 (33-64), word 0.
  EXPECT_EQ(summary, (std::vector<uint8_t>{1, 2, 5, 0, 0, 0, 0, 0}));
}

// The loop runs another pass while the outcome is Superseded and stops at any other. After four
// superseded passes it gives up with a warning but still returns ok, because the announcements
// were made; an error from a pass is returned at once.
TEST(CorrectiveLoop, PassSequences) {
  auto rt = testing::make_runtime(1);
  using R = Result<AnnounceOutcome, AdapterError>;
  const R sup = AnnounceOutcome::Superseded;
  const R pub = AnnounceOutcome::Published;
  const R fail = err(AdapterError::connection("announce: x"));
  struct Case {
    const char* name;
    std::vector<R> outcomes;
    size_t passes;
    bool ok;
    size_t warnings;
  } cases[] = {
      {"published", {pub}, 1, true, 0},
      {"deferred", {R(AnnounceOutcome::Deferred)}, 1, true, 0},
      {"failure", {fail}, 1, false, 0},
      {"superseded then published", {sup, pub}, 2, true, 0},
      {"failure on the third", {sup, sup, fail}, 3, false, 0},
      {"superseded four times", {sup, sup, sup, sup, pub}, 4, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    // Shared because the pass function is copied into the lambda that block_on runs, and the
    // copies must write to one record.
    auto calls = std::make_shared<std::vector<std::pair<bool, bool>>>();  // base, corrective
    auto outcomes = std::make_shared<std::vector<R>>(c.outcomes);
    AnnouncePassFn pass = [calls, outcomes](std::optional<CapabilitySet> base, bool corrective) {
      calls->push_back({base.has_value(), corrective});
      // The call was recorded just above, so size() - 1 is the index of this pass. A pass beyond
      // the listed outcomes makes at() throw; in the last row a fifth pass would take the spare
      // "published" and fail the count of 4.
      R r = outcomes->at(calls->size() - 1);
      // The result goes in as a parameter, which the coroutine frame keeps. A capture would live
      // in the temporary lambda, which is gone before the coroutine is awaited.
      return [](R r) -> asio::awaitable<R> { co_return r; }(std::move(r));
    };
    auto result = rt->block_on([pass]() {
                        return corrective_reannounce_loop(pass, CapabilitySet{}, false);
                      })
                      .value();
    EXPECT_EQ(result.ok(), c.ok);
    ASSERT_EQ(calls->size(), c.passes);
    // The caller's set goes with the first pass only. Repeats pass no set and are marked
    // corrective, which lets them through the coalescing window.
    EXPECT_TRUE((*calls)[0].first);
    EXPECT_FALSE((*calls)[0].second);
    for (size_t i = 1; i < calls->size(); ++i) {
      EXPECT_FALSE((*calls)[i].first);
      EXPECT_TRUE((*calls)[i].second);
    }
    EXPECT_EQ(logs.count("capability: security-corrective re-announce exhausted its attempt "
                         "budget; peers may hold a superseded projection until the next announce "
                         "or the keep-alive"),
              c.warnings);
  }
}

TEST(AnnounceLock, ShortWaitGivesUpWhileHeldAndTakesItWhenFree) {
  AnnounceLock lock;
  {
    auto held = announce_lock_acquire(lock, milliseconds(10));
    ASSERT_TRUE(held);
    // Empty until a thread has written its answer; join() orders that write before the check.
    std::optional<bool> other;
    std::thread t([&] { other = announce_lock_acquire(lock, milliseconds(20)).has_value(); });
    t.join();
    EXPECT_EQ(other, false);
    // A longer wait fails too, since the lock is held until the end of this block.
    std::thread t2([&] { other = announce_lock_acquire(lock, milliseconds(120)).has_value(); });
    t2.join();
    EXPECT_EQ(other, false);
  }
  // A wait of zero still takes a free lock: the limit bounds the waiting, not the attempt.
  EXPECT_TRUE(announce_lock_acquire(lock, milliseconds(0)));
}

// The count is guarded by nothing but the lock, so under the thread sanitizer
// a timed acquisition that does not order the holders is reported.
TEST(AnnounceLock, ContendedHoldersAreSerialized) {
  AnnounceLock lock;
  int count = 0;
  std::vector<std::thread> threads;
  {
    // Taken before the threads start, so they meet a held lock and have to wait for it.
    auto held = announce_lock_acquire(lock, milliseconds(0));
    ASSERT_TRUE(held);
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 500; ++i) {
          auto g = announce_lock_acquire(lock, kAnnounceLockTimeout);
          // An acquisition that times out skips its increment, and the total at the end then falls
          // short.
          if (g) ++count;
        }
      });
    }
    // Still under the lock taken above, so this increment is ordered with those of the threads.
    ++count;
  }
  // Joined after the block has released the lock. Joining inside it would make this thread wait
  // for threads that wait for it.
  for (auto& t : threads) t.join();
  // 4 threads of 500 increments and the one made here: 2001.
  EXPECT_EQ(count, 4 * 500 + 1);
}

// At 250 ms, and a second copy 2 s later for a peer that was still taking
// the handshake's answer when the first arrived; nothing after that.
TEST(Announcer, NewPeerIsAnnouncedToAt250MsNotBeforeAndOnceMore2sLater) {
  AnnouncerFixture f;
  // With no peers the pass sends nothing but still caches an announcement, which is what the
  // scheduled task sends. Every frame counted below is therefore that task's.
  f.peers->ids = {};
  ASSERT_TRUE(f.announce().ok());
  f.announcer->schedule_peer_announce(77);
  ASSERT_TRUE(f.clock.wait_for_sleepers(1, milliseconds(5000)));
  f.clock.advance(milliseconds(249));
  EXPECT_EQ(f.peers->count(), 0u);
  f.clock.advance(milliseconds(1));
  ASSERT_TRUE(testing::eventually([&] { return f.peers->count() == 1; }));
  EXPECT_EQ(f.peers->frames()[0].peer, 77u);
  // The second wait starts after the first send, so the second copy is due at 250 + 2000 = 2250
  // ms. The task must be asleep again before the clock moves.
  ASSERT_TRUE(f.clock.wait_for_sleepers(1, milliseconds(5000)));
  f.clock.advance(milliseconds(1999));
  EXPECT_EQ(f.peers->count(), 1u);
  f.clock.advance(milliseconds(1));
  ASSERT_TRUE(testing::eventually([&] { return f.peers->count() == 2; }));
  EXPECT_EQ(f.peers->frames()[1].peer, 77u);
  // No third copy is waiting.
  EXPECT_EQ(f.clock.sleepers(), 0u);
}

TEST(Announcer, NewPeerOfANodeThatNeverAnnouncedGetsNothing) {
  AnnouncerFixture f;
  f.announcer->schedule_peer_announce(77);
  EXPECT_EQ(f.clock.sleepers(), 0u);  // no task waits for nothing
  ASSERT_TRUE(f.announce().ok());
  EXPECT_EQ(f.peers->count(), 2u);  // the first pass reaches every peer
}

// A fixture whose node holds an org certificate valid around the manual
// clock's wall time.
struct OwnedFixture : AnnouncerFixture {
  // The base is complete by now, so the certificate can name the fixture's own key and use its
  // clock. The announcer reads the authority when it needs it, so installing the reading after its
  // creation is enough. The validity starts 10 s back and runs an hour ahead; 6 is the generation
  // that a revocation floor is compared with.
  OwnedFixture() {
    const uint64_t now = unix_secs(clock.wall_now());
    cert = owner_cert_test::cert_for(org, keypair->entity_id(), now - 10, now + 3600, 6);
    authority->set(owner_cert_test::armed(cert));
  }
  OrgKeypair org = OrgKeypair::generate();
  OrgMembershipCert cert;
};

TEST(AnnouncerOwnerCert, CarriedSignedAndProjectedIntoTheOwnFold) {
  OwnedFixture f;
  ASSERT_TRUE(f.announce().ok());
  CapabilityAnnouncement sent = f.sent_announcement(0);
  ASSERT_TRUE(sent.owner_cert);
  EXPECT_EQ(*sent.owner_cert, f.cert);
  EXPECT_TRUE(sent.verify().ok());
  auto own = f.fold->find_entry({0, f.keypair->node_id()});
  ASSERT_TRUE(own && own->ownership);
  EXPECT_EQ(*own->ownership, (OwnershipProjection{f.org.org_id(), 6}));

  // Not armed: nothing is carried.
  f.authority->edit([](OwnerAuthorityReading& r) { r.emission_armed = false; });
  // Corrective, because the clock has not moved and a plain pass would be deferred.
  ASSERT_TRUE(f.pass(true).ok());
  EXPECT_FALSE(f.sent_announcement(2).owner_cert);
  // The new entry replaces the old one as a whole, so the ownership shown before does not linger
  // in the fold.
  EXPECT_FALSE(f.fold->find_entry({0, f.keypair->node_id()})->ownership);
}

TEST(AnnouncerOwnerCert, EmissionRepublishesOnceWhenTheCertificateGoesDark) {
  OwnedFixture f;
  ASSERT_TRUE(f.announce().ok());
  const uint64_t version = f.sent_announcement(0).version;
  // The floor rises above the certificate between the pass and a send.
  f.authority->edit([&](OwnerAuthorityReading& r) {
    // The certificate has generation 6, so a floor of 7 for the same org and node revokes it.
    r.authority->floors = std::make_shared<const FloorMap>(
        FloorMap{{FloorKey{f.org.org_id(), f.keypair->entity_id()}, 7}});
    // Moved together with the floors: EmissionSnapshot::consistent() compares this number to
    // notice a change of authority.
    r.authority->publication_generation = 2;
  });
  LogCapture logs;
  // Emission checks the cached record against the authority as it is now. The record still carries
  // the revoked certificate, so it is rebuilt without it, signed under a higher version and put in
  // the fold, and the new one is returned.
  std::optional<Emission> e = f.announcer->emit_announcement(unix_secs(f.clock.wall_now()));
  ASSERT_TRUE(e);
  EXPECT_EQ(logs.count("cached announcement re-validated: owner certificate no longer matches "
                       "emission state; republished"),
            1u);
  EXPECT_EQ(logs.count("owner-cert emission dark: revocation floor rose above this node's own "
                       "certificate \u2014 renew via `zev-edev node adopt`"),
            2u);  // the refused attempt and the one that sent
  auto sent = CapabilityAnnouncement::from_json_bytes(e->json).value();
  EXPECT_GT(sent.version, version);
  EXPECT_FALSE(sent.owner_cert);
  EXPECT_TRUE(sent.verify().ok());
  EXPECT_FALSE(f.fold->find_entry({0, f.keypair->node_id()})->ownership);
  // The record now matches: a second emission sends it unchanged.
  logs.clear();
  std::optional<Emission> again = f.announcer->emit_announcement(unix_secs(f.clock.wall_now()));
  ASSERT_TRUE(again);
  // The same text byte for byte: a record that matches is neither signed again nor given a new
  // version.
  EXPECT_EQ(again->json, e->json);
  EXPECT_EQ(logs.count("cached announcement re-validated: owner certificate no longer matches "
                       "emission state; republished"),
            0u);
}

TEST(AnnouncerScoped, ScopedServicesLeaveOnlySealedToTheirAudiences) {
  OwnedFixture f;
  const uint64_t now = unix_secs(f.clock.wall_now());
  auto audience = std::make_shared<const OwnerAudienceCredential>(
      OwnerAudienceCredential::generate(f.org.org_id()));
  f.authority->edit([&](OwnerAuthorityReading& r) { r.owner_audience = audience; });
  // Issued by the node's org to another org, for the one service "zrpc:sum" on this node.
  auto grant = OrgCapabilityGrant::issue_at(f.org, OrgKeypair::generate().org_id(),
                                            org_capability_digest("zrpc:sum"), kGrantDiscover,
                                            GrantTarget::node(f.keypair->entity_id()), 3600, now - 10);
  ASSERT_TRUE(grant.ok());
  const OrgAudienceSecret& secret = *grant->secret;
  // The registry gets its own clone of the key; the test keeps the original to open the granted
  // envelope below.
  f.served_grants->install(grant->grant, OrgAudienceSecret{secret.grant_id, secret.audience_handle,
                                                           secret.audience_key.clone()});
  f.services->record("echo", 1, ServiceScope::OwnerScoped);
  f.services->record("sum", 2, ServiceScope::GrantedAudience);
  ASSERT_TRUE(f.announce().ok());

  // Per peer: the public announcement, then the owner and the granted envelope.
  const auto frames = f.peers->frames();
  // Two peers times one public announcement and two envelopes. Frames 0 to 2 go to the first peer,
  // 3 to 5 to the second.
  ASSERT_EQ(frames.size(), 6u);
  const CapabilityAnnouncement sent = f.sent_announcement(0);
  // Neither service is public, so not even their names may appear in the readable announcement.
  for (const auto& tag : sent.capabilities.tags) EXPECT_FALSE(tag.to_string().starts_with("zrpc:"));
  // Opens envelope i with an audience's key and returns its first tag, which is enough as each
  // audience has one service here. On the way it checks what a receiver can see without the key:
  // hop 0, a valid outer signature, the certificate, and the version of the public announcement it
  // belongs to.
  auto open = [&](size_t i, std::span<const uint8_t, 32> key) {
    EXPECT_EQ(frames.at(i).subprotocol, kScopedAnnouncementSubprotocol);
    const Bytes event(frames.at(i).bytes.begin(), frames.at(i).bytes.end());
    auto decoded = decode_scoped_event(event);
    EXPECT_TRUE(decoded && decoded->hop == 0 && verify_outer_signature(decoded->announcement));
    EXPECT_EQ(decoded->announcement.announcement_version, sent.version);
    EXPECT_EQ(decoded->announcement.provider_cert, f.cert);
    auto plain = decoded->announcement.open(key);
    EXPECT_TRUE(plain.ok());
    return CapabilitySet::decode_bounded(*plain)->tags.begin()->to_string();
  };
  EXPECT_EQ(open(1, audience->audience_key.span()), "zrpc:echo");
  EXPECT_EQ(open(2, secret.audience_key.span()), "zrpc:sum");
  EXPECT_EQ(frames.at(3).subprotocol, kAnnouncementSubprotocol);

  // A certificate that may not be emitted takes the envelopes with it.
  f.authority->edit([](OwnerAuthorityReading& r) { r.emission_armed = false; });
  ASSERT_TRUE(f.pass(true).ok());
  const auto after = f.peers->frames();
  // Six frames from before and one public announcement for each of the two peers.
  ASSERT_EQ(after.size(), 8u);
  EXPECT_EQ(after[6].subprotocol, kAnnouncementSubprotocol);
  EXPECT_EQ(after[7].subprotocol, kAnnouncementSubprotocol);
}

TEST(AnnouncerOwnerCert, ChurningOrExhaustedAuthoritySendsNothing) {
  struct Case {
    const char* name;
    std::function<void(OwnerAuthorityReading&)> edit;
  } cases[] = {
      {"exhausted", [](OwnerAuthorityReading& r) { r.authority->exhausted = true; }},
      {"emission generation exhausted", [](OwnerAuthorityReading& r) { r.emission_generation = UINT64_MAX; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwnedFixture f;
    // Disarmed first, so the cached record carries no certificate and the skipped send below is
    // due to the exhausted counter, not to a certificate that went dark.
    f.authority->edit([](OwnerAuthorityReading& r) { r.emission_armed = false; });
    ASSERT_TRUE(f.announce().ok());
    f.authority->edit(c.edit);
    LogCapture logs;
    // A counter at its end can no longer show a change, so two readings never count as consistent
    // even though nothing moves. The retries run out, and nothing is sent rather than something
    // unverified.
    EXPECT_FALSE(f.announcer->emit_announcement(unix_secs(f.clock.wall_now())));
    EXPECT_EQ(logs.count("announcement send skipped: emission state churned past the seqlock retry "
                         "budget; the next send will reconcile"),
              1u);
  }
}

TEST(EmissionSnapshot, ConsistencyTable) {
  // Two distinct addresses to compare; their values are not used.
  static const int a = 0, b = 0;
  auto snap = [](EmissionSnapshot::Kind kind, const void* authority, uint64_t pubgen, const void* owner,
                 uint64_t gen) { return EmissionSnapshot{kind, authority, pubgen, owner, gen}; };
  using K = EmissionSnapshot::Kind;
  // Each row below but the first departs from this snapshot, and one difference is enough to make
  // the pair inconsistent.
  const EmissionSnapshot base = snap(K::Present, &a, 1, &b, 1);
  struct Case {
    const char* name;
    EmissionSnapshot other;
    bool consistent;
  } cases[] = {
      {"same", base, true},
      {"publication moved", snap(K::Present, &a, 2, &b, 1), false},
      {"other snapshot", snap(K::Present, &b, 1, &b, 1), false},
      {"owner replaced", snap(K::Present, &a, 1, &a, 1), false},
      {"generation moved", snap(K::Present, &a, 1, &b, 2), false},
      {"snapshot gone", snap(K::Absent, nullptr, 0, &b, 1), false},
      {"exhausted", snap(K::Exhausted, &a, 1, &b, 1), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EmissionSnapshot::consistent(base, c.other), c.consistent);
  }
  const EmissionSnapshot absent = snap(K::Absent, nullptr, 0, nullptr, 0);
  // Having no authority at both readings is a steady state, so a node without an owner can still
  // send.
  EXPECT_TRUE(EmissionSnapshot::consistent(absent, absent));
  // Equal in every field, yet refused: at UINT64_MAX the generation cannot advance, so equality no
  // longer proves that nothing changed in between.
  EXPECT_FALSE(EmissionSnapshot::consistent(snap(K::Absent, nullptr, 0, nullptr, UINT64_MAX),
                                            snap(K::Absent, nullptr, 0, nullptr, UINT64_MAX)));
}

}  // namespace
}  // namespace zev
