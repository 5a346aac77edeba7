/*
 * Builds the errors of a chunk apply and renders them as text. Each factory sets the kind and only
 * the fields that kind uses, and debug picks the same fields by kind, so a factory and its case in
 * debug have to change together.
 */
#include "core/hulvo/sync_chunk.h"

#include "core/hulvo/error.h"
#include "platform/debug_quote.h"

namespace zev {

namespace {
// The meaning of a and b depends on the kind: a stale chunk stores first_seq in a and local_next
// in b, while a non-monotonic one stores its index in a and leaves b at 0.
CatchupError make(CatchupError::Kind k, uint64_t a = 0, uint64_t b = 0) {
  CatchupError e;
  e.kind = k;
  e.a = a;
  e.b = b;
  return e;
}
}  // namespace

CatchupError CatchupError::channel_mismatch(ChannelId got, ChannelId expected) {
  CatchupError e = make(Kind::ChannelMismatch);
  e.got = got;
  e.expected = expected;
  return e;
}
CatchupError CatchupError::non_monotonic(uint64_t index) { return make(Kind::NonMonotonic, index); }
CatchupError CatchupError::first_seq_mismatch(uint64_t declared, uint64_t observed) {
  return make(Kind::FirstSeqMismatch, declared, observed);
}
CatchupError CatchupError::stale_chunk(uint64_t first_seq, uint64_t local_next) {
  return make(Kind::StaleChunk, first_seq, local_next);
}
CatchupError CatchupError::gap_before_chunk(uint64_t first_seq, uint64_t local_next, bool divergence) {
  CatchupError e = make(Kind::GapBeforeChunk, first_seq, local_next);
  e.divergence_suspected = divergence;
  return e;
}
CatchupError CatchupError::append_failed(std::string text) {
  CatchupError e = make(Kind::AppendFailed);
  e.text = std::move(text);
  return e;
}

// The text of a failed append goes through debug_quote, the other fields are printed as they are.
// A kind outside the enum gives an empty string.
std::string CatchupError::debug() const {
  using std::to_string;
  switch (kind) {
    case Kind::ChannelMismatch:
      return "ChannelMismatch { got: " + got.debug() + ", expected: " + expected.debug() + " }";
    case Kind::NonMonotonic: return "NonMonotonic { index: " + to_string(a) + " }";
    case Kind::FirstSeqMismatch:
      return "FirstSeqMismatch { declared: " + to_string(a) + ", observed: " + to_string(b) + " }";
    case Kind::StaleChunk:
      return "StaleChunk { first_seq: " + to_string(a) + ", local_next: " + to_string(b) + " }";
    case Kind::GapBeforeChunk:
      return "GapBeforeChunk { first_seq: " + to_string(a) + ", local_next: " + to_string(b) +
             ", divergence_suspected: " + (divergence_suspected ? "true" : "false") + " }";
    case Kind::AppendFailed: return "AppendFailed(" + debug_quote(text) + ")";
  }
  return {};
}

}  // namespace zev
