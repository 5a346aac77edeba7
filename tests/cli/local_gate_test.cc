/*
 * Follows open_local_gate through its exits and checks what each one leaves in the two output
 * streams. Without local it refuses; with inspect_target it prints a report and returns an empty
 * optional; otherwise it writes a notice and builds a context. The order is visible in the
 * notices: a broken config fails before the notice, a missing identity after it.
 */
#include "cli/local_gate.h"

#include <gtest/gtest.h>

#include "cli/output/printer.h"
#include "tests/support/runtime_support.h"
#include "tests/support/temp_dir.h"

namespace zev {
namespace {

class GateSink final : public OutputSink {
 public:
  Status<std::string> write_all(std::string_view bytes) override {
    text.append(bytes);
    return {};
  }
  std::string text;
};

struct GateRun {
  // Outlives the context: its supervisor runs on this runtime.
  std::unique_ptr<Runtime> rt;
  // Declared after rt, so it is destroyed first. It starts as an error so that a run that never
  // got this far cannot pass for a success.
  Result<std::optional<CliContext>, CliError> result = err(cli_error("not run", 1));
  GateSink out;
  GateSink notices;
};

// Needs a fresh GateRun each time: replacing rt would destroy the runtime under a context still
// held in result. A failed ASSERT here leaves only this helper, with result still "not run".
void run_gate(GateRun& run, LocalGateRequest request) {
  run.rt = testing::make_runtime(2);
  auto r = run.rt->block_on([&]() { return open_local_gate(request, run.out, run.notices); });
  ASSERT_TRUE(r.ok());
  run.result = std::move(r).value();
}

class LocalGate : public ::testing::Test {
 protected:
  LocalGateRequest request(bool local, bool inspect) {
    LocalGateRequest r;
    r.label = "peer ls";
    r.local = local;
    r.inspect_target = inspect;
    r.profile_name = "default";
    r.config = config_;
    r.node = 3;
    r.format = OutputFormat::Json;
    return r;
  }

  testing::TempDir dir_;
  std::string config_ = dir_ / "config.toml";
};

// inspect_target is set too, which shows that a missing local is decided first.
TEST_F(LocalGate, WithoutLocalRefusesBeforeReadingAnything) {
  GateRun run;
  // The config does not exist: refusing first means it is never read.
  run_gate(run, request(false, true));
  ASSERT_FALSE(run.result.ok());
  EXPECT_EQ(run.result.error(),
            cli_error("`peer ls` cannot read a running deployment or administer it. Pass --local only for development "
                      "use. Starts a temporary supervisor for this command; does not inspect a running node. Remote "
                      "Vesk administration is not implemented; remote aggregator RPC is a separate, explicitly "
                      "targeted operation.",
                      2));
  EXPECT_EQ(run.out.text, "");
  EXPECT_EQ(run.notices.text, "");
}

TEST_F(LocalGate, InspectTargetPrintsTheScopeReportAndStartsNothing) {
  testing::write_text(config_, "[default]\n");
  GateRun run;
  run_gate(run, request(true, true));
  ASSERT_TRUE(run.result.ok()) << run.result.error().message;
  EXPECT_FALSE(run.result->has_value());
  // The space after the colon is part of the match, so compact JSON would fail here.
  EXPECT_NE(run.out.text.find("\"supervisor_node_id\": 3"), std::string::npos) << run.out.text;
  EXPECT_NE(run.out.text.find("\"temporary_supervisor\""), std::string::npos) << run.out.text;
  EXPECT_EQ(run.notices.text, "");
}

TEST_F(LocalGate, LocalWritesTheNoticeThenBuildsTheContext) {
  testing::write_text(config_, "[default]\n");
  GateRun run;
  LocalGateRequest r = request(true, false);
  run_gate(run, r);
  ASSERT_TRUE(run.result.ok()) << run.result.error().message;
  ASSERT_TRUE(run.result->has_value());
  EXPECT_EQ((*run.result)->node, 3u);
  EXPECT_NE((*run.result)->supervisor, nullptr);
  EXPECT_EQ(run.notices.text, kLocalNotice);
  EXPECT_EQ(run.out.text, "");

  // A context failure passes through after the notice.
  GateRun refused;
  // run_gate took r by value, so it is still complete and only this field changes. The request
  // names no identity.
  r.require_identity = true;
  run_gate(refused, r);
  ASSERT_FALSE(refused.result.ok());
  EXPECT_EQ(refused.result.error().message, kIdentityRequired);
  EXPECT_EQ(refused.notices.text, kLocalNotice);

  GateRun bad_profile;
  // The unclosed bracket makes the config unparsable.
  testing::write_text(config_, "[default\n");
  run_gate(bad_profile, request(true, false));
  ASSERT_FALSE(bad_profile.result.ok());
  EXPECT_EQ(bad_profile.result.error().code, kExitInvalidData);
  EXPECT_EQ(bad_profile.notices.text, "");
}

}  // namespace
}  // namespace zev
