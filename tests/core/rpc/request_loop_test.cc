/*
 * Runs three checks made on an incoming request against hand-built input: whether the node's own
 * capability records admit a caller, whether a frame's packet origin and service agree with the
 * event inside it, and which headers are removed before use. The gate test publishes one record
 * per row into a single fold, so a row's verdict depends on its record having replaced the
 * previous one. The frame test shares one stats object across its calls, which makes the order of
 * its counter checks matter.
 */
#include "core/rpc/request_loop.h"

#include <gtest/gtest.h>

#include "core/capabilities/capability_fold.h"
#include "core/rpc/rpc_event.h"
#include "platform/log_capture.h"

namespace zev {
namespace {

constexpr NodeId kOwn = 0x100;

// Publishes a record under kOwn, the node whose entries the gate consults. Callers must raise the
// generation from call to call so the new record takes the place of the last. A failed ASSERT here
// returns from this helper alone, and the calling test goes on.
void own_entry(CapabilityFold& fold, uint64_t generation, std::vector<std::string> tags,
               std::vector<NodeId> allowed, bool subnets = false, bool groups = false) {
  CapabilityPayload p;
  for (auto& t : tags) p.attributes.tags.push_back(std::make_shared<const std::string>(t));
  p.attributes.allowed_nodes = std::move(allowed);
  if (subnets) p.attributes.allowed_subnets.push_back(ByteArray<16>{});
  if (groups) p.attributes.allowed_groups.push_back(ByteArray<32>{});
  p.publisher = kOwn;
  p.generation = generation;
  p.ttl_secs = 300;
  ASSERT_TRUE(fold.apply_payload(std::move(p)).ok());
}

TEST(CapabilityGate, OwnRecordsDecide) {
  ManualClock clock;
  CapabilityFold fold(clock);
  EXPECT_FALSE(capability_gate_admits(fold, kOwn, 1, "zrpc:a"));  // no record
  struct Row {
    const char* what;
    std::vector<std::string> tags;
    std::vector<NodeId> allowed;
    bool subnets, groups;
    // Expected verdicts for caller nodes 1 and 2.
    bool n1, n2;
  };
  // With the three lists empty, the tag alone admits both callers. One subnet or group entry
  // closes the record to callers that no list names: "subnets only" refuses both nodes, and adding
  // node 1 to allowed lets it back in while node 2 stays out.
  const Row rows[] = {
      {"open", {"zrpc:a"}, {}, false, false, true, true},
      {"allowed [N1]", {"zrpc:a"}, {1}, false, false, true, false},
      {"subnets only", {"zrpc:a"}, {}, true, false, false, false},
      {"groups only", {"zrpc:a"}, {}, false, true, false, false},
      {"subnets and [N1]", {"zrpc:a"}, {1}, true, false, true, false},
      {"tag of another service", {"zrpc:b"}, {}, false, false, false, false},
      {"tag spelled differently", {"ZRPC:a"}, {}, false, false, false, false},
  };
  uint64_t generation = 1;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    own_entry(fold, generation++, r.tags, r.allowed, r.subnets, r.groups);
    EXPECT_EQ(capability_gate_admits(fold, kOwn, 1, "zrpc:a"), r.n1);
    EXPECT_EQ(capability_gate_admits(fold, kOwn, 2, "zrpc:a"), r.n2);
  }
}

// The channel hash is the one request_event uses, so frames differ in payload, sending node and
// packet origin alone.
RequestFrame frame(Bytes payload, NodeId from, OriginHash packet_origin) {
  return RequestFrame{SharedBytes::copy_of(payload), 9, ChannelHash{5}, packet_origin, from, false};
}

Bytes request_event(std::string service, OriginHash origin) {
  RpcRequest r;
  r.service = std::move(service);
  return build_rpc_request_event(origin, 3, ChannelHash{5}, r).value();
}

TEST(FrameOrigin, ShortForeignAndForgedFrames) {
  ServiceStats stats;
  // 23 bytes is one short of the 24-byte event meta, so there is no complete meta to check.
  EXPECT_FALSE(check_rpc_frame_origin(frame(Bytes(23, 0x10), 1, 7), "a", "zrpc:a", stats));
  // With each byte set to 1, the origin field at bytes 4 to 11 reads 0x0101010101010101 and equals
  // the packet origin.
  EXPECT_TRUE(check_rpc_frame_origin(frame(Bytes(24, 0x01), 1, 0x0101010101010101), "a", "zrpc:a",
                                     stats));
  EXPECT_FALSE(check_rpc_frame_origin(frame(request_event("b", 7), 1, 7), "a", "zrpc:a", stats));
  EXPECT_TRUE(check_rpc_frame_origin(frame(request_event("a", 7), 1, 7), "a", "zrpc:a", stats));
  Bytes unnamed = request_event("a", 7);
  // Byte 32 is the service length, after 24 bytes of meta and 8 of channel hash. Zero leaves the
  // event without a readable service name.
  unnamed[32] = 0;  // left to the fold
  EXPECT_TRUE(check_rpc_frame_origin(frame(unnamed, 1, 7), "a", "zrpc:a", stats));
  // The short frame and the one for service "b" were refused without counting as origin
  // mismatches, so the next refusal must bring the counter to exactly 1.
  EXPECT_EQ(stats.origin_mismatch_drops.load(), 0u);

  LogCapture logs;
  EXPECT_FALSE(check_rpc_frame_origin(frame(request_event("a", 7), 1, 8), "a", "zrpc:a", stats));
  EXPECT_EQ(stats.origin_mismatch_drops.load(), 1u);
  EXPECT_EQ(logs.size(), 1u);
}

TEST(OrgAdmissionHeader, OnlyTheExactNameIsStripped) {
  std::vector<RpcHeader> h = {{"zez-org-admission", {1}},
                              {"traceparent", {2}},
                              {"Zez-Org-Admission", {3}},
                              {"zez-org-admission", {4}}};
  // Both exact matches go, not just the first, and the survivors keep their order.
  auto kept = strip_org_admission_header(h);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].name, "traceparent");
  EXPECT_EQ(kept[1].name, "Zez-Org-Admission");
}

}  // namespace
}  // namespace zev
