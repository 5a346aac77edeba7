// `subnet remove` as a process: its refusals, the path through the
// operator's node (a node process answering from a script), and the direct
// attach to a real `up` that verifies the subnet and persists its floors.
#include "cli/commands/subnet_remove.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "cli/command_process.h"
#include "cli/process_support.h"
#include "cli/subnet_key_file.h"
#include "core/subnet/floor_status.h"
#include "core/channels/token_chain.h"
#include "core/subnet/subnet_credentials.h"
#include "platform/clock.h"
#include "platform/hex.h"
#include "support/own_ports.h"
#include "support/temp_dir.h"
#include "support/build_paths.h"

// GCC 12 reports moved strings as read or written past their ends once the
// argument helpers are inlined; there is no such access.
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"

namespace zev {
namespace {

using nlohmann::json;

constexpr std::chrono::seconds kRemoveExitLimit{30};
constexpr const char* kRemovePsk = "5151515151515151515151515151515151515151515151515151515151515151";
constexpr const char* kRemoveCoverage = "only the named verifiers were checked; any other enforcement point is unknown";

ByteArray<32> remove_seed(uint8_t v) {
  ByteArray<32> seed;
  seed.fill(v);
  return seed;
}

EntityKeypair remove_key(uint8_t v) { return EntityKeypair::from_secret(remove_seed(v)); }

std::string remove_hex_id(const EntityKeypair& k) { return hex_encode(k.entity_id().span()); }

class SubnetRemove : public test::ScriptedNodeTest {
 protected:
  SubnetRemove() { root_key_ = write_owner_only("root.toml", SubnetAuthorityKeyFile::of(authority_, std::nullopt).encode().span()); }

  std::vector<std::string> removal(std::vector<std::string> extra, const std::string& root_key = {}) const {
    std::vector<std::string> a = {"subnet", "remove", "--root-key", root_key.empty() ? root_key_ : root_key,
                                  "--authority", remove_hex_id(authority_), "--scope", "3.9", "--topology-epoch", "2",
                                  "--revision", "1", "--subject", remove_hex_id(subject_), "--minimum-generation", "5"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  // The verifier named by `key` at a contact nobody answers on.
  static std::string contact_of(const EntityKeypair& key, uint16_t port) {
    return remove_hex_id(key) + "@127.0.0.1:" + std::to_string(port) + "#" + std::string(64, '7');
  }

  EntityKeypair authority_ = remove_key(0x31);
  EntityKeypair subject_ = remove_key(0x44);
  EntityKeypair self_ = remove_key(0x52);
  std::string root_key_;
};

// ---- refusals -----------------------------------------------------------------

TEST_F(SubnetRemove, RefusalsComeBeforeAnyKeyOrVerifier) {
  const std::string missing_key = home_ / "missing.toml";
  const std::string contact = contact_of(self_, 9);
  struct Case {
    const char* name;
    std::map<std::string, std::string> replaced;  // option -> value
    std::vector<std::string> extra;
    std::string err;  // contained in standard error; exit 2 always
  };
  const Case cases[] = {
      {"short subject", {{"--subject", "abcd"}}, {"--verifier", contact},
       "zev-edev: issuer must be 32 bytes (64 hex chars), got 2\n"},
      {"bad rights", {}, {"--rights", "fly", "--verifier", contact}, "zev-edev: "},
      {"zero floor", {{"--minimum-generation", "0"}}, {"--verifier", contact},
       "zev-edev: --minimum-generation 0 removes nothing\n"},
      {"zero floor, dry run", {{"--minimum-generation", "0"}}, {"--dry-run", "--verifier", contact},
       "zev-edev: --minimum-generation 0 removes nothing\n"},
      {"self without a node", {}, {"--verifier", "self", "--psk-hex", kRemovePsk},
       "zev-edev: --verifier self needs --state-dir\n"},
      {"bad contact", {}, {"--verifier", "nobody@nowhere", "--psk-hex", kRemovePsk},
       "zev-edev: --verifier `nobody@nowhere`"},
      {"no psk", {}, {"--verifier", contact},
       "zev-edev: the mesh PSK is required to reach verifiers: pass --psk-hex, set the profile psk_hex, or go "
       "through the operator's node with --state-dir\n"},
      {"long wait", {}, {"--verifier", contact, "--wait", "9300000000s", "--psk-hex", kRemovePsk},
       "zev-edev: --wait "},
      {"psk with state dir", {}, {"--verifier", contact, "--psk-hex", kRemovePsk, "--state-dir", "x"}, "--state-dir"},
      {"no verifier", {}, {"--psk-hex", kRemovePsk}, "--verifier"},
      {"epoch too wide", {{"--topology-epoch", "4294967296"}}, {"--verifier", contact, "--psk-hex", kRemovePsk},
       "4294967296"},
      {"timeout", {}, {"--timeout", "5s", "--verifier", contact, "--psk-hex", kRemovePsk}, "--timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> words = removal(c.extra, missing_key);
    for (auto& [option, value] : c.replaced) {
      auto at = std::find(words.begin(), words.end(), option);
      ASSERT_NE(at, words.end());
      *(at + 1) = value;
    }
    auto r = run(words);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(SubnetRemove, ThePskNeverAppearsAndItsFlagIsWarnedOf) {
  auto r = run(removal({"--verifier", contact_of(self_, 9), "--psk-hex", std::string(62, 'a')}));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_NE(r.err.find("warning: --psk-hex puts the mesh PSK on the command line"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--psk-hex must be exactly 32 bytes of hex"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(std::string(62, 'a')), std::string::npos) << r.err;
}

// ---- through the operator's node ------------------------------------------------

json remove_attest(uint8_t seed, json fields = json::object()) {
  fields["seed"] = hex_encode(remove_seed(seed));
  return json{{"$subnet_attest", fields}};
}

TEST_F(SubnetRemove, ThroughTheNodeEachVerifierIsJudgedFromItsOwnAttestation) {
  struct Row {
    const char* name;
    json reply;
    std::string state;
    std::string reason;  // "" for attested rows
  };
  const Row rows[] = {
      {"applied", remove_attest(0x52, {{"attach", 5}, {"status", 1}}), "applied", ""},
      {"not persisted", remove_attest(0x52, {{"attach", 5}, {"persisted", false}}), "applied_not_persisted", ""},
      {"below the floor", remove_attest(0x52, {{"attach", 4}}), "not_applied", ""},
      {"refused", remove_attest(0x52, {{"status", 3}, {"attach", 9}}), "refused", ""},
      {"another verifier", remove_attest(0x53, {{"attach", 5}}), "no_attestation", "invalid attestation: wrong_verifier"},
      {"another request", remove_attest(0x52, {{"attach", 5}, {"tamper", "other_request"}}), "no_attestation",
       "invalid attestation: wrong_challenge"},
      {"cut short", remove_attest(0x52, {{"attach", 5}, {"tamper", "undecodable"}}), "no_attestation",
       "invalid attestation: undecodable"},
      {"odd hex", json{{"attestation", "abc"}}, "no_attestation", "invalid attestation: undecodable"},
      {"request refused", json{{"refused", "subnet:issuer_not_authorized"}}, "request_refused",
       "request refused: subnet:issuer_not_authorized"},
      {"no answer", json{{"no_answer", "verifier silent"}}, "no_attestation", "no attestation: verifier silent"},
      {"node error", json{{"error", "no such verifier"}}, "no_attestation", "no attestation: no such verifier"},
      {"empty reply", json::object(), "no_attestation", "no attestation: no answer"},
  };
  json replies = json::array();
  std::vector<std::string> words = {"--state-dir", state_.path(), "--wait", "1s"};
  for (const Row& r : rows) {
    replies.push_back(r.reply);
    words.insert(words.end(), {"--verifier", "self"});
  }
  // The last verifier is named by contact: the node is told where it is.
  const uint16_t port = 4999;
  words.insert(words.end(), {"--verifier", contact_of(self_, port)});
  replies.push_back(remove_attest(0x52, {{"attach", 6}}));
  json script = json::object();
  script["status"] = json::array({json{{"node", {{"entity_id", remove_hex_id(self_)}}}}});
  script["subnet_floor_query"] = replies;
  auto n = node(script);
  const json report = run_json(removal(words));
  ASSERT_TRUE(report.is_object());
  ASSERT_EQ(report["verifiers"].size(), std::size(rows) + 1);
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    const json& v = report["verifiers"][i];
    EXPECT_EQ(v["verifier"], remove_hex_id(self_));
    EXPECT_EQ(v["state"], rows[i].state) << v.dump();
    if (!rows[i].reason.empty()) {
      EXPECT_EQ(v["reason"], rows[i].reason) << v.dump();
    }
    EXPECT_EQ(v["attested"], rows[i].reason.empty()) << v.dump();
  }
  EXPECT_EQ(report["verifiers"].back()["state"], "applied");
  EXPECT_EQ(report["action"], "remove");
  EXPECT_EQ(report["applied"], 2);
  EXPECT_EQ(report["pending"], std::size(rows) - 1);
  EXPECT_EQ(report["complete"], false);
  EXPECT_EQ(report["coverage"], kRemoveCoverage);
  EXPECT_EQ(report["scope"], "3.9");
  EXPECT_EQ(report["rights"], "attach");
  EXPECT_EQ(report["subject_hex"], remove_hex_id(subject_));
  EXPECT_EQ(report["authority_hex"], remove_hex_id(authority_));
  EXPECT_EQ(test::printed_keys(last_out_),
            (std::vector<std::string>{"action", "applied", "authority_hex", "complete", "coverage",
                                      "minimum_generation", "pending", "revision", "rights", "scope",
                                      "subject_hex", "verifiers"}));

  // One status call, then one query per verifier, in order, each a request
  // signed by the root for that verifier and carrying the floor.
  const std::vector<json> sent = requests();
  ASSERT_EQ(sent.size(), std::size(rows) + 2);
  EXPECT_EQ(sent[0], (json{{"op", "status"}}));
  for (size_t i = 1; i < sent.size(); ++i) {
    const json& q = sent[i];
    EXPECT_EQ(q["op"], "subnet_floor_query");
    EXPECT_EQ(q["verifier"], remove_hex_id(self_));
    EXPECT_EQ(q["wait_ms"], 1000);
    const bool by_contact = i + 1 == sent.size();
    EXPECT_EQ(q.contains("addr"), by_contact);
    EXPECT_EQ(q.contains("noise_pubkey"), by_contact);
    auto request = FloorStatusRequest::decode_signed(*hex_decode(q["request"].get<std::string>()));
    ASSERT_TRUE(request.ok());
    EXPECT_TRUE(request->signature_verifies());
    EXPECT_EQ(request->verifier, self_.entity_id());
    auto carried = check_floor_status_fact(*request);
    ASSERT_TRUE(carried.ok());
    ASSERT_TRUE(carried->has_value());
    EXPECT_EQ((*carried)->minimum_generation, 5u);
  }
  EXPECT_EQ(sent.back()["addr"], "127.0.0.1:4999");
  EXPECT_EQ(sent.back()["noise_pubkey"], std::string(64, '7'));
}

TEST_F(SubnetRemove, ADryRunCarriesNoFloorAndIsNeverComplete) {
  json script = json::object();
  script["subnet_floor_query"] = json::array({remove_attest(0x52, {{"attach", 7}, {"status", 0}})});
  auto n = node(script);
  const json report = run_json(removal({"--state-dir", state_.path(), "--dry-run", "--verifier", contact_of(self_, 9)}));
  EXPECT_EQ(report["action"], "dry_run");
  EXPECT_EQ(report["verifiers"][0]["state"], "applied");
  EXPECT_EQ(report["applied"], 1);
  EXPECT_EQ(report["complete"], false);
  const std::vector<json> sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  auto request = FloorStatusRequest::decode_signed(*hex_decode(sent[0]["request"].get<std::string>()));
  ASSERT_TRUE(request.ok());
  EXPECT_TRUE(request->fact.empty());
}

TEST_F(SubnetRemove, WithoutTheNode) {
  // `self` needs the node's id: exit 6 before anything is signed.
  auto self = run(removal({"--state-dir", state_.path(), "--verifier", "self"}));
  EXPECT_EQ(self.exit_code, 6);
  EXPECT_EQ(self.err.rfind("zev-edev: operator node: ", 0), 0u) << self.err;
  // A contact becomes that verifier's outcome; the command still reports.
  const json report = run_json(removal({"--state-dir", state_.path(), "--verifier", contact_of(self_, 9)}));
  EXPECT_EQ(report["verifiers"][0]["state"], "no_attestation");
  EXPECT_EQ(report["verifiers"][0]["reason"].get<std::string>().rfind("no attestation: operator node: ", 0), 0u)
      << report.dump();
  EXPECT_EQ(report["complete"], false);
}

// ---- direct attach to a real verifier ---------------------------------------------

class SubnetRemoveLive : public SubnetRemove {
 protected:
  void SetUp() override {
    const EntityKeypair issuer = remove_key(0x32);
    const uint64_t now = unix_secs(SystemClock::instance().wall_now());
    auto grant = SubnetIssuerGrant::issue(authority_, authority_.entity_id(), *SubnetId::parse("3.9"), 2,
                                          issuer.entity_id(), 1 | 2, 1, now - 60, 86400);
    ASSERT_TRUE(grant.ok());
    grant_ = write_owner_only("issuer.grant", grant->encode());
    issuer_key_ = write_owner_only("issuer.toml", SubnetAuthorityKeyFile::of(issuer, std::nullopt).encode().span());
    std::ofstream(home_ / "psk") << kRemovePsk << "\n";
    std::filesystem::permissions(home_ / "psk",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const std::string config_dir = env_.at("XDG_CONFIG_HOME").value() + "/zev-edev";
    std::filesystem::create_directories(config_dir);
    const std::string config = config_dir + "/config.toml";
    std::ofstream(config) << "[default]\npsk_hex = \"" << kRemovePsk << "\"\n";
    std::filesystem::permissions(config, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  void TearDown() override { stop(); }

  // A verifier for 3.9 whose floors live in its state directory.
  void start() {
    up_ = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{ZEV_EDEV_BINARY, "up", "--state-dir", verifier_dir_.path(), "--bind",
                                 "127.0.0.1:0", "--enroll", "--no-port-mapping", "--subnet-issuer-grant", grant_,
                                 "--subnet-issuer-key", issuer_key_, "--psk-from", "file:" + (home_ / "psk"),
                                 "--output", "ndjson"},
        env_);
    std::optional<std::string> line = up_->read_line();
    ASSERT_TRUE(line.has_value());
    const json ready = json::parse(*line, nullptr, false);
    ASSERT_EQ(ready["event"], "ready") << *line;
    auto status = run({"node", "status", "--state-dir", verifier_dir_.path(), "--output", "json"});
    ASSERT_EQ(status.exit_code, 0) << status.err;
    const json node = json::parse(status.out)["node"];
    entity_ = node["entity_id"];
    contact_ = entity_ + "@" + node["bind"].get<std::string>() + "#" + node["public_key"].get<std::string>();
  }
  void stop() {
    if (!up_) return;
    up_->send_signal(SIGINT);
    EXPECT_EQ(up_->wait_exit(kRemoveExitLimit), 0);
    up_.reset();
  }
  json remove(std::vector<std::string> extra) {
    extra.insert(extra.end(), {"--wait", "10s"});
    return run_json(removal(std::move(extra)));
  }

  zev::testing::TempDir verifier_dir_;
  std::unique_ptr<test::ChildProcess> up_;
  std::string grant_, issuer_key_, entity_, contact_;
};

TEST_F(SubnetRemoveLive, AFloorReachesTheVerifierIsPersistedAndReadBack) {
  ASSERT_NO_FATAL_FAILURE(start());
  // Before: the verifier holds nothing for the subject.
  json before = remove({"--dry-run", "--verifier", contact_});
  ASSERT_TRUE(before.is_object()) << last_out_;
  EXPECT_EQ(before["verifiers"][0]["state"], "not_applied") << before.dump();
  EXPECT_EQ(before["verifiers"][0]["applied"], "not_requested");

  // Unreachable first, the live verifier second: asked and reported in that
  // order; the PSK comes from the profile.
  const std::string dead = contact_of(remove_key(0x60), testing::unused_loopback_port());
  json applied = run_json(removal({"--verifier", dead, "--verifier", contact_, "--wait", "3s"}));
  ASSERT_EQ(applied["verifiers"].size(), 2u) << last_out_;
  EXPECT_EQ(applied["verifiers"][0]["verifier"], remove_hex_id(remove_key(0x60)));
  EXPECT_EQ(applied["verifiers"][0]["state"], "no_attestation");
  EXPECT_EQ(applied["verifiers"][1]["verifier"], entity_);
  EXPECT_EQ(applied["verifiers"][1]["state"], "applied") << applied.dump();
  EXPECT_EQ(applied["verifiers"][1]["applied"], "applied");
  EXPECT_EQ(applied["verifiers"][1]["persisted"], true);
  EXPECT_EQ(applied["applied"], 1);
  EXPECT_EQ(applied["complete"], false);

  // The same revision again: unchanged, and the floor still holds.
  json again = remove({"--verifier", contact_});
  EXPECT_EQ(again["verifiers"][0]["applied"], "unchanged") << again.dump();
  EXPECT_EQ(again["verifiers"][0]["state"], "applied");
  EXPECT_EQ(again["complete"], true);

  // After a restart the verifier still holds the floor.
  stop();
  ASSERT_NO_FATAL_FAILURE(start());
  json after = remove({"--dry-run", "--verifier", contact_});
  EXPECT_EQ(after["verifiers"][0]["state"], "applied") << after.dump();
  EXPECT_EQ(after["verifiers"][0]["generations"]["attach"], 5);
  EXPECT_EQ(after["complete"], false);
}

TEST_F(SubnetRemoveLive, AWrongPskGetsNoAttestationWithinTheWait) {
  ASSERT_NO_FATAL_FAILURE(start());
  auto r = run(removal({"--verifier", contact_, "--wait", "2s", "--psk-hex", std::string(64, 'e'),
                        "--output", "json"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json report = json::parse(r.out);
  EXPECT_EQ(report["verifiers"][0]["state"], "no_attestation") << r.out;
  EXPECT_EQ(report["complete"], false);
  EXPECT_EQ(r.out.find(std::string(64, 'e')), std::string::npos);
  EXPECT_EQ(r.err.find(std::string(64, 'e')), std::string::npos);
}

}  // namespace
}  // namespace zev
