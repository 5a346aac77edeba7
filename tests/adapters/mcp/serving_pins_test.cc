#include "adapters/mcp/serving_pins.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string_view>

#include "platform/faulty_file_ops.h"
#include "support/temp_dir.h"

namespace zev::mcp {
namespace serving_pins_test {
namespace {

std::vector<std::string> approved(const ServingPinRead& read) {
  std::vector<std::string> out;
  if (read.pins) {
    for (const CapabilityRef& cap : read.pins->approved_capabilities()) out.push_back(cap.to_string());
  }
  return out;
}

std::string pin_file(const std::string& cap, const std::string& state) {
  return R"({"pins":[{"cap_id":")" + cap + R"(","state":")" + state + R"("}]})";
}

// Every way the file changes between two looks, each seen at the next look;
// a look at a file that did not change opens nothing.
TEST(ServingPins, EachChangeShowsAtTheNextLookAndNoChangeReadsNothing) {
  testing::TempDir dir;
  const std::string path = dir / "mcp-pins.json";
  FaultyFileOps ops(default_file_ops());
  ServingPins pins(path, ops);

  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> approved;
    bool trusted;
  };
  const auto save = [&](const std::string& cap, PinState state) {
    PinStore store = PinStore::load(path).value();
    store.pins = {{cap, state}};
    ASSERT_TRUE(store.save().ok());
  };
  const Step steps[] = {
      {"no file yet", [] {}, {}, true},
      {"approved by a save (a new file renamed in)", [&] { save("a/x", PinState::Approved); }, {"a/x"}, true},
      {"taken back to pending by a save", [&] { save("a/x", PinState::Pending); }, {}, true},
      {"approved again", [&] { save("a/x", PinState::Approved); }, {"a/x"}, true},
      // Same file, same size, other bytes.
      {"rewritten in place", [&] { testing::write_text(path, pin_file("a/y", "approved")); }, {"a/y"}, true},
      {"grown in place", [&] { testing::write_text(path, pin_file("a/yy", "approved")); }, {"a/yy"}, true},
      {"made writable by others", [&] { ASSERT_EQ(::chmod(path.c_str(), 0666), 0); }, {}, false},
      {"private again", [&] { ASSERT_EQ(::chmod(path.c_str(), 0600), 0); }, {"a/yy"}, true},
      {"corrupt", [&] { testing::write_text(path, "{"); }, {}, true},
      {"mended", [&] { testing::write_text(path, pin_file("b/z", "approved")); }, {"b/z"}, true},
      {"removed", [&] { ASSERT_EQ(::unlink(path.c_str()), 0); }, {}, true},
      // A link is followed: the file it names is the one held.
      {"a link to another file",
       [&] {
         testing::write_text(dir / "one.json", pin_file("c/w", "approved"));
         ASSERT_EQ(::symlink((dir / "one.json").c_str(), path.c_str()), 0);
       },
       {"c/w"},
       true},
      {"the link pointed at a file of the same size",
       [&] {
         testing::write_text(dir / "two.json", pin_file("d/v", "approved"));
         ASSERT_EQ(::unlink(path.c_str()), 0);
         ASSERT_EQ(::symlink((dir / "two.json").c_str(), path.c_str()), 0);
       },
       {"d/v"},
       true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    const auto read = pins.current();
    EXPECT_EQ(approved(*read), step.approved);
    EXPECT_EQ(read->distrust.has_value(), !step.trusted);
    // Looked at again unchanged: the same read and no file opened, but for
    // a file that did not load, which is read again at every look.
    ops.clear_log();
    const auto again = pins.current();
    if (std::string_view(step.what) == "corrupt") {
      EXPECT_EQ(ops.calls(FileOp::Open), 1u);
    } else {
      EXPECT_EQ(again.get(), read.get());
      EXPECT_EQ(ops.calls(FileOp::Open), 0u);
    }
  }
}

TEST(ServingPins, WithoutAPathNothingIsPinnedOrRead) {
  FaultyFileOps ops(default_file_ops());
  ServingPins pins(std::nullopt, ops);
  EXPECT_FALSE(pins.current()->pins.has_value());
  EXPECT_FALSE(pins.current()->distrust.has_value());
  EXPECT_EQ(ops.calls(FileOp::Stat) + ops.calls(FileOp::Open), 0u);
}

}  // namespace
}  // namespace serving_pins_test
}  // namespace zev::mcp
