/*
 * Writes and reads a fold envelope: header fields, one of three bodies, then the signature. The
 * field labels serve the reader's errors and are not written, so each put function and its get
 * counterpart must keep the same fields in the same order and widths. When encoding, the
 * alternative held in the envelope picks the body layout; when decoding, the caller names it.
 * signed_bytes and encode share put_fields, so what is signed is exactly what precedes the
 * signature in the encoded form.
 */
#include "core/capabilities/fold_records.h"

namespace zev {

namespace {

void put_addr(CompactWriter& w, const SocketAddr& a) {
  // The variant goes first because it tells the reader how many address bytes follow: 16 after 1,
  // 4 after 0. An IPv4 address takes only the first four bytes of `ip`.
  if (a.is_v6()) {
    w.write_variant(1);
    w.write_fixed(ByteSpan(a.ip.data(), 16));
  } else {
    w.write_variant(0);
    w.write_fixed(ByteSpan(a.ip.data(), 4));
  }
  w.write_u16(a.port);
}

Result<SocketAddr, CodecError> get_addr(CompactReader& r) {
  ZEV_TRY_ASSIGN(uint32_t v, r.read_variant("reflex_addr"));
  if (v == 0) {
    ZEV_TRY_ASSIGN(auto ip, r.read_array<4>("reflex_addr"));
    ZEV_TRY_ASSIGN(uint16_t port, r.read_u16("reflex_addr"));
    return SocketAddr::v4(ip, port);
  }
  if (v == 1) {
    ZEV_TRY_ASSIGN(auto ip, r.read_array<16>("reflex_addr"));
    ZEV_TRY_ASSIGN(uint16_t port, r.read_u16("reflex_addr"));
    return SocketAddr::v6(ip, port);
  }
  // Any other variant is an error, as the length of the address, and so the place of the port,
  // would be unknown.
  return err(CompactReader::error(CodecErrorKind::Deserialize, "reflex_addr"));
}

void put_body(CompactWriter& w, const CapabilityBody& b) {
  w.write_u64(b.key_word);
  w.put(b.tags);
  // The flag is written even when the part is absent; the reader needs it to know whether the next
  // bytes are hardware fields or the entry kind.
  w.write_option_tag(b.hardware.has_value());
  if (b.hardware) {
    w.put(b.hardware->gpu_vendor);
    w.write_u8(b.hardware->gpu_flag);
    w.put(b.hardware->memory_gb);
    w.put(b.hardware->vram_gb);
  }
  w.write_variant(b.entry_kind);
  w.put(b.region);
  w.put(b.aux_word);
  w.write_option_tag(b.reflex_addr.has_value());
  if (b.reflex_addr) put_addr(w, *b.reflex_addr);
  w.put(b.allowed_nodes);
  w.put(b.allowed_subnets);
  w.put(b.allowed_groups);
  w.write_length(b.metadata.size());
  for (const auto& [k, v] : b.metadata) {
    w.write_string(k);
    w.write_string(v);
  }
}

// Fills `b` field by field, so after an error it may be half filled; decode moves its local body
// into the envelope only on success.
Status<CodecError> get_body(CompactReader& r, CapabilityBody& b) {
  ZEV_TRY(r.get(b.key_word, "key_word"));
  ZEV_TRY(r.get(b.tags, "tags"));
  ZEV_TRY_ASSIGN(bool hw, r.read_option_tag("hardware"));
  if (hw) {
    // Read into a local first, so b.hardware is set only once all four fields have been read.
    HardwareBody h;
    ZEV_TRY(r.get(h.gpu_vendor, "hardware.gpu_vendor"));
    ZEV_TRY(r.get(h.gpu_flag, "hardware.gpu_flag"));
    ZEV_TRY(r.get(h.memory_gb, "hardware.memory_gb"));
    ZEV_TRY(r.get(h.vram_gb, "hardware.vram_gb"));
    b.hardware = std::move(h);
  }
  ZEV_TRY_ASSIGN(uint32_t kind, r.read_variant("entry_kind"));
  // Tested before the cast to one byte: 256 would otherwise narrow to 0 and pass as a valid kind.
  if (kind > 3) return err(CompactReader::error(CodecErrorKind::Deserialize, "entry_kind"));
  b.entry_kind = static_cast<uint8_t>(kind);
  ZEV_TRY(r.get(b.region, "region"));
  ZEV_TRY(r.get(b.aux_word, "aux_word"));
  ZEV_TRY_ASSIGN(bool addr, r.read_option_tag("reflex_addr"));
  if (addr) {
    ZEV_TRY_ASSIGN(b.reflex_addr, get_addr(r));
  }
  ZEV_TRY(r.get(b.allowed_nodes, "allowed_nodes"));
  ZEV_TRY(r.get(b.allowed_subnets, "allowed_subnets"));
  ZEV_TRY(r.get(b.allowed_groups, "allowed_groups"));
  ZEV_TRY_ASSIGN(size_t n, r.read_length("metadata"));
  for (size_t i = 0; i < n; ++i) {
    ZEV_TRY_ASSIGN(std::string k, r.read_string("metadata"));
    ZEV_TRY_ASSIGN(std::string v, r.read_string("metadata"));
    // A key that occurs twice keeps its last value: the pairs a=1, a=2 leave one entry, a=2. `n`
    // therefore counts the pairs in the input, not the entries in the result.
    b.metadata.insert_or_assign(std::move(k), std::move(v));
  }
  return {};
}

void put_body(CompactWriter& w, const ResourceRecord& b) {
  w.write_u64(b.resource);
  // The state kind precedes its fields because it decides which follow: none for Free, holder and
  // until_us for Leased, holder and value for Held.
  w.write_variant(static_cast<uint32_t>(b.state.kind));
  switch (b.state.kind) {
    case ResourceState::Kind::Free: break;
    case ResourceState::Kind::Leased:
      w.write_u64(b.state.holder);
      w.write_u64(b.state.until_us);
      break;
    case ResourceState::Kind::Held:
      w.write_u64(b.state.holder);
      w.write_u64(b.state.value);
      break;
  }
}

Status<CodecError> get_body(CompactReader& r, ResourceRecord& b) {
  ZEV_TRY(r.get(b.resource, "resource"));
  ZEV_TRY(r.get_enum(b.state.kind, 3, "state"));
  // Fields that the kind does not carry are not read and keep what the record already had, which
  // for decode is a fresh record's defaults.
  if (b.state.kind == ResourceState::Kind::Leased) {
    ZEV_TRY(r.get(b.state.holder, "state.holder"));
    ZEV_TRY(r.get(b.state.until_us, "state.until_us"));
  } else if (b.state.kind == ResourceState::Kind::Held) {
    ZEV_TRY(r.get(b.state.holder, "state.holder"));
    ZEV_TRY(r.get(b.state.value, "state.value"));
  }
  return {};
}

void put_body(CompactWriter& w, const IslandRecord& b) {
  w.write_u64(b.island);
  w.put(b.ids);
  w.write_u64(b.owner);
  w.put(b.names);
  w.write_f32(b.weight);
  w.write_u32(b.count);
}

// The reads name no width, so each follows from the field's declared type, while put_body spells
// some widths out. Changing a field's type in the record means changing the matching write as
// well.
Status<CodecError> get_body(CompactReader& r, IslandRecord& b) {
  ZEV_TRY(r.get(b.island, "island"));
  ZEV_TRY(r.get(b.ids, "ids"));
  ZEV_TRY(r.get(b.owner, "owner"));
  ZEV_TRY(r.get(b.names, "names"));
  ZEV_TRY(r.get(b.weight, "weight"));
  ZEV_TRY(r.get(b.count, "count"));
  return {};
}

void put_fields(CompactWriter& w, const FoldEnvelope& e) {
  w.write_u16(e.kind);
  w.write_u64(e.opaque_word);
  w.write_u64(e.node_id);
  w.write_u64(e.generation);
  w.write_u64(e.timestamp_us);
  w.put(e.ttl_secs);
  w.write_u8(e.opaque_byte);
  // The overload is chosen by the alternative held in `body`, not by the `kind` written above.
  std::visit([&](const auto& body) { put_body(w, body); }, e.body);
}

}  // namespace

// The signature is left out, so the result is the same before and after the envelope is signed,
// and a decoded envelope can be rendered again to check it.
Bytes FoldEnvelope::signed_bytes() const {
  Bytes out;
  CompactWriter w(out);
  put_fields(w, *this);
  return out;
}

Bytes FoldEnvelope::encode() const {
  Bytes out;
  CompactWriter w(out);
  put_fields(w, *this);
  w.write_bytes(signature);
  return out;
}

Result<FoldEnvelope, CodecError> FoldEnvelope::decode(ByteSpan bytes, uint16_t body_kind) {
  CompactReader r(bytes);
  FoldEnvelope e;
  ZEV_TRY(r.get(e.kind, "kind"));
  ZEV_TRY(r.get(e.opaque_word, "opaque_word"));
  ZEV_TRY(r.get(e.node_id, "node_id"));
  ZEV_TRY(r.get(e.generation, "generation"));
  ZEV_TRY(r.get(e.timestamp_us, "timestamp_us"));
  ZEV_TRY(r.get(e.ttl_secs, "ttl_secs"));
  ZEV_TRY(r.get(e.opaque_byte, "opaque_byte"));
  // The layout comes from `body_kind`, the caller's argument, and not from the `kind` just read
  // into the envelope.
  switch (body_kind) {
    case kCapabilityFoldKind: {
      CapabilityBody b;
      ZEV_TRY(get_body(r, b));
      e.body = std::move(b);
      break;
    }
    case kResourceFoldKind: {
      ResourceRecord b;
      ZEV_TRY(get_body(r, b));
      e.body = std::move(b);
      break;
    }
    case kIslandFoldKind: {
      IslandRecord b;
      ZEV_TRY(get_body(r, b));
      e.body = std::move(b);
      break;
    }
    // Without a known layout the end of the body, where the signature starts, cannot be found, so
    // decoding stops here.
    default: return err(CompactReader::error(CodecErrorKind::Deserialize, "body"));
  }
  ZEV_TRY(r.get(e.signature, "signature"));
  return e;
}

}  // namespace zev
