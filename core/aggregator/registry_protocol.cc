/*
 * Turns registry requests, replies and group summaries into compact binary and back, and renders
 * the reply side as debug text. Each encode has a decode that reads the same fields in the same
 * order, and the two must change together. A request or reply goes out as a variant index followed
 * by that variant's fields; the index is the alternative's position in the std::variant, so
 * reordering the alternatives changes the wire format. A decode stops at its first failing read
 * and returns that error.
 */
#include "core/aggregator/registry_protocol.h"

#include <string_view>

#include "platform/blake3.h"
#include "platform/debug_quote.h"
#include "platform/hex.h"

namespace zev {

namespace {

// Part of every fingerprint's hash input: changing a character gives each seed a new fingerprint,
// and nodes with different labels would no longer agree on them.
constexpr std::string_view kFingerprintLabel = "zez-aggregator-seed-fingerprint-v1";

// Both the size of the name table and the bound for a decoded error kind. It must equal the number
// of Kind values, or debug() could index past the table.
constexpr uint32_t kRegistryErrorVariants = 9;
constexpr uint32_t kRequestVariants = 4;
constexpr uint32_t kResponseVariants = 5;

// Indexed by the numeric value of Kind, so the names must keep the enum's order.
const char* const kRegistryErrorNames[kRegistryErrorVariants] = {
    "DecodeFailed", "UnknownTemplate", "DuplicateGroupName", "SpawnRejected", "SpawnNotSupported",
    "UnknownGroup", "ScaleRejected",   "ScaleNotSupported",  "Unauthorized",
};

// Joins the shown items with ", " inside brackets: 1 and 2 give "[1, 2]", and an empty vector
// gives "[]".
template <class T, class F>
std::string debug_list(const std::vector<T>& items, F show) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += show(items[i]);
  }
  return out + "]";
}

}  // namespace

SeedFingerprint SeedFingerprint::of(const ByteArray<32>& seed) {
  Bytes input(kFingerprintLabel.begin(), kFingerprintLabel.end());
  // The string_view leaves out the literal's terminator, so the zero byte between label and seed
  // is added by hand. The input is 34 label bytes, 1 zero and 32 seed bytes, 67 in all.
  input.push_back(0);
  input.insert(input.end(), seed.begin(), seed.end());
  const ByteArray<32> digest = blake3(input);
  SeedFingerprint f;
  // Keeps the first 8 of the 32 digest bytes; the count comes from the size of f.bytes.
  std::copy_n(digest.begin(), f.bytes.size(), f.bytes.begin());
  return f;
}

std::string SeedFingerprint::to_string() const { return hex_encode(bytes); }

std::string SeedFingerprint::debug() const {
  // debug_list takes only a vector, hence the copy. std::to_string then prints each byte as a
  // number, not as a character.
  std::vector<uint8_t> v(bytes.begin(), bytes.end());
  return "SeedFingerprint(" + debug_list(v, [](uint8_t b) { return std::to_string(b); }) + ")";
}

std::string RegistryReplicaSummary::debug() const {
  return "RegistryReplicaSummary { generation: " + std::to_string(generation) +
         ", healthy: " + (healthy ? "true" : "false") +
         ", diagnostic: " + (diagnostic ? "Some(" + debug_quote(*diagnostic) + ")" : std::string("None")) +
         ", placement_node_id: " +
         (placement_node_id ? "Some(" + std::to_string(*placement_node_id) + ")" : std::string("None")) + " }";
}

std::string RegistryGroupSummary::debug() const {
  return "RegistryGroupSummary { name: " + debug_quote(name) +
         ", group_seed_fingerprint: " + group_seed_fingerprint.debug() +
         ", source_subnet: " + source_subnet.debug() +
         ", fold_kinds: " + debug_list(fold_kinds, [](uint16_t k) { return std::to_string(k); }) +
         ", replicas: " + debug_list(replicas, [](const RegistryReplicaSummary& r) { return r.debug(); }) + " }";
}

void encode(CompactWriter& w, const RegistryReplicaSummary& r) {
  w.put(r.generation);
  w.put(r.healthy);
  w.put(r.diagnostic);
  w.put(r.placement_node_id);
}

// Writes straight into out, so a failure leaves the earlier fields changed and the later ones as
// they were. Use out only after success.
Status<CodecError> decode(CompactReader& r, RegistryReplicaSummary& out) {
  ZEV_TRY(r.get(out.generation, "generation"));
  ZEV_TRY(r.get(out.healthy, "healthy"));
  ZEV_TRY(r.get(out.diagnostic, "diagnostic"));
  ZEV_TRY(r.get(out.placement_node_id, "placement_node_id"));
  return {};
}

void encode(CompactWriter& w, const RegistryGroupSummary& g) {
  w.put(g.name);
  // Raw bytes with no length in front: the reader knows the width only from the array type, so
  // resizing SeedFingerprint::bytes changes the format.
  w.write_fixed(g.group_seed_fingerprint.bytes);
  w.put(g.source_subnet.value);
  w.put(g.fold_kinds);
  w.put(g.replicas);
}

Status<CodecError> decode(CompactReader& r, RegistryGroupSummary& out) {
  ZEV_TRY(r.get(out.name, "name"));
  ZEV_TRY(r.read_fixed(out.group_seed_fingerprint.bytes, "group_seed_fingerprint"));
  ZEV_TRY(r.get(out.source_subnet.value, "source_subnet"));
  ZEV_TRY(r.get(out.fold_kinds, "fold_kinds"));
  ZEV_TRY(r.get(out.replicas, "replicas"));
  return {};
}

Result<RegistryGroupSummary, CodecError> decode_aggregator_reply(CompactReader& r) {
  RegistryGroupSummary g;
  ZEV_TRY(decode(r, g));
  return g;
}

// The one place that decides whether a kind carries text; encode, decode and debug all ask it,
// which keeps them in step. A new Kind counts as carrying text unless it is excluded here.
bool AggregatorRegistryError::has_text() const {
  return kind != Kind::SpawnNotSupported && kind != Kind::ScaleNotSupported && kind != Kind::Unauthorized;
}

std::string AggregatorRegistryError::debug() const {
  std::string out = kRegistryErrorNames[static_cast<size_t>(kind)];
  if (has_text()) out += "(" + debug_quote(text) + ")";
  return out;
}

void encode(CompactWriter& w, const AggregatorRegistryError& e) {
  w.put_enum(e.kind);
  // Text set on a kind without text is not sent, so such a value does not compare equal after a
  // round trip.
  if (e.has_text()) w.put(e.text);
}

Status<CodecError> decode(CompactReader& r, AggregatorRegistryError& out) {
  ZEV_TRY(r.get_enum(out.kind, kRegistryErrorVariants, "error"));
  // Clears what a reused out may still hold; otherwise a kind without text would keep the old
  // string and compare unequal to a fresh one. The kind has to be read before this point because
  // has_text() depends on it.
  out.text.clear();
  if (out.has_text()) ZEV_TRY(r.get(out.text, "error"));
  return {};
}

void encode(CompactWriter& w, const RegistryRequest& q) {
  // List has no fields and matches no branch below, so its whole encoding is this index.
  w.write_variant(static_cast<uint32_t>(q.body.index()));
  if (const auto* s = std::get_if<RegistryRequest::Spawn>(&q.body)) {
    w.put(s->template_name);
    w.put(s->name);
    w.put(s->replica_count);
  } else if (const auto* u = std::get_if<RegistryRequest::Unregister>(&q.body)) {
    w.put(u->name);
  } else if (const auto* c = std::get_if<RegistryRequest::Scale>(&q.body)) {
    // Scale sends the name before the template, Spawn the template before the name. Both are
    // strings, so a swapped order would still decode and silently exchange them.
    w.put(c->name);
    w.put(c->template_name);
    w.put(c->replica_count);
  }
}

// Each case fills a local and assigns out.body only once all its fields are read, so a failed
// decode leaves out unchanged.
Status<CodecError> decode(CompactReader& r, RegistryRequest& out) {
  ZEV_TRY_ASSIGN(uint32_t index, r.read_variant("request"));
  switch (index) {
    case 0:
      out.body = RegistryRequest::List{};
      return {};
    case 1: {
      RegistryRequest::Spawn s;
      ZEV_TRY(r.get(s.template_name, "template"));
      ZEV_TRY(r.get(s.name, "name"));
      ZEV_TRY(r.get(s.replica_count, "replica_count"));
      out.body = std::move(s);
      return {};
    }
    case 2: {
      RegistryRequest::Unregister u;
      ZEV_TRY(r.get(u.name, "name"));
      out.body = std::move(u);
      return {};
    }
    case 3: {
      RegistryRequest::Scale s;
      ZEV_TRY(r.get(s.name, "name"));
      ZEV_TRY(r.get(s.template_name, "template"));
      ZEV_TRY(r.get(s.replica_count, "replica_count"));
      out.body = std::move(s);
      return {};
    }
    default:
      // Stops the build when the count constant is changed, a reminder to bring the cases above in
      // line. At run time an index of 4 or more ends here as a Deserialize error.
      static_assert(kRequestVariants == 4);
      return err(CompactReader::error(CodecErrorKind::Deserialize, "request"));
  }
}

std::string RegistryResponse::debug() const {
  // One overload per alternative of body: std::visit does not compile if an alternative has no
  // overload that accepts it.
  struct Show {
    std::string operator()(const Groups& g) const {
      return "Groups(" + debug_list(g.groups, [](const RegistryGroupSummary& s) { return s.debug(); }) + ")";
    }
    std::string operator()(const Spawned& s) const { return "Spawned(" + s.group.debug() + ")"; }
    std::string operator()(const Unregistered& u) const {
      return std::string("Unregistered { existed: ") + (u.existed ? "true" : "false") + " }";
    }
    std::string operator()(const Scaled& s) const { return "Scaled(" + s.group.debug() + ")"; }
    std::string operator()(const AggregatorRegistryError& e) const { return "Error(" + e.debug() + ")"; }
  };
  return std::visit(Show{}, body);
}

void encode(CompactWriter& w, const RegistryResponse& q) {
  w.write_variant(static_cast<uint32_t>(q.body.index()));
  struct Put {
    // A reference, so the overloads append to the caller's writer, right after the variant index.
    CompactWriter& w;
    void operator()(const RegistryResponse::Groups& g) const { w.put(g.groups); }
    void operator()(const RegistryResponse::Spawned& s) const { w.put(s.group); }
    void operator()(const RegistryResponse::Unregistered& u) const { w.put(u.existed); }
    void operator()(const RegistryResponse::Scaled& s) const { w.put(s.group); }
    void operator()(const AggregatorRegistryError& e) const { w.put(e); }
  };
  std::visit(Put{w}, q.body);
}

Status<CodecError> decode(CompactReader& r, RegistryResponse& out) {
  ZEV_TRY_ASSIGN(uint32_t index, r.read_variant("response"));
  switch (index) {
    case 0: {
      RegistryResponse::Groups g;
      ZEV_TRY_ASSIGN(size_t n, r.read_length("groups"));
      // Grows as groups arrive: a false count reserves nothing.
      for (size_t i = 0; i < n; ++i) {
        auto group = decode_aggregator_reply(r);
        // Context is added from the inside out: a failure in the third group first gets "[2]",
        // then "groups". The groups already read are dropped with the local g, and out.body keeps
        // its old value.
        if (!group.ok()) {
          CodecError e = std::move(group).error();
          e.add_outer_field("[" + std::to_string(i) + "]");
          e.add_outer_field("groups");
          return err(std::move(e));
        }
        g.groups.push_back(std::move(group).value());
      }
      out.body = std::move(g);
      return {};
    }
    case 1: {
      RegistryResponse::Spawned s;
      ZEV_TRY(r.get(s.group, "spawned"));
      out.body = std::move(s);
      return {};
    }
    case 2: {
      RegistryResponse::Unregistered u;
      ZEV_TRY(r.get(u.existed, "existed"));
      out.body = u;
      return {};
    }
    case 3: {
      RegistryResponse::Scaled s;
      ZEV_TRY(r.get(s.group, "scaled"));
      out.body = std::move(s);
      return {};
    }
    case 4: {
      AggregatorRegistryError e;
      // This decode labels its own reads "error", so no field name is given here.
      ZEV_TRY(decode(r, e));
      out.body = std::move(e);
      return {};
    }
    default:
      static_assert(kResponseVariants == 5);
      return err(CompactReader::error(CodecErrorKind::Deserialize, "response"));
  }
}

}  // namespace zev
