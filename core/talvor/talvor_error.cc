/*
 * Builds the adapter's error values and their texts: each factory sets the kind and just the
 * fields that kind uses, and message() picks its fields by kind, so it touches the wrapped Hulvo
 * error only where the factory filled it.
 */
#include "core/talvor/talvor_error.h"

namespace zev {

TalvorError TalvorError::hulvo(HulvoError e) {
  TalvorError t(Kind::Hulvo);
  t.hulvo_ = std::move(e);
  return t;
}

TalvorError TalvorError::adapter_closed() { return TalvorError(Kind::AdapterClosed); }

TalvorError TalvorError::fold_stopped(uint64_t seq) {
  TalvorError t(Kind::FoldStopped);
  t.seq_ = seq;
  return t;
}

TalvorError TalvorError::fold_stopped_before(uint64_t seq, std::optional<uint64_t> folded_through) {
  TalvorError t(Kind::FoldStoppedBefore);
  t.seq_ = seq;
  t.folded_through_ = folded_through;
  return t;
}

std::string TalvorError::message() const {
  switch (kind_) {
    case Kind::Hulvo: return "hulvo: " + hulvo_->message();
    case Kind::AdapterClosed: return "adapter closed";
    case Kind::FoldStopped: return "fold stopped at seq " + std::to_string(seq_);
    case Kind::FoldStoppedBefore:
      // With seq_ 9 and folded_through_ 7 the text ends "seq 9; folded through Some(7)"; None
      // stays distinct from Some(0).
      return "fold stopped before seq " + std::to_string(seq_) + "; folded through " +
             (folded_through_ ? "Some(" + std::to_string(*folded_through_) + ")" : std::string("None"));
  }
  return {};
}

}  // namespace zev
