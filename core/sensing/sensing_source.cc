/*
 * Flattens a sampling outcome into attestation fields, and keeps the map from capability to source
 * under the registry's own mutex. A registration replaces the earlier entry and takes the next
 * counter value as its token. Lookups copy the entry out, so its shared pointer keeps a source
 * alive for a caller even after it is replaced or unregistered.
 */
#include "core/sensing/sensing_source.h"

namespace zev {

OutcomeFields outcome_fields(const std::optional<SensingOutcome>& outcome) {
  OutcomeFields f;
  // A form above 4 is treated like a missing outcome: form 3, with status left at its default of
  // 2.
  if (!outcome || outcome->form > 4) {
    f.kind = {3, 0};
    return f;
  }
  switch (outcome->form) {
    case 0:
      f.kind = {0, 0};
      f.status = 0;
      f.cadence = outcome->duration;
      break;
    case 1:
      f.kind = {1, outcome->code};
      f.status = 1;
      break;
    default:
      f.kind = {outcome->form, 0};
      f.status = 2;
      break;
  }
  return f;
}

uint64_t SensingSourceRegistry::register_source(std::string capability,
                                                std::shared_ptr<SensingSource> source) {
  std::lock_guard lock(mu_);
  const uint64_t token = next_token_++;
  sources_[std::move(capability)] = Entry{std::move(source), token};
  return token;
}

void SensingSourceRegistry::unregister(std::string_view capability) {
  std::lock_guard lock(mu_);
  auto it = sources_.find(capability);
  if (it != sources_.end()) sources_.erase(it);
}

std::optional<SensingSourceRegistry::Entry> SensingSourceRegistry::find(
    std::string_view capability) const {
  std::lock_guard lock(mu_);
  auto it = sources_.find(capability);
  if (it == sources_.end()) return std::nullopt;
  return it->second;
}

}  // namespace zev
