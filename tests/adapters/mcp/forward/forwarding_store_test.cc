/*
 * Covers the store that says which headers and secret references may be forwarded, and to whom.
 * Grants enter a ForwardingConfig in memory through set_secret; ForwardingStore::save writes them
 * to disk as JSON and load reads them back under rules that refuse bad names, broad grants and
 * unknown fields. A writer in another process must take the lock before it loads, and hold it
 * until it has saved, or it could overwrite a change it never saw. The tests use real files in a
 * temporary directory, with FaultyFileOps in between where a file call has to fail or be counted.
 */
#include "adapters/mcp/forward/forwarding_store.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "platform/faulty_file_ops.h"
#include "sdk/pins/pin_store.h"
#include "support/temp_dir.h"

namespace zev::mcp {
namespace {

// Builds an allow list bound to named providers, the form a secret needs; a list of kind Any is
// refused for secrets.
AllowList to(std::vector<std::string> providers, std::vector<std::string> caps) {
  return AllowList{{AllowedProviders::Kind::List, std::move(providers)}, std::move(caps)};
}

TEST(ForwardingStore, NamesAndRefs) {
  struct HeaderCase {
    std::string in;
    std::string want;  // normalised, or the error
    bool ok;
  } headers[] = {
      {"  Authorization \t", "authorization", true},
      {"X-Request-ID", "x-request-id", true},
      {std::string(256, 'a'), std::string(256, 'a'), true},
      {std::string(257, 'a'), "header name is 257 bytes, over the 256-byte limit", false},
      {"   ", "empty header name", false},
      {"bad header", "header name \"bad header\" contains an invalid character", false},
      {"x:y", "header name \"x:y\" contains an invalid character", false},
      {"!#$%&'*+-.^_|~`", "!#$%&'*+-.^_|~`", true},
  };
  // Names are trimmed and lowercased before use, so later lookups can compare plain text. The
  // length limit is inclusive: 256 bytes pass and 257 do not.
  for (const auto& c : headers) {
    SCOPED_TRACE(c.in);
    auto got = normalize_header_name(c.in);
    ASSERT_EQ(got.ok(), c.ok);
    EXPECT_EQ(c.ok ? *got : got.error(), c.want);
  }
  // Anything that starts with "proxy-" counts as hop-by-hop, even the bare prefix, whereas "proxy"
  // without the dash does not.
  for (const char* h : {"te", "trailer", "upgrade", "connection", "keep-alive", "transfer-encoding", "proxy-",
                        "proxy-authorization", "proxy-foo"}) {
    EXPECT_TRUE(is_hop_by_hop_header(h)) << h;
  }
  for (const char* h : {"proxy", "tee", "x-upgrade"}) EXPECT_FALSE(is_hop_by_hop_header(h)) << h;
  // A telling word inside a longer name is enough, as in my-secret-thing.
  for (const char* h : {"cookie", "x-api-key", "my-secret-thing", "x-auth-token", "passwd", "x-functions-key"}) {
    EXPECT_TRUE(is_sensitive_header(h)) << h;
  }
  // The match is not a plain substring search for "auth": x-auth-token is sensitive but x-authx is
  // not.
  for (const char* h : {"x-request-id", "accept", "x-authx"}) EXPECT_FALSE(is_sensitive_header(h)) << h;

  struct RefCase {
    std::string ref;
    std::optional<std::string> problem;
  } refs[] = {
      {"github-token", std::nullopt},
      {"0.a_b-c", std::nullopt},
      {std::string(64, 'a'), std::nullopt},
      {"", "empty"},
      {std::string(65, 'a'), "too long (max 64)"},
      {"-a", "must start with a lowercase letter or digit"},
      {".a", "must start with a lowercase letter or digit"},
      {"_a", "must start with a lowercase letter or digit"},
      {"Ab", "must start with a lowercase letter or digit"},
      {"a b", "only lowercase [a-z0-9._-] allowed"},
      {"aB", "only lowercase [a-z0-9._-] allowed"},
  };
  // The first character has a rule and a message of its own, checked before the general character
  // set: "Ab" fails on its start, "aB" on the set. Dots, dashes and underscores are allowed except
  // in front.
  for (const auto& c : refs) {
    SCOPED_TRACE(c.ref);
    EXPECT_EQ(secret_ref_problem(c.ref), c.problem);
  }
}

TEST(ForwardingStore, FilesAreReadWithDefaultsAndTheirRules) {
  // A template for one secret named gh. %H takes the header name, %P the providers as JSON text,
  // and %X further members placed after the allow object.
  const std::string secret = R"({"forwarding":{"secrets":{"gh":{"header":"%H","allow":{"providers":%P}%X}}}})";
  // The 2 in each replacement is the length of a placeholder. x must bring its own leading comma,
  // since it continues the member list of the secret; left empty, it just removes the placeholder.
  auto with = [&](std::string h, std::string p, std::string x = "") {
    std::string s = secret;
    s.replace(s.find("%H"), 2, h);
    s.replace(s.find("%P"), 2, p);
    s.replace(s.find("%X"), 2, x);
    return s;
  };
  // The file passes the same checks as grants made in code. A secret entry has no member for the
  // secret itself, so "value" is an unknown field. Both "any" and "*" mean any provider and are
  // refused for a secret, yet "any" is fine for a plain header; an empty provider list loads.
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: loads
  } cases[] = {
      {"empty object", "{}", ""},
      {"version 1 and an empty policy", R"({"schema_version":1,"forwarding":{}})", ""},
      {"version 2", R"({"schema_version":2})", "unsupported schema version 2 (expected 1)"},
      {"unknown top key", R"({"extra":1})", "unknown field `extra`"},
      {"a secret holding a value", with("x-token", "[]", R"(,"value":"hunter2")"), "unknown field `value`"},
      {"repeated key", R"({"forwarding":{},"forwarding":{}})", "duplicate field `forwarding`"},
      {"any provider", with("x-token", R"("any")"),
       "secret ref \"gh\" allows any provider; secrets must be bound to specific providers"},
      {"star provider", with("x-token", R"("*")"),
       "secret ref \"gh\" allows any provider; secrets must be bound to specific providers"},
      {"another provider word", with("x-token", R"("all")"), "expected \"any\" or a list of provider ids, got all"},
      {"empty provider list", with("x-token", "[]"), ""},
      {"cookie unacknowledged", with("Cookie", R"(["n1"])"),
       "secret header \"cookie\" needs the explicit cookie acknowledgement"},
      {"cookie acknowledged", with("Cookie", R"(["n1"])", R"(,"allow_cookie":true)"), ""},
      {"hop-by-hop secret", with("Keep-Alive", "[]"), "header \"keep-alive\" is hop-by-hop and cannot be forwarded"},
      {"invalid secret header", with("a b", "[]"), "header \"a b\" is not a valid header name"},
      {"secret without header", R"({"forwarding":{"secrets":{"gh":{}}}})", "missing field `header`"},
      {"bad ref", R"({"forwarding":{"secrets":{"GH":{"header":"x"}}}})",
       "invalid secret ref name \"GH\": must start with a lowercase letter or digit"},
      {"sensitive plain header", R"({"forwarding":{"plain_headers":{"X-Api-Key":{}}}})",
       "header \"x-api-key\" is security-sensitive and cannot be a plain header; use a secret"},
      {"plain header", R"({"forwarding":{"plain_headers":{"x-request-id":{"allow":{"providers":"any"}}}}})", ""},
      {"hop-by-hop plain header", R"({"forwarding":{"plain_headers":{"Proxy-Foo":{}}}})",
       "header \"proxy-foo\" is hop-by-hop and cannot be forwarded"},
      {"enabled not a boolean", R"({"forwarding":{"enabled":1}})", "invalid type: integer `1`, expected a boolean"},
      {"cut text", R"({"forwarding":)",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 "
       "column 14"},
  };
  // Errors are compared whole, because they name the normalised header: "Keep-Alive" in the file
  // is reported as "keep-alive".
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_forwarding_file(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(got.ok()) << got.error();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

// Follows set_secret through two accepted grants, then through refusals that must leave the config
// exactly as it was.
TEST(ForwardingStore, GrantsAreCheckedBeforeTheyChangeTheConfig) {
  ForwardingConfig config;
  ASSERT_TRUE(config.set_secret("gh", " Authorization ", to({"n1"}, {"github.*"}), "github-api", true).ok());
  EXPECT_EQ(config.secrets.at("gh").header, "authorization");
  EXPECT_FALSE(config.secrets.at("gh").allow_cookie);  // force only counts for cookies
  // With force set, a cookie header is accepted and the acknowledgement is stored with the secret,
  // which is what a later load asks for.
  ASSERT_TRUE(config.set_secret("jar", "Set-Cookie", to({"n1"}, {}), std::nullopt, true).ok());
  EXPECT_TRUE(config.secrets.at("jar").allow_cookie);
  // The copy is taken after both grants. Most refusals below reuse the ref gh, so a call that
  // changed the entry before it finished checking would show up as a difference.
  const ForwardingConfig before = config;
  struct Case {
    std::string ref, header;
    AllowList allow;
    bool force;
    std::string error;
  } refusals[] = {
      {"Gh", "x", {}, false, "invalid secret ref name \"Gh\": must start with a lowercase letter or digit"},
      {"gh", " ", {}, false, "empty header name"},
      {"gh", "TE", {}, false, "header \"te\" cannot be forwarded: hop-by-hop headers are never forwarded"},
      {"gh", "Cookie", {}, false, "configuring \"cookie\" requires the explicit cookie override"},
      {"gh", "x-token", AllowList{{AllowedProviders::Kind::Any, {}}, {}}, false,
       "secret ref \"gh\" allows any provider; secrets must be bound to specific providers"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.error);
    // Hop-by-hop and cookie names are recognised after lowercasing: "TE" is reported as "te" and
    // "Cookie" as "cookie".
    auto r = config.set_secret(c.ref, c.header, c.allow, std::nullopt, c.force);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(config, before);
  }
  // The result says whether there was an entry to remove, so the second call gives false.
  EXPECT_TRUE(config.remove_secret("gh"));
  EXPECT_FALSE(config.remove_secret("gh"));
}

TEST(ForwardingStore, SavedFilesReadBackAndAreStable) {
  testing::TempDir dir;
  const std::string path = dir / "nested/forwarding.json";
  // Neither the file nor its directory exists yet. That is not an error: load gives the default
  // config along with the path to save to.
  auto missing = ForwardingStore::load(path);
  ASSERT_TRUE(missing.ok()) << missing.error().message();
  EXPECT_EQ(missing->config, ForwardingConfig{});
  EXPECT_TRUE(testing::list_names(dir.path()).empty());  // loading creates nothing

  ForwardingStore store = *missing;
  // Even a default config writes its empty maps and the disabled flag, so the file shows its full
  // outline.
  EXPECT_EQ(encode_forwarding_file(store.config),
            "{\n  \"schema_version\": 1,\n  \"forwarding\": {\n    \"enabled\": false,\n    \"secrets\": {},\n"
            "    \"plain_headers\": {}\n  }\n}");
  store.config.enabled = true;
  ASSERT_TRUE(store.config.set_secret("gh", "X-Token", to({"n1", "org:acme"}, {"github.*"}), "audit", false).ok());
  ASSERT_TRUE(store.config.set_secret("b", "x-other", to({}, {}), std::nullopt, false).ok());
  store.config.plain_headers["x-request-id"] = PlainHeaderPolicy{AllowList{{AllowedProviders::Kind::Any, {}}, {}}};
  // Saving has to create the missing "nested" directory as well as the file.
  ASSERT_TRUE(store.save().ok());
  const std::string first = testing::read_text(path);
  // The exact bytes matter, as people may read and compare this file. Secrets are sorted by ref,
  // so b precedes gh although it was added later. An absent purpose and a false allow_cookie are
  // left out, and the Any kind is written as the word "any", not as a list.
  EXPECT_EQ(first,
            "{\n  \"schema_version\": 1,\n  \"forwarding\": {\n    \"enabled\": true,\n    \"secrets\": {\n"
            "      \"b\": {\n        \"header\": \"x-other\",\n        \"allow\": {\n          \"providers\": [],\n"
            "          \"capabilities\": []\n        }\n      },\n"
            "      \"gh\": {\n        \"header\": \"x-token\",\n        \"allow\": {\n          \"providers\": [\n"
            "            \"n1\",\n            \"org:acme\"\n          ],\n          \"capabilities\": [\n"
            "            \"github.*\"\n          ]\n        },\n        \"purpose\": \"audit\"\n      }\n    },\n"
            "    \"plain_headers\": {\n      \"x-request-id\": {\n        \"allow\": {\n"
            "          \"providers\": \"any\",\n          \"capabilities\": []\n        }\n      }\n    }\n  }\n}");
  // Just the owner may read or write the saved file.
  EXPECT_EQ(testing::mode_of(path), 0600u);
  auto again = ForwardingStore::load(path);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->config, store.config);
  // Loading and saving without a change must reproduce the same bytes, which shows that nothing is
  // lost or reordered on the way.
  ASSERT_TRUE(again->save().ok());
  EXPECT_EQ(testing::read_text(path), first);

  // A file that breaks the rules is reported as corrupt with its path and the parser's reason, and
  // is not replaced by defaults.
  testing::write_text(path, R"({"schema_version":7})");
  auto corrupt = ForwardingStore::load(path);
  ASSERT_FALSE(corrupt.ok());
  EXPECT_EQ(corrupt.error().message(),
            "forwarding store at " + path + " is corrupt: unsupported schema version 7 (expected 1)");
}

// A store others may write would let them send the user's secrets where
// they chose: it is refused, whatever it holds, and left as it is.
TEST(ForwardingStore, AStoreOthersMayWriteIsRefused) {
  testing::TempDir dir;
  const std::string path = dir / "forwarding.json";
  ForwardingStore store{path, {}};
  store.config.enabled = true;
  ASSERT_TRUE(store.save().ok());
  const std::string text = testing::read_text(path);
  // Group write alone, other write alone, and both: either bit is enough for a refusal.
  for (mode_t mode : {0620, 0602, 0666}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    auto loaded = ForwardingStore::load(path);
    ASSERT_FALSE(loaded.ok());
    // The content is valid, so the kind must say that the permissions were the reason, not a
    // corrupt file.
    EXPECT_EQ(loaded.error().kind, ForwardingError::Kind::Untrusted);
    EXPECT_EQ(loaded.error().message(), "forwarding store at " + path +
                                            " is not trusted: other users may write it; its grants are not used or "
                                            "written back. Check them, then make it a file of your own that only you "
                                            "can write (`chmod 600 " +
                                            path + "`), or remove it");
    // The refusal must not rewrite the file, since its owner is asked to check the grants first.
    EXPECT_EQ(testing::read_text(path), text);
  }
  // Read access for others is no reason to refuse. With mode 0644 the same file loads again with
  // its grants.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  auto readable = ForwardingStore::load(path);
  ASSERT_TRUE(readable.ok()) << readable.error().message();
  EXPECT_TRUE(readable->config.enabled);
}

// The stores the bridge and the pin commands load are refused past their
// cap by their size, before a byte is read; a store of exactly the cap loads.
TEST(ForwardingStore, StoresOverTheirCapAreRefusedByTheirSizeUnread) {
  testing::TempDir dir;
  struct Store {
    const char* name;
    size_t cap;
    std::string smallest;  // a valid file, padded to the cap with spaces
    std::string limit_text;
    // The load's error text, or "" when it loaded.
    std::function<std::string(const std::string&, FileOps&)> load;
  } stores[] = {
      {"pin store", kMaxPinStoreBytes, "{\"pins\":[]}", "-byte limit of a pin store",
       [](const std::string& path, FileOps& ops) {
         auto r = PinStore::load(path, ops);
         return r.ok() ? std::string() : r.error().message();
       }},
      {"forwarding store", kMaxForwardingStoreBytes, "{}", "-byte limit of a forwarding store",
       [](const std::string& path, FileOps& ops) {
         auto r = ForwardingStore::load(path, ops);
         return r.ok() ? std::string() : r.error().message();
       }},
  };
  // bytes works out the file size from the cap. The sparse entry ignores the cap and asks for 1 <<
  // 30 bytes, which is 1073741824.
  struct Size {
    const char* name;
    uint64_t (*bytes)(size_t cap);
    bool sparse;
    bool ok;
  } sizes[] = {
      {"at the cap", [](size_t cap) { return uint64_t{cap}; }, false, true},
      {"one past the cap", [](size_t cap) { return uint64_t{cap} + 1; }, false, false},
      {"a sparse gigabyte", [](size_t) { return uint64_t{1} << 30; }, true, false},
  };
  for (const Store& store : stores) {
    for (const Size& size : sizes) {
      SCOPED_TRACE(std::string(store.name) + ", " + size.name);
      const std::string path = dir / "store.json";
      const uint64_t bytes = size.bytes(store.cap);
      if (size.sparse) {
        // The path is reused for each size, so the old content is truncated first. ftruncate then
        // sets the size without writing data, which makes a huge file cheap to create.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bytes)), 0);
        ::close(fd);
      } else {
        // JSON allows white space after the value, so padding with spaces changes the size but
        // keeps the file valid. A refusal can then come from the size alone.
        std::string text = store.smallest;
        text.resize(bytes, ' ');
        testing::write_text(path, text);
      }
      // Nothing is set to fail here; the wrapper is used to count calls.
      FaultyFileOps ops(default_file_ops());
      const std::string error = store.load(path, ops);
      if (size.ok) {
        EXPECT_EQ(error, "");
        continue;
      }
      EXPECT_NE(error.find(path), std::string::npos) << error;
      EXPECT_NE(error.find(": it is over the " + std::to_string(store.cap) + store.limit_text), std::string::npos)
          << error;
      // Zero reads proves that the size was checked before the content. A check made after reading
      // would give the same error text but fail here.
      EXPECT_EQ(ops.calls(FileOp::Read), 0u);
    }
  }
}

TEST(ForwardingStore, AFailedSaveKeepsThePreviousFile) {
  testing::TempDir dir;
  const std::string path = dir / "forwarding.json";
  ForwardingStore store{path, {}};
  ASSERT_TRUE(store.save().ok());
  const std::string before = testing::read_text(path);
  // Changes the config so that a save which got through would leave different bytes from those
  // kept in before.
  store.config.enabled = true;
  // These are stages of a save, from opening a file to renaming it into place. A failure at any of
  // them must leave the old content at the path.
  for (FileOp op : {FileOp::Open, FileOp::Write, FileOp::Fsync, FileOp::Rename}) {
    SCOPED_TRACE(file_op_name(op));
    // A new wrapper for each stage starts its counts afresh, so the first call of the chosen
    // operation is the one that fails, with EIO.
    FaultyFileOps faulty(default_file_ops());
    faulty.fail_nth(op, 1, EIO);
    auto saved = store.save(faulty);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error().kind, ForwardingError::Kind::Io);
    EXPECT_EQ(testing::read_text(path), before);
    // Just the store itself may remain: a temporary file left by a failed save would appear in
    // this listing.
    EXPECT_EQ(testing::list_names(dir.path()), (std::vector<std::string>{"forwarding.json"}));
  }
}

TEST(ForwardingStore, ASecondWriterWaitsForTheLockAndSeesTheFirstChange) {
  testing::TempDir dir;
  const std::string path = dir / "forwarding.json";
  // The lock is taken before the fork, so the writer cannot get it first and the order of the two
  // changes is fixed.
  auto held = ForwardingStore::lock(path);
  ASSERT_TRUE(held.ok()) << held.error().message();
  // The pipe lets the child tell the parent that it is running.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t writer = ::fork();
  if (writer == 0) {
    // The other process: lock, load, change, save. Its copy of our locked
    // descriptor would hold the lock against itself.
    ::close(held->fd());
    (void)!::write(ready[1], "x", 1);
    // Waits here until the parent releases the lock. The load has to come after it: loaded
    // earlier, the store would lack the parent's change and the save below would wipe it out.
    auto lock = ForwardingStore::lock(path);
    auto store = ForwardingStore::load(path);
    // Exit code 1 means that the lock or load failed or the first change was not seen; 2 below
    // means that the save failed. _exit leaves at once, so the child does not run the test
    // program's own exit handlers.
    if (!lock.ok() || !store.ok() || !store->config.enabled) ::_exit(1);
    store->config.plain_headers["x-second"] = {};
    ::_exit(store->save().ok() ? 0 : 2);
  }
  char c;
  // Returns once the child has closed its copy of the lock. It does not show that the child is
  // already waiting, but the child cannot load before the release in any case.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ForwardingStore first{path, {}};
  first.config.enabled = true;
  ASSERT_TRUE(first.save().ok());
  // Releasing after the save is what makes the change visible to the child; released earlier, the
  // child could load the store without it.
  held->release();
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Both changes must be there: enabled from the parent and x-second from the child.
  auto both = ForwardingStore::load(path);
  ASSERT_TRUE(both.ok());
  EXPECT_TRUE(both->config.enabled);
  EXPECT_EQ(both->config.plain_headers.count("x-second"), 1u);
  // The lock is a file of its own beside the store, and it stays there after both holders are
  // done.
  EXPECT_EQ(testing::list_names(dir.path()), (std::vector<std::string>{"forwarding.json", "forwarding.json.lock"}));
}

}  // namespace
}  // namespace zev::mcp
