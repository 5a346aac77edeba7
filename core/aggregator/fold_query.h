// The bodies of the "fold.query" service: a fold kind asked for (latest
// buffered summaries, or a summarize-now tick first) and the summaries or
// refusal the aggregator answers. Compact binary throughout.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/identity/subnet_id.h"
#include "platform/compact_codec.h"
#include "platform/result.h"

namespace zev {

inline constexpr const char* kFoldQueryService = "fold.query";

// offset size field
//      0  var kind (u16 varint)
//      .    1 fresh (bool)
struct FoldQueryRequest {
  uint16_t kind = 0;
  bool fresh = false;
  friend bool operator==(const FoldQueryRequest&, const FoldQueryRequest&) = default;
};

void encode(CompactWriter& w, const FoldQueryRequest& q);
Status<CodecError> decode(CompactReader& r, FoldQueryRequest& out);

// offset size field
//      0  var source_subnet (u32 varint)
//      .  var fold_kind (u16 varint)
//      .  var generation (u64 varint)
//      .  var buckets (count, then label string and count u64 varint each)
struct SummaryAnnouncement {
  SubnetId source_subnet;
  uint16_t fold_kind = 0;
  uint64_t generation = 0;
  std::vector<std::pair<std::string, uint64_t>> buckets;
  friend bool operator==(const SummaryAnnouncement&, const SummaryAnnouncement&) = default;
};

void encode(CompactWriter& w, const SummaryAnnouncement& s);
Status<CodecError> decode(CompactReader& r, SummaryAnnouncement& out);

// Variant index first: 0 UnknownKind {kind u16}; 1 DecodeFailed string.
struct FoldQueryError {
  enum class Kind : uint8_t { UnknownKind, DecodeFailed };
  Kind kind = Kind::UnknownKind;
  uint16_t unknown_kind = 0;
  std::string text;

  // `UnknownKind { kind: 7 }`, `DecodeFailed("...")`.
  std::string debug() const;
  friend bool operator==(const FoldQueryError&, const FoldQueryError&) = default;
};

struct FoldSummaries {
  uint16_t kind = 0;
  std::vector<SummaryAnnouncement> summaries;
  friend bool operator==(const FoldSummaries&, const FoldSummaries&) = default;
};

// Variant index first: 0 Summaries {kind u16, summaries}; 1 Error.
struct FoldQueryResponse {
  using Summaries = FoldSummaries;
  std::variant<Summaries, FoldQueryError> body;
  friend bool operator==(const FoldQueryResponse&, const FoldQueryResponse&) = default;
};

void encode(CompactWriter& w, const FoldQueryError& e);
Status<CodecError> decode(CompactReader& r, FoldQueryError& out);
void encode(CompactWriter& w, const FoldQueryResponse& q);
Status<CodecError> decode(CompactReader& r, FoldQueryResponse& out);

}  // namespace zev
