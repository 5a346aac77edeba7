/*
 * Generates, names, encodes and loads the file that keeps an org's root key. Loading passes the
 * permission check, the TOML parse, the seed decoding and the comparison with the stored org id,
 * in that order, and yields a keypair only when all four succeed. Seed text is wiped along the
 * way, as soon as each copy has served.
 */
#include "cli/org_key_file.h"

#include <toml++/toml.h>

#include "cli/identity_file.h"
#include "cli/parsers.h"
#include "platform/hex.h"
#include "platform/random.h"

namespace zev {

OrgKeyFile::~OrgKeyFile() { wipe_text(seed_hex); }

// The org id is derived from the same seed that is stored, which is the match load_org_key_file
// checks for.
OrgKeyFile OrgKeyFile::of(Ed25519SeedSpan seed, std::optional<std::string> note) {
  OrgKeyFile f;
  f.org_id_hex = hex_encode(OrgKeypair::from_seed(seed).org_id());
  f.seed_hex = hex_encode(seed);
  f.created_at = utc_now_rfc3339();
  f.note = std::move(note);
  return f;
}

SecretBuffer OrgKeyFile::encode() const {
  return encode_secret_toml({{"org_id_hex", org_id_hex}, {"seed_hex", seed_hex}, {"created_at", created_at}}, note);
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
    // Moves one required string out of the table: it copies the value, then wipes the parser's
    // copy. A missing key or a non-string value yields false.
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
      // The && chain stops at the first failure, so with org_id_hex missing the seed was never
      // taken and still sits in the table.
      if (toml::value<std::string>* seed = t["seed_hex"].as_string()) wipe_text(seed->get());
      return err(invalid);
    }
  } catch (const toml::parse_error&) {
    return err(invalid);
  }
  ZEV_TRY_ASSIGN(const SecretBytes<kEd25519SeedSize> seed, decode_key_file_seed(prefix, file.seed_hex));
  OrgKeypair key = OrgKeypair::from_seed(seed.span());
  // Catches a file whose id or seed was changed alone.
  if (!equal_ignoring_ascii_case(hex_encode(key.org_id()), file.org_id_hex)) {
    return err(cli_error(prefix + ": org_id_hex does not match the key derived from seed_hex", kExitUsage));
  }
  return key;
}

}  // namespace zev
