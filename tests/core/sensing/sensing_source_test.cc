/*
 * Checks two separate pieces: the registry that maps a capability name to a sampling source and a
 * token, and the function that turns an outcome into attestation fields. The registry test
 * compares only names, pointers and tokens, so its source is not sampled.
 */
#include "core/sensing/sensing_source.h"

#include <gtest/gtest.h>

namespace zev {
namespace {

class NoSampleSource final : public SensingSource {
 public:
  std::optional<SensingOutcome> sample(const SensingRequest&) override { return std::nullopt; }
};

TEST(SensingSourceRegistry, EveryRegistrationDrawsANewToken) {
  SensingSourceRegistry r;
  auto first = std::make_shared<NoSampleSource>();
  const uint64_t t1 = r.register_source("rtt", first);
  const uint64_t t2 = r.register_source("temp", std::make_shared<NoSampleSource>());
  ASSERT_TRUE(r.find("rtt").has_value());
  EXPECT_EQ(r.find("rtt")->token, t1);
  EXPECT_EQ(r.find("rtt")->source, first);
  // The same source registered again is a new registration.
  const uint64_t t3 = r.register_source("rtt", first);
  // A token belongs to the registration, not the source: the same pointer under the same name
  // replaces t1 with t3, which is what find must then return.
  EXPECT_NE(t3, t1);
  EXPECT_NE(t3, t2);
  EXPECT_EQ(r.find("rtt")->token, t3);
  r.unregister("rtt");
  EXPECT_FALSE(r.find("rtt").has_value());
  EXPECT_TRUE(r.find("temp").has_value());
}

TEST(SensingSourceOutcome, FieldsOfEachOutcome) {
  struct Case {
    const char* name;
    std::optional<SensingOutcome> outcome;
    AttestationKind kind;
    uint8_t status;
    std::optional<WideDuration> cadence;
  };
  // Status is coarser than the form: 0 for a sample, 1 for a coded outcome, 2 for the rest. Only a
  // sample carries a cadence, and no outcome gives the same fields as bare 3.
  const Case cases[] = {
      {"sampled", SensingOutcome::sampled(WideDuration{1, 500'000'000}), {0, 0}, 0, WideDuration{1, 500'000'000}},
      {"coded", SensingOutcome::coded(0x1234), {1, 0x1234}, 1, std::nullopt},
      {"bare 2", SensingOutcome::bare(2), {2, 0}, 2, std::nullopt},
      {"bare 3", SensingOutcome::bare(3), {3, 0}, 2, std::nullopt},
      {"bare 4", SensingOutcome::bare(4), {4, 0}, 2, std::nullopt},
      {"none", std::nullopt, {3, 0}, 2, std::nullopt},
      // Outside the five outcomes: as no outcome, never a refusal beat.
      {"form 5", SensingOutcome::bare(5), {3, 0}, 2, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const OutcomeFields f = outcome_fields(c.outcome);
    EXPECT_EQ(f.kind, c.kind);
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.cadence, c.cadence);
  }
}

}  // namespace
}  // namespace zev
