// The node side of the invite operations: the state an enrollment owner keeps
// for them, the per-offer side records beside the ledger, and the handler
// that answers each `invite_*` control request with one JSON reply.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/capabilities/strict_json.h"
#include "core/enrollment/enrollment_ledger.h"
#include "platform/clock.h"
#include "platform/file_ops.h"
#include "platform/result.h"

namespace zev {

// `<ledger dir>` with its extension replaced by "org" (or ".org" appended):
// beside the ledger, whose directory holds only the store's own files.
std::string org_dir_for(const std::string& ledger_dir);

struct InviteService {
  InviteService(EnrollmentLedger l, const std::string& org_dir, const Clock& c,
                FileOps& file_ops = default_file_ops())
      : ledger(std::move(l)),
        offers_dir(org_dir + "/offers"),
        relations_dir(org_dir + "/relations"),
        certs_dir(org_dir + "/certs"),
        clock(&c),
        ops(&file_ops) {}

  // Serialises every ledger call of the invite operations and redemptions.
  std::mutex ledger_mu;
  EnrollmentLedger ledger;
  std::string offers_dir;
  std::string relations_dir;
  std::string certs_dir;
  const Clock* clock;
  FileOps* ops;
  // "invite_create": set by the node that mints invites (its issuer and
  // endpoints live above this layer); absent, the operation is refused.
  std::function<Result<std::string, std::string>(InviteService&, const JsonValue& request)>
      create_invite;

  // Wall-clock unix seconds, 0 before 1970.
  uint64_t now_unix() const;
};

// Side files of the invite operations: read whole (at most 64 KiB; any
// problem reads as none), and published durably with directories 0700 and
// the file 0600 by unique temp, flush, rename and directory flush.
std::optional<Bytes> read_side_record(const std::string& path, FileOps& ops);
SysStatus publish_side_record(const std::string& path, ByteSpan bytes, FileOps& ops);

// The org an offer grants membership of. Every problem reads as none.
std::optional<EntityId> read_org_offer_record(const std::string& offers_dir, const OfferId& offer,
                                              FileOps& ops = default_file_ops());
// The marker decides whether the node alone may approve the offer.
SysStatus write_org_offer_record(const std::string& offers_dir, const OfferId& offer,
                                 const EntityId& org, FileOps& ops = default_file_ops());
// `<offer id>.json`; missing, unreadable or unparsable reads as none.
std::optional<JsonValue> read_ledger_json(const std::string& relations_dir, const OfferId& offer,
                                          FileOps& ops = default_file_ops());
SysStatus write_ledger_json(const std::string& relations_dir, const OfferId& offer,
                            const JsonValue& value, FileOps& ops = default_file_ops());

// One status row (compact JSON, keys sorted), or none when `filter` names
// another offer.
std::optional<std::string> offer_status_row(const OfferView& view,
                                            const std::optional<OfferId>& filter);

// Answers one invite operation with its reply object, or the refusal text.
Result<std::string, std::string> invite_ledger_task(InviteService& service, std::string_view op,
                                                    const JsonValue& request);

// The control operation of every `invite_*` request: its "op" (a missing or
// non-text member is the empty name) through invite_ledger_task; a refusal
// becomes {"error": text}.
std::string invite_operation_job(InviteService& service, std::string_view request);

// The memberships this node issued for one org id ("org") or subnet scope
// (any other kind: the scope or one inside it), from the ledger and the
// relation records: {"issued": [...], "unrecorded_offers": n}. Fails only on
// a ledger whose durability is uncertain.
Result<std::string, std::string> members_inventory_job(InviteService& service,
                                                       std::string_view kind,
                                                       std::string_view target);

}  // namespace zev
