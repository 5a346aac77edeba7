/*
 * Turns a NodeReport into one line of JSON and back. Encoding builds a value tree record by record
 * and dumps it; decoding parses the text while watching for repeated members, then reads typed
 * fields through RecordView and answers with a message when one does not fit. Parts of free shape,
 * such as `subnet` and `org_state`, are kept as JSON text: they are parsed when written and dumped
 * again when read. Writer and reader must agree on which members may be missing or null.
 */
#include "core/control/node_report.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <set>

namespace zev {
namespace {

using nlohmann::json;

// Text from the parser is valid UTF-8; replacing keeps dump() from throwing
// whatever a caller put in a record.
std::string compact(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// Text that does not parse becomes null, so one bad fragment does not spoil the whole report. The
// reader takes such a null member as absent.
json tree_of(const JsonText& text) {
  json v = json::parse(text, nullptr, /*allow_exceptions=*/false);
  return v.is_discarded() ? json() : v;
}

// Leaves the member out when there is no value, instead of writing null. optional_text() reads
// both forms as empty.
template <class T>
void put_optional(json& o, const char* key, const std::optional<T>& v) {
  if (v) o[key] = *v;
}

// Absent values take two forms here: `endpoint`, `mapped_tcp` and `mapped_udp` are written as
// null, while the relay members, `subnet` and empty lists are left out. Consumers of the JSON can
// see the difference, though read_enrollment() accepts both for the optional texts.
json enrollment_tree(const EnrollmentReport& e) {
  json o = json::object();
  o["endpoint"] = e.endpoint ? json(*e.endpoint) : json();
  o["listen"] = e.listen;
  o["port_mapping"] = e.port_mapping;
  o["mapped_tcp"] = e.mapped_tcp ? json(*e.mapped_tcp) : json();
  o["mapped_udp"] = e.mapped_udp ? json(*e.mapped_udp) : json();
  o["enrollment_key"] = e.enrollment_key;
  o["issuer"] = e.issuer;
  o["issuer_fingerprint"] = e.issuer_fingerprint;
  o["domain_name"] = e.domain_name;
  put_optional(o, "relay", e.relay);
  put_optional(o, "relay_state", e.relay_state);
  put_optional(o, "relay_error", e.relay_error);
  put_optional(o, "relay_transport", e.relay_transport);
  if (!e.created.empty()) o["created"] = e.created;
  if (e.subnet) o["subnet"] = tree_of(*e.subnet);
  if (!e.channels.empty()) {
    json list = json::array();
    for (const auto& c : e.channels) list.push_back(tree_of(c));
    o["channels"] = std::move(list);
  }
  return o;
}

// `contact` is the one optional member written as null; the others are left out when absent.
json joined_tree(const JoinedReport& j) {
  json o = json::object();
  if (j.subnet) o["subnet"] = tree_of(*j.subnet);
  if (j.channel) o["channel"] = tree_of(*j.channel);
  o["issuer_fingerprint"] = j.issuer_fingerprint;
  o["domain_name"] = j.domain_name;
  o["contact"] = j.contact ? json(*j.contact) : json();
  put_optional(o, "relay", j.relay);
  o["attached"] = j.attached;
  put_optional(o, "path", j.path);
  put_optional(o, "detail", j.detail);
  return o;
}

// ---- reading ---------------------------------------------------------------

std::string found(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_unsigned: return "integer `" + compact(v) + "`";
    case json::value_t::number_integer: return "integer `" + compact(v) + "`";
    case json::value_t::number_float: return "floating point `" + compact(v) + "`";
    // The dumped string keeps its JSON quotes and escapes, so it needs no backticks of its own.
    case json::value_t::string: return "string " + compact(v);
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// A `pid` given as the string "7" yields: invalid type: string "7", expected u32. The field itself
// is not named.
std::string invalid_type(const json& v, std::string_view expected) {
  return "invalid type: " + found(v) + ", expected " + std::string(expected);
}

// One record's members, from an object or from an array of its fields in
// declaration order.
class RecordView {
 public:
  // The order of `fields` matters for the array form, where the value at index i belongs to
  // fields[i]. In the object form, members not listed are ignored. The view keeps a pointer to
  // `v`, which must outlive it.
  static Result<RecordView, std::string> of(const json& v, std::string_view name,
                                            std::vector<std::string_view> fields) {
    const std::string expected = "struct " + std::string(name);
    if (v.is_object()) return RecordView(&v, std::move(fields));
    if (v.is_array()) {
      // An array has no names to show which field is missing, so it must be complete: a NodeReport
      // needs exactly 13 elements, with null standing for an absent optional one.
      if (v.size() != fields.size()) {
        return err("invalid length " + std::to_string(v.size()) + ", expected " + expected + " with " +
                   std::to_string(fields.size()) + " elements");
      }
      return RecordView(&v, std::move(fields));
    }
    return err(invalid_type(v, expected));
  }

  // Null when the member is missing.
  const json* member(std::string_view field) const {
    if (v_->is_object()) {
      auto it = v_->find(std::string(field));
      return it == v_->end() ? nullptr : &*it;
    }
    // Array form: the position of the name in `fields_` is the index of the value. of() has
    // checked that both have the same length, so the index is in range.
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i] == field) return &(*v_)[i];
    }
    return nullptr;
  }

  // A missing member and a null one fail with different messages: the first as a missing field,
  // the second as an invalid type.
  Result<std::string, std::string> text(std::string_view field) const {
    const json* m = member(field);
    if (m == nullptr) return err("missing field `" + std::string(field) + "`");
    if (!m->is_string()) return err(invalid_type(*m, "a string"));
    return m->get<std::string>();
  }

  // Missing and null both mean no value, but a value of another type is still an error and is not
  // dropped.
  Result<std::optional<std::string>, std::string> optional_text(std::string_view field) const {
    const json* m = member(field);
    if (m == nullptr || m->is_null()) return std::optional<std::string>();
    if (!m->is_string()) return err(invalid_type(*m, "a string"));
    return std::optional<std::string>(m->get<std::string>());
  }

  // Reads an unsigned integer that must fit T. The parser marks only non-negative integer literals
  // as unsigned, so -1 and 1.0 are refused as an invalid type. For a uint32_t, 4294967295 passes
  // and 4294967296 is an invalid value.
  template <class T>
  Result<T, std::string> number(std::string_view field, std::string_view type_name) const {
    const json* m = member(field);
    if (m == nullptr) return err("missing field `" + std::string(field) + "`");
    if (!m->is_number_unsigned()) return err(invalid_type(*m, type_name));
    uint64_t n = m->get<uint64_t>();
    // Must come before the cast, which would silently wrap a value that is too large.
    if (n > std::numeric_limits<T>::max()) {
      return err("invalid value: integer `" + compact(*m) + "`, expected " + std::string(type_name));
    }
    return static_cast<T>(n);
  }

  Result<bool, std::string> boolean(std::string_view field) const {
    const json* m = member(field);
    if (m == nullptr) return err("missing field `" + std::string(field) + "`");
    if (!m->is_boolean()) return err(invalid_type(*m, "a boolean"));
    return m->get<bool>();
  }

  // Returns the member as newly dumped text, so the spacing and member order of the input are not
  // kept. Null counts as absent.
  std::optional<JsonText> any(std::string_view field) const {
    const json* m = member(field);
    if (m == nullptr || m->is_null()) return std::nullopt;
    return compact(*m);
  }

 private:
  // Private, so that a view exists only after of() has checked the shape that member() relies on.
  RecordView(const json* v, std::vector<std::string_view> fields) : v_(v), fields_(std::move(fields)) {}
  const json* v_;
  std::vector<std::string_view> fields_;
};

Result<EnrollmentReport, std::string> read_enrollment(const json& v) {
  // These names must stay in the order of the record's fields, since an array is read by position.
  // A new field has to be added here as well as in enrollment_tree().
  ZEV_TRY_ASSIGN(RecordView r,
                 RecordView::of(v, "EnrollmentReport",
                                {"endpoint", "listen", "port_mapping", "mapped_tcp", "mapped_udp",
                                 "enrollment_key", "issuer", "issuer_fingerprint", "domain_name",
                                 "relay", "relay_state", "relay_error", "relay_transport", "created",
                                 "subnet", "channels"}));
  EnrollmentReport e;
  ZEV_TRY_ASSIGN(e.endpoint, r.optional_text("endpoint"));
  ZEV_TRY_ASSIGN(e.listen, r.text("listen"));
  ZEV_TRY_ASSIGN(e.port_mapping, r.text("port_mapping"));
  ZEV_TRY_ASSIGN(e.mapped_tcp, r.optional_text("mapped_tcp"));
  ZEV_TRY_ASSIGN(e.mapped_udp, r.optional_text("mapped_udp"));
  ZEV_TRY_ASSIGN(e.enrollment_key, r.text("enrollment_key"));
  ZEV_TRY_ASSIGN(e.issuer, r.text("issuer"));
  ZEV_TRY_ASSIGN(e.issuer_fingerprint, r.text("issuer_fingerprint"));
  ZEV_TRY_ASSIGN(e.domain_name, r.text("domain_name"));
  ZEV_TRY_ASSIGN(e.relay, r.optional_text("relay"));
  ZEV_TRY_ASSIGN(e.relay_state, r.optional_text("relay_state"));
  ZEV_TRY_ASSIGN(e.relay_error, r.optional_text("relay_error"));
  ZEV_TRY_ASSIGN(e.relay_transport, r.optional_text("relay_transport"));
  // A missing list stays empty, but null is refused here, unlike for the optional texts. The
  // writer fits this by leaving an empty list out.
  if (const json* created = r.member("created")) {
    if (!created->is_array()) return err(invalid_type(*created, "a sequence"));
    for (const json& item : *created) {
      if (!item.is_string()) return err(invalid_type(item, "a string"));
      e.created.push_back(item.get<std::string>());
    }
  }
  e.subnet = r.any("subnet");
  if (const json* channels = r.member("channels")) {
    if (!channels->is_array()) return err(invalid_type(*channels, "a sequence"));
    // Items are kept whatever their type; a null item becomes the text "null" and is not skipped.
    for (const json& item : *channels) e.channels.push_back(compact(item));
  }
  return e;
}

// `subnet` and `channel` are taken as they come, without a check of their content; the remaining
// members are checked for their type.
Result<JoinedReport, std::string> read_joined(const json& v) {
  ZEV_TRY_ASSIGN(RecordView r,
                 RecordView::of(v, "JoinedReport",
                                {"subnet", "channel", "issuer_fingerprint", "domain_name", "contact",
                                 "relay", "attached", "path", "detail"}));
  JoinedReport j;
  j.subnet = r.any("subnet");
  j.channel = r.any("channel");
  ZEV_TRY_ASSIGN(j.issuer_fingerprint, r.text("issuer_fingerprint"));
  ZEV_TRY_ASSIGN(j.domain_name, r.text("domain_name"));
  ZEV_TRY_ASSIGN(j.contact, r.optional_text("contact"));
  ZEV_TRY_ASSIGN(j.relay, r.optional_text("relay"));
  ZEV_TRY_ASSIGN(j.attached, r.boolean("attached"));
  ZEV_TRY_ASSIGN(j.path, r.optional_text("path"));
  ZEV_TRY_ASSIGN(j.detail, r.optional_text("detail"));
  return j;
}

// Fields are read in a fixed order, so a report with several bad fields is refused with the
// message for the first of them.
Result<NodeReport, std::string> read_node(const json& v) {
  ZEV_TRY_ASSIGN(RecordView r,
                 RecordView::of(v, "NodeReport",
                                {"incarnation", "pid", "node_id", "entity_id", "public_key", "bind",
                                 "psk_source", "trust_domain", "started_at", "enrollment", "joined",
                                 "org", "org_state"}));
  NodeReport n;
  ZEV_TRY_ASSIGN(n.incarnation, r.text("incarnation"));
  ZEV_TRY_ASSIGN(n.pid, r.number<uint32_t>("pid", "u32"));
  ZEV_TRY_ASSIGN(n.node_id, r.text("node_id"));
  ZEV_TRY_ASSIGN(n.entity_id, r.text("entity_id"));
  ZEV_TRY_ASSIGN(n.public_key, r.text("public_key"));
  ZEV_TRY_ASSIGN(n.bind, r.text("bind"));
  ZEV_TRY_ASSIGN(n.psk_source, r.text("psk_source"));
  ZEV_TRY_ASSIGN(n.trust_domain, r.text("trust_domain"));
  ZEV_TRY_ASSIGN(n.started_at, r.number<uint64_t>("started_at", "u64"));
  // Null or missing means that the node has no enrollment part. Any other value must be a complete
  // record, or the whole report is refused.
  if (const json* e = r.member("enrollment"); e != nullptr && !e->is_null()) {
    ZEV_TRY_ASSIGN(EnrollmentReport report, read_enrollment(*e));
    n.enrollment = std::move(report);
  }
  if (const json* j = r.member("joined"); j != nullptr && !j->is_null()) {
    ZEV_TRY_ASSIGN(JoinedReport report, read_joined(*j));
    n.joined = std::move(report);
  }
  ZEV_TRY_ASSIGN(n.org, r.optional_text("org"));
  n.org_state = r.any("org_state");
  return n;
}

}  // namespace

// Members without a condition are the ones that read_node() requires, so leaving one out would
// make the report unreadable to decode_json().
std::string NodeReport::encode_json() const {
  json o = json::object();
  o["incarnation"] = incarnation;
  o["pid"] = pid;
  o["node_id"] = node_id;
  o["entity_id"] = entity_id;
  o["public_key"] = public_key;
  o["bind"] = bind;
  o["psk_source"] = psk_source;
  o["trust_domain"] = trust_domain;
  o["started_at"] = started_at;
  if (enrollment) o["enrollment"] = enrollment_tree(*enrollment);
  if (joined) o["joined"] = joined_tree(*joined);
  put_optional(o, "org", org);
  if (org_state) o["org_state"] = tree_of(*org_state);
  // Bytes that are not valid UTF-8 come out as the replacement character, so such text does not
  // survive a round trip unchanged.
  return compact(o);
}

Result<NodeReport, std::string> NodeReport::decode_json(std::string_view text) {
  // A value tree keeps the last of a repeated member; note repeats while
  // parsing so that they refuse the report instead.
  std::optional<std::string> repeated;
  // A stack with one set of names for each object still open, so names are compared only within
  // their own object: {"a":{"a":1}} passes, while {"a":1,"a":2} is refused. This covers the nested
  // free-form parts too.
  std::vector<std::set<std::string>> open_objects;
  json::parser_callback_t note = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: open_objects.emplace_back(); break;
      case json::parse_event_t::object_end: open_objects.pop_back(); break;
      case json::parse_event_t::key:
        // insert() reports false for a name already seen. Only the first repeat is kept for the
        // message.
        if (!open_objects.back().insert(parsed.get<std::string>()).second && !repeated) {
          repeated = parsed.get<std::string>();
        }
        break;
      default: break;
    }
    // Returning false would drop the value from the tree; the callback only watches.
    return true;
  };
  json v;
  try {
    // This parse throws on bad syntax, so that the parser's message can be passed on to the
    // caller.
    v = json::parse(text, note);
  } catch (const json::exception& e) {
    return err(std::string(e.what()));
  }
  // Checked only after the parse has succeeded, so a syntax error is reported ahead of a repeated
  // member.
  if (repeated) return err("duplicate field `" + *repeated + "`");
  return read_node(v);
}

}  // namespace zev
