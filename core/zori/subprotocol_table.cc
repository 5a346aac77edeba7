/*
 * Classifies subprotocol ids through a table that is filled on first use and only read afterwards,
 * so a lookup costs one bounds check and one index.
 */
#include "core/zori/subprotocol_table.h"

namespace zev {

namespace {

// The linear scan runs only while the table is built. An id without an arm gets no slot.
std::optional<uint8_t> slot_of(SubprotocolId id) {
  for (size_t i = 0; i < kArmSlots; ++i) {
    if (kArmIds[i] == id) return static_cast<uint8_t>(i);
  }
  return std::nullopt;
}

bool gated_id(SubprotocolId id) {
  switch (id) {
    case 0x0400: case 0x0401: case 0x0500: case 0x0600:
    case 0x0700: case 0x0701: case 0x0702: case 0x0800: case 0x0801: case 0x0900:
    case 0x0A00:
    case 0x0B00: case 0x0B01: case 0x0B02: case 0x0B03:
    case 0x0C00: case 0x0C01: case 0x0C04:
    case 0x0D00: case 0x0D01:
    case 0x0E00: case 0x0F00: case 0x1000: case 0x1100:
      return true;
    default:
      return false;
  }
}

struct Table {
  SubprotocolInfo info[0x1200];  // every id above 0x11ff is unknown and ungated
  Table() {
    for (uint32_t id = 0; id < 0x1200; ++id) {
      auto s = static_cast<SubprotocolId>(id);
      info[id].arm_slot = slot_of(s);
      info[id].gated = gated_id(s);
      // Stream control ids can be gated, yet their bytes are not counted.
      info[id].counts_bytes = info[id].gated && !is_stream_control(s);
    }
  }
};

}  // namespace

SubprotocolInfo subprotocol_info(SubprotocolId id) {
  static const Table kTable;
  // The last valid index is 0x11ff; 0x1200 and above get a default entry.
  if (id >= 0x1200) return {};
  return kTable.info[id];
}

}  // namespace zev
