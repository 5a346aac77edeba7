/*
 * Renders a decoded invite as one compact JSON object, appended left to right to a single string.
 * Nothing sorts the members afterwards: the keys come out ordered because the calls run in that
 * order, so a new member has to be added at its alphabetical place. Optional parts of the invite
 * become null rather than disappearing, which keeps the set of keys constant.
 */
#include "core/enrollment/invite_summary.h"

#include "core/capabilities/strict_json.h"
#include "core/enrollment/invite_args.h"
#include "platform/hex.h"

namespace zev {

namespace {

// A length of 1 means only the opening brace is there, so the first key gets no comma and each
// later one does.
void summary_key(std::string& out, std::string_view name) {
  if (out.size() > 1) out += ',';
  append_json_string(out, name);
  out += ':';
}

void summary_text_or_null(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_json_string(out, *text);
  } else {
    out += "null";
  }
}

}  // namespace

std::string invite_summary_json(const InviteRecord& r, uint64_t now) {
  std::string out = "{";
  summary_key(out, "approval");
  append_json_string(out, to_string(r.approval));
  summary_key(out, "bearer");
  out += r.intended_subject ? "false" : "true";
  summary_key(out, "channel");
  if (r.channel_offer) {
    out += channel_summary_json(r.channel_offer->name, r.channel_offer->token_root,
                                r.channel_offer->rights);
  } else {
    out += "null";
  }
  summary_key(out, "created_at");
  out += std::to_string(r.issued_at);
  // The readable domain text goes under domain_name; the key trust_domain further down carries the
  // hex of trust_domain_id.
  summary_key(out, "domain_name");
  append_json_string(out, r.trust_domain);
  summary_key(out, "endpoint");
  summary_text_or_null(out, r.direct_endpoint);
  summary_key(out, "enrollment_key");
  append_json_string(out, hex_encode(r.responder_key));
  summary_key(out, "expired");
  // The end is exclusive: with expires_at 1000, a now of 999 gives false and 1000 gives true.
  out += now >= r.expires_at ? "true" : "false";
  summary_key(out, "expires_at");
  out += std::to_string(r.expires_at);
  summary_key(out, "intended_subject");
  summary_text_or_null(out, r.intended_subject ? std::optional(hex_encode(r.intended_subject->span()))
                                       : std::nullopt);
  summary_key(out, "issuer");
  append_json_string(out, hex_encode(r.issuer.span()));
  summary_key(out, "issuer_fingerprint");
  append_json_string(out, root_fingerprint(r.issuer));
  summary_key(out, "relations");
  out += '[';
  for (size_t i = 0; i < r.relations.size(); ++i) {
    if (i > 0) out += ',';
    append_json_string(out, relation_title(r.relations[i]));
  }
  out += ']';
  summary_key(out, "relay");
  summary_text_or_null(out, r.relay ? std::optional(r.relay->endpoint) : std::nullopt);
  summary_key(out, "signature");
  append_json_string(out, kInviteSignatureNote);
  summary_key(out, "subnet");
  if (r.subnet_offer) {
    // Written by hand because summary_key, seeing a longer string, would put a comma straight
    // after this inner brace.
    out += "{\"authority\":";
    append_json_string(out, hex_encode(r.subnet_offer->authority.span()));
    out += ",\"rights\":";
    append_json_string(out, render_route_flags(r.subnet_offer->rights));
    out += ",\"scope\":";
    append_json_string(out, r.subnet_offer->scope.to_string());
    out += '}';
  } else {
    out += "null";
  }
  summary_key(out, "trust_domain");
  append_json_string(out, hex_encode(r.trust_domain_id));
  out += '}';
  return out;
}

}  // namespace zev
