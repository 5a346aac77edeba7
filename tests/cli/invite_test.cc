/*
 * Checks the invite commands on three levels: the JSON request built from typed arguments, the
 * inspect command called directly with its output caught in memory, and the real program run as a
 * child process. Request cases end either in exact JSON text or in a usage error, before any node
 * is involved. For inspect the tests mint an expired invite, encode it as a token and parse what
 * the command prints about it. The process tests give the program its own configuration and data
 * directories, which keeps the settings of the user's account out of the results.
 */
#include "cli/commands/invite.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "cli/output/printer.h"
#include "core/enrollment/invite_token.h"
#include "process_support.h"
#include "support/temp_dir.h"
#include "support/build_paths.h"

namespace zev {
namespace invite_test {

using testing::TempDir;

// A full id of 64 lower-case hex digits, used both as a subject and as an org id.
const std::string kHex64 = std::string(64, 'c');

// One Zori relation at 192.0.2.7:4100, valid 1000..2000: long expired.
InviteRecord expired_invite() {
  InviteTerms t;
  t.trust_domain = "home.lab";
  t.direct_endpoint = "192.0.2.7:4100";
  t.responder_key.fill(0x7e);
  t.issued_at = 1000;
  t.expires_at = 2000;
  t.relations = {InviteRelation::Zori};
  // A new issuer key is generated on each call, so two tokens are not alike. The tests compare
  // against the token they encoded themselves and never against fixed text.
  return InviteRecord::mint(t, EntityKeypair::generate()).value();
}

// Collects the output in memory and reports success for each write. It appends, so a test that
// runs several commands has to clear the text between them.
class InviteSink final : public OutputSink {
 public:
  Status<std::string> write_all(std::string_view bytes) override {
    text += bytes;
    return {};
  }
  std::string text;
};

TEST(InviteCreate, RequestCarriesCheckedValuesAsTyped) {
  struct Case {
    std::string name;
    InviteCreateArgs args;
    std::string request;  // or the refusal
  };
  // Starts from default arguments and lets the given lambda change some of them, so each case
  // shows just the fields it is about.
  auto with = [](auto f) {
    InviteCreateArgs a;
    f(a);
    return a;
  };
  const std::string subject_err = "subject must be a full 64-hex entity id";
  // A lifetime is cut down to whole seconds: 1500 ms is sent as 1, and 500 ms as 0 rather than
  // being left out. For a subject, repeated 0x prefixes are dropped, but 0X and spaces are
  // refused. An org id is checked with its surrounding spaces ignored yet sent with them, so a
  // prefix behind a space stays in the request while one at the very start is removed.
  const Case cases[] = {
      {"bare", {}, R"({"op":"invite_create","require_approval":false})"},
      {"approval and ttl", with([](auto& a) {
         a.require_approval = true;
         // 90 minutes are sent as 5400 seconds. In the case before, no lifetime is set and the
         // request has no ttl_secs at all.
         a.ttl = WideDuration::from_secs(5400);
       }),
       R"({"op":"invite_create","require_approval":true,"ttl_secs":5400})"},
      {"1500 ms", with([](auto& a) { a.ttl = WideDuration::from_millis(1500); }),
       R"({"op":"invite_create","require_approval":false,"ttl_secs":1})"},
      {"500 ms", with([](auto& a) { a.ttl = WideDuration::from_millis(500); }),
       R"({"op":"invite_create","require_approval":false,"ttl_secs":0})"},
      {"two prefixes", with([&](auto& a) { a.for_subject = "0x0x" + kHex64; }),
       R"({"op":"invite_create","require_approval":false,"subject":")" + kHex64 + R"("})"},
      {"upper X", with([&](auto& a) { a.for_subject = "0X" + kHex64; }), subject_err},
      {"63 digits", with([&](auto& a) { a.for_subject = kHex64.substr(1); }), subject_err},
      {"spaced subject", with([&](auto& a) { a.for_subject = " " + kHex64; }), subject_err},
      {"org keeps a prefix behind a space", with([&](auto& a) { a.org = " 0x" + std::string(64, 'C') + " "; }),
       R"({"op":"invite_create","require_approval":false,"org":" 0x)" + std::string(64, 'C') + R"( "})"},
      {"org prefix", with([&](auto& a) { a.org = "0x" + kHex64; }),
       R"({"op":"invite_create","require_approval":false,"org":")" + kHex64 + R"("})"},
      {"bad org", with([](auto& a) { a.org = "cafe"; }), "an org id is 64 hex characters"},
      {"addr", with([](auto& a) { a.addr = "join.example:4100"; }),
       R"({"op":"invite_create","require_approval":false,"addr":"join.example:4100"})"},
      {"addr without port", with([](auto& a) { a.addr = "join.example"; }),
       "--addr: invalid redemption endpoint: port required"},
      {"subnet rights as typed", with([](auto& a) {
         a.subnet = "1.2";
         // The check ignores case and the spaces around each right, but the request carries the
         // text as it was typed.
         a.subnet_rights = " Route , EXPORT ";
       }),
       R"({"op":"invite_create","require_approval":false,"subnet":"1.2","subnet_rights":" Route , EXPORT "})"},
      {"doubled comma", with([](auto& a) {
         a.subnet = "1.2";
         // The empty item between the two commas is not skipped. It is treated as a right with an
         // empty name and refused, which is why the message shows empty quotes.
         a.subnet_rights = "attach,,route";
       }),
       "unknown right ``; expected a comma-separated subset of attach, route, export"},
      {"channel", with([](auto& a) {
         a.channel = "ops.alerts";
         // Spaces around channel rights pass the check too and are sent unchanged.
         a.channel_rights = " publish , subscribe ";
       }),
       R"({"op":"invite_create","require_approval":false,"channel":"ops.alerts","channel_rights":" publish , subscribe "})"},
      {"capital rights", with([](auto& a) {
         a.channel = "ops.alerts";
         // Channel rights are matched with their case, unlike the subnet rights above, where
         // EXPORT was accepted.
         a.channel_rights = "Publish";
       }),
       "channel rights are `publish` and/or `subscribe`, not `Publish`"},
      {"standalone", with([](auto& a) { a.standalone = true; }),
       R"({"op":"invite_create","require_approval":false,"standalone":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = invite_create_request(c.args);
    // The expected text itself tells the two kinds of case apart: a request is a JSON object and
    // starts with a brace, while a refusal is a plain sentence.
    if (c.request.starts_with("{")) {
      ASSERT_TRUE(r.ok()) << r.error().message;
      // Compares text and not parsed JSON, so the order of the keys and the absence of unset
      // fields are fixed as well.
      EXPECT_EQ(*r, c.request);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.request);
      EXPECT_EQ(r.error().code, kExitUsage);
    }
  }
}

TEST(InviteCreate, AnythingAtTheOutPathIsRefused) {
  TempDir tmp;
  const std::string file = tmp / "join.txt";
  // Creates an empty file. Its mere existence has to be enough, whatever it contains.
  FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  for (const std::string& path : {file, tmp.path()}) {
    SCOPED_TRACE(path);
    InviteCreateArgs a;
    a.out = path;
    // The other arguments keep their defaults, which are accepted elsewhere, so the path is the
    // one reason to refuse. It is checked while the request is built, before an invite could be
    // created whose token has nowhere to go.
    auto r = invite_create_request(a);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, path + " already exists");
    EXPECT_EQ(r.error().code, kExitUsage);
  }
  InviteCreateArgs fresh;
  fresh.out = tmp / "new.txt";
  EXPECT_TRUE(invite_create_request(fresh).ok());
}

TEST(InviteCreate, TokenTempNameReplacesTheExtension) {
  struct Case {
    std::string out;
    std::string temp;
  };
  // Only the part after the last dot is replaced, so a.b.c keeps a.b. A dot in a directory name
  // does not count, and a dot at the start of the file name does not begin an extension: in both
  // cases the suffix is added to the whole name.
  const Case cases[] = {
      {"join.txt", "join.tmp-zududed-join"},
      {"join", "join.tmp-zududed-join"},
      {"a.b.c", "a.b.tmp-zududed-join"},
      {"/d.x/join", "/d.x/join.tmp-zududed-join"},
      {".join", ".join.tmp-zududed-join"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(token_temp_path(c.out), c.temp);
  }
}

TEST(InviteInspect, DecodesFromTheArgumentOrStdinAndShowsExpiry) {
  // Expired, which is still a success.
  const InviteRecord record = expired_invite();
  const std::string token(InviteToken::encode(record).text());
  InviteSink sink;
  // The last member is the reader for standard input. It stays empty here because a token given as
  // an argument must not need it.
  InviteContext ctx{"default", OutputFormat::Json, &sink, {}};
  ASSERT_TRUE(invite_command(InviteCommand(InviteInspectArgs{token}), ctx).ok());
  auto shown = nlohmann::json::parse(sink.text);
  EXPECT_EQ(shown["expired"], true);
  EXPECT_EQ(shown["expires_at"], 2000);
  EXPECT_EQ(shown["domain_name"], "home.lab");

  // The sink appends, and two JSON objects one after the other would not parse.
  sink.text.clear();
  // Piped text commonly ends with a newline, so the command has to drop it before decoding. The
  // result must then equal the one from the argument.
  ctx.read_stdin = [&]() -> Result<std::string, std::string> { return token + "\n"; };
  ASSERT_TRUE(invite_command(InviteCommand(InviteInspectArgs{"-"}), ctx).ok());
  EXPECT_EQ(nlohmann::json::parse(sink.text), shown);

  ctx.read_stdin = []() -> Result<std::string, std::string> {
    return err(std::string("stream did not contain valid UTF-8"));
  };
  auto unreadable = invite_command(InviteCommand(InviteInspectArgs{"-"}), ctx);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().message, "read token from stdin: stream did not contain valid UTF-8");
  // An input that cannot be read is a failure of the run. A token that was read but does not
  // decode, as below, is a usage error, and callers can tell the two apart by the code.
  EXPECT_EQ(unreadable.error().code, kExitFailure);

  std::string altered = token;
  // Puts B in place of an A and A in place of anything else, so the character in the middle
  // changes whichever token was minted.
  altered[altered.size() / 2] = altered[altered.size() / 2] == 'A' ? 'B' : 'A';
  auto bad = invite_command(InviteCommand(InviteInspectArgs{altered}), ctx);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, kExitUsage);
  // Just the start is compared, since the rest describes what went wrong in decoding and depends
  // on the altered character.
  EXPECT_EQ(bad.error().message.rfind("not a valid join token: ", 0), 0u) << bad.error().message;
}

// ---- the program itself

test::ProcessResult zev_invite(std::vector<std::string> args, const std::string& input = {}) {
  TempDir scratch;
  args.insert(args.begin(), {ZEV_EDEV_BINARY, "invite"});
  return test::run_process(args, input,
                           {{"XDG_CONFIG_HOME", scratch / "no-config"},
                            {"XDG_DATA_HOME", scratch / "data"},
                            {"ZEZ_ZORI_CONFIG", std::nullopt},
                            {"ZEZ_ZORI_PROFILE", std::nullopt}});
}

TEST(InviteProcess, RefusalsComeBeforeAnyNodeIsContacted) {
  TempDir tmp;
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    // Must occur somewhere in standard error. An empty text occurs in any output, so those cases
    // check the exit code and the empty standard output.
    std::string err_part;
  };
  // The state directory is empty and no node runs there. Bad arguments still have to give 2: a 6,
  // the code of the well-formed status command, would mean that the program looked for a node
  // before it checked them. A channel without rights and rights without their channel or subnet
  // are refused as well.
  const Case cases[] = {
      {{"create", "--state-dir", tmp.path(), "--for", "0X" + kHex64}, 2,
       "zev-edev: subject must be a full 64-hex entity id"},
      {{"create", "--state-dir", tmp.path(), "--channel", "ops"}, 2, ""},
      {{"create", "--state-dir", tmp.path(), "--channel-rights", "publish"}, 2, ""},
      {{"create", "--state-dir", tmp.path(), "--subnet-rights", "attach"}, 2, ""},
      {{"create", "--state-dir", tmp.path(), "--addr", "host"}, 2,
       "zev-edev: --addr: invalid redemption endpoint: port required"},
      // No node runs there: the refusal names the enrolling `up`.
      {{"status", "--state-dir", tmp.path()}, 6, "is `zev-edev up --enroll` running?"},
      {{"inspect", "zududed-join_AAAA"}, 2, "zev-edev: not a valid join token: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    auto r = zev_invite(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    // A refusal prints nothing on standard output, so a script that captures the token cannot
    // mistake an error for one.
    EXPECT_EQ(r.out, "");
  }
}

TEST(InviteProcess, InspectReadsAnExpiredTokenFromStdin) {
  const InviteRecord record = expired_invite();
  const std::string token(InviteToken::encode(record).text());
  auto r = zev_invite({"inspect", "-", "--output", "json"}, token + "\n");
  // An expired invite can still be inspected, so the exit code is 0 and the expiry shows up in the
  // record instead.
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto shown = nlohmann::json::parse(r.out);
  EXPECT_EQ(shown["expired"], true);
  // The signature is checked against the key inside the token itself. The issuer here is a key
  // made up moments ago and still passes, so the printed text asks the reader to confirm the
  // fingerprint by another way.
  EXPECT_EQ(shown["signature"], "valid for the embedded issuer; confirm the fingerprint out of band");
}

}  // namespace invite_test
}  // namespace zev
