/*
 * Writes and reads the request, summary and reply bodies of the fold query. Fields go out in a
 * fixed order, so each encode and its decode must change together. A reply nests: its variant
 * index comes first, then either the summaries or an error that starts with an index of its own.
 */
#include "core/aggregator/fold_query.h"

#include "platform/debug_quote.h"

namespace zev {

void encode(CompactWriter& w, const FoldQueryRequest& q) {
  w.put(q.kind);
  w.put(q.fresh);
}

Status<CodecError> decode(CompactReader& r, FoldQueryRequest& out) {
  ZEV_TRY(r.get(out.kind, "kind"));
  ZEV_TRY(r.get(out.fresh, "fresh"));
  return {};
}

void encode(CompactWriter& w, const SummaryAnnouncement& s) {
  w.put(s.source_subnet.value);
  w.put(s.fold_kind);
  w.put(s.generation);
  w.write_length(s.buckets.size());
  for (const auto& [label, count] : s.buckets) {
    w.put(label);
    w.put(count);
  }
}

// Reads straight into out, so a failure midway leaves the earlier fields already overwritten.
Status<CodecError> decode(CompactReader& r, SummaryAnnouncement& out) {
  ZEV_TRY(r.get(out.source_subnet.value, "source_subnet"));
  ZEV_TRY(r.get(out.fold_kind, "fold_kind"));
  ZEV_TRY(r.get(out.generation, "generation"));
  ZEV_TRY_ASSIGN(size_t n, r.read_length("buckets"));
  // Without this, a reused out would keep its old buckets ahead of the new ones.
  out.buckets.clear();
  // Grows as buckets arrive: a false count reserves nothing.
  for (size_t i = 0; i < n; ++i) {
    std::pair<std::string, uint64_t> b;
    ZEV_TRY(r.get(b.first, "buckets"));
    ZEV_TRY(r.get(b.second, "buckets"));
    out.buckets.push_back(std::move(b));
  }
  return {};
}

std::string FoldQueryError::debug() const {
  if (kind == Kind::UnknownKind) return "UnknownKind { kind: " + std::to_string(unknown_kind) + " }";
  return "DecodeFailed(" + debug_quote(text) + ")";
}

void encode(CompactWriter& w, const FoldQueryError& e) {
  w.put_enum(e.kind);
  if (e.kind == FoldQueryError::Kind::UnknownKind) {
    w.put(e.unknown_kind);
  } else {
    w.put(e.text);
  }
}

Status<CodecError> decode(CompactReader& r, FoldQueryError& out) {
  ZEV_TRY(r.get_enum(out.kind, 2, "error"));
  // Only the field that belongs to the kind is on the wire; the other keeps whatever out held
  // before.
  if (out.kind == FoldQueryError::Kind::UnknownKind) {
    ZEV_TRY(r.get(out.unknown_kind, "kind"));
  } else {
    ZEV_TRY(r.get(out.text, "error"));
  }
  return {};
}

void encode(CompactWriter& w, const FoldQueryResponse& q) {
  // The index is the alternative's position in the variant, so reordering the variant's types
  // would change the wire format and break the 0 and 1 tested in decode.
  w.write_variant(static_cast<uint32_t>(q.body.index()));
  if (const auto* s = std::get_if<FoldQueryResponse::Summaries>(&q.body)) {
    w.put(s->kind);
    w.put(s->summaries);
  } else {
    w.put(std::get<FoldQueryError>(q.body));
  }
}

Status<CodecError> decode(CompactReader& r, FoldQueryResponse& out) {
  ZEV_TRY_ASSIGN(uint32_t index, r.read_variant("response"));
  if (index == 0) {
    // Filled as a local and moved in once complete, so a failed read leaves out.body as it was.
    FoldQueryResponse::Summaries s;
    ZEV_TRY(r.get(s.kind, "kind"));
    ZEV_TRY(r.get(s.summaries, "summaries"));
    out.body = std::move(s);
    return {};
  }
  if (index == 1) {
    FoldQueryError e;
    ZEV_TRY(decode(r, e));
    out.body = std::move(e);
    return {};
  }
  return err(CompactReader::error(CodecErrorKind::Deserialize, "response"));
}

}  // namespace zev
