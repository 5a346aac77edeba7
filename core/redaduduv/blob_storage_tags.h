// What a node's capability tags say about the blob storage it offers:
// the redaduduv.blob.* flags and sizes operators set by hand.
#pragma once

#include <cstdint>
#include <span>

#include "core/capabilities/capability_tag.h"

namespace zev {

struct BlobStorageTags {
  uint64_t disk_total_gb = 0;  // redaduduv.blob.disk_total_gb=N
  uint64_t disk_free_gb = 0;   // redaduduv.blob.disk_free_gb=N
  bool storage = false;        // redaduduv.blob.storage
  bool overflow = false;       // redaduduv.blob.overflow
  friend bool operator==(const BlobStorageTags&, const BlobStorageTags&) = default;
};

// Only redaduduv tags count, names and keys compared exactly. A value that
// is not an unsigned decimal (an optional '+' allowed) within u64 reads as 0.
// Of two tags with one key, the later visited wins.
template <class Tags>
BlobStorageTags read_blob_storage_tags(const Tags& tags);

// A size value as the tags carry it.
uint64_t read_blob_tag_number(std::string_view value);

// Folds one tag into `out`.
void apply_blob_storage_tag(const CapabilityTag& tag, BlobStorageTags& out);

template <class Tags>
BlobStorageTags read_blob_storage_tags(const Tags& tags) {
  BlobStorageTags out;
  for (const CapabilityTag& tag : tags) apply_blob_storage_tag(tag, out);
  return out;
}

}  // namespace zev
