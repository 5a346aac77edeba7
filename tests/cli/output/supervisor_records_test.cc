#include "cli/output/supervisor_records.h"

#include <gtest/gtest.h>

#include "cli/output/printer.h"

namespace zev {
namespace {

TEST(SupervisorRecords, MillisecondsSaturateInsteadOfWrapping) {
  struct Case {
    WideDuration d;
    uint64_t ms;
  };
  const Case cases[] = {
      {WideDuration::zero(), 0},
      {WideDuration{1, 999'999'999}, 1999},
      {WideDuration{18446744073709551ull, 615'000'000}, 18446744073709551615ull},
      {WideDuration{18446744073709551ull, 616'000'000}, 18446744073709551615ull},
      {WideDuration{18446744073709552ull, 0}, 18446744073709551615ull},
      {WideDuration::max(), 18446744073709551615ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.d.secs);
    EXPECT_EQ(saturating_millis(c.d), c.ms);
  }
}

TEST(SupervisorRecords, FieldOrderInEveryForm) {
  VeskReceipt receipt{"force_cutover", 2, 18446744073709551615ull, 1700000000123};
  auto compact = render_result(commit_receipt_record(receipt), OutputFormat::Ndjson);
  ASSERT_TRUE(compact.ok());
  EXPECT_EQ(*compact,
            R"({"commit_id":2,"operator_id":18446744073709551615,"event_kind":"force_cutover","committed_at_ms":1700000000123})"
            "\n");
  auto yaml = render_result(admin_dry_run_record(EnterMaintenance{4, std::nullopt}), OutputFormat::Yaml);
  ASSERT_TRUE(yaml.ok());
  EXPECT_NE(yaml->find("dry_run: true\nenvelope:\n  kind: enter_maintenance\n  node: 4\n  drain_for_ms: null"),
            std::string::npos)
      << *yaml;
}

}  // namespace
}  // namespace zev
