// The operator's authority commands against what they are built on:
// `identity revoke` as a whole process on stores of n floors beside a
// durable write of the same bytes and a `zev-edev version` start (the
// command's own cost is the revoke minus both); `identity generate` and
// `org keygen` beside `ssh-keygen -t ed25519`; and the requester's check of one org floor
// attestation (decode, bundle decode and verify, attestation verify) beside a
// bare Ed25519 verification. Then the subnet issuers as processes beside
// `openssl pkeyutl -sign` with an Ed25519 key, and `node adopt` with 0 and
// 4,096 floors beside three durable writes of the files it installs, both as
// a process and as the command's own work here (the handler the dispatch
// runs, without a process start). Last, `subnet remove` asking one live
// verifier by direct attach, as a process and as the command's handler here,
// beside the SDK's attach and one "zez.subnet.floor" call to the same
// verifier.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "bench/bench_scratch.h"
#include "bench/bench_support.h"
#include "cli/commands/node_adopt.h"
#include "cli/commands/subnet_remove.h"
#include "cli/output/printer.h"
#include "cli/subnet_key_file.h"
#include "core/identity/delegation_revocations.h"
#include "core/org/org_floor_exchange.h"
#include "core/org/org_floors.h"
#include "platform/durable_write.h"
#include "platform/ed25519.h"
#include "platform/hex.h"
#include "platform/file_ops.h"
#include "core/node_state/markers.h"
#include "platform/socket_addr.h"
#include "core/subnet/floor_readback_service.h"
#include "core/subnet/floor_status.h"
#include "core/zori/peer_addr.h"
#include "sdk/zori.h"
#include <nlohmann/json.hpp>
#include <csignal>
#include <sys/wait.h>

namespace {

using namespace zev;

// Writes i big-endian into the last four bytes, so different values of i give different ids and
// their byte order follows i. For example, i = 258 sets bytes 30 and 31 to 1 and 2 and leaves
// bytes 28 and 29 at 0.
EntityId numbered(uint32_t i) {
  EntityId e;
  e.bytes[0] = 0x80;  // above every other id, so the raised one lands last
  e.bytes[28] = static_cast<uint8_t>(i >> 24);
  e.bytes[29] = static_cast<uint8_t>(i >> 16);
  e.bytes[30] = static_cast<uint8_t>(i >> 8);
  e.bytes[31] = static_cast<uint8_t>(i);
  return e;
}

// Builds n entries with distinct keys, so the map's size is exactly n, and n = 0 gives an empty
// map. The generation is 1 throughout, which is what lets the revoke benchmark count upwards from
// 2.
RevocationFloors floors_of(int64_t n) {
  RevocationFloors m;
  for (int64_t i = 0; i < n; ++i) m[numbered(static_cast<uint32_t>(i))] = 1;
  return m;
}

// Keeps the last report printed, for a check after the timed loop.
class LastReportSink final : public OutputSink {
 public:
  Status<std::string> write_all(std::string_view bytes) override {
    // Copies the bytes, because the view belongs to the caller, and replaces the previous report
    // instead of appending. A long timed loop therefore keeps one report in memory, not one for
    // each iteration.
    last.assign(bytes);
    return {};
  }
  std::string last;
};

// SkipWithError only marks the run as failed and does not leave the benchmark function. Callers
// must return at once on false, before any setup that starts the binary.
bool have_zev(benchmark::State& state) {
  if (access(zev_edev_path().c_str(), X_OK) == 0) return true;
  state.SkipWithError("zev-edev not built next to the benchmarks");
  return false;
}

// Each run raises the same issuer one generation further, so every run
// rewrites the whole store.
void BM_IdentityRevokeProcess(benchmark::State& state) {
  if (!have_zev(state)) return;
  BenchScratch s{"authority"};
  const std::string store = s.dir + "/delegation-revocations.json";
  // Seeding happens before the loop and so is not timed. The library may call this function
  // several times while it settles on an iteration count; each call seeds the store again and
  // starts again from generation 1.
  if (!write_revocation_store(floors_of(state.range(0)), store).ok()) {
    state.SkipWithError("setup write failed");
    return;
  }
  // numbered(0) is already in the seeded store for the sizes used here, so a revoke raises an
  // existing entry and the store stays at n entries however many iterations run.
  const std::string issuer = hex_encode(numbered(0).span());
  // Matches the generation that floors_of stores. The increment comes before the use, so the first
  // revoke asks for 2, the next for 3, and each request is above the floor left by the one before.
  uint32_t generation = 1;
  for (auto _ : state) {
    if (!run_quietly({zev_edev_path(), "identity", "revoke", issuer, "--generation", std::to_string(++generation),
                      "--revocation-store", store})) {
      state.SkipWithError("identity revoke failed");
    }
  }
}
// The work is done in a child process, whose CPU time is not charged to this thread. Wall time is
// therefore what has to be reported and what has to decide the number of iterations. The same
// holds for the other process benchmarks.
BENCHMARK(BM_IdentityRevokeProcess)->ZEV_BENCH_SIZES(1, 1000, 65536)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RevocationStoreDurableWrite(benchmark::State& state) {
  BenchScratch s{"authority"};
  const std::string store = s.dir + "/delegation-revocations.json";
  // Encoded once outside the loop, so the timing covers the durable write alone. The map comes
  // from the same floors_of(n) that seeds the revoke benchmark, which keeps the two sizes
  // comparable.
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

// Measures process start and exit with next to no command work, the part to subtract from the
// other process timings.
void BM_ZevEdevVersionStart(benchmark::State& state) {
  if (!have_zev(state)) return;
  for (auto _ : state) {
    if (!run_quietly({zev_edev_path(), "version"})) state.SkipWithError("zev-edev version failed");
  }
}
BENCHMARK(BM_ZevEdevVersionStart)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IdentityGenerateProcess(benchmark::State& state) {
  if (!have_zev(state)) return;
  BenchScratch s{"authority"};
  // The counter lives outside the loop, so each run in this scratch directory gets its own output
  // name (id0.toml, id1.toml and so on) and does not meet a key file left by an earlier run. The
  // other key and grant benchmarks number their outputs in the same way.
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
  BenchScratch s{"authority"};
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
  BenchScratch s{"authority"};
  uint64_t n = 0;
  for (auto _ : state) {
    // The empty -N passphrase keeps ssh-keygen from prompting for one, and the numbered file name
    // keeps it from asking whether to overwrite an existing key. Either prompt would make the
    // benchmark wait for input.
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
  // The bundle carries a single floor, generation 4 for numbered(1). The attestation below must
  // list the same pair for the same org to count as an answer to this request.
  q.bundle = OrgFloors::issue_at(bench_org_key(), {{numbered(1), 4}}, 1'700'000'000).value().encode();
  q.target = node.entity_id();
  q.issued_at = 1'700'000'000;
  OrgFloorAttestation a;
  // Taken only after bundle, target and issued_at are set. Changing a field of q after this line
  // would leave the attestation tied to a different request.
  a.request_digest = q.digest();
  a.node = node.entity_id();
  a.org = bench_org_key().org_id();
  a.entries = {{numbered(1), 4}};
  // Signed last, once the digest, node, org and entries are in place, and with the key whose
  // entity id is q.target. A field changed afterwards would no longer match what was signed.
  a.signature = node.sign(a.signing_message());
  const Bytes wire = a.to_wire();
  for (auto _ : state) {
    auto bundle = OrgFloors::decode(q.bundle);
    // The order matters: the bundle is dereferenced only if decoding succeeded, and the
    // attestation is checked only if the bundle verified. A failure therefore ends the chain
    // early, and the time would no longer cover the full check, which is why it is reported as an
    // error.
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
  // Key creation and signing are done beforehand, so only verification is timed. DoNotOptimize
  // keeps the otherwise unused result from being discarded along with the work behind it.
  for (auto _ : state) benchmark::DoNotOptimize(ed25519_verify(pk, msg, sig).ok());
}
BENCHMARK(BM_AttestationBareEd25519Verify)->Unit(benchmark::kMicrosecond);

// ---- subnet issuance and node adoption, as processes ------------------------

bool write_secret(const std::string& path, ByteSpan bytes) {
  DurableWriteOptions options;
  // Read and write for the owner only, since most of the files written through this helper hold
  // keys or the PSK.
  options.mode = 0600;
  return durable_write_file(path, bytes, options).published();
}

// A subnet root key, a delegated issuer key and the root's issuer grant for
// 3.9 (attach), made once.
struct SubnetScratch {
  // Must stay the first member: members are initialised in declaration order, and the path
  // initialisers below read s.dir.
  BenchScratch s{"authority"};
  std::string root_key = s.dir + "/root.toml";
  std::string issuer_key = s.dir + "/issuer.toml";
  std::string grant = s.dir + "/grant.bin";
  std::string authority;
  // 64 hex digits, the text form of a 32-byte id. The benchmarks need only an id to name as
  // subject, so no key pair is made for it.
  std::string subject = std::string(64, '5');
  bool ok = false;

  SubnetScratch() {
    const EntityKeypair root = EntityKeypair::generate();
    const EntityKeypair issuer = EntityKeypair::generate();
    authority = hex_encode(root.entity_id().span());
    // The chain stops at the first failure and leaves ok false. Both key files come before the
    // command because issue-issuer reads the root key from disk. The grant covers scope 3 with
    // attach and route, which leaves room for the 3.9 attach grants that the delegated benchmark
    // issues.
    ok = write_secret(root_key, SubnetAuthorityKeyFile::of(root, std::nullopt).encode().span()) &&
         write_secret(issuer_key, SubnetAuthorityKeyFile::of(issuer, std::nullopt).encode().span()) &&
         run_quietly({zev_edev_path(), "subnet", "issue-issuer", "--root-key", root_key, "--authority", authority,
                      "--issuer", hex_encode(issuer.entity_id().span()), "--scope", "3", "--max-rights",
                      "attach,route", "--out", grant});
  }
};

void BM_SubnetIssueDirectProcess(benchmark::State& state) {
  if (!have_zev(state)) return;
  SubnetScratch sub;
  if (!sub.ok) return state.SkipWithError("setup failed");
  uint64_t n = 0;
  for (auto _ : state) {
    // Signs with the root key itself, so the issuer key and grant made by the setup play no part
    // here. The delegated variant below passes those two instead and does not give the root key.
    if (!run_quietly({zev_edev_path(), "subnet", "issue-direct", "--root-key", sub.root_key, "--authority",
                      sub.authority, "--subject", sub.subject, "--scope", "3.9", "--rights", "attach", "--out",
                      sub.s.dir + "/direct" + std::to_string(n++) + ".bin"})) {
      state.SkipWithError("subnet issue-direct failed");
    }
  }
}
BENCHMARK(BM_SubnetIssueDirectProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SubnetIssueDelegatedProcess(benchmark::State& state) {
  if (!have_zev(state)) return;
  SubnetScratch sub;
  if (!sub.ok) return state.SkipWithError("setup failed");
  uint64_t n = 0;
  for (auto _ : state) {
    if (!run_quietly({zev_edev_path(), "subnet", "issue-delegated", "--issuer-grant", sub.grant, "--issuer-key",
                      sub.issuer_key, "--subject", sub.subject, "--scope", "3.9", "--rights", "attach", "--out",
                      sub.s.dir + "/leaf" + std::to_string(n++) + ".bin"})) {
      state.SkipWithError("subnet issue-delegated failed");
    }
  }
}
BENCHMARK(BM_SubnetIssueDelegatedProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

// Signs a 176-byte message (a direct grant's size) into a new file each run.
void BM_OpensslPkeyutlSignEd25519(benchmark::State& state) {
  if (access("/usr/bin/openssl", X_OK) != 0) return state.SkipWithError("openssl missing");
  BenchScratch s{"authority"};
  const std::string key = s.dir + "/key.pem";
  const std::string message = s.dir + "/message";
  const Bytes body(176, 0x42);
  // The key and message are made once, outside the timing. In the loop, -rawin hands openssl the
  // message itself instead of a digest, as Ed25519 signing requires.
  if (!run_quietly({"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out", key}) ||
      !durable_write_file(message, body).published()) {
    return state.SkipWithError("setup failed");
  }
  uint64_t n = 0;
  for (auto _ : state) {
    if (!run_quietly({"/usr/bin/openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", message, "-out",
                      s.dir + "/sig" + std::to_string(n++)})) {
      state.SkipWithError("openssl pkeyutl failed");
    }
  }
}
BENCHMARK(BM_OpensslPkeyutlSignEd25519)->Unit(benchmark::kMillisecond)->UseRealTime();

// An org key, a member certificate for `member` and a floors file of n
// entries, written by the org commands themselves.
struct AdoptScratch {
  BenchScratch s{"authority"};
  std::string org_key = s.dir + "/org.toml";
  std::string cert = s.dir + "/member.json";
  std::string floors = s.dir + "/floors.json";
  std::string authority = s.dir + "/authority";
  std::string member = std::string(64, '6');
  bool ok = false;

  explicit AdoptScratch(int64_t n) {
    // The org key has to exist before issue-cert can sign with it. The floors file is written only
    // for n > 0, so with n = 0 the path in floors names no file.
    ok = run_quietly({zev_edev_path(), "org", "keygen", "--out", org_key}) &&
         run_quietly({zev_edev_path(), "org", "issue-cert", "--org-key", org_key, "--member", member,
                      "--generation", "3", "--out", cert});
    if (ok && n > 0) {
      std::vector<std::string> args{zev_edev_path(), "org", "issue-floors", "--org-key", org_key, "--out", floors};
      // Each floor adds two arguments. With n = 4096 the command line holds 7 + 2 * 4096 = 8199
      // arguments, and each floor value is 66 characters long: 64 hex digits followed by "=2".
      for (int64_t i = 0; i < n; ++i) {
        args.push_back("--floor");
        args.push_back(hex_encode(numbered(static_cast<uint32_t>(i)).span()) + "=2");
      }
      ok = run_quietly(args);
    }
  }
  std::vector<std::string> adopt_args(int64_t n) const {
    std::vector<std::string> args{zev_edev_path(), "node",    "adopt", "--cert", cert, "--entity", member,
                                  "--authority-dir", authority};
    // Follows the same n > 0 condition as the constructor, so --floors is passed only when the
    // file was written. Call this with the n the scratch was built with.
    if (n > 0) args.insert(args.end(), {"--floors", floors});
    return args;
  }
};

void BM_NodeAdoptProcess(benchmark::State& state) {
  if (!have_zev(state)) return;
  AdoptScratch a(state.range(0));
  if (!a.ok) return state.SkipWithError("setup failed");
  // All iterations adopt into the same authority directory. After the first successful run, the
  // timing is therefore that of adopting over an existing installation, not into an empty
  // directory.
  const std::vector<std::string> args = a.adopt_args(state.range(0));
  for (auto _ : state) {
    if (!run_quietly(args)) state.SkipWithError("node adopt failed");
  }
}
BENCHMARK(BM_NodeAdoptProcess)->ZEV_BENCH_SIZES(0, 4096)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same adoption as the handler `node adopt` dispatches to, run here.
void BM_NodeAdoptHandler(benchmark::State& state) {
  // Still needed although the handler runs in this process: AdoptScratch calls the binary to make
  // the org key, certificate and floors.
  if (!have_zev(state)) return;
  AdoptScratch a(state.range(0));
  if (!a.ok) return state.SkipWithError("setup failed");
  AdoptArgs args;
  args.cert = a.cert;
  args.entity = a.member;
  args.authority_dir = a.authority;
  if (state.range(0) > 0) args.floors = a.floors;
  // Receives the report in memory, so the handler still produces its JSON but nothing is mixed
  // into the benchmark's own output. ctx keeps a pointer to the sink, so the sink must outlive it.
  LastReportSink sink;
  const AuthorityCommandContext ctx{"default", std::nullopt, OutputFormat::Json, &sink, nullptr};
  for (auto _ : state) {
    auto r = run_node_adopt(args, ctx);
    if (!r.ok()) state.SkipWithError(("node adopt failed: " + r.error().message).c_str());
  }
}
BENCHMARK(BM_NodeAdoptHandler)->ZEV_BENCH_SIZES(0, 4096)->Unit(benchmark::kMillisecond)->UseRealTime();

// The three files one adoption installs, each written durably again.
void BM_NodeAdoptThreeDurableWrites(benchmark::State& state) {
  if (!have_zev(state)) return;
  AdoptScratch a(state.range(0));
  // One real adoption, outside the timing, produces the files to copy. Their contents and sizes
  // are thus those of an actual installation with this number of floors.
  if (!a.ok || !run_quietly(a.adopt_args(state.range(0)))) return state.SkipWithError("setup failed");
  std::vector<std::pair<std::string, Bytes>> files;
  for (const char* name : {"owner-membership.json", "owner-audience.key", "revocation-state.json"}) {
    auto fd = open_fd(default_file_ops(), a.authority + "/" + name, O_RDONLY | O_CLOEXEC);
    if (!fd.ok()) return state.SkipWithError("setup open failed");
    auto bytes = read_all(default_file_ops(), fd->get());
    if (!bytes.ok()) return state.SkipWithError("setup read failed");
    // The contents are held in memory and written back under copy- names in the scratch directory.
    // The loop then times writes without reads and leaves the adopted files untouched.
    files.emplace_back(a.s.dir + "/copy-" + name, std::move(bytes).value());
  }
  for (auto _ : state) {
    // One iteration writes all three files, so its time compares directly with that of one
    // adoption.
    for (const auto& [path, bytes] : files) {
      if (!write_secret(path, bytes)) state.SkipWithError("write failed");
    }
  }
}
BENCHMARK(BM_NodeAdoptThreeDurableWrites)->ZEV_BENCH_SIZES(0, 4096)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- subnet remove against a live verifier ---------------------------------

constexpr const char* kBenchPsk = "5151515151515151515151515151515151515151515151515151515151515151";

// A `zev-edev up` verifying for the scratch's authority under 3, reached at
// its contact with the PSK above.
struct LiveVerifier {
  // Declared before root, whose initialiser reads the root key file from this scratch. Being first
  // also makes it the last member destroyed, after the process that uses its files.
  SubnetScratch sub;
  EntityKeypair root;
  UpProcess up;
  std::string contact;
  std::string bind;
  std::string public_key;
  EntityId entity;
  bool ok = false;

  // Each failed step returns early and leaves ok false; only the last statement sets it. Callers
  // must check ok before using contact, bind, public_key or entity.
  LiveVerifier() : root(root_of(sub)) {
    if (!sub.ok) return;
    const std::string psk_file = sub.s.dir + "/psk";
    const std::string psk_line = std::string(kBenchPsk) + "\n";
    if (!write_secret(psk_file, ByteSpan(reinterpret_cast<const uint8_t*>(psk_line.data()), psk_line.size()))) return;
    if (!up.start(zev_edev_path(), sub.s.dir + "/verifier",
                  {"--enroll", "--no-port-mapping", "--subnet-issuer-grant", sub.grant, "--subnet-issuer-key",
                   sub.issuer_key, "--psk-from", "file:" + psk_file, "--output", "ndjson"})) {
      return;
    }
    // With exceptions turned off, malformed text gives a discarded value instead of a throw. That
    // value is not an object, so the next check covers it.
    const nlohmann::json ready = nlohmann::json::parse(up.matched_line, nullptr, false);
    if (!ready.is_object()) return;
    bind = ready.value("bind", "");
    public_key = ready.value("public_key", "");
    // A missing field becomes an empty string, which cannot decode to 32 bytes, so a ready line
    // without an entity id ends in the return below.
    const std::string id = ready.value("entity_id", "");
    auto bytes = hex_decode_array<32>(id);
    if (!bytes) return;
    entity = EntityId(*bytes);
    contact = id + "@" + bind + "#" + public_key;
    ok = true;
  }
  ~LiveVerifier() {
    // The guard matters because kill with pid 0 or -1 signals a whole group of processes. The
    // child is reaped here, in the destructor body, so it is dealt with before the scratch member
    // and its files are destroyed.
    if (up.pid > 0) {
      ::kill(up.pid, SIGINT);
      up.reap();
    }
  }
  static EntityKeypair root_of(const SubnetScratch& sub) {
    auto loaded = load_subnet_key_file(sub.root_key, false);
    // root needs some value even when the scratch setup failed and there may be no key file to
    // load. The random key fills that place; in that case the constructor returns at once on
    // sub.ok and ok stays false.
    return loaded.ok() ? std::move(loaded).value() : EntityKeypair::generate();
  }
};

// A dry run: one floor-status call, no fact, as the SDK side makes it.
void BM_SubnetRemoveDirectAttachProcess(benchmark::State& state) {
  if (!have_zev(state)) return;
  LiveVerifier v;
  if (!v.ok) return state.SkipWithError("verifier did not start");
  // The PSK is the string the verifier read from its file, and 3.9 lies under the scope 3 that its
  // grant covers. Epoch 0, subject, scope and the ten-second wait match the SDK benchmark below,
  // so both put the same question to the verifier.
  const std::vector<std::string> args = {
      zev_edev_path(), "subnet", "remove", "--root-key", v.sub.root_key, "--authority", v.sub.authority, "--scope",
      "3.9", "--topology-epoch", "0", "--revision", "1", "--subject", v.sub.subject, "--minimum-generation", "5",
      "--verifier", v.contact, "--psk-hex", kBenchPsk, "--wait", "10s", "--dry-run", "--output", "json"};
  for (auto _ : state) {
    if (!run_quietly(args)) state.SkipWithError("subnet remove failed");
  }
}
BENCHMARK(BM_SubnetRemoveDirectAttachProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same dry run through the handler `subnet remove` dispatches to, run
// here: its own runtime, attach, call and shutdown, without a process start.
// The PSK comes from an owner-only profile, as the command advises.
void BM_SubnetRemoveDirectAttachHandler(benchmark::State& state) {
  if (!have_zev(state)) return;
  LiveVerifier v;
  if (!v.ok) return state.SkipWithError("verifier did not start");
  const std::string config = v.sub.s.dir + "/config.toml";
  // The section name has to match the "default" given first in ctx, since this profile is the only
  // place where the handler is given the PSK.
  const std::string profile = std::string("[default]\npsk_hex = \"") + kBenchPsk + "\"\n";
  if (!write_secret(config, as_bytes(profile))) return state.SkipWithError("config write failed");
  // Mirrors the flags of the process benchmark. The topology epoch and the wait are not set here
  // and keep the defaults of RemoveArgs.
  RemoveArgs args;
  args.root_key = v.sub.root_key;
  args.authority = v.sub.authority;
  args.scope = "3.9";
  args.revision = 1;
  args.subject = v.sub.subject;
  args.minimum_generation = 5;
  args.verifiers = {v.contact};
  args.dry_run = true;
  LastReportSink sink;
  const AuthorityCommandContext ctx{"default", config, OutputFormat::Json, &sink, nullptr};
  for (auto _ : state) {
    auto r = run_subnet_remove(args, ctx);
    if (!r.ok()) state.SkipWithError(("subnet remove failed: " + r.error().message).c_str());
  }
  // Searches the report for the two outcomes that mean no attestation came back. It runs after the
  // loop so that the search is not timed, and since the sink holds one report, it judges the last
  // iteration only.
  if (sink.last.find("request_refused") != std::string::npos || sink.last.find("no_attestation") != std::string::npos) {
    state.SkipWithError(("the verifier did not attest: " + sink.last).c_str());
  }
}
BENCHMARK(BM_SubnetRemoveDirectAttachHandler)->Unit(benchmark::kMillisecond)->UseRealTime();

// v is taken by reference and must live until the coroutine has finished, which holds here because
// the caller blocks on it. The address and key are copied into the coroutine.
asio::awaitable<bool> sdk_attach_and_ask(const LiveVerifier& v, SocketAddr addr, ByteArray<32> key) {
  auto psk_bytes = hex_decode_array<32>(kBenchPsk);
  // Port 0 lets the system pick a free loopback port, so repeated iterations do not compete for a
  // fixed one.
  auto builder = Zori::builder("127.0.0.1:0", SecretBytes<32>(std::span<const uint8_t, 32>(*psk_bytes)));
  if (!builder.ok()) co_return false;
  auto building = Zori::build(std::move(builder).value());
  Result<Zori, SdkError> built = co_await std::move(building);
  if (!built.ok()) co_return false;
  Zori zori = std::move(built).value();
  (void)ZoriNode::start_task(zori.node());
  const NodeId peer = v.entity.node_id();
  auto connecting = zori.node()->connect_via(PeerAddr::udp(addr), key, peer);
  Result<NodeId, AdapterError> connected = co_await std::move(connecting);
  // From here on a failure only leaves this false and falls through, without an early return. The
  // node has been built by now, and every path has to reach the shutdown below.
  bool answered = false;
  if (connected.ok()) {
    auto subject = hex_decode_array<32>(v.sub.subject);
    // Built anew in each iteration with the current time and signed with the root key the
    // verifier's grant came from. That is why LiveVerifier loads the root key back from its file.
    auto request = FloorStatusRequest::issue(v.root, v.root.entity_id(), *SubnetId::parse("3.9"), 0,
                                             EntityId(*subject), v.entity, Bytes{},
                                             unix_seconds_now());
    if (request.ok()) {
      auto fetching = fetch_subnet_floor(std::chrono::seconds(10), peer, zori.node(), std::move(request).value());
      Result<FloorStatusAttestation, SubnetFloorFetchError> fetched = co_await std::move(fetching);
      answered = fetched.ok();
    }
  }
  auto stopping = Zori::shutdown(std::move(zori));
  (void)co_await std::move(stopping);
  co_return answered;
}

void BM_SubnetFloorSdkAttachAndCall(benchmark::State& state) {
  if (!have_zev(state)) return;
  LiveVerifier v;
  if (!v.ok) return state.SkipWithError("verifier did not start");
  auto addr = SocketAddr::parse(v.bind);
  auto key = hex_decode_array<32>(v.public_key);
  // The loop dereferences both values without another check, so an unreadable address or key has
  // to stop the benchmark here.
  if (!addr || !key) return state.SkipWithError("verifier contact unreadable");
  // One runtime serves all iterations, so its start-up is not in the timing, unlike in the handler
  // benchmark.
  std::unique_ptr<Runtime> rt = bench_runtime(2);
  for (auto _ : state) {
    auto asked = rt->block_on([&] { return sdk_attach_and_ask(v, *addr, *key); });
    // There are two layers to test: whether block_on itself succeeded, and only then whether the
    // coroutine reported an answer from the verifier.
    if (!asked.ok() || !*asked) state.SkipWithError("sdk floor call failed");
  }
}
BENCHMARK(BM_SubnetFloorSdkAttachAndCall)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
