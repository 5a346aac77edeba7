/*
 * Stamps a new node's counter record with its build time.
 */
#include "core/zori/build_records.h"

namespace zev {

NodeBuildRecords::NodeBuildRecords(WallTime built) {
  counter.created_at = built;
  counter.updated_at = built;
}

}  // namespace zev
