#include "adapters/mcp/forward/forwarding_store.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "adapters/mcp/json_text.h"
#include "core/capabilities/strict_json.h"
#include "platform/debug_quote.h"
#include "platform/durable_write.h"
#include "platform/file_checks.h"
#include "platform/utf8.h"

namespace zev::mcp {

namespace {

constexpr uint32_t kSchemaVersion = 1;

bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_|~`").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_cookie_header(std::string_view h) { return h == "cookie" || h == "set-cookie"; }

// A failed rule of a grant, as a loaded file reports it.
struct RuleError {
  enum class Kind : uint8_t { InvalidName, HopByHop, CookieNotAcknowledged, AnyProvider, Sensitive };
  Kind kind;
  std::string name;

  std::string message() const {
    switch (kind) {
      case Kind::InvalidName:
        return "header " + debug_quote(name) + " is not a valid header name";
      case Kind::HopByHop:
        return "header " + debug_quote(name) + " is hop-by-hop and cannot be forwarded";
      case Kind::CookieNotAcknowledged:
        return "secret header " + debug_quote(name) + " needs the explicit cookie acknowledgement";
      case Kind::AnyProvider:
        return "secret ref " + debug_quote(name) + " allows any provider; secrets must be bound to specific providers";
      case Kind::Sensitive:
        return "header " + debug_quote(name) + " is security-sensitive and cannot be a plain header; use a secret";
    }
    return name;
  }
};

std::optional<RuleError> secret_rule_problem(const std::string& ref, const SecretPolicy& p) {
  auto header = normalize_header_name(p.header);
  if (!header.ok()) return RuleError{RuleError::Kind::InvalidName, p.header};
  if (is_hop_by_hop_header(*header)) return RuleError{RuleError::Kind::HopByHop, *header};
  if (is_cookie_header(*header) && !p.allow_cookie) return RuleError{RuleError::Kind::CookieNotAcknowledged, *header};
  if (p.allow.providers.kind == AllowedProviders::Kind::Any) return RuleError{RuleError::Kind::AnyProvider, ref};
  return std::nullopt;
}

std::optional<RuleError> plain_rule_problem(const std::string& name) {
  auto header = normalize_header_name(name);
  if (!header.ok()) return RuleError{RuleError::Kind::InvalidName, name};
  if (is_hop_by_hop_header(*header)) return RuleError{RuleError::Kind::HopByHop, *header};
  if (is_sensitive_header(*header)) return RuleError{RuleError::Kind::Sensitive, *header};
  return std::nullopt;
}

// ---- reading ----

using Members = std::vector<const JsonMember*>;

// The members of an object, refusing repeated and unknown keys.
Result<Members, std::string> object_members(const JsonValue& v, std::string_view what,
                                            std::initializer_list<std::string_view> known) {
  if (v.kind != JsonValue::Kind::Object) return err(json_invalid_type(v, what).message());
  Members out;
  for (const JsonMember& m : v.members) {
    if (std::find(known.begin(), known.end(), m.key) == known.end()) {
      return err("unknown field `" + m.key + "`");
    }
    for (const JsonMember* seen : out) {
      if (seen->key == m.key) return err("duplicate field `" + m.key + "`");
    }
    out.push_back(&m);
  }
  return out;
}

// A map keyed by free text: only repeats are refused.
Result<Members, std::string> map_members(const JsonValue& v) {
  if (v.kind != JsonValue::Kind::Object) return err(json_invalid_type(v, "a map").message());
  Members out;
  for (const JsonMember& m : v.members) {
    for (const JsonMember* seen : out) {
      if (seen->key == m.key) return err("duplicate key `" + m.key + "`");
    }
    out.push_back(&m);
  }
  return out;
}

Result<std::string, std::string> read_text(const JsonValue& v) {
  if (v.kind != JsonValue::Kind::String) return err(json_invalid_type(v, "a string").message());
  return v.text;
}

Result<std::vector<std::string>, std::string> read_texts(const JsonValue& v) {
  if (v.kind != JsonValue::Kind::Array) return err(json_invalid_type(v, "a sequence").message());
  std::vector<std::string> out;
  for (const JsonValue& item : v.items) {
    ZEV_TRY_ASSIGN(std::string s, read_text(item));
    out.push_back(std::move(s));
  }
  return out;
}

Result<AllowList, std::string> read_allow(const JsonValue& v) {
  ZEV_TRY_ASSIGN(Members members, object_members(v, "struct AllowList", {"providers", "capabilities"}));
  AllowList allow;
  for (const JsonMember* m : members) {
    if (m->key == "providers") {
      if (m->value.kind == JsonValue::Kind::String) {
        if (m->value.text != "any" && m->value.text != "*") {
          return err("expected \"any\" or a list of provider ids, got " + m->value.text);
        }
        allow.providers.kind = AllowedProviders::Kind::Any;
      } else {
        allow.providers.kind = AllowedProviders::Kind::List;
        ZEV_TRY_ASSIGN(allow.providers.ids, read_texts(m->value));
      }
    } else {
      ZEV_TRY_ASSIGN(allow.capabilities, read_texts(m->value));
    }
  }
  return allow;
}

Result<SecretPolicy, std::string> read_secret(const JsonValue& v) {
  ZEV_TRY_ASSIGN(Members members,
                 object_members(v, "struct SecretPolicy", {"header", "allow", "purpose", "allow_cookie"}));
  SecretPolicy p;
  bool has_header = false;
  for (const JsonMember* m : members) {
    if (m->key == "header") {
      ZEV_TRY_ASSIGN(p.header, read_text(m->value));
      has_header = true;
    } else if (m->key == "allow") {
      ZEV_TRY_ASSIGN(p.allow, read_allow(m->value));
    } else if (m->key == "purpose") {
      ZEV_TRY_ASSIGN(p.purpose, read_text(m->value));
    } else {
      if (m->value.kind != JsonValue::Kind::Bool) return err(json_invalid_type(m->value, "a boolean").message());
      p.allow_cookie = m->value.boolean;
    }
  }
  if (!has_header) return err(std::string("missing field `header`"));
  return p;
}

Result<ForwardingConfig, std::string> read_config(const JsonValue& v) {
  ZEV_TRY_ASSIGN(Members members,
                 object_members(v, "struct ForwardingConfig", {"enabled", "secrets", "plain_headers"}));
  ForwardingConfig config;
  for (const JsonMember* m : members) {
    if (m->key == "enabled") {
      if (m->value.kind != JsonValue::Kind::Bool) return err(json_invalid_type(m->value, "a boolean").message());
      config.enabled = m->value.boolean;
    } else if (m->key == "secrets") {
      ZEV_TRY_ASSIGN(Members secrets, map_members(m->value));
      for (const JsonMember* s : secrets) {
        ZEV_TRY_ASSIGN(SecretPolicy p, read_secret(s->value));
        config.secrets.emplace(s->key, std::move(p));
      }
    } else {
      ZEV_TRY_ASSIGN(Members plain, map_members(m->value));
      for (const JsonMember* h : plain) {
        ZEV_TRY_ASSIGN(Members inner, object_members(h->value, "struct PlainHeaderPolicy", {"allow"}));
        PlainHeaderPolicy p;
        for (const JsonMember* a : inner) {
          ZEV_TRY_ASSIGN(p.allow, read_allow(a->value));
        }
        config.plain_headers.emplace(h->key, std::move(p));
      }
    }
  }
  return config;
}

// ---- writing ----

void indent(std::string& out, int level) {
  out += '\n';
  out.append(static_cast<size_t>(level) * 2, ' ');
}

void write_string(std::string& out, const std::string& s) {
  // Every text here came through the strict reader or the command line, and
  // is UTF-8; a text that is not still gets a JSON string.
  if (!append_json(out, json_string(s)).ok()) out += "\"\"";
}

void write_texts(std::string& out, const std::vector<std::string>& items, int level) {
  if (items.empty()) {
    out += "[]";
    return;
  }
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    indent(out, level + 1);
    write_string(out, items[i]);
  }
  indent(out, level);
  out += ']';
}

void write_allow(std::string& out, const AllowList& allow, int level) {
  out += '{';
  indent(out, level + 1);
  out += "\"providers\": ";
  if (allow.providers.kind == AllowedProviders::Kind::Any) {
    out += "\"any\"";
  } else {
    write_texts(out, allow.providers.ids, level + 1);
  }
  out += ',';
  indent(out, level + 1);
  out += "\"capabilities\": ";
  write_texts(out, allow.capabilities, level + 1);
  indent(out, level);
  out += '}';
}

template <class Map, class WriteValue>
void write_map(std::string& out, const Map& map, int level, WriteValue write_value) {
  if (map.empty()) {
    out += "{}";
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& [key, value] : map) {
    if (!first) out += ',';
    first = false;
    indent(out, level + 1);
    write_string(out, key);
    out += ": ";
    write_value(value, level + 1);
  }
  indent(out, level);
  out += '}';
}

ForwardingError io_error(const std::string& path, std::string text) {
  return {ForwardingError::Kind::Io, path, std::move(text)};
}

}  // namespace

Result<std::string, std::string> normalize_header_name(std::string_view name) {
  std::string_view t = trim_unicode(name);
  if (t.empty()) return err(std::string("empty header name"));
  if (t.size() > kMaxHeaderNameBytes) {
    return err("header name is " + std::to_string(t.size()) + " bytes, over the " +
               std::to_string(kMaxHeaderNameBytes) + "-byte limit");
  }
  std::string out;
  out.reserve(t.size());
  for (char c : t) {
    const auto u = static_cast<unsigned char>(c);
    if (!is_token_char(u)) return err("header name " + debug_quote(t) + " contains an invalid character");
    out += static_cast<char>(u >= 'A' && u <= 'Z' ? u + ('a' - 'A') : u);
  }
  return out;
}

bool is_hop_by_hop_header(std::string_view h) {
  static constexpr std::array<std::string_view, 6> kFixed = {"te", "trailer", "upgrade", "connection", "keep-alive",
                                                             "transfer-encoding"};
  if (std::find(kFixed.begin(), kFixed.end(), h) != kFixed.end()) return true;
  return h.size() >= 6 && h.starts_with("proxy-");
}

bool is_sensitive_header(std::string_view h) {
  static constexpr std::array<std::string_view, 7> kExact = {"cookie", "set-cookie", "authorization",
                                                             "proxy-authorization", "authentication",
                                                             "x-auth-key", "x-functions-key"};
  static constexpr std::array<std::string_view, 13> kWithin = {
      "apikey", "api-key", "api_key", "auth-token", "auth_token", "access-token", "access_token",
      "session-token", "session_token", "security-token", "secret", "password", "passwd"};
  if (std::find(kExact.begin(), kExact.end(), h) != kExact.end()) return true;
  return std::any_of(kWithin.begin(), kWithin.end(), [&](std::string_view w) { return h.find(w) != h.npos; });
}

std::optional<std::string> secret_ref_problem(std::string_view ref) {
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (ref.empty()) return "empty";
  if (ref.size() > kMaxSecretRefBytes) return "too long (max 64)";
  if (!lower_or_digit(ref.front())) return "must start with a lowercase letter or digit";
  for (char c : ref) {
    if (!lower_or_digit(c) && c != '.' && c != '_' && c != '-') return "only lowercase [a-z0-9._-] allowed";
  }
  return std::nullopt;
}

std::string ForwardingError::message() const {
  switch (kind) {
    case Kind::Io:
      return "forwarding store I/O error at " + subject + ": " + reason;
    case Kind::Corrupt:
      return "forwarding store at " + subject + " is corrupt: " + reason;
    case Kind::InvalidRef:
      return "invalid secret ref name " + debug_quote(subject) + ": " + reason;
    case Kind::NotForwardable:
      return "header " + debug_quote(subject) + " cannot be forwarded: " + reason;
    case Kind::CookieOverride:
      return "configuring " + debug_quote(subject) + " requires the explicit cookie override";
    case Kind::AnyProvider:
      return "secret ref " + debug_quote(subject) + " allows any provider; secrets must be bound to specific providers";
    case Kind::HeaderName:
      return reason;
    case Kind::Untrusted:
      return "forwarding store at " + subject + " is not trusted: " + reason +
             "; its grants are not used or written back. Check them, then make it a file of your own that only you "
             "can write (`chmod 600 " +
             subject + "`), or remove it";
  }
  return reason;
}

Status<ForwardingError> ForwardingConfig::set_secret(const std::string& ref, std::string_view header, AllowList allow,
                                                     std::optional<std::string> purpose, bool force) {
  if (auto problem = secret_ref_problem(ref)) return err(ForwardingError{ForwardingError::Kind::InvalidRef, ref, *problem});
  auto normalized = normalize_header_name(header);
  if (!normalized.ok()) return err(ForwardingError{ForwardingError::Kind::HeaderName, "", normalized.error()});
  SecretPolicy policy{*normalized, std::move(allow), std::move(purpose), force && is_cookie_header(*normalized)};
  if (auto rule = secret_rule_problem(ref, policy)) {
    using K = RuleError::Kind;
    switch (rule->kind) {
      case K::InvalidName:
        return err(ForwardingError{ForwardingError::Kind::NotForwardable, *normalized, "not a valid header name"});
      case K::HopByHop:
        return err(ForwardingError{ForwardingError::Kind::NotForwardable, *normalized,
                                   "hop-by-hop headers are never forwarded"});
      case K::CookieNotAcknowledged:
        return err(ForwardingError{ForwardingError::Kind::CookieOverride, *normalized, ""});
      case K::AnyProvider:
        return err(ForwardingError{ForwardingError::Kind::AnyProvider, ref, ""});
      case K::Sensitive:  // plain headers only
        break;
    }
  }
  secrets.insert_or_assign(ref, std::move(policy));
  return {};
}

bool ForwardingConfig::remove_secret(const std::string& ref) { return secrets.erase(ref) > 0; }

std::string encode_forwarding_file(const ForwardingConfig& config) {
  std::string out = "{";
  indent(out, 1);
  out += "\"schema_version\": " + std::to_string(kSchemaVersion) + ",";
  indent(out, 1);
  out += "\"forwarding\": {";
  indent(out, 2);
  out += config.enabled ? "\"enabled\": true," : "\"enabled\": false,";
  indent(out, 2);
  out += "\"secrets\": ";
  write_map(out, config.secrets, 2, [&](const SecretPolicy& p, int level) {
    out += '{';
    indent(out, level + 1);
    out += "\"header\": ";
    write_string(out, p.header);
    out += ',';
    indent(out, level + 1);
    out += "\"allow\": ";
    write_allow(out, p.allow, level + 1);
    if (p.purpose) {
      out += ',';
      indent(out, level + 1);
      out += "\"purpose\": ";
      write_string(out, *p.purpose);
    }
    if (p.allow_cookie) {
      out += ',';
      indent(out, level + 1);
      out += "\"allow_cookie\": true";
    }
    indent(out, level);
    out += '}';
  });
  out += ',';
  indent(out, 2);
  out += "\"plain_headers\": ";
  write_map(out, config.plain_headers, 2, [&](const PlainHeaderPolicy& p, int level) {
    out += '{';
    indent(out, level + 1);
    out += "\"allow\": ";
    write_allow(out, p.allow, level + 1);
    indent(out, level);
    out += '}';
  });
  indent(out, 1);
  out += '}';
  indent(out, 0);
  out += '}';
  return out;
}

Result<ForwardingConfig, std::string> parse_forwarding_file(std::string_view text) {
  auto value = read_strict_json(text);
  if (!value.ok()) return err(value.error().message());
  ZEV_TRY_ASSIGN(Members members, object_members(*value, "struct ForwardingFile", {"schema_version", "forwarding"}));
  ForwardingConfig config;
  uint64_t version = kSchemaVersion;
  for (const JsonMember* m : members) {
    if (m->key == "schema_version") {
      if (m->value.kind != JsonValue::Kind::Unsigned || m->value.unsigned_value > UINT32_MAX) {
        return err(json_invalid_value(m->value, "u32").message());
      }
      version = m->value.unsigned_value;
    } else {
      ZEV_TRY_ASSIGN(config, read_config(m->value));
    }
  }
  if (version != kSchemaVersion) {
    return err("unsupported schema version " + std::to_string(version) + " (expected " +
               std::to_string(kSchemaVersion) + ")");
  }
  for (const auto& [ref, policy] : config.secrets) {
    if (auto problem = secret_ref_problem(ref)) return err("invalid secret ref name " + debug_quote(ref) + ": " + *problem);
    if (auto rule = secret_rule_problem(ref, policy)) return err(rule->message());
  }
  for (const auto& [name, policy] : config.plain_headers) {
    if (auto rule = plain_rule_problem(name)) return err(rule->message());
  }
  return config;
}

Result<FileLock, ForwardingError> ForwardingStore::lock(const std::string& path, FileOps& ops) {
  const std::string sidecar = lock_sidecar_path(path);
  const std::string dir = containing_directory(sidecar);
  if (dir != ".") {
    if (auto made = create_directories(ops, dir, 0777); !made.ok()) {
      return err(io_error(sidecar, made.error().message()));
    }
  }
  auto held = lock_sidecar(path, LockMode::Exclusive, LockWait::Block, ops);
  if (!held.ok()) return err(io_error(sidecar, held.error().message()));
  return std::move(*held);
}

Result<ForwardingStore, ForwardingError> ForwardingStore::load(const std::string& path, FileOps& ops) {
  ForwardingStore store{path, {}};
  auto fd = open_fd(ops, path, O_RDONLY | O_CLOEXEC);
  if (!fd.ok()) {
    if (fd.error().is(ENOENT)) return store;
    return err(io_error(path, errno_text(fd.error().code)));
  }
  auto st = ops.fstat(fd->get());
  if (!st.ok()) return err(io_error(path, errno_text(st.error().code)));
  if (auto why = untrusted_file_reason(*st)) return err(ForwardingError{ForwardingError::Kind::Untrusted, path, *why});
  auto bytes = read_all_capped(ops, fd->get(), kMaxForwardingStoreBytes);
  if (!bytes.ok() && bytes.error().is(EFBIG)) {
    return err(io_error(path, "it is over the " + std::to_string(kMaxForwardingStoreBytes) +
                                  "-byte limit of a forwarding store"));
  }
  if (!bytes.ok()) return err(io_error(path, errno_text(bytes.error().code)));
  auto config = parse_forwarding_file(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!config.ok()) return err(ForwardingError{ForwardingError::Kind::Corrupt, path, config.error()});
  store.config = std::move(*config);
  return store;
}

Status<ForwardingError> ForwardingStore::save(FileOps& ops) const {
  const std::string text = encode_forwarding_file(config);
  DurableWriteOptions options;
  options.mode = 0600;
  options.create_parents = true;
  DurableWriteOutcome outcome = durable_write_file(path, as_bytes(text), options, ops);
  // A rename that landed but whose directory flush failed still counts: the
  // new file is in place, as a reader sees it.
  if (!outcome.landed()) {
    return err(io_error(path, outcome.error ? outcome.error->message() : std::string("write failed")));
  }
  return {};
}

}  // namespace zev::mcp
