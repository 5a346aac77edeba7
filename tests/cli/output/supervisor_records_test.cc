/*
 * Checks the conversion of wide durations to milliseconds and the layout of supervisor records.
 * The record builders return values that render_result turns into text, so field order, nulls and
 * YAML tags are tested as a user would see them.
 */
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
  // Part milliseconds are dropped: 1 s and 999,999,999 ns give 1999. The limit is exact, since
  // 18446744073709551 s and 615 ms make the largest uint64_t, and one millisecond more stays at
  // that value.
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
  // The receipt is filled with the event kind first, yet commit_id leads the output: the order is
  // set by commit_receipt_record, not by the struct.
  VeskReceipt receipt{"force_cutover", 2, 18446744073709551615ull, 1700000000123};
  auto compact = render_result(commit_receipt_record(receipt), OutputFormat::Ndjson);
  ASSERT_TRUE(compact.ok());
  EXPECT_EQ(*compact,
            R"({"commit_id":2,"operator_id":18446744073709551615,"event_kind":"force_cutover","committed_at_ms":1700000000123})"
            "\n");
  // An absent drain time is printed as null rather than left out.
  auto yaml = render_result(admin_dry_run_record(EnterMaintenance{4, std::nullopt}), OutputFormat::Yaml);
  ASSERT_TRUE(yaml.ok());
  EXPECT_NE(yaml->find("dry_run: true\nenvelope:\n  kind: enter_maintenance\n  node: 4\n  drain_for_ms: null"),
            std::string::npos)
      << *yaml;

  // An ICE warning with fields is a tagged mapping on its item's line; the
  // audit entry's event and outcome are tagged on their keys' lines.
  BlastRadius radius;
  // The second kind is rendered as plain text without a tag, and the two zeros given for it do not
  // appear.
  radius.warnings = {IceWarning{IceWarningKind::ForcedEvictionBypassesCooldown, 3, 4},
                     IceWarning{IceWarningKind::ThawHasNoFreezeToCancel, 0, 0}};
  auto preview = render_result(ice_preview_record(5, radius), OutputFormat::Yaml);
  ASSERT_TRUE(preview.ok());
  EXPECT_NE(preview->find("warnings:\n    - !ForcedEvictionBypassesCooldown\n      chain: 3\n      victim: 4\n"
                          "    - ThawHasNoFreezeToCancel\n"),
            std::string::npos)
      << *preview;
  // Here the drain time is a mapping of secs and nanos, unlike the single drain_for_ms field of
  // the dry-run record.
  AdminAuditEntry drain{4, 1800, AdminEvent{DrainNode{7, WideDuration::from_secs(90)}}, {},
                        AdminOutcome::rejected("freeze_in_effect", "frozen"), false};
  auto entry = render_result(admin_audit_entry_record(drain), OutputFormat::Yaml);
  ASSERT_TRUE(entry.ok());
  EXPECT_NE(entry->find("event: !Drain\n  node: 7\n  drain_for:\n    secs: 90\n    nanos: 0\n"), std::string::npos)
      << *entry;
  EXPECT_NE(entry->find("outcome: !Rejected\n  kind: freeze_in_effect\n  message: frozen\n"), std::string::npos)
      << *entry;
}

}  // namespace
}  // namespace zev
