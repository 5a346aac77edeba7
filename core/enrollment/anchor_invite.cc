/*
 * Writes and reads one invite record field by field. encode and decode walk the same fields in the
 * same order, so a change to one needs the matching change in the other. decode stops at the first
 * field that does not fit and names it in the error. It does not look at whether the nonce has
 * expired.
 */
#include "core/enrollment/anchor_invite.h"

#include "platform/le_codec.h"
#include "platform/utf8.h"

namespace zev {

namespace {

constexpr std::string_view kAnchorInviteMagic = "RMI1";

AnchorInviteError anchor_invite_malformed(std::string_view reason) {
  return AnchorInviteError{std::string(reason)};
}

}  // namespace

std::string AnchorInviteError::message() const { return "malformed invite token: " + reason; }

Bytes AnchorInvite::encode() const {
  Bytes out;
  // A 10-byte rendezvous makes a record of 64 + 10 = 74 bytes, written without regrowing the
  // buffer.
  out.reserve(kFixedSize + rendezvous.size());
  LeWriter w(out);
  w.write_fixed(as_bytes(kAnchorInviteMagic));
  w.write_fixed(root);
  w.write_fixed(nonce);
  w.write_u64(nonce_expires_at);
  w.write_u32(static_cast<uint32_t>(rendezvous.size()));
  w.write_fixed(as_bytes(rendezvous));
  return out;
}

Result<AnchorInvite, AnchorInviteError> AnchorInvite::decode(ByteSpan bytes) {
  LeReader r(bytes);
  auto magic = r.read_bytes(4, "magic");
  if (!magic.ok()) return err(anchor_invite_malformed("truncated"));
  // The version is part of the magic, so a record with another ending is refused before its fields
  // are read.
  if (as_chars(*magic) != kAnchorInviteMagic) {
    return err(anchor_invite_malformed("bad magic or version"));
  }
  AnchorInvite inv;
  if (!r.read_fixed(inv.root, "root").ok()) return err(anchor_invite_malformed("truncated root"));
  if (!r.read_fixed(inv.nonce, "nonce").ok()) {
    return err(anchor_invite_malformed("truncated nonce"));
  }
  auto expires = r.read_u64("nonce_expires_at");
  if (!expires.ok()) return err(anchor_invite_malformed("truncated expiry"));
  inv.nonce_expires_at = *expires;
  auto rendezvous = r.read_string_u32("rendezvous");
  if (!rendezvous.ok()) return err(anchor_invite_malformed("bad rendezvous"));
  inv.rendezvous = std::move(rendezvous).value();
  if (!r.finish().ok()) return err(anchor_invite_malformed("trailing bytes"));
  return inv;
}

}  // namespace zev
