/*
 * Turns transfer requests and reply headers into compact bytes and back, with a leading variant
 * that decides what follows.
 */
#include "core/redaduduv/transfer_frames.h"

namespace zev {

Bytes BlobTransferRequest::encode() const {
  Bytes out;
  out.reserve(33);
  CompactWriter w(out);
  w.write_variant(0);
  w.write_fixed(hash);
  return out;
}

Result<BlobTransferRequest, CodecError> BlobTransferRequest::decode(ByteSpan event) {
  CompactReader r(event);
  ZEV_TRY_ASSIGN(uint32_t variant, r.read_variant("variant"));
  // Refused before the hash is read, so another message's bytes are never taken for one.
  if (variant != 0) return err(CompactReader::error(CodecErrorKind::Deserialize, "variant"));
  BlobTransferRequest req;
  ZEV_TRY(r.read_fixed(req.hash, "hash"));
  return req;
}

Bytes TransferHeader::encode() const {
  Bytes out;
  CompactWriter w(out);
  w.write_variant(static_cast<uint32_t>(kind));
  // A NotFound's total_len is not written, so decode gives it back as 0.
  if (kind == Kind::Start) w.write_u64(total_len);
  return out;
}

Result<TransferHeader, CodecError> TransferHeader::decode(ByteSpan event) {
  CompactReader r(event);
  ZEV_TRY_ASSIGN(uint32_t variant, r.read_variant("variant"));
  // Returns before any length is read, since NotFound carries none.
  if (variant == 1) return not_found();
  if (variant != 0) return err(CompactReader::error(CodecErrorKind::Deserialize, "variant"));
  ZEV_TRY_ASSIGN(uint64_t total, r.read_u64("total_len"));
  return start(total);
}

}  // namespace zev
