// The plug-in point of a sensed capability: a source answers one sampling
// request with one outcome. Sources are registered per capability; every
// registration draws a new token, so an emission that began with one source
// can tell that the source was replaced while it sampled.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/sensing/attestation.h"
#include "core/sensing/sensing_values.h"
#include "platform/duration.h"

namespace zev {

struct SensingRequest {
  std::string_view capability;
  std::shared_ptr<const SensingInterest> interest;
};

// Form 0 carries a sampled duration, form 1 a 16-bit code; forms 2 to 4 are
// bare outcomes.
struct SensingOutcome {
  uint8_t form = 0;
  WideDuration duration;  // form 0
  uint16_t code = 0;      // form 1

  static SensingOutcome sampled(WideDuration d) { return {0, d, 0}; }
  static SensingOutcome coded(uint16_t c) { return {1, {}, c}; }
  // 2, 3 or 4.
  static SensingOutcome bare(uint8_t form) { return {form, {}, 0}; }
};

// The attestation fields an outcome produces; no outcome (no source, or the
// source gave none) is form 3 with status 2.
struct OutcomeFields {
  AttestationKind kind;
  uint8_t status = 2;
  std::optional<WideDuration> cadence;
};
OutcomeFields outcome_fields(const std::optional<SensingOutcome>& outcome);

class SensingSource {
 public:
  virtual ~SensingSource() = default;
  // Called with no sensing lock held; may take its time.
  virtual std::optional<SensingOutcome> sample(const SensingRequest& request) = 0;
};

class SensingSourceRegistry {
 public:
  struct Entry {
    std::shared_ptr<SensingSource> source;
    uint64_t token = 0;
  };

  // Registers (or replaces) the capability's source; returns its token.
  uint64_t register_source(std::string capability, std::shared_ptr<SensingSource> source);
  void unregister(std::string_view capability);
  std::optional<Entry> find(std::string_view capability) const;

 private:
  mutable std::mutex mu_;  // taken alone, never under a sensing lock
  std::map<std::string, Entry, std::less<>> sources_;
  uint64_t next_token_ = 1;
};

}  // namespace zev
