// Member and floor observations through real nodes: an enroller A running a
// subnet issuer and a device B joined to it. Each node answers for itself,
// and carries signed requests to the node they name over its session, or
// over a contact it is given; the answers are checked here as the operator's
// commands check them.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/command_process.h"
#include "cli/observing_nodes.h"
#include "cli/process_support.h"
#include "cli/subnet_key_file.h"
#include "core/control/control_client.h"
#include "core/node_state/markers.h"
#include "sdk/enrollment/members_observation.h"
#include "core/org/org_floor_exchange.h"
#include "core/org/org_floors.h"
#include "core/subnet/subnet_credentials.h"
#include "platform/clock.h"
#include "platform/hex.h"

// GCC 12 reports moved strings as read or written past their ends once the
// argument helpers are inlined; there is no such access.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"

namespace zev {
namespace node_observations_process_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using test::entity_of;
using test::now_secs;
using test::observation_key;
using NodeObservationsProcess = test::ObservingNodes;

TEST_F(NodeObservationsProcess, EachNodeReportsWhatItObservesItself) {
  const json enroller = ask(owner_dir_, {{"op", "members"}, {"kind", "subnet"}, {"target", "3.9"}});
  EXPECT_EQ(enroller["responder"], owner_ready_["entity_id"]);
  EXPECT_EQ(enroller["kind"], "subnet");
  EXPECT_EQ(enroller["target"], "3.9");
  EXPECT_TRUE(enroller["issued"].is_array()) << enroller.dump();
  EXPECT_EQ(enroller["completeness"]["issued"],
            "offers this node created that carry a relation record; older offers are counted in unrecorded_offers");
  EXPECT_TRUE(enroller["observed"]["admitted_here"].is_array()) << enroller.dump();
  EXPECT_GE(enroller["observed_at"].get<uint64_t>(), now_secs() - 60);

  const std::string org_hex(64, 'a');
  const json device = ask(device_dir_, {{"op", "members"}, {"kind", "org"}, {"target", org_hex}});
  EXPECT_EQ(device["issued"], nullptr);
  EXPECT_EQ(device["unrecorded_offers"], nullptr);
  EXPECT_EQ(device["completeness"]["issued"], "unknown: this node does not enroll (run it with `up --enroll`)");
  EXPECT_EQ(device["observed"], (json{{"enforces_this_org", false}, {"standing", json::array()}}));

  for (const json& bad : {json{{"op", "members"}, {"kind", "node"}, {"target", "3"}},
                          json{{"op", "members"}, {"kind", "subnet"}, {"target", ""}},
                          json{{"op", "members"}, {"kind", "subnet"}}}) {
    EXPECT_EQ(ask(device_dir_, bad), (json{{"error", "malformed members request"}})) << bad.dump();
  }
}

TEST_F(NodeObservationsProcess, MembersRequestsAreAnsweredHereOrCarriedToTheNodeNamed) {
  // Carried from the device to its enroller over their session.
  const MembersRequest to_owner = subnet_members_request(owner_entity(), authority_);
  const json carried = ask(device_dir_, {{"op", "members_forward"},
                                         {"request", hex_encode(to_owner.to_wire())},
                                         {"wait_ms", 10000}});
  ASSERT_TRUE(carried.contains("observation")) << carried.dump();
  auto checked = check_members_attestation(*hex_decode(carried["observation"].get<std::string>()), owner_entity(),
                                           to_owner);
  ASSERT_TRUE(checked.ok()) << checked.error();
  EXPECT_EQ(checked->state, MembersState::Observed);

  // Answered by the node named, itself: signed by the device.
  const MembersRequest to_device = subnet_members_request(device_entity(), authority_);
  const json here = ask(device_dir_, {{"op", "members_forward"}, {"request", hex_encode(to_device.to_wire())}});
  ASSERT_TRUE(here.contains("observation")) << here.dump();
  auto checked_here =
      check_members_attestation(*hex_decode(here["observation"].get<std::string>()), device_entity(), to_device);
  ASSERT_TRUE(checked_here.ok()) << checked_here.error();
  EXPECT_EQ(checked_here->state, MembersState::NotVerifier);

  // The enroller's refusal travels back as the remote node's answer.
  const MembersRequest not_root = subnet_members_request(owner_entity(), observation_key(0x66));
  const json refused = ask(device_dir_, {{"op", "members_forward"}, {"request", hex_encode(not_root.to_wire())}});
  ASSERT_TRUE(refused.contains("no_answer")) << refused.dump();
  EXPECT_NE(refused["no_answer"].get<std::string>().find("the signer is not a root of that subnet authority"),
            std::string::npos)
      << refused.dump();
  // Refused by this node itself.
  const MembersRequest stale = [&] {
    MembersRequest r = subnet_members_request(device_entity(), authority_);
    r.issued_at -= 400;
    EXPECT_TRUE(r.sign(authority_).ok());
    return r;
  }();
  EXPECT_EQ(ask(device_dir_, {{"op", "members_forward"}, {"request", hex_encode(stale.to_wire())}}),
            (json{{"refused", "stale members request"}}));

  // A node with no session here and no usable contact.
  const MembersRequest unknown = subnet_members_request(observation_key(0x77).entity_id(), authority_);
  const std::string unknown_hex = hex_encode(unknown.to_wire());
  const json no_contact = {{"no_answer", "no session to that node and no contact"}};
  EXPECT_EQ(ask(device_dir_, {{"op", "members_forward"}, {"request", unknown_hex}}), no_contact);
  EXPECT_EQ(ask(device_dir_, {{"op", "members_forward"},
                              {"request", unknown_hex},
                              {"addr", "127.0.0.1:9"},
                              {"noise_pubkey", std::string(62, '7')}}),
            no_contact);
  EXPECT_EQ(ask(device_dir_, {{"op", "members_forward"}, {"request", "zz"}}),
            (json{{"error", "malformed members request"}}));
}

TEST_F(NodeObservationsProcess, SubnetRemoveThroughTheDeviceGetsTheEnrollersAttestation) {
  const std::string root_key =
      write_owner_only("root.toml", SubnetAuthorityKeyFile::of(authority_, std::nullopt).encode().span());
  const std::string contact = owner_ready_["entity_id"].get<std::string>() + "@" +
                              owner_ready_["bind"].get<std::string>() + "#" +
                              owner_ready_["public_key"].get<std::string>();
  const EntityKeypair subject = observation_key(0x44);
  const json report = run_json({"subnet", "remove", "--root-key", root_key, "--authority",
                                hex_encode(authority_.entity_id().span()), "--scope", "3.9", "--topology-epoch", "0",
                                "--revision", "1", "--subject", hex_encode(subject.entity_id().span()),
                                "--minimum-generation", "5", "--verifier", contact, "--verifier", "self",
                                "--state-dir", device_dir_, "--wait", "10s"});
  ASSERT_EQ(report["verifiers"].size(), 2u) << last_out_;
  // The enroller verifies for the authority: it applies the floor and says so.
  EXPECT_EQ(report["verifiers"][0]["verifier"], owner_ready_["entity_id"]);
  EXPECT_EQ(report["verifiers"][0]["attested"], true) << last_out_;
  // The device answers itself, signed, though it enforces nothing for it.
  EXPECT_EQ(report["verifiers"][1]["verifier"], device_ready_["entity_id"]);
  EXPECT_FALSE(report["verifiers"][1]["state"].is_null()) << last_out_;
}

// Only a node running a subnet issuer serves floor queries between nodes.
// The other device opens no reply channel for them, so however it is
// reached (by its contact from the device, over its session from the
// enroller) its row is unanswered and says why, while the enroller, asked in
// the same command, attests. Through its own node the other device answers
// for itself.
TEST_F(NodeObservationsProcess, FloorQueriesAreAnsweredByTheNodesThatServeThem) {
  start_third();
  const std::string root_key =
      write_owner_only("root.toml", SubnetAuthorityKeyFile::of(authority_, std::nullopt).encode().span());
  const EntityKeypair subject = observation_key(0x47);
  auto remove = [&](const std::string& through, std::vector<std::string> verifiers) {
    std::vector<std::string> args = {"subnet", "remove", "--root-key", root_key, "--authority",
                                     hex_encode(authority_.entity_id().span()), "--scope", "3.9", "--topology-epoch",
                                     "0", "--revision", "1", "--subject", hex_encode(subject.entity_id().span()),
                                     "--minimum-generation", "5", "--state-dir", through, "--wait", "10s"};
    for (std::string& v : verifiers) {
      args.push_back("--verifier");
      args.push_back(std::move(v));
    }
    return run_json(args);
  };
  for (const std::string* through : {&device_dir_, &owner_dir_}) {
    SCOPED_TRACE(*through);
    const json report = remove(*through, {contact_of(third_ready_), contact_of(owner_ready_)});
    ASSERT_EQ(report["verifiers"].size(), 2u) << last_out_;
    const json& other = report["verifiers"][0];
    EXPECT_EQ(other["verifier"], third_ready_["entity_id"]);
    EXPECT_EQ(other["attested"], false) << last_out_;
    EXPECT_EQ(other["state"], "no_attestation") << last_out_;
    EXPECT_NE(other.value("reason", "").find("UnknownChannel"), std::string::npos) << last_out_;
    EXPECT_EQ(report["verifiers"][1]["verifier"], owner_ready_["entity_id"]);
    EXPECT_EQ(report["verifiers"][1]["attested"], true) << last_out_;
  }
  const json itself = remove(third_dir_, {"self"});
  ASSERT_EQ(itself["verifiers"].size(), 1u) << last_out_;
  EXPECT_EQ(itself["verifiers"][0]["verifier"], third_ready_["entity_id"]);
  EXPECT_EQ(itself["verifiers"][0]["state"], "request_refused") << last_out_;
}

TEST_F(NodeObservationsProcess, OrgFloorRequestsAreAppliedHereOrCarried) {
  const OrgKeypair org = OrgKeypair::from_seed(ByteArray<32>{0x5E});
  std::map<EntityId, uint32_t> floors{{observation_key(0x45).entity_id(), 3}};
  auto bundle = OrgFloors::issue_at(org, floors, now_secs());
  ASSERT_TRUE(bundle.ok());
  for (const bool remote : {true, false}) {
    OrgFloorRequest request;
    request.bundle = bundle->encode();
    request.target = remote ? owner_entity() : device_entity();
    request.nonce.fill(remote ? 1 : 2);
    request.issued_at = now_secs();
    const json reply = ask(device_dir_, {{"op", "org_floor_forward"}, {"request", hex_encode(request.encode())}});
    ASSERT_TRUE(reply.contains("attestation")) << reply.dump();
    auto checked = check_org_floor_attestation(*hex_decode(reply["attestation"].get<std::string>()),
                                               request.target, request);
    ASSERT_TRUE(checked.ok()) << checked.error();
    // Neither node belongs to the org: nothing applied, said in a signed answer.
    EXPECT_EQ(checked->status, OrgFloorStatus::NotMember);
    EXPECT_TRUE(checked->entries.empty());
  }
  OrgFloorRequest other;
  other.bundle = Bytes{1, 2, 3};
  other.target = device_entity();
  other.issued_at = now_secs();
  const json refused = ask(device_dir_, {{"op", "org_floor_forward"}, {"request", hex_encode(other.encode())}});
  EXPECT_TRUE(refused.contains("refused")) << refused.dump();
  EXPECT_EQ(ask(device_dir_, {{"op", "org_floor_forward"}, {"request", "00"}}),
            (json{{"error", "malformed org floor request"}}));
}

TEST_F(NodeObservationsProcess, AThirdDeviceAnswersTheEnrollerAndEveryVerifierGetsARow) {
  start_third();
  const EntityId third = entity_of(third_ready_["entity_id"]);
  // The enroller carries a request to the other device over their session.
  const MembersRequest to_third = subnet_members_request(third, authority_);
  const json carried = ask(owner_dir_, {{"op", "members_forward"},
                                        {"request", hex_encode(to_third.to_wire())},
                                        {"wait_ms", 10000}});
  ASSERT_TRUE(carried.contains("observation")) << carried.dump();
  auto checked =
      check_members_attestation(*hex_decode(carried["observation"].get<std::string>()), third, to_third);
  ASSERT_TRUE(checked.ok()) << checked.error();
  EXPECT_EQ(checked->state, MembersState::NotVerifier);

  // From the first device: itself, the enroller, the other device, and a
  // node that never answers.
  const std::string silent = hex_encode(observation_key(0x78).entity_id().span()) + "@127.0.0.1:9#" +
                             std::string(64, '7');
  const std::string root_key =
      write_owner_only("root.toml", SubnetAuthorityKeyFile::of(authority_, std::nullopt).encode().span());
  const json rows = run_json({"subnet", "members", "3.9", "--state-dir", device_dir_, "--root-key", root_key,
                              "--authority", hex_encode(authority_.entity_id().span()), "--verifier", "self",
                              "--verifier", contact_of(owner_ready_), "--verifier", contact_of(third_ready_),
                              "--verifier", silent, "--wait", "3s"});
  ASSERT_EQ(rows["remote"].size(), 4u) << last_out_;
  struct Row {
    json verifier;
    const char* status;
  };
  const Row expected[] = {{device_ready_["entity_id"], "not_verifier"},
                          {owner_ready_["entity_id"], "observed"},
                          {third_ready_["entity_id"], "not_verifier"},
                          {hex_encode(observation_key(0x78).entity_id().span()), "no_answer"}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(rows["remote"][i]["verifier"], expected[i].verifier) << i << ": " << last_out_;
    EXPECT_EQ(rows["remote"][i]["status"], expected[i].status) << i << ": " << last_out_;
  }
}


// Once the session is proven and the reply channel subscribed, a carried
// request is the call alone: a node that stopped answering still gives
// "timed out" within the wait, and answers again once it runs.
TEST_F(NodeObservationsProcess, ACarriedRequestToANodeThatStopsAnsweringTimesOutWithinItsWait) {
  // Each carried request is a new one: an answer to an earlier request,
  // however late, cannot stand for it.
  uint8_t nonce = 0x40;
  const auto carry = [&](uint64_t wait_ms) {
    const MembersRequest request = subnet_members_request(owner_entity(), authority_, nonce++);
    // With the enroller's contact: the device may still be opening its
    // session when the test starts.
    const json reply = ask(device_dir_, {{"op", "members_forward"},
                                         {"request", hex_encode(request.to_wire())},
                                         {"addr", owner_ready_["bind"]},
                                         {"noise_pubkey", owner_ready_["public_key"]},
                                         {"wait_ms", wait_ms}});
    if (!reply.contains("observation")) return reply;
    auto checked = check_members_attestation(*hex_decode(reply["observation"].get<std::string>()), owner_entity(),
                                             request);
    return checked.ok() ? json(std::string(to_string(checked->state))) : json(checked.error());
  };
  ASSERT_EQ(carry(10000), "observed");

  ASSERT_TRUE(owner_->stop());
  struct Resume {
    test::ChildProcess& child;
    ~Resume() { child.send_signal(SIGCONT); }
  } resume{*owner_};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(carry(1500), (json{{"no_answer", "timed out"}}));
  // Unbounded, the call would wait its 120 s default and the control
  // request give up at 30 s; the margin below that is for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 25s);
  owner_->send_signal(SIGCONT);

  EXPECT_EQ(carry(10000), "observed");
}

}  // namespace
}  // namespace node_observations_process_test
}  // namespace zev

#pragma GCC diagnostic pop
