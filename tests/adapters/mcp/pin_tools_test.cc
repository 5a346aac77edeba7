/*
 * Checks the tools by which a host asks for pins and lists approved ones, against a real store
 * file in a temporary directory. request_pin_result records a pending entry, the tests set
 * approval by saving the store themselves, and load_serving_pins with list_pinned_result shows
 * what is then served. The steps share state through the file alone, so the tests load it again to
 * see what a request left behind.
 */
#include "adapters/mcp/pin_tools.h"

#include <gtest/gtest.h>

#include "mcp_json_support.h"
#include "platform/utf8.h"
#include "support/temp_dir.h"

namespace zev::mcp {
namespace {

TEST(PinTools, Arguments) {
  // The id splits at its first slash, so `0x10/a/b` has the capability `a/b`, and a hexadecimal
  // provider comes out in decimal: 0x10 is 16. Arguments that are no object, such as an array or
  // null, get the same answer as a missing member.
  struct Case {
    const char* args;
    std::string want;  // "ok:provider|capability" or the error text
  } cases[] = {
      {R"({"cap_id":"0x10/a/b"})", "ok:16|a/b"},
      {R"({"cap_id":"github"})", "capability id `github` must be `provider/capability` (missing `/`)"},
      {R"({"cap_id":"/x"})", "capability id `/x` has an empty provider or capability"},
      {R"({"cap_id":5})", "missing or non-string argument `cap_id`"},
      {R"({})", "missing or non-string argument `cap_id`"},
      {R"(["a/b"])", "missing or non-string argument `cap_id`"},
      {"null", "missing or non-string argument `cap_id`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = cap_id_argument(parse_json(c.args));
    EXPECT_EQ(r.ok() ? "ok:" + r->provider + "|" + r->capability : r.error(), c.want);
  }
}

TEST(PinTools, RequestThenListThroughTheFile) {
  testing::TempDir dir;
  // The directory `d` isn't there yet; the first request has to make it along with the file.
  const std::string path = dir / "d/mcp-pins.json";
  // 0x0c is 12, and the pin is kept under the decimal spelling. The later request for
  // `12/github.create_issue` therefore meets the same entry instead of adding a second one.
  const CallToolResult first = request_pin_result(path, parse_json(R"({"cap_id":"0x0c/github.create_issue"})"));
  EXPECT_EQ(compact(first.to_json()),
            R"({"content":[{"text":"Pin requested for `12/github.create_issue`. A human must approve it out of band )"
            R"(before it becomes usable: run `zev-edev mcp pin approve 12/github.create_issue`. Requesting a pin )"
            R"(grants no access by itself.","type":"text"}],"isError":false})");
  // Asking again, or for an approved pin, changes nothing and says the same.
  auto store = PinStore::load(path).value();
  // A request can only leave a pin pending, so approval is set here directly. The request for
  // `b/y` further down must not turn it back to pending.
  store.pins["b/y"] = PinState::Approved;
  ASSERT_TRUE(store.save().ok());
  EXPECT_EQ(compact(request_pin_result(path, parse_json(R"({"cap_id":"12/github.create_issue"})")).to_json()),
            compact(first.to_json()));
  EXPECT_FALSE(request_pin_result(path, parse_json(R"({"cap_id":"b/y"})")).is_error);
  EXPECT_EQ(PinStore::load(path)->pins,
            (std::map<std::string, PinState>{{"12/github.create_issue", PinState::Pending}, {"b/y", PinState::Approved}}));

  const auto pins = load_serving_pins(path, default_file_ops());
  ASSERT_TRUE(pins.has_value());
  // The pending entry is in the file but not in the list. Without any loaded pins the list is
  // empty rather than an error.
  EXPECT_EQ(compact(*list_pinned_result(pins).structured_content), R"({"pinned":["b/y"]})");
  EXPECT_EQ(compact(*list_pinned_result(std::nullopt).structured_content), R"({"pinned":[]})");

  EXPECT_EQ(compact(request_pin_result(path, parse_json("{}")).to_json()),
            R"({"content":[{"text":"missing or non-string argument `cap_id`","type":"text"}],"isError":true})");
  // A lone brace can't be parsed as a store. The request has to fail and leave the file as it is,
  // since writing a fresh store over it would lose pins a person had approved.
  testing::write_text(path, "{");
  const CallToolResult corrupt = request_pin_result(path, parse_json(R"({"cap_id":"a/b"})"));
  EXPECT_TRUE(corrupt.is_error);
  EXPECT_TRUE(compact(corrupt.to_json()).find("could not record the pin request: pin store at " + path + " is corrupt: ") !=
              std::string::npos);
  EXPECT_EQ(testing::read_text(path), "{");
}

TEST(PinTools, AFileOthersMayWriteGrantsNothing) {
  testing::TempDir dir;
  const std::string path = dir / "mcp-pins.json";
  // The entry is approved, but mode 0666 lets other users write the file, so the approval may not
  // be the owner's. Loading gives no value and puts the reason in `why`; a missing path gives no
  // value as well.
  testing::write_text(path, R"({"pins":[{"cap_id":"a/x","state":"approved"}]})", 0666);
  std::optional<std::string> why;
  EXPECT_FALSE(load_serving_pins(path, default_file_ops(), &why).has_value());
  ASSERT_TRUE(why.has_value());
  EXPECT_EQ(*why, "pin store " + path + " grants nothing: other users may write it");
  EXPECT_FALSE(load_serving_pins(std::nullopt, default_file_ops()).has_value());
}

// An AI host fills the user's pin store only so far: ids of bounded length
// without controls (a person reads them in a terminal), a bounded count
// waiting. What the store already holds stays.
TEST(PinTools, RequestsAreBoundedInCountLengthAndCharacters) {
  testing::TempDir dir;
  const std::string path = dir / "mcp-pins.json";
  auto ask = [&](const std::string& id) {
    std::string args = "{\"cap_id\":";
    // Escaping the id keeps the arguments valid JSON, so control characters arrive as part of the
    // id and are judged by the tool, not refused by the JSON reader.
    append_json_string(args, id);
    return request_pin_result(path, parse_json(args + "}"));
  };
  auto text_of = [](const CallToolResult& r) { return compact(r.to_json()); };
  struct Case {
    std::string id;
    std::string error;  // in the result's text; empty when recorded
  };
  // `a/` takes two bytes, so kMaxPinIdBytes - 2 further ones reach the limit of 512 exactly and
  // one more makes 513. The characters from \xc2\x9b on are encoded in several bytes, each 0x80 or
  // above, so a check for bytes below 0x20 would let them through.
  std::vector<Case> cases = {
      {"a/" + std::string(kMaxPinIdBytes - 2, 'x'), ""},
      {"a/" + std::string(kMaxPinIdBytes - 1, 'x'), "a capability id is at most 512 bytes; this one has 513"},
      {"a/b\x1b]0;title\x07", "a capability id may not hold control characters"},
      {"a/b\nzev-edev: approved", "a capability id may not hold control characters"},
      {"a/b\xc2\x9b", "a capability id may not hold control characters"},
      {"a/b\xe2\x80\x8b", "a capability id may not hold control characters"},
      {"a/b\xef\xbb\xbf", "a capability id may not hold control characters"},
  };
  // Every bidirectional control would let one id pass for another.
  for (const char32_t c : {0x202A, 0x202B, 0x202C, 0x202D, 0x202E, 0x2066, 0x2067, 0x2068, 0x2069}) {
    cases.push_back({"a/evil" + utf8_encode(c) + "txt.exe", "a capability id may not hold control characters"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const CallToolResult r = ask(c.id);
    EXPECT_EQ(r.is_error, !c.error.empty()) << text_of(r);
    if (!c.error.empty()) {
      EXPECT_NE(text_of(r).find(c.error), std::string::npos) << text_of(r);
    }
  }
  // Just the id of exactly 512 bytes was recorded; the refused ones left no entry.
  EXPECT_EQ(PinStore::load(path)->pins.size(), 1u);

  // A store already holding more than may wait keeps them all; a new id is
  // refused, one already there is answered as before.
  PinStore store = PinStore::load(path).value();
  // Saving the store directly goes past the limit that requests are held to. With the 512-byte id
  // still pending, 1 + 1024 + 5 entries wait, which is the 1030 in the message; the approved one
  // added next isn't counted.
  for (size_t i = 0; i < kMaxPendingPins + 5; ++i) store.pins["p/" + std::to_string(i)] = PinState::Pending;
  store.pins["q/approved"] = PinState::Approved;
  ASSERT_TRUE(store.save().ok());
  const CallToolResult full = ask("n/new");
  EXPECT_TRUE(full.is_error);
  EXPECT_NE(text_of(full).find("1030 pin requests already wait for a person's approval; no more are recorded until "
                               "some are approved or rejected"),
            std::string::npos)
      << text_of(full);
  EXPECT_FALSE(ask("p/7").is_error);
  // Comparing the whole map shows that neither the refused id nor the repeated one changed the
  // store.
  EXPECT_EQ(PinStore::load(path)->pins, store.pins);
}

}  // namespace
}  // namespace zev::mcp
