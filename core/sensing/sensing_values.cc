/*
 * Reduces selectors, constraints and interests to canonical bytes and hashes them with BLAKE3 in
 * derive-key mode, so values that mean the same get the same digest. The interest digest nests the
 * other two encodings, each behind its length, and then adds the quorum, kind and audience.
 * Parsing is the strict inverse of encoding: a blob is accepted only if encoding the result would
 * give the same bytes. Changing a field's order, width or sort rule changes the digests, and nodes
 * that compute them differently stop agreeing on table keys.
 */
#include "core/sensing/sensing_values.h"

#include <algorithm>

#include "platform/blake3.h"
#include "platform/hex.h"
#include "platform/le_codec.h"
#include "platform/utf8.h"

namespace zev {

std::string Digest256::debug() const { return "Digest256(" + hex_encode(bytes) + ")"; }

SensingSelector SensingSelector::of_node(NodeId n) {
  SensingSelector s;
  s.form = Form::Node;
  s.node = n;
  return s;
}

SensingSelector SensingSelector::of_nodes(std::vector<NodeId> ns) {
  SensingSelector s;
  s.form = Form::Nodes;
  s.nodes = std::move(ns);
  return s;
}

SensingSelector SensingSelector::of_key(const ByteArray<32>& k) {
  SensingSelector s;
  s.form = Form::Key;
  s.key = k;
  return s;
}

SensingSelector SensingSelector::of_tags(std::vector<Tag> ts) {
  SensingSelector s;
  s.form = Form::Tags;
  s.tags = std::move(ts);
  return s;
}

Bytes SensingSelector::canonical_bytes() const {
  Bytes out;
  LeWriter w(out);
  // The form byte keeps an empty Nodes list and an empty Tags list apart; both continue with a
  // zero count.
  w.write_u8(static_cast<uint8_t>(form));
  switch (form) {
    case Form::Any:
      break;
    case Form::Node:
      w.write_u64(node);
      break;
    case Form::Nodes: {
      // Works on a copy because the member must keep the sender's order. The sort has to come
      // first, since unique drops only adjacent repeats: {7, 3, 7} is written as count 2, then 3
      // and 7.
      std::vector<NodeId> ids = nodes;
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      w.write_u32(static_cast<uint32_t>(ids.size()));
      for (NodeId id : ids) w.write_u64(id);
      break;
    }
    case Form::Key:
      w.write_fixed(key);
      break;
    case Form::Tags: {
      std::vector<Tag> ts = tags;
      std::sort(ts.begin(), ts.end());
      ts.erase(std::unique(ts.begin(), ts.end()), ts.end());
      w.write_u32(static_cast<uint32_t>(ts.size()));
      for (const auto& [k, v] : ts) {
        // The lengths fix where key and value end; without them ("ab", "c") and ("a", "bc") would
        // give the same bytes.
        w.write_u32(static_cast<uint32_t>(k.size()));
        w.write_fixed(as_bytes(k));
        w.write_u32(static_cast<uint32_t>(v.size()));
        w.write_fixed(as_bytes(v));
      }
      break;
    }
  }
  return out;
}

// Looser than operator==: lists that differ only in order or repeats match, and fields the form
// does not use are ignored.
bool SensingSelector::same_as(const SensingSelector& other) const {
  return canonical_bytes() == other.canonical_bytes();
}

std::string SensingConstraintsError::message() const {
  switch (kind) {
    case Kind::Oversize:
      return "canonical constraints " + std::to_string(len) + " B > " +
             std::to_string(SensingConstraints::kMaxBlob) + " B cap";
    case Kind::Truncated:
      return "constraint bytes truncated mid-field";
    case Kind::TrailingBytes:
      return "trailing bytes after final constraint entry";
    case Kind::NonCanonicalOrder:
      return "constraint keys not strictly ascending";
    case Kind::DuplicateKey:
      return "duplicate constraint key";
    case Kind::InvalidUtf8:
      return "constraint key/value not valid UTF-8";
    case Kind::DigestMismatch:
      return "inline constraint bytes do not match the claimed digest";
  }
  return "constraint bytes refused";
}

std::string SensingConstraintsError::debug() const {
  switch (kind) {
    case Kind::Oversize:
      return "Oversize { len: " + std::to_string(len) + " }";
    case Kind::Truncated:
      return "Truncated";
    case Kind::TrailingBytes:
      return "TrailingBytes";
    case Kind::NonCanonicalOrder:
      return "NonCanonicalOrder";
    case Kind::DuplicateKey:
      return "DuplicateKey";
    case Kind::InvalidUtf8:
      return "InvalidUtf8";
    case Kind::DigestMismatch:
      return "DigestMismatch";
  }
  return "Unknown";
}

// The map already iterates in ascending key order, so no sort is needed. One entry "a" = "b" takes
// 4 + 4 + 1 + 4 + 1 = 14 bytes. The kMaxBlob cap is applied by parse(), not here.
Bytes SensingConstraints::encode() const {
  Bytes out;
  LeWriter w(out);
  w.write_u32(static_cast<uint32_t>(entries.size()));
  for (const auto& [k, v] : entries) {
    w.write_u32(static_cast<uint32_t>(k.size()));
    w.write_fixed(as_bytes(k));
    w.write_u32(static_cast<uint32_t>(v.size()));
    w.write_fixed(as_bytes(v));
  }
  return out;
}

namespace {

using ConstraintsKind = SensingConstraintsError::Kind;

// One length-prefixed field of a constraints blob; a shortfall is reported
// before the UTF-8 check.
Result<std::string_view, SensingConstraintsError> read_constraint_field(ByteSpan blob,
                                                                        size_t& pos) {
  // pos never passes the end of the blob, so the subtraction cannot wrap. Comparing n with what
  // remains also avoids adding an arbitrary length to pos.
  if (blob.size() - pos < 4) return err(SensingConstraintsError{ConstraintsKind::Truncated});
  const uint32_t n = le::load32(blob.data() + pos);
  pos += 4;
  if (blob.size() - pos < n) return err(SensingConstraintsError{ConstraintsKind::Truncated});
  // The view points into the blob; parse() copies it into strings before it returns.
  std::string_view s = as_chars(blob.subspan(pos, n));
  pos += n;
  if (!is_utf8(s)) return err(SensingConstraintsError{ConstraintsKind::InvalidUtf8});
  return s;
}

}  // namespace

Result<SensingConstraints, SensingConstraintsError> SensingConstraints::parse(ByteSpan blob) {
  if (blob.size() > kMaxBlob) {
    return err(SensingConstraintsError{ConstraintsKind::Oversize, blob.size()});
  }
  if (blob.size() < 4) return err(SensingConstraintsError{ConstraintsKind::Truncated});
  const uint32_t count = le::load32(blob.data());
  size_t pos = 4;
  SensingConstraints out;
  std::string_view previous;
  // The count is taken as read and nothing is reserved from it. Each entry uses at least 8 bytes,
  // so a blob within the cap yields at most 127 entries before an inflated count ends in
  // Truncated.
  for (uint32_t i = 0; i < count; ++i) {
    ZEV_TRY_ASSIGN(std::string_view key, read_constraint_field(blob, pos));
    ZEV_TRY_ASSIGN(std::string_view value, read_constraint_field(blob, pos));
    if (i > 0) {
      // string_view compares bytes as unsigned, the same order the map uses. Both fields are read
      // before this check, so a truncated or non-UTF-8 entry is reported as such even if its key
      // is also out of order.
      const int c = previous.compare(key);
      if (c > 0) return err(SensingConstraintsError{ConstraintsKind::NonCanonicalOrder});
      if (c == 0) return err(SensingConstraintsError{ConstraintsKind::DuplicateKey});
    }
    // The key is now known to be greater than all earlier ones, so the end is the right hint and
    // no tree search is needed.
    out.entries.emplace_hint(out.entries.end(), std::string(key), std::string(value));
    previous = key;
  }
  // Without this check, blobs with different tails would parse to the same entries.
  if (pos != blob.size()) return err(SensingConstraintsError{ConstraintsKind::TrailingBytes});
  return out;
}

Digest256 SensingConstraints::digest() const {
  return Digest256{blake3_derive_key(kSensingConstraintsContext, encode())};
}

void append_duration_nanos(Bytes& out, WideDuration d) {
  // Seconds in nanoseconds can exceed 64 bits, hence the 128-bit product. Writing the low half
  // first gives a little-endian u128: 1.5 s is 1,500,000,000 in the low word and 0 in the high
  // word.
  const unsigned __int128 n =
      static_cast<unsigned __int128>(d.secs) * WideDuration::kNanosPerSec + d.nanos;
  LeWriter w(out);
  w.write_u64(static_cast<uint64_t>(n));
  w.write_u64(static_cast<uint64_t>(n >> 64));
}

void append_optional_duration_nanos(Bytes& out, const std::optional<WideDuration>& d) {
  // Takes 17 bytes either way. The presence byte separates an absent bound from a bound of zero.
  out.push_back(d ? 1 : 0);
  if (d) {
    append_duration_nanos(out, *d);
  } else {
    out.insert(out.end(), 16, 0);
  }
}

Digest256 SensingInterest::digest() const {
  const Bytes blob = constraints.encode();
  const Bytes selector_bytes = selector.canonical_bytes();
  Bytes m;
  // A size hint only: 34 is two optional durations of 17 bytes, and 36 is quorum form 1, count 2,
  // kind 1 and audience 32.
  m.reserve(8 + capability.size() + 8 + blob.size() + 34 + 8 + selector_bytes.size() + 36);
  LeWriter w(m);
  w.write_u64(capability.size());
  w.write_fixed(as_bytes(capability));
  w.write_u64(blob.size());
  w.write_fixed(blob);
  // The bounds go straight into m between writes through w, so the field order holds only while w
  // appends directly and buffers nothing.
  append_optional_duration_nanos(m, first_bound);
  append_optional_duration_nanos(m, second_bound);
  w.write_u64(selector_bytes.size());
  w.write_fixed(selector_bytes);
  w.write_u8(static_cast<uint8_t>(quorum.form));
  // A count left over in a Default or All quorum is written as 0, so it cannot change the digest.
  w.write_u16(quorum.has_count() ? quorum.count : 0);
  w.write_u8(0);  // kind: capability interest
  w.write_fixed(audience);
  return Digest256{blake3_derive_key(kSensingInterestContext, m)};
}

Digest256 org_audience(const ByteArray<32>& org_id) {
  return Digest256{blake3_derive_key(kSensingAudienceContext, org_id)};
}

OrgAudience org_audience(const ByteArray<32>& org_id, const OrgMembershipCert& membership) {
  return OrgAudience{org_audience(org_id), membership};
}

}  // namespace zev
