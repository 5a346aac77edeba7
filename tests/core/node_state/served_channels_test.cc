/*
 * Checks the list of served channels kept in channels.json, the token root lookup in the channel
 * registry, and the job that serves a channel. The job takes a JSON request, validates the name
 * and roots, updates the file and then calls the registration callback, and it answers in JSON.
 * That order is what the ServeJob tests pin down: a refused request touches neither file nor
 * registry, a failed write prevents registration, and a failed registration leaves the file
 * updated.
 */
#include "core/node_state/served_channels.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/faulty_file_ops.h"
#include "support/temp_dir.h"

namespace zev {
namespace served_channels_test {
namespace {

using nlohmann::json;

void put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

const std::string kRootA(64, 'a');
// Padded to 64 hex digits, 62 zeros and "0b", so it has a valid length and differs from kRootA.
const std::string kRootB = std::string(62, '0') + "0b";

TEST(ServedChannels, ReadAndLayout) {
  testing::TempDir dir;
  // A file that does not exist and a file holding an empty array both read as an empty list, so a
  // node that has served nothing needs no special case.
  auto empty = read_channels_json(dir.path());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  put(dir / "channels.json", "[]");
  EXPECT_TRUE(read_channels_json(dir.path())->empty());

  put(dir / "channels.json", R"([{"channel": "news"}])");
  auto missing = read_channels_json(dir.path());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), dir / "channels.json" + ": missing field `roots`");

  const std::vector<ServedChannel> list{{"news", {kRootA}}, {"b/c", {kRootA, kRootB}}};
  // The exact text is compared, including the two-space indent and the lack of a final newline,
  // and is then read back to show that both directions agree.
  const std::string text = encode_channels_json(list);
  EXPECT_EQ(text,
            "[\n"
            "  {\n"
            "    \"channel\": \"news\",\n"
            "    \"roots\": [\n"
            "      \"" + kRootA + "\"\n"
            "    ]\n"
            "  },\n"
            "  {\n"
            "    \"channel\": \"b/c\",\n"
            "    \"roots\": [\n"
            "      \"" + kRootA + "\",\n"
            "      \"" + kRootB + "\"\n"
            "    ]\n"
            "  }\n"
            "]");
  put(dir / "channels.json", text);
  auto back = read_channels_json(dir.path());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, list);
}

// A member given twice is refused by name, wherever the repeat stands;
// members the file does not define may repeat.
TEST(ServedChannels, ARepeatedMemberIsRefusedByName) {
  testing::TempDir dir;
  const std::string root = "[\"" + kRootA + "\"]";
  // The fourth case lacks roots as well, yet the repeated channel is what gets reported, so a
  // repeat is noticed before missing fields are checked.
  struct Case {
    std::string entry;
    std::string error;  // empty: read
  } cases[] = {
      {R"({"channel": "a", "channel": "b", "roots": )" + root + "}", "duplicate field `channel`"},
      {R"({"channel": "a", "roots": )" + root + R"(, "roots": []})", "duplicate field `roots`"},
      {R"({"roots": [], "channel": "a", "roots": )" + root + "}", "duplicate field `roots`"},
      {R"({"channel": "a", "channel": "a"})", "duplicate field `channel`"},
      {R"({"note": 1, "note": 2, "channel": "a", "roots": )" + root + "}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // The tested entry comes second, after a valid one, so the check has to hold beyond the first
    // element; back() below then picks the tested entry.
    put(dir / "channels.json", R"([{"channel": "ok", "roots": []}, )" + c.entry + "]");
    auto read = read_channels_json(dir.path());
    if (c.error.empty()) {
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_EQ(read->back(), (ServedChannel{"a", {kRootA}}));
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error(), dir / "channels.json" + ": " + c.error);
    }
  }
}

TEST(ServedChannels, TokenRootTrust) {
  TokenRootKey root{};
  root.fill(0x11);
  TokenRootKey other = root;
  // The keys differ only in the lowest bit of the last byte, so a comparison that stopped early
  // would take one for the other.
  other[31] ^= 0x01;  // one byte off
  auto cfg = [](std::string_view channel, std::vector<TokenRootKey> roots) {
    return ChannelConfig::served(ChannelName::create(channel).value(), std::move(roots));
  };
  ChannelConfigRegistry registry;
  registry.insert(cfg("news", {other, root}));
  registry.insert(cfg("bare", {}));
  // A dynamic binding whose configuration is that very channel's, and one
  // whose configuration names another channel.
  registry.insert_prefix("feed.", cfg("feed.one", {root}));
  // The prefix "mail." also matches "mail.other", but the bound configuration names "mail.box".
  // The lookup must then answer false although the root is listed there.
  registry.insert_prefix("mail.", cfg("mail.box", {root}));

  struct Case {
    const char* label;
    const ChannelConfigRegistry* registry;
    const char* channel;
    TokenRootKey key;
    bool trusted;
  };
  const Case cases[] = {
      {"no registry", nullptr, "news", root, false},
      {"exact name, listed root", &registry, "news", root, true},
      {"exact name, the other listed root", &registry, "news", other, true},
      {"exact name, no roots", &registry, "bare", root, false},
      {"unknown channel", &registry, "sport", root, false},
      {"dynamic suffix naming the channel", &registry, "feed.one", root, true},
      {"dynamic suffix naming another channel", &registry, "mail.other", root, false},
      {"root one byte off", &registry, "feed.one", other, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(channel_has_token_root(c.registry, c.channel, c.key), c.trusted);
  }
}

TEST(ServedChannels, EntityHex) {
  // Surrounding whitespace and repeated "0x" prefixes are dropped before the digits are counted.
  // The lengths 62 and 66 are even and would decode to 31 and 33 bytes, so they fail for their
  // size, not for an odd digit.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {kRootA, true},
      {"  0x0x" + std::string(64, 'A') + "\n", true},
      {std::string(62, 'a'), false},
      {std::string(66, 'a'), false},
      {std::string(63, 'a') + "g", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_entity_hex(c.text, "token root");
    EXPECT_EQ(r.ok(), c.ok);
    if (!r.ok()) {
      EXPECT_EQ(r.error(), "token root: expected a 64-hex entity id");
    }
  }
}

// Runs the serve job against a temporary directory with a callback that notes the registered
// names. Clearing has_registry makes that callback fail, which imitates a node without a registry.
struct ServeJob : ::testing::Test {
  testing::TempDir dir;
  std::vector<std::string> registered;
  bool has_registry = true;

  json serve(const json& request) {
    RegisterChannel reg = [this](ChannelConfig c) -> Status<std::string> {
      // Returns before the name is noted, so registered lists only the channels whose registration
      // succeeded.
      if (!has_registry) return err(std::string("this node has no channel registry"));
      // A channel served by this job must demand a token and be globally visible, whatever the
      // request says.
      EXPECT_TRUE(c.require_token);
      EXPECT_EQ(c.visibility, ChannelVisibility::Global);
      registered.push_back(c.channel.name.to_string());
      return {};
    };
    return json::parse(channel_serve_job(reg, dir.path(), request.dump()));
  }
  std::vector<ServedChannel> file() { return read_channels_json(dir.path()).value(); }
};

TEST_F(ServeJob, RefusalsLeaveTheFileAlone) {
  // Roots that are missing, empty or not an array share one message, while a bad element inside
  // the array gets the entity id message. A request without a channel is treated as one with an
  // empty name.
  struct Case {
    json request;
    std::string error;
  } cases[] = {
      {json::object(), "channel ``: channel name is empty"},
      {{{"channel", "Bad"}, {"roots", {kRootA}}},
       "channel `Bad`: invalid channel name format: uppercase character 'B' not allowed \xE2\x80\x94 "
       "channel names are lowercase only"},
      {{{"channel", "news"}, {"roots", {std::string(62, 'a')}}},
       "token root: expected a 64-hex entity id"},
      {{{"channel", "news"}, {"roots", {7}}}, "token root: expected a 64-hex entity id"},
      {{{"channel", "news"}, {"roots", json::array()}}, "at least one token root is required"},
      {{{"channel", "news"}}, "at least one token root is required"},
      {{{"channel", "news"}, {"roots", kRootA}}, "at least one token root is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    // The whole reply is compared, so an error reply may carry no other member.
    EXPECT_EQ(serve(c.request), (json{{"error", c.error}}));
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "channels.json"));
  EXPECT_TRUE(registered.empty());
}

TEST_F(ServeJob, AddsReplacesAndRegisters) {
  const std::string upper = "0x" + std::string(64, 'A');
  // The second root is kRootA again in another spelling. Once normalised the two are equal, and
  // the reply and the file hold it once.
  auto first = serve({{"channel", "news"}, {"roots", {kRootA, upper}}});
  // Both sides have been parsed into json objects, which sort their keys, so this compares members
  // and values but says nothing about the order in the reply text. The next check looks at the raw
  // text for that.
  EXPECT_EQ(first.dump(),
            json::parse(R"({"canonical_hash":")" + channel_hash("news").to_string() +
                        R"(","channel":"news","served":true,"token_roots":[")" + kRootA + R"("]})")
                .dump());
  // The members come in the written order.
  EXPECT_EQ(channel_serve_job([](ChannelConfig) { return Status<std::string>(); }, dir.path(),
                              json{{"channel", "b"}, {"roots", {kRootB}}}.dump())
                .substr(0, 18),
            R"({"canonical_hash":)");
  EXPECT_EQ(file(), (std::vector<ServedChannel>{{"news", {kRootA}}, {"b", {kRootB}}}));

  // Serving "news" again replaces its roots and moves it to the end.
  ASSERT_FALSE(serve({{"channel", "news"}, {"roots", {kRootB}}}).contains("error"));
  EXPECT_EQ(file(), (std::vector<ServedChannel>{{"b", {kRootB}}, {"news", {kRootB}}}));
  // Channel "b" is missing because it was served through a separate callback that records nothing.
  EXPECT_EQ(registered, (std::vector<std::string>{"news", "news"}));

  // Without a registry: the registry's error, and the file holds the entry.
  has_registry = false;
  // The file is written before the callback runs, so this failure does not take the new entry
  // back. A caller that gets the error must not assume that channels.json is unchanged.
  EXPECT_EQ(serve({{"channel", "late"}, {"roots", {kRootA}}}),
            (json{{"error", "this node has no channel registry"}}));
  EXPECT_EQ(file().back(), (ServedChannel{"late", {kRootA}}));

  // An unreadable file is reported with its path.
  put(dir / "channels.json", "{not json");
  auto bad = serve({{"channel", "news"}, {"roots", {kRootA}}});
  ASSERT_TRUE(bad.contains("error"));
  EXPECT_EQ(bad["error"].get<std::string>().rfind(dir / "channels.json: ", 0), 0u);
}

// The directory flush after the rename failed: the new list is visible but
// may not survive a crash, so the request is not reported served and the
// channel is not registered.
TEST_F(ServeJob, AFailedDirectoryFlushIsAnError) {
  FaultyFileOps ops(default_file_ops());
  // The fault is tied to the directory's own path, so flushing files inside it still works and the
  // rename is reached.
  ops.fail_path(FileOp::Fsync, dir.path(), EIO);
  RegisterChannel reg = [this](ChannelConfig c) -> Status<std::string> {
    registered.push_back(c.channel.name.to_string());
    return {};
  };
  const json reply = json::parse(channel_serve_job(
      reg, dir.path(), json{{"channel", "news"}, {"roots", {kRootA}}}.dump(), ops));
  ASSERT_EQ(reply.size(), 1u) << reply.dump();
  ASSERT_TRUE(reply.contains("error")) << reply.dump();
  const std::string error = reply["error"].get<std::string>();
  EXPECT_EQ(error.rfind(dir / "channels.json: ", 0), 0u) << error;
  EXPECT_NE(error.find(errno_text(EIO)), std::string::npos) << error;
  EXPECT_TRUE(registered.empty());

  // Once the directory flushes again, the same request is served.
  ops.clear_faults();
  // The fault left the new list in place, so the retry meets an entry for the same channel and
  // simply replaces it.
  EXPECT_EQ(json::parse(channel_serve_job(reg, dir.path(),
                                          json{{"channel", "news"}, {"roots", {kRootA}}}.dump(), ops))
                .value("served", false),
            true);
  // A single name shows that only the second request reached the callback.
  EXPECT_EQ(registered, std::vector<std::string>{"news"});
}

}  // namespace
}  // namespace served_channels_test
}  // namespace zev
