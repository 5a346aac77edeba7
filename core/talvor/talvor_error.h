// The error of every Talvor adapter operation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/hulvo/error.h"

namespace zev {

class TalvorError {
 public:
  // The order is the variants' numbering.
  enum class Kind : uint8_t { Hulvo, AdapterClosed, FoldStopped, FoldStoppedBefore };

  static TalvorError hulvo(HulvoError e);
  static TalvorError adapter_closed();
  static TalvorError fold_stopped(uint64_t seq);
  static TalvorError fold_stopped_before(uint64_t seq, std::optional<uint64_t> folded_through);

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }
  // Hulvo only.
  const HulvoError& hulvo_error() const { return *hulvo_; }
  uint64_t seq() const { return seq_; }
  const std::optional<uint64_t>& folded_through() const { return folded_through_; }

  // "hulvo: {}", "adapter closed", "fold stopped at seq {}",
  // "fold stopped before seq {}; folded through Some(n)" (or None).
  std::string message() const;

  friend bool operator==(const TalvorError&, const TalvorError&) = default;

 private:
  explicit TalvorError(Kind k) : kind_(k) {}
  Kind kind_;
  std::optional<HulvoError> hulvo_;
  uint64_t seq_ = 0;
  std::optional<uint64_t> folded_through_;
};

}  // namespace zev
