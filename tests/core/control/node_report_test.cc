/*
 * Pins down the JSON form of a node report in both directions: the text written, what the reader
 * accepts, and the message for what it refuses. A sample report and its expected text kPlain are
 * the base, and small helpers edit that text to build the cases. Writing sorts members by name,
 * while reading takes objects in other orders too, or arrays in a fixed one. A single bad member
 * refuses the whole report.
 */
#include "core/control/node_report.h"

#include "support/sample_node_report.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

NodeReport plain_report() {
  return testing::sample_node_report("00112233445566778899aabbccddeeff", 4321);
}

// Must stay equal to plain_report() encoded, with sorted members and no spaces. Its first and last
// characters have to be the braces, because cases cut them off to add members.
const std::string kPlain =
    R"({"bind":"127.0.0.1:4000","entity_id":")" + std::string(64, 'e') +
    R"(","incarnation":"00112233445566778899aabbccddeeff","node_id":"0x000000000000001f","pid":4321,"psk_source":"generated","public_key":")" +
    std::string(64, 'b') + R"(","started_at":1700000000,"trust_domain":")" + std::string(32, 'd') +
    R"("})";

NodeReport full_report() {
  NodeReport r = plain_report();
  EnrollmentReport e;
  e.listen = "0.0.0.0:7000";
  e.port_mapping = "partial";
  e.mapped_udp = "203.0.113.9:7000";
  e.enrollment_key = std::string(64, '1');
  e.issuer = std::string(64, '2');
  e.issuer_fingerprint = "ABCD-EF01-2345-6789";
  e.domain_name = "lab";
  e.relay = "relay.example:9000";
  e.relay_state = "unavailable";
  e.created = {"port", "issuer"};
  // These strings hold JSON text and are written as nested values. Keep their keys sorted: reading
  // turns {"b":1,"a":2} into {"a":2,"b":1}, so an unsorted string would not come back equal from
  // the round trip.
  e.subnet = R"({"authority":"aa","verifier":true})";
  e.channels = {R"({"channel":"news","not_after":5})", "7"};
  r.enrollment = e;
  JoinedReport j;
  j.subnet = R"({"active":true,"admitted":null})";
  j.issuer_fingerprint = "ABCD-EF01-2345-6789";
  j.domain_name = "home";
  j.attached = false;
  j.detail = "no session";
  r.joined = j;
  r.org = std::string(64, 'f');
  r.org_state = R"({"detail":"expired","state":"invalid"})";
  return r;
}

// Replaces the first `from` in `text`.
std::string with(std::string text, const std::string& from, const std::string& to) {
  // When `from` is absent the expectation fails, and replace then throws std::out_of_range because
  // at is npos, so a case cannot run on unaltered text.
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

std::string plain_with(const std::string& from, const std::string& to) { return with(kPlain, from, to); }

std::string plain_plus(const std::string& members) {
  // Drops the closing brace and puts it back after the new members, so members needs no comma at
  // either end.
  return kPlain.substr(0, kPlain.size() - 1) + "," + members + "}";
}

TEST(NodeReport, WrittenSortedWithAbsentMembersLeftOut) {
  EXPECT_EQ(plain_report().encode_json(), kPlain);

  NodeReport r = plain_report();
  // Absence takes two forms here: endpoint and both mapped addresses are written as null, while
  // relay, subnet, created and channels are left out. In joined, contact is the one written as
  // null.
  r.enrollment = EnrollmentReport{};
  r.enrollment->listen = "0.0.0.0:1";
  r.enrollment->port_mapping = "disabled";
  r.joined = JoinedReport{};
  r.joined->domain_name = "home";
  const std::string text = r.encode_json();
  EXPECT_NE(text.find(R"("enrollment":{"domain_name":"","endpoint":null,"enrollment_key":"","issuer":"","issuer_fingerprint":"","listen":"0.0.0.0:1","mapped_tcp":null,"mapped_udp":null,"port_mapping":"disabled"})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("joined":{"attached":false,"contact":null,"domain_name":"home","issuer_fingerprint":""})"),
            std::string::npos)
      << text;
}

TEST(NodeReport, RoundTrips) {
  for (const NodeReport& r : {plain_report(), full_report()}) {
    auto back = NodeReport::decode_json(r.encode_json());
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, r);
  }
}

TEST(NodeReport, ReadsWhatTheRulesAllow) {
  // A null optional counts as absent, so that case equals the plain report. The array form has 13
  // elements in a fixed order that is not the sorted one, so moving a field changes what its
  // position means.
  struct Case {
    const char* what;
    std::string text;
    std::function<void(const NodeReport&)> check;
  } cases[] = {
      {"unknown members", R"({"extra":[1,{"x":2}],)" + kPlain.substr(1),
       [](const NodeReport& r) { EXPECT_EQ(r, plain_report()); }},
      {"null optionals",
       kPlain.substr(0, kPlain.size() - 1) +
           R"(,"enrollment":null,"joined":null,"org":null,"org_state":null})",
       [](const NodeReport& r) { EXPECT_EQ(r, plain_report()); }},
      {"array form",
       R"(["00112233445566778899aabbccddeeff",4321,"0x000000000000001f",")" + std::string(64, 'e') +
           R"(",")" + std::string(64, 'b') + R"(","127.0.0.1:4000","generated",")" +
           std::string(32, 'd') + R"(",1700000000,null,null,null,"raw"])",
       [](const NodeReport& r) {
         NodeReport want = plain_report();
         // org_state keeps JSON text, so the string raw is stored with its quotes.
         want.org_state = R"("raw")";
         EXPECT_EQ(r, want);
       }},
      {"enrollment without lists",
       kPlain.substr(0, kPlain.size() - 1) +
           R"(,"enrollment":{"listen":"l","port_mapping":"p","enrollment_key":"k","issuer":"i","issuer_fingerprint":"f","domain_name":"d"}})",
       [](const NodeReport& r) {
         // A failed ASSERT_TRUE leaves just this lambda, which is enough to keep the lines below
         // from dereferencing an empty optional.
         ASSERT_TRUE(r.enrollment);
         EXPECT_TRUE(r.enrollment->created.empty());
         EXPECT_TRUE(r.enrollment->channels.empty());
         EXPECT_FALSE(r.enrollment->endpoint);
       }},
      {"joined as array",
       kPlain.substr(0, kPlain.size() - 1) +
           R"(,"joined":[null,{"b":1,"a":2},"f","d",null,null,true,"direct",null]})",
       [](const NodeReport& r) {
         ASSERT_TRUE(r.joined);
         // The second of nine elements is the channel, stored as JSON text with its keys sorted.
         EXPECT_EQ(r.joined->channel, R"({"a":2,"b":1})");
         EXPECT_TRUE(r.joined->attached);
         EXPECT_EQ(r.joined->path, "direct");
       }},
      {"largest numbers",
       with(plain_with("4321", "4294967295"), "1700000000", "18446744073709551615"),
       [](const NodeReport& r) {
         // This is 2^32 - 1, the largest pid that fits; 4294967296 is refused in the next test.
         EXPECT_EQ(r.pid, 4294967295u);
         EXPECT_EQ(r.started_at, UINT64_MAX);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = NodeReport::decode_json(c.text);
    ASSERT_TRUE(r.ok()) << r.error() << "\n" << c.text;
    c.check(*r);
  }
}

TEST(NodeReport, RefusesTheWholeReport) {
  // Has no issuer: closed as it is, it gives the missing-field case, and with issuer appended the
  // bad created list is what fails.
  const std::string enrollment_base =
      R"("listen":"l","port_mapping":"p","enrollment_key":"k","issuer_fingerprint":"f","domain_name":"d")";
  // Removed members take a neighbouring comma with them, since a syntax error would otherwise hide
  // the expected message. Range and type differ in wording: 4294967296 is an invalid value for
  // u32, while -1 is an invalid type. Arrays must have the exact length, so 2 elements instead of
  // 13 and 10 instead of 9 both fail.
  struct Case {
    const char* what;
    std::string text;
    std::string message;
  } cases[] = {
      {"missing started_at", plain_with(R"(,"started_at":1700000000)", ""), "missing field `started_at`"},
      {"missing bind", plain_with(R"("bind":"127.0.0.1:4000",)", ""), "missing field `bind`"},
      {"pid as text", plain_with(R"("pid":4321)", R"("pid":"4321")"),
       R"(invalid type: string "4321", expected u32)"},
      {"pid above 32 bits", plain_with(R"("pid":4321)", R"("pid":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {"negative pid", plain_with(R"("pid":4321)", R"("pid":-1)"), "invalid type: integer `-1`, expected u32"},
      {"fractional time", plain_with("1700000000", "1.5"),
       "invalid type: floating point `1.5`, expected u64"},
      {"repeated member", plain_with(R"("pid":4321)", R"("pid":4321,"pid":4321)"), "duplicate field `pid`"},
      {"repeated nested member",
       plain_plus(R"("joined":{"issuer_fingerprint":"f","domain_name":"d","attached":true,"attached":true})"),
       "duplicate field `attached`"},
      {"joined without attached", plain_plus(R"("joined":{"issuer_fingerprint":"f","domain_name":"d"})"),
       "missing field `attached`"},
      {"enrollment without issuer", plain_plus(R"("enrollment":{)" + enrollment_base + "}"),
       "missing field `issuer`"},
      {"created holds a number",
       plain_plus(R"("enrollment":{)" + enrollment_base + R"(,"issuer":"i","created":[1]})"),
       "invalid type: integer `1`, expected a string"},
      {"enrollment as text", plain_plus(R"("enrollment":"on")"),
       R"(invalid type: string "on", expected struct EnrollmentReport)"},
      {"org as number", plain_plus(R"("org":5)"), "invalid type: integer `5`, expected a string"},
      {"short array", "[1,2]", "invalid length 2, expected struct NodeReport with 13 elements"},
      {"long joined array",
       plain_plus(R"("joined":[null,null,"f","d",null,null,true,null,null,null])"),
       "invalid length 10, expected struct JoinedReport with 9 elements"},
      {"not a record", "7", "invalid type: integer `7`, expected struct NodeReport"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = NodeReport::decode_json(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.message);
  }
  // Trailing text, an unclosed object and empty input are not valid JSON; here just the refusal is
  // checked, not the message.
  for (const std::string& bad : {kPlain + "x", std::string("{"), std::string()}) {
    EXPECT_FALSE(NodeReport::decode_json(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace zev
