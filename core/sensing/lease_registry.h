// The node's own interest leases: one record per lease, shared by its local
// holders, whose smallest requested interval is the cadence the lease
// installs on its provider. A lease addressed to a provider is installed and
// refreshed there; an audience lease is bookkeeping only.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "core/identity/entity.h"
#include "core/org/audience_selector.h"
#include "core/sensing/sensing_lock.h"
#include "core/sensing/sensing_values.h"
#include "platform/duration.h"

namespace zev {

struct LeaseKey {
  enum class Form : uint8_t { Audience = 0, Provider = 1 };
  Form form = Form::Provider;
  NodeId provider = 0;  // Provider form only
  ByteArray<32> audience{};
  Digest256 interest_digest;

  static LeaseKey of_audience(const ByteArray<32>& audience, const Digest256& digest) {
    return {Form::Audience, 0, audience, digest};
  }
  static LeaseKey of_provider(NodeId provider, const ByteArray<32>& audience, const Digest256& digest) {
    return {Form::Provider, provider, audience, digest};
  }
  bool addressed() const { return form == Form::Provider; }

  friend bool operator==(const LeaseKey&, const LeaseKey&) = default;
  friend auto operator<=>(const LeaseKey&, const LeaseKey&) = default;
};

struct LeaseHolderEntry {
  uint64_t holder = 0;
  std::optional<WideDuration> interval;
};

struct LeaseRecord {
  WideDuration cadence;  // the smallest interval among the holders
  std::shared_ptr<const SensingInterest> interest;
  std::map<uint64_t, LeaseHolderEntry> holders;
  uint64_t token = 0;  // greater for a later installation
  bool org_derived = false;
  // An org-derived lease's entry in the node's private discovery table.
  std::optional<AudienceSelector> selector;
};

struct LeaseSnapshot {
  WideDuration cadence;
  std::shared_ptr<const SensingInterest> interest;
  uint64_t token = 0;
  size_t holder_count = 0;
  bool org_derived = false;
  std::optional<AudienceSelector> selector;
};

// What an installation is asked to do.
struct LeaseChange {
  enum class Kind : uint8_t { Register, Unchanged, Withdraw };
  Kind kind = Kind::Unchanged;
  std::shared_ptr<const SensingInterest> interest;  // Register, Withdraw
  WideDuration cadence;                             // Register

  static LeaseChange reg(std::shared_ptr<const SensingInterest> i, WideDuration c) {
    return {Kind::Register, std::move(i), c};
  }
  static LeaseChange unchanged() { return {}; }
  static LeaseChange withdraw(std::shared_ptr<const SensingInterest> i) { return {Kind::Withdraw, std::move(i), {}}; }
};

struct LeaseRegistryCounters {
  std::atomic<uint64_t> release_unreconciled{0};
  std::atomic<uint64_t> release_refused{0};
  std::atomic<uint64_t> installation_invalidated{0};
};

// Every method takes the registry lock for its own length only.
class LeaseRegistry {
 public:
  std::optional<LeaseSnapshot> lookup(const LeaseKey& key) const;
  // Removes one holder: Withdraw with the interest when it was the last,
  // Register when the smallest surviving interval is now longer than the
  // cadence (which is raised to it), else Unchanged.
  LeaseChange remove_holder(const LeaseKey& key, uint64_t holder);
  // What remove_holder would report, changing nothing.
  LeaseChange surviving_cadence(const LeaseKey& key, uint64_t holder) const;
  // Whether `holder` is one of the lease's holders.
  bool holds(const LeaseKey& key, uint64_t holder) const;

  // Admission: a new record with its first holder; false when one exists.
  bool create(const LeaseKey& key, LeaseRecord record);
  // Adds a holder to an existing record and lowers its cadence to the
  // holder's interval when that is smaller; false without a record.
  bool join(const LeaseKey& key, LeaseHolderEntry holder);
  // Removes the key's record; its holder count, 0 without one.
  size_t erase(const LeaseKey& key);
  size_t size() const;

  LeaseRegistryCounters counters;

 private:
  mutable SensingMutex mu_{SensingLockRank::LeaseRegistry};
  std::map<LeaseKey, LeaseRecord> records_;
};

}  // namespace zev
