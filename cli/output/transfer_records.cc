/*
 * Copies a transfer's status into a plain row, with the expected hash turned into hex text, then
 * writes that row out as an object with fixed keys.
 */
#include "cli/output/transfer_records.h"

#include "core/redaduduv/awaited_transfers.h"
#include "core/redaduduv/blob_error.h"

namespace zev {

TransferRow TransferRow::from(const TransferStatus& s) {
  return TransferRow{s.stream_id, s.holder, hash_hex(s.expected_hash), s.bytes_received, s.total_bytes};
}

OutValue TransferRow::record() const {
  OutValue row = OutValue::object();
  row.set("transfer_id", transfer_id);
  row.set("peer", peer);
  row.set("hash", hash);
  row.set("bytes_received", bytes_received);
  row.set_if("total_bytes", total_bytes);
  return row;
}

}  // namespace zev
