// Real `zev-edev up` processes for the observation tests: an enroller that
// verifies and issues for a subnet authority, a device joined to it, and on
// demand a second device joined the same way. Each test gets fresh nodes in
// its own home.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/command_process.h"
#include "cli/process_support.h"
#include "cli/subnet_key_file.h"
#include "core/control/control_client.h"
#include "core/identity/entity.h"
#include "core/node_state/markers.h"
#include "core/subnet/subnet_credentials.h"
#include "platform/clock.h"
#include "platform/hex.h"
#include "sdk/enrollment/members_observation.h"

// GCC 12 reports moved strings as read or written past their ends once the
// argument helpers are inlined; there is no such access.
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"

namespace zev::test {

using namespace std::chrono_literals;
using nlohmann::json;

inline EntityKeypair observation_key(uint8_t v) {
  ByteArray<32> seed;
  seed.fill(v);
  return EntityKeypair::from_secret(seed);
}

inline EntityId entity_of(const json& hex) {
  EntityId id;
  auto bytes = hex_decode(hex.get<std::string>());
  EXPECT_TRUE(bytes.ok() && bytes->size() == 32);
  if (bytes.ok() && bytes->size() == 32) std::copy(bytes->begin(), bytes->end(), id.bytes.begin());
  return id;
}

inline uint64_t now_secs() { return unix_seconds_now(); }

class ObservingNodes : public CommandProcessTest {
 protected:
  void SetUp() override {
    std::vector<std::string> owner_args = {"--state-dir", owner_dir_, "--enroll", "--no-port-mapping"};
    for (const std::string& a : issuer_args()) owner_args.push_back(a);
    // A test stops it to show what a silent owner costs.
    owner_ready_ = start_up(owner_, owner_args, {.own_process_group = true});
    ASSERT_EQ(owner_ready_["event"], "ready") << owner_ready_.dump();
    json invite = run_json({"invite", "create", "--state-dir", owner_dir_, "--ttl", "1h"});
    json joined = run_json({"join", invite["token"], "--state-dir", device_dir_, "--yes"});
    ASSERT_EQ(joined["state"], "joined");
    device_ready_ = start_up(device_, {"--state-dir", device_dir_});
    ASSERT_EQ(device_ready_["event"], "ready") << device_ready_.dump();
  }
  void TearDown() override {
    for (auto* child : {&third_, &device_, &owner_}) {
      if (*child) stop(*child);
    }
  }

  // A second device joined to the enroller through its own invite.
  void start_third() {
    json invite = run_json({"invite", "create", "--state-dir", owner_dir_, "--ttl", "1h"});
    json joined = run_json({"join", invite["token"], "--state-dir", third_dir_, "--yes"});
    ASSERT_EQ(joined["state"], "joined");
    third_ready_ = start_up(third_, {"--state-dir", third_dir_});
    ASSERT_EQ(third_ready_["event"], "ready") << third_ready_.dump();
  }
  // The `id@addr#key` contact of a node from its ready line.
  static std::string contact_of(const json& ready) {
    return ready["entity_id"].get<std::string>() + "@" + ready["bind"].get<std::string>() + "#" +
           ready["public_key"].get<std::string>();
  }

  // The enroller verifies for authority 0x31 (its own root) at topology
  // epoch 0, and issues scope 3.9.
  std::vector<std::string> issuer_args() {
    const EntityKeypair issuer = observation_key(0x32);
    auto grant = SubnetIssuerGrant::issue(authority_, authority_.entity_id(), *SubnetId::parse("3.9"), 0,
                                          issuer.entity_id(), 1 | 2, 1, now_secs() - 60, 86400);
    EXPECT_TRUE(grant.ok());
    return {"--subnet-issuer-grant", write_owner_only("issuer.grant", grant->encode()), "--subnet-issuer-key",
            write_owner_only("issuer.toml", SubnetAuthorityKeyFile::of(issuer, std::nullopt).encode().span())};
  }
  // One control request to the node of `state_dir`; its reply object.
  json ask(const std::string& state_dir, const json& request) {
    auto r = control_request(state_dir + "/node", 30s, request.dump());
    EXPECT_TRUE(r.ok()) << request.dump();
    return r.ok() ? json::parse(r->reply) : json();
  }
  EntityId owner_entity() { return entity_of(owner_ready_["entity_id"]); }
  EntityId device_entity() { return entity_of(device_ready_["entity_id"]); }
  // Requests made in one second with one nonce are the same request: give
  // each a nonce of its own where a test tells two apart.
  MembersRequest subnet_members_request(const EntityId& target, const EntityKeypair& signer,
                                        uint8_t nonce = 0x11) {
    MembersRequest r;
    r.scope = MembersSubnetScope{authority_.entity_id(), *SubnetId::parse("3.9")};
    r.target = target;
    r.nonce.fill(nonce);
    r.issued_at = now_secs();
    EXPECT_TRUE(r.sign(signer).ok());
    return r;
  }

  EntityKeypair authority_ = observation_key(0x31);
  std::string owner_dir_ = home_ / "owner";
  std::string device_dir_ = home_ / "device";
  std::string third_dir_ = home_ / "third";
  std::unique_ptr<ChildProcess> owner_;
  std::unique_ptr<ChildProcess> device_;
  std::unique_ptr<ChildProcess> third_;
  json owner_ready_;
  json device_ready_;
  json third_ready_;
};

}  // namespace zev::test
