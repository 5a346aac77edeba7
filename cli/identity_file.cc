#include "cli/identity_file.h"

#include <toml++/toml.h>

#include "cli/parsers.h"

namespace zev {

namespace {

void wipe(std::string& s) {
  secure_wipe(s.data(), s.size());
  s.clear();
}

}  // namespace

Result<SecretBuffer, CliError> check_secret_file_permissions(const std::string& path, std::string_view label,
                                                             bool insecure) {
  Result<SecretBuffer, SecretFileError> r = read_secret_text(path, insecure);
  if (r.ok()) return std::move(r).value();
  const SecretFileError& e = r.error();
  if (e.kind == SecretFileError::Kind::Io) {
    return err(cli_error("failed to read " + std::string(label) + " " + path + ": " + e.error_text, kExitFailure));
  }
  return err(cli_error(e.message() + "; or pass --insecure-permissions to override", kExitUsage));
}

Result<SecretBytes<32>, CliError> load_identity_file(const std::string& path) {
  ZEV_TRY_ASSIGN(SecretBuffer text, check_secret_file_permissions(path, "identity file", false));
  const CliError unparsable = cli_error("identity file " + path + " failed to parse as identity TOML", kExitUsage);
  std::string seed_hex;
  try {
    toml::table t = toml::parse(as_chars(text.span()));
    text.reset();
    toml::value<std::string>* s = t["seed_hex"].as_string();
    if (s == nullptr) return err(unparsable);
    seed_hex = s->get();
    wipe(s->get());
  } catch (const toml::parse_error&) {
    return err(unparsable);
  }
  SecretBytes<32> seed;
  Status<HexError> decoded = hex_decode_into(seed_hex, seed.mutable_span());
  wipe(seed_hex);
  if (!decoded.ok() && decoded.error().kind == HexErrorKind::WrongLength) {
    return err(cli_error("identity file " + path + " `seed_hex` decodes to " +
                             std::to_string(decoded.error().actual / 2) + " bytes; expected 32",
                         kExitUsage));
  }
  if (!decoded.ok()) {
    return err(cli_error("identity file " + path + " `seed_hex` is not valid hex: " + hex_reason(decoded.error()),
                         kExitUsage));
  }
  return seed;
}

Result<ZoriIdentity, CliError> load_operator_identity(const std::string& path) {
  ZEV_TRY_ASSIGN(SecretBytes<32> seed, load_identity_file(path));
  return ZoriIdentity::from_seed(seed.span());
}

}  // namespace zev
