/*
 * Names the relations an invite grants and moves sets of them to and from bytes. A set has to pass
 * check_relation_set before append_relation_set writes it, while read_relation_set enforces the
 * same size and order rules as it parses.
 */
#include "core/enrollment/invite_relation.h"

#include <algorithm>

namespace zev {

std::string_view relation_name(InviteRelation r) {
  switch (r) {
    case InviteRelation::Zori:
      return "zori";
    case InviteRelation::Subnet:
      return "subnet";
    case InviteRelation::Org:
      return "org";
    case InviteRelation::Channel:
      return "channel";
  }
  return "zori";
}

std::string relation_title(InviteRelation r) {
  std::string name(relation_name(r));
  // Shifts the first letter to upper case by ASCII arithmetic ('z' becomes 'Z'), which relies on
  // relation_name giving non-empty lower-case names.
  name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

bool has_relation(const RelationSet& set, InviteRelation r) {
  return std::find(set.begin(), set.end(), r) != set.end();
}

Result<void, InviteError> check_relation_set(const RelationSet& set) {
  if (set.empty()) return err(InviteError::relations("empty"));
  if (set.size() > kMaxRelations) return err(InviteError::relations("too many"));
  for (size_t i = 1; i < set.size(); ++i) {
    // Comparing neighbours is enough: strict increase rules out both duplicates and a second
    // ordering of the same set.
    if (set[i] <= set[i - 1]) return err(InviteError::relations("unordered or duplicate"));
  }
  return {};
}

Bytes labelled_message(std::string_view label, ByteSpan body) {
  // Sized up front: g++ 12 misreads an insert after a reserve as an overflow.
  Bytes m(label.size() + body.size());
  std::copy(label.begin(), label.end(), m.begin());
  std::copy(body.begin(), body.end(), m.begin() + static_cast<ptrdiff_t>(label.size()));
  return m;
}

void append_relation_set(Bytes& out, const RelationSet& set) {
  // The count is narrowed to one byte, so the size limit must already hold; {Zori, Channel} is
  // written as 02 01 04.
  out.push_back(static_cast<uint8_t>(set.size()));
  for (InviteRelation r : set) out.push_back(relation_code(r));
}

Result<RelationSet, InviteError> read_relation_set(ByteSpan in, size_t* used) {
  if (in.empty()) return err(InviteError::malformed("truncated"));
  uint8_t count = in[0];
  if (count > kMaxRelations) return err(InviteError::relations("too many"));
  if (count == 0) return err(InviteError::relations("empty"));
  RelationSet set;
  set.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    // Code i sits after the count byte, at index 1 + i; bytes 02 01 end here as "truncated" when i
    // is 1.
    if (1 + i >= in.size()) return err(InviteError::malformed("truncated"));
    uint8_t code = in[1 + i];
    // Checked before the subtraction below, since code 0 has no position to map to.
    if (code < 1 || code > 4) return err(InviteError::relations("unknown relation"));
    auto r = static_cast<InviteRelation>(code - 1);
    if (!set.empty() && r <= set.back()) {
      return err(InviteError::relations("unordered or duplicate"));
    }
    set.push_back(r);
  }
  *used = 1 + count;
  return set;
}

}  // namespace zev
