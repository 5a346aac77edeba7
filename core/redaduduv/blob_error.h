// The one error type of every blob operation: references, the chunk store,
// transfers and fetches.
#pragma once

#include <cstdint>
#include <string>

#include "platform/bytes.h"

namespace zev {

class BlobError {
 public:
  // The order is the kinds' numbering.
  enum class Kind : uint8_t {
    HashMismatch,
    SchemeNotSupported,
    NotFound,
    Backend,
    Cancelled,
    VersionNotSupported,
    Decode,
    AdapterNotConfigured,
    AdapterNotRegistered,
    Unauthorized,
    ChunkTooShort,
  };

  static BlobError hash_mismatch(const ByteArray<32>& expected, const ByteArray<32>& got);
  static BlobError scheme_not_supported(std::string text);
  static BlobError not_found(std::string text);
  static BlobError backend(std::string text);
  static BlobError cancelled();
  static BlobError version_not_supported(uint8_t version);
  static BlobError decode(std::string text);
  static BlobError adapter_not_configured();
  static BlobError adapter_not_registered(std::string adapter_id);
  static BlobError unauthorized(std::string text);
  static BlobError chunk_too_short(const ByteArray<32>& chunk, uint64_t start, uint64_t end, uint64_t returned);

  Kind kind() const { return kind_; }
  bool is(Kind k) const { return kind_ == k; }

  // HashMismatch: expected and got. ChunkTooShort: the chunk in expected().
  const ByteArray<32>& expected() const { return expected_; }
  const ByteArray<32>& got() const { return got_; }
  // SchemeNotSupported, NotFound, Backend, Decode, Unauthorized; the adapter
  // id of AdapterNotRegistered.
  const std::string& text() const { return text_; }
  uint8_t version() const { return version_; }
  uint64_t start() const { return start_; }
  uint64_t end() const { return end_; }
  uint64_t returned() const { return returned_; }

  std::string message() const;

  friend bool operator==(const BlobError&, const BlobError&) = default;

 private:
  explicit BlobError(Kind k) : kind_(k) {}

  Kind kind_;
  ByteArray<32> expected_{};
  ByteArray<32> got_{};
  std::string text_;
  uint8_t version_ = 0;
  uint64_t start_ = 0;
  uint64_t end_ = 0;
  uint64_t returned_ = 0;
};

// 64 lowercase hexadecimal digits: how hashes appear in texts, URIs and
// chunk channel names.
std::string hash_hex(const ByteArray<32>& hash);

}  // namespace zev
