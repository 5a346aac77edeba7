// Leaving the node's org: the departure marker first, then the pending links
// of that org; a second leave answers from the marker and stops nothing.
// Joining one through real processes: an org link waits for the operator's
// approval on the device's node, and is adopted once approved.
#include "cli/org_links.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "cli/command_process.h"
#include "cli/process_support.h"
#include "core/capabilities/org_membership_cert.h"
#include "core/control/control_client.h"
#include "core/enrollment/trust_domain.h"
#include "core/org/org_floor_exchange.h"
#include "core/node_state/markers.h"
#include "core/node_state/state_root.h"
#include "platform/faulty_file_ops.h"
#include "platform/hex.h"
#include "support/python.h"
#include "support/runtime_support.h"
#include "support/temp_dir.h"

namespace zev {
namespace org_links_test {
namespace {

using nlohmann::json;

// Fixed secrets make repeatable keys: the same byte gives the same entity id wherever it is used,
// so 0x61 below names one org throughout.
ByteArray<32> bytes_of(uint8_t v) {
  ByteArray<32> a;
  a.fill(v);
  return a;
}

// Runs org_leave_operation inside the test process, on a temporary state root and with no node
// running. links holds a pointer to faulty, which is declared before it and so outlives it; a test
// can then make a chosen file operation fail.
struct OrgLeave : ::testing::Test {
  testing::TempDir tmp;
  FaultyFileOps faulty{default_file_ops()};
  OrgLinks links;
  const EntityKeypair issuer = EntityKeypair::from_secret(bytes_of(0x11));
  // The org this node belongs to once own_membership has run; keep_pending with 0x61 makes a link
  // to the same org.
  const std::string org_hex = hex_encode(EntityKeypair::from_secret(bytes_of(0x61)).entity_id().span());

  void SetUp() override {
    links.state_root = tmp.path();
    links.ops = &faulty;
  }
  // A pending link to the org of `org_seed`, kept as `up` keeps it.
  void keep_pending(const std::string& name, uint8_t org_seed) {
    InviteTerms t;
    t.trust_domain = "home.lab";
    t.trust_domain_id = bootstrap_trust_domain_digest(bytes_of(0x77));
    t.direct_endpoint = "127.0.0.1:4100";
    t.responder_key = bytes_of(0x44);
    t.org_offer = EntityKeypair::from_secret(bytes_of(org_seed)).entity_id();
    // Issued 10 s ago and expiring in an hour, the link is within its time window while the test
    // runs.
    t.issued_at = unix_seconds_now() - 10;
    t.expires_at = unix_seconds_now() + 3600;
    t.relations = {InviteRelation::Org};
    t.approval = ApprovalMode::RequireApproval;
    const InviteRecord link = InviteRecord::mint(t, issuer).value();
    // The file holds the raw bytes of the minted record under the given name. Nothing reaches
    // links in memory until load_pending_org_links reads the directory.
    std::filesystem::create_directories(links.pending_dir());
    std::ofstream(links.pending_dir() + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(link.raw.data()), static_cast<std::streamsize>(link.raw.size()));
  }
  // Membership is a file naming owner_org in the authority directory. Without this call leave()
  // answers that there is nothing to leave.
  void own_membership() {
    std::filesystem::create_directories(authority_dir_of(tmp.path()));
    std::ofstream(authority_dir_of(tmp.path()) + "/owner-membership.json") << json{{"owner_org", org_hex}}.dump();
  }
  // "inc" is the incarnation the test passes in and expects back in the replies.
  json leave() { return json::parse(org_leave_operation(links, "inc")); }
};

// The refusal must also leave no marker behind, since a marker would make a later leave answer as
// if the node had departed.
TEST_F(OrgLeave, NotAMemberChangesNothing) {
  EXPECT_EQ(leave(), (json{{"error", "this node is not an org member; nothing to leave"}}));
  EXPECT_FALSE(read_left_marker(authority_dir_of(tmp.path())).has_value());
}

TEST_F(OrgLeave, RecordsOnceDropsThatOrgsPendingLinksAndStopsOnce) {
  own_membership();
  keep_pending("aaaaaaaaaaaaaaaaaaaaaaaa", 0x61);
  keep_pending("bbbbbbbbbbbbbbbbbbbbbbbb", 0x62);
  // Both links are loaded although they belong to different orgs; the choice between them is made
  // on leaving.
  load_pending_org_links(links);
  ASSERT_EQ(links.pending_count(), 2u);

  // A marker that cannot be written: no departure, the links stay.
  faulty.fail_path(FileOp::Rename, left_marker_path(authority_dir_of(tmp.path())), EIO);
  json failed = leave();
  ASSERT_TRUE(failed.contains("error")) << failed.dump();
  // rfind with position 0 tests for a prefix, so the cause that follows the colon is not compared.
  EXPECT_EQ(failed["error"].get<std::string>().rfind("the departure was not recorded: ", 0), 0u);
  EXPECT_EQ(links.pending_count(), 2u);
  // The failed attempt left the node a member with both links, so with the fault gone the same
  // call can succeed and still count as the first departure.
  faulty.clear_faults();

  json first = leave();
  EXPECT_EQ(first["newly_left"], true);
  EXPECT_EQ(first["stopping"], true);
  EXPECT_EQ(first["org"], org_hex);
  EXPECT_EQ(first["incarnation"], "inc");
  // The count covers the links in memory and the two checks below cover the disk. The 0x61 link
  // has to be gone from both, while the 0x62 link belongs to another org and stays.
  ASSERT_EQ(links.pending_count(), 1u);
  EXPECT_FALSE(std::filesystem::exists(links.pending_dir() + "/aaaaaaaaaaaaaaaaaaaaaaaa"));
  EXPECT_TRUE(std::filesystem::exists(links.pending_dir() + "/bbbbbbbbbbbbbbbbbbbbbbbb"));

  // The whole reply is compared. left_at equal to the first reply's shows that the recorded time
  // is kept, and stopping is false because the first leave already asked for the stop.
  EXPECT_EQ(leave(), (json{{"incarnation", "inc"},
                           {"left", true},
                           {"left_at", first["left_at"]},
                           {"newly_left", false},
                           {"org", org_hex},
                           {"stopping", false}}));
}

// Drives the real command line and two node processes, an owner and a device, each with its own
// state directory. A test calls join_and_invite_to_org, starts the device's node into member,
// takes the device into the org and ends with leave_org_and_stop, which needs both processes
// running and the org adopted.
class OrgJoinProcess : public test::CommandProcessTest {
 protected:
  // Returns the result without checking it, so the caller must look at exit_code before parsing
  // the output.
  test::ProcessResult device(std::vector<std::string> args) {
    args.insert(args.end(), {"--state-dir", device_dir, "--output", "json"});
    return run(args);
  }
  // With the error_code overload a directory that does not exist yet gives an end iterator and a
  // count of 0 instead of an exception.
  size_t pending_files() {
    std::error_code ec;
    return static_cast<size_t>(
        std::distance(std::filesystem::directory_iterator(device_dir + "/orgs-pending", ec), {}));
  }

  // An enrolling owner node runs, the device has joined it, and an org key
  // exists with a link inviting the device into that org.
  void join_and_invite_to_org() {
    // A failing ASSERT returns from this helper alone, which is why the tests call it inside
    // ASSERT_NO_FATAL_FAILURE. The device's own node is not started here.
    ASSERT_EQ(start_up(owner, {"--state-dir", owner_dir, "--enroll", "--no-port-mapping"})["event"], "ready");
    json invite = run_json({"invite", "create", "--state-dir", owner_dir, "--ttl", "1h"});
    json joined = run_json({"join", invite["token"], "--state-dir", device_dir, "--yes"});
    ASSERT_EQ(joined["state"], "joined");
    device_key = joined["device"];
    org = run_json({"org", "keygen", "--out", key})["org_id_hex"];
    // org is kept as bare hex, so the 0x prefix is added for the command, while later comparisons
    // use the bare form.
    link = run_json({"org", "invite", "0x" + org, "--state-dir", owner_dir, "--ttl", "1h"});
  }
  // The adopted org is the one `org leave` leaves; the member stops, then the owner.
  void leave_org_and_stop() {
    auto left = device({"org", "leave"});
    ASSERT_EQ(left.exit_code, 0) << left.err;
    EXPECT_EQ(json::parse(left.out)["org"], org);
    // The member gets no signal: it has to exit by itself because of the leave. The owner stays up
    // until the SIGTERM below.
    EXPECT_EQ(member->wait_exit(std::chrono::seconds(20)), 0);
    owner->send_signal(SIGTERM);
    EXPECT_EQ(owner->wait_exit(std::chrono::seconds(20)), 0);
  }

  // A floor bundle signed with python3-nacl from the org key file: the
  // members, sorted by their bytes, at their generations.
  Bytes nacl_floor_bundle(const std::vector<std::pair<std::string, uint32_t>>& floors) {
    // Builds the inside of a Python list, such as (bytes.fromhex('46..'), 3), for one member; the
    // trailing comma is legal there.
    std::string entries;
    for (const auto& [member, generation] : floors) {
      entries += "(bytes.fromhex('" + member + "'), " + std::to_string(generation) + "),";
    }
    // The bundle is a 32-byte org key, an 8-byte time and a 4-byte count, then 36 bytes per member
    // and a 64-byte signature, with integers in little-endian order. One member makes 44 + 36 + 64
    // = 144 bytes. The zez-org-floors-v1 prefix is signed but not sent.
    const std::string out = testing::run_python(
        "import struct, time, tomllib, nacl.signing\n"
        "d = tomllib.load(open('" + key + "', 'rb'))\n"
        "k = nacl.signing.SigningKey(bytes.fromhex(d['seed_hex']))\n"
        "entries = sorted([" + entries + "])\n"
        "body = k.verify_key.encode() + struct.pack('<QI', int(time.time()), len(entries))\n"
        "body += b''.join(m + struct.pack('<I', g) for m, g in entries)\n"
        "print((body + k.sign(b'zez-org-floors-v1' + body).signature).hex())\n");
    // Drops the newline that print adds. If the output is empty, npos + 1 wraps to 0 and substr
    // yields an empty string.
    auto bytes = hex_decode(out.substr(0, out.find_last_not_of("\n") + 1));
    EXPECT_TRUE(bytes.ok()) << out;
    return bytes.ok() ? *bytes : Bytes{};
  }
  // The org floor request carrying `bundle` to `target`, through the node
  // of `state_dir`; the checked attestation's status and the floor it
  // names for `member`.
  std::pair<std::string, std::optional<uint32_t>> apply_floors(const std::string& state_dir, const Bytes& bundle,
                                                              const EntityId& target, const EntityId& member,
                                                              uint8_t nonce) {
    OrgFloorRequest request;
    request.bundle = bundle;
    request.target = target;
    request.nonce.fill(nonce);
    request.issued_at = unix_seconds_now();
    // The client waits 30 s against the 10 s asked for in wait_ms, so the node has time to report
    // its own timeout before the client gives up.
    const json forward = {{"op", "org_floor_forward"}, {"request", hex_encode(request.encode())}, {"wait_ms", 10000}};
    auto answered = control_request(state_dir + "/node", std::chrono::seconds(30), forward.dump());
    // Failures come back in the status string, so the caller's comparison with "applied" prints
    // the cause.
    if (!answered.ok()) return {"control: " + answered.error().message(), std::nullopt};
    const json reply = json::parse(answered->reply);
    if (!reply.contains("attestation")) return {reply.dump(), std::nullopt};
    // The attestation is checked against the same target and request that were sent, so an answer
    // made for a different request does not count.
    auto checked =
        check_org_floor_attestation(*hex_decode(reply["attestation"].get<std::string>()), target, request);
    if (!checked.ok()) return {checked.error(), std::nullopt};
    // Stays empty when the attestation does not name the member, which keeps that case apart from
    // a floor of 0.
    std::optional<uint32_t> floor;
    for (const OrgFloorAttestationEntry& e : checked->entries) {
      if (e.member == member) floor = e.floor;
    }
    return {std::string(to_string(checked->status)), floor};
  }
  // A membership certificate for `member` at `generation`, made and signed
  // in python3-nacl: over the org id of the org key file, signed by the key
  // of `signer_seed_hex` (the org key's own seed when empty).
  std::string nacl_membership_cert(const std::string& member, uint32_t generation,
                                   const std::string& signer_seed_hex = "") {
    // The body names the org from the key file whichever key signs it, so a foreign signer seed
    // gives a well-formed certificate with the wrong signature. Its size is 32 + 32 + 20 + 8 = 92
    // bytes plus a 64-byte signature, 156 in all. The window opens 60 s in the past and closes a
    // day ahead.
    const std::string out = testing::run_python(
        "import os, struct, time, tomllib, nacl.signing\n"
        "d = tomllib.load(open('" + key + "', 'rb'))\n"
        "org = nacl.signing.SigningKey(bytes.fromhex(d['seed_hex']))\n"
        "seed = '" + signer_seed_hex + "'\n"
        "k = nacl.signing.SigningKey(bytes.fromhex(seed)) if seed else org\n"
        "now = int(time.time())\n"
        "body = org.verify_key.encode() + bytes.fromhex('" + member + "')\n"
        "body += struct.pack('<QQI', now - 60, now + 86400, " + std::to_string(generation) + ") + os.urandom(8)\n"
        "print((body + k.sign(b'zez-org-cert-v1' + body).signature).hex())\n");
    return out.substr(0, out.find_last_not_of('\n') + 1);
  }
  // Bad hex records a test failure and returns a default id, so the test carries on instead of
  // dereferencing an error.
  static EntityId entity_at(const json& hex) {
    EntityId id;
    auto bytes = hex_decode_array<32>(hex.get<std::string>());
    EXPECT_TRUE(bytes.ok()) << hex.dump();
    if (bytes.ok()) id = EntityId(*bytes);
    return id;
  }

  std::string owner_dir = home_ / "owner";
  std::string device_dir = home_ / "device";
  std::string key = home_ / "org.key";
  // Both are null until start_up fills them, and leave_org_and_stop dereferences both.
  std::unique_ptr<test::ChildProcess> owner;
  std::unique_ptr<test::ChildProcess> member;
  // These three are filled by join_and_invite_to_org and are empty before it.
  std::string device_key;
  std::string org;
  json link;
};

TEST_F(OrgJoinProcess, PendingUntilApprovedThenAdoptedAndLeft) {
  ASSERT_NO_FATAL_FAILURE(join_and_invite_to_org());
  const std::string token = link["token"];

  ASSERT_EQ(start_up(member, {"--state-dir", device_dir})["event"], "ready");
  // Asked twice before the approval: one pending link, kept owner-only.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto pending = device({"org", "join", token, "--yes"});
    ASSERT_EQ(pending.exit_code, 0) << pending.err;
    EXPECT_EQ(json::parse(pending.out),
              (json{{"device", device_key},
                    {"next", "the operator approves it with `org approve --org-key`; this node asks again by itself"},
                    {"org", org},
                    {"state", "pending_approval"}}));
    EXPECT_EQ(pending_files(), 1u);
  }
  // The mask keeps the read, write and execute bits, so equality means mode 0700 with nothing for
  // group or others.
  EXPECT_EQ(std::filesystem::status(device_dir + "/orgs-pending").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  // The approval runs on the owner's state directory, where the link was made, and names the
  // device as subject. It changes nothing on the device until the device asks again.
  run_json({"org", "approve", link["offer_id"], "--subject", device_key, "--org-key", key, "--state-dir", owner_dir});
  // The same command and token as before the approval; now it answers installed and the pending
  // file is removed.
  auto installed = device({"org", "join", token, "--yes"});
  ASSERT_EQ(installed.exit_code, 0) << installed.err;
  json r = json::parse(installed.out);
  EXPECT_EQ(r["state"], "installed") << r.dump();
  EXPECT_EQ(r["device"], device_key);
  EXPECT_EQ(r["org"], org);
  EXPECT_EQ(pending_files(), 0u);

  leave_org_and_stop();
}

TEST_F(OrgJoinProcess, AnApprovedLinkIsAdoptedByTheRunningNodeItself) {
  ASSERT_NO_FATAL_FAILURE(join_and_invite_to_org());

  ASSERT_EQ(start_up(member, {"--state-dir", device_dir})["event"], "ready");
  auto pending = device({"org", "join", link["token"], "--yes"});
  ASSERT_EQ(pending.exit_code, 0) << pending.err;
  ASSERT_EQ(pending_files(), 1u);
  // No join follows this approval: from here the test just watches the pending directory. The 90 s
  // limit leaves room for about three rounds of upkeep.
  run_json({"org", "approve", link["offer_id"], "--subject", device_key, "--org-key", key, "--state-dir", owner_dir});
  // Nobody asks again: the node's upkeep does, every 30 s.
  EXPECT_TRUE(testing::eventually([&] { return pending_files() == 0; }, std::chrono::seconds(90)));

  // An empty pending directory alone would not prove adoption. The leave does, because its answer
  // has to name this org.
  leave_org_and_stop();
}

// The operator's approval as the running enroller receives it, with a
// certificate another implementation made: one signed by a key other than
// the org's is refused and the claim stays pending; the org's own is
// approved at its generation and the device adopts it.
TEST_F(OrgJoinProcess, AnApprovalCarryingAnOutsideCertificateIsAdopted) {
  if (!testing::have_crypto_peer()) GTEST_SKIP() << "python3-nacl, python3-cryptography or b3sum missing";
  ASSERT_NO_FATAL_FAILURE(join_and_invite_to_org());
  ASSERT_EQ(start_up(member, {"--state-dir", device_dir})["event"], "ready");
  const std::string token = link["token"];
  // Speaks to the owner's control endpoint directly, so a certificate made outside the command
  // line can be handed in. A failed request records a failure and yields a null JSON value.
  const auto ask_owner = [&](const json& request) {
    auto r = control_request(owner_dir + "/node", std::chrono::seconds(30), request.dump());
    EXPECT_TRUE(r.ok()) << request.dump();
    return r.ok() ? json::parse(r->reply) : json();
  };
  // Asking with the same token has two uses: the first call files the claim, and later calls
  // report how it stands.
  const auto join_state = [&] {
    auto joined = device({"org", "join", token, "--yes"});
    EXPECT_EQ(joined.exit_code, 0) << joined.err;
    return json::parse(joined.out).value("state", "");
  };
  ASSERT_EQ(join_state(), "pending_approval");
  // Confirms that the claim has reached the owner under this device and org before any certificate
  // is offered for it.
  const json pending = ask_owner({{"op", "invite_org_pending"}, {"offer_id", link["offer_id"]}});
  ASSERT_EQ(pending["subject"], device_key) << pending.dump();
  ASSERT_EQ(pending["org"], org);

  struct Row {
    const char* name;
    std::string signer_seed_hex;
    json reply;  // the owner's answer without offer_id and not_after
    const char* device_state;
  };
  // The order matters: the refused certificate goes first, and the second row can succeed only if
  // that refusal left the claim pending. The 64 digits of '5' form a 32-byte seed of 0x55 bytes,
  // while an empty seed selects the org's own.
  const Row rows[] = {
      {"signed by another key", std::string(64, '5'),
       {{"error", "keeping the certificate: the certificate is not a valid membership for this claim's device"}},
       "pending_approval"},
      {"signed by the org",
       "",
       {{"audience", false}, {"generation", 2}, {"member", device_key}, {"org", org}, {"state", "approved"}},
       "installed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string cert = nacl_membership_cert(device_key, 2, row.signer_seed_hex);
    // Two hex digits per byte: the script's 156 bytes give 312 digits. This catches a layout
    // mismatch before the owner sees the certificate.
    ASSERT_EQ(cert.size(), 2u * OrgMembershipCert::kSize) << cert;
    json approved = ask_owner({{"op", "invite_org_approve"},
                               {"offer_id", link["offer_id"]},
                               {"subject", device_key},
                               {"cert", cert},
                               {"audience", nullptr}});
    // offer_id and not_after vary between runs, so they are checked here when present and then
    // erased, which lets the rest be compared whole. Erasing an absent key does nothing, as the
    // error row needs.
    if (approved.contains("offer_id")) { EXPECT_EQ(approved["offer_id"], link["offer_id"]); }
    if (approved.contains("not_after")) { EXPECT_GT(approved["not_after"].get<uint64_t>(), unix_seconds_now()); }
    approved.erase("offer_id");
    approved.erase("not_after");
    EXPECT_EQ(approved, row.reply);
    EXPECT_EQ(join_state(), row.device_state);
  }
  EXPECT_EQ(pending_files(), 0u);

  leave_org_and_stop();
}

TEST_F(OrgJoinProcess, TheAdoptedDeviceAppliesTheOrgsFloorsCarriedToIt) {
  if (!testing::have_crypto_peer()) GTEST_SKIP() << "python3-nacl, python3-cryptography or b3sum missing";
  ASSERT_NO_FATAL_FAILURE(join_and_invite_to_org());
  json ready = start_up(member, {"--state-dir", device_dir});
  ASSERT_EQ(ready["event"], "ready");
  const EntityId device_entity = entity_at(ready["entity_id"]);
  // The first join files the claim and the one after the approval adopts it; the device has to be
  // in the org before it is sent that org's floors.
  ASSERT_EQ(device({"org", "join", link["token"], "--yes"}).exit_code, 0);
  run_json({"org", "approve", link["offer_id"], "--subject", device_key, "--org-key", key, "--state-dir", owner_dir});
  auto adopted = device({"org", "join", link["token"], "--yes"});
  ASSERT_EQ(adopted.exit_code, 0) << adopted.err;
  ASSERT_EQ(json::parse(adopted.out)["state"], "installed") << adopted.out;

  // A member id with no process behind it; the floors below are about this id, not about the
  // device itself.
  const std::string removed = hex_encode(EntityKeypair::from_secret(bytes_of(0x46)).entity_id().span());
  const EntityId removed_id = entity_at(json(removed));
  // About 300 members do not fit one control message: refused before
  // anything reaches the node, so their floor of 9 is never applied.
  std::vector<std::pair<std::string, uint32_t>> many{{removed, 9}};
  // Spreads i over two bytes so that the 299 ids differ: 298 becomes 0x01, 0x2A. With removed that
  // makes 300 members.
  for (int i = 0; i < 299; ++i) {
    ByteArray<32> m = bytes_of(0);
    m[0] = static_cast<uint8_t>(i >> 8);
    m[1] = static_cast<uint8_t>(i);
    many.emplace_back(hex_encode(m), 9);
  }
  OrgFloorRequest big;
  big.bundle = nacl_floor_bundle(many);
  // That is 10908 bytes, and hex doubles it to 21816 digits before the rest of the request is
  // added, well over the 16352 limit quoted below.
  ASSERT_EQ(big.bundle.size(), 44u + 36u * 300 + 64);
  big.target = device_entity;
  big.issued_at = unix_seconds_now();
  auto refused = control_request(device_dir + "/node", std::chrono::seconds(30),
                                 json{{"op", "org_floor_forward"}, {"request", hex_encode(big.encode())}}.dump());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ControlError::Kind::RequestTooLarge);
  EXPECT_NE(refused.error().message().find("one control message holds at most 16352"), std::string::npos)
      << refused.error().message();

  // One entry, carried by the enroller to the device over their session and
  // asked of the device itself; a lower generation later never lowers it.
  struct Row {
    // state_dir selects the node that is asked; the target stays the device in all rows.
    const char* name;
    const std::string* state_dir;
    uint32_t generation;
    uint8_t nonce;
    uint32_t floor;
  };
  // The rows build on each other: the first sets the floor to 3, the second repeats it through the
  // device, and the third offers 2 and must still read 3. Different nonces keep the requests
  // apart.
  const Row rows[] = {{"carried by the enroller", &owner_dir, 3, 1, 3},
                      {"asked of the device", &device_dir, 3, 2, 3},
                      {"a lower generation", &device_dir, 2, 3, 3}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto [status, floor] =
        apply_floors(*row.state_dir, nacl_floor_bundle({{removed, row.generation}}), device_entity, removed_id, row.nonce);
    // The lower generation is reported as applied too, so the status alone does not show which
    // floor holds.
    EXPECT_EQ(status, "applied");
    // This also backs the size refusal above: had the large bundle been applied, the floor would
    // read 9 here, since a lower generation does not bring it down.
    EXPECT_EQ(floor, std::optional<uint32_t>(row.floor));
  }

  leave_org_and_stop();
}

}  // namespace
}  // namespace org_links_test
}  // namespace zev
