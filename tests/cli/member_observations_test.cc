// The members inventory as `org members` and `subnet members` read it: the
// command as a process against a scripted node (every answer shape a
// verifier's row can take, and what was sent), the setup refusals, and the
// same commands against real `up` processes.
#include "cli/member_observations.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <set>

#include <nlohmann/json.hpp>

#include "cli/authority_parsers.h"
#include "cli/command_process.h"
#include "cli/observing_nodes.h"
#include "cli/org_key_file.h"
#include "cli/subnet_key_file.h"
#include "core/node_state/markers.h"
#include "core/org/org_keypair.h"
#include "platform/hex.h"
#include "sdk/enrollment/members_observation.h"

namespace zev {
namespace member_observations_test {
namespace {

using nlohmann::json;

// 64 hex digits make 32 bytes, the size of an entity id or key. 'a' gives 32 bytes of 0xaa, so
// such ids sort in the order of their letters.
std::string filled_hex(char c) { return std::string(64, c); }

// Runs the command against a scripted node that plays the verifier. The test owns the verifier's
// key pair, so the script can have answers signed with it and the test can compare ids with it.
// The org key is generated anew for each test by the command itself.
class MembersCommand : public test::ScriptedNodeTest {
 protected:
  void SetUp() override {
    key_ = home_ / "org.toml";
    org_ = run_json({"org", "keygen", "--out", key_})["org_id_hex"];
    verifier_hex_ = render_hex32(verifier_.entity_id().span());
  }
  // The contact form of the verifier, ENTITY_HEX@HOST:PORT#NOISE_PUBKEY_HEX. It names the same
  // entity as "self" does, so rows reached either way carry the same verifier id.
  std::string remote() const { return verifier_hex_ + "@127.0.0.1:9#" + filled_hex('e'); }
  // Asks the script for a signed observation instead of a fixed reply, because the answer must
  // match a request whose nonce is not known beforehand. `how` sets the state, the content or the
  // damage to apply, and the seed added here lets the answer be signed as the verifier.
  json attest(json how) {
    how["seed"] = hex_encode(verifier_.secret_bytes().span());
    return {{"$members_attest", std::move(how)}};
  }
  // An org inventory naming the verifier as its responder.
  json inventory(json issued) {
    return {{"completeness", {{"issued", "as issued"}}}, {"issued", std::move(issued)}, {"kind", "org"},
            {"responder", verifier_hex_}, {"target", org_}};
  }

  std::string key_;
  std::string org_;
  const EntityKeypair verifier_ = test::observation_key(0x21);
  std::string verifier_hex_;
};

TEST_F(MembersCommand, WithoutVerifiersTheInventoryIsPrintedAsTheNodeSentIt) {
  // `z_extra` is a field the command has no use for; it must come through unchanged, as must the
  // missing `responder`.
  const json reply = {{"issued", {{{"subject", filled_hex('a')}}}}, {"kind", "org"}, {"z_extra", {1, 2}}};
  auto n = node({{"members", {reply}}});
  // An upper-case id with a "0X" prefix and blanks is the same org.
  std::string upper = org_;
  // The cast to unsigned char is required, since toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(run_json({"org", "members", " 0X" + upper + " ", "--state-dir", state_.path()}), reply);
  // The node is sent the plain lower-case id, so blanks, prefix and case are removed before the
  // request is made.
  EXPECT_EQ(requests(), (std::vector<json>{{{"op", "members"}, {"kind", "org"}, {"target", org_}}}));
  // An org key alone signs nothing and asks nobody else.
  EXPECT_EQ(run_json({"org", "members", org_, "--org-key", home_ / "absent.toml", "--state-dir", state_.path()}),
            reply);
}

TEST_F(MembersCommand, EachVerifierGetsARowFromItsCheckedObservation) {
  // `a` to `c` are issued with a usable subject. `d` is known to the verifier only, so it must
  // appear in the standing but not in the request.
  const std::string a = filled_hex('a'), b = filled_hex('b'), c = filled_hex('c'), d = filled_hex('d');
  // Covers the awkward entries: `a` is listed twice, `c` has no generation, one subject is not hex
  // and one entry has no subject. The last two are left out of the request and do not fail the
  // command.
  const json issued = {{{"subject", b}, {"approved_generation", 2}},
                       {{"subject", a}, {"approved_generation", 5}},
                       {{"subject", a}, {"approved_generation", 0}},
                       {{"subject", c}},
                       {{"subject", "not hex"}},
                       {{"approved_generation", 9}}};
  struct Row {
    const char* name;
    json reply;
    json row;  // less "verifier"
  };
  // Pairs of subject and floor, compared with the issued generation. For `a`, 5 against floor 5 is
  // admissible, and its second entry with generation 0 does not change that. For `b`, 2 is below
  // 3, so it is revoked there. `c` has no generation and `d` was not issued, so both are unknown.
  const json floors = json::array({json::array({a, 5}), json::array({b, 3}), json::array({c, 1}),
                                   json::array({d, 0})});
  // State 0 becomes "observed" and state 2 "not_member", whose floors are dropped and whose
  // standing is null. An observation that cannot be decoded or checked is "bad_observation", never
  // a missing answer. "refused" wins when a reply also holds "no_answer", and a bare "error" gives
  // "no_answer" with a null detail, so its text is not passed on.
  const Row rows[] = {
      {"observed", attest({{"state", 0}, {"floors", floors}}),
       {{"admitted", nullptr},
        {"observed_at", 1'700'000'000},
        {"standing",
         {{{"floor", 5}, {"standing", "admissible_there"}, {"subject", a}},
          {{"floor", 3}, {"standing", "revoked_there"}, {"subject", b}},
          {{"floor", 1}, {"standing", "unknown_generation"}, {"subject", c}},
          {{"floor", 0}, {"standing", "unknown_generation"}, {"subject", d}}}},
        {"status", "observed"}}},
      {"not a member", attest({{"state", 2}, {"floors", floors}, {"observed_at", 7}}),
       {{"admitted", nullptr}, {"observed_at", 7}, {"standing", nullptr}, {"status", "not_member"}}},
      {"another signer", attest({{"tamper", "other_signer"}}),
       {{"detail", "observed by a different node than the one asked"}, {"status", "bad_observation"}}},
      {"replayed", attest({{"tamper", "other_request"}}),
       {{"detail", "observation is for a different request"}, {"status", "bad_observation"}}},
      {"a flipped byte", attest({{"tamper", "flip"}}),
       {{"detail", "observation signature does not verify"}, {"status", "bad_observation"}}},
      {"odd hex", attest({{"tamper", "odd"}}), {{"detail", "Odd number of digits"}, {"status", "bad_observation"}}},
      {"a byte short", attest({{"tamper", "cut"}}),
       {{"detail", "malformed members observation"}, {"status", "bad_observation"}}},
      {"not hex", {{"observation", "zz"}},
       {{"detail", "Invalid character 'z' at position 0"}, {"status", "bad_observation"}}},
      {"refused", {{"refused", "stale members request"}, {"no_answer", "x"}},
       {{"detail", "stale members request"}, {"status", "refused"}}},
      {"timed out", {{"no_answer", "timed out"}}, {{"detail", "timed out"}, {"status", "no_answer"}}},
      {"error only", {{"error", "malformed members request"}}, {{"detail", nullptr}, {"status", "no_answer"}}},
      {"nothing", json::object(), {{"detail", nullptr}, {"status", "no_answer"}}},
  };
  // Replies are queued in row order, one per verifier, so reply i answers the i-th `--verifier`
  // flag and belongs in row i of the result.
  json forwards = json::array();
  for (const Row& row : rows) forwards.push_back(row.reply);
  auto n = node({{"members", {inventory(issued)}}, {"members_forward", forwards}});

  std::vector<std::string> args{"org", "members", org_, "--org-key", key_, "--state-dir", state_.path(),
                                "--wait", "1500ms"};
  // Even rows ask "self" and odd rows the remote contact, so both ways of naming a verifier are
  // used. The 12 rows need 12 flags, although they all lead to the same entity.
  for (size_t i = 0; i < std::size(rows); ++i) args.insert(args.end(), {"--verifier", i % 2 ? remote() : "self"});
  const json result = run_json(args);
  // Stops the test on a wrong count, since the loop below indexes the array by row.
  ASSERT_EQ(result["remote"].size(), std::size(rows)) << last_out_;
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    json want = rows[i].row;
    want["verifier"] = verifier_hex_;
    EXPECT_EQ(result["remote"][i], want);
  }
  // The inventory stays as it came, with the remote part's limits said.
  EXPECT_EQ(result["issued"], issued);
  // The node's own "issued" note is kept and "remote" is added beside it, so the object is
  // extended and not replaced.
  EXPECT_EQ(result["completeness"],
            (json{{"issued", "as issued"},
                  {"remote",
                   "only the named nodes, each at its own observed_at; an unanswered node is unknown, not empty"}}));

  // Sent: the inventory request, then one fresh signed request per verifier
  // naming the issued subjects once each, in byte order.
  const std::vector<json> sent = requests();
  // 12 verifiers and the inventory request make 13. A bad, refused or missing answer must not end
  // the run early or cause a second attempt.
  ASSERT_EQ(sent.size(), std::size(rows) + 1);
  EXPECT_EQ(sent[0], (json{{"op", "members"}, {"kind", "org"}, {"target", org_}}));
  const OrgKeypair org = load_org_key_file(key_, false).value();
  std::set<std::string> nonces;
  for (size_t i = 1; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(sent[i]["op"], "members_forward");
    EXPECT_EQ(sent[i]["wait_ms"], 1500);
    // Request 0 is the inventory, so request i belongs to verifier i - 1. Request 2 serves the
    // second flag, a remote contact, and must carry its address and key; request 1 serves "self"
    // and must have no address.
    const bool contact = (i - 1) % 2 == 1;
    EXPECT_EQ(sent[i].contains("addr"), contact);
    if (contact) {
      EXPECT_EQ(sent[i]["addr"], "127.0.0.1:9");
      EXPECT_EQ(sent[i]["noise_pubkey"], filled_hex('e'));
    }
    auto request = MembersRequest::decode(hex_decode(sent[i]["request"].get<std::string>()).value());
    ASSERT_TRUE(request.ok());
    // The request names the verifier it is meant for, and the org as the one asking. Both are part
    // of what the checks below tie to the org's key.
    EXPECT_EQ(request->target, verifier_.entity_id());
    EXPECT_EQ(request->requester.bytes, org.org_id());
    // Verified with the org's public id over the encoded body and the label for member requests,
    // so a signature made for another kind of document would not pass.
    EXPECT_TRUE(
        verify_org_document(org.org_id(), kMembersRequestLabel, request->encode_body(), request->signature).ok());
    // The two bounds together say that the request was stamped no later than now and at most 300
    // seconds ago.
    EXPECT_LE(request->issued_at, unix_seconds_now());
    EXPECT_GE(request->issued_at + 300, unix_seconds_now());
    const auto* scope = std::get_if<MembersOrgScope>(&request->scope);
    ASSERT_NE(scope, nullptr);
    EXPECT_EQ(scope->org.bytes, org.org_id());
    std::vector<std::string> subjects;
    for (const EntityId& s : scope->members) subjects.push_back(render_hex32(s.span()));
    // The issued list runs b, a, a, c and then the unusable entries. What is sent is a, b, c:
    // sorted, the repeated `a` merged, and `d` absent.
    EXPECT_EQ(subjects, (std::vector<std::string>{a, b, c}));
    nonces.insert(hex_encode(request->nonce));
  }
  // A set drops repeats, so a size of 12 means that no two requests shared a nonce. With a shared
  // one, an answer to one request could be mistaken for an answer to another.
  EXPECT_EQ(nonces.size(), std::size(rows));
}

// For a subnet the useful part of an observation is the admitted list, and standing stays null
// even when the answer holds floors. The request is signed by the subnet authority and not by an
// org.
TEST_F(MembersCommand, SubnetObservationsListTheAdmittedEntries) {
  const EntityKeypair authority = test::observation_key(0x31);
  const std::string root_key = home_ / "root.toml";
  {
    const auto text = SubnetAuthorityKeyFile::of(authority, std::nullopt).encode();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the permissions are changed and the command reads the file.
    std::ofstream(root_key, std::ios::binary)
        .write(reinterpret_cast<const char*>(text.span().data()), static_cast<std::streamsize>(text.span().size()));
    std::filesystem::permissions(root_key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  const std::string s = filled_hex('5');
  const json inv = {{"kind", "subnet"}, {"responder", verifier_hex_}, {"target", "3.9"}};
  // The admitted entry holds subject, attachment, rights, generation and expiry in that order: 3
  // is printed as "attach,route", 4 is the generation and 99 the expiry. The second answer has
  // state 1, "not_verifier", whose admitted list is null and not empty, because that node cannot
  // say who is admitted.
  auto n = node({{"members", {inv}},
                 {"members_forward",
                  {attest({{"state", 0},
                           {"admitted", json::array({json::array({s, "3.9.1", 3, 4, 99})})},
                           {"floors", json::array({json::array({s, 8})})}}),
                   attest({{"state", 1}})}}});
  // The authority is given with a "0X" prefix, which must be accepted here just as it is for an
  // org id.
  const json result =
      run_json({"subnet", "members", "3.9", "--state-dir", state_.path(), "--root-key", root_key, "--authority",
                "0X" + render_hex32(authority.entity_id().span()), "--verifier", "self", "--verifier", remote()});
  EXPECT_EQ(result["remote"],
            (json{{{"admitted",
                    {{{"attachment", "3.9.1"},
                      {"expires_at", 99},
                      {"generation", 4},
                      {"rights", "attach,route"},
                      {"subject", s}}}},
                   {"observed_at", 1'700'000'000},
                   {"standing", nullptr},
                   {"status", "observed"},
                   {"verifier", verifier_hex_}},
                  {{"admitted", nullptr},
                   {"observed_at", 1'700'000'000},
                   {"standing", nullptr},
                   {"status", "not_verifier"},
                   {"verifier", verifier_hex_}}}))
      << last_out_;
  const std::vector<json> sent = requests();
  // One inventory request and one per verifier. Index 1 is therefore the request for "self".
  ASSERT_EQ(sent.size(), 3u);
  auto request = MembersRequest::decode(hex_decode(sent[1]["request"].get<std::string>()).value());
  ASSERT_TRUE(request.ok());
  // The scope names the authority and the subnet but no subjects, unlike the org scope, which
  // lists the members it asks about.
  EXPECT_EQ(request->scope, (MembersScope{MembersSubnetScope{authority.entity_id(), *SubnetId::parse("3.9")}}));
  EXPECT_EQ(request->requester, authority.entity_id());
  EXPECT_TRUE(authority.entity_id().verify(request->signing_message(), request->signature).ok());
}

// The exit code tells the causes apart: 2 for arguments that cannot be used, 6 when no node
// answers, and 1 when a node answered but its reply cannot serve. Standard output must stay empty
// in every case, so a script never receives half a result.
TEST_F(MembersCommand, SetupRefusalsEndTheCommandWithNothingPrinted) {
  const std::string other_key = home_ / "other.toml";
  run_json({"org", "keygen", "--out", other_key});
  struct Case {
    const char* name;
    json inventory;  // null: no node
    std::vector<std::string> args;
    int code;
    std::string error;  // empty: only the code is checked
  };
  const std::string dir = state_.path();
  // The order of the checks shows in the rows without a node: a malformed org id or another org's
  // key gives 2 and not 6, so both are found before the node is asked. The wait of
  // 18446744073709551615s is the largest 64-bit value; it can be read as a number, but adding the
  // 5s margin overflows, and it is refused instead of wrapping round to a short wait.
  const Case cases[] = {
      {"malformed org", nullptr, {"org", "members", "cafe", "--state-dir", dir}, 2, "an org id is 64 hex characters"},
      {"no node", nullptr, {"org", "members", org_, "--state-dir", dir}, 6,
       "no running node answered (NoControlFile); inventory is read from a running `zev-edev up`"},
      {"subnet, no node", nullptr, {"subnet", "members", "3", "--state-dir", dir}, 6,
       "no running node answered (NoControlFile); inventory is read from a running `zev-edev up`"},
      {"verifier without a key", nullptr, {"org", "members", org_, "--verifier", "self"}, 2, ""},
      {"timeout", nullptr, {"--timeout", "5s", "org", "members", org_}, 2, ""},
      {"another org's key", nullptr,
       {"org", "members", org_, "--org-key", other_key, "--verifier", "self", "--state-dir", dir}, 2,
       "--org-key is the root of a different org"},
      {"wait overflows", inventory(json::array()),
       {"org", "members", org_, "--org-key", key_, "--verifier", "self", "--state-dir", dir, "--wait",
        "18446744073709551615s"},
       2, "--wait 18446744073709551615s is too long: with its 5s margin it overflows"},
      {"the node's error", {{"error", "inventory task failed"}}, {"org", "members", org_, "--state-dir", dir}, 1,
       "inventory task failed"},
      {"malformed contact", inventory(json::array()),
       {"org", "members", org_, "--org-key", key_, "--verifier", "nonsense", "--state-dir", dir}, 2,
       "--verifier `nonsense`: expected ENTITY_HEX@HOST:PORT#NOISE_PUBKEY_HEX"},
      {"self unnamed", {{"issued", nullptr}, {"responder", "abc"}},
       {"org", "members", org_, "--org-key", key_, "--verifier", "self", "--state-dir", dir}, 1,
       "the node did not name itself"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Owned by the loop body, so a node started for one case is gone before the next case runs
    // with the same state directory.
    std::unique_ptr<test::ChildProcess> n;
    if (!c.inventory.is_null()) n = node({{"members", {c.inventory}}});
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    EXPECT_EQ(r.out, "");
    if (!c.error.empty()) {
      EXPECT_EQ(r.err, "zev-edev: " + c.error + "\n");
    }
  }
}

// More than 1,024 distinct issued subjects cannot be asked about; the same
// subject listed twice counts once.
TEST(MemberObservations, TooManySubjectsEndsTheCommandBeforeAnythingIsSent) {
  zev::testing::TempDir dir;
  const OrgKeypair org = OrgKeypair::from_seed(ByteArray<32>{7});
  // Calls the collecting function directly, with the query the command would have built, so 1,024
  // subjects can be tried without a node or a long script.
  MembersQuery q{"org", render_hex32(org.org_id()), dir.path(),
                 MembersRemotePart{&org, {"self"}, WideDuration::from_secs(1)}};
  json issued = json::array();
  for (uint32_t i = 0; i < 1024; ++i) {
    ByteArray<32> id{};
    // Copies the counter into the first four bytes and leaves the other 28 zero. The ids differ
    // whatever the byte order of the machine.
    std::memcpy(id.data(), &i, sizeof i);
    issued.push_back({{"subject", hex_encode(id)}});
  }
  // Now 1,025 entries but still 1,024 distinct subjects, which is exactly the limit.
  issued.push_back(issued[0]);
  const json inv = {{"issued", issued}, {"responder", filled_hex('1')}};
  AuthorityCommandContext ctx;
  auto rows = collect_verifier_observations(dir / "node", q, inv, ctx);
  ASSERT_TRUE(rows.ok());
  // No node runs in this directory, so getting as far as "NoControlFile" proves the subject limit
  // was passed. An unreachable node gives a row, not an error for the whole call.
  EXPECT_EQ((*rows)[0]["status"], "no_answer");
  EXPECT_EQ((*rows)[0]["detail"], "NoControlFile");

  ByteArray<32> one_more{};
  // Cannot equal a counter id, because those end in zero bytes. This makes 1,025 distinct
  // subjects, one over the limit.
  one_more.fill(0xff);
  json too_many = inv;
  too_many["issued"].push_back({{"subject", hex_encode(one_more)}});
  auto refused = collect_verifier_observations(dir / "node", q, too_many, ctx);
  ASSERT_FALSE(refused.ok());
  // The whole call fails, with no "NoControlFile" row, so the limit is checked before the node is
  // contacted.
  EXPECT_EQ(refused.error(), cli_error("too many subjects", kExitFailure));
}

// The real nodes: the enroller verifies for the subnet authority and says
// whom it admits; neither node belongs to the org, and both say so signed.
class MembersAgainstNodes : public test::ObservingNodes {};

TEST_F(MembersAgainstNodes, OrgAndSubnetMembersThroughTheDevice) {
  // Built from what the owner node reported when it came up, so the entity id, the port actually
  // bound and the key are those of the running process.
  const std::string contact = owner_ready_["entity_id"].get<std::string>() + "@" +
                              owner_ready_["bind"].get<std::string>() + "#" +
                              owner_ready_["public_key"].get<std::string>();
  const std::string root_key =
      write_owner_only("root.toml", SubnetAuthorityKeyFile::of(authority_, std::nullopt).encode().span());
  // The command talks only to the device, through its state directory. "self" is then the device,
  // and the owner is reached by its contact.
  const json subnet = run_json({"subnet", "members", "3.9", "--state-dir", device_dir_, "--root-key", root_key,
                                "--authority", hex_encode(authority_.entity_id().span()), "--verifier", contact,
                                "--verifier", "self"});
  ASSERT_EQ(subnet["remote"].size(), 2u) << last_out_;
  const json& at_owner = subnet["remote"][0];
  EXPECT_EQ(at_owner["verifier"], owner_ready_["entity_id"]);
  EXPECT_EQ(at_owner["status"], "observed") << last_out_;
  // The device joined the mesh, not a subnet: nobody is admitted there yet.
  EXPECT_EQ(at_owner["admitted"], json::array()) << last_out_;
  // Rows follow the order of the `--verifier` flags. The org query below names the two nodes the
  // other way round, and its rows swap with them.
  EXPECT_EQ(subnet["remote"][1]["verifier"], device_ready_["entity_id"]);
  EXPECT_EQ(subnet["remote"][1]["status"], "not_verifier") << last_out_;

  const std::string key = home_ / "org.toml";
  // The org is created here, after both nodes were started, so neither can belong to it.
  const std::string org = run_json({"org", "keygen", "--out", key})["org_id_hex"];
  const json members = run_json({"org", "members", org, "--state-dir", device_dir_, "--org-key", key, "--verifier",
                                 "self", "--verifier", contact});
  EXPECT_EQ(members["responder"], device_ready_["entity_id"]);
  // The device's own view comes with the inventory and has an empty standing list. The signed rows
  // below say "not_member" with a null standing instead, so the two forms must not be treated as
  // the same.
  EXPECT_EQ(members["observed"], (json{{"enforces_this_org", false}, {"standing", json::array()}}));
  ASSERT_EQ(members["remote"].size(), 2u) << last_out_;
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(members["remote"][i]["status"], "not_member") << last_out_;
    EXPECT_EQ(members["remote"][i]["standing"], nullptr);
  }
  EXPECT_EQ(members["remote"][0]["verifier"], device_ready_["entity_id"]);
  EXPECT_EQ(members["remote"][1]["verifier"], owner_ready_["entity_id"]);
}

}  // namespace
}  // namespace member_observations_test
}  // namespace zev
