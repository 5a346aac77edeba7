/*
 * Tests how the sequential mapper chooses between a NAT-PMP and a UPnP client, using scripted
 * mappers that write their calls to one shared list. A successful probe makes a client active,
 * install starts with the active one and may fail over to the other, and renew and remove go by
 * the protocol stored in the mapping. The tests compare the result, the active protocol and the
 * exact order of calls, so an extra or missing call fails as well.
 */
#include "core/natmap/sequential_port_mapper.h"

#include <gtest/gtest.h>

#include <deque>

#include "platform/runtime.h"
#include "support/runtime_support.h"

namespace zev {
namespace {

using std::chrono::seconds;

// A mapper that answers from a script and records every call.
class ScriptedMapper final : public PortMapper {
 public:
  // Keeps a pointer to the caller's list, which must outlive the mapper. Sharing one list is what
  // makes the order of calls across two mappers visible.
  explicit ScriptedMapper(PortMapProtocol protocol, std::vector<std::string>* calls)
      : protocol_(protocol), calls_(calls) {}

  // Probe and install fail unless a test enables them, while renew succeeds by default. The flags
  // are read at each call, so a test can change them between calls.
  bool probe_ok = false;
  bool install_ok = false;
  bool renew_ok = true;
  // One error serves all three failing operations, so a test can tell which client failed but not
  // which operation; the call list shows that.
  PortMapError failure = PortMapError::timeout();

  asio::awaitable<Status<PortMapError>> probe() override {
    note("probe");
    if (probe_ok) co_return Status<PortMapError>();
    co_return err(failure);
  }
  asio::awaitable<PortMapResult> install(uint16_t port, Duration ttl) override {
    note("install");
    if (!install_ok) co_return err(failure);
    // The mapping carries this mapper's protocol, which the failover test uses to see who
    // installed it.
    co_return PortMapping{ttl, SocketAddr::v4({11, 22, 33, 1}, port), port, protocol_};
  }
  asio::awaitable<PortMapResult> renew(PortMapping m) override {
    note("renew");
    if (!renew_ok) co_return err(failure);
    co_return m;
  }
  asio::awaitable<void> remove(PortMapping) override {
    note("remove");
    co_return;
  }

 private:
  void note(const char* op) { calls_->push_back(std::string(protocol_ == PortMapProtocol::NatPmp ? "pmp." : "upnp.") + op); }
  PortMapProtocol protocol_;
  std::vector<std::string>* calls_;
};

// Owns the call list and the mapper under test. The list is declared first and so destroyed last,
// after the mappers that point to it. Keep the object in place, because those pointers hold the
// address of its list.
struct Mappers {
  std::vector<std::string> calls;
  ScriptedMapper* pmp = nullptr;
  ScriptedMapper* upnp = nullptr;
  std::unique_ptr<SequentialPortMapper> seq;

  explicit Mappers(bool with_pmp) {
    auto u = std::make_unique<ScriptedMapper>(PortMapProtocol::Upnp, &calls);
    // Taken before ownership moves into seq, so tests can still set flags; the pointer is good for
    // as long as seq lives.
    upnp = u.get();
    // The two clients get different errors so that a result shows whose error was reported.
    upnp->failure = PortMapError::refused("external-port-in-use");
    std::unique_ptr<PortMapper> p;
    if (with_pmp) {
      auto sp = std::make_unique<ScriptedMapper>(PortMapProtocol::NatPmp, &calls);
      pmp = sp.get();
      pmp->failure = PortMapError::refused("not-authorized");
      p = std::move(sp);
    }
    // UPnP comes first and is always given; the NAT-PMP client is null when with_pmp is false.
    seq = std::make_unique<SequentialPortMapper>(std::move(u), std::move(p));
  }
};

struct SequentialPortMapperTest : ::testing::Test {
  std::unique_ptr<Runtime> rt = testing::make_runtime(2);

  std::string probe(SequentialPortMapper& m) {
    auto r = rt->block_on([&]() -> asio::awaitable<Status<PortMapError>> { co_return co_await m.probe(); });
    return r->ok() ? "ok" : r->error().message();
  }
  PortMapResult install(SequentialPortMapper& m) {
    auto r = rt->block_on(
        [&]() -> asio::awaitable<PortMapResult> { co_return co_await m.install(4000, seconds(3600)); });
    return std::move(*r);
  }
  PortMapResult renew(SequentialPortMapper& m, PortMapping mapping) {
    auto r = rt->block_on([&]() -> asio::awaitable<PortMapResult> { co_return co_await m.renew(mapping); });
    return std::move(*r);
  }
  void remove(SequentialPortMapper& m, PortMapping mapping) {
    auto r = rt->block_on([&]() -> asio::awaitable<void> { co_await m.remove(mapping); });
    ASSERT_TRUE(r.ok());
  }
};

TEST_F(SequentialPortMapperTest, InstallWithoutASuccessfulProbeIsUnavailableAndQuiet) {
  Mappers m(true);
  auto r = install(*m.seq);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unavailable");
  EXPECT_TRUE(m.calls.empty());
}

// NAT-PMP is tried first, and UPnP is not asked when it answers, even though it would succeed in
// the first case.
TEST_F(SequentialPortMapperTest, ProbePrefersNatPmpAndFallsBackToUpnp) {
  struct Case {
    const char* name;
    bool with_pmp, pmp_ok, upnp_ok;
    std::string result;
    std::optional<PortMapProtocol> active;
    std::vector<std::string> calls;
  } cases[] = {
      {"nat-pmp answers", true, true, true, "ok", PortMapProtocol::NatPmp, {"pmp.probe"}},
      {"nat-pmp fails, upnp answers", true, false, true, "ok", PortMapProtocol::Upnp,
       {"pmp.probe", "upnp.probe"}},
      {"both fail: the upnp error", true, false, false, "timeout", std::nullopt, {"pmp.probe", "upnp.probe"}},
      {"no nat-pmp client", false, false, true, "ok", PortMapProtocol::Upnp, {"upnp.probe"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mappers m(c.with_pmp);
    if (m.pmp) m.pmp->probe_ok = c.pmp_ok;
    m.upnp->probe_ok = c.upnp_ok;
    // Replaces the default refusal, so when both fail, "timeout" can only be UPnP's error and not
    // NAT-PMP's "not-authorized".
    m.upnp->failure = PortMapError::timeout();
    EXPECT_EQ(probe(*m.seq), c.result);
    EXPECT_EQ(m.seq->active(), c.active);
    EXPECT_EQ(m.calls, c.calls);
  }
}

TEST_F(SequentialPortMapperTest, FailedProbeKeepsTheActiveClient) {
  Mappers m(true);
  m.pmp->probe_ok = true;
  EXPECT_EQ(probe(*m.seq), "ok");
  m.pmp->probe_ok = false;
  // Both probes fail here, since UPnP was never enabled, and the caller sees UPnP's error. The
  // earlier NAT-PMP choice still stands.
  EXPECT_EQ(probe(*m.seq), "refused: external-port-in-use");
  EXPECT_EQ(m.seq->active(), PortMapProtocol::NatPmp);
}

// Failover differs by direction. From NAT-PMP, UPnP installs at once; from UPnP, NAT-PMP is probed
// first, as its client refuses to install without a learned external address. If both fail, the
// caller gets the error of the client that was active and no client stays active.
TEST_F(SequentialPortMapperTest, InstallFailsOverAndReportsTheFirstClientsError) {
  struct Case {
    const char* name;
    bool start_on_pmp;
    bool pmp_probe_ok, pmp_install_ok, upnp_install_ok;
    std::string result;  // "ok NatPmp", "ok Upnp" or the error text
    std::optional<PortMapProtocol> active;
    std::vector<std::string> calls;  // after the first probe(s)
  } cases[] = {
      {"nat-pmp installs", true, true, true, false, "ok NatPmp", PortMapProtocol::NatPmp, {"pmp.install"}},
      {"nat-pmp fails, upnp installs directly", true, true, false, true, "ok Upnp", PortMapProtocol::Upnp,
       {"pmp.install", "upnp.install"}},
      {"nat-pmp and upnp fail: nat-pmp's error", true, true, false, false, "refused: not-authorized",
       std::nullopt, {"pmp.install", "upnp.install"}},
      {"upnp fails, nat-pmp probed then installs", false, true, true, false, "ok NatPmp",
       PortMapProtocol::NatPmp, {"upnp.install", "pmp.probe", "pmp.install"}},
      {"upnp fails, nat-pmp probe fails: upnp's error", false, false, true, false,
       "refused: external-port-in-use", std::nullopt, {"upnp.install", "pmp.probe"}},
      {"upnp fails, nat-pmp install fails: upnp's error", false, true, false, false,
       "refused: external-port-in-use", std::nullopt, {"upnp.install", "pmp.probe", "pmp.install"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mappers m(true);
    // UPnP always answers the first probe, so this flag alone decides who starts: true gives
    // NAT-PMP, false gives UPnP.
    m.pmp->probe_ok = c.start_on_pmp;
    m.upnp->probe_ok = true;
    ASSERT_EQ(probe(*m.seq), "ok");
    ASSERT_EQ(m.seq->active(), c.start_on_pmp ? PortMapProtocol::NatPmp : PortMapProtocol::Upnp);
    // Drops the setup probes, so the list holds just what install caused.
    m.calls.clear();
    // Set again because a case may start on UPnP with NAT-PMP failing, then need NAT-PMP to answer
    // during failover. Where this second probe fails, its install flag is still true, which proves
    // that install was not tried.
    m.pmp->probe_ok = c.pmp_probe_ok;
    m.pmp->install_ok = c.pmp_install_ok;
    m.upnp->install_ok = c.upnp_install_ok;
    auto r = install(*m.seq);
    const std::string got = r.ok() ? "ok " + std::string(to_string(r->protocol)) : r.error().message();
    EXPECT_EQ(got, c.result);
    EXPECT_EQ(m.seq->active(), c.active);
    EXPECT_EQ(m.calls, c.calls);
    if (!c.active) {
      // Until a probe succeeds again, installs send nothing.
      m.calls.clear();
      EXPECT_EQ(install(*m.seq).error().message(), "unavailable");
      EXPECT_TRUE(m.calls.empty());
    }
  }
}

TEST_F(SequentialPortMapperTest, RenewAndRemoveFollowTheMappingNotTheActiveClient) {
  Mappers m(true);
  m.upnp->probe_ok = true;
  ASSERT_EQ(probe(*m.seq), "ok");  // active: Upnp
  PortMapping by_pmp{seconds(120), SocketAddr::v4({11, 22, 33, 1}, 4000), 4000, PortMapProtocol::NatPmp};
  PortMapping by_upnp = by_pmp;
  by_upnp.protocol = PortMapProtocol::Upnp;
  // UPnP is active from here on, so the calls to the NAT-PMP client below can come only from the
  // mapping's protocol.
  m.calls.clear();
  EXPECT_TRUE(renew(*m.seq, by_pmp).ok());
  EXPECT_TRUE(renew(*m.seq, by_upnp).ok());
  remove(*m.seq, by_pmp);
  remove(*m.seq, by_upnp);
  EXPECT_EQ(m.calls, (std::vector<std::string>{"pmp.renew", "upnp.renew", "pmp.remove", "upnp.remove"}));
  // Renewing through NAT-PMP did not switch the active client.
  EXPECT_EQ(m.seq->active(), PortMapProtocol::Upnp);

  // With no client for the mapping's protocol, renew reports unavailable and remove does nothing;
  // neither is handed to UPnP instead.
  Mappers no_pmp(false);
  auto r = renew(*no_pmp.seq, by_pmp);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "unavailable");
  remove(*no_pmp.seq, by_pmp);
  EXPECT_TRUE(no_pmp.calls.empty());
}

}  // namespace
}  // namespace zev
