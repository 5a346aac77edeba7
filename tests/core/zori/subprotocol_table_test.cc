/*
 * Pins what subprotocol_info reports for known and unknown ids. The loop compares arm, gate and
 * byte-count flags with a table of expected rows, then follows the reported arm slot back through
 * kArmIds.
 */
#include "core/zori/subprotocol_table.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

TEST(SubprotocolTable, ArmsAndGateRuleOfEveryListedId) {
  struct Row {
    SubprotocolId id;
    bool has_arm, gated, counts_bytes;
  };
  // The three flags do not imply one another: 0x0400 is gated without an arm, 0x0A01 has an arm
  // but no gate, and 0x0B00 is gated without counting bytes.
  const Row rows[] = {
      {0x0000, true, false, false},  // channel data
      {0x0400, false, true, true},   {0x0401, false, true, true},
      {0x0500, true, true, true},    // migration
      {0x0600, false, true, true},   {0x0700, false, true, true},
      {0x0701, false, true, true},   {0x0702, false, true, true},
      {0x0800, false, true, true},   {0x0801, false, true, true},
      {0x0900, false, true, true},
      {0x0A00, true, true, true},    // membership
      {0x0A01, true, false, false},  // identity proof
      {0x0A02, true, false, false},  // subnet admission
      {0x0A04, true, false, false},  // session end
      {0x0B00, true, true, false},   {0x0B01, true, true, false},
      {0x0B02, true, true, false},   {0x0B03, true, true, false},
      {0x0C00, true, true, true},    {0x0C01, true, true, true},
      {0x0C02, true, false, false},  {0x0C03, true, false, false},
      {0x0C04, true, true, true},
      {0x0D00, true, true, true},    {0x0D01, true, true, true},
      {0x0E00, true, true, true},    {0x0F00, true, true, true},
      {0x1000, true, true, true},    {0x1100, true, true, true},
      // Unknown ids: no arm, never gated.
      {0x0C05, false, false, false}, {0x0A03, false, false, false},
      {0x0D02, false, false, false}, {0x0001, false, false, false},
      {0x11FF, false, false, false}, {0x1200, false, false, false},
      {0xFFFF, false, false, false},
  };
  for (const Row& r : rows) {
    SubprotocolInfo info = subprotocol_info(r.id);
    // A failure names the id in hex, as the rows spell it, because the loop alone does not show
    // which row failed.
    EXPECT_EQ(info.arm_slot.has_value(), r.has_arm) << std::hex << r.id;
    EXPECT_EQ(info.gated, r.gated) << std::hex << r.id;
    EXPECT_EQ(info.counts_bytes, r.counts_bytes) << std::hex << r.id;
    if (info.arm_slot) {
      // The slot is an index into kArmIds and must lead back to the same id, so two ids cannot
      // share a slot unnoticed.
      EXPECT_EQ(kArmIds[*info.arm_slot], r.id);
    }
  }
}

}  // namespace
}  // namespace zev
