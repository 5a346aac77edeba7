#include "cli/org_key_file.h"

#include <toml++/toml.h>

#include <algorithm>

#include "cli/identity_file.h"
#include "cli/parsers.h"
#include "platform/hex.h"
#include "platform/panic.h"
#include "platform/random.h"

namespace zev {

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

OrgKeyFile::~OrgKeyFile() { wipe_text(seed_hex); }

OrgKeyFile OrgKeyFile::of(Ed25519SeedSpan seed, std::optional<std::string> note) {
  OrgKeyFile f;
  f.org_id_hex = hex_encode(OrgKeypair::from_seed(seed).org_id());
  f.seed_hex = hex_encode(seed);
  f.created_at = utc_now_rfc3339();
  f.note = std::move(note);
  return f;
}

SecretBuffer OrgKeyFile::encode() const {
  std::string text;
  text.reserve(256 + (note ? note->size() * 6 : 0));
  auto line = [&](std::string_view key, std::string_view value) {
    text += key;
    text += " = ";
    append_toml_string(text, value);
    text += '\n';
  };
  line("org_id_hex", org_id_hex);
  line("seed_hex", seed_hex);
  line("created_at", created_at);
  if (note) line("note", *note);
  SecretBuffer out = SecretBuffer::copy_of(as_bytes(text));
  wipe_text(text);
  return out;
}

SecretBytes<kEd25519SeedSize> generate_org_seed() {
  SecretBytes<kEd25519SeedSize> seed;
  random_bytes(seed.mutable_span(), "FATAL: org root seed getrandom failure ({}); aborting to avoid a weak key");
  return seed;
}

std::string default_org_key_file_name(const OrgId& org) {
  return "org-" + hex_encode(org).substr(0, 16) + ".toml";
}

Result<OrgKeypair, CliError> load_org_key_file(const std::string& path, bool insecure) {
  ZEV_TRY_ASSIGN(SecretBuffer text, check_secret_file_permissions(path, "org key file", insecure));
  const std::string prefix = "org key file " + path;
  // The parser's detail is left out: it may quote the seed.
  const CliError invalid = cli_error(prefix + " is not valid TOML (kind: parse_error)", kExitUsage);
  OrgKeyFile file;
  try {
    toml::table t = toml::parse(as_chars(text.span()));
    text.reset();
    auto take = [&](const char* key, std::string& into) {
      toml::value<std::string>* v = t[key].as_string();
      if (v == nullptr) return false;
      into = v->get();
      wipe_text(v->get());
      return true;
    };
    const bool complete =
        take("org_id_hex", file.org_id_hex) && take("seed_hex", file.seed_hex) && take("created_at", file.created_at);
    if (!complete) {
      if (toml::value<std::string>* seed = t["seed_hex"].as_string()) wipe_text(seed->get());
      return err(invalid);
    }
  } catch (const toml::parse_error&) {
    return err(invalid);
  }
  const std::string& seed_hex = file.seed_hex;
  const bool digits_ok =
      seed_hex.size() % 2 == 0 && std::all_of(seed_hex.begin(), seed_hex.end(), is_hex_digit);
  if (!digits_ok) return err(cli_error(prefix + " seed_hex is not valid hex (kind: bad_seed_encoding)", kExitUsage));
  if (seed_hex.size() != 2 * kEd25519SeedSize) {
    return err(cli_error(prefix + " seed must be 32 bytes (64 hex chars), got " + std::to_string(seed_hex.size() / 2) +
                             " (kind: bad_seed_length)",
                         kExitUsage));
  }
  SecretBytes<kEd25519SeedSize> seed;
  if (!hex_decode_into(seed_hex, seed.mutable_span()).ok()) bug("checked hex failed to decode");
  OrgKeypair key = OrgKeypair::from_seed(seed.span());
  if (!equal_ignoring_ascii_case(hex_encode(key.org_id()), file.org_id_hex)) {
    return err(cli_error(prefix + ": org_id_hex does not match the key derived from seed_hex", kExitUsage));
  }
  return key;
}

}  // namespace zev
