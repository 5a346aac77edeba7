/*
 * Folds capability tags one at a time into a running summary: a flag tag can only turn its field
 * on, while a size tag replaces the earlier number.
 */
#include "core/redaduduv/blob_storage_tags.h"

#include <charconv>

namespace zev {

uint64_t read_blob_tag_number(std::string_view value) {
  // from_chars takes no plus sign, so one is dropped; "++5" then fails the digit check.
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return 0;
  for (char c : value) {
    if (c < '0' || c > '9') return 0;
  }
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // 18446744073709551616 passes the digit check but exceeds u64, so ec is set.
  if (ec != std::errc() || end != value.data() + value.size()) return 0;
  return n;
}

void apply_blob_storage_tag(const CapabilityTag& tag, BlobStorageTags& out) {
  if (const auto* flag = tag.get<NamespacedTag>()) {
    if (flag->ns != TagNamespace::Redaduduv) return;
    if (flag->name == "blob.storage") out.storage = true;
    if (flag->name == "blob.overflow") out.overflow = true;
  } else if (const auto* kv = tag.get<KeyValueTag>()) {
    if (kv->ns != TagNamespace::Redaduduv) return;
    // An unreadable later value still overwrites: "500" then "5x" leaves 0.
    if (kv->key == "blob.disk_free_gb") out.disk_free_gb = read_blob_tag_number(kv->value);
    if (kv->key == "blob.disk_total_gb") out.disk_total_gb = read_blob_tag_number(kv->value);
  }
}

}  // namespace zev
