/*
 * Keeps one process-wide atomic counter that starts at zero; the releasing increment pairs with
 * the acquiring load.
 */
#include "core/channels/config_revision.h"

#include <atomic>

namespace zev {
namespace {

std::atomic<uint64_t> revision{0};

}  // namespace

uint64_t channel_config_revision() { return revision.load(std::memory_order_acquire); }

void advance_channel_config_revision() { revision.fetch_add(1, std::memory_order_acq_rel); }

}  // namespace zev
