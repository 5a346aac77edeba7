// A provider's sample delivery: each pass takes the due streams out of the
// origin stream table, samples each stream's capability from its registered
// source, signs the attestation, records it for local holders and sends it
// to the remote ones. The long-running task waits for the next deadline or a
// wake-up between passes.
#pragma once

#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <vector>

#include "core/sensing/delivery_state.h"
#include "core/sensing/sensing_state.h"
#include "platform/clock.h"
#include "platform/shutdown_signal.h"

namespace zev {

// The earliest deadline of a live stream; none without a table or streams.
std::optional<Instant> next_delivery_deadline(SensingState& s);

// One pass at `now`; returns how many attestations it signed.
size_t run_delivery_pass(SensingState& s, Instant now);

// Delivers items whose attestation is still the stored one: remote holders
// get it sent (live stream when continuous, else replay), local holders have
// it recorded; watchers are woken once at the end when anything changed.
void deliver_samples(SensingState& s, const std::vector<DeliveryItem>& items, Instant now);

// The leader role's share of a sample of `key` held by this node's
// coalescing role: each consumer that is due gets the stored attestation
// (at most once per its interval unless the status changes); the others
// are marked to have it handed on by the heartbeat.
void deliver_to_consumers(SensingState& s, const SensingKey& key, const SensingAttestation& a, bool continuous,
                          Instant now);

// Runs passes until shutdown: waits for the earliest deadline, or for the
// wake-up when there is none.
asio::awaitable<void> sensing_delivery_task(std::shared_ptr<SensingState> s, std::shared_ptr<ShutdownSignal> shutdown,
                                            Clock& clock);

}  // namespace zev
