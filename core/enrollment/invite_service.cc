/*
 * Answers JSON requests about invites by combining the offer ledger with small files kept per
 * offer. invite_operation_job parses a request, invite_ledger_task picks the handler by its "op",
 * and a failure comes back as an error object. Handlers shown here hold ledger_mu while they use
 * the ledger, so a claim is checked and decided under one lock. Org offers follow a separate path:
 * a plain approval is refused when an org record is found, and invite_org_approve needs a
 * certificate. members_inventory_job joins a ledger snapshot with the JSON relation records.
 */
#include "core/enrollment/invite_service.h"

#include <fcntl.h>

#include <algorithm>

#include "core/channels/token_chain.h"
#include "core/enrollment/invite_args.h"
#include "core/enrollment/org_credential_stash.h"
#include "platform/durable_write.h"
#include "platform/hex.h"
#include "platform/secure_bytes.h"
#include "platform/utf8.h"

namespace zev {

namespace {

// The cap passed when reading one side record, 64 KiB, which bounds the memory a single file can
// take.
constexpr size_t kMaxInviteSideRecord = 65536;

// A member of an object, or nothing; a non-string where text is expected
// counts as absent.
std::optional<std::string_view> string_member(const JsonValue& request, std::string_view key) {
  if (request.kind != JsonValue::Kind::Object) return std::nullopt;
  for (const auto& m : request.members) {
    if (m.key != key) continue;
    // The first member with this key settles the answer; a later one with the same key is not
    // looked at.
    if (m.value.kind != JsonValue::Kind::String) return std::nullopt;
    return std::string_view(m.value.text);
  }
  return std::nullopt;
}

Result<OfferId, std::string> offer_id_member(const JsonValue& request) {
  // A missing or non-string "offer_id" reaches the parser as empty text, so parse_offer_id decides
  // the outcome and words any error.
  return parse_offer_id(string_member(request, "offer_id").value_or(""));
}

std::string state_reply(const OfferId& offer, std::string_view state) {
  std::string out = "{\"offer_id\":";
  append_json_string(out, offer_id_text(offer));
  out += ",\"state\":";
  append_json_string(out, state);
  out += '}';
  return out;
}

// Lists the offers as rows, or the single offer named by "offer_id". Text that does not parse as
// an offer id fails the whole request, while a non-string value counts as absent and so lists
// everything.
Result<std::string, std::string> invite_status(InviteService& s, const JsonValue& request) {
  std::lock_guard lock(s.ledger_mu);
  auto views = s.ledger.offer_views();
  if (!views) return err(views.error().message());
  std::optional<OfferId> filter;
  if (auto text = string_member(request, "offer_id")) {
    ZEV_TRY_ASSIGN(filter, parse_offer_id(*text));
  }
  std::string out = "{\"offers\":[";
  bool any = false;
  for (const auto& view : *views) {
    auto row = offer_status_row(view, filter);
    if (!row) continue;
    if (any) out += ',';
    out += *row;
    any = true;
  }
  // An empty list is a valid answer only without a filter; asking for one offer that the ledger
  // does not list is an error.
  if (filter && !any) return err(std::string("unknown offer"));
  out += "]}";
  return out;
}

Result<std::string, std::string> invite_revoke(InviteService& s, const JsonValue& request) {
  ZEV_TRY_ASSIGN(const OfferId offer, offer_id_member(request));
  std::lock_guard lock(s.ledger_mu);
  auto done = s.ledger.revoke(offer, s.now_unix());
  if (!done) return err(done.error().message());
  return state_reply(offer, "revoked");
}

// Approves or denies the claim waiting on an offer. The caller names the subject as well as the
// offer, so the decision applies only if the waiting claim still comes from the device the caller
// meant.
Result<std::string, std::string> decide_offer(InviteService& s, const JsonValue& request,
                                              bool approve) {
  ZEV_TRY_ASSIGN(const OfferId offer, offer_id_member(request));
  // Only approval is turned away for org offers, because it needs a certificate from the org root;
  // denying one needs no signature and carries on below.
  if (approve && read_org_offer_record(s.offers_dir, offer, *s.ops)) {
    return err(std::string(
        "this invite offers an org membership, which only the org root can sign: approve it "
        "with `zev-edev org approve <offer> --subject <entity> --org-key <file>`"));
  }
  ZEV_TRY_ASSIGN(const EntityId subject,
                 parse_subject_id(string_member(request, "subject").value_or("")));
  // Held from here to the end, so the claim compared with the subject is the one that gets
  // approved or denied.
  std::lock_guard lock(s.ledger_mu);
  auto pending = s.ledger.pending_claim(offer);
  if (!pending) return err(pending.error().message());
  // Two layers: the outer result reports a ledger failure, and the inner optional is empty when
  // nothing is waiting.
  if (!*pending) return err(std::string("offer has no claim awaiting approval"));
  if (claim_device(**pending) != subject) {
    return err(std::string("the pending claim is from a different subject"));
  }
  const ClaimKey claim = **pending;
  const uint64_t now = s.now_unix();
  auto done = approve ? s.ledger.approve(offer, claim, now) : s.ledger.deny(offer, claim, now);
  if (!done) return err(done.error().message());
  return state_reply(offer, approve ? "approved" : "denied");
}

// Reports which org and which subject a certificate is needed for; invite_org_approve later checks
// the certificate against both values.
Result<std::string, std::string> invite_org_pending(InviteService& s, const JsonValue& request) {
  ZEV_TRY_ASSIGN(const OfferId offer, offer_id_member(request));
  auto org = read_org_offer_record(s.offers_dir, offer, *s.ops);
  if (!org) return err(std::string("that offer is not an org invite"));
  std::optional<ClaimKey> claim;
  {
    // The lock covers just the ledger read; the claim is copied out so the reply can be built
    // after release.
    std::lock_guard lock(s.ledger_mu);
    auto pending = s.ledger.pending_claim(offer);
    if (!pending) return err(pending.error().message());
    claim = *pending;
  }
  if (!claim) return err(std::string("offer has no claim awaiting approval"));
  std::string out = "{\"offer_id\":";
  append_json_string(out, offer_id_text(offer));
  out += ",\"org\":";
  append_json_string(out, hex_encode(org->span()));
  out += ",\"subject\":";
  append_json_string(out, hex_encode(claim_device(*claim).span()));
  out += '}';
  return out;
}

// Sets "approved_generation" in an existing relation record, keeping the
// members in key order.
void record_approved_generation(InviteService& s, const OfferId& offer, uint32_t generation) {
  // Without a readable JSON object there is nothing to update, and no new record is created.
  auto record = read_ledger_json(s.relations_dir, offer, *s.ops);
  if (!record || record->kind != JsonValue::Kind::Object) return;
  JsonValue value;
  value.kind = JsonValue::Kind::Unsigned;
  value.unsigned_value = generation;
  auto& members = record->members;
  // Removing an earlier value first makes a repeated approval replace the number instead of adding
  // a second member with the same key.
  std::erase_if(members, [](const JsonMember& m) { return m.key == "approved_generation"; });
  // Finds the first key that sorts after the new one; if there is none, this is end() and the
  // member is appended.
  auto at = std::find_if(members.begin(), members.end(),
                         [](const JsonMember& m) { return m.key > "approved_generation"; });
  members.insert(at, JsonMember{"approved_generation", std::move(value)});
  // The approval stands without it: the record only reports what was approved.
  (void)write_ledger_json(s.relations_dir, offer, *record, *s.ops);
}

// Approves an org offer with a certificate made elsewhere. The certificate must name the org the
// invite offers and the device whose claim is waiting, and it is stored before the ledger changes.
// An "audience" credential is optional and is stored the same way.
Result<std::string, std::string> invite_org_approve(InviteService& s, const JsonValue& request) {
  ZEV_TRY_ASSIGN(const OfferId offer, offer_id_member(request));
  ZEV_TRY_ASSIGN(const EntityId subject,
                 parse_subject_id(string_member(request, "subject").value_or("")));
  auto cert_bytes = hex_decode(string_member(request, "cert").value_or(""));
  // Bad hex and a wrong length get the same error, and both are refused before the bytes reach
  // decode.
  if (!cert_bytes || cert_bytes->size() != OrgMembershipCert::kSize) {
    return err(std::string("malformed membership certificate"));
  }
  const OrgMembershipCert cert = OrgMembershipCert::decode(*cert_bytes).value();
  auto org = read_org_offer_record(s.offers_dir, offer, *s.ops);
  if (!org) return err(std::string("that offer is not an org invite"));
  // Ties the certificate to this invite: a certificate for another org cannot complete the offer.
  if (EntityId(cert.org_id) != *org) {
    return err(std::string("the certificate is for a different org than the invite offers"));
  }

  std::lock_guard lock(s.ledger_mu);
  auto pending = s.ledger.pending_claim(offer);
  if (!pending) return err(pending.error().message());
  if (!*pending) return err(std::string("offer has no claim awaiting approval"));
  const ClaimKey claim = **pending;
  // Three identities must agree: the device that made the claim, the subject in the request and
  // the member named in the certificate.
  if (claim_device(claim) != subject || EntityId(cert.member_entity_id) != subject) {
    return err(std::string("the pending claim is from a different subject"));
  }
  std::optional<OwnerAudienceCredential> audience;
  if (auto text = string_member(request, "audience")) {
    auto bytes = hex_decode(*text);
    if (!bytes) return err(std::string("malformed org audience"));
    auto decoded = OwnerAudienceCredential::decode(*bytes);
    // The decoded bytes are wiped before the result is looked at, so the buffer is cleared on the
    // failure path too.
    secure_wipe(bytes->data(), bytes->size());
    if (!decoded) return err("org audience: " + decoded.error().message());
    audience = std::move(*decoded);
  }
  // Stored ahead of the approval, so an offer does not become approved while its certificate
  // failed to be kept. If a later step fails, the files already stored stay in place and this
  // function does not remove them.
  if (auto kept = stash_org_cert(s.certs_dir, claim, cert, *s.ops); !kept) {
    return err("keeping the certificate: " + kept.error());
  }
  if (audience) {
    if (auto kept = stash_org_audience(s.certs_dir, claim, cert.org_id, *audience, *s.ops); !kept) {
      return err("keeping the org audience: " + kept.error());
    }
  }
  // The ledger change comes after everything that must be on disk; from here on the approval
  // stands.
  if (auto done = s.ledger.approve(offer, claim, s.now_unix()); !done) {
    return err(done.error().message());
  }
  // Runs after the approval because it only updates the report that members_inventory_job reads,
  // and a failed write does not alter the reply.
  record_approved_generation(s, offer, cert.generation);

  // Members are written by hand in key order, so a new one belongs at its alphabetical place.
  std::string out = "{\"audience\":";
  out += audience ? "true" : "false";
  out += ",\"generation\":" + std::to_string(cert.generation);
  out += ",\"member\":";
  append_json_string(out, hex_encode(subject.span()));
  out += ",\"not_after\":" + std::to_string(cert.not_after);
  out += ",\"offer_id\":";
  append_json_string(out, offer_id_text(offer));
  out += ",\"org\":";
  append_json_string(out, hex_encode(cert.org_id));
  out += ",\"state\":\"approved\"}";
  return out;
}

}  // namespace

// Derives the org directory by replacing the extension of the last path component, or by appending
// when there is none. "/var/ledger.db" gives "/var/ledger.org", and "/var/.zev" gives
// "/var/.zev.org".
std::string org_dir_for(const std::string& ledger_dir) {
  const size_t slash = ledger_dir.rfind('/');
  const size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = ledger_dir.rfind('.');
  // A leading dot names a hidden file, not an extension.
  if (dot != std::string::npos && dot > name_start) return ledger_dir.substr(0, dot) + ".org";
  return ledger_dir + ".org";
}

// A failed open and a failed read both give nothing, so callers cannot tell a missing file from an
// unreadable one.
std::optional<Bytes> read_side_record(const std::string& path, FileOps& ops) {
  auto fd = open_fd(ops, path, O_RDONLY | O_CLOEXEC);
  if (!fd) return std::nullopt;
  auto bytes = read_all_capped(ops, fd->get(), kMaxInviteSideRecord);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

SysStatus publish_side_record(const std::string& path, ByteSpan bytes, FileOps& ops) {
  DurableWriteOptions options;
  // The file is limited to its owner, and so are any parent directories created on the way.
  options.mode = 0600;
  options.create_parents = true;
  options.parent_mode = 0700;
  DurableWriteOutcome out = durable_write_file(path, bytes, options, ops);
  // Success depends on published() alone; an error noted alongside a published file is not passed
  // on. EIO stands in when the write failed without giving a cause.
  if (out.published()) return {};
  return err(out.error.value_or(SysError{"write", path, EIO}));
}

uint64_t InviteService::now_unix() const { return unix_secs(clock->wall_now()); }

std::optional<EntityId> read_org_offer_record(const std::string& offers_dir, const OfferId& offer,
                                              FileOps& ops) {
  auto bytes = read_side_record(offers_dir + "/" + offer_id_text(offer), ops);
  if (!bytes) return std::nullopt;
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // Surrounding whitespace is tolerated, so a trailing newline does no harm, but what remains must
  // be hex for exactly 32 bytes, which is 64 digits.
  auto org = hex_decode_array<32>(trim_unicode(text));
  if (!org) return std::nullopt;
  return EntityId(*org);
}

SysStatus write_org_offer_record(const std::string& offers_dir, const OfferId& offer,
                                 const EntityId& org, FileOps& ops) {
  return publish_side_record(offers_dir + "/" + offer_id_text(offer),
                           as_bytes(hex_encode(org.span())), ops);
}

// Gives nothing both when the file cannot be read and when its text is not strict JSON;
// members_inventory_job counts either case as unrecorded.
std::optional<JsonValue> read_ledger_json(const std::string& relations_dir, const OfferId& offer,
                                          FileOps& ops) {
  auto bytes = read_side_record(relations_dir + "/" + offer_id_text(offer) + ".json", ops);
  if (!bytes) return std::nullopt;
  auto value = read_strict_json(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!value) return std::nullopt;
  return std::move(*value);
}

SysStatus write_ledger_json(const std::string& relations_dir, const OfferId& offer,
                            const JsonValue& value, FileOps& ops) {
  std::string text;
  append_json_value(text, value);
  return publish_side_record(relations_dir + "/" + offer_id_text(offer) + ".json", as_bytes(text),
                           ops);
}

// Builds one JSON row, or returns nothing when the filter names another offer, which lets
// invite_status detect an unknown offer by the absence of rows.
std::optional<std::string> offer_status_row(const OfferView& view,
                                            const std::optional<OfferId>& filter) {
  if (filter && *filter != view.offer_id) return std::nullopt;
  auto hex_or_null = [](std::string& out, const std::optional<EntityId>& id) {
    if (id) {
      append_json_string(out, hex_encode(id->span()));
    } else {
      out += "null";
    }
  };
  std::string out = "{\"approval\":";
  append_json_string(out, to_string(view.requires_approval ? ApprovalMode::RequireApproval
                                                           : ApprovalMode::Preauthorized));
  out += ",\"expires_at\":" + std::to_string(view.expires_at);
  out += ",\"intended_subject\":";
  hex_or_null(out, view.intended_subject);
  out += ",\"offer_id\":";
  append_json_string(out, offer_id_text(view.offer_id));
  out += ",\"receipt_id\":";
  // The receipt id is shown only once the offer is Issued; in other states the member is still
  // present but null, so rows keep the same shape.
  if (view.state == OfferView::State::Issued) {
    append_json_string(out, offer_id_text(view.receipt_id));
  } else {
    out += "null";
  }
  out += ",\"state\":";
  append_json_string(out, to_string(view.state));
  out += ",\"subject\":";
  hex_or_null(out, view.claim_device);
  out += '}';
  return out;
}

Result<std::string, std::string> invite_ledger_task(InviteService& service, std::string_view op,
                                                    const JsonValue& request) {
  // Creation goes through an optional callback, and a node without one refuses. ledger_mu is not
  // held at this point; the other operations take it inside their handlers.
  if (op == "invite_create") {
    if (!service.create_invite) return err(std::string("this node does not mint invites"));
    return service.create_invite(service, request);
  }
  if (op == "invite_status") return invite_status(service, request);
  if (op == "invite_revoke") return invite_revoke(service, request);
  if (op == "invite_approve") return decide_offer(service, request, true);
  if (op == "invite_deny") return decide_offer(service, request, false);
  if (op == "invite_org_pending") return invite_org_pending(service, request);
  if (op == "invite_org_approve") return invite_org_approve(service, request);
  return err(std::string("unknown invite operation"));
}

namespace {

// Returns a pointer into the object, so it is valid only while that object lives and its members
// are not changed. Null means the key is absent or the value is not an object.
const JsonValue* object_member(const JsonValue& object, std::string_view key) {
  if (object.kind != JsonValue::Kind::Object) return nullptr;
  for (const auto& m : object.members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

void append_member_or_null(std::string& out, const JsonValue* v) {
  if (v) {
    append_json_value(out, *v);
  } else {
    out += "null";
  }
}

// Decides whether a relation record belongs to the requested org or subnet. Kinds other than "org"
// are treated as a subnet query.
bool inventory_matches(const JsonValue& record, std::string_view kind, std::string_view target) {
  if (kind == "org") {
    const JsonValue* org = object_member(record, "org");
    return org && org->kind == JsonValue::Kind::String && org->text == target;
  }
  const JsonValue* subnet = object_member(record, "subnet");
  if (!subnet || subnet->kind != JsonValue::Kind::Object) return false;
  const JsonValue* scope = object_member(*subnet, "scope");
  if (!scope || scope->kind != JsonValue::Kind::String) return false;
  const std::string_view s = scope->text;
  // Matches the scope itself or one nested below it. The dot check keeps the prefix on a component
  // boundary: target "3.7" accepts "3.7" and "3.7.1" but not "3.70".
  return s == target || (s.size() > target.size() && s.starts_with(target) && s[target.size()] == '.');
}

// The inventory has its own state words: Ready is reported as "approved" and Revoked as
// "revoked_offer".
std::string_view inventory_state(OfferView::State state) {
  switch (state) {
    case OfferView::State::Offered: return "offered";
    case OfferView::State::PendingApproval: return "pending_approval";
    case OfferView::State::Ready: return "approved";
    case OfferView::State::Issued: return "issued";
    case OfferView::State::Revoked: return "revoked_offer";
    case OfferView::State::Denied: return "denied";
  }
  return "offered";
}

}  // namespace

std::string invite_operation_job(InviteService& service, std::string_view request) {
  JsonValue parsed;
  // Text that fails to parse leaves the default value, which has no "op", so the caller gets the
  // "unknown invite operation" error.
  if (auto v = read_strict_json(request)) parsed = std::move(*v);
  const std::string op(string_member(parsed, "op").value_or(""));
  auto reply = invite_ledger_task(service, op, parsed);
  if (reply) return std::move(*reply);
  std::string out = "{\"error\":";
  append_json_string(out, reply.error());
  out += '}';
  return out;
}

// Lists the offers whose relation record matches the target, joining ledger state with the stored
// record. The count of unrecorded offers spans the whole ledger, since an offer without a record
// cannot be matched to a target.
Result<std::string, std::string> members_inventory_job(InviteService& service,
                                                       std::string_view kind,
                                                       std::string_view target) {
  std::vector<OfferView> views;
  {
    // The lock is released before the loop, so file reads do not hold up the ledger. A record may
    // therefore be newer than the state listed beside it.
    std::lock_guard lock(service.ledger_mu);
    auto listed = service.ledger.offer_views();
    if (!listed) return err(listed.error().message());
    views = std::move(*listed);
  }
  std::string out = "{\"issued\":[";
  uint64_t unrecorded = 0;
  bool any = false;
  for (const auto& view : views) {
    auto record = read_ledger_json(service.relations_dir, view.offer_id, *service.ops);
    if (!record) {
      ++unrecorded;
      continue;
    }
    if (!inventory_matches(*record, kind, target)) continue;
    if (any) out += ',';
    any = true;
    out += "{\"approved_generation\":";
    append_member_or_null(out, object_member(*record, "approved_generation"));
    out += ",\"issued_at\":";
    // The receipt time is meaningful only for an Issued offer, so other states write null.
    out += view.state == OfferView::State::Issued ? std::to_string(view.receipt_issued_at) : "null";
    out += ",\"offer_id\":";
    append_json_string(out, offer_id_text(view.offer_id));
    out += ",\"relations\":";
    append_member_or_null(out, object_member(*record, "relations"));
    out += ",\"standalone\":";
    append_member_or_null(out, object_member(*record, "standalone"));
    out += ",\"state\":";
    append_json_string(out, inventory_state(view.state));
    out += ",\"subject\":";
    if (view.claim_device) {
      append_json_string(out, hex_encode(view.claim_device->span()));
    } else {
      out += "null";
    }
    out += ",\"subnet\":";
    append_member_or_null(out, object_member(*record, "subnet"));
    out += '}';
  }
  out += "],\"unrecorded_offers\":" + std::to_string(unrecorded) + "}";
  return out;
}

}  // namespace zev
