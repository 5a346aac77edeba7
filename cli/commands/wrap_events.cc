/*
 * Turns plain event data into OutValue objects ready for output. Each builder puts the "event"
 * name first and then adds its fields, using small helpers to format identifiers and string lists.
 * The builders keep no state and print nothing, so the caller decides when an event goes out.
 */
#include "cli/commands/wrap_events.h"

#include <algorithm>
#include <cstdio>

#include "platform/hex.h"

namespace zev {
namespace {

// Zero-padded to a fixed width: 42 becomes 0x000000000000002a. That is 2 + 16 characters, and the
// nineteenth byte holds the terminator.
std::string id_hex(uint64_t v) {
  char buf[19];
  std::snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(v));
  return buf;
}

OutValue text_list(const std::vector<std::string>& items) {
  OutValue list = OutValue::array();
  for (const std::string& s : items) list.push(OutValue(s));
  return list;
}

}  // namespace

OutValue wrapped_event(const WrappedEvent& e) {
  OutValue connection = OutValue::object();
  connection.set("bind", OutValue(e.connection.bind));
  connection.set("node_id", OutValue(id_hex(e.connection.node_id)));
  connection.set("node_pubkey", OutValue(hex_encode(e.connection.node_pubkey)));
  connection.set("origin_hash", OutValue(id_hex(e.connection.origin_hash)));
  OutValue v = OutValue::object();
  v.set("event", OutValue(std::string("wrapped")));
  v.set("connection", std::move(connection));
  v.set("name", OutValue(e.name));
  v.set("tools", text_list(e.tools));
  v.set("skipped", text_list(e.skipped));
  v.set("visibility", OutValue(std::string("owner_only")));
  v.set("scope", OutValue(std::string("same_root_identity")));
  OutValue allowed = OutValue::array();
  // Origins go out as numbers, unlike node_id and origin_hash above, which are hex text.
  for (uint64_t o : e.allowed_origins) allowed.push(OutValue(o));
  v.set("allowed_origins", std::move(allowed));
  // Without a root the key is left out, not set to null.
  if (e.delegation_root) v.set("delegation_root", OutValue(*e.delegation_root));
  return v;
}

OutValue tools_changed_event(std::vector<std::string> added, std::vector<std::string> removed) {
  std::sort(added.begin(), added.end());
  std::sort(removed.begin(), removed.end());
  OutValue v = OutValue::object();
  v.set("event", OutValue(std::string("tools_changed")));
  v.set("added", text_list(added));
  v.set("removed", text_list(removed));
  return v;
}

OutValue server_exited_event() {
  OutValue v = OutValue::object();
  v.set("event", OutValue(std::string("server_exited")));
  return v;
}

}  // namespace zev
