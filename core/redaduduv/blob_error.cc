/*
 * Builds and prints the one error value that blob operations pass around. Each factory sets the
 * kind and fills the fields that kind needs, leaving the rest at their defaults, so two errors
 * built from the same arguments compare equal. message() switches on the kind and reads those
 * fields back, which means a factory and its case have to change together.
 */
#include "core/redaduduv/blob_error.h"

#include "platform/debug_quote.h"
#include "platform/hex.h"

namespace zev {

BlobError BlobError::hash_mismatch(const ByteArray<32>& expected, const ByteArray<32>& got) {
  BlobError e(Kind::HashMismatch);
  e.expected_ = expected;
  e.got_ = got;
  return e;
}

BlobError BlobError::scheme_not_supported(std::string text) {
  BlobError e(Kind::SchemeNotSupported);
  e.text_ = std::move(text);
  return e;
}

BlobError BlobError::not_found(std::string text) {
  BlobError e(Kind::NotFound);
  e.text_ = std::move(text);
  return e;
}

BlobError BlobError::backend(std::string text) {
  BlobError e(Kind::Backend);
  e.text_ = std::move(text);
  return e;
}

BlobError BlobError::cancelled() { return BlobError(Kind::Cancelled); }

BlobError BlobError::version_not_supported(uint8_t version) {
  BlobError e(Kind::VersionNotSupported);
  e.version_ = version;
  return e;
}

BlobError BlobError::decode(std::string text) {
  BlobError e(Kind::Decode);
  e.text_ = std::move(text);
  return e;
}

BlobError BlobError::adapter_not_configured() { return BlobError(Kind::AdapterNotConfigured); }

BlobError BlobError::adapter_not_registered(std::string adapter_id) {
  BlobError e(Kind::AdapterNotRegistered);
  // The id shares text_ with the free-text kinds, so text() returns it.
  e.text_ = std::move(adapter_id);
  return e;
}

BlobError BlobError::unauthorized(std::string text) {
  BlobError e(Kind::Unauthorized);
  e.text_ = std::move(text);
  return e;
}

BlobError BlobError::chunk_too_short(const ByteArray<32>& chunk, uint64_t start, uint64_t end, uint64_t returned) {
  BlobError e(Kind::ChunkTooShort);
  // The chunk's hash goes into expected_; got_ keeps its zero default, as no second hash is
  // involved.
  e.expected_ = chunk;
  e.start_ = start;
  e.end_ = end;
  e.returned_ = returned;
  return e;
}

// A holder's or a ref's words are escaped: the text is printed to terminals.
std::string BlobError::message() const {
  using std::to_string;
  // There is no default label, so a compiler can warn about a kind without a case; the return
  // after the switch covers values outside the enum.
  switch (kind_) {
    case Kind::HashMismatch:
      return "blob hash mismatch (expected " + hash_hex(expected_) + ", got " + hash_hex(got_) + ")";
    case Kind::SchemeNotSupported: return "blob scheme not supported: " + debug_escape(text_);
    case Kind::NotFound: return "blob not found: " + debug_escape(text_);
    case Kind::Backend: return "blob backend error: " + debug_escape(text_);
    case Kind::Cancelled: return "blob fetch cancelled";
    // The uint8_t is promoted to int, so version 2 prints as the digit 2 and not as a character.
    case Kind::VersionNotSupported: return "blob ref version " + to_string(version_) + " not supported";
    case Kind::Decode: return "blob ref decode failed: " + debug_escape(text_);
    case Kind::AdapterNotConfigured:
      return "blob adapter not configured: channel's HulvoFileConfig has no blob_adapter_id";
    case Kind::AdapterNotRegistered: return "blob adapter \"" + debug_escape(text_) + "\" not registered";
    case Kind::Unauthorized: return "blob op unauthorized: " + debug_escape(text_);
    // The range is half-open: start 0, end 100 and returned 60 mean that 100 bytes were asked for
    // and 60 came.
    case Kind::ChunkTooShort:
      return "blob chunk " + hash_hex(expected_) + " too short: requested bytes [" + to_string(start_) + ", " +
             to_string(end_) + "); backend returned " + to_string(returned_) + " bytes";
  }
  return "blob error";
}

std::string hash_hex(const ByteArray<32>& hash) { return hex_encode(hash); }

}  // namespace zev
