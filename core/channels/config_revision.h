// A count of the changes to the channel configurations of this process's
// nodes: every registration and every swap of a node's registry advances
// it, so a reader that sees the same value again sees the same
// configurations (and may skip looking at them).
#pragma once

#include <cstdint>

namespace zev {

uint64_t channel_config_revision();
void advance_channel_config_revision();

}  // namespace zev
