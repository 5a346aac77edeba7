/*
 * Prepares a wrapped server's tools for publication using plain functions that share no state and
 * do no I/O. Before the child runs, classify_credentials settles one status from the configuration
 * and the command. Once the listing is in, make_bridged_tools stamps that status on the records it
 * builds and names them through channel_id_of. check_pricing_keys comes last, because it compares
 * the price map with the wrapped names in those finished records.
 */
#include "adapters/mcp/wrap/tool_bridging.h"

#include <array>
#include <set>

#include "adapters/mcp/json_text.h"
#include "platform/keyed_hash.h"
#include "platform/utf8.h"

namespace zev::mcp {
namespace {

// Bytes outside a to z, including those of multi-byte UTF-8 characters, pass through unchanged,
// and the result does not depend on the locale.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool credentialed_name(std::string_view name) {
  static constexpr std::array<std::string_view, 14> kMarks = {
      "TOKEN", "SECRET", "PASSWORD", "PASSWD",  "CREDENTIAL", "APIKEY", "API_KEY",
      "ACCESS_KEY", "PRIVATE_KEY", "AUTH", "BEARER", "SESSION", "COOKIE", "KEY"};
  const std::string upper = ascii_upper(name);
  // A mark counts wherever it stands in the name: github_token becomes GITHUB_TOKEN and matches
  // TOKEN.
  for (std::string_view mark : kMarks) {
    if (upper.find(mark) != std::string::npos) return true;
  }
  return false;
}

// Decides whether a tool name can serve as its own channel id. Upper-case letters fail here, so
// such a name takes the hashed form in channel_id_of.
bool safe_channel_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxChannelIdBytes) return false;
  if (name.front() == '/' || name.back() == '/' || name.find("//") != std::string_view::npos) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '/' || c == '_';
    if (!ok) return false;
  }
  size_t start = 0;
  // The last segment ends at name.size(), which sets start one past it and stops the loop. For
  // "a/../b" the second segment is ".." and the name is refused, while "a..b" is a single segment
  // and passes.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view segment = name.substr(start, end - start);
    if (segment == "." || segment == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

std::string_view credential_status_text(CredentialStatus s) {
  switch (s) {
    case CredentialStatus::Credentialed:
      return "credentialed";
    case CredentialStatus::ExternalApi:
      return "external_api";
    case CredentialStatus::Unknown:
      return "unknown";
    case CredentialStatus::None:
      return "none";
  }
  // Reached only for a value outside the enumerators. Without a default label, a compiler can warn
  // when a new status has no case.
  return "unknown";
}

bool is_known_external_server(std::string_view text) {
  static constexpr std::array<std::string_view, 8> kServers = {
      "server-github", "server-gitlab", "server-slack", "server-brave-search",
      "server-google-maps", "server-sentry", "server-linear", "server-notion"};
  const std::string lower = ascii_lower(text);
  for (std::string_view s : kServers) {
    // A substring match, so a package path or a version suffix around the server name does no
    // harm.
    if (lower.find(s) != std::string::npos) return true;
  }
  return false;
}

Result<CredentialStatus, WrapError> classify_credentials(const WrapConfig& config, const ChildCommand& command) {
  // Comes before the override, so no override can get a priced configuration past a missing gate.
  if (!config.pricing.empty() && !config.payment_admission) {
    WrapError e = WrapError::of(WrapError::Kind::PricedWithoutGate);
    e.count = config.pricing.size();
    return err(std::move(e));
  }
  switch (config.credential_override) {
    case CredentialOverride::Credentialed:
      return CredentialStatus::Credentialed;
    case CredentialOverride::None:
      // Claiming no credentials lowers the status and needs force; the Credentialed override needs
      // no confirmation.
      if (!config.force) return err(WrapError::of(WrapError::Kind::Credential));
      return CredentialStatus::None;
    case CredentialOverride::Classify:
      break;
  }
  // Variable names outrank the command line: a child given GITHUB_TOKEN and started as
  // server-github is Credentialed, not ExternalApi.
  for (const auto& [name, value] : command.env) {
    if (credentialed_name(name)) return CredentialStatus::Credentialed;
  }
  if (is_known_external_server(command.program)) return CredentialStatus::ExternalApi;
  // A launcher may be the program, with the server's name among its arguments.
  for (const std::string& arg : command.args) {
    if (is_known_external_server(arg)) return CredentialStatus::ExternalApi;
  }
  // Finding no sign of credentials gives Unknown; None is returned only for the forced override.
  return CredentialStatus::Unknown;
}

std::string channel_id_of(std::string_view name) {
  if (safe_channel_name(name)) return std::string(name);
  // The hash covers the original name, so names that fold to the same text, such as "Get" and
  // "GET", normally still get different ids.
  SipHasher13 h(HashKey{0, 0});
  h.write(name.data(), name.size());
  // The tail byte is part of the hashed input, so dropping it would change the published ids.
  const unsigned char tail = 0xFF;
  h.write(&tail, 1);
  const uint32_t low = static_cast<uint32_t>(h.finish() & 0xFFFFFF);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // Six digits, highest first, with leading zeros kept: 0x00ab12 gives "00ab12". The shift must
  // stay signed, or the >= 0 test would never fail.
  for (int shift = 20; shift >= 0; shift -= 4) hex.push_back(kHex[(low >> shift) & 0xF]);

  std::string mapped;
  mapped.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    const char c = name[i];
    // Dots and slashes are fine in a name that is kept whole but become "_" here, so "A.b" folds
    // to "a_b".
    if (c >= 'A' && c <= 'Z') {
      mapped.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-') {
      mapped.push_back(c);
    } else {
      mapped.push_back('_');
    }
    // One "_" per character, however many bytes it has.
    const size_t len = utf8_sequence_length(name, i);
    // A length of 0 still advances one byte; otherwise the loop would never end.
    i += len == 0 ? 1 : len;
  }
  // Leaves room for "_" and the six digits: 200 - 7 = 193, so the id has at most 200 bytes. The
  // folded text is ASCII, so the cut cannot split a character.
  const size_t keep = kMaxChannelIdBytes - (hex.size() + 1);
  if (mapped.size() > keep) mapped.resize(keep);
  mapped.push_back('_');
  mapped += hex;
  return mapped;
}

// Gives one record per listed tool, in listing order; a name listed twice yields two records with
// the same id.
std::vector<BridgedTool> make_bridged_tools(const std::vector<ListedTool>& tools, const BridgeSettings& settings) {
  std::vector<BridgedTool> out;
  out.reserve(tools.size());
  const std::string version = settings.server_version.empty() ? "0" : settings.server_version;
  for (const ListedTool& t : tools) {
    BridgedTool b;
    b.wrapped_name = t.name;
    ToolRecord& r = b.record;
    r.tool_id = channel_id_of(t.name);
    r.name = t.title.value_or(t.name);
    r.version = version;
    r.description = t.description;
    // An input schema that cannot be written as text becomes an empty object, while an output
    // schema that fails the same way is left unset.
    r.input_schema = to_json_text(t.input_schema).value_or("{}");
    if (t.output_schema) {
      auto text = to_json_text(*t.output_schema);
      if (text.ok()) r.output_schema = std::move(text).value();
    }
    // Prices are looked up by the listed name, not by the channel id.
    if (auto p = settings.pricing.find(t.name); p != settings.pricing.end()) r.pricing_terms = p->second;
    // Reads r.tool_id through a reference, so the id must be set before the first use. For id
    // "echo" and field "visibility" it gives "tool::echo::visibility".
    auto key = [&](std::string_view field) {
      std::string k = "tool::";
      k += r.tool_id;
      k += "::";
      k += field;
      return k;
    };
    r.metadata[key("compat_tier")] = "mcp_bridge";
    r.metadata[key("credential_status")] = std::string(credential_status_text(settings.credential));
    r.metadata[key("substitutability")] = settings.substitutable ? "provider_equivalent" : "provider_local";
    r.metadata[key("visibility")] = "owner_only";
    r.metadata[key("invocation_scope")] = "same_root_identity";
    if (r.pricing_terms) r.metadata[key("pricing_terms")] = *r.pricing_terms;
    out.push_back(std::move(b));
  }
  return out;
}

Status<WrapError> check_pricing_keys(const std::map<std::string, std::string>& pricing,
                                     const std::vector<BridgedTool>& tools) {
  std::set<std::string> names;
  for (const BridgedTool& t : tools) names.insert(t.wrapped_name);
  std::vector<std::string> unknown;
  // Collects all unmatched keys instead of stopping at the first, so one message can list them
  // together, in the map's order.
  for (const auto& [key, terms] : pricing) {
    if (!names.contains(key)) unknown.push_back(key);
  }
  if (unknown.empty()) return {};
  WrapError e = WrapError::of(WrapError::Kind::UnknownPricingKeys);
  e.keys = std::move(unknown);
  return err(std::move(e));
}

}  // namespace zev::mcp
