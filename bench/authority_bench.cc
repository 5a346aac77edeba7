// The operator's authority commands against what they are built on:
// `identity revoke` as a whole process on stores of n floors beside a
// durable write of the same bytes and a `zev-edev version` start (the
// command's own cost is the revoke minus both); `identity generate` and
// `org keygen` beside `ssh-keygen -t ed25519`; and the requester's check of one org floor
// attestation (decode, bundle decode and verify, attestation verify) beside a
// bare Ed25519 verification.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "bench/bench_support.h"
#include "core/identity/delegation_revocations.h"
#include "core/org/org_floor_exchange.h"
#include "core/org/org_floors.h"
#include "platform/durable_write.h"
#include "platform/ed25519.h"
#include "platform/hex.h"

namespace {

using namespace zev;

struct AuthorityScratch {
  std::string dir;
  AuthorityScratch() {
    std::string tmpl = "/tmp/zev-authority-bench-XXXXXX";
    dir = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~AuthorityScratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

EntityId numbered(uint32_t i) {
  EntityId e;
  e.bytes[0] = 0x80;  // above every other id, so the raised one lands last
  e.bytes[28] = static_cast<uint8_t>(i >> 24);
  e.bytes[29] = static_cast<uint8_t>(i >> 16);
  e.bytes[30] = static_cast<uint8_t>(i >> 8);
  e.bytes[31] = static_cast<uint8_t>(i);
  return e;
}

RevocationFloors floors_of(int64_t n) {
  RevocationFloors m;
  for (int64_t i = 0; i < n; ++i) m[numbered(static_cast<uint32_t>(i))] = 1;
  return m;
}

bool have_zev(benchmark::State& state) {
  if (access(zev_edev_path().c_str(), X_OK) == 0) return true;
  state.SkipWithError("zev-edev not built next to the benchmarks");
  return false;
}

// Each run raises the same issuer one generation further, so every run
// rewrites the whole store.
void BM_IdentityRevokeProcess(benchmark::State& state) {
  if (!have_zev(state)) return;
  AuthorityScratch s;
  const std::string store = s.dir + "/delegation-revocations.json";
  if (!write_revocation_store(floors_of(state.range(0)), store).ok()) {
    state.SkipWithError("setup write failed");
    return;
  }
  const std::string issuer = hex_encode(numbered(0).span());
  uint32_t generation = 1;
  for (auto _ : state) {
    if (!run_quietly({zev_edev_path(), "identity", "revoke", issuer, "--generation", std::to_string(++generation),
                      "--revocation-store", store})) {
      state.SkipWithError("identity revoke failed");
    }
  }
}
BENCHMARK(BM_IdentityRevokeProcess)->ZEV_BENCH_SIZES(1, 1000, 65536)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RevocationStoreDurableWrite(benchmark::State& state) {
  AuthorityScratch s;
  const std::string store = s.dir + "/delegation-revocations.json";
  const std::string bytes = encode_revocation_store(floors_of(state.range(0)));
  for (auto _ : state) {
    if (!durable_write_file(store, as_bytes(bytes)).published()) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_RevocationStoreDurableWrite)
    ->ZEV_BENCH_SIZES(1, 1000, 65536)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ZevEdevVersionStart(benchmark::State& state) {
  if (!have_zev(state)) return;
  for (auto _ : state) {
    if (!run_quietly({zev_edev_path(), "version"})) state.SkipWithError("zev-edev version failed");
  }
}
BENCHMARK(BM_ZevEdevVersionStart)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IdentityGenerateProcess(benchmark::State& state) {
  if (!have_zev(state)) return;
  AuthorityScratch s;
  uint64_t n = 0;
  for (auto _ : state) {
    if (!run_quietly({zev_edev_path(), "identity", "generate", "--out", s.dir + "/id" + std::to_string(n++) + ".toml"})) {
      state.SkipWithError("identity generate failed");
    }
  }
}
BENCHMARK(BM_IdentityGenerateProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OrgKeygenProcess(benchmark::State& state) {
  if (!have_zev(state)) return;
  AuthorityScratch s;
  uint64_t n = 0;
  for (auto _ : state) {
    if (!run_quietly({zev_edev_path(), "org", "keygen", "--out", s.dir + "/org" + std::to_string(n++) + ".toml"})) {
      state.SkipWithError("org keygen failed");
    }
  }
}
BENCHMARK(BM_OrgKeygenProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SshKeygenEd25519(benchmark::State& state) {
  if (access("/usr/bin/ssh-keygen", X_OK) != 0) {
    state.SkipWithError("ssh-keygen missing (openssh-client)");
    return;
  }
  AuthorityScratch s;
  uint64_t n = 0;
  for (auto _ : state) {
    if (!run_quietly({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                      s.dir + "/k" + std::to_string(n++)})) {
      state.SkipWithError("ssh-keygen failed");
    }
  }
}
BENCHMARK(BM_SshKeygenEd25519)->Unit(benchmark::kMillisecond)->UseRealTime();

// One entry, as `org remove` asks for one member.
void BM_OrgFloorAttestationCheck(benchmark::State& state) {
  const EntityKeypair node = EntityKeypair::from_secret(ByteArray<32>{9});
  OrgFloorRequest q;
  q.bundle = OrgFloors::issue_at(bench_org_key(), {{numbered(1), 4}}, 1'700'000'000).value().encode();
  q.target = node.entity_id();
  q.issued_at = 1'700'000'000;
  OrgFloorAttestation a;
  a.request_digest = q.digest();
  a.node = node.entity_id();
  a.org = bench_org_key().org_id();
  a.entries = {{numbered(1), 4}};
  a.signature = node.sign(a.signing_message());
  const Bytes wire = a.to_wire();
  for (auto _ : state) {
    auto bundle = OrgFloors::decode(q.bundle);
    const bool ok = bundle.ok() && bundle->verify().ok() && check_org_floor_attestation(wire, q.target, q).ok();
    if (!ok) state.SkipWithError("check failed");
  }
}
BENCHMARK(BM_OrgFloorAttestationCheck)->Unit(benchmark::kMicrosecond);

void BM_AttestationBareEd25519Verify(benchmark::State& state) {
  const Bytes msg(174, 0x42);
  const auto key = Ed25519SigningKey::from_seed(ByteArray<32>{1});
  const auto sig = key.sign(msg);
  const auto pk = key.public_key();
  for (auto _ : state) benchmark::DoNotOptimize(ed25519_verify(pk, msg, sig).ok());
}
BENCHMARK(BM_AttestationBareEd25519Verify)->Unit(benchmark::kMicrosecond);

}  // namespace
