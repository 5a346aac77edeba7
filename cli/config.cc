/*
 * Reads a TOML file of command-line defaults and picks one named profile from it. Loading runs in
 * three steps: read the text, parse the whole document into a ProfileConfig, then select by name.
 * Type errors inside the document travel as a private exception that parse_config turns into a
 * CliError. The only shared state is one atomic flag, which must be set before a load that should
 * honour it.
 */
#include "cli/config.h"

#include <errno.h>

#include <atomic>
#include <map>
#include <toml++/toml.h>

#include "cli/identity_file.h"
#include "platform/user_dirs.h"

namespace zev {

namespace {

std::atomic<bool> g_insecure_config{false};

CliError load_error(const std::string& inner) { return cli_error("config load: " + inner, kExitInvalidData); }

// Thrown by the key readers on a value of the wrong type and caught in parse_config, so it never
// leaves this file's parsing step.
struct ParseFailure {};

// A missing key is nullopt, but a key of another type fails the whole load: `node_id = 7` is an
// error, not an unset field.
std::optional<std::string> text_key(const toml::table& t, std::string_view key) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return std::nullopt;
  const toml::value<std::string>* s = n->as_string();
  if (s == nullptr) throw ParseFailure{};
  return s->get();
}

// The text of a secret key, copied into wiped memory; the parser's own copy
// is wiped as well.
std::optional<SecretBuffer> secret_key(toml::table& t, std::string_view key) {
  toml::node* n = t.get(key);
  if (n == nullptr) return std::nullopt;
  toml::value<std::string>* s = n->as_string();
  if (s == nullptr) throw ParseFailure{};
  // A reference into the parsed tree, not a copy; the wipe below would otherwise miss the parser's
  // string. The copy into `out` has to come before the wipe.
  std::string& text = s->get();
  SecretBuffer out = SecretBuffer::copy_of(as_bytes(text));
  secure_wipe(text.data(), text.size());
  return out;
}

std::optional<uint64_t> unsigned_key(const toml::table& t, std::string_view key) {
  const toml::node* n = t.get(key);
  if (n == nullptr) return std::nullopt;
  const toml::value<int64_t>* i = n->as_integer();
  // TOML integers are signed 64-bit, so a negative is refused before the cast; -1 would otherwise
  // become 18446744073709551615.
  if (i == nullptr || i->get() < 0) throw ParseFailure{};
  return static_cast<uint64_t>(i->get());
}

// Keys not read here are ignored without an error. A new profile field needs a line here as well
// as in the copy constructor and operator==.
Profile profile_from(toml::node& node) {
  toml::table* t = node.as_table();
  if (t == nullptr) throw ParseFailure{};
  Profile p;
  p.endpoint = text_key(*t, "endpoint");
  p.identity = text_key(*t, "identity");
  p.vuvor = text_key(*t, "vuvor");
  p.default_timeout_ms = unsigned_key(*t, "default_timeout_ms");
  if (std::optional<uint64_t> v = unsigned_key(*t, "ice_signature_threshold")) {
    p.ice_signature_threshold = static_cast<size_t>(*v);
  }
  p.psk_hex = secret_key(*t, "psk_hex");
  p.node_addr = text_key(*t, "node_addr");
  p.node_pubkey = text_key(*t, "node_pubkey");
  p.node_id = text_key(*t, "node_id");
  p.bind = text_key(*t, "bind");
  p.relay = text_key(*t, "relay");
  return p;
}

struct ProfileConfig {
  std::optional<Profile> default_profile;
  std::map<std::string, Profile> profiles;
};

Result<ProfileConfig, CliError> parse_config(std::string_view text, std::string_view path) {
  // The parser's own diagnostic may quote the line holding the key; it is dropped.
  const CliError invalid =
      load_error("config file at " + std::string(path) + " is not valid TOML (kind: parse_error)");
  try {
    toml::table root = toml::parse(text);
    ProfileConfig cfg;
    if (toml::node* d = root.get("default")) cfg.default_profile = profile_from(*d);
    if (toml::node* ps = root.get("profiles")) {
      toml::table* t = ps->as_table();
      if (t == nullptr) return err(invalid);
      // Every profile is converted, not just the one asked for, so a mistyped value in one of them
      // fails the load for all.
      for (auto&& [name, node] : *t) cfg.profiles[std::string(name.str())] = profile_from(node);
    }
    return cfg;
  } catch (const toml::parse_error&) {
    return err(invalid);
  } catch (const ParseFailure&) {
    return err(invalid);
  }
}

Result<Profile, CliError> select(ProfileConfig cfg, std::string_view name) {
  // "default" never looks in the `profiles` table: an entry of that name there is parsed but
  // cannot be selected. With no top-level `default` table the result is an empty Profile, not an
  // error.
  if (name == "default") return cfg.default_profile ? std::move(*cfg.default_profile) : Profile{};
  auto it = cfg.profiles.find(std::string(name));
  if (it == cfg.profiles.end()) return err(cli_error("unknown profile `" + std::string(name) + "`", kExitUsage));
  return std::move(it->second);
}

}  // namespace

// Written out because the key is duplicated through an explicit clone(). A field missing from this
// list would silently be unset in copies.
Profile::Profile(const Profile& o)
    : endpoint(o.endpoint),
      identity(o.identity),
      vuvor(o.vuvor),
      default_timeout_ms(o.default_timeout_ms),
      ice_signature_threshold(o.ice_signature_threshold),
      psk_hex(o.psk_hex ? std::optional<SecretBuffer>(o.psk_hex->clone()) : std::nullopt),
      node_addr(o.node_addr),
      node_pubkey(o.node_pubkey),
      node_id(o.node_id),
      bind(o.bind),
      relay(o.relay) {}

Profile& Profile::operator=(const Profile& o) {
  // Copies into a temporary, which then binds to the move assignment; assigning `o` directly would
  // call this operator again without end. If the copy throws, the target is still unchanged.
  if (this != &o) *this = Profile(o);
  return *this;
}

bool Profile::operator==(const Profile& o) const {
  // Presence is compared first, so both keys exist by the time they are dereferenced; two absent
  // keys count as equal.
  const bool same_psk = psk_hex.has_value() == o.psk_hex.has_value() &&
                        (!psk_hex || bytes_equal_ct(psk_hex->span(), o.psk_hex->span()));
  return same_psk && endpoint == o.endpoint && identity == o.identity && vuvor == o.vuvor &&
         default_timeout_ms == o.default_timeout_ms && ice_signature_threshold == o.ice_signature_threshold &&
         node_addr == o.node_addr && node_pubkey == o.node_pubkey && node_id == o.node_id && bind == o.bind &&
         relay == o.relay;
}

bool Profile::sets_remote_defaults() const {
  // A key alone is enough for true, while `relay`, `endpoint` and `identity` do not count.
  return node_addr.has_value() || node_pubkey.has_value() || node_id.has_value() ||
         psk_hex.has_value() || bind.has_value();
}

void set_insecure_config_permissions(bool on) { g_insecure_config.store(on, std::memory_order_release); }

bool insecure_config_permissions() { return g_insecure_config.load(std::memory_order_acquire); }

std::optional<std::string> default_config_path() {
  Result<std::string, UserDirError> dir = user_config_directory();
  if (!dir.ok()) return std::nullopt;
  return *dir + "/zev-edev/config.toml";
}

Result<Profile, CliError> select_profile(std::string_view toml_text, std::string_view path_for_errors,
                                         std::string_view profile_name) {
  ZEV_TRY_ASSIGN(ProfileConfig cfg, parse_config(toml_text, path_for_errors));
  return select(std::move(cfg), profile_name);
}

Result<Profile, CliError> load_profile_config(std::string_view profile_name,
                                              const std::optional<std::string>& config_path) {
  const bool explicit_path = config_path.has_value();
  std::optional<std::string> path = explicit_path ? config_path : default_config_path();
  // With no path to try, the config counts as empty: "default" succeeds with nothing set, and any
  // other name is an unknown profile.
  if (!path) return select(ProfileConfig{}, profile_name);

  Result<SecretBuffer, SecretFileError> text = read_secret_text(*path, insecure_config_permissions());
  if (!text.ok()) {
    const SecretFileError& e = text.error();
    const bool not_found = e.kind == SecretFileError::Kind::Io && e.os_error == ENOENT;
    // Only the default path may be absent. A path the user gave must exist, and other I/O errors,
    // such as a denied read, are reported for either.
    if (not_found && !explicit_path) return select(ProfileConfig{}, profile_name);
    if (e.kind == SecretFileError::Kind::Io) {
      return err(load_error("config file at " + *path + ": " + e.error_text));
    }
    return err(load_error(e.message()));
  }
  return select_profile(as_chars(text->span()), *path, profile_name);
}

}  // namespace zev
